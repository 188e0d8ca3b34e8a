// latency_bench.cpp -- delay and stamp error of single bytes, pair order, challenge answers and datagrams, beside socat and tcpdump.
//
// Usage: bench_latency_bench [--server PATH] [--protocol 4|5] [--quick] [--samples N] [--rounds N]
//                            [--challenges N] [--idle SECONDS] [--no-net]
// The server program is the one of this build unless --server or the
// environment variable TARMO_SERVER names another (an older build, say), so
// that two builds can be compared by the same measurement.
//
// The client speaks protocol version 5 (data frames stamped to the
// microsecond); --protocol 4 measures the same with millisecond stamps.
// Delays are in ms, stamp errors in us. Every figure comes from sparse events
// at random times, so that each one falls anywhere in the server's cycle:
// - serial: single bytes written into a quiet pseudo-terminal, 150-450 ms
//   apart: write -> data frame at the client, and stamp - wall clock at the
//   write; the same bytes through "socat -u" (pty -> TCP) are the anchor;
// - a dblsrl: pair: a byte on A and, spun to 0.4 ms later, one on B, quiet and
//   while three more connections stream their own terminals as fast as they
//   go: the order (A's stamp <= B's, A's frame first) and the gap error (B's
//   stamp - A's stamp, minus the wall clock between the two writes);
// - challenges on a quiet and on a streaming line: send -> answer;
// - pcap and sockraw (root): single UDP datagrams over a veth pair between two
//   network namespaces the bench makes: send -> data frame, stamp - send time,
//   and the server's stamp - tcpdump's of the same datagram; tcpdump
//   --immediate-mode -U -w - (nanosecond records of the kernel's stamp) on the
//   same interface, same datagrams, is the anchor;
// - idle CPU of the server with four connections on quiet lines.
// A stamp before its write (cut to the stamps' step) or after its frame came
// is counted as OUTSIDE the window: the server got it wrong.
// With version 4 stamps have 1 ms steps: a stamp - write of -1000..0 us is the floor.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"
#include "root/Netns.h"

namespace {

using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_test::InNetns;
using namespace std::chrono_literals;

// ------------------------------------------------------------------ clocks and figures

int64_t MonoNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The wall clock, the base of the server's stamps.
int64_t WallNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void SleepNs(int64_t ns) {
  if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

// Waits without sleeping, for gaps shorter than a sleep keeps to. It yields
// as it spins: a terminal hands a written byte on in work queued on the
// writer's core, which a spin that held the core would hold back.
void SpinUntilNs(int64_t monoNs) {
  while (MonoNs() < monoNs) sched_yield();
}

std::mt19937& Rng() {
  static std::mt19937 rng(20261218);
  return rng;
}

int64_t RandomMs(int from, int to) { return std::uniform_int_distribution<int>(from, to)(Rng()); }

// Samples in the unit their row names (ms for delays, us for stamp errors).
struct Samples {
  std::vector<double> V;
  size_t Missing = 0;  // events whose result never came

  void Add(double v) { V.push_back(v); }
  double Quantile(double q) const {
    if (V.empty()) return 0;
    std::vector<double> s = V;
    std::sort(s.begin(), s.end());
    const size_t i = std::min(s.size() - 1, static_cast<size_t>(q * static_cast<double>(s.size() - 1) + 0.5));
    return s[i];
  }
  double Median() const { return Quantile(0.5); }
  double Max() const { return V.empty() ? 0 : *std::max_element(V.begin(), V.end()); }
};

std::string Fmt(const char* format, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a);
  return buf;
}

std::string Num(double v) { return Fmt(std::abs(v) >= 10 ? "%.0f" : std::abs(v) >= 1 ? "%.1f" : "%.2f", v); }

std::string Missing(const Samples& s) {
  return s.Missing == 0 ? "" : " (" + std::to_string(s.Missing) + " missing)";
}

// "median / p99 / max ms".
std::string Triple(const Samples& s, const char* unit = "ms") {
  if (s.V.empty()) return "no samples" + Missing(s);
  return Num(s.Median()) + " / " + Num(s.Quantile(0.99)) + " / " + Num(s.Max()) + " " + unit + Missing(s);
}

std::string Pair(const Samples& s) {
  if (s.V.empty()) return "no samples" + Missing(s);
  return Num(s.Median()) + " / " + Num(s.Max()) + " ms" + Missing(s);
}

// "median / p1 / p99 us", for errors that go either way.
std::string Spread(const Samples& s, const char* unit = "us") {
  if (s.V.empty()) return "no samples" + Missing(s);
  return Num(s.Median()) + " / " + Num(s.Quantile(0.01)) + " / " + Num(s.Quantile(0.99)) + " " + unit + Missing(s);
}

// " (N OUTSIDE the window)" when a stamp fell before its event or after its frame came.
std::string Outside(size_t n) { return n == 0 ? "" : " (" + std::to_string(n) + " OUTSIDE the window)"; }

// Nanoseconds as microseconds.
double Us(int64_t ns) { return static_cast<double>(ns) / 1e3; }

// ------------------------------------------------------------------ the table

struct Row {
  std::string Figure, Server, Anchor, Target;
};
std::vector<Row> gRows;

void AddRow(std::string figure, std::string server, std::string anchor, std::string target) {
  gRows.push_back({std::move(figure), std::move(server), std::move(anchor), std::move(target)});
  const Row& r = gRows.back();
  std::fprintf(stderr, "  %s: %s | %s\n", r.Figure.c_str(), r.Server.c_str(), r.Anchor.c_str());
}

// Server median over anchor median, for the noisy machine.
std::string Ratio(const Samples& server, const Samples& anchor) {
  if (server.V.empty() || anchor.V.empty() || anchor.Median() <= 0) return "";
  return " (x" + Fmt("%.1f", server.Median() / anchor.Median()) + ")";
}

void PrintTable() {
  const char* heads[4] = {"figure", "server", "anchor", "target"};
  size_t w[4] = {6, 6, 6, 6};
  for (const Row& r : gRows) {
    w[0] = std::max(w[0], r.Figure.size());
    w[1] = std::max(w[1], r.Server.size());
    w[2] = std::max(w[2], r.Anchor.size());
    w[3] = std::max(w[3], r.Target.size());
  }
  std::printf("| %-*s | %-*s | %-*s | %-*s |\n", static_cast<int>(w[0]), heads[0], static_cast<int>(w[1]), heads[1],
              static_cast<int>(w[2]), heads[2], static_cast<int>(w[3]), heads[3]);
  std::printf("|%s|%s|%s|%s|\n", std::string(w[0] + 2, '-').c_str(), std::string(w[1] + 2, '-').c_str(),
              std::string(w[2] + 2, '-').c_str(), std::string(w[3] + 2, '-').c_str());
  for (const Row& r : gRows) {
    std::printf("| %-*s | %-*s | %-*s | %-*s |\n", static_cast<int>(w[0]), r.Figure.c_str(), static_cast<int>(w[1]),
                r.Server.c_str(), static_cast<int>(w[2]), r.Anchor.c_str(), static_cast<int>(w[3]), r.Target.c_str());
  }
}

std::string LoadAverage() {
  char buf[128] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  const size_t cut = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);  // the three averages
  return s.substr(0, cut);
}

// ------------------------------------------------------------------ reading streams

// Bytes from one descriptor, each read stamped with the monotonic time it returned.
class Inlet {
 public:
  explicit Inlet(int fd) : fd_(fd) {}
  int Fd() const { return fd_; }
  bool Closed() const { return closed_; }

  // One read of what is there; false when nothing came (closed or would block).
  bool Fill() {
    if (head_ > 0 && head_ * 2 >= buf_.size()) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(head_));
      head_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + 65536);
    const ssize_t n = read(fd_, buf_.data() + old, 65536);
    const int64_t now = MonoNs();
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) closed_ = true;
    if (n <= 0) return false;
    lastNs_ = now;
    return true;
  }
  // Waits up to timeoutMs for bytes and takes them.
  bool FillWait(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    return Fill();
  }

  const uint8_t* Data() const { return buf_.data() + head_; }
  size_t Size() const { return buf_.size() - head_; }
  void Consume(size_t n) { head_ += n; }
  int64_t LastNs() const { return lastNs_; }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  int64_t lastNs_ = 0;
  bool closed_ = false;
};

// A data frame's payload: channel, seconds, the fraction of the second
// (u16 milliseconds up to version 4, u32 microseconds from 5 on), kind, data.
struct Frame {
  uint8_t Function = 0;
  std::vector<uint8_t> Payload;
  int64_t ArrivalNs = 0;  // when the read that completed it returned
  int Version = 5;        // of the connection

  size_t FractionSize() const { return Version >= 5 ? 4 : 2; }
  size_t Header() const { return 6 + FractionSize(); }
  bool IsData() const { return Function == 0x10 && Payload.size() >= Header(); }
  uint8_t Channel() const { return Payload[0]; }
  uint32_t Be(size_t at, size_t bytes) const {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | Payload[at + i];
    return v;
  }
  // The stamp in microseconds since the epoch, whichever its form.
  int64_t StampUs() const {
    const int64_t fraction = Version >= 5 ? Be(5, 4) : static_cast<int64_t>(Be(5, 2)) * 1000;
    return static_cast<int64_t>(Be(1, 4)) * 1000000 + fraction;
  }
  int64_t StampNs() const { return StampUs() * 1000; }
  const uint8_t* Data() const { return Payload.data() + Header(); }
  size_t DataSize() const { return Payload.size() - Header(); }
};

// The stamps' step in nanoseconds: what a stamp may lie below the true moment.
int64_t StampStepNs(int version) { return version >= 5 ? 1000 : 1000000; }

// Whether a stamp lies in the window of its event: not before the write (the
// write's wall clock cut to the stamps' step) and not after the client had the frame.
bool InWindow(int64_t stampNs, int64_t wallNs, int64_t spanNs, int version) {
  const int64_t step = StampStepNs(version);
  return stampNs >= wallNs / step * step && stampNs <= wallNs + spanNs;
}

// VTQ frames of one connection; a bad start byte ends the stream.
std::optional<Frame> TakeFrame(Inlet& in, int version, bool* bad) {
  const uint8_t* b = in.Data();
  const size_t have = in.Size();
  if (have < 2) return std::nullopt;
  if (b[0] != 0x68) {
    *bad = true;
    return std::nullopt;
  }
  const size_t field = b[1] < 0x80 ? 1 : b[1] < 0xC0 ? 2 : b[1] < 0xE0 ? 3 : 4;
  if (have < 1 + field) return std::nullopt;
  uint32_t len = b[1] & (field == 1 ? 0x7F : field == 2 ? 0x3F : field == 3 ? 0x1F : 0x0F);
  for (size_t i = 1; i < field; ++i) len = len << 8 | b[1 + i];
  if (len == 0) {
    *bad = true;
    return std::nullopt;
  }
  if (have < 1 + field + len) return std::nullopt;
  Frame f;
  f.Function = b[1 + field];
  f.Payload.assign(b + 2 + field, b + 1 + field + len);
  f.ArrivalNs = in.LastNs();
  f.Version = version;
  in.Consume(1 + field + len);
  return f;
}

// A connection to the server, read without copying the backlog around.
class Analyser {
 public:
  explicit Analyser(int version) : in_(-1), version_(version) {}

  // Connects (in the calling thread's network namespace), sends the handshake
  // and reads ACK and date/time frame.
  bool Open(uint16_t port, const std::string& config) {
    if (!client_.Connect(port) || !client_.Handshake(config, version_)) return false;
    in_ = Inlet(client_.Fd());
    std::optional<Frame> ack = Next(5000);
    std::optional<Frame> date = ack && ack->Function == 0x01 ? Next(5000) : std::nullopt;
    return date && date->Function == 0x04;
  }
  bool Send(const std::vector<uint8_t>& bytes) { return client_.Send(bytes); }
  int Fd() const { return client_.Fd(); }
  Inlet& In() { return in_; }
  bool Bad() const { return bad_; }

  std::optional<Frame> Take() { return TakeFrame(in_, version_, &bad_); }
  // The next frame within timeoutMs.
  std::optional<Frame> Next(int timeoutMs) {
    const int64_t deadline = MonoNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    for (;;) {
      if (std::optional<Frame> f = Take()) return f;
      if (bad_ || in_.Closed()) return std::nullopt;
      const int64_t left = (deadline - MonoNs()) / 1000000;
      if (left <= 0) return std::nullopt;
      in_.FillWait(static_cast<int>(left));
    }
  }

 private:
  VtqClient client_;
  Inlet in_;
  int version_;
  bool bad_ = false;
};

// ------------------------------------------------------------------ helpers

bool WriteByte(int fd, char c) {
  for (;;) {
    const ssize_t n = write(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool WaitOpened(ServerProcess& server, const Pty& pty, size_t from) {
  return server.WaitForLine("Port \"" + pty.Path() + "\" opened with", 5s, from) != ServerProcess::kNotFound;
}

bool StartServer(ServerProcess& server, const std::string& program) {
  server.ProgramSet(program);
  if (server.Start()) return true;
  std::fprintf(stderr, "latency_bench: the server did not start:\n%s", server.Transcript().c_str());
  return false;
}

// A child program with its standard output (and optionally error) on pipes.
struct Child {
  pid_t Pid = -1;
  int Out = -1;
  int Err = -1;

  bool Spawn(const std::vector<std::string>& command, bool errPipe) {
    int out[2], err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (errPipe && pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (errPipe) {
      posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> copies = command;
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&Pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (errPipe) close(err[1]);
    Out = out[0];
    Err = err[0];
    if (rc != 0) Pid = -1;
    return rc == 0;
  }
  ~Child() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
    if (Out >= 0) close(Out);
    if (Err >= 0) close(Err);
  }
};

// A pseudo-terminal written as fast as it takes bytes, until stopped.
class Streamer {
 public:
  explicit Streamer(int master) : master_(master) {
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Streamer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Written() const { return written_.load(); }

 private:
  void Loop() {
    std::vector<char> chunk(4096);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
    while (!stop_) {
      const ssize_t n = write(master_, chunk.data(), chunk.size());
      if (n > 0) {
        written_ += static_cast<uint64_t>(n);
        continue;
      }
      pollfd p{master_, POLLOUT, 0};
      poll(&p, 1, 20);
    }
  }
  int master_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> written_{0};
  std::thread thread_;
};

// Reads and drops whatever a connection brings, until stopped.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { Loop(); }) {}
  ~Drain() {
    stop_ = true;
    thread_.join();
  }
  uint64_t Bytes() const { return bytes_.load(); }

 private:
  void Loop() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      bytes_ += static_cast<uint64_t>(n);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

// A quiet line and a connection that taps it.
struct Tap {
  explicit Tap(int version) : Conn(version) {}
  Pty Line;
  Analyser Conn;
  bool Open(ServerProcess& server, const std::string& prefix = "srl:") {
    const size_t from = server.LineCount();
    return Line.Ok() && Conn.Open(server.Port(), prefix + Line.Name() + ",115200,8n1") &&
           WaitOpened(server, Line, from);
  }
};

struct Options {
  std::string Program = TARMO_SERVER_PATH;
  int Protocol = 5;      // 4: millisecond stamps, for comparison
  int Samples = 100;     // serial bytes and datagrams per medium
  int Rounds = 200;      // pair rounds per condition
  int Challenges = 50;   // per condition
  int IdleSeconds = 30;
  bool Net = true;
};

// ------------------------------------------------------------------ serial: single bytes

void SerialQuiet(const Options& o) {
  std::fprintf(stderr, "serial: %d single bytes, 150-450 ms apart, beside socat\n", o.Samples);
  ServerProcess server;
  if (!StartServer(server, o.Program)) return;
  Tap tap(o.Protocol);
  if (!tap.Open(server)) {
    std::fprintf(stderr, "serial: the tap did not open\n%s", server.Transcript().c_str());
    return;
  }

  // The anchor: socat copies a second terminal to a TCP connection of ours.
  Pty anchorLine;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  int anchor = -1;
  Child socat;
  if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && anchorLine.Ok() &&
      socat.Spawn({"socat", "-u", "OPEN:" + anchorLine.Path() + ",rawer",
                   "TCP:127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ",nodelay"},
                  false)) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5000) == 1) anchor = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (listener >= 0) close(listener);
  if (anchor < 0) std::fprintf(stderr, "serial: socat did not connect (is it installed?); no anchor\n");
  Inlet anchorIn(anchor);

  Samples delay, stamp, anchorDelay;
  size_t outside = 0;  // stamps before the write or after the frame came
  // The first byte of each opens nothing new but settles both paths.
  for (int i = -1; i < o.Samples; ++i) {
    SleepNs(RandomMs(150, 450) * 1000000);
    const char c = static_cast<char>('0' + (i + 10) % 64);
    const int64_t wall = WallNs();
    const int64_t t0 = MonoNs();
    if (!WriteByte(tap.Line.Master(), c)) break;
    std::optional<Frame> f;
    while ((f = tap.Conn.Next(2000)) && !f->IsData()) {
    }
    if (i >= 0) {
      if (f && f->DataSize() == 1 && f->Data()[0] == static_cast<uint8_t>(c)) {
        delay.Add(static_cast<double>(f->ArrivalNs - t0) / 1e6);
        stamp.Add(Us(f->StampNs() - wall));
        outside += InWindow(f->StampNs(), wall, f->ArrivalNs - t0, o.Protocol) ? 0 : 1;
      } else {
        ++delay.Missing;
        ++stamp.Missing;
      }
    }
    if (anchor < 0) continue;
    const int64_t t1 = MonoNs();
    if (!WriteByte(anchorLine.Master(), c)) continue;
    bool got = false;
    const int64_t until = t1 + 2000000000LL;
    while (!got && MonoNs() < until) {
      if (anchorIn.Size() == 0 && !anchorIn.FillWait(static_cast<int>((until - MonoNs()) / 1000000) + 1)) continue;
      got = anchorIn.Data()[0] == static_cast<uint8_t>(c);
      anchorIn.Consume(anchorIn.Size());
    }
    if (i < 0) continue;
    if (got) {
      anchorDelay.Add(static_cast<double>(anchorIn.LastNs() - t1) / 1e6);
    } else {
      ++anchorDelay.Missing;
    }
  }
  if (anchor >= 0) close(anchor);

  AddRow("serial: write -> data frame, median / p99 / max", Triple(delay),
         anchor >= 0 ? "socat -u pty->TCP " + Triple(anchorDelay) + Ratio(delay, anchorDelay) : "(no socat)",
         "median <= 1, p99 <= 3 ms");
  AddRow("serial: stamp - wall clock at write, median / p99 / max", Triple(stamp, "us") + Outside(outside),
         o.Protocol >= 5 ? "-" : "floor of 1 ms steps: -1000..0 us",
         o.Protocol >= 5 ? "median 0..+500, p99 <= 1000 us" : "median -1000..+1000, max <= 3000 us");
}

// ------------------------------------------------------------------ serial: the order of a pair

void PairOrder(const Options& o, bool loaded) {
  std::fprintf(stderr, "dblsrl: %d rounds, B 0.4 ms after A%s\n", o.Rounds,
               loaded ? ", three other lines streaming" : ", quiet");
  ServerProcess server;
  if (!StartServer(server, o.Program)) return;
  Pty a, b;
  Analyser pair(o.Protocol);
  const size_t from = server.LineCount();
  if (!a.Ok() || !b.Ok() ||
      !pair.Open(server.Port(), "dblsrl:" + a.Name() + ",115200,8n1;" + b.Name() + ",115200,8n1") ||
      !WaitOpened(server, a, from) || !WaitOpened(server, b, from)) {
    std::fprintf(stderr, "dblsrl: the pair did not open\n%s", server.Transcript().c_str());
    return;
  }
  std::vector<std::unique_ptr<Tap>> others;
  std::vector<std::unique_ptr<Streamer>> writers;
  std::vector<std::unique_ptr<Drain>> drains;
  if (loaded) {
    for (int i = 0; i < 3; ++i) {
      auto t = std::make_unique<Tap>(o.Protocol);
      if (!t->Open(server)) {
        std::fprintf(stderr, "dblsrl: a streaming line did not open\n%s", server.Transcript().c_str());
        return;
      }
      drains.push_back(std::make_unique<Drain>(t->Conn.Fd()));
      writers.push_back(std::make_unique<Streamer>(t->Line.Master()));
      others.push_back(std::move(t));
    }
    std::this_thread::sleep_for(300ms);
  }

  const int64_t start = MonoNs();
  int stampOk = 0, firstOk = 0, done = 0;
  Samples gapError;    // (B's stamp - A's stamp) - (B's write - A's write), us
  size_t outside = 0;  // stamps before their write or after their frame came
  size_t alike = 0;    // rounds where one wait saw both lines (A's wake came after B's write)
  for (int r = 0; r < o.Rounds; ++r) {
    SleepNs(RandomMs(20, 150) * 1000000);
    // A spin keeps the gap to tens of microseconds where a sleep would not.
    const int64_t wallA = WallNs();
    const int64_t t0 = MonoNs();
    if (!WriteByte(a.Master(), 'A')) break;
    SpinUntilNs(t0 + 400000);
    const int64_t wallB = WallNs();
    const int64_t t1 = MonoNs();
    if (!WriteByte(b.Master(), 'B')) break;
    std::optional<Frame> fa, fb;
    bool aFirst = false;
    while (!(fa && fb)) {
      std::optional<Frame> f = pair.Next(3000);
      if (!f) break;
      if (!f->IsData()) continue;
      if (f->Channel() == 0x80 && !fa) {
        fa = f;
        aFirst = !fb;
      } else if (f->Channel() == 0x40 && !fb) {
        fb = f;
      }
    }
    if (!(fa && fb)) continue;
    ++done;
    stampOk += fa->StampNs() <= fb->StampNs() ? 1 : 0;
    firstOk += aFirst ? 1 : 0;
    gapError.Add(Us((fb->StampNs() - fa->StampNs()) - (wallB - wallA)));
    alike += fa->StampNs() == fb->StampNs() ? 1 : 0;
    outside += InWindow(fa->StampNs(), wallA, fa->ArrivalNs - t0, o.Protocol) ? 0 : 1;
    outside += InWindow(fb->StampNs(), wallB, fb->ArrivalNs - t1, o.Protocol) ? 0 : 1;
  }
  const double secs = static_cast<double>(MonoNs() - start) / 1e9;
  uint64_t streamed = 0;
  for (auto& d : drains) streamed += d->Bytes();
  writers.clear();
  drains.clear();

  const std::string what = done == 0 ? "no rounds" :
      Fmt("%.1f %% / ", 100.0 * stampOk / done) + Fmt("%.1f %%", 100.0 * firstOk / done) +
      (done < o.Rounds ? " (" + std::to_string(o.Rounds - done) + " rounds lost)" : "");
  const std::string condition = std::string("dblsrl, B 0.4 ms after A") + (loaded ? ", 3 lines streaming" : ", quiet");
  AddRow(condition + ": stamp A<=B / A arrives first", what,
         loaded ? "streamed " + Fmt("%.1f MB/s", static_cast<double>(streamed) / secs / 1e6) + " in all" : "-",
         "100 % / 100 %");
  AddRow(condition + ": gap error (B-A stamps - B-A writes), median / p1 / p99", Spread(gapError) + Outside(outside) +
             (alike == 0 || o.Protocol < 5 ? "" : "; alike stamps: " + std::to_string(alike)),
         o.Protocol >= 5 ? "-" : "1 ms steps: -1000..+1000 us",
         o.Protocol >= 5 ? "median ~0, p1..p99 within +-1000 us" : "-");
}

// ------------------------------------------------------------------ challenges

void Challenges(const Options& o, bool streaming) {
  std::fprintf(stderr, "challenges: %d on a %s line\n", o.Challenges, streaming ? "streaming" : "quiet");
  ServerProcess server;
  if (!StartServer(server, o.Program)) return;
  Tap tap(o.Protocol);
  if (!tap.Open(server)) {
    std::fprintf(stderr, "challenges: the tap did not open\n%s", server.Transcript().c_str());
    return;
  }
  std::unique_ptr<Streamer> writer;
  if (streaming) writer = std::make_unique<Streamer>(tap.Line.Master());

  uint64_t dataBytes = 0;
  // Reads (and counts) frames until the deadline or until an answer came.
  auto pump = [&](int64_t deadline, bool stopAtAnswer) -> std::optional<Frame> {
    for (;;) {
      while (std::optional<Frame> f = tap.Conn.Take()) {
        if (f->IsData()) dataBytes += f->DataSize();
        if (f->Function == 0x03 && stopAtAnswer) return f;
      }
      const int64_t left = deadline - MonoNs();
      if (left <= 0 || tap.Conn.Bad() || tap.Conn.In().Closed()) return std::nullopt;
      tap.Conn.In().FillWait(static_cast<int>(left / 1000000) + 1);
    }
  };

  const int64_t start = MonoNs();
  Samples answer;
  size_t wrong = 0;
  for (int i = 0; i < o.Challenges; ++i) {
    (void)pump(MonoNs() + RandomMs(20, 100) * 1000000, false);
    std::array<uint8_t, tarmo_e2e::kChallengeSize> challenge{};
    for (uint8_t& c : challenge) c = static_cast<uint8_t>(Rng()());
    const int64_t t0 = MonoNs();
    if (!tap.Conn.Send(tarmo_e2e::ChallengeFrame(challenge))) break;
    std::optional<Frame> f = pump(t0 + 3000000000LL, true);
    if (!f) {
      ++answer.Missing;
      continue;
    }
    answer.Add(static_cast<double>(f->ArrivalNs - t0) / 1e6);
    const std::array<uint8_t, tarmo_e2e::kAnswerSize> expected = tarmo_e2e::ExpectedAnswer(challenge);
    if (f->Payload.size() != expected.size() || !std::equal(expected.begin(), expected.end(), f->Payload.begin())) {
      ++wrong;
    }
  }
  const double secs = static_cast<double>(MonoNs() - start) / 1e9;
  if (writer) writer->Stop();
  std::string result = Pair(answer);
  if (wrong != 0) result += " (" + std::to_string(wrong) + " WRONG)";
  AddRow(std::string("challenge on a ") + (streaming ? "streaming" : "quiet") + " line: answered after, median / max",
         result, streaming ? "line streamed " + Fmt("%.1f MB/s", static_cast<double>(dataBytes) / secs / 1e6) : "-",
         "median <= 2, max <= 10 ms");
}

// ------------------------------------------------------------------ idle CPU

// utime + stime of a process in clock ticks.
long CpuTicks(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char buf[2048] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string s(buf, n);
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < s.size()) {
    const size_t sp = s.find(' ', at);
    fields.push_back(s.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (fields.size() < 13) return -1;
  return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}

// What the scheduler counts over all threads of a process: run time and
// voluntary context switches (wake-ups from a wait).
struct ThreadTotals {
  int64_t RunNs = 0;
  int64_t Switches = 0;
  bool Ok = false;
};

ThreadTotals ThreadTotalsGet(pid_t pid) {
  ThreadTotals t;
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return t;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    long long run = 0;
    if (FILE* f = std::fopen((base + e->d_name + "/schedstat").c_str(), "r")) {
      if (std::fscanf(f, "%lld", &run) == 1) t.RunNs += run;
      std::fclose(f);
    }
    if (FILE* f = std::fopen((base + e->d_name + "/status").c_str(), "r")) {
      char line[256];
      long long n = 0;
      while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1) t.Switches += n;
      }
      std::fclose(f);
    }
    t.Ok = true;
  }
  closedir(d);
  return t;
}

void IdleCpu(const Options& o) {
  std::fprintf(stderr, "idle: 4 connections on quiet lines for %d s\n", o.IdleSeconds);
  ServerProcess server;
  if (!StartServer(server, o.Program)) return;
  std::vector<std::unique_ptr<Tap>> taps;
  for (int i = 0; i < 4; ++i) {
    auto t = std::make_unique<Tap>(o.Protocol);
    if (!t->Open(server)) {
      std::fprintf(stderr, "idle: a tap did not open\n%s", server.Transcript().c_str());
      return;
    }
    taps.push_back(std::move(t));
  }
  std::this_thread::sleep_for(1s);
  const long t0 = CpuTicks(server.Pid());
  const ThreadTotals s0 = ThreadTotalsGet(server.Pid());
  const int64_t m0 = MonoNs();
  std::this_thread::sleep_for(std::chrono::seconds(o.IdleSeconds));
  const long t1 = CpuTicks(server.Pid());
  const ThreadTotals s1 = ThreadTotalsGet(server.Pid());
  const double secs = static_cast<double>(MonoNs() - m0) / 1e9;
  if (t0 < 0 || t1 < 0) {
    AddRow("idle: 4 connections on quiet lines, CPU", "not readable", "-", "<= 0.5 % of a core");
    return;
  }
  const double pct = 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / secs;
  AddRow("idle: 4 connections on quiet lines, CPU (utime+stime)",
         Fmt("%.2f %% of a core", pct) + " (" + std::to_string(t1 - t0) + " ticks in " + Fmt("%.0f s)", secs), "-",
         "<= 0.5 % of a core");
  if (s0.Ok && s1.Ok) {
    AddRow("idle: the same, by the scheduler's run time; wake-ups",
           Fmt("%.2f %% of a core", 100.0 * static_cast<double>(s1.RunNs - s0.RunNs) / 1e9 / secs) + "; " +
               Fmt("%.0f wake-ups/s", static_cast<double>(s1.Switches - s0.Switches) / secs),
           "-", "no busy polling");
  }
}

// ------------------------------------------------------------------ capture: pcap and sockraw

constexpr const char* kAddrS = "10.203.0.2";  // the server's side of the veth pair
constexpr const char* kAddrT = "10.203.0.1";  // the sender's side
constexpr uint16_t kUdpPort = 50001;
constexpr uint32_t kMagic = 0x544C4231;  // "TLB1"

// The server's side (s) and the sender's (t) of a veth pair, in two
// namespaces without IPv6 chatter; they go (with the pair) when the object goes.
struct BenchNet : tarmo_test::NamedPair {
  BenchNet() : NamedPair("lb", 's', 't') {}
  bool Create() { return NamedPair::Create({kAddrS}, {kAddrT}, true); }
};

// Records of a pcap stream (tcpdump -w -), each with its kernel stamp.
struct PcapRecord {
  int64_t StampNs = 0;
  std::vector<uint8_t> Data;
  int64_t ArrivalNs = 0;
};

class PcapStream {
 public:
  explicit PcapStream(int fd) : in_(fd) {}
  Inlet& In() { return in_; }
  std::optional<PcapRecord> Take() {
    if (!header_) {
      if (in_.Size() < 24) return std::nullopt;
      uint32_t magic;
      std::memcpy(&magic, in_.Data(), 4);
      nano_ = magic == 0xA1B23C4D;
      in_.Consume(24);
      header_ = true;
    }
    if (in_.Size() < 16) return std::nullopt;
    uint32_t h[4];
    std::memcpy(h, in_.Data(), 16);
    if (in_.Size() < 16 + h[2]) return std::nullopt;
    PcapRecord r;
    r.StampNs = static_cast<int64_t>(h[0]) * 1000000000 + static_cast<int64_t>(h[1]) * (nano_ ? 1 : 1000);
    r.Data.assign(in_.Data() + 16, in_.Data() + 16 + h[2]);
    r.ArrivalNs = in_.LastNs();
    in_.Consume(16 + h[2]);
    return r;
  }

 private:
  Inlet in_;
  bool header_ = false;
  bool nano_ = false;
};

bool Holds(const uint8_t* data, size_t size, const uint8_t* marker, size_t n) {
  return size >= n && memmem(data, size, marker, n) != nullptr;
}

// Delays in ms; stamps (minus the send's wall clock, or the server's minus
// tcpdump's of the same datagram) in us.
struct NetFigures {
  Samples Delay, Stamp, AnchorDelay, AnchorStamp, StampVsAnchor;
  size_t Outside = 0;  // server stamps before the send or after the frame came
};

// One medium: datagrams at random times, each awaited at the client and at tcpdump.
bool MeasureMedium(const Options& o, BenchNet& net, ServerProcess& server, int sender, const std::string& config,
                   const char* openedLine, NetFigures* out) {
  const size_t from = server.LineCount();
  Analyser conn(o.Protocol);
  bool opened = false;
  if (!InNetns(net.NsA, [&] { opened = conn.Open(server.Port(), config); }) || !opened ||
      server.WaitForAnyLine({openedLine}, 5s, from) == ServerProcess::kNotFound) {
    std::fprintf(stderr, "%s did not open\n%s", config.c_str(), server.Transcript(from).c_str());
    return false;
  }
  Child tcpdump;
  bool spawned = false;
  InNetns(net.NsA, [&] {
    spawned = tcpdump.Spawn({"tcpdump", "-i", net.IfA, "-n", "--immediate-mode", "--time-stamp-precision=nano", "-U",
                             "-w", "-",
                             "udp port " + std::to_string(kUdpPort)},
                            true);
  });
  std::string errText;
  const int64_t until = MonoNs() + 5000000000LL;
  while (spawned && errText.find("listening on") == std::string::npos && MonoNs() < until) {
    pollfd p{tcpdump.Err, POLLIN, 0};
    char buf[512];
    ssize_t n = 0;
    if (poll(&p, 1, 100) == 1 && (n = read(tcpdump.Err, buf, sizeof buf)) > 0) errText.append(buf, static_cast<size_t>(n));
    if (n == 0 && p.revents != 0) break;
  }
  const bool anchor = spawned && errText.find("listening on") != std::string::npos;
  if (!anchor) std::fprintf(stderr, "tcpdump did not start; no anchor: %s\n", errText.c_str());
  PcapStream dump(anchor ? tcpdump.Out : -1);
  std::this_thread::sleep_for(300ms);

  const uint32_t run = static_cast<uint32_t>(Rng()());
  for (int i = -1; i < o.Samples; ++i) {
    SleepNs(RandomMs(150, 450) * 1000000);
    uint8_t payload[32] = {};
    const uint32_t words[3] = {htonl(kMagic), htonl(run), htonl(static_cast<uint32_t>(i + 1))};
    std::memcpy(payload, words, sizeof words);
    const int64_t wall = WallNs();
    const int64_t t0 = MonoNs();
    if (send(sender, payload, sizeof payload, 0) != static_cast<ssize_t>(sizeof payload)) {
      std::fprintf(stderr, "send failed: %s\n", std::strerror(errno));
      return false;
    }
    std::optional<Frame> frame;
    std::optional<PcapRecord> record;
    const int64_t deadline = t0 + 2000000000LL;
    while ((!frame || (anchor && !record)) && MonoNs() < deadline) {
      while (!frame) {
        std::optional<Frame> f = conn.Take();
        if (!f) break;
        if (f->IsData() && Holds(f->Data(), f->DataSize(), payload, sizeof words)) frame = f;
      }
      while (anchor && !record) {
        std::optional<PcapRecord> r = dump.Take();
        if (!r) break;
        if (Holds(r->Data.data(), r->Data.size(), payload, sizeof words)) record = r;
      }
      if (frame && (!anchor || record)) break;
      pollfd p[2] = {{conn.Fd(), POLLIN, 0}, {anchor ? tcpdump.Out : -1, POLLIN, 0}};
      if (poll(p, 2, static_cast<int>((deadline - MonoNs()) / 1000000) + 1) <= 0) continue;
      if (p[0].revents != 0) conn.In().Fill();
      if (p[1].revents != 0) dump.In().Fill();
    }
    if (i < 0) continue;  // the first one resolves the neighbour
    if (frame) {
      out->Delay.Add(static_cast<double>(frame->ArrivalNs - t0) / 1e6);
      out->Stamp.Add(Us(frame->StampNs() - wall));
      out->Outside += InWindow(frame->StampNs(), wall, frame->ArrivalNs - t0, o.Protocol) ? 0 : 1;
      if (record) out->StampVsAnchor.Add(Us(frame->StampNs() - record->StampNs));
    } else {
      ++out->Delay.Missing;
      ++out->Stamp.Missing;
    }
    if (!anchor) continue;
    if (record) {
      out->AnchorDelay.Add(static_cast<double>(record->ArrivalNs - t0) / 1e6);
      out->AnchorStamp.Add(Us(record->StampNs - wall));
    } else {
      ++out->AnchorDelay.Missing;
      ++out->AnchorStamp.Missing;
    }
  }
  return true;
}

// A UDP socket made in the namespace: bound to the server side's address and
// port (the sink), or connected to it (the sender).
int UdpSocketIn(const std::string& ns, bool sender) {
  int fd = -1;
  InNetns(ns, [&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kUdpPort);
    inet_pton(AF_INET, kAddrS, &a.sin_addr);
    const auto* to = reinterpret_cast<const sockaddr*>(&a);
    if (fd >= 0 && (sender ? connect(fd, to, sizeof a) : bind(fd, to, sizeof a)) != 0) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

void Capture(const Options& o) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "capture: needs root (network namespaces, packet capture); pcap and sockraw rows skipped\n");
    AddRow("pcap and sockraw", "skipped: not root", "-", "-");
    return;
  }
  std::fprintf(stderr, "capture: %d datagrams per medium, 150-450 ms apart, beside tcpdump\n", o.Samples);
  BenchNet net;
  if (!net.Create()) {
    std::fprintf(stderr, "capture: network set-up failed at: %s\n", net.Failed.c_str());
    AddRow("pcap and sockraw", "skipped: no network namespaces", "-", "-");
    return;
  }
  ServerProcess server;  // goes before the namespaces do
  server.ProgramSet(o.Program);
  bool started = false;
  InNetns(net.NsA, [&] { started = server.Start(); });
  if (!started) {
    std::fprintf(stderr, "capture: the server did not start\n%s", server.Transcript().c_str());
    return;
  }
  // A sink takes the datagrams in, so that the server's side never answers with ICMP.
  const int sink = UdpSocketIn(net.NsA, false);
  const int sender = UdpSocketIn(net.NsB, true);
  if (sink < 0 || sender < 0) {
    std::fprintf(stderr, "capture: the UDP sockets failed\n");
    if (sink >= 0) close(sink);
    if (sender >= 0) close(sender);
    return;
  }
  // Empties the sink now and then; the taps see the datagrams before it.
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char buf[2048];
    while (!stop) {
      pollfd p{sink, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) (void)recv(sink, buf, sizeof buf, 0);
    }
  });

  struct Medium {
    const char* Name;
    std::string Config;
    const char* Opened;
  };
  const Medium media[] = {
      {"pcap", "pcap:" + net.IfA + ":bpf=\"udp port " + std::to_string(kUdpPort) + "\"", "Used BPF filter string"},
      {"sockraw", "sockraw:" + net.IfA, "Monitoring socket created"},
  };
  for (const Medium& m : media) {
    NetFigures f;
    if (!MeasureMedium(o, net, server, sender, m.Config, m.Opened, &f)) {
      AddRow(std::string(m.Name) + ": datagram", "did not run", "-", "-");
      continue;
    }
    const std::string name = m.Name;
    AddRow(name + ": send -> data frame, median / p99 / max", Triple(f.Delay),
           "tcpdump -U -w - " + Triple(f.AnchorDelay) + Ratio(f.Delay, f.AnchorDelay), "median <= 1, p99 <= 3 ms");
    AddRow(name + ": stamp - wall clock at send, median / p99 / max", Triple(f.Stamp, "us") + Outside(f.Outside),
           "kernel stamp (tcpdump) " + Triple(f.AnchorStamp, "us"),
           o.Protocol >= 5 ? "median within 100 us" : "kernel stamp, 1 ms steps");
    AddRow(name + ": stamp - tcpdump's stamp of the datagram, median / p1 / p99", Spread(f.StampVsAnchor), "-",
           o.Protocol >= 5 ? "~0 (both the kernel's)" : "1 ms steps: -1000..0 us");
  }
  stop = true;
  drain.join();
  close(sink);
  close(sender);
}

// ------------------------------------------------------------------ main

int Usage() {
  std::fprintf(stderr,
               "usage: bench_latency_bench [--server PATH] [--protocol 4|5] [--quick] [--samples N] [--rounds N]\n"
               "                           [--challenges N] [--idle SECONDS] [--no-net]\n"
               "  --server PATH  the server program (default: $TARMO_SERVER, else the one of this build)\n"
               "  --protocol N   the version the client speaks: 5 (default, microsecond stamps) or 4 (milliseconds)\n"
               "  --quick        fewer samples: 20 bytes/datagrams, 40 rounds, 10 challenges, 10 s idle\n"
               "  a count of 0 leaves its section out (--samples 0: serial bytes and datagrams)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("TARMO_SERVER"); env != nullptr && *env != '\0') o.Program = env;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](int* to) {
      if (i + 1 >= argc) return false;
      *to = std::atoi(argv[++i]);
      return *to >= 0;
    };
    if (a == "--server" && i + 1 < argc) {
      o.Program = argv[++i];
    } else if (a == "--quick") {
      o.Samples = 20;
      o.Rounds = 40;
      o.Challenges = 10;
      o.IdleSeconds = 10;
    } else if (a == "--protocol" && number(&o.Protocol)) {
      if (o.Protocol != 4 && o.Protocol != 5) return Usage();
    } else if ((a == "--samples" && number(&o.Samples)) || (a == "--rounds" && number(&o.Rounds)) ||
               (a == "--challenges" && number(&o.Challenges)) || (a == "--idle" && number(&o.IdleSeconds))) {
    } else if (a == "--no-net") {
      o.Net = false;
    } else {
      return Usage();
    }
  }
  if (access(o.Program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "latency_bench: cannot run %s\n", o.Program.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string loadBefore = LoadAverage();
  const int64_t start = MonoNs();

  // A count of 0 leaves its section out.
  if (o.Samples > 0) SerialQuiet(o);
  if (o.Rounds > 0) {
    PairOrder(o, false);
    PairOrder(o, true);
  }
  if (o.Challenges > 0) {
    Challenges(o, false);
    Challenges(o, true);
  }
  if (o.Net && o.Samples > 0) Capture(o);
  if (o.IdleSeconds > 0) IdleCpu(o);

  std::printf("latency_bench: server %s, protocol version %d\n", o.Program.c_str(), o.Protocol);
  std::printf("samples %d, pair rounds %d, challenges %d, idle %d s; load average %s before, %s after; %.0f s\n",
              o.Samples, o.Rounds, o.Challenges, o.IdleSeconds, loadBefore.c_str(), LoadAverage().c_str(),
              static_cast<double>(MonoNs() - start) / 1e9);
  PrintTable();
  return 0;
}
