// SockRaw_test.cpp -- the Windows raw-socket services: the user-space filter, the receive of a monitoring socket, the adapter list.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/SysSockRaw.h"
#include "platform/sys/SysSocket.h"
#include "platform/win32/Win32SockRaw.h"

namespace {

// Four bytes in the order they have in an IPv4 header, so they can be copied into a datagram and
// compared there without conversion.
constexpr uint8_t kWatched[4] = {10, 9, 8, 7};
// In host byte order, unlike the addresses. Datagram splits it: 1793 is 7 * 256 + 1, so the bytes
// written are 7 and 1.
constexpr uint16_t kServerPort = 1793;

// An IPv4 datagram: header of ihl words, protocol, source, destination, and
// for TCP or UDP the two ports, then filler to size.
std::vector<uint8_t> Datagram(uint8_t protocol, const uint8_t* src, const uint8_t* dst, uint16_t srcPort = 0,
                              uint16_t dstPort = 0, size_t size = 40, uint8_t ihl = 5, uint8_t version = 4) {
  // Header bytes not set below, the checksum among them, keep the filler, so these datagrams suit
  // a filter but not a real IP stack.
  std::vector<uint8_t> d(size, 0xAB);
  // Too short for the fixed header: the writes below reach byte 19, and the 19-byte case would run
  // past its end.
  if (size < 20) return d;
  // Version in the high four bits, header length in the low four: 4 and 5 give 0x45.
  d[0] = static_cast<uint8_t>(version << 4 | ihl);
  // The total length goes high byte first: 1400 is 0x0578, stored as 0x05 and 0x78.
  d[2] = static_cast<uint8_t>(size >> 8);
  d[3] = static_cast<uint8_t>(size);
  d[9] = protocol;
  std::memcpy(&d[12], src, 4);
  std::memcpy(&d[16], dst, 4);
  // The header length counts words of 4 bytes, so ihl 6 puts the ports at byte 24, behind 4 bytes
  // of options.
  const size_t at = 4u * ihl;
  // The ports are written only if all four bytes fit. At size 22 with ihl 5 they would end at 24,
  // so that datagram carries none.
  if (at + 4 <= size) {
    d[at] = static_cast<uint8_t>(srcPort >> 8);
    d[at + 1] = static_cast<uint8_t>(srcPort);
    d[at + 2] = static_cast<uint8_t>(dstPort >> 8);
    d[at + 3] = static_cast<uint8_t>(dstPort);
  }
  return d;
}

// Differs from kWatched in the last byte only, so a filter comparing fewer than four bytes would
// let it through.
constexpr uint8_t kOther[4] = {10, 9, 8, 6};
constexpr uint8_t kPeer[4] = {192, 0, 2, 50};

bool Keep(const std::vector<uint8_t>& d, const std::vector<uint16_t>& ports) {
  return Win32SockRawDatagramKeep(d.data(), static_cast<uint32_t>(d.size()), kWatched, ports.data(),
                                  static_cast<uint32_t>(ports.size()));
}

TEST(Win32SockRawDatagramKeep, KeepsTheAddressesTrafficWithoutTheServersConnections) {
  struct Case {
    const char* What;
    std::vector<uint8_t> Bytes;
    uint16_t Port;
    bool Keep;
  };
  const Case cases[] = {
      {"UDP from the address", Datagram(17, kWatched, kPeer, 5000, 53), kServerPort, true},
      {"UDP to the address", Datagram(17, kPeer, kWatched, 53, 5000), kServerPort, true},
      {"ICMP to the address", Datagram(1, kPeer, kWatched), kServerPort, true},
      {"UDP of another address on the adapter", Datagram(17, kOther, kPeer, 5000, 53), kServerPort, false},
      {"UDP on the server's port is not its connection", Datagram(17, kPeer, kWatched, 1793, 1793), kServerPort, true},
      {"TCP to the server's port", Datagram(6, kPeer, kWatched, 40000, 1793), kServerPort, false},
      {"TCP from the server's port", Datagram(6, kWatched, kPeer, 1793, 40000), kServerPort, false},
      {"TCP on another port", Datagram(6, kPeer, kWatched, 40000, 80), kServerPort, true},
      {"TCP past IPv4 options", Datagram(6, kPeer, kWatched, 40000, 1793, 60, 6), kServerPort, false},
      {"TCP with no port to leave out", Datagram(6, kPeer, kWatched, 40000, 1793), 0, true},
      {"TCP cut before its ports", Datagram(6, kPeer, kWatched, 40000, 80, 22), kServerPort, false},
      {"TCP whose header length is below the minimum", Datagram(6, kPeer, kWatched, 40000, 80, 40, 4), kServerPort,
       false},
      {"IPv6", Datagram(17, kPeer, kWatched, 1, 2, 60, 5, 6), kServerPort, false},
      {"shorter than an IPv4 header", Datagram(17, kPeer, kWatched, 0, 0, 19), kServerPort, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Keep(c.Bytes, {c.Port}), c.Keep) << c.What;
  }
}

// A TLS listener and dialled collectors are the server's own connections
// too: a segment to or from any of the ports is dropped, every other kept.
TEST(Win32SockRawDatagramKeep, LeavesOutEveryOwnPort) {
  const std::vector<uint16_t> own = {1793, 1794, 4000, 6514};
  for (uint16_t p : own) {
    EXPECT_FALSE(Keep(Datagram(6, kPeer, kWatched, 40000, p), own)) << "to " << p;
    EXPECT_FALSE(Keep(Datagram(6, kWatched, kPeer, p, 40000), own)) << "from " << p;
    EXPECT_FALSE(Keep(Datagram(6, kPeer, kWatched, 40000, p, 60, 6), own)) << "past options to " << p;
    EXPECT_TRUE(Keep(Datagram(17, kPeer, kWatched, 40000, p), own)) << "UDP to " << p;
  }
  EXPECT_TRUE(Keep(Datagram(6, kPeer, kWatched, 1792, 4001), own));
  EXPECT_TRUE(Keep(Datagram(6, kPeer, kWatched, 40000, 80), own));
  EXPECT_TRUE(Keep(Datagram(6, kPeer, kWatched, 40000, 1794), {}));
  EXPECT_TRUE(Keep(Datagram(6, kPeer, kWatched, 40000, 0), {0}));  // port 0 is none
}

// A UDP socket on loop-back stands in for a monitoring socket: its payloads
// are the datagrams a receive-all socket would hand over.
class MonitorReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA w{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &w), 0);
    rx_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    tx_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(rx_, INVALID_SOCKET);
    ASSERT_NE(tx_, INVALID_SOCKET);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the system picks a free one; getsockname then reads it into
    // to_, where Send finds it.
    ASSERT_EQ(bind(rx_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int len = sizeof to_;
    ASSERT_EQ(getsockname(rx_, reinterpret_cast<sockaddr*>(&to_), &len), 0);
    // The services take a socket as an int, whereas SOCKET is unsigned and as wide as a pointer,
    // hence the two casts.
    fd_ = static_cast<int>(static_cast<intptr_t>(rx_));
  }
  // The release comes first, while fd_ still names this socket: Windows may give the number of a
  // closed socket to a new one, which would then find the old entry. It also runs after tests that
  // added nothing or released the socket themselves.
  void TearDown() override {
    SysSockRawRingRelease(fd_);
    closesocket(rx_);
    closesocket(tx_);
    WSACleanup();
  }
  // Each call makes one UDP datagram, so the boundaries reach the receiver intact. A failed
  // assertion here ends this helper only, not the test that called it.
  void Send(const std::vector<uint8_t>& d) {
    ASSERT_EQ(sendto(tx_, reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0,
                     reinterpret_cast<const sockaddr*>(&to_), sizeof to_),
              static_cast<int>(d.size()));
  }
  // Takes until want datagrams came or 3 s passed; what was taken, in order.
  std::vector<std::vector<uint8_t>> TakeAll(size_t want) {
    std::vector<std::vector<uint8_t>> got;
    std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(2000));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      SysSocketDatagram d[8];
      // Set up anew for each round, because the take writes into the entries. Stamped goes in as
      // true, so finding it false later shows that the take cleared it. 2000 bytes hold the
      // longest datagram sent, 1400.
      for (int i = 0; i < 8; ++i) d[i] = SysSocketDatagram{bufs[i].data(), 2000, 0, 0, 0, true};
      int n = 0;
      // True says only that the socket is a monitoring one. How it went is in n: negative for
      // nothing there, 0 or more for the datagrams delivered.
      EXPECT_TRUE(SysSockRawRingTake(fd_, d, 8, &n));
      if (n < 0) {
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (int i = 0; i < n; ++i) {
        EXPECT_FALSE(d[i].Stamped);  // the caller stamps: Windows has no reception time
        got.emplace_back(d[i].Buf, d[i].Buf + d[i].Size);
      }
    }
    return got;
  }

  SOCKET rx_ = INVALID_SOCKET;
  SOCKET tx_ = INVALID_SOCKET;
  sockaddr_in to_{};
  int fd_ = -1;
};

TEST_F(MonitorReceive, TakesOnlyWhatTheFilterKeepsInOrder) {
  ASSERT_TRUE(Win32SockRawMonitorAdd(fd_, kWatched, &kServerPort, 1));
  const std::vector<uint8_t> keep1 = Datagram(17, kWatched, kPeer, 5000, 53, 60);
  const std::vector<uint8_t> keep2 = Datagram(6, kPeer, kWatched, 40000, 80, 1400);
  const std::vector<uint8_t> keep3 = Datagram(1, kPeer, kWatched, 0, 0, 28);
  Send(Datagram(17, kOther, kPeer, 5000, 53));
  Send(keep1);
  Send(Datagram(6, kPeer, kWatched, 40000, kServerPort));
  Send(keep2);
  Send(Datagram(17, kPeer, kWatched, 1, 2, 60, 5, 6));
  Send(keep3);
  // Twenty datagrams the filter drops: more than one take looks at for each it is asked.
  for (int i = 0; i < 20; ++i) Send(Datagram(17, kOther, kPeer, 5000, 53));
  const std::vector<std::vector<uint8_t>> got = TakeAll(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], keep1);
  EXPECT_EQ(got[1], keep2);
  EXPECT_EQ(got[2], keep3);

  // What is left is dropped; then nothing is there.
  std::vector<uint8_t> buf(2000);
  SysSocketDatagram d{buf.data(), 2000, 0, 0, 0, false};
  int n = 0;
  for (int i = 0; i < 10 && n >= 0; ++i) ASSERT_TRUE(SysSockRawRingTake(fd_, &d, 1, &n));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(MonitorReceive, OnlyMonitoringSocketsAreTakenFrom) {
  std::vector<uint8_t> buf(2000);
  SysSocketDatagram d{buf.data(), 2000, 0, 0, 0, false};
  int n = 7;
  EXPECT_FALSE(SysSockRawRingTake(fd_, &d, 1, &n));  // an ordinary socket: the caller receives itself
  EXPECT_EQ(n, 7);
  ASSERT_TRUE(Win32SockRawMonitorAdd(fd_, kWatched, nullptr, 0));
  EXPECT_TRUE(SysSockRawRingTake(fd_, &d, 1, &n));
  EXPECT_EQ(n, -1);
  SysSockRawRingRelease(fd_);
  EXPECT_FALSE(SysSockRawRingTake(fd_, &d, 1, &n));
}

TEST(Win32SockRawMonitorAdd, TheTableHoldsSixteenMonitoringSockets) {
  std::vector<int> added;
  for (int fd = 900000; fd < 900016; ++fd) {
    ASSERT_TRUE(Win32SockRawMonitorAdd(fd, kWatched, nullptr, 0)) << fd;
    added.push_back(fd);
  }
  EXPECT_FALSE(Win32SockRawMonitorAdd(900016, kWatched, nullptr, 0));
  for (int fd : added) SysSockRawRingRelease(fd);
  EXPECT_TRUE(Win32SockRawMonitorAdd(900016, kWatched, nullptr, 0));
  SysSockRawRingRelease(900016);
}

// Every own port's segments are left out of the receive, the rest kept in order.
TEST_F(MonitorReceive, EveryIgnoredPortIsLeftOutOfTheTake) {
  const uint16_t own[] = {1793, 1794, 4000};
  ASSERT_TRUE(Win32SockRawMonitorAdd(fd_, kWatched, own, 3));
  const std::vector<uint8_t> keep1 = Datagram(6, kPeer, kWatched, 40000, 4001, 60);
  const std::vector<uint8_t> keep2 = Datagram(17, kPeer, kWatched, 40000, 1794, 60);
  for (uint16_t p : own) Send(Datagram(6, kPeer, kWatched, 40000, p));
  Send(keep1);
  for (uint16_t p : own) Send(Datagram(6, kWatched, kPeer, p, 40000));
  Send(keep2);
  const std::vector<std::vector<uint8_t>> got = TakeAll(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], keep1);
  EXPECT_EQ(got[1], keep2);
}

TEST(Win32SockRawMonitorAdd, MorePortsThanTheMostAreRefused) {
  const uint16_t ports[kSysSockRawIgnoredPortsMax + 1] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_FALSE(Win32SockRawMonitorAdd(900100, kWatched, ports, kSysSockRawIgnoredPortsMax + 1));
  ASSERT_TRUE(Win32SockRawMonitorAdd(900100, kWatched, ports, kSysSockRawIgnoredPortsMax));
  SysSockRawRingRelease(900100);
}

TEST(Win32SockRawIfaceList, ListsTheLoopbackAdapterByGuidWithItsAddress) {
  SysNetIfaceEntry entries[32];
  uint32_t count = 0;
  uint32_t total = 0;
  ASSERT_EQ(gSysSockRawSvc.IfaceListGet(entries, 32, &count, &total), 0);
  EXPECT_GE(total, count);
  const SysNetIfaceEntry* lo = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t loop[4] = {127, 0, 0, 1};
    if (entries[i].HasIpv4 != 0 && std::memcmp(entries[i].Ipv4, loop, 4) == 0) lo = &entries[i];
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->Name[0], '{');
  // 32 hexadecimal digits, 4 hyphens and 2 braces make 38.
  EXPECT_EQ(std::strlen(lo->Name), 38u);  // {8-4-4-4-12}
  EXPECT_EQ(lo->IsLoopback, 1);
  char text[128];
  gSysSockRawSvc.IfaceDescriptionGet(lo->Name, lo->IsLoopback, text, sizeof text);
  EXPECT_STRNE(text, "");
  // A well-formed GUID that no adapter should have: the text is then "unknown", not empty or left
  // over from the call before.
  gSysSockRawSvc.IfaceDescriptionGet("{6B29FC40-CA47-1067-B31D-00DD010662DA}", 0, text, sizeof text);
  EXPECT_STREQ(text, "unknown");

  uint32_t few = 0;
  uint32_t all = 0;
  ASSERT_EQ(gSysSockRawSvc.IfaceListGet(entries, 1, &few, &all), 0);
  EXPECT_EQ(few, 1u);
  // The total does not depend on the room given, so a caller with too small an array can tell that
  // entries were left out.
  EXPECT_EQ(all, total);
}

TEST(Win32SockRawError, AccessDeniedIsTheMissingRight) {
  // Windows gives WSAEACCES when a program without administrator rights asks for a raw socket;
  // other codes must not be explained that way.
  EXPECT_TRUE(SysSockRawErrorIsNoRight(WSAEACCES));
  EXPECT_FALSE(SysSockRawErrorIsNoRight(WSAEPROTONOSUPPORT));
  EXPECT_FALSE(SysSockRawErrorIsNoRight(0));
}

}  // namespace
