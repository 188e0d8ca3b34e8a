// tap_ring_bench.cpp -- a day of unattended recording at speed: the real server streams a serial line as fast as it goes into tarmo-tap's ring of small files.
//
// Usage: bench_tap_ring_bench [--server PATH] [--tap PATH] [seconds, default 180]
// One pseudo-terminal is written as fast as it takes 8-byte telegrams that
// say their number; tarmo-tap records it with -b filesize:256 -b duration:5
// -b files:20 (frames as they come, --gap 0). Every 10 s a row: tarmo-tap's
// RSS, the ring files made so far and the telegrams sent. At the end
// tarmo-tap is stopped and the figures compared: telegrams written (its
// summary's bytes / 8) against sent, and the kept files must hold the last
// stretch of the stream, whole and in order. "Simulated" is the span a line
// with one telegram every 50 ms would need for as many telegrams.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;

constexpr uint32_t kTelegramBytes = 8;
constexpr uint32_t kBatch = 64;  // telegrams per write
constexpr double kRealLineEvery = 0.05;  // seconds between telegrams on a real line

std::string TelegramOf(uint64_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%06llu;", static_cast<unsigned long long>(i % 1000000));
  return buf;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) return kib;
  }
  return -1;
}

std::vector<std::string> RingFiles(const std::string& dir) {
  std::vector<std::string> out;
  const std::regex pattern("rec_[0-9]{5,}_[0-9]{14}\\.pcapng");
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::regex_match(e->d_name, pattern)) out.push_back(e->d_name);
    }
    closedir(d);
  }
  // Five digits up to 99999 files: the names sort by their number.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return std::stoul(a.substr(4)) < std::stoul(b.substr(4));
  });
  return out;
}

// The serial bytes of every packet of a file, in order (RTAC header removed).
std::string PacketBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  size_t at = 0;
  while (at + 12 <= b.size()) {
    uint32_t type = 0, total = 0, captured = 0;
    std::memcpy(&type, b.data() + at, 4);
    std::memcpy(&total, b.data() + at + 4, 4);
    if (total < 12 || at + total > b.size()) break;
    if (type == 6) {
      std::memcpy(&captured, b.data() + at + 20, 4);
      out.append(b, at + 28 + 12, captured - 12);
    }
    at += total;
  }
  return out;
}

struct Tap {
  pid_t Pid = -1;
  int Err = -1;  // its standard error
  std::string ErrText;
  void Pump() {
    char buf[4096];
    pollfd p{Err, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      const ssize_t n = read(Err, buf, sizeof buf);
      if (n <= 0) break;
      ErrText.append(buf, static_cast<size_t>(n));
    }
  }
};

bool TapStart(const std::string& tapPath, const std::vector<std::string>& args, Tap* t) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_addopen(&a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&a, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&a, fds[1], STDERR_FILENO);
  std::vector<std::string> copies = args;
  copies.insert(copies.begin(), tapPath);
  std::vector<char*> argv;
  for (std::string& s : copies) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&t->Pid, argv[0], &a, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&a);
  close(fds[1]);
  t->Err = fds[0];
  return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<tarmo_bench::ServerBuild> builds = tarmo_bench::ServerBuildsTake(argc, argv);
  std::string tapPath = builds.front().Path.substr(0, builds.front().Path.rfind('/')) + "/tarmo-tap";
  int seconds = 180;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tap") == 0 && i + 1 < argc) {
      tapPath = argv[++i];
    } else {
      seconds = std::atoi(argv[i]);
    }
  }
  if (seconds < 10) seconds = 10;
  signal(SIGPIPE, SIG_IGN);

  ServerProcess server;
  server.ProgramSet(builds.front().Path);
  Pty line;
  if (!line.Ok() || !server.Start()) {
    std::fprintf(stderr, "tap_ring_bench: cannot start the server or the pseudo-terminal\n");
    return 1;
  }
  char tmpl[] = "/tmp/tarmo-tap-ring-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  Tap tap;
  if (!TapStart(tapPath,
                {"--gap", "0", "-b", "filesize:256", "-b", "duration:5", "-b", "files:20", "-p",
                 std::to_string(server.Port()), "-w", dir + "/rec.pcapng", "127.0.0.1",
                 "srl:" + line.Name() + ",115200,8n1"},
                &tap)) {
    std::fprintf(stderr, "tap_ring_bench: cannot start %s\n", tapPath.c_str());
    return 1;
  }
  if (server.WaitForLine("Port \"" + line.Path() + "\" opened with", 10s) == ServerProcess::kNotFound) {
    std::fprintf(stderr, "tap_ring_bench: the server did not open the line\n%s", server.Transcript().c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  const long rssStart = RssKiB(tap.Pid);
  long rssMax = rssStart;

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::string tail;  // the last telegrams sent, to compare the kept files with
  std::thread writer([&] {
    std::string batch;
    uint64_t n = 0;
    while (!stop.load()) {
      batch.clear();
      for (uint32_t i = 0; i < kBatch; ++i) batch += TelegramOf(n + i);
      if (!line.Write(batch)) break;
      n += kBatch;
      sent.store(n);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::printf("tap_ring_bench: %s, %s, %d s\n", builds.front().Label.c_str(), tapPath.c_str(), seconds);
  std::printf("%8s %10s %8s %14s\n", "s", "rss KiB", "files", "sent");
  for (int s = 10; s <= seconds; s += 10) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    const long rss = RssKiB(tap.Pid);
    rssMax = std::max(rssMax, rss);
    tap.Pump();
    const std::vector<std::string> files = RingFiles(dir);
    const unsigned long made = files.empty() ? 0 : std::stoul(files.back().substr(4));
    std::printf("%8d %10ld %8lu %14llu\n", s, rss, made, static_cast<unsigned long long>(sent.load()));
    std::fflush(stdout);
  }
  stop.store(true);
  writer.join();
  const uint64_t total = sent.load();
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Everything written reaches the newest file before the stop.
  const std::string last = TelegramOf(total - 1);
  for (int i = 0; i < 200; ++i) {
    const std::vector<std::string> files = RingFiles(dir);
    if (!files.empty() && PacketBytes(dir + "/" + files.back()).find(last) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  const long rssEnd = RssKiB(tap.Pid);
  kill(tap.Pid, SIGINT);
  int status = 0;
  waitpid(tap.Pid, &status, 0);
  tap.Pump();

  // The ring's keep: whole telegrams, consecutive, ending with the last one sent.
  const std::vector<std::string> files = RingFiles(dir);
  std::string kept;
  for (const std::string& f : files) kept += PacketBytes(dir + "/" + f);
  bool consecutive = kept.size() % kTelegramBytes == 0 && !kept.empty();
  const uint64_t keptTelegrams = kept.size() / kTelegramBytes;
  for (uint64_t i = 0; consecutive && i < keptTelegrams; ++i) {
    consecutive = kept.compare(i * kTelegramBytes, kTelegramBytes, TelegramOf(total - keptTelegrams + i)) == 0;
  }
  unsigned long long writtenBytes = 0;
  (void)std::sscanf(tap.ErrText.c_str() + std::min(tap.ErrText.size(), tap.ErrText.rfind("frames, ") + 8), "%llu",
                    &writtenBytes);
  const unsigned long made = files.empty() ? 0 : std::stoul(files.back().substr(4));
  std::printf("\nrss KiB: start %ld, end %ld, max %ld\n", rssStart, rssEnd, rssMax);
  std::printf("files made %lu, kept %zu (ring of 20)\n", made, files.size());
  std::printf("telegrams sent %llu, written %llu (%llu bytes), lost %lld; %.0f telegrams/s\n",
              static_cast<unsigned long long>(total), writtenBytes / kTelegramBytes, writtenBytes,
              static_cast<long long>(total) - static_cast<long long>(writtenBytes / kTelegramBytes), total / span);
  std::printf("kept files: %llu telegrams, consecutive up to the last sent: %s\n",
              static_cast<unsigned long long>(keptTelegrams), consecutive ? "yes" : "NO");
  std::printf("simulated: %.1f h of a line with a telegram every %.0f ms; tarmo-tap exit %d\n",
              total * kRealLineEvery / 3600.0, kRealLineEvery * 1000, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::string rm = "rm -rf '" + dir + "'";
  if (dir != "/tmp") (void)std::system(rm.c_str());
  return consecutive && writtenBytes == total * kTelegramBytes ? 0 : 1;
}
