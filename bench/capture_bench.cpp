// capture_bench.cpp -- offered load on a veth pair: what each capture medium delivers, against tcpdump on the same link.
//
// Run as root: build-*/bench/bench_capture_bench [seconds-per-step] [payload-bytes] [rate ...]
//
// The bench moves into a private network and mount namespace of its own and
// makes a veth pair there. One end (A, 10.201.0.1) goes into a second
// namespace held by a sender child; the other end (B, 10.201.0.2) stays with
// the bench, the server and tcpdump. For each offered rate the sender sends
// UDP datagrams from A to 10.201.0.2:50000 for a fixed time, paced, and every
// medium of the table below is measured in turn on B: the datagrams a client
// received from the server as data frames, or what tcpdump -w /dev/null
// reports captured. Everything disappears with the bench's process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kIfA = "tcba0";  // sender side, in the sender's namespace
constexpr const char* kIfB = "tcbb0";  // capture side
constexpr const char* kAddrA = "10.201.0.1";
constexpr const char* kAddrB = "10.201.0.2";
constexpr uint16_t kUdpPort = 50000;

// What the media need to know about the link.
struct BenchNet {
  std::string CaptureIf;    // B's interface name
  std::string CaptureAddr;  // B's IPv4 address
  uint16_t Port;            // UDP port of the offered load
};

// One medium to measure. A medium served by TARMOServer gives the
// configuration string a client sends; an outside capture program gives its
// command line (it must report "N packets captured" on standard error when it
// gets SIGINT, as tcpdump does).
struct MediumEntry {
  const char* Name;
  std::string (*Config)(const BenchNet&);
  std::vector<std::string> (*Command)(const BenchNet&);
};

std::string PcapConfig(const BenchNet& n) {
  return "pcap:" + n.CaptureIf + ":bpf=\"udp port " + std::to_string(n.Port) + "\"";
}

std::vector<std::string> TcpdumpCommand(const BenchNet& n) {
  return {"tcpdump", "-i", n.CaptureIf, "-n", "-w", "/dev/null", "udp port " + std::to_string(n.Port)};
}

// The raw-socket medium taps B's address; its fixed choice of traffic keeps the UDP load.
std::string SockRawConfig(const BenchNet& n) { return "sockraw:" + n.CaptureIf; }

// The media of the run, in the order they are measured at each rate.
const MediumEntry kMedia[] = {
    {"TARMOServer pcap", PcapConfig, nullptr},
    {"TARMOServer sockraw", SockRawConfig, nullptr},
    {"tcpdump -w /dev/null", nullptr, TcpdumpCommand},
};

bool Shell(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// ---- The sender, in a namespace of its own ---------------------------------

struct SendOrder {
  uint32_t Rate;        // datagrams per second; 0: as fast as it goes
  uint32_t DurationMs;
  uint32_t Payload;     // bytes per datagram
};
struct SendReport {
  uint64_t Sent;
  uint64_t ElapsedNs;
};

bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool WriteAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = write(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

SendReport SendPaced(int s, const SendOrder& o) {
  constexpr size_t kBatch = 64;
  std::vector<uint8_t> payload(o.Payload, 0x5A);
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {payload.data(), payload.size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(o.DurationMs);
  uint64_t sent = 0;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    uint64_t due = kBatch + sent;
    if (o.Rate != 0) {
      const double secs = std::chrono::duration<double>(now - start).count();
      due = static_cast<uint64_t>(secs * o.Rate);
      if (due <= sent) continue;  // ahead of the schedule: spin
    }
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(due - sent, kBatch));
    const int r = sendmmsg(s, msgs, n, 0);
    if (r > 0) sent += static_cast<uint64_t>(r);
  }
  return {sent, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count())};
}

[[noreturn]] void SenderMain(int orders, int reports, int ready, int go) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const bool ok = unshare(CLONE_NEWNET) == 0;
  const char r = ok ? 'R' : 'F';
  (void)WriteAll(ready, &r, 1);
  char g = 0;
  if (!ok || !ReadAll(go, &g, 1)) _exit(1);
  // The parent has moved A in here by now.
  if (!Shell("ip link set lo up") || !Shell(std::string("ip addr add ") + kAddrA + "/24 dev " + kIfA) ||
      !Shell(std::string("ip link set ") + kIfA + " up")) {
    _exit(2);
  }
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kUdpPort);
  inet_pton(AF_INET, kAddrB, &to.sin_addr);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(3);
  const int big = 8 << 20;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  const char up = 'U';
  (void)WriteAll(reports, &up, 1);
  SendOrder o{};
  while (ReadAll(orders, &o, sizeof o)) {
    const SendReport rep = SendPaced(s, o);
    if (!WriteAll(reports, &rep, sizeof rep)) break;
  }
  _exit(0);
}

class Sender {
 public:
  bool Start() {
    int o[2], r[2], rd[2], g[2];
    if (pipe2(o, O_CLOEXEC) || pipe2(r, O_CLOEXEC) || pipe2(rd, O_CLOEXEC) || pipe2(g, O_CLOEXEC)) return false;
    pid_ = fork();
    if (pid_ == 0) SenderMain(o[0], r[1], rd[1], g[0]);
    close(o[0]);
    close(r[1]);
    close(rd[1]);
    close(g[0]);
    orders_ = o[1];
    reports_ = r[0];
    char c = 0;
    if (pid_ < 0 || !ReadAll(rd[0], &c, 1) || c != 'R') return false;
    close(rd[0]);
    if (!Shell(std::string("ip link set ") + kIfA + " netns " + std::to_string(pid_))) return false;
    if (!WriteAll(g[1], "G", 1)) return false;
    close(g[1]);
    return ReadAll(reports_, &c, 1) && c == 'U';
  }
  std::optional<SendReport> Send(const SendOrder& o) {
    SendReport rep{};
    if (!WriteAll(orders_, &o, sizeof o) || !ReadAll(reports_, &rep, sizeof rep)) return std::nullopt;
    return rep;
  }
  ~Sender() {
    if (orders_ >= 0) close(orders_);
    if (reports_ >= 0) close(reports_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int orders_ = -1;
  int reports_ = -1;
};

// ---- Counting what a client receives ----------------------------------------

// Reads the connection and counts kind-2 data frames, without keeping them.
class FrameCounter {
 public:
  explicit FrameCounter(int fd) : fd_(fd), thread_([this] { Loop(); }) {}
  ~FrameCounter() {
    stop_ = true;
    thread_.join();
  }
  uint64_t Frames() const { return frames_.load(); }
  Clock::time_point LastFrame() const { return Clock::time_point(Clock::duration(last_.load())); }
  bool Garbage() const { return garbage_.load(); }

 private:
  void Loop() {
    std::vector<uint8_t> buf(1 << 20);
    size_t have = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, buf.data() + have, buf.size() - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      size_t at = 0;
      uint64_t count = 0;
      while (have - at >= 2) {
        if (buf[at] != 0x68) {
          garbage_ = true;
          return;
        }
        const uint8_t b0 = buf[at + 1];
        const size_t field = b0 < 0x80 ? 1 : b0 < 0xC0 ? 2 : b0 < 0xE0 ? 3 : 4;
        if (have - at < 1 + field) break;
        uint32_t len = b0 & (field == 1 ? 0x7F : field == 2 ? 0x3F : field == 3 ? 0x1F : 0x0F);
        for (size_t i = 1; i < field; ++i) len = len << 8 | buf[at + 1 + i];
        if (have - at < 1 + field + len) break;
        const uint8_t* f = &buf[at + 1 + field];
        if (len >= 9 && f[0] == 0x10 && f[8] == 2) ++count;
        at += 1 + field + len;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
      if (count != 0) {
        frames_ += count;
        last_ = Clock::now().time_since_epoch().count();
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> garbage_{false};
  std::thread thread_;
};

struct StepResult {
  uint64_t Sent = 0;
  double SendSecs = 0;
  uint64_t Delivered = 0;
  std::string Note;
  bool Ok = false;
};

// Waits until the count stops growing for the quiet time (at most `limit`).
template <typename Counter>
void WaitDrained(Counter count, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  uint64_t last = count();
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const uint64_t now = count();
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= quiet) {
      return;
    }
  }
}

StepResult MeasureServer(tarmo_e2e::ServerProcess& server, const std::string& config, Sender& sender,
                         const SendOrder& order) {
  StepResult r;
  const size_t from = server.LineCount();
  tarmo_e2e::VtqClient client;
  if (!client.Open(server.Port(), config)) {
    r.Note = "refused";
    return r;
  }
  // The first read pass opens the medium.
  if (server.WaitForAnyLine({"Used BPF filter string", "opened", "Started", "Monitoring socket created"}, 3s, from) ==
      tarmo_e2e::ServerProcess::kNotFound) {
    r.Note = "medium did not open";
    return r;
  }
  std::this_thread::sleep_for(300ms);
  {
    FrameCounter counter(client.Fd());
    const std::optional<SendReport> rep = sender.Send(order);
    if (!rep) {
      r.Note = "sender failed";
      return r;
    }
    r.Sent = rep->Sent;
    r.SendSecs = static_cast<double>(rep->ElapsedNs) / 1e9;
    WaitDrained([&] { return counter.Frames(); }, 1000ms, 30s);
    r.Delivered = counter.Frames();
    if (counter.Garbage()) r.Note = "bad frame";
  }
  client.Close();
  const size_t at = server.WaitForLine("statistics: ", 3s, from);
  if (at != tarmo_e2e::ServerProcess::kNotFound) {
    const std::string& l = server.Line(at);
    unsigned long long rec = 0, kdrop = 0, idrop = 0;
    const size_t p = l.find("statistics: ");
    if (std::sscanf(l.c_str() + p, "statistics: %llu packets received, %llu dropped by the kernel, %llu",
                    &rec, &kdrop, &idrop) == 3) {
      r.Note = "kernel: " + std::to_string(rec) + " received, " + std::to_string(kdrop) + " dropped";
    }
  }
  r.Ok = true;
  return r;
}

StepResult MeasureCommand(const std::vector<std::string>& command, Sender& sender, const SendOrder& order) {
  StepResult r;
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copies = command;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (rc != 0) {
    close(err[0]);
    r.Note = std::string("cannot start ") + argv[0];
    return r;
  }
  std::string text;
  auto readSome = [&](int timeoutMs) {
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
    return true;
  };
  const auto deadline = Clock::now() + 5s;
  while (text.find("listening on") == std::string::npos && Clock::now() < deadline) readSome(100);
  std::this_thread::sleep_for(300ms);
  const std::optional<SendReport> rep = sender.Send(order);
  std::this_thread::sleep_for(1500ms);
  kill(pid, SIGINT);
  while (readSome(2000)) {
  }
  waitpid(pid, nullptr, 0);
  close(err[0]);
  if (!rep) {
    r.Note = "sender failed";
    return r;
  }
  r.Sent = rep->Sent;
  r.SendSecs = static_cast<double>(rep->ElapsedNs) / 1e9;
  unsigned long long captured = 0, byFilter = 0, dropped = 0;
  const size_t c = text.find(" packets captured");
  if (c == std::string::npos) {
    r.Note = "no report";
    return r;
  }
  size_t b = text.rfind('\n', c);
  captured = std::strtoull(text.c_str() + (b == std::string::npos ? 0 : b + 1), nullptr, 10);
  const size_t f = text.find(" packets received by filter");
  const size_t d = text.find(" packets dropped by kernel");
  if (f != std::string::npos) byFilter = std::strtoull(text.c_str() + text.rfind('\n', f) + 1, nullptr, 10);
  if (d != std::string::npos) dropped = std::strtoull(text.c_str() + text.rfind('\n', d) + 1, nullptr, 10);
  r.Delivered = captured;
  r.Note = "kernel: " + std::to_string(byFilter) + " received, " + std::to_string(dropped) + " dropped";
  r.Ok = true;
  return r;
}

bool NetworkMake() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return false;
  return Shell("ip link set lo up") &&
         Shell(std::string("ip link add ") + kIfB + " type veth peer name " + kIfA) &&
         Shell(std::string("sysctl -qw net.ipv6.conf.") + kIfB + ".disable_ipv6=1") &&
         Shell(std::string("sysctl -qw net.ipv6.conf.") + kIfA + ".disable_ipv6=1") &&
         Shell(std::string("ip addr add ") + kAddrB + "/24 dev " + kIfB) &&
         Shell(std::string("ip link set ") + kIfB + " up");
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "capture_bench: needs root (network namespaces, packet capture)\n");
    return 77;
  }
  const uint32_t seconds = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 2;
  const uint32_t payload = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 100;
  std::vector<uint32_t> rates;
  for (int i = 3; i < argc; ++i) rates.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (rates.empty()) rates = {1000, 10000, 50000, 100000, 200000, 400000, 0};

  signal(SIGPIPE, SIG_IGN);
  if (!NetworkMake()) {
    std::fprintf(stderr, "capture_bench: cannot make the private network\n");
    return 1;
  }
  Sender sender;
  if (!sender.Start()) {
    std::fprintf(stderr, "capture_bench: sender did not start\n");
    return 1;
  }
  // A sink on B: the datagrams are taken in (and dropped when its buffer is
  // full), so B never answers with ICMP.
  const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kUdpPort);
  inet_pton(AF_INET, kAddrB, &at.sin_addr);
  if (sink < 0 || bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::fprintf(stderr, "capture_bench: cannot bind the sink\n");
    return 1;
  }

  tarmo_e2e::ServerProcess server;
  if (!server.Start()) {
    std::fprintf(stderr, "capture_bench: server did not start\n%s", server.Transcript().c_str());
    return 1;
  }
  const BenchNet net{kIfB, kAddrB, kUdpPort};

  std::printf("capture_bench: %u s per step, UDP payload %u bytes (frame %u bytes), veth %s<-%s\n", seconds, payload,
              payload + 42, kIfB, kIfA);
  std::printf("%-22s %10s %10s %10s %8s %12s  %s\n", "medium", "offered/s", "sent", "delivered", "loss%",
              "delivered/s", "capture counters");
  for (const uint32_t rate : rates) {
    for (const MediumEntry& m : kMedia) {
      const SendOrder order{rate, seconds * 1000, payload};
      const StepResult r = m.Config != nullptr ? MeasureServer(server, m.Config(net), sender, order)
                                               : MeasureCommand(m.Command(net), sender, order);
      const std::string offered = rate == 0 ? "max" : std::to_string(rate);
      if (!r.Ok) {
        std::printf("%-22s %10s  failed: %s\n", m.Name, offered.c_str(), r.Note.c_str());
        continue;
      }
      const double loss = r.Sent == 0 ? 0.0 : 100.0 * (static_cast<double>(r.Sent) - static_cast<double>(r.Delivered)) /
                                                  static_cast<double>(r.Sent);
      std::printf("%-22s %10s %10" PRIu64 " %10" PRIu64 " %8.2f %12.0f  %s\n", m.Name, offered.c_str(), r.Sent,
                  r.Delivered, loss, static_cast<double>(r.Delivered) / r.SendSecs, r.Note.c_str());
      std::fflush(stdout);
    }
  }
  close(sink);
  return 0;
}
