// capture_bench.cpp -- offered load on a veth pair: what each capture medium delivers, against tcpdump on the same link.
//
// Run as root: build/bench/bench_capture_bench [--server PATH]... [--packets N] [--payload BYTES] [--senders N]
//                                             [--medium pcap|sockraw] [--load N] [RATE|max ...]
//
// The bench moves into a private network and mount namespace of its own and
// makes a veth pair there. One end (A, 10.201.0.1) goes into a second
// namespace held by a sender child, which sends whole frames on packet
// sockets there, as a replay tool does; the other end (B, 10.201.0.2) stays
// with the bench, the servers and tcpdump. For each offered rate (default: as
// fast as the sender goes, 200,000/s and 100,000/s) the sender sends a burst
// of N UDP datagrams (default 200,000 of 64 bytes: 106-byte frames) from A to
// 10.201.0.2:50000, paced, and every medium of the table below is measured in
// turn on B: tcpdump -w /dev/null first, as the anchor, then pcap and sockraw
// of every server build given with --server (or TARMO_SERVER; default the
// build beside this bench), so that old and new builds meet the same load in
// the same run. The anchor of the same latency follows tcpdump: tcpdump
// --immediate-mode -U -w - piped into socat, which hands the records over TCP
// to the bench as a server's frames go to an analyser. --load N runs N busy
// processes beside the run, as other work on the machine would.
// The receiving side's work is done on the sending CPU, so the
// sender sends with --senders threads (default a third of the CPUs, at most
// four), each taking every N-th datagram. Each datagram carries the step's
// number and its own sequence number at its end; a client counts the distinct
// datagrams of the step that came in data frames. Columns:
//   x tcpdump  delivered as a fraction of what tcpdump captured at that rate;
//   last ms    from the return of the burst's last send call to the arrival
//              of the frame of the last datagram it sent at the client
//              ("lost" when that datagram never came);
//   drain ms   from the burst's last send call to the last frame of the step
//              that came;
//   cpu us/pkt the process's CPU time over the step per delivered datagram
//              (tcpdump's and socat's together for the pipe).
// Everything disappears with the bench's process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "e2e/ServerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kIfA = "tcba0";  // sender side, in the sender's namespace
constexpr const char* kIfB = "tcbb0";  // capture side
constexpr const char* kAddrA = "10.201.0.1";
constexpr const char* kAddrB = "10.201.0.2";
constexpr uint16_t kUdpPort = 50000;
constexpr uint32_t kMagic = 0x54434231;  // "TCB1", in the last 12 bytes of each payload: magic, step, sequence
constexpr uint32_t kTailSize = 12;
constexpr uint32_t kMaxThreads = 8;  // sending threads at most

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

// The media of the run, in the order they are measured at each rate: the
// anchor first, then the server's media for each build.
const MediumEntry kAnchor = {"tcpdump -w /dev/null", nullptr, TcpdumpCommand};
const MediumEntry kServerMedia[] = {
    {"pcap", PcapConfig, nullptr},
    {"sockraw", SockRawConfig, nullptr},
};

bool Shell(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// ---- The sender, in a namespace of its own ---------------------------------

struct SendOrder {
  uint32_t Rate;     // datagrams per second; 0: as fast as it goes
  uint32_t Count;    // datagrams in the burst
  uint32_t Payload;  // bytes per datagram, at least kTailSize
  uint32_t Step;     // written into every datagram
  uint32_t Threads;  // sending threads, each on a packet socket of its own, taking every Threads-th datagram
};
struct SendReport {
  uint64_t Sent;
  uint64_t ElapsedNs;
  int64_t LastSendNs;  // steady clock, when the burst's last send call returned
  uint32_t FinalSeq;   // the last datagram that call sent (-1: none sent)
};

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void Store32(uint8_t* p, uint32_t v) {
  v = htonl(v);
  std::memcpy(p, &v, 4);
}
uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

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

// Ethernet, IPv4 and UDP headers of the offered datagrams, from A to B (UDP checksum left out).
constexpr size_t kHeaders = 14 + 20 + 8;
void HeadersBuild(uint8_t* f, const uint8_t (&from)[6], const uint8_t (&to)[6], uint32_t payload) {
  std::memset(f, 0, kHeaders);
  std::memcpy(f, to, 6);
  std::memcpy(f + 6, from, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  uint8_t* ip = f + 14;
  const uint16_t total = static_cast<uint16_t>(20 + 8 + payload);
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  inet_pton(AF_INET, kAddrA, ip + 12);
  inet_pton(AF_INET, kAddrB, ip + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
  uint8_t* udp = ip + 20;
  udp[0] = 40000 >> 8;
  udp[1] = 40000 & 0xFF;
  udp[2] = kUdpPort >> 8;
  udp[3] = kUdpPort & 0xFF;
  udp[4] = static_cast<uint8_t>((8 + payload) >> 8);
  udp[5] = static_cast<uint8_t>(8 + payload);
}

// Sends whole frames on a packet socket bound to A, as a replay tool does:
// the sender's own stack stays out of the way. The receiving side's work is
// done on the sending CPU, so a thread's top speed is what one CPU takes for
// both; several threads share a burst, this one taking the datagrams
// first, first + stride, ... at its share of the rate.
SendReport SendPaced(int s, const SendOrder& o, const uint8_t (&from)[6], const uint8_t (&to)[6], uint32_t first,
                     uint32_t stride) {
  constexpr size_t kBatch = 64;
  const size_t size = kHeaders + o.Payload;
  std::vector<uint8_t> frames(kBatch * size, 0x5A);
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (size_t i = 0; i < kBatch; ++i) {
    uint8_t* f = &frames[i * size];
    HeadersBuild(f, from, to, o.Payload);
    iov[i] = {f, size};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    Store32(f + size - kTailSize, kMagic);
    Store32(f + size - kTailSize + 4, o.Step);
  }
  const auto start = Clock::now();
  const auto limit = start + 60s;
  const uint64_t share = o.Count > first ? (o.Count - first + stride - 1) / stride : 0;
  const double rate = static_cast<double>(o.Rate) / stride;
  uint64_t sent = 0;
  int64_t last = 0;
  while (sent < share) {
    const auto now = Clock::now();
    if (now >= limit) break;
    uint64_t due = share;
    if (o.Rate != 0) {
      const double secs = std::chrono::duration<double>(now - start).count();
      due = std::min<uint64_t>(share, static_cast<uint64_t>(secs * rate) + 1);
      if (due <= sent) continue;  // ahead of the schedule: spin
    }
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(due - sent, kBatch));
    for (unsigned i = 0; i < n; ++i) {
      Store32(&frames[i * size + size - 4], static_cast<uint32_t>(first + (sent + i) * stride));
    }
    const int r = sendmmsg(s, msgs, n, 0);
    last = NowNs();
    if (r > 0) sent += static_cast<uint64_t>(r);
  }
  return {sent, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()),
          last, sent == 0 ? UINT32_MAX : static_cast<uint32_t>(first + (sent - 1) * stride)};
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
  uint8_t to[6];
  if (!ReadAll(go, to, sizeof to)) _exit(1);
  int sockets[kMaxThreads];
  uint8_t from[6];
  for (int& s : sockets) {
    s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, kIfA, IFNAMSIZ - 1);
    if (s < 0 || ioctl(s, SIOCGIFHWADDR, &ifr) != 0) _exit(3);
    std::memcpy(from, ifr.ifr_hwaddr.sa_data, sizeof from);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = static_cast<int>(if_nametoindex(kIfA));
    if (ll.sll_ifindex == 0 || bind(s, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) _exit(3);
    const int big = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  const char up = 'U';
  (void)WriteAll(reports, &up, 1);
  SendOrder o{};
  while (ReadAll(orders, &o, sizeof o)) {
    const uint32_t threads = std::clamp<uint32_t>(o.Threads, 1, kMaxThreads);
    std::vector<SendReport> parts(threads);
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < threads; ++t) {
      senders.emplace_back([&, t] { parts[t] = SendPaced(sockets[t], o, from, to, t, threads); });
    }
    for (std::thread& t : senders) t.join();
    // The burst ends with the last datagram of the thread that finished last.
    SendReport rep{0, 0, 0, UINT32_MAX};
    for (const SendReport& p : parts) {
      rep.Sent += p.Sent;
      rep.ElapsedNs = std::max(rep.ElapsedNs, p.ElapsedNs);
      if (p.Sent != 0 && p.LastSendNs > rep.LastSendNs) {
        rep.LastSendNs = p.LastSendNs;
        rep.FinalSeq = p.FinalSeq;
      }
    }
    if (!WriteAll(reports, &rep, sizeof rep)) break;
  }
  _exit(0);
}

// An interface's hardware address, from the sysfs of the bench's namespace.
bool MacRead(const char* interface, uint8_t (&mac)[6]) {
  FILE* f = std::fopen((std::string("/sys/class/net/") + interface + "/address").c_str(), "r");
  if (f == nullptr) return false;
  unsigned v[6];
  const bool ok = std::fscanf(f, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6;
  std::fclose(f);
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return ok;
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
    // B's hardware address, for the frames' destination.
    uint8_t to[6];
    if (!MacRead(kIfB, to) || !WriteAll(g[1], "G", 1) || !WriteAll(g[1], to, sizeof to)) return false;
    close(g[1]);
    if (!ReadAll(reports_, &c, 1) || c != 'U') return false;
    // Frames sent before the link has its carrier are dropped without a word.
    for (int i = 0; i < 100; ++i) {
      std::ifstream f(std::string("/sys/class/net/") + kIfB + "/operstate");
      std::string state;
      if (f >> state && state == "up") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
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

// Reads the connection and counts the distinct datagrams of one step that
// came in kind-2 data frames, without keeping the frames.
class FrameCounter {
 public:
  // The arrival times of the last `tail` datagrams are kept: one of them ends the burst.
  // pcapStream: the connection carries a pcap file (tcpdump -w -), not data frames.
  FrameCounter(int fd, uint32_t step, uint32_t count, uint32_t tail, bool pcapStream = false)
      : fd_(fd), step_(step), seen_(count, false), tailFrom_(count > tail ? count - tail : 0),
        tailNs_(count - tailFrom_), pcap_(pcapStream), thread_([this] { Loop(); }) {}
  ~FrameCounter() {
    stop_ = true;
    thread_.join();
  }
  uint64_t Frames() const { return frames_.load(); }
  uint64_t Unique() const { return unique_.load(); }
  uint64_t Duplicates() const { return duplicates_.load(); }
  int64_t LastFrameNs() const { return lastNs_.load(); }        // any datagram of the step
  // When datagram `seq` (one of the last) came; 0: not seen.
  int64_t ArrivalNs(uint32_t seq) const { return seq >= tailFrom_ && seq < seen_.size() ? tailNs_[seq - tailFrom_].load() : 0; }
  bool Garbage() const { return garbage_.load(); }

 private:
  // One datagram's tail seen: counted once.
  void Seen(const uint8_t* tail, int64_t now, uint64_t* unique, uint64_t* duplicates) {
    if (Load32(tail) != kMagic || Load32(tail + 4) != step_) return;
    const uint32_t seq = Load32(tail + 8);
    if (seq < seen_.size() && !seen_[seq]) {
      seen_[seq] = true;
      ++*unique;
      if (seq >= tailFrom_) tailNs_[seq - tailFrom_] = now;
    } else {
      ++*duplicates;
    }
  }
  // Whole records of a pcap stream from at; returns where the next begins.
  size_t PcapRecords(const uint8_t* b, size_t have, size_t at, int64_t now, uint64_t* frames, uint64_t* unique,
                     uint64_t* duplicates) {
    if (!headerSkipped_) {
      if (have < 24) return at;
      headerSkipped_ = true;
      at = 24;
    }
    while (have - at >= 16) {
      uint32_t caplen;
      std::memcpy(&caplen, b + at + 8, 4);
      if (have - at < 16 + size_t{caplen}) break;
      ++*frames;
      if (caplen >= kTailSize) Seen(b + at + 16 + caplen - kTailSize, now, unique, duplicates);
      at += 16 + caplen;
    }
    return at;
  }

  void Loop() {
    std::vector<uint8_t> buf(1 << 20);
    size_t have = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, buf.data() + have, buf.size() - have, 0);
      if (n <= 0) break;
      const int64_t now = NowNs();
      have += static_cast<size_t>(n);
      size_t at = 0;
      uint64_t frames = 0, unique = 0, duplicates = 0;
      if (pcap_) at = PcapRecords(buf.data(), have, at, now, &frames, &unique, &duplicates);
      while (!pcap_ && have - at >= 2) {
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
        if (len >= 9 && f[0] == 0x10 && f[8] == 2) {
          ++frames;
          if (len >= 9 + kTailSize) Seen(f + len - kTailSize, now, &unique, &duplicates);
        }
        at += 1 + field + len;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
      frames_ += frames;
      duplicates_ += duplicates;
      if (unique != 0) {
        lastNs_ = now;
        unique_ += unique;
      }
    }
  }

  int fd_;
  uint32_t step_;
  std::vector<bool> seen_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> unique_{0};
  std::atomic<uint64_t> duplicates_{0};
  std::atomic<int64_t> lastNs_{0};
  uint32_t tailFrom_;
  std::vector<std::atomic<int64_t>> tailNs_;
  std::atomic<bool> garbage_{false};
  bool pcap_;
  bool headerSkipped_ = false;
  std::thread thread_;
};

struct StepResult {
  uint64_t Sent = 0;
  double SendSecs = 0;
  uint64_t Delivered = 0;
  uint64_t Duplicates = 0;
  double LastMs = 0;    // the burst's last datagram, send to frame
  bool LastSeen = false;  // it came
  double DrainMs = 0;   // the burst's last send to the step's last frame
  bool DrainSeen = false;
  double CpuSecs = 0;
  std::string Note;
  bool Ok = false;
};

// Waits until the count stops growing for the quiet time (at most `limit`);
// `grew` runs at each growth seen, while the medium is still at work.
template <typename Counter, typename Grew>
void WaitDrained(Counter count, Grew grew, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  uint64_t last = count();
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const uint64_t now = count();
    if (now != last) {
      last = now;
      since = Clock::now();
      grew();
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
    FrameCounter counter(client.Fd(), order.Step, order.Count, order.Threads);
    const double cpuBefore = tarmo_bench::CpuSeconds(server.Pid());
    double cpuAfter = cpuBefore;
    const std::optional<SendReport> rep = sender.Send(order);
    if (!rep) {
      r.Note = "sender failed";
      return r;
    }
    r.Sent = rep->Sent;
    r.SendSecs = static_cast<double>(rep->ElapsedNs) / 1e9;
    cpuAfter = tarmo_bench::CpuSeconds(server.Pid());
    WaitDrained([&] { return counter.Unique(); }, [&] { cpuAfter = tarmo_bench::CpuSeconds(server.Pid()); }, 1000ms,
                30s);
    r.CpuSecs = cpuAfter - cpuBefore;
    r.Delivered = counter.Unique();
    r.Duplicates = counter.Duplicates();
    if (counter.ArrivalNs(rep->FinalSeq) != 0) {
      r.LastMs = static_cast<double>(counter.ArrivalNs(rep->FinalSeq) - rep->LastSendNs) / 1e6;
      r.LastSeen = true;
    }
    if (counter.LastFrameNs() != 0) {
      r.DrainMs = static_cast<double>(counter.LastFrameNs() - rep->LastSendNs) / 1e6;
      r.DrainSeen = true;
    }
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
  if (r.Duplicates != 0) r.Note += (r.Note.empty() ? "" : "; ") + std::to_string(r.Duplicates) + " seen twice";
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
  const double cpuBefore = tarmo_bench::CpuSeconds(pid);
  const std::optional<SendReport> rep = sender.Send(order);
  std::this_thread::sleep_for(1500ms);
  r.CpuSecs = tarmo_bench::CpuSeconds(pid) - cpuBefore;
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

// Starts a program with the given descriptors as its standard input, output
// and error (-1: /dev/null); -1 when it cannot be started.
pid_t Spawn(const std::vector<std::string>& command, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {in, out, err};
  for (int k = 0; k < 3; ++k) {
    if (fds[k] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[k], k);
    } else {
      posix_spawn_file_actions_addopen(&actions, k, "/dev/null", k == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  std::vector<std::string> copies = command;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A listening TCP socket on the loop-back address; *port its port.
int LoopbackListen(uint16_t* port) {
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l >= 0) close(l);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return l;
}

// The anchor of the server's latency: tcpdump hands every packet on at once
// (--immediate-mode -U -w -), socat carries the records over TCP to the
// bench, as the server carries its frames to an analyser. Delivered is what
// reached the bench; the CPU is both programs'.
StepResult MeasurePipe(const BenchNet& n, Sender& sender, const SendOrder& order) {
  StepResult r;
  uint16_t port = 0;
  const int l = LoopbackListen(&port);
  int pipeFds[2], err[2];
  if (l < 0 || pipe2(pipeFds, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  const pid_t dump = Spawn({"tcpdump", "-i", n.CaptureIf, "-n", "--immediate-mode", "-U", "-w", "-",
                            "udp port " + std::to_string(n.Port)}, -1, pipeFds[1], err[1]);
  const pid_t cat = Spawn({"socat", "-u", "STDIN", "TCP:127.0.0.1:" + std::to_string(port)}, pipeFds[0], -1, -1);
  close(pipeFds[0]);
  close(pipeFds[1]);
  close(err[1]);
  std::string text;
  auto readSome = [&](int timeoutMs) {
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t k = read(err[0], buf, sizeof buf);
    if (k <= 0) return false;
    text.append(buf, static_cast<size_t>(k));
    return true;
  };
  pollfd lp{l, POLLIN, 0};
  const int fd = dump > 0 && cat > 0 && poll(&lp, 1, 5000) > 0 ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(l);
  const auto deadline = Clock::now() + 5s;
  while (fd >= 0 && text.find("listening on") == std::string::npos && Clock::now() < deadline) readSome(100);
  std::this_thread::sleep_for(300ms);
  std::optional<SendReport> rep;
  if (fd >= 0) {
    FrameCounter counter(fd, order.Step, order.Count, order.Threads, true);
    auto cpu = [&] { return tarmo_bench::CpuSeconds(dump) + tarmo_bench::CpuSeconds(cat); };
    const double cpuBefore = cpu();
    double cpuAfter = cpuBefore;
    rep = sender.Send(order);
    if (rep) {
      cpuAfter = cpu();
      WaitDrained([&] { return counter.Unique(); }, [&] { cpuAfter = cpu(); }, 1000ms, 30s);
      r.CpuSecs = cpuAfter - cpuBefore;
      r.Delivered = counter.Unique();
      r.Duplicates = counter.Duplicates();
      if (counter.ArrivalNs(rep->FinalSeq) != 0) {
        r.LastMs = static_cast<double>(counter.ArrivalNs(rep->FinalSeq) - rep->LastSendNs) / 1e6;
        r.LastSeen = true;
      }
      if (counter.LastFrameNs() != 0) {
        r.DrainMs = static_cast<double>(counter.LastFrameNs() - rep->LastSendNs) / 1e6;
        r.DrainSeen = true;
      }
    }
  }
  for (const pid_t p : {dump, cat}) {
    if (p > 0) kill(p, p == dump ? SIGINT : SIGTERM);
  }
  while (readSome(2000)) {
  }
  for (const pid_t p : {dump, cat}) {
    if (p > 0) waitpid(p, nullptr, 0);
  }
  close(err[0]);
  if (fd >= 0) close(fd);
  if (!rep) {
    r.Note = fd < 0 ? "tcpdump | socat did not connect" : "sender failed";
    return r;
  }
  r.Sent = rep->Sent;
  r.SendSecs = static_cast<double>(rep->ElapsedNs) / 1e9;
  const size_t f = text.find(" packets received by filter");
  const size_t d = text.find(" packets dropped by kernel");
  if (f != std::string::npos && d != std::string::npos) {
    r.Note = "kernel: " + std::to_string(std::strtoull(text.c_str() + text.rfind('\n', f) + 1, nullptr, 10)) +
             " received, " + std::to_string(std::strtoull(text.c_str() + text.rfind('\n', d) + 1, nullptr, 10)) +
             " dropped";
  }
  r.Ok = true;
  return r;
}

// Busy processes beside the run, as other work on the machine: each spins
// until the bench ends.
std::vector<pid_t> LoadStart(uint32_t count) {
  std::vector<pid_t> pids;
  for (uint32_t i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      volatile uint64_t spin = 0;
      for (;;) spin = spin + 1;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void LoadStop(const std::vector<pid_t>& pids) {
  for (const pid_t p : pids) kill(p, SIGKILL);
  for (const pid_t p : pids) waitpid(p, nullptr, 0);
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

void PrintRow(const std::string& name, const std::string& offered, const StepResult& r, const StepResult* anchor) {
  if (!r.Ok) {
    std::printf("%-28s %9s  failed: %s\n", name.c_str(), offered.c_str(), r.Note.c_str());
    return;
  }
  const double loss = r.Sent == 0 ? 0.0 : 100.0 * (static_cast<double>(r.Sent) - static_cast<double>(r.Delivered)) /
                                              static_cast<double>(r.Sent);
  char ratio[16] = "-";
  if (anchor != nullptr && anchor->Ok && anchor->Delivered != 0) {
    std::snprintf(ratio, sizeof ratio, "%.4f", static_cast<double>(r.Delivered) / static_cast<double>(anchor->Delivered));
  }
  char last[16] = "-", drain[16] = "-";
  if (anchor != nullptr) {
    // Under load the sender may be held up between its last send and its
    // clock reading, so a frame can seem to come before it was sent.
    if (r.LastSeen) std::snprintf(last, sizeof last, "%.2f", r.LastMs);
    else std::snprintf(last, sizeof last, "lost");
    if (r.DrainSeen) std::snprintf(drain, sizeof drain, "%.2f", r.DrainMs);
  }
  const double cpu = r.Delivered == 0 ? 0.0 : r.CpuSecs * 1e6 / static_cast<double>(r.Delivered);
  std::printf("%-28s %9s %8" PRIu64 " %9" PRIu64 " %10.0f %9s %7.2f %8s %8s %10.2f  %s\n", name.c_str(), offered.c_str(),
              r.Sent, r.Delivered, static_cast<double>(r.Sent) / r.SendSecs, ratio, loss, last, drain, cpu,
              r.Note.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "capture_bench: needs root (network namespaces, packet capture)\n");
    return 77;
  }
  const std::vector<tarmo_bench::ServerBuild> builds = tarmo_bench::ServerBuildsTake(argc, argv);
  uint32_t packets = 200000;
  uint32_t payload = 64;
  std::string only;  // one of the server's media, else all
  // A third of the CPUs (at most four) make the top speed without starving the rest.
  uint32_t threads = std::clamp<uint32_t>(static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)) / 3, 1, 4);
  std::vector<uint32_t> rates;
  uint32_t load = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--packets" && i + 1 < argc) {
      packets = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--medium" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--senders" && i + 1 < argc) {
      threads = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--payload" && i + 1 < argc) {
      payload = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--load" && i + 1 < argc) {
      load = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "max") {
      rates.push_back(0);
    } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos) {
      rates.push_back(static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 10)));
    } else {
      std::fprintf(stderr,
                   "usage: bench_capture_bench [--server PATH]... [--packets N] [--payload BYTES] [--senders N]\n"
                   "                           [--medium pcap|sockraw] [--load N] [RATE|max ...]\n");
      return 2;
    }
  }
  if (rates.empty()) rates = {0, 200000, 100000};
  packets = std::max<uint32_t>(packets, 1);
  payload = std::max(payload, kTailSize);
  threads = std::clamp<uint32_t>(threads, 1, kMaxThreads);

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

  std::vector<std::unique_ptr<tarmo_e2e::ServerProcess>> servers;
  for (const tarmo_bench::ServerBuild& b : builds) {
    servers.push_back(std::make_unique<tarmo_e2e::ServerProcess>());
    servers.back()->ProgramSet(b.Path);
    if (!servers.back()->Start()) {
      std::fprintf(stderr, "capture_bench: server %s did not start\n%s", b.Path.c_str(),
                   servers.back()->Transcript().c_str());
      return 1;
    }
  }
  const BenchNet net{kIfB, kAddrB, kUdpPort};
  const std::vector<pid_t> busy = LoadStart(load);

  std::printf("capture_bench: bursts of %u UDP datagrams, payload %u bytes (frame %u bytes), veth %s<-%s, %u sending "
              "threads\n",
              packets, payload, payload + 42, kIfB, kIfA, threads);
  for (const tarmo_bench::ServerBuild& b : builds) std::printf("server %s: %s\n", b.Label.c_str(), b.Path.c_str());
  std::printf("busy processes beside the run: %u (of %ld CPUs)\n", load, sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("load average at start: %s\n", tarmo_bench::LoadAverage().c_str());
  std::printf("%-28s %9s %8s %9s %10s %9s %7s %8s %8s %10s  %s\n", "medium", "offered/s", "sent", "delivered",
              "sent/s", "x tcpdump", "loss%", "last ms", "drain ms", "cpu us/pkt", "capture counters");
  uint32_t step = 0;
  for (const uint32_t rate : rates) {
    const std::string offered = rate == 0 ? "max" : std::to_string(rate);
    const StepResult anchor = MeasureCommand(kAnchor.Command(net), sender, SendOrder{rate, packets, payload, ++step, threads});
    PrintRow(kAnchor.Name, offered, anchor, nullptr);
    const StepResult pipe = MeasurePipe(net, sender, SendOrder{rate, packets, payload, ++step, threads});
    PrintRow("tcpdump immediate | socat", offered, pipe, &anchor);
    for (size_t s = 0; s < servers.size(); ++s) {
      for (const MediumEntry& m : kServerMedia) {
        if (!only.empty() && only != m.Name) continue;
        const StepResult r = MeasureServer(*servers[s], m.Config(net), sender, SendOrder{rate, packets, payload, ++step, threads});
        PrintRow(std::string(m.Name) + " " + builds[s].Label, offered, r, &anchor);
      }
    }
  }
  std::printf("load average at end: %s\n", tarmo_bench::LoadAverage().c_str());
  LoadStop(busy);
  close(sink);
  return 0;
}
