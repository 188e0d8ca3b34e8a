// SockRawRing_root_test.cpp -- the raw socket's receive ring: whole datagrams, in order, with the kernel's stamps, filtered as before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "media/capture/RawSocketPort.h"
#include "platform/comm/IpEndpoint.h"
#include "platform/posix/PosixSockRawRing.h"
#include "platform/sys/SysSockRaw.h"
#include "root/Netns.h"

namespace {

using tarmo_test::InNetns;

// The monitors leave this port out by default, and the first test also opens its own listener on
// it, so the connection made there must not show up among the captured datagrams.
constexpr uint16_t kIgnoredPort = 1793;
constexpr uint16_t kUdpPort = 40123;
// Larger than 65535 bytes, the longest an IPv4 datagram can be, so a short result cannot come from
// the caller's buffer.
constexpr uint32_t kCapacity = 65586;
constexpr uint32_t kBatch = 16;
// Bytes of a datagram that fit one frame behind its header (the TPACKET_V2
// header and the link address: 80 bytes).
constexpr uint32_t kFrameRoom = kPosixSockRawRingFrameSize - 80;

// The result is in network byte order, so it can be compared directly with four address bytes
// copied out of an IP header.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

sockaddr_in Addr(const char* text, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = Ip(text);
  return a;
}

// Returns -1 when either the socket or the bind fails; otherwise the caller owns the descriptor.
// Port 0 lets the kernel choose a free one, which is enough for sockets that only send.
int Bound(int type, const char* addr, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Addr(addr, port);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendTo(int fd, const char* addr, uint16_t port, const std::string& payload) {
  const sockaddr_in a = Addr(addr, port);
  return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(payload.size());
}

// Wall clock rather than a steady one, because the results are compared with the capture stamps,
// which count from the same epoch.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A private network namespace with only its loopback: no traffic but the test's.
class RingNet : public ::testing::Test {
 protected:
  void SetUp() override {
    TARMO_SKIP_UNLESS_ROOT("needs root: packet sockets and network namespaces; skipped here");
    ASSERT_TRUE(ns_.Create()) << "could not make " << ns_.Name;
  }
  // A socket belongs to the network namespace it was created in, so monitors and peers have to be
  // made inside f. An ASSERT inside f leaves only f, not the code after it.
  void Run(const std::function<void()>& f) { ASSERT_TRUE(InNetns(ns_.Name, f)) << "could not enter " << ns_.Name; }
  tarmo_test::NamedNetns ns_{"ring"};
};

struct Taken {
  std::string Bytes;
  int64_t StampMs;
};

// A monitor of an address (127.0.0.1) that leaves out the segments of kIgnoredPort,
// or of the ports given.
class Monitor {
 public:
  // The endpoint is zeroed and initialised before its fields are set, and protocol and address
  // must be in place before the start call reads them. A refused start throws nothing: it leaves
  // Started false, which callers have to check.
  explicit Monitor(const char* addr = "127.0.0.1", const std::vector<uint16_t>& ignored = {kIgnoredPort}) {
    std::memset(&ep_, 0, sizeof ep_);
    (void)ORBAOsCommIpInit(&ep_);
    ep_.Protocol = kORBAOsCommIpProtocolRaw;
    const uint32_t a = Ip(addr);
    std::memcpy(ep_.Addr, &a, 4);
    Started = ORBAOsCommIpSockRawStartIgnoring(&ep_, ignored.data(), static_cast<uint32_t>(ignored.size())) ==
              ORBA_ST_OK;
    ep_.TimeoutMs = 50;
    // One buffer for each slot of a batch, kept for the monitor's life and reused by every Take.
    bufs_.assign(kBatch, std::vector<uint8_t>(kCapacity));
  }
  ~Monitor() { Close(); }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // May be called more than once: Started guards the shutdown, so the destructor does nothing
  // after an explicit Close or a refused start. Copying is deleted because two objects would
  // otherwise shut down the same endpoint.
  void Close() {
    if (!Started) return;
    (void)ORBAOsCommIpShutdown(&ep_);
    (void)ORBAOsCommIpDestruct(&ep_);
    Started = false;
  }
  int Fd() const { return ORBAOsCommIpFdGet(&ep_); }

  // One batch receive; what came is added to out.
  StatusCode Take(std::vector<Taken>* out) {
    ORBAOsCommIpDatagram d[kBatch];
    // The descriptors are built anew for each batch, so every slot offers its full capacity again
    // and no size is left over from the batch before.
    for (uint32_t i = 0; i < kBatch; ++i) d[i] = ORBAOsCommIpDatagram{bufs_[i].data(), kCapacity, 0, {}};
    uint32_t got = 0;
    const StatusCode st = ORBAOsCommIpRecvBatch(&ep_, d, kBatch, &got);
    for (uint32_t i = 0; i < got; ++i) {
      // The bytes are copied out because the next Take overwrites the buffers. Seconds and
      // milliseconds become one number: 12 s and 345 ms give 12345.
      out->push_back({std::string(reinterpret_cast<const char*>(d[i].Buf), d[i].Size),
                      d[i].Stamp.Rtc.Sec * 1000 + d[i].Stamp.Rtc.MSec});
    }
    return st;
  }
  // Everything that came, until nothing more does for a wait.
  std::vector<Taken> TakeAll() {
    std::vector<Taken> out;
    for (;;) {
      // Only the "nothing" status ends the loop normally. Any other failure is recorded and also
      // ends it, so a broken socket cannot keep the test looping; what came before it is still
      // returned.
      const StatusCode st = Take(&out);
      if (st == ORBA_ST_NOTHING) return out;
      EXPECT_EQ(st, ORBA_ST_OK);
      if (st != ORBA_ST_OK) return out;
    }
  }

  bool Started = false;

 private:
  IpEndpoint ep_;
  std::vector<std::vector<uint8_t>> bufs_;
};

// The payload of a UDP datagram from or to 127.0.0.1 and kUdpPort, or why not.
std::string UdpPayloadOf(const std::string& ip, std::string* why) {
  const auto* p = reinterpret_cast<const uint8_t*>(ip.data());
  // 28 bytes are the shortest IPv4 header (20) and the UDP header (8); protocol 17 is UDP.
  if (ip.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) {
    *why = "not an IPv4 UDP datagram";
    return {};
  }
  // The header's own total length, high byte first, is held against the bytes received: 0x05 0xDC
  // means 1500, so 1400 bytes received would be reported as cut.
  if (static_cast<size_t>(p[2] << 8 | p[3]) != ip.size()) {
    *why = "cut: total length " + std::to_string(p[2] << 8 | p[3]) + ", came " + std::to_string(ip.size());
    return {};
  }
  uint32_t dst = 0;
  std::memcpy(&dst, p + 16, 4);
  // The low half of the first byte counts 32-bit words: 0x45 gives 5, a header of 20 bytes. The
  // UDP destination port is at bytes 2 and 3 behind it.
  const size_t ihl = 4u * (p[0] & 0x0Fu);
  if (dst != Ip("127.0.0.1") || static_cast<uint16_t>(p[ihl + 2] << 8 | p[ihl + 3]) != kUdpPort) {
    *why = "another destination";
    return {};
  }
  return ip.substr(ihl + 8);
}

// Neighbouring bytes differ and the seed shifts the whole series, so cut, moved or swapped data is
// noticed. Seed 1 starts 7, 138, 13 (269 & 0xFF).
std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

TEST_F(RingNet, DatagramsOfEverySizeComeWholeInOrderWithKernelStampsAndFilteredAsBefore) {
  Run([] {
    Monitor m;
    ASSERT_TRUE(m.Started);
    EXPECT_GT(PosixSockRawRingFramesGet(m.Fd()), 0u) << "no receive ring: the test would try the fallback only";
    const int rx = Bound(SOCK_DGRAM, "127.0.0.1", kUdpPort);
    const int tx = Bound(SOCK_DGRAM, "127.0.0.1", 0);
    const int otherRx = Bound(SOCK_DGRAM, "127.0.0.2", kUdpPort);
    const int otherTx = Bound(SOCK_DGRAM, "127.0.0.2", 0);
    const int listener = Bound(SOCK_STREAM, "127.0.0.1", kIgnoredPort);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    ASSERT_GE(otherRx, 0);
    ASSERT_GE(otherTx, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const int rcv = 8 * 1024 * 1024;
    (void)setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv);

    // In a frame, exactly filling one, one byte beyond, through the largest.
    const std::vector<size_t> sizes = {0, 1, 100, kFrameRoom - 28, kFrameRoom - 27, 3000, 20000, 65507};
    struct Sent {
      std::string Payload;
      int64_t BeforeMs, AfterMs;
    };
    std::vector<Sent> sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Between the kept ones: another address's datagram and the ignored port's segments.
      ASSERT_TRUE(SendTo(otherTx, "127.0.0.2", kUdpPort, "not this address"));
      // The connection goes to the monitored address, so only the port filter can keep its
      // segments out. It needs no accept: the kernel completes the handshake from the listen
      // queue.
      if (i == 3) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Addr("127.0.0.1", kIgnoredPort);
        ASSERT_EQ(connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(send(c, "server's own", 12, 0), 12);
        close(c);
      }
      // The initialisers run in order, so the clock is read after the pattern is built and right
      // before the send.
      Sent s{Pattern(sizes[i], static_cast<uint32_t>(i)), WallMs(), 0};
      ASSERT_TRUE(SendTo(tx, "127.0.0.1", kUdpPort, s.Payload));
      s.AfterMs = WallMs();
      sent.push_back(std::move(s));
    }

    // Nothing is received until everything is sent, so the kernel side has to hold all the
    // datagrams, the largest included.
    const std::vector<Taken> got = m.TakeAll();
    ASSERT_EQ(got.size(), sent.size()) << "each kept datagram once, nothing else";
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("datagram " + std::to_string(i) + " of " + std::to_string(sizes[i]) + " bytes");
      std::string why;
      const std::string payload = UdpPayloadOf(got[i].Bytes, &why);
      EXPECT_TRUE(why.empty()) << why;
      // With 28 bytes of headers, kFrameRoom - 28 makes a datagram of exactly kFrameRoom bytes,
      // the next size is one byte over, and 65507 reaches the IPv4 limit of 65535.
      EXPECT_EQ(got[i].Bytes.size(), 28 + sizes[i]);
      EXPECT_TRUE(payload == sent[i].Payload) << "bytes differ";
      // The kernel stamped it while it was being sent.
      EXPECT_GE(got[i].StampMs, sent[i].BeforeMs);
      EXPECT_LE(got[i].StampMs, sent[i].AfterMs);
      if (i > 0) {
        // Equal stamps are allowed, as several datagrams can be sent within one millisecond.
        EXPECT_GE(got[i].StampMs, got[i - 1].StampMs);
      }
    }
    EXPECT_EQ(PosixSockRawRingCutDropsGet(m.Fd()), 0u);
    for (int fd : {rx, tx, otherRx, otherTx, listener}) close(fd);
  });
}

// The ports of a TCP segment; false when the datagram is none.
bool TcpPortsOf(const std::string& ip, uint16_t* src, uint16_t* dst) {
  const auto* p = reinterpret_cast<const uint8_t*>(ip.data());
  if (ip.size() < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_TCP) return false;
  const size_t ihl = 4u * (p[0] & 0x0Fu);
  if (ip.size() < ihl + 4) return false;
  *src = static_cast<uint16_t>(p[ihl] << 8 | p[ihl + 1]);
  *dst = static_cast<uint16_t>(p[ihl + 2] << 8 | p[ihl + 3]);
  return true;
}

// One short connection to 127.0.0.1:port, a few bytes each way.
void ConnectionOn(uint16_t port) {
  // Client and server share one thread: connect returns once the handshake is queued, before
  // accept is called. A failed ASSERT returns from this function only, and the caller goes on.
  const int listener = Bound(SOCK_STREAM, "127.0.0.1", port);
  ASSERT_GE(listener, 0) << port;
  ASSERT_EQ(listen(listener, 1), 0);
  const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Addr("127.0.0.1", port);
  ASSERT_EQ(connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  const int s = accept(listener, nullptr, nullptr);
  ASSERT_GE(s, 0);
  ASSERT_EQ(send(c, "ping", 4, 0), 4);
  ASSERT_EQ(send(s, "pong", 4, 0), 4);
  char buf[4];
  ASSERT_EQ(recv(c, buf, 4, MSG_WAITALL), 4);
  ASSERT_EQ(recv(s, buf, 4, MSG_WAITALL), 4);
  for (int fd : {c, s, listener}) close(fd);
}

// The kernel's filter at its longest: the most ports, each one's segments
// left out in both directions, another port's kept.
TEST_F(RingNet, EveryIgnoredPortsSegmentsAreLeftOutByTheKernel) {
  Run([] {
    const std::vector<uint16_t> ignored = {kIgnoredPort, 1794, 4000, 4001, 4002, 4003, 4004, 4005, 4006, 4007};
    ASSERT_EQ(ignored.size(), kSysSockRawIgnoredPortsMax);
    constexpr uint16_t kKeptPort = 4010;
    Monitor m("127.0.0.1", ignored);
    ASSERT_TRUE(m.Started);
    for (uint16_t port : ignored) ConnectionOn(port);
    ConnectionOn(kKeptPort);
    const int tx = Bound(SOCK_DGRAM, "127.0.0.1", 0);
    ASSERT_GE(tx, 0);
    // Port 4000 is ignored for TCP, so this datagram shows that the filter looks at the protocol
    // and not just at the port number.
    ASSERT_TRUE(SendTo(tx, "127.0.0.1", 4000, "UDP is kept"));
    close(tx);
    size_t kept = 0;
    size_t udp = 0;
    for (const Taken& t : m.TakeAll()) {
      uint16_t src = 0;
      uint16_t dst = 0;
      if (!TcpPortsOf(t.Bytes, &src, &dst)) {
        // Counts UDP alone: nobody listens on UDP port 4000, so an ICMP error may come back, and
        // it must not be counted.
        udp += t.Bytes.size() > 9 && static_cast<uint8_t>(t.Bytes[9]) == IPPROTO_UDP ? 1 : 0;
        continue;
      }
      for (uint16_t port : ignored) {
        EXPECT_TRUE(src != port && dst != port) << "a segment of ignored port " << port << ": " << src << " -> "
                                                << dst;
      }
      kept += src == kKeptPort || dst == kKeptPort ? 1 : 0;
    }
    // Handshake, data each way and their acknowledgements, the close.
    EXPECT_GE(kept, 5u);
    EXPECT_EQ(udp, 1u);

    // One port beyond the maximum must make the start fail, rather than quietly leave the last
    // port unfiltered.
    std::vector<uint16_t> tooMany = ignored;
    tooMany.push_back(4008);
    Monitor refused("127.0.0.1", tooMany);
    EXPECT_FALSE(refused.Started);
  });
}

TEST_F(RingNet, ManyRoundsAroundTheRingLoseNothingAndKeepTheOrder) {
  Run([] {
    Monitor m;
    ASSERT_TRUE(m.Started);
    const uint32_t frames = PosixSockRawRingFramesGet(m.Fd());
    ASSERT_GT(frames, 0u);
    const int rx = Bound(SOCK_DGRAM, "127.0.0.1", kUdpPort);
    const int tx = Bound(SOCK_DGRAM, "127.0.0.1", 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    // Rounds that fit the ring, three times around it; the receiver's own
    // queue is left to overflow, which the tap does not mind.
    const uint32_t perRound = frames / 8;
    // The half round makes the end fall off a round boundary. With 1024 frames, a round is 128 and
    // the total 3136: 24 full rounds and one of 64.
    const uint32_t total = frames * 3 + perRound / 2;
    uint32_t next = 0;
    uint32_t expected = 0;
    while (next < total) {
      for (uint32_t i = 0; i < perRound && next < total; ++i, ++next) {
        ASSERT_TRUE(SendTo(tx, "127.0.0.1", kUdpPort, std::string(reinterpret_cast<const char*>(&next), 4)));
      }
      // The ring is emptied after each round, before more is sent. Each payload is its sequence
      // number, so a loss, a repeat or a swap shows at the first wrong datagram.
      for (const Taken& t : m.TakeAll()) {
        std::string why;
        const std::string payload = UdpPayloadOf(t.Bytes, &why);
        ASSERT_TRUE(why.empty()) << why;
        ASSERT_EQ(payload.size(), 4u);
        uint32_t seq = 0;
        std::memcpy(&seq, payload.data(), 4);
        ASSERT_EQ(seq, expected) << "lost or out of order";
        ++expected;
      }
    }
    EXPECT_EQ(expected, total);
    close(rx);
    close(tx);
  });
}

TEST_F(RingNet, AnInterfaceThatGoesAwayIsAFailedReceiveNotAQuietRing) {
  // The process id keeps names of parallel runs apart, and the result stays within Linux's 15
  // characters for an interface name, the peer's added letter included.
  const std::string ifName = "trg" + std::to_string(getpid());
  const std::string in = "ip -n " + ns_.Name + " ";
  ASSERT_EQ(std::system((in + "link add " + ifName + " type veth peer name " + ifName + "p && " + in +
                         "addr add 10.203.0.1/24 dev " + ifName + " && " + in + "link set " + ifName + " up")
                            .c_str()),
            0);
  Run([&] {
    Monitor m("10.203.0.1");
    ASSERT_TRUE(m.Started);
    EXPECT_GT(PosixSockRawRingFramesGet(m.Fd()), 0u);
    std::vector<Taken> none;
    // Taken while the interface still exists, this shows that an idle ring reports "nothing", so
    // the receive error below can be put down to the deletion.
    EXPECT_EQ(m.Take(&none), ORBA_ST_NOTHING);
    ASSERT_EQ(std::system(("ip -n " + ns_.Name + " link del " + ifName).c_str()), 0);
    EXPECT_EQ(m.Take(&none), ORBA_ST_RECV);
    EXPECT_TRUE(none.empty());
  });
}

TEST_F(RingNet, EachClosedMonitorGivesItsRingBackSoTheNextOneHasOne) {
  Run([] {
    // More monitors one after another than there are rings at once.
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE("monitor " + std::to_string(i));
      Monitor m;
      ASSERT_TRUE(m.Started);
      // Kept in a variable because the ring is asked for again by this number after Close. The
      // kernel may give the same number to the next monitor, so a stale entry would be mistaken
      // for its ring.
      const int fd = m.Fd();
      EXPECT_GT(PosixSockRawRingFramesGet(fd), 0u);
      m.Close();
      EXPECT_EQ(PosixSockRawRingFramesGet(fd), 0u);
    }
  });
}

}  // namespace
