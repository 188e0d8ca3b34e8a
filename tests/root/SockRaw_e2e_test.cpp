// SockRaw_e2e_test.cpp -- the raw-socket medium end to end, on loopback and in network namespaces of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServerProcess.h"
#include "root/Netns.h"

namespace {

using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;
using tarmo_test::InNetns;
using namespace std::chrono_literals;

constexpr const char* kNeedsRoot = "needs root: packet sockets, raw ICMP and network namespaces; skipped here";

// The log text that shows the capture is running. Tests wait for it before they send, since
// earlier datagrams could be missed, and count it to show that a refused request opened nothing.
constexpr const char* kMonitorUp = "Monitoring socket created, bound and set to rcvall";

// A text that no other traffic on the machine carries.
std::string RunTag() {
  // The process id and 32 random bits, such as "4711-0badf00d". At most 20 characters, so the
  // buffer is ample.
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%d-%08x", static_cast<int>(getpid()), rd());
  return buf;
}

// Network byte order, as Datagram keeps its addresses, so the two compare without conversion.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// ------------------------------------------------------------ network namespaces

// Two namespaces joined by a veth pair: A has a second address that is not tapped.
struct TestNet : tarmo_test::NamedPair {
  // The tapped address of namespace A. kAddrA2 sits on the same interface, so its traffic passes
  // the same link and must be told apart by address alone.
  static constexpr const char* kAddrA = "10.77.0.1";
  static constexpr const char* kAddrA2 = "10.77.0.5";
  static constexpr const char* kAddrB = "10.77.0.2";

  TestNet() : NamedPair("sr", 'a', 'b') {}
  // kAddrA is given first; the test expects the server to list and tap this one and not kAddrA2.
  bool Create() { return NamedPair::Create({kAddrA, kAddrA2}, {kAddrB}); }
};

// ------------------------------------------------------------ traffic

int UdpSocket(const char* addr, uint16_t port) {
  // With port 0 the kernel picks a free port, which LocalPort() then tells. On a failed bind the
  // socket is closed and -1 returned.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = Ip(addr);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// In host byte order, ready for the helpers that convert it again themselves.
uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool UdpSend(int fd, const char* addr, uint16_t port, const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = Ip(addr);
  return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(text.size());
}

// The Internet checksum: the one's complement of the one's complement sum of big-endian 16-bit
// words. For an echo header 08 00 00 00 5A 5A 00 04 without data the sum is 0x625E and the result
// 0x9DA1.
uint16_t InetChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request with the text as its data; the kernel at addr answers it.
bool IcmpEchoSend(int rawFd, const char* addr, uint16_t seq, const std::string& text) {
  // All zero at first, which the checksum needs: its own field must be 0 while the sum is taken.
  std::vector<uint8_t> m(8 + text.size(), 0);
  // Type 8 is an echo request. The kernel's reply has type 0 and the same data, so only the type
  // tells the two apart in what is captured.
  m[0] = 8;
  m[4] = 0x5A;
  m[5] = 0x5A;
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  std::memcpy(m.data() + 8, text.data(), text.size());
  // Taken after everything else is filled in, since it covers the header and the text; a request
  // with a wrong sum would be dropped unanswered.
  const uint16_t ck = InetChecksum(m.data(), m.size());
  m[2] = static_cast<uint8_t>(ck >> 8);
  m[3] = static_cast<uint8_t>(ck);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = Ip(addr);
  return sendto(rawFd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(m.size());
}

// One TCP exchange: the client sends one text, the server side answers with another.
struct TcpExchange {
  // -1 stands for not opened. The destructor closes just the descriptors that are set, also when a
  // fatal assertion leaves the test half-way through the exchange.
  int Listener = -1;
  int Client = -1;
  int Accepted = -1;
  ~TcpExchange() {
    for (int fd : {Listener, Client, Accepted}) {
      if (fd >= 0) close(fd);
    }
  }
};

// The port stays 0, so the kernel chooses one and the caller asks LocalPort() for it.
int TcpListener(const char* addr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = Ip(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Returns once the kernel has completed the handshake, which needs only the listener's backlog.
// One thread can therefore connect first and accept afterwards.
int TcpConnect(const char* addr, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = Ip(addr);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ------------------------------------------------------------ what the analyser saw

struct Datagram {
  // The defaults are those of a frame that could not be decoded: with HeaderZero and Whole false,
  // it fails ExpectOnlyTheAddressAndNeverTheServer() and does not pass unnoticed.
  bool HeaderZero = false;
  bool Whole = false;  // the IPv4 total length is what came
  uint8_t Protocol = 0;
  uint32_t Src = 0, Dst = 0;  // network order
  uint16_t SrcPort = 0, DstPort = 0;
  // 0xFF when the datagram is not ICMP; CountPayload() uses the same value for "any type".
  uint8_t IcmpType = 0xFF;
  std::string Payload;  // behind the UDP, TCP or ICMP header
};

Datagram Decode(const VtqFrame& f) {
  Datagram d;
  const std::string data = f.Data();
  // 14 bytes of Ethernet header and the smallest IPv4 header; below 34 bytes the fields read next
  // would not all be there.
  if (data.size() < 14 + 20) return d;
  d.HeaderZero = data.compare(0, 14, std::string(14, '\0')) == 0;
  const auto* ip = reinterpret_cast<const uint8_t*>(data.data() + 14);
  const size_t len = data.size() - 14;
  // The header length is given in words of four bytes: a first byte of 0x45 makes 4 * 5 = 20.
  const size_t ihl = 4u * (ip[0] & 0x0F);
  d.Whole = (ip[0] >> 4) == 4 && static_cast<size_t>(ip[2] << 8 | ip[3]) == len;
  d.Protocol = ip[9];
  std::memcpy(&d.Src, ip + 12, 4);
  std::memcpy(&d.Dst, ip + 16, 4);
  const uint8_t* l4 = ip + ihl;
  // Zero if the IP header claims to reach the end of the data or beyond, which keeps the
  // subtraction from wrapping and the reads below from being made.
  const size_t l4len = len > ihl ? len - ihl : 0;
  // TCP and UDP both begin with the source and the destination port, so one piece of code serves
  // both.
  if ((d.Protocol == 6 || d.Protocol == 17) && l4len >= 4) {
    d.SrcPort = static_cast<uint16_t>(l4[0] << 8 | l4[1]);
    d.DstPort = static_cast<uint16_t>(l4[2] << 8 | l4[3]);
  }
  size_t hdr = 0;
  if (d.Protocol == 17) hdr = 8;
  if (d.Protocol == 1) hdr = 8;
  // The TCP header length is in the upper half of byte 12, also in words of four: 0x80 means 32
  // bytes, 12 of them options. Without this the options would count as payload and no text would
  // match.
  if (d.Protocol == 6 && l4len >= 13) hdr = 4u * (l4[12] >> 4);
  if (d.Protocol == 1 && l4len >= 1) d.IcmpType = l4[0];
  // Stays empty if nothing follows the header, as in a bare SYN or ACK.
  if (l4len > hdr) d.Payload.assign(reinterpret_cast<const char*>(l4 + hdr), l4len - hdr);
  return d;
}

// Reads data frames until `settle` passed without one, at most `limit` in all.
std::vector<Datagram> Collect(VtqClient& client, std::chrono::milliseconds settle, std::chrono::milliseconds limit,
                              int* otherFrames) {
  std::vector<Datagram> out;
  const auto end = tarmo_e2e::Clock::now() + limit;
  // Looked at between reads only, so steady traffic is cut off at the limit while a read already
  // begun may run a little past it.
  while (tarmo_e2e::Clock::now() < end) {
    std::optional<VtqFrame> f = client.ReadFrame(settle);
    if (!f) break;
    if (f->IsData() && f->Channel() == 0x80 && f->Kind() == 2) {
      out.push_back(Decode(*f));
    } else {
      // Counted and not dropped silently, so a test can demand that none came. The count is added
      // to, so the caller must start it at 0.
      ++*otherFrames;
    }
  }
  return out;
}

size_t CountPayload(const std::vector<Datagram>& seen, uint8_t protocol, const std::string& text,
                    uint8_t icmpType = 0xFF) {
  // The whole payload must equal the text. With icmpType left at 0xFF a request and its reply,
  // which carry the same data, would both count.
  size_t n = 0;
  for (const Datagram& d : seen) {
    if (d.Protocol == protocol && d.Payload == text && (icmpType == 0xFF || d.IcmpType == icmpType)) ++n;
  }
  return n;
}

// Every frame holds one whole IPv4 datagram of the tapped address behind 14
// zero bytes, and none belongs to the server's own connection.
void ExpectOnlyTheAddressAndNeverTheServer(const std::vector<Datagram>& seen, uint32_t addr, uint16_t serverPort) {
  for (const Datagram& d : seen) {
    EXPECT_TRUE(d.HeaderZero);
    EXPECT_TRUE(d.Whole);
    // Either end may be the tapped address, as both directions are captured. The conversion is for
    // the message only.
    EXPECT_TRUE(d.Src == addr || d.Dst == addr) << std::hex << ntohl(d.Src) << " -> " << ntohl(d.Dst);
    // The server sends what it captures over TCP. Were that connection captured too, every frame
    // sent would produce further segments to capture, without end.
    if (d.Protocol == 6) {
      EXPECT_NE(d.SrcPort, serverPort);
      EXPECT_NE(d.DstPort, serverPort);
    }
  }
}

// ------------------------------------------------------------ tests

TEST(SockRawE2e, LoopbackDeliversEachDatagramOfTheAddressOnceAndNeverTheServersOwn) {
  TARMO_SKIP_UNLESS_ROOT(kNeedsRoot);
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Transcript();
  ASSERT_NE(server.CountLines("    sockraw:lo"), 0u) << server.Transcript();
  // Log lines before this mark are left out of the later searches, so start-up output cannot
  // satisfy them.
  const size_t mark = server.LineCount();
  VtqClient client;
  ASSERT_TRUE(client.Open(server.Port(), "sockraw:lo")) << server.Transcript();
  // The traffic may begin only now; a datagram sent before the monitor is up would be missing
  // without any fault in the capture.
  ASSERT_NE(server.WaitForLine(kMonitorUp, 5s, mark), ServerProcess::kNotFound) << server.Transcript(mark);
  EXPECT_EQ(server.CountLines("(Host: 127.0.0.1,", mark), 1u);

  const std::string tag = RunTag();
  const int u1 = UdpSocket("127.0.0.1", 0);
  const int u2 = UdpSocket("127.0.0.1", 0);
  const int other1 = UdpSocket("127.0.0.2", 0);  // loopback, but another address
  const int other2 = UdpSocket("127.0.0.2", 0);
  const int icmp = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_TRUE(u1 >= 0 && u2 >= 0 && other1 >= 0 && other2 >= 0 && icmp >= 0);
  // 40 datagrams to each of the two addresses, and an echo for every fourth i, which makes 10
  // requests and 10 replies.
  constexpr int kCount = 40;
  std::vector<std::string> udp, untapped, echo;
  for (int i = 0; i < kCount; ++i) {
    udp.push_back("udp-" + tag + "-" + std::to_string(i));
    untapped.push_back("untapped-" + tag + "-" + std::to_string(i));
    ASSERT_TRUE(UdpSend(u1, "127.0.0.1", LocalPort(u2), udp.back()));
    ASSERT_TRUE(UdpSend(other1, "127.0.0.2", LocalPort(other2), untapped.back()));
    if (i % 4 == 0) {
      echo.push_back("echo-" + tag + "-" + std::to_string(i));
      ASSERT_TRUE(IcmpEchoSend(icmp, "127.0.0.1", static_cast<uint16_t>(i), echo.back()));
    }
    std::this_thread::sleep_for(1ms);
  }
  TcpExchange tcp;
  tcp.Listener = TcpListener("127.0.0.1");
  ASSERT_GE(tcp.Listener, 0);
  tcp.Client = TcpConnect("127.0.0.1", LocalPort(tcp.Listener));
  ASSERT_GE(tcp.Client, 0);
  // The connection is already waiting in the backlog, so this does not block.
  tcp.Accepted = accept4(tcp.Listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(tcp.Accepted, 0);
  const std::string ask = "tcp-ask-" + tag, answer = "tcp-answer-" + tag;
  ASSERT_EQ(send(tcp.Client, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
  ASSERT_EQ(send(tcp.Accepted, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));

  int otherFrames = 0;
  // Ends after 800 ms without a frame, which is how the test knows that duplicates or strays would
  // have come by now.
  const std::vector<Datagram> seen = Collect(client, 800ms, 10s, &otherFrames);
  EXPECT_EQ(otherFrames, 0);
  // Exactly one: on loopback a packet socket can see the same datagram twice, as it leaves and as
  // it arrives.
  for (const std::string& t : udp) EXPECT_EQ(CountPayload(seen, 17, t), 1u) << t;
  for (const std::string& t : untapped) EXPECT_EQ(CountPayload(seen, 17, t), 0u) << t;
  for (const std::string& t : echo) {
    EXPECT_EQ(CountPayload(seen, 1, t, 8), 1u) << "request " << t;
    EXPECT_EQ(CountPayload(seen, 1, t, 0), 1u) << "reply " << t;
  }
  EXPECT_EQ(CountPayload(seen, 6, ask), 1u);
  EXPECT_EQ(CountPayload(seen, 6, answer), 1u);
  ExpectOnlyTheAddressAndNeverTheServer(seen, Ip("127.0.0.1"), server.Port());
  // The tap's frames themselves went over the server's connection all along.
  EXPECT_GE(seen.size(), udp.size());
  EXPECT_FALSE(client.SawGarbage());
  for (int fd : {u1, u2, other1, other2, icmp}) close(fd);
}

// A collector the server dials captures the loopback that carries its own
// connection: the collector's port is left out like the listening one, so
// the frames sent to it never come back as captured segments (else each
// frame sent would be captured again, without end).
TEST(SockRawE2e, DialledCollectorCapturingItsOwnLinkNeverSeesThatConnection) {
  TARMO_SKIP_UNLESS_ROOT(kNeedsRoot);
  const int collector = TcpListener("127.0.0.1");
  ASSERT_GE(collector, 0);
  const uint16_t collectorPort = LocalPort(collector);
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--connect", "127.0.0.1:" + std::to_string(collectorPort)})) << server.Transcript();
  pollfd p{collector, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << server.Transcript();
  const int fd = accept4(collector, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t mark = server.LineCount();
  VtqClient served;
  served.Adopt(fd);
  ASSERT_TRUE(served.Handshake("sockraw:lo"));
  std::optional<VtqFrame> f = served.ReadFrame(5s);
  ASSERT_TRUE(f.has_value() && f->IsAck()) << server.Transcript(mark);
  f = served.ReadFrame(5s);
  ASSERT_TRUE(f.has_value() && f->IsDateTime()) << server.Transcript(mark);
  ASSERT_NE(server.WaitForLine(kMonitorUp, 5s, mark), ServerProcess::kNotFound) << server.Transcript(mark);

  const std::string tag = RunTag();
  const int u1 = UdpSocket("127.0.0.1", 0);
  const int u2 = UdpSocket("127.0.0.1", 0);
  ASSERT_TRUE(u1 >= 0 && u2 >= 0);
  constexpr int kCount = 20;
  std::vector<std::string> udp;
  for (int i = 0; i < kCount; ++i) {
    udp.push_back("dialled-" + tag + "-" + std::to_string(i));
    ASSERT_TRUE(UdpSend(u1, "127.0.0.1", LocalPort(u2), udp.back()));
    std::this_thread::sleep_for(1ms);
  }
  int otherFrames = 0;
  const std::vector<Datagram> seen = Collect(served, 800ms, 10s, &otherFrames);
  EXPECT_EQ(otherFrames, 0);
  for (const std::string& t : udp) EXPECT_EQ(CountPayload(seen, 17, t), 1u) << t;
  ExpectOnlyTheAddressAndNeverTheServer(seen, Ip("127.0.0.1"), collectorPort);
  ExpectOnlyTheAddressAndNeverTheServer(seen, Ip("127.0.0.1"), server.Port());
  EXPECT_FALSE(served.SawGarbage());
  for (int s : {u1, u2, collector}) close(s);
}

// The log says nothing; the analyser is told why.
TEST(SockRawE2e, ListedNameWithOneMoreCharacterIsRefusedWithoutALogLineWithItsReason) {
  TARMO_SKIP_UNLESS_ROOT(kNeedsRoot);
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Transcript();
  std::string name;
  for (const std::string& l : server.Lines()) {
    const size_t at = l.find("    sockraw:");
    if (at != std::string::npos && l.find("TARMOServerSockRaw") != std::string::npos) {
      // 12 is the length of the mark, four spaces and "sockraw:". The rest of the line is taken
      // untrimmed as the name.
      name = l.substr(at + 12);
      break;
    }
  }
  ASSERT_FALSE(name.empty()) << server.Transcript();
  // For "lo" these are "lox" and "lo ". The second shows that a trailing space is not stripped
  // before the name is compared.
  for (const std::string& config : {"sockraw:" + name + "x", "sockraw:" + name + " "}) {
    SCOPED_TRACE(config);
    const size_t mark = server.LineCount();
    VtqClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.Handshake(config));
    std::vector<VtqFrame> frames;
    EXPECT_TRUE(client.WaitClosed(5s, &frames));
    // The refusal is the only frame: no acknowledgement comes before it.
    ASSERT_EQ(frames.size(), 1u);
    // substr(8) drops "sockraw:", so the reason must repeat the name just as it was asked for, the
    // trailing space included.
    EXPECT_EQ(frames[0].NackText(), "No Medium opened, nowhere to read from: no interface " +
                                        config.substr(8) + " with an IPv4 address");
    // Waited for before the counts of zero below, which would otherwise pass merely because the
    // log had not been written yet.
    ASSERT_NE(server.WaitForLine("Closing connection & exit", 5s, mark), ServerProcess::kNotFound)
        << server.Transcript(mark);
    EXPECT_EQ(server.CountLines("TARMOServerSockRaw", mark), 0u) << server.Transcript(mark);
    EXPECT_EQ(server.CountLines("Connection successfully setup", mark), 0u);
    EXPECT_EQ(server.CountLines(kMonitorUp, mark), 0u);
  }
  // The name itself is taken.
  VtqClient ok;
  // The counterpart: the unchanged name opens, so the refusals above come from the added character
  // and not from the interface.
  EXPECT_TRUE(ok.Open(server.Port(), "sockraw:" + name)) << server.Transcript();
}

TEST(SockRawE2e, PrivateNamespaceDeliversBothDirectionsOfTheAddressOnce) {
  TARMO_SKIP_UNLESS_ROOT(kNeedsRoot);
  TestNet net;
  ASSERT_TRUE(net.Create()) << "network set-up failed at: " << net.Failed;
  ServerProcess server;  // goes before the namespaces do
  bool started = false;
  // InNetns() only tells whether the namespace was entered, so the result of the start is carried
  // out in a variable and checked on its own.
  ASSERT_TRUE(InNetns(net.NsA, [&] { started = server.Start(); }));
  ASSERT_TRUE(started) << server.Transcript();
  EXPECT_EQ(server.CountLines("    sockraw:" + net.IfA), 1u) << server.Transcript();
  EXPECT_EQ(server.CountLinesWithAll({"TARMOServerSockRaw", std::string(", veth has IPv4 ") + TestNet::kAddrA}), 1u)
      << server.Transcript();

  // The analyser reaches the server over the tapped link itself.
  const size_t mark = server.LineCount();
  VtqClient client;
  // Set before Open(), since the server listens inside namespace A and is reached there by the
  // tapped address.
  client.Ipv4TargetSet(Ip(TestNet::kAddrA));
  bool opened = false;
  // The connection runs from B to the tapped address, so its own segments cross the captured link,
  // the hardest case for leaving them out. Once made, the socket stays in B's namespace and can be
  // read from outside it.
  ASSERT_TRUE(InNetns(net.NsB, [&] { opened = client.Open(server.Port(), "sockraw:" + net.IfA); }));
  ASSERT_TRUE(opened) << server.Transcript(mark);
  ASSERT_NE(server.WaitForLine(kMonitorUp, 5s, mark), ServerProcess::kNotFound) << server.Transcript(mark);
  EXPECT_EQ(server.CountLines(std::string("(Host: ") + TestNet::kAddrA + ",", mark), 1u);

  // Declared out here because a socket belongs to the namespace it was created in: it is made
  // inside InNetns() and used afterwards from the test's own.
  int ua = -1, ua2 = -1, ub = -1, icmpB = -1;
  TcpExchange tcp;
  ASSERT_TRUE(InNetns(net.NsA, [&] {
    ua = UdpSocket(TestNet::kAddrA, 40001);
    ua2 = UdpSocket(TestNet::kAddrA2, 40005);
    tcp.Listener = TcpListener(TestNet::kAddrA);
  }));
  ASSERT_TRUE(InNetns(net.NsB, [&] {
    ub = UdpSocket(TestNet::kAddrB, 40002);
    icmpB = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    // The listener must exist first, as its port was chosen by the kernel. If it failed, no
    // connect is tried and the check below reports it.
    tcp.Client = tcp.Listener >= 0 ? TcpConnect(TestNet::kAddrA, LocalPort(tcp.Listener)) : -1;
  }));
  ASSERT_TRUE(ua >= 0 && ua2 >= 0 && ub >= 0 && icmpB >= 0 && tcp.Listener >= 0 && tcp.Client >= 0);
  tcp.Accepted = accept4(tcp.Listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(tcp.Accepted, 0);

  const std::string tag = RunTag();
  // 30 rounds of four datagrams, of which the 60 to or from kAddrA must come and the 60 of kAddrA2
  // must not. Every third round adds an echo: 10 requests and 10 replies.
  constexpr int kCount = 30;
  std::vector<std::string> toA, fromA, toA2, fromA2, echo;
  for (int i = 0; i < kCount; ++i) {
    const std::string n = tag + "-" + std::to_string(i);
    toA.push_back("to-a-" + n);
    fromA.push_back("from-a-" + n);
    toA2.push_back("to-a2-" + n);
    fromA2.push_back("from-a2-" + n);
    ASSERT_TRUE(UdpSend(ub, TestNet::kAddrA, 40001, toA.back()));
    ASSERT_TRUE(UdpSend(ua, TestNet::kAddrB, 40002, fromA.back()));
    ASSERT_TRUE(UdpSend(ub, TestNet::kAddrA2, 40005, toA2.back()));
    // Leaves by the same interface and for the same port of B as the datagram from kAddrA, so only
    // the source address sets it apart.
    ASSERT_TRUE(UdpSend(ua2, TestNet::kAddrB, 40002, fromA2.back()));
    if (i % 3 == 0) {
      echo.push_back("echo-" + n);
      // Sent from B, so the request arrives at the tapped address and the kernel's reply leaves
      // it: both directions of ICMP in one step.
      ASSERT_TRUE(IcmpEchoSend(icmpB, TestNet::kAddrA, static_cast<uint16_t>(i), echo.back()));
    }
    std::this_thread::sleep_for(1ms);
  }
  const std::string ask = "tcp-ask-" + tag, answer = "tcp-answer-" + tag;
  ASSERT_EQ(send(tcp.Client, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
  ASSERT_EQ(send(tcp.Accepted, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));

  int otherFrames = 0;
  const std::vector<Datagram> seen = Collect(client, 800ms, 10s, &otherFrames);
  EXPECT_EQ(otherFrames, 0);
  for (const std::string& t : toA) EXPECT_EQ(CountPayload(seen, 17, t), 1u) << t;
  for (const std::string& t : fromA) EXPECT_EQ(CountPayload(seen, 17, t), 1u) << t;
  // None may appear, though these crossed the tapped interface: the capture goes by address and
  // not by interface.
  for (const std::string& t : toA2) EXPECT_EQ(CountPayload(seen, 17, t), 0u) << t;
  for (const std::string& t : fromA2) EXPECT_EQ(CountPayload(seen, 17, t), 0u) << t;
  for (const std::string& t : echo) {
    EXPECT_EQ(CountPayload(seen, 1, t, 8), 1u) << "request " << t;
    EXPECT_EQ(CountPayload(seen, 1, t, 0), 1u) << "reply " << t;
  }
  EXPECT_EQ(CountPayload(seen, 6, ask), 1u);
  EXPECT_EQ(CountPayload(seen, 6, answer), 1u);
  // Checks the frames not counted above as well, such as bare TCP acknowledgements, for a foreign
  // address or the server's port.
  ExpectOnlyTheAddressAndNeverTheServer(seen, Ip(TestNet::kAddrA), server.Port());
  EXPECT_FALSE(client.SawGarbage());
  for (int fd : {ua, ua2, ub, icmpB}) close(fd);
}

}  // namespace
