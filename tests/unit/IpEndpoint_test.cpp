// IpEndpoint_test.cpp -- IP endpoint and TCP server over real loopback sockets, and the address texts.
#include "platform/comm/IpEndpoint.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/StrBuf.h"
#include "platform/comm/TcpServer.h"
#include "unit/LogCapture.h"

namespace {

using tarmo_test::LogCaptureTest;

// Counts the entries of /proc/self/fd, skipping "." and "..". The descriptor opendir() itself
// holds is listed too, so the number is one too high, but that cancels out when two counts are
// compared, which is how the tests use it. Returns -1 when the directory cannot be opened.
int OpenFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Returns the port a socket is bound to, in host byte order, or 0 when getsockname() fails. It
// serves both sides: on the listener it finds the port the kernel picked, and on a peer socket it
// gives the port the server must see as the remote one.
uint16_t LocalPort(int fd) {
  // sockaddr_storage is large enough for either family, so ss_family can be looked at before
  // choosing the cast.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Opens a blocking TCP connection and returns its descriptor, which the caller then owns, or -1.
// The address must be a numeric literal of the given family: the result of inet_pton() is not
// looked at, and text it cannot parse would leave the zeroed address in place.
int ConnectTo(int family, const char* addr, uint16_t port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  if (family == AF_INET6) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &s.sin6_addr);
    r = connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  } else {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, addr, &s.sin_addr);
    r = connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  }
  if (r != 0) {
    // A refused connection is an expected result in Ipv6OnlyListenerRefusesIpv4, so the socket
    // must not stay behind.
    close(fd);
    return -1;
  }
  return fd;
}

// Holds one listener, one accepted connection and the plain sockets that play the remote side. A
// test that closes a peer itself must also clear PeerFds; otherwise TearDown closes the same
// number again, which may by then belong to another socket.
class CommIpTest : public LogCaptureTest {
 protected:
  void TearDown() override {
    for (int fd : PeerFds) close(fd);
    if (Client.Fd >= 0) static_cast<void>(ORBAOsCommIpShutdown(&Client));
    if (Listener.ListenFd >= 0) static_cast<void>(ORBAOsCommIpServerShutdown(&Listener));
    LogCaptureTest::TearDown();
  }

  // A listener on an ephemeral port (or the given one) of the given class.
  StatusCode Listen(uint32_t cls, uint8_t v6only = 0, uint16_t port = 0) {
    // Init runs on each call, so a second Listen in the same test starts from the defaults and not
    // from what the earlier listener left behind.
    EXPECT_EQ(ORBAOsCommIpInit(&Listener), ORBA_ST_OK);
    Listener.Class = cls;
    std::memset(Listener.Addr, 0, sizeof Listener.Addr);
    Listener.AddrGiven = 0;
    Listener.Ipv6Only = v6only;
    ORBAOsCommIpPortSet(&Listener, port);
    const StatusCode st = ORBAOsCommIpServerStart(&Listener);
    // With port 0 the kernel chooses, so the real number has to be read back from the socket.
    // After a failed start Port keeps its earlier value.
    if (st == ORBA_ST_OK) Port = LocalPort(Listener.ListenFd);
    return st;
  }

  // Connects a plain socket and accepts it into Client; returns the peer's fd.
  int ConnectAndFork(int family = AF_INET6, const char* addr = "::1") {
    // No second thread is needed: the kernel completes the handshake from the listen backlog, so
    // connect() returns before the server has accepted anything.
    const int peer = ConnectTo(family, addr, Port);
    EXPECT_GE(peer, 0);
    if (peer < 0) return -1;
    // From here TearDown closes the peer, so the returned descriptor is not the caller's to close
    // unless PeerFds is cleared as well.
    PeerFds.push_back(peer);
    StatusCode st = ORBA_ST_NOTHING;
    // ORBA_ST_NOTHING means that no client was seen yet and is tried again, up to 100 times.
    // Success or a real error ends the loop at once.
    for (int i = 0; i < 100 && st == ORBA_ST_NOTHING; ++i) st = ORBAOsCommIpServerForClientTest(&Listener);
    EXPECT_EQ(st, ORBA_ST_OK);
    EXPECT_EQ(ORBAOsCommIpInit(&Client), ORBA_ST_OK);
    // The accepted socket waits in Listener.Fd until the fork moves it to Client. Afterwards
    // Listener.Fd is -1 again and the listener can take the next connection.
    EXPECT_EQ(ORBAOsCommIpServerClientFork(&Listener, &Client), ORBA_ST_OK);
    return peer;
  }

  IpEndpoint Listener{};
  IpEndpoint Client{};
  uint16_t Port = 0;
  std::vector<int> PeerFds;
};

TEST_F(CommIpTest, InitSetsDefaults) {
  IpEndpoint ep;
  // The garbage fill makes a field that Init forgets show up as 0x5A bytes; on zeroed memory it
  // could pass by luck.
  std::memset(&ep, 0x5A, sizeof ep);
  ASSERT_EQ(ORBAOsCommIpInit(&ep), ORBA_ST_OK);
  EXPECT_EQ(ep.Class, ORBAOsCommPortClass_Ipv4);
  EXPECT_STREQ(ep.ClassName, "ORBAOsCommIp");
  EXPECT_EQ(ep.Protocol, kORBAOsCommIpProtocolTcp);
  EXPECT_EQ(ORBAOsCommIpPortGet(&ep), 80);
  EXPECT_EQ(ep.TimeoutMs, 50u);
  EXPECT_EQ(ep.State, kORBAOsCommIpStateClosed);
  EXPECT_EQ(ep.ListenFd, -1);
  EXPECT_EQ(ep.Fd, -1);
  EXPECT_EQ(ep.AddrGiven, 0);
  EXPECT_EQ(ep.Ipv6Only, 0);
  StrBufN<80> b;
  ORBAOsCommIpOwnEndpointStrBufCat(&b.Buf, &ep);
  EXPECT_STREQ(b.c_str(), "TCP:127.0.0.1:80");
  ORBAStrBufReset(&b.Buf);
  // Before any connection the peer address and port read as zero, and the text is still well
  // formed.
  ORBAOsCommIpPeerStrBufCat(&b.Buf, &ep);
  EXPECT_STREQ(b.c_str(), "TCP:0.0.0.0:0");

  ASSERT_EQ(ORBAOsCommIpDestruct(&ep), ORBA_ST_OK);
  // Destruct clears Class, and that is what lets the second call be refused with
  // ORBA_ST_WRONG_CLASS. One message is expected over both calls.
  EXPECT_EQ(ep.Class, 0u);
  EXPECT_EQ(ORBAOsCommIpDestruct(&ep), ORBA_ST_WRONG_CLASS);
  EXPECT_EQ(CountContaining("ORBAOsCommIpDestruct(): "), 1u);
}

TEST_F(CommIpTest, EndpointTexts) {
  const uint8_t any4[4] = {0, 0, 0, 0};
  const uint8_t any6[16] = {};
  const uint8_t addr4[4] = {192, 0, 2, 7};
  uint8_t mapped[16] = {};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 127;
  mapped[15] = 1;
  struct Case {
    std::string Got;
    const char* Want;
  };
  StrBufN<100> b[6];
  ORBAOsCommIpv4EndpointStrBufCat(&b[0].Buf, any4, kORBAOsCommIpProtocolTcp, 1793);
  ORBAOsCommIpv6EndpointStrBufCat(&b[1].Buf, any6, kORBAOsCommIpProtocolTcp, 1793);
  ORBAOsCommIpv4EndpointStrBufCat(&b[2].Buf, addr4, kORBAOsCommIpProtocolUdp, 65535);
  ORBAOsCommIpv6EndpointStrBufCat(&b[3].Buf, mapped, kORBAOsCommIpProtocolRaw, 0);
  // Descriptors print as eight hex digits of the 32-bit value, so 10 becomes 0x0000000a and -1, in
  // two's complement, 0xffffffff.
  ORBAOsCommIpFdStrBufCat(&b[4].Buf, 10);
  ORBAOsCommIpFdStrBufCat(&b[5].Buf, -1);
  const Case cases[] = {
      {b[0].c_str(), "TCP:0.0.0.0:1793"},     {b[1].c_str(), "TCP:[::]:1793"},
      {b[2].c_str(), "UDP:192.0.2.7:65535"},  {b[3].c_str(), "Raw:[::ffff:127.0.0.1]:0"},
      {b[4].c_str(), "0x0000000a"},           {b[5].c_str(), "0xffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Got, c.Want);

  StrBufN<40> p;
  // An unknown protocol number still puts something into the text, so a log line built from it
  // stays readable, and the error is logged separately.
  ORBAOsCommIpProtocolStrBufCat(&p.Buf, 7);
  EXPECT_STREQ(p.c_str(), "<Bad>");
  EXPECT_EQ(CountMessage("ORBAOsCommIpProtocolStrBufCat(): Bad IP protocol 7", "*ERROR*"), 1u);
  EXPECT_TRUE(ORBAOsCommIpv4InaddrIsAny(any4));
  EXPECT_FALSE(ORBAOsCommIpv4InaddrIsAny(addr4));
}

TEST_F(CommIpTest, AddressTextBounds) {
  const uint8_t addr4[4] = {10, 20, 30, 40};
  char small[8];
  EXPECT_EQ(ORBAOsCommIpv4InaddrCStrCpy(small, sizeof small, addr4), ORBA_ST_NO_SPACE);
  EXPECT_EQ(std::strlen(small), sizeof small - 1) << "cut, still terminated";
  // Exactly 11 characters plus the terminator, so an off-by-one in the size check would fail here.
  char fits[12];
  EXPECT_EQ(ORBAOsCommIpv4InaddrCStrCpy(fits, sizeof fits, addr4), ORBA_ST_OK);
  EXPECT_STREQ(fits, "10.20.30.40");

  uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8};
  a6[15] = 1;
  char t6[40];
  EXPECT_EQ(ORBAOsCommIpv6InaddrCStrCpy(t6, sizeof t6, a6), ORBA_ST_OK);
  EXPECT_STREQ(t6, "2001:db8::1");

  // Into a StrBuf: appended on success, left as it was when it does not fit.
  StrBufN<14> b;
  ORBAStrBufCStrCat(&b.Buf, "ab:");
  EXPECT_EQ(ORBAOsCommIpv4InaddrStrBufCat(&b.Buf, addr4), ORBA_ST_OK);
  EXPECT_STREQ(b.c_str(), "ab:10.20.30.40");
  // The size of a StrBufN counts text only, without the terminator: 3 characters of "ab:" and 11
  // of the address fill all 14.
  EXPECT_EQ(b.Buf.Len, 14u);
  StrBufN<10> s;
  ORBAStrBufCStrCat(&s.Buf, "xy");
  // "2001:db8::1" has 11 characters and only 8 are free after "xy". Unlike the C-string copy, the
  // StrBuf version appends nothing in that case, so a cut address cannot be taken for a whole one.
  EXPECT_EQ(ORBAOsCommIpv6InaddrStrBufCat(&s.Buf, a6), ORBA_ST_NO_SPACE);
  EXPECT_STREQ(s.c_str(), "xy");
  EXPECT_EQ(s.Buf.Len, 2u);
}

TEST_F(CommIpTest, Ipv4TextConversion) {
  struct Case {
    const char* Text;
    StatusCode Result;
    uint8_t Addr[4];
    const char* Message;
  };
  const Case cases[] = {
      {"0.0.0.0", ORBA_ST_OK, {0, 0, 0, 0}, nullptr},
      {"192.0.2.7", ORBA_ST_OK, {192, 0, 2, 7}, nullptr},
      {"255.255.255.255", ORBA_ST_INVALID, {9, 9, 9, 9}, "ORBAOsCommIpv4InaddrConv(): Result is INADDR_NONE"},
      {"not an address", ORBA_ST_INVALID, {9, 9, 9, 9},
       "ORBAOsCommIpv4InaddrConv(): WSAAddressToString(\"not an address\") failed; "},
      {"", ORBA_ST_INVALID, {9, 9, 9, 9}, "ORBAOsCommIpv4InaddrConv(): WSAAddressToString(\"\") failed; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    LogClear();
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(ORBAOsCommIpv4InaddrConv(out, c.Text), c.Result);
    EXPECT_EQ(std::memcmp(out, c.Addr, 4), 0);
    if (c.Message == nullptr) {
      EXPECT_TRUE(Lines().empty());
    } else {
      ASSERT_EQ(Lines().size(), 1u);
      EXPECT_EQ(Lines()[0].Label, "*ERROR*");
      EXPECT_EQ(Lines()[0].Module, "ORBAOsCommIp");
      // rfind(text, 0) == 0 is a starts-with test. The platform's error text may follow the prefix
      // and is deliberately not compared.
      EXPECT_EQ(Lines()[0].Message.rfind(c.Message, 0), 0u) << Lines()[0].Message;
    }
  }
}

TEST_F(CommIpTest, ListenerTextsAndIdleAcceptTest) {
  // A port known to be free, then a listener that names it.
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommIpServerShutdown(&Listener), ORBA_ST_OK);
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6, 0, Port), ORBA_ST_OK);
  EXPECT_EQ(Listener.State, kORBAOsCommIpStateListening);
  EXPECT_GE(Listener.ListenFd, 0);
  EXPECT_EQ(Listener.Fd, -1);
  StrBufN<80> b;
  ORBAOsCommIpOwnEndpointStrBufCat(&b.Buf, &Listener);
  EXPECT_EQ(std::string(b.c_str()), "TCP:[::]:" + std::to_string(Port));

  // Nobody connects: the normal idle result, nothing logged.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ORBAOsCommIpServerForClientTest(&Listener), ORBA_ST_NOTHING);
  EXPECT_EQ(Listener.Fd, -1);
  EXPECT_TRUE(Lines().empty());

  ASSERT_EQ(ORBAOsCommIpServerShutdown(&Listener), ORBA_ST_OK);
  EXPECT_EQ(Listener.ListenFd, -1);
  EXPECT_EQ(Listener.State, kORBAOsCommIpStateClosed);
}

TEST_F(CommIpTest, Ipv4ListenerText) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv4), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommIpServerShutdown(&Listener), ORBA_ST_OK);
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv4, 0, Port), ORBA_ST_OK);
  StrBufN<80> b;
  ORBAOsCommIpOwnEndpointStrBufCat(&b.Buf, &Listener);
  EXPECT_EQ(std::string(b.c_str()), "TCP:0.0.0.0:" + std::to_string(Port));
  const int peer = ConnectAndFork(AF_INET, "127.0.0.1");
  ASSERT_GE(peer, 0);
  ORBAStrBufReset(&b.Buf);
  ORBAOsCommIpPeerStrBufCat(&b.Buf, &Client);
  // The server's remote port is the local port of the connecting socket. On a pure IPv4 listener
  // the address has its plain form, without the ::ffff: prefix that a dual-stack listener gives.
  EXPECT_EQ(std::string(b.c_str()), "TCP:127.0.0.1:" + std::to_string(LocalPort(peer)));
}

TEST_F(CommIpTest, PortHeldGivesBindFailureAndLeavesNothingOpen) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  struct Case {
    uint32_t Class;
    std::string Address;
  };
  // The second case collides although its class differs: the first listener is a dual-stack
  // wildcard socket, which holds the port for IPv4 as well.
  const Case cases[] = {
      {ORBAOsCommPortClass_Ipv6, "TCP:[::]:" + std::to_string(Port)},
      {ORBAOsCommPortClass_Ipv4, "TCP:0.0.0.0:" + std::to_string(Port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Address);
    LogClear();
    // Taken with the first listener already open, so an equal count after the failed start means
    // that the new socket was closed again.
    const int before = OpenFdCount();
    IpEndpoint second;
    ASSERT_EQ(ORBAOsCommIpInit(&second), ORBA_ST_OK);
    second.Class = c.Class;
    std::memset(second.Addr, 0, sizeof second.Addr);
    ORBAOsCommIpPortSet(&second, Port);
    EXPECT_EQ(ORBAOsCommIpServerStart(&second), ORBA_ST_BIND);
    EXPECT_EQ(OpenFdCount(), before) << "the refused socket is closed";
    EXPECT_EQ(second.ListenFd, -1);
    EXPECT_EQ(second.State, kORBAOsCommIpStateClosed);
    // The error of bind() must survive the closing of the socket, so that the caller can still
    // find out why the start failed.
    EXPECT_EQ(second.LastError, static_cast<uint32_t>(EADDRINUSE));

    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
      EXPECT_EQ(l.Module, "ORBAOsCommIpServer");
      EXPECT_EQ(l.Label, "*ERROR*");
    }
    StrBufN<80> err;
    EXPECT_EQ(lines[0].Message, std::string("ORBAOsCommIpServerStart(): bind() failed; ") +
                                    ORBAStrBufPlatformErrorCStr(&err.Buf, EADDRINUSE));
    const std::string prefix = "  Server IP address " + c.Address + ", fd = 0x";
    ASSERT_EQ(lines[1].Message.rfind(prefix, 0), 0u) << lines[1].Message;
    // The descriptor's number varies from run to run, so only its width of eight hex digits is
    // checked.
    EXPECT_EQ(lines[1].Message.size(), prefix.size() + 8);
  }
}

TEST_F(CommIpTest, RestartAfterClientsWereConnected) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const uint16_t port = Port;
  const int peer = ConnectAndFork();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(peer, "x", 1), 1);
  uint8_t got[4];
  // The size goes in as the number of bytes wanted and comes back as the number received.
  uint32_t size = 1;
  ASSERT_EQ(ORBAOsCommIpRecvRawBlocking(&Client, &size, got), ORBA_ST_OK);
  // The server closes first, so its side of the connection ends in TIME_WAIT.
  ASSERT_EQ(ORBAOsCommIpShutdown(&Client), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommIpServerShutdown(&Listener), ORBA_ST_OK);
  char buf[4];
  // Reading end of stream here shows that the server's close came first. It is the side that
  // closes first that keeps the port in TIME_WAIT.
  EXPECT_EQ(read(peer, buf, sizeof buf), 0);
  close(peer);
  PeerFds.clear();
  // Gives the peer's own close time to arrive, so that the old connection has reached TIME_WAIT
  // before the port is bound again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // On Linux, binding a port that still has a connection in TIME_WAIT needs SO_REUSEADDR. Without
  // it a restarted server would get ORBA_ST_BIND until that state expires.
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6, 0, port), ORBA_ST_OK);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(Port, port);
}

TEST_F(CommIpTest, Ipv4ClientReachesDualStackListener) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const int peer = ConnectAndFork(AF_INET, "127.0.0.1");
  ASSERT_GE(peer, 0);
  EXPECT_EQ(Listener.Fd, -1);
  EXPECT_EQ(Client.State, kORBAOsCommIpStateConnected);
  EXPECT_EQ(Client.ListenFd, -1);
  EXPECT_GE(Client.Fd, 0);
  // The socket is IPv6, so the kernel reports the IPv4 client with an IPv6 address. Code that
  // tells clients apart by address must expect the mapped form.
  EXPECT_TRUE(ORBAOsCommIpSockaddrIsIpv6(&Client.Peer));
  StrBufN<80> b;
  ORBAOsCommIpPeerStrBufCat(&b.Buf, &Client);
  EXPECT_EQ(std::string(b.c_str()), "TCP:[::ffff:127.0.0.1]:" + std::to_string(LocalPort(peer)));
}

TEST_F(CommIpTest, Ipv6OnlyListenerRefusesIpv4) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6, 1), ORBA_ST_OK);
  // With the IPv6-only option set nothing listens on the IPv4 side of the port, so connect() is
  // refused. The same listener must still take the IPv6 client that follows.
  EXPECT_LT(ConnectTo(AF_INET, "127.0.0.1", Port), 0);
  const int peer = ConnectAndFork(AF_INET6, "::1");
  ASSERT_GE(peer, 0);
  StrBufN<80> b;
  ORBAOsCommIpPeerStrBufCat(&b.Buf, &Client);
  EXPECT_EQ(std::string(b.c_str()), "TCP:[::1]:" + std::to_string(LocalPort(peer)));
}

TEST_F(CommIpTest, OrderlyCloseGivesPeerClosedFromBothReceives) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const int peer = ConnectAndFork();
  ASSERT_GE(peer, 0);
  close(peer);
  PeerFds.clear();
  uint8_t buf[16];
  uint32_t size = sizeof buf;
  EXPECT_EQ(ORBAOsCommIpRecvRaw(&Client, &size, buf), ORBA_ST_PEER_CLOSED);
  EXPECT_EQ(size, 0u);
  // End of stream is not used up by the first receive: the second one meets it again and gives the
  // same status, also with size 0.
  size = 8;
  EXPECT_EQ(ORBAOsCommIpRecvRawBlocking(&Client, &size, buf), ORBA_ST_PEER_CLOSED);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CommIpTest, ReceiveWaitsAtMostTheTimeout) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const int peer = ConnectAndFork();
  ASSERT_GE(peer, 0);
  Client.TimeoutMs = 1;
  uint8_t buf[16];
  uint32_t size = sizeof buf;
  // Running out of time is a normal result and not an error: ORBA_ST_NOTHING with size 0, and the
  // connection stays usable for the receive below.
  EXPECT_EQ(ORBAOsCommIpRecvRaw(&Client, &size, buf), ORBA_ST_NOTHING);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(write(peer, "abc", 3), 3);
  // A generous limit keeps a slow machine from failing the test, and it costs no time because the
  // receive returns when data is there. It returns the 3 bytes available and does not wait for all
  // 16.
  Client.TimeoutMs = 2000;
  size = sizeof buf;
  ASSERT_EQ(ORBAOsCommIpRecvRaw(&Client, &size, buf), ORBA_ST_OK);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
  EXPECT_EQ(ORBAOsCommIpNBytesPendingGet(&Client), 0u);
}

TEST_F(CommIpTest, BlockingReceiveCollectsSplitDelivery) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const int peer = ConnectAndFork();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(ORBAOsCommIpNoDelaySet(&Client, 1), ORBA_ST_OK);
  // The sender writes 3 bytes and, after a pause, 9 more. The first receive wants 8, so it must
  // join 3 bytes of the first write with 5 of the second and leave the last 4, "rest", in the
  // socket.
  std::thread sender([peer] {
    int one = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    EXPECT_EQ(write(peer, "\x96\x96V", 3), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(write(peer, "TQ-04" "rest", 9), 9);
  });
  uint8_t buf[16] = {};
  uint32_t size = 8;
  const StatusCode st = ORBAOsCommIpRecvRawBlocking(&Client, &size, buf);
  // Joined before any ASSERT: an ASSERT returns from the test body, and destroying a std::thread
  // that is still joinable ends the whole process.
  sender.join();
  ASSERT_EQ(st, ORBA_ST_OK);
  ASSERT_EQ(size, 8u);
  EXPECT_EQ(std::memcmp(buf, "\x96\x96VTQ-04", 8), 0);
  EXPECT_EQ(buf[8], 0) << "not one byte more than wanted";
  // What followed stays for the next receive.
  size = 4;
  ASSERT_EQ(ORBAOsCommIpRecvRawBlocking(&Client, &size, buf), ORBA_ST_OK);
  EXPECT_EQ(std::memcmp(buf, "rest", 4), 0);
}

TEST_F(CommIpTest, BlockingReceiveWaitsForTheWholeCount) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const int peer = ConnectAndFork();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(peer, "abc", 3), 3);
  std::atomic<bool> done{false};
  StatusCode st = ORBA_ST_OK;
  uint32_t size = 8;
  uint8_t buf[8];
  // The receiver writes st, size and buf, which the test reads only after join(). Just done is
  // looked at while the thread runs, so it alone is atomic.
  std::thread receiver([&] {
    st = ORBAOsCommIpRecvRawBlocking(&Client, &size, buf);
    done = true;
  });
  // 300 ms is well past the 50 ms that Init puts into TimeoutMs, so this also shows that the
  // blocking receive does not give up after that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // EXPECT and not ASSERT, because leaving the test here would destroy a running thread.
  EXPECT_FALSE(done) << "returned with 3 of 8 bytes";
  close(peer);  // only the peer's close ends the wait
  PeerFds.clear();
  receiver.join();
  EXPECT_EQ(st, ORBA_ST_PEER_CLOSED);
  // The 3 bytes that did arrive are not reported: when the peer closes in the middle of a count,
  // the caller gets size 0 and must treat the message as lost.
  EXPECT_EQ(size, 0u);
}

TEST_F(CommIpTest, SendOnClosedHandle) {
  ASSERT_EQ(ORBAOsCommIpInit(&Client), ORBA_ST_OK);
  const uint8_t data[3] = {0x68, 0x01, 0x01};
  // No socket at all.
  EXPECT_EQ(ORBAOsCommIpSendRaw(&Client, data, sizeof data), ORBA_ST_BAD_HANDLE);
  // A handle that was open and is closed now.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  close(fd);
  // Nothing opens a descriptor after the close above, so the number is still unused and the kernel
  // answers EBADF.
  Client.Fd = fd;
  EXPECT_EQ(ORBAOsCommIpSendRaw2(&Client, data, 1, data + 1, 2), ORBA_ST_BAD_HANDLE);
  EXPECT_EQ(Client.LastError, static_cast<uint32_t>(EBADF));
  // Put back to -1 so that TearDown does not try to shut down the stale number.
  Client.Fd = -1;
  StrBufN<80> err;
  const std::string want = std::string("ORBAOsCommIpSendRaw(): send()/sendto() to remote port TCP:0.0.0.0:0 failed; ") +
                           ORBAStrBufPlatformErrorCStr(&err.Buf, EBADF);
  EXPECT_EQ(CountMessage(want, "*ERROR*"), 2u);
}

TEST_F(CommIpTest, SendToClosedPeerFails) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const int peer = ConnectAndFork();
  ASSERT_GE(peer, 0);
  // The peer goes away with a reset.
  linger lg{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(peer);
  PeerFds.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint8_t data[3] = {0x68, 0x01, 0x01};
  StatusCode st = ORBA_ST_OK;
  // A send may still be accepted by the local socket before the reset is noticed, so a few
  // attempts are allowed. The single message expected below belongs to the one that fails.
  for (int i = 0; i < 10 && st == ORBA_ST_OK; ++i) st = ORBAOsCommIpSendRaw(&Client, data, sizeof data);
  EXPECT_EQ(st, ORBA_ST_OS_ERROR);  // and no SIGPIPE ended the test
  EXPECT_EQ(CountContaining("ORBAOsCommIpSendRaw(): send()/sendto() to remote port TCP:[::1]:"), 1u);
}

TEST_F(CommIpTest, GatherSendDeliversHeaderThenPayload) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const int peer = ConnectAndFork();
  ASSERT_GE(peer, 0);
  const uint8_t hdr[5] = {0x68, 0x1B, 0x02, 0x00, 0x01};
  const char* text = "Oldest connection closed";
  ASSERT_EQ(ORBAOsCommIpSendRaw2(&Client, hdr, sizeof hdr, reinterpret_cast<const uint8_t*>(text), 24), ORBA_ST_OK);
  // A null second part is allowed when its size is 0; just the 3 header bytes go out.
  ASSERT_EQ(ORBAOsCommIpSendRaw2(&Client, hdr, 3, nullptr, 0), ORBA_ST_OK);
  std::vector<uint8_t> got;
  // TCP keeps no message boundaries, so the two sends may arrive in any split. The loop reads
  // until 5 + 24 + 3 = 32 bytes are there and then compares the whole stream.
  while (got.size() < 32) {
    uint8_t buf[64];
    const ssize_t n = read(peer, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  std::vector<uint8_t> want(hdr, hdr + 5);
  want.insert(want.end(), text, text + 24);
  want.insert(want.end(), hdr, hdr + 3);
  EXPECT_EQ(got, want);
}

TEST_F(CommIpTest, SendToPeerThatStopsReadingFailsAfterTimeout) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const int peer = ConnectAndFork();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(ORBAOsCommIpSendTimeoutSet(&Client, 200), ORBA_ST_OK);
  timeval tv{};
  socklen_t tvLen = sizeof tv;
  ASSERT_EQ(getsockopt(Client.Fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &tvLen), 0);
  // 200 ms must come back as 0 seconds and 200000 microseconds; the sum turns that into
  // milliseconds again.
  EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 200);

  // The peer never reads; the socket buffers fill and the send gives up.
  std::vector<uint8_t> chunk(1u << 20, 0x55);
  const auto start = std::chrono::steady_clock::now();
  StatusCode st = ORBA_ST_OK;
  int sends = 0;
  // Each round offers 14 bytes plus 1 MiB. The limit of 200 rounds stops the test if the buffers
  // somehow never fill.
  while (st == ORBA_ST_OK && sends < 200) {
    st = ORBAOsCommIpSendRaw2(&Client, chunk.data(), 14, chunk.data(), static_cast<uint32_t>(chunk.size()));
    ++sends;
  }
  ASSERT_NE(st, ORBA_ST_OK) << "sends never failed";
  // Part of a frame may have been taken before the time-out: a short send,
  // reported and not sent again.
  int shortSends = 0;
  // The first loop may have ended on a short send or on a plain failure. After a short send the
  // buffers can still have a little room, so this loop goes on until a send takes nothing at all.
  // If the first loop already ended in ORBA_ST_OS_ERROR, it does not run.
  while (st == ORBA_ST_SHORT_SEND || (st == ORBA_ST_OK && sends < 400)) {
    if (st == ORBA_ST_SHORT_SEND) ++shortSends;
    st = ORBAOsCommIpSendRaw(&Client, chunk.data(), static_cast<uint32_t>(chunk.size()));
    ++sends;
  }
  EXPECT_EQ(CountContaining("ORBAOsCommIpSendRaw(): send()/sendto() should send "), static_cast<size_t>(shortSends));
  // With the buffers full nothing is taken: the time-out is a failure, not a retry.
  EXPECT_EQ(st, ORBA_ST_OS_ERROR);
  // EAGAIN is what Linux reports when the send time-out runs out with no byte taken.
  EXPECT_EQ(Client.LastError, static_cast<uint32_t>(EAGAIN));
  EXPECT_EQ(CountContaining("ORBAOsCommIpSendRaw(): send()/sendto() to remote port TCP:[::1]:"), 1u);
  // Bounded, not blocked for good (a generous bound, not a speed check).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(CommIpTest, SocketOptions) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  ASSERT_GE(ConnectAndFork(), 0);
  ASSERT_EQ(ORBAOsCommIpKeepAliveSet(&Client, 1, 1, 20, 15), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommIpNoDelaySet(&Client, 1), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommIpLingerSet(&Client, 1, 7), ORBA_ST_OK);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(Client.Fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(getsockopt(Client.Fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
  EXPECT_EQ(v, 20);
  ASSERT_EQ(getsockopt(Client.Fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len), 0);
  EXPECT_EQ(v, 15);
  // TCP_USER_TIMEOUT is in milliseconds, whereas the two keep-alive times above are in seconds.
  ASSERT_EQ(getsockopt(Client.Fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &v, &len), 0);
  EXPECT_EQ(v, 30000);  // unacknowledged data for longer drops the connection
  ASSERT_EQ(getsockopt(Client.Fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_NE(v, 0);
  linger lg{};
  socklen_t lgLen = sizeof lg;
  ASSERT_EQ(getsockopt(Client.Fd, SOL_SOCKET, SO_LINGER, &lg, &lgLen), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 7);
  // Only the first argument changes, so switching keep-alive off works even while times are still
  // passed.
  ASSERT_EQ(ORBAOsCommIpKeepAliveSet(&Client, 0, 1, 20, 15), ORBA_ST_OK);
  ASSERT_EQ(getsockopt(Client.Fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(Lines().empty());

  // On no socket each option fails with its own message.
  IpEndpoint none;
  ASSERT_EQ(ORBAOsCommIpInit(&none), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsCommIpKeepAliveSet(&none, 1, 1, 20, 15), ORBA_ST_OS_ERROR);
  EXPECT_EQ(none.LastError, static_cast<uint32_t>(EBADF));
  EXPECT_EQ(ORBAOsCommIpLingerSet(&none, 0, 0), ORBA_ST_OS_ERROR);
  EXPECT_EQ(ORBAOsCommIpSendTimeoutSet(&none, 5000), ORBA_ST_OS_ERROR);
  EXPECT_EQ(ORBAOsCommIpNoDelaySet(&none, 1), ORBA_ST_OS_ERROR);
  // This call has no status to return, so a failure looks like an empty queue with 0 bytes
  // pending. The log message is what tells the two apart.
  EXPECT_EQ(ORBAOsCommIpNBytesPendingGet(&none), 0u);
  EXPECT_EQ(CountContaining("ORBAOsCommIpKeepAliveSet(): WSAIoctl(SIO_KEEPALIVE_VALS) failed; "), 1u);
  EXPECT_EQ(CountContaining("ORBAOsCommIpLingerSet(): setsockopt(SO_LINGER) failed; "), 1u);
  EXPECT_EQ(CountContaining("ORBAOsCommIpSendTimeoutSet(): setsockopt(SO_SNDTIMEO) failed; "), 1u);
  EXPECT_EQ(CountContaining("ORBAOsCommIpNoDelaySet(): setsockopt(TCP_NODELAY) failed; "), 1u);
  EXPECT_EQ(CountContaining("ORBAOsCommIpNBytesPendingGet(): ioctl() failed; "), 1u);
}

TEST_F(CommIpTest, WaitOnNoSocket) {
  uint32_t slot = 77;
  EXPECT_EQ(ORBAOsSingleFdEventWaitBySelect(&slot, -1, kORBAOsFdEventRead, 10), ORBA_ST_BAD_HANDLE);
  EXPECT_EQ(slot, 77u) << "not-a-socket leaves the error slot alone";
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Module, "ORBAOs");
  EXPECT_EQ(lines[0].Message.rfind("ORBAOsSingleFdEventWaitBySelect(): select() failed; ", 0), 0u);

  // The receive passes the wait's result on unchanged.
  IpEndpoint ep;
  ASSERT_EQ(ORBAOsCommIpInit(&ep), ORBA_ST_OK);
  uint8_t buf[4];
  uint32_t size = 4;
  // The two receives treat the size differently when the wait fails: this one sets it to 0, the
  // blocking one leaves it alone. Callers must therefore look at the status before they use the
  // size.
  EXPECT_EQ(ORBAOsCommIpRecvRaw(&ep, &size, buf), ORBA_ST_BAD_HANDLE);
  EXPECT_EQ(size, 0u);
  size = 4;
  EXPECT_EQ(ORBAOsCommIpRecvRawBlocking(&ep, &size, buf), ORBA_ST_BAD_HANDLE);
  EXPECT_EQ(size, 4u) << "the size keeps its value on a failed wait";
}

TEST_F(CommIpTest, ShutdownWithoutSocketStillSucceeds) {
  IpEndpoint ep;
  ASSERT_EQ(ORBAOsCommIpInit(&ep), ORBA_ST_OK);
  // Shutdown is usable as plain cleanup: with no socket it logs one warning, yet it returns
  // success and leaves the endpoint in the closed state.
  EXPECT_EQ(ORBAOsCommIpShutdown(&ep), ORBA_ST_OK);
  EXPECT_EQ(ep.Fd, -1);
  EXPECT_EQ(ep.State, kORBAOsCommIpStateClosed);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Label, "WARNING");
  EXPECT_EQ(lines[0].Module, "ORBAOsCommIp");
  EXPECT_EQ(lines[0].Message.rfind("ORBAOsCommIpShutdown(): shutdown() failed; ", 0), 0u);
}

TEST_F(CommIpTest, ShutdownOfConnectionIsOrderly) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const int peer = ConnectAndFork();
  ASSERT_GE(peer, 0);
  const int before = OpenFdCount();
  EXPECT_EQ(ORBAOsCommIpFdGet(&Client), Client.Fd);
  ASSERT_EQ(ORBAOsCommIpShutdown(&Client), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsCommIpFdGet(&Client), -1);
  EXPECT_EQ(Client.State, kORBAOsCommIpStateClosed);
  // Exactly one descriptor fewer: the listener and the peer's end stay open.
  EXPECT_EQ(OpenFdCount(), before - 1);
  char c;
  EXPECT_EQ(read(peer, &c, 1), 0) << "the peer sees an orderly close";
  EXPECT_TRUE(Lines().empty());
}

// Bytes the peer sent that were never read must not turn the close into a
// reset, which could make the peer discard the last frame.
TEST_F(CommIpTest, ShutdownWithUnreadPeerBytesEndsWithoutReset) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const int peer = ConnectAndFork();
  ASSERT_GE(peer, 0);
  // On Linux, closing a socket that still holds unread input sends a reset in place of an orderly
  // end. These 16 bytes are never received by the server, which sets up that case.
  ASSERT_EQ(write(peer, "unread challenge", 16), 16);
  const uint8_t last[] = {0x68, 0x03, 0x02, 0x00, 0x01};
  ASSERT_EQ(ORBAOsCommIpSendRaw(&Client, last, sizeof last), ORBA_ST_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the peer's bytes have arrived
  ASSERT_EQ(ORBAOsCommIpShutdown(&Client), ORBA_ST_OK);
  EXPECT_EQ(Client.Fd, -1);
  uint8_t got[16] = {};
  EXPECT_EQ(recv(peer, got, sizeof got, 0), static_cast<ssize_t>(sizeof last));
  EXPECT_EQ(std::memcmp(got, last, sizeof last), 0);
  // Cleared so that the failure text below cannot show an error left over from an earlier call.
  errno = 0;
  EXPECT_EQ(recv(peer, got, sizeof got, 0), 0) << "end of stream, not " << std::strerror(errno);
  // A reset would have closed the peer's socket and left an error on it.
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(getsockopt(peer, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  // TCP_CLOSE_WAIT means that the peer has received the server's orderly end and has not closed
  // its own side yet.
  EXPECT_EQ(info.tcpi_state, TCP_CLOSE_WAIT);
  int err = -1;
  len = sizeof err;
  ASSERT_EQ(getsockopt(peer, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_EQ(err, 0) << std::strerror(err);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CommIpTest, ShutdownEndsWhileThePeerKeepsSending) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const int peer = ConnectAndFork();
  ASSERT_GE(peer, 0);
  std::atomic<bool> stop{false};
  // Once the server side is closed, sending on this connection fails. MSG_NOSIGNAL turns that into
  // a return value that ends the loop, where a SIGPIPE would end the test program.
  std::thread sender([&] {
    const char chunk[512] = {};
    while (!stop && send(peer, chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Returns by itself, the sender still going: the drain is bounded.
  ASSERT_EQ(ORBAOsCommIpShutdown(&Client), ORBA_ST_OK);
  stop = true;
  // The sender may be blocked inside send() with full buffers, where it cannot see the stop flag.
  // Shutting the socket down wakes it, so join() returns.
  shutdown(peer, SHUT_RDWR);
  sender.join();
  EXPECT_EQ(Client.Fd, -1);
}

TEST_F(CommIpTest, RejectClosesTheAcceptedConnection) {
  ASSERT_EQ(Listen(ORBAOsCommPortClass_Ipv6), ORBA_ST_OK);
  const int peer = ConnectTo(AF_INET6, "::1", Port);
  // ConnectAndFork is not used because it would move the accepted socket to Client; Reject needs
  // it still waiting in Listener.Fd.
  ASSERT_GE(peer, 0);
  PeerFds.push_back(peer);
  StatusCode st = ORBA_ST_NOTHING;
  for (int i = 0; i < 100 && st == ORBA_ST_NOTHING; ++i) st = ORBAOsCommIpServerForClientTest(&Listener);
  ASSERT_EQ(st, ORBA_ST_OK);
  ASSERT_GE(Listener.Fd, 0);
  ASSERT_EQ(ORBAOsCommIpServerClientReject(&Listener), ORBA_ST_OK);
  EXPECT_EQ(Listener.Fd, -1);
  EXPECT_GE(Listener.ListenFd, 0) << "the listener keeps listening";
  char c;
  // The rejected client reads an end of stream and not a connection error.
  EXPECT_EQ(read(peer, &c, 1), 0);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
