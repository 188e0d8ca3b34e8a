// serial_bench.cpp -- throughput, loss, CPU and write-to-frame delay of serial taps over pseudo-terminals, beside socat.
//
// Usage: bench_serial_bench [--server PATH]... [MiB per line, default 4]
// For each case (one line at full speed, four lines at once at full speed,
// one line at a steady 115200 baud pace) the relays take their turn on fresh
// pseudo-terminals: first socat, one process per terminal relaying the
// terminal's slave side raw to a TCP connection of the bench, as the anchor;
// then each server build given with --server (or TARMO_SERVER; default the
// build beside this bench), one analyser connection per terminal. The bench
// writes a pseudo-random stream into every master as fast as it takes it (or
// paced) and checks what arrives byte by byte. Columns: MB/s (10^6 bytes, all
// lines together, from the first write to the last arrival), x socat (that
// figure over socat's in the same case), bytes lost, the relay's CPU seconds
// per MB (all its processes and threads, over the transfer) and that over
// socat's, the frames (socat: receive calls) it took, and the delay from a
// 256-byte chunk's write to its first byte's arrival. Then one line tapped by
// one and by three connections of each server build at once (shared-line):
// the MB/s of the line (what every tap received, from the first write to
// the last arrival of the slowest tap) and, in "x socat", that over the same
// build's single tap in the same run; it should stay at 0.8 or above.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "e2e/ServerProcess.h"

namespace {

using tarmo_e2e::Clock;
using namespace std::chrono_literals;

constexpr size_t kChunk = 256;  // write size; the delay is measured per chunk


// Who carries the terminals' bytes to the bench: socat, or a server build.
struct Relay {
  std::string Label;
  std::string ServerPath;  // empty: socat
};

struct Line {
  tarmo_bench::Pty Terminal;
  tarmo_e2e::VtqClient Client;  // a server's connection
  int Tcp = -1;                 // socat's connection
  pid_t Socat = -1;
  std::atomic<bool> WriterDone{false};
  std::string Stream;                          // what is written
  std::vector<std::atomic<int64_t>> WriteNs;   // per chunk: time before its write
  std::vector<double> DelaysUs;                // per chunk: write to frame arrival
  size_t Received = 0;
  size_t Frames = 0;
  bool Mismatch = false;
  int64_t LastFrameNs = 0;
  ~Line() {
    if (Tcp >= 0) close(Tcp);
    if (Socat > 0) {
      kill(Socat, SIGKILL);
      waitpid(Socat, nullptr, 0);
    }
  }
};

struct Result {
  double Seconds = 0;
  size_t Bytes = 0;
  size_t Lost = 0;
  size_t Frames = 0;
  bool Mismatch = false;
  double CpuSeconds = 0;
  std::vector<double> DelaysUs;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void Writer(Line* line, int64_t paceNsPerChunk) {
  const int64_t start = tarmo_bench::NowNs();
  for (size_t off = 0, k = 0; off < line->Stream.size(); off += kChunk, ++k) {
    if (paceNsPerChunk > 0) {
      const int64_t due = start + static_cast<int64_t>(k) * paceNsPerChunk;
      while (tarmo_bench::NowNs() < due) std::this_thread::sleep_for(std::chrono::nanoseconds(due - tarmo_bench::NowNs()));
    }
    const size_t n = std::min(kChunk, line->Stream.size() - off);
    line->WriteNs[k].store(tarmo_bench::NowNs(), std::memory_order_release);
    size_t done = 0;
    while (done < n) {
      const ssize_t w = write(line->Terminal.Master, line->Stream.data() + off + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        line->WriterDone = true;
        return;
      }
      done += static_cast<size_t>(w);
    }
  }
  line->WriterDone = true;
}

// Checks bytes that arrived against the stream and notes each chunk's delay.
void Consume(Line* line, const char* data, size_t n, int64_t now) {
  ++line->Frames;
  for (size_t i = 0; i < n && !line->Mismatch; ++i) {
    const size_t at = line->Received + i;
    if (at >= line->Stream.size() || data[i] != line->Stream[at]) {
      line->Mismatch = true;
      break;
    }
    if (at % kChunk == 0) {
      const int64_t w = line->WriteNs[at / kChunk].load(std::memory_order_acquire);
      line->DelaysUs.push_back(static_cast<double>(now - w) / 1000.0);
    }
  }
  line->Received += n;
  line->LastFrameNs = now;
}

// Receives what a server sent and takes its whole frames, without copying
// them one by one (the bench must not be what limits the rate): the data
// frames' bytes go to Consume. 1 when something came, 0 on a quiet wait, -1
// when the server closed or sent what is no frame.
int FramesTake(Line* line, std::vector<uint8_t>* pending, size_t* at) {
  const int fd = line->Client.Fd();
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 100) <= 0) return 0;
  const size_t keep = pending->size() - *at;
  std::memmove(pending->data(), pending->data() + *at, keep);
  pending->resize(keep + (1 << 16));
  *at = 0;
  const ssize_t n = recv(fd, pending->data() + keep, 1 << 16, 0);
  if (n <= 0) return -1;
  pending->resize(keep + static_cast<size_t>(n));
  const int64_t now = tarmo_bench::NowNs();
  const uint8_t* b = pending->data();
  for (;;) {
    const size_t left = pending->size() - *at;
    if (left < 2) break;
    if (b[*at] != 0x68) return -1;
    const uint8_t b0 = b[*at + 1];
    const size_t field = b0 < 0x80 ? 1 : (b0 & 0xC0) == 0x80 ? 2 : (b0 & 0xE0) == 0xC0 ? 3 : 4;
    if (left < 1 + field) break;
    uint32_t len = b0 & (field == 1 ? 0x7F : field == 2 ? 0x3F : field == 3 ? 0x1F : 0x0F);
    for (size_t i = 1; i < field; ++i) len = len << 8 | b[*at + 1 + i];
    if (left < 1 + field + len) break;
    // Version 4 data frame: function, channel, seconds (4), milliseconds (2), kind, the bytes.
    constexpr size_t kDataHead = 1 + 1 + 4 + 2 + 1;
    if (b[*at + 1 + field] == 0x10 && len >= kDataHead) {
      Consume(line, reinterpret_cast<const char*>(b + *at + 1 + field + kDataHead), len - kDataHead, now);
    }
    *at += 1 + field + len;
  }
  return 1;
}

// Takes what arrives until the whole stream came, the relay closed, or
// nothing came for `quiet` after the writer finished (the rest is lost).
void Reader(Line* line, std::chrono::seconds limit, std::chrono::milliseconds quiet) {
  const auto deadline = Clock::now() + limit;
  auto lastProgress = Clock::now();
  std::vector<char> buf(1 << 16);
  std::vector<uint8_t> pending;  // a server's bytes not yet taken as frames, from at on
  size_t at = 0;
  while (line->Received < line->Stream.size() && Clock::now() < deadline) {
    if (line->WriterDone && Clock::now() - lastProgress > quiet) break;
    if (line->Tcp >= 0) {
      pollfd p{line->Tcp, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(line->Tcp, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      Consume(line, buf.data(), static_cast<size_t>(n), tarmo_bench::NowNs());
    } else {
      const int got = FramesTake(line, &pending, &at);
      if (got < 0) break;
      if (got == 0) continue;
    }
    lastProgress = Clock::now();
  }
}

// Starts socat relaying the terminal's slave side, raw, to a connection it
// makes to the listener; the bench takes that connection.
bool SocatStart(Line* line, int listener, uint16_t port) {
  std::vector<std::string> args = {"socat", "-u", "OPEN:/dev/" + line->Terminal.Name + ",rawer,b921600,cs8",
                                   "TCP:127.0.0.1:" + std::to_string(port)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawnp(&line->Socat, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    line->Socat = -1;
    std::fprintf(stderr, "cannot start socat\n");
    return false;
  }
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) return false;
  line->Tcp = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return line->Tcp >= 0;
}

// A TCP listener on the loopback for socat's connections; its port in *port.
int SocatListener(uint16_t* port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

bool Run(const Relay& relay, int connections, size_t bytesPerLine, int64_t paceNsPerChunk, Result* out) {
  tarmo_e2e::ServerProcess server;
  int listener = -1;
  uint16_t listenPort = 0;
  if (relay.ServerPath.empty()) {
    listener = SocatListener(&listenPort);
    if (listener < 0) return false;
  } else {
    server.ProgramSet(relay.ServerPath);
    if (!server.Start()) {
      std::fprintf(stderr, "server did not start\n%s", server.Transcript().c_str());
      return false;
    }
  }
  std::vector<std::unique_ptr<Line>> lines;
  std::mt19937 rng(static_cast<unsigned>(connections * 7919 + static_cast<int>(paceNsPerChunk % 1000)));
  for (int i = 0; i < connections; ++i) {
    auto line = std::make_unique<Line>();
    if (!line->Terminal.Open()) return false;
    line->Stream.resize(bytesPerLine);
    for (char& c : line->Stream) c = static_cast<char>(rng());
    line->WriteNs = std::vector<std::atomic<int64_t>>((bytesPerLine + kChunk - 1) / kChunk);
    if (listener >= 0) {
      if (!SocatStart(line.get(), listener, listenPort)) {
        std::fprintf(stderr, "socat for line %d did not connect\n", i);
        close(listener);
        return false;
      }
    } else {
      const size_t mark = server.LineCount();
      if (!line->Client.Open(server.Port(), "srl:" + line->Terminal.Name + ",921600,8n1") ||
          server.WaitForLine("Port \"/dev/" + line->Terminal.Name + "\" opened", 5s, mark) ==
              tarmo_e2e::ServerProcess::kNotFound) {
        std::fprintf(stderr, "connection %d did not open\n%s", i, server.Transcript().c_str());
        return false;
      }
    }
    lines.push_back(std::move(line));
  }
  if (listener >= 0) close(listener);
  // socat sets the terminal up after it connected; give it and the server's read pass a moment.
  std::this_thread::sleep_for(200ms);

  auto cpuNow = [&] {
    if (!relay.ServerPath.empty()) return tarmo_bench::CpuSeconds(server.Pid());
    double sum = 0;
    for (auto& l : lines) sum += tarmo_bench::CpuSeconds(l->Socat);
    return sum;
  };
  const double cpuBefore = cpuNow();
  const int64_t start = tarmo_bench::NowNs();
  std::vector<std::thread> threads;
  for (auto& l : lines) {
    threads.emplace_back(Reader, l.get(), std::chrono::seconds(120), 3000ms);
    threads.emplace_back(Writer, l.get(), paceNsPerChunk);
  }
  for (std::thread& t : threads) t.join();
  const double cpuAfter = cpuNow();

  int64_t end = start;
  *out = Result{};
  out->CpuSeconds = cpuAfter - cpuBefore;
  for (auto& l : lines) {
    end = std::max(end, l->LastFrameNs);
    out->Bytes += std::min(l->Received, l->Stream.size());
    out->Lost += l->Stream.size() - std::min(l->Received, l->Stream.size());
    out->Frames += l->Frames;
    out->Mismatch = out->Mismatch || l->Mismatch;
    out->DelaysUs.insert(out->DelaysUs.end(), l->DelaysUs.begin(), l->DelaysUs.end());
  }
  out->Seconds = static_cast<double>(end - start) / 1e9;
  return true;
}

// Writes the first line's stream into its terminal, noting each chunk's time
// in every tap's record.
void SharedWriter(std::vector<std::unique_ptr<Line>>* taps) {
  Line* first = (*taps)[0].get();
  for (size_t off = 0, k = 0; off < first->Stream.size(); off += kChunk, ++k) {
    const size_t n = std::min(kChunk, first->Stream.size() - off);
    const int64_t now = tarmo_bench::NowNs();
    for (auto& t : *taps) t->WriteNs[k].store(now, std::memory_order_release);
    size_t done = 0;
    while (done < n) {
      const ssize_t w = write(first->Terminal.Master, first->Stream.data() + off + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
  for (auto& t : *taps) t->WriterDone = true;
}

// One terminal tapped by `taps` connections of the server at once.
bool RunShared(const Relay& relay, int taps, size_t bytes, Result* out) {
  tarmo_e2e::ServerProcess server;
  server.ProgramSet(relay.ServerPath);
  if (!server.Start()) {
    std::fprintf(stderr, "server did not start\n%s", server.Transcript().c_str());
    return false;
  }
  std::vector<std::unique_ptr<Line>> lines;
  std::mt19937 rng(static_cast<unsigned>(taps * 104729));
  for (int i = 0; i < taps; ++i) {
    auto line = std::make_unique<Line>();
    if (i == 0) {
      if (!line->Terminal.Open()) return false;
      line->Stream.resize(bytes);
      for (char& c : line->Stream) c = static_cast<char>(rng());
    } else {
      line->Terminal.Name = lines[0]->Terminal.Name;
      line->Stream = lines[0]->Stream;
    }
    line->WriteNs = std::vector<std::atomic<int64_t>>((bytes + kChunk - 1) / kChunk);
    const size_t mark = server.LineCount();
    const std::string opened = i == 0 ? "Port \"/dev/" + line->Terminal.Name + "\" opened"
                                      : "tapped by " + std::to_string(i + 1) + " connections";
    if (!line->Client.Open(server.Port(), "srl:" + line->Terminal.Name + ",921600,8n1") ||
        server.WaitForLine(opened, 5s, mark) == tarmo_e2e::ServerProcess::kNotFound) {
      std::fprintf(stderr, "tap %d did not open\n%s", i, server.Transcript().c_str());
      return false;
    }
    lines.push_back(std::move(line));
  }
  std::this_thread::sleep_for(200ms);
  const double cpuBefore = tarmo_bench::CpuSeconds(server.Pid());
  const int64_t start = tarmo_bench::NowNs();
  std::vector<std::thread> threads;
  for (auto& l : lines) threads.emplace_back(Reader, l.get(), std::chrono::seconds(120), 3000ms);
  threads.emplace_back(SharedWriter, &lines);
  for (std::thread& t : threads) t.join();
  *out = Result{};
  out->CpuSeconds = tarmo_bench::CpuSeconds(server.Pid()) - cpuBefore;
  int64_t end = start;
  out->Bytes = bytes;
  for (auto& l : lines) {
    end = std::max(end, l->LastFrameNs);
    out->Bytes = std::min(out->Bytes, std::min(l->Received, l->Stream.size()));
    out->Lost = std::max(out->Lost, l->Stream.size() - std::min(l->Received, l->Stream.size()));
    out->Frames += l->Frames;
    out->Mismatch = out->Mismatch || l->Mismatch;
    out->DelaysUs.insert(out->DelaysUs.end(), l->DelaysUs.begin(), l->DelaysUs.end());
  }
  out->Seconds = static_cast<double>(end - start) / 1e9;
  return true;
}

double MegaBytesPerSecond(const Result& r) { return r.Seconds <= 0 ? 0 : static_cast<double>(r.Bytes) / r.Seconds / 1e6; }
double CpuPerMegaByte(const Result& r) { return r.Bytes == 0 ? 0 : r.CpuSeconds / (static_cast<double>(r.Bytes) / 1e6); }

void Report(const char* what, int connections, const Relay& relay, Result& r, const Result* anchor) {
  const double p50 = Percentile(r.DelaysUs, 0.50);
  const double p99 = Percentile(r.DelaysUs, 0.99);
  char rate[16] = "-", cpu[16] = "-";
  if (anchor != nullptr && MegaBytesPerSecond(*anchor) > 0) {
    std::snprintf(rate, sizeof rate, "%.2f", MegaBytesPerSecond(r) / MegaBytesPerSecond(*anchor));
  }
  if (anchor != nullptr && CpuPerMegaByte(*anchor) > 0) {
    std::snprintf(cpu, sizeof cpu, "%.2f", CpuPerMegaByte(r) / CpuPerMegaByte(*anchor));
  }
  std::printf("%-12s %5d %-10s %9zu %7.3f %7.2f %7s %8zu %-9s %8.4f %7s %7zu %8.0f %8.0f\n", what, connections,
              relay.Label.c_str(), r.Bytes, r.Seconds, MegaBytesPerSecond(r), rate, r.Lost,
              r.Mismatch ? "CORRUPTED" : "in-order", CpuPerMegaByte(r), cpu, r.Frames, p50, p99);
  std::fflush(stdout);
}

struct Case {
  const char* Name;
  int Connections;
  bool Paced;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<tarmo_bench::ServerBuild> builds = tarmo_bench::ServerBuildsTake(argc, argv);
  const size_t mib = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 4;
  const size_t bytes = std::max<size_t>(1, mib) << 20;
  signal(SIGPIPE, SIG_IGN);
  std::vector<Relay> relays = {{"socat", ""}};
  for (const tarmo_bench::ServerBuild& b : builds) relays.push_back({b.Label, b.Path});

  std::printf("serial_bench: %zu MiB per line at full speed\n", bytes >> 20);
  for (const tarmo_bench::ServerBuild& b : builds) std::printf("server %s: %s\n", b.Label.c_str(), b.Path.c_str());
  std::printf("load average at start: %s\n", tarmo_bench::LoadAverage().c_str());
  std::printf("%-12s %5s %-10s %9s %7s %7s %7s %8s %-9s %8s %7s %7s %8s %8s\n", "case", "lines", "relay", "bytes",
              "secs", "MB/s", "x socat", "lost", "order", "cpu s/MB", "x socat", "frames", "p50 us", "p99 us");
  // 115200 baud carries 11,520 bytes/s: one 256-byte chunk every 22.2 ms.
  constexpr Case kCases[] = {{"full-speed", 1, false}, {"full-speed", 4, false}, {"115200-paced", 1, true}};
  bool ok = true;
  for (const Case& c : kCases) {
    Result anchor;
    for (size_t i = 0; i < relays.size(); ++i) {
      Result r;
      if (!Run(relays[i], c.Connections, c.Paced ? 256 * 200 : bytes, c.Paced ? 22222222 : 0, &r)) return 2;
      if (i == 0) anchor = r;
      Report(c.Name, c.Connections, relays[i], r, i == 0 ? nullptr : &anchor);
      ok = ok && r.Lost == 0 && !r.Mismatch;
    }
  }
  // One line, one tap then three, per build; "x socat" here is over the build's own single tap.
  for (size_t i = 1; i < relays.size(); ++i) {
    Result single;
    for (const int taps : {1, 3}) {
      Result r;
      if (!RunShared(relays[i], taps, bytes, &r)) return 2;
      if (taps == 1) single = r;
      Report("shared-line", taps, relays[i], r, taps == 1 ? nullptr : &single);
      ok = ok && r.Lost == 0 && !r.Mismatch;
    }
  }
  std::printf("load average at end: %s\n", tarmo_bench::LoadAverage().c_str());
  return ok ? 0 : 1;
}
