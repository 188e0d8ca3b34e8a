// BenchCommon.h -- what the benchmarks share: which server builds to run, a process's CPU time, the machine's load, a clock, a pseudo-terminal.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarmo_bench {

// One server build under measurement and the short name its rows carry.
struct ServerBuild {
  std::string Label;
  std::string Path;
};

// ".../NAME/build/TARMOServer" is called NAME (the worktree it was built in), anything else by its path.
inline std::string LabelOf(const std::string& path) {
  const std::string tail = "/build/TARMOServer";
  if (path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
    const std::string dir = path.substr(0, path.size() - tail.size());
    const size_t slash = dir.rfind('/');
    return slash == std::string::npos ? dir : dir.substr(slash + 1);
  }
  return path;
}

// Takes every "--server PATH" out of argv (the same benchmark runs against
// several builds in one go); without one, the TARMO_SERVER environment
// variable, else the server built beside the benchmark.
inline std::vector<ServerBuild> ServerBuildsTake(int& argc, char** argv) {
  std::vector<std::string> paths;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
      paths.emplace_back(argv[++i]);
    } else if (std::strncmp(argv[i], "--server=", 9) == 0) {
      paths.emplace_back(argv[i] + 9);
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  argv[argc] = nullptr;
  if (paths.empty()) {
    const char* env = std::getenv("TARMO_SERVER");
    paths.emplace_back(env != nullptr && *env != '\0' ? env : TARMO_SERVER_PATH);
  }
  std::vector<ServerBuild> builds;
  for (std::string p : paths) {
    if (char* full = realpath(p.c_str(), nullptr)) {
      p = full;
      std::free(full);
    }
    std::string label = LabelOf(p);
    for (const ServerBuild& b : builds) {
      if (b.Label == label) label.append(1, '#').append(std::to_string(builds.size() + 1));
    }
    builds.push_back({label, p});
  }
  return builds;
}

// CPU time a process has had so far, in seconds: the sum of its living
// threads' run times (nanosecond counts; utime+stime of /proc/PID/stat come
// in 10 ms ticks, too coarse for a transfer of a few tenths of a second).
// A thread that ends in between takes its share with it, so a measurement
// spans only a stretch where the process keeps its threads.
inline double CpuSeconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  unsigned long long ns = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    unsigned long long run = 0;
    if (f >> run) ns += run;
  }
  closedir(d);
  return static_cast<double>(ns) / 1e9;
}

// The first three figures of /proc/loadavg.
inline std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Nanoseconds of the steady clock.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A pseudo-terminal of which only the master is held: the server refuses a
// line another process has open.
struct Pty {
  int Master = -1;
  std::string Name;  // pts/N
  bool Open() {
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return false;
    char name[64];
    if (ptsname_r(Master, name, sizeof name) != 0) return false;
    Name = std::string(name).substr(5);
    return true;
  }
  bool Write(const char* data, size_t n) const {
    size_t done = 0;
    while (done < n) {
      const ssize_t w = write(Master, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }
  ~Pty() {
    if (Master >= 0) close(Master);
  }
};

}  // namespace tarmo_bench
