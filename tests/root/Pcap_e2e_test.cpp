// Pcap_e2e_test.cpp -- capture through the system libpcap on a veth pair and on loop-back in a private network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "e2e/ServerProcess.h"
#include "media/capture/PcapPort.h"
#include "root/Netns.h"

using namespace std::chrono_literals;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;
using tarmo_test::Shell;

namespace {

constexpr uint16_t kEtherTypeTest = 0x88B5;  // local experimental EtherType: passes no default filter

// A private network namespace for one test (tarmo_test::PrivateNetns) with a
// veth pair A-B: A has 10.201.0.1/24; the address 10.201.0.2 is bound
// statically to B's hardware address, so datagrams to it leave A and arrive
// at B without any ARP.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARMO_SKIP_UNLESS_ROOT("capture tests need root (network namespaces, packet capture)");
    std::string failed;
    ASSERT_TRUE(ns_.Enter(&failed)) << failed;
    // Unique per run, so a failure report names links that cannot be confused.
    const std::string tag = std::to_string(getpid() % 100000);
    ASSERT_TRUE(pair_.Make("tpa" + tag, "tpb" + tag, "10.201.0", &failed)) << failed;
  }

  void TearDown() override {
    std::string failed;
    EXPECT_TRUE(ns_.Leave(&failed)) << failed;
  }

  // Sends datagrams from A to 10.201.0.2:port; returns the payloads sent.
  static std::vector<std::string> SendUdp(uint16_t port, int count, const std::string& tag,
                                          const char* dst = "10.201.0.2") {
    std::vector<std::string> sent;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, dst, &to.sin_addr);
    for (int i = 0; i < count; ++i) {
      std::string payload = tag + "-" + std::to_string(i) + std::string(static_cast<size_t>(i * 37), 'p');
      EXPECT_EQ(sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(payload.size()));
      sent.push_back(payload);
    }
    close(s);
    return sent;
  }

  // Sends one raw Ethernet frame of the test's EtherType out of A.
  void SendRawFrame(const std::string& payload) {
    const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex(pair_.A.c_str()));
    to.sll_halen = 6;
    std::vector<uint8_t> frame(14);
    unsigned mac[6];
    ASSERT_EQ(std::sscanf(pair_.MacB.c_str(), "%x:%x:%x:%x:%x:%x", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]), 6);
    for (int i = 0; i < 6; ++i) {
      frame[i] = static_cast<uint8_t>(mac[i]);
      frame[6 + i] = static_cast<uint8_t>(0x02 + i);
    }
    frame[12] = kEtherTypeTest >> 8;
    frame[13] = kEtherTypeTest & 0xFF;
    frame.insert(frame.end(), payload.begin(), payload.end());
    ASSERT_EQ(sendto(s, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(frame.size()));
    close(s);
  }

  // Sends one Ethernet frame out of A to B, tagged with VLAN 5, of this inner
  // EtherType; without the VLAN driver, as the tag is only bytes on the wire.
  void SendTaggedFrame(uint16_t etherType, const std::string& payload) {
    std::string tag = {static_cast<char>(0x81), 0x00, 0x00, 0x05, static_cast<char>(etherType >> 8),
                       static_cast<char>(etherType & 0xFF)};
    SendEthernet(tag + payload);
  }

  // An IPv4 datagram of protocol UDP or TCP from 10.201.0.1 to 10.201.0.2:port
  // (checksums left 0: the capture reads no further than the ports).
  static std::string Ipv4Datagram(uint8_t protocol, uint16_t port, const std::string& payload) {
    const size_t l4 = protocol == IPPROTO_TCP ? 20 : 8;
    std::string d(20 + l4, '\0');
    const size_t total = d.size() + payload.size();
    d[0] = 0x45;
    d[2] = static_cast<char>(total >> 8);
    d[3] = static_cast<char>(total & 0xFF);
    d[8] = 64;
    d[9] = static_cast<char>(protocol);
    const uint8_t addrs[8] = {10, 201, 0, 1, 10, 201, 0, 2};
    std::memcpy(&d[12], addrs, 8);
    d[20] = static_cast<char>(0x9c);  // source port 40000
    d[21] = 0x40;
    d[22] = static_cast<char>(port >> 8);
    d[23] = static_cast<char>(port & 0xFF);
    if (protocol == IPPROTO_TCP) {
      d[32] = 0x50;  // header of 20 bytes
      d[33] = 0x18;  // PSH, ACK
    } else {
      d[24] = static_cast<char>((8 + payload.size()) >> 8);
      d[25] = static_cast<char>((8 + payload.size()) & 0xFF);
    }
    return d + payload;
  }

  // Sends the bytes after the two addresses out of A to B's address.
  void SendEthernet(const std::string& afterAddresses) {
    const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex(pair_.A.c_str()));
    to.sll_halen = 6;
    std::string frame(12, '\0');
    unsigned mac[6];
    ASSERT_EQ(std::sscanf(pair_.MacB.c_str(), "%x:%x:%x:%x:%x:%x", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]), 6);
    for (int i = 0; i < 6; ++i) {
      frame[i] = static_cast<char>(mac[i]);
      frame[6 + i] = static_cast<char>(0x02 + i);
    }
    frame += afterAddresses;
    ASSERT_EQ(sendto(s, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(frame.size()));
    close(s);
  }

  tarmo_test::PrivateNetns ns_;
  tarmo_test::VethPair pair_;
};

// An independent witness: every frame that B receives, as the kernel hands it
// to a packet socket.
class FrameWitness {
 public:
  explicit FrameWitness(const std::string& ifname) {
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FrameWitness() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  // Incoming frames collected until nothing came for the quiet time.
  std::vector<std::string> Incoming(std::chrono::milliseconds quiet = 300ms) {
    std::vector<std::string> out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      char buf[70000];
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0 && from.sll_pkttype != PACKET_OUTGOING) out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// The UDP payload of an IPv4/UDP Ethernet frame to port, or nothing.
std::optional<std::string> UdpPayload(const std::string& frame, uint16_t port) {
  if (frame.size() < 14 + 20 + 8 || static_cast<uint8_t>(frame[12]) != 0x08 || frame[13] != 0x00) return std::nullopt;
  const auto* ip = reinterpret_cast<const uint8_t*>(frame.data() + 14);
  const size_t ihl = (ip[0] & 0x0F) * 4u;
  if (ip[9] != IPPROTO_UDP || frame.size() < 14 + ihl + 8) return std::nullopt;
  const auto* udp = ip + ihl;
  if ((udp[2] << 8 | udp[3]) != port) return std::nullopt;
  return frame.substr(14 + ihl + 8);
}

// True when an IPv4/TCP frame has this port at either end.
bool IsTcpWithPort(const std::string& frame, uint16_t port) {
  if (frame.size() < 14 + 20 + 20 || static_cast<uint8_t>(frame[12]) != 0x08 || frame[13] != 0x00) return false;
  const auto* ip = reinterpret_cast<const uint8_t*>(frame.data() + 14);
  const size_t ihl = (ip[0] & 0x0F) * 4u;
  if (ip[9] != IPPROTO_TCP) return false;
  const auto* tcp = ip + ihl;
  return (tcp[0] << 8 | tcp[1]) == port || (tcp[2] << 8 | tcp[3]) == port;
}

// Data frames until nothing more came for the quiet time.
std::vector<VtqFrame> DataFrames(VtqClient& c, std::chrono::milliseconds quiet = 700ms) {
  std::vector<VtqFrame> out;
  while (std::optional<VtqFrame> f = c.ReadFrame(quiet)) {
    if (f->IsData()) out.push_back(*f);
  }
  return out;
}

constexpr const char* kNoMedium = "No Medium opened, nowhere to read from";

// The default filter as the server compiles it for its port.
std::string DefaultFilter(uint16_t port) {
  const std::string choice = "arp || ether proto 0x88b8 || ( ip && ( icmp || igmp ) ) || icmp6 || udp || ( tcp && not "
                             "tcp port " + std::to_string(port) + " )";
  return choice + " || ( vlan && ( " + choice + " ) )";
}

// The frames until the connection closed: true when it closed.
bool FramesUntilClosed(VtqClient& c, std::vector<VtqFrame>* frames) { return c.WaitClosed(5s, frames); }

// Whether frame holds text anywhere.
bool Holds(const VtqFrame& f, const std::string& text) { return f.Data().find(text) != std::string::npos; }

// The EtherType at offset 12.
uint16_t EtherType(const std::string& frame) {
  return frame.size() < 14 ? 0 : static_cast<uint16_t>(static_cast<uint8_t>(frame[12]) << 8 | static_cast<uint8_t>(frame[13]));
}

// ---- The capture port on the real library ----------------------------------

class PcapPortRoot : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ORBAOsCommPcapIsAvailable()) << "the system libpcap must be installed";
    std::memset(&port_, 0, sizeof port_);
    ORBAOsCommPcapInit(&port_);
  }
  void TearDown() override {
    if (port_.pPcap != nullptr) (void)ORBAOsCommPcapShutdown(&port_);
    NetnsTest::TearDown();
  }
  PcapPort port_{};
};

TEST_F(PcapPortRoot, ReadOnAQuietInterfaceReturnsAfterTheTimeOut) {
  // Nothing passes this filter, so the kernel hands the reader nothing at all.
  ASSERT_EQ(ORBAOsCommPcapBpfStringSet(&port_, "udp port 9"), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommPcapStart(&port_, pair_.B.c_str()), ORBA_ST_OK);
  std::vector<uint32_t> words(70000);
  for (int i = 0; i < 5; ++i) {
    auto read = std::async(std::launch::async, [&] {
      uint32_t len = 77;
      ORBATimComb t{};
      const auto start = std::chrono::steady_clock::now();
      const StatusCode st = ORBAOsCommPcapRecv(&port_, words.data(), &len, &t, 65600);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::printf("idle read %d: %lld ms\n", i, static_cast<long long>(ms.count()));
      return std::make_pair(st, len);
    });
    // A generous bound: the read must come back at all, not block until a packet.
    ASSERT_EQ(read.wait_for(3s), std::future_status::ready) << "a read on an idle interface blocked";
    const auto [st, len] = read.get();
    EXPECT_EQ(st, ORBA_ST_NOTHING);
    EXPECT_EQ(len, 0u);
  }
}

TEST_F(PcapPortRoot, DeliversTheFramesAsTheKernelSawThem) {
  FrameWitness witness(pair_.B);
  ASSERT_TRUE(witness.Ok());
  ASSERT_EQ(ORBAOsCommPcapBpfStringSet(&port_, "udp port 40001"), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommPcapStart(&port_, pair_.B.c_str()), ORBA_ST_OK);
  const time_t before = time(nullptr);
  const std::vector<std::string> sent = SendUdp(40001, 4, "port");
  SendUdp(40002, 2, "other");
  std::vector<std::string> seen;
  for (const std::string& f : witness.Incoming()) {
    if (UdpPayload(f, 40001)) seen.push_back(f);
  }
  ASSERT_EQ(seen.size(), sent.size());

  std::vector<std::string> got;
  std::vector<uint32_t> words(70000);
  for (int tries = 0; tries < 40 && got.size() < sent.size() + 1; ++tries) {
    uint32_t len = 0;
    ORBATimComb t{};
    const StatusCode st = ORBAOsCommPcapRecv(&port_, words.data(), &len, &t, 65600);
    if (st == ORBA_ST_NOTHING) continue;
    ASSERT_EQ(st, ORBA_ST_OK);
    std::string bytes;
    for (uint32_t i = 0; i < len; ++i) {
      ASSERT_LT(words[i], 0x100u);
      bytes.push_back(static_cast<char>(words[i]));
    }
    EXPECT_GE(t.Rtc.Sec, before - 1);
    EXPECT_LE(t.Rtc.Sec, time(nullptr) + 1);
    got.push_back(bytes);
  }
  EXPECT_EQ(got, seen);
}

TEST_F(PcapPortRoot, UnknownDeviceCannotBeStarted) {
  EXPECT_EQ(ORBAOsCommPcapStart(&port_, "tarmo-nosuch0"), ORBA_ST_OS_ERROR);
  EXPECT_EQ(port_.pPcap, nullptr);
}

TEST_F(PcapPortRoot, InterfaceListShowsAddressAndAlias) {
  ASSERT_TRUE(Shell("ip link set dev " + pair_.A + " alias 'tarmo test tap'"));
  ORBAOsCommNetIface recs[kORBANetIfaceCapacity];
  uint32_t count = kORBANetIfaceCapacity;
  ASSERT_EQ(ORBAOsCommPcapNetInterfacesGet(&count, recs), ORBA_ST_OK);
  bool foundA = false;
  bool foundB = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (pair_.A == recs[i].Name) {
      foundA = true;
      EXPECT_STREQ(recs[i].Ipv4Addrs, "10.201.0.1");
      EXPECT_STREQ(recs[i].Ipv6Addrs, "");
      EXPECT_STREQ(recs[i].FriendlyName, "tarmo test tap");
    }
    if (pair_.B == recs[i].Name) {
      foundB = true;
      EXPECT_STREQ(recs[i].Ipv4Addrs, "");
      EXPECT_STREQ(recs[i].FriendlyName, "");
    }
  }
  EXPECT_TRUE(foundA);
  EXPECT_TRUE(foundB);
}

// ---- The server, tapped by an analyser ---------------------------------------

class PcapServerRoot : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Server.Start()) << Server.Transcript();
  }
  void TearDown() override {
    Server.Stop();
    if (HasFailure()) std::printf("%s", Server.Transcript().c_str());
    NetnsTest::TearDown();
  }
  ServerProcess Server;
};

TEST_F(PcapServerRoot, StartupListsTheInterfacesWithExamples) {
  ASSERT_NE(Server.WaitForLine("TARMOPcapList(): Bpf filter string examples", 5s), ServerProcess::kNotFound);
  // The library is named as it was loaded.
  EXPECT_EQ(Server.CountLines("ORBAOsCommPcapLibraryLoad(): Using libpcap.so.1 \"libpcap") +
                Server.CountLines("ORBAOsCommPcapLibraryLoad(): Using libpcap.so.0.8 \"libpcap"),
            1u)
      << Server.Transcript();
  EXPECT_EQ(Server.CountLines("Wpcap.dll"), 0u);
  size_t listedA = 0;
  size_t listedB = 0;
  for (const std::string& l : Server.Lines()) {
    const auto endsWith = [&l](const std::string& t) {
      return l.size() >= t.size() && l.compare(l.size() - t.size(), t.size(), t) == 0;
    };
    listedA += endsWith(std::string("INFO   ") + "     pcap:" + pair_.A) ? 1 : 0;
    listedB += endsWith(std::string("INFO   ") + "     pcap:" + pair_.B) ? 1 : 0;
  }
  EXPECT_EQ(listedA, 1u);
  EXPECT_EQ(listedB, 1u);
  EXPECT_EQ(Server.CountLinesWithAll(std::vector<std::string>{"TARMOServerPcap", "  ,  has IPv4 10.201.0.1"}), 1u);
  EXPECT_EQ(Server.CountLines("TARMOPcapList(): "), 2u);  // the count and the examples
}

TEST_F(PcapServerRoot, UserFilterDeliversExactlyTheTestsDatagrams) {
  FrameWitness witness(pair_.B);
  ASSERT_TRUE(witness.Ok());
  VtqClient c;
  ASSERT_TRUE(c.Open(Server.Port(), "pcap:" + pair_.B + ":bpf=\"udp port 40001\"")) << Server.Transcript();
  const std::string port = std::to_string(Server.Port());
  ASSERT_NE(Server.WaitForLine("    Used BPF filter string: \"( udp port 40001 ) && not tcp port " + port +
                                   " && not ( vlan && tcp port " + port + " )\"",
                               5s),
            ServerProcess::kNotFound)
      << Server.Transcript();
  // The first read pass opens the device; give it the moment it takes.
  std::this_thread::sleep_for(300ms);
  const std::vector<std::string> sent = SendUdp(40001, 5, "mine");
  SendUdp(40002, 3, "noise");
  SendRawFrame("not ip at all");
  std::vector<std::string> seen;
  for (const std::string& f : witness.Incoming()) {
    if (UdpPayload(f, 40001)) seen.push_back(f);
  }
  ASSERT_EQ(seen.size(), sent.size());

  const std::vector<VtqFrame> frames = DataFrames(c);
  ASSERT_EQ(frames.size(), sent.size());
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].Channel(), 0x80);
    EXPECT_EQ(frames[i].Kind(), 2);
    EXPECT_EQ(frames[i].Data(), seen[i]) << "frame " << i;
    EXPECT_EQ(UdpPayload(frames[i].Data(), 40001).value_or(""), sent[i]);
    EXPECT_LE(frames[i].Seconds(), now + 1);
    EXPECT_GE(frames[i].Seconds() + 5, now);
    EXPECT_LT(frames[i].Milliseconds(), 1000);
  }
  c.Close();
  ASSERT_NE(Server.WaitForLine("TARMOPcapClose(): Pcap device \"" + pair_.B + "\" statistics: ", 5s),
            ServerProcess::kNotFound);
  EXPECT_EQ(Server.CountLinesWithAll(std::vector<std::string>{"TARMOPcapClose(): Pcap device",
                                               "statistics: 5 packets received, 0 dropped by the kernel"}),
            1u);
}

TEST_F(PcapServerRoot, DefaultFilterNeverDeliversTheServersOwnConnection) {
  // A TCP peer of the test's own on loop-back: its segments must come through.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t alen = sizeof at;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &alen), 0);
  const uint16_t otherPort = ntohs(at.sin_port);

  VtqClient c;
  ASSERT_TRUE(c.Open(Server.Port(), "pcap:lo")) << Server.Transcript();
  ASSERT_NE(Server.WaitForLine("    Used BPF filter string: \"" + DefaultFilter(Server.Port()) + "\"", 5s),
            ServerProcess::kNotFound)
      << Server.Transcript();
  std::this_thread::sleep_for(300ms);

  const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(send(peer, "hello", 5, 0), 5);
  const std::vector<std::string> sent = SendUdp(40003, 3, "lo", "127.0.0.1");

  // Every frame delivered makes the server send on its own connection: if the
  // filter let those segments through, they would come back without end.
  const std::vector<VtqFrame> frames = DataFrames(c, 1000ms);
  size_t own = 0;
  size_t otherTcp = 0;
  std::vector<std::string> udp;
  for (const VtqFrame& f : frames) {
    EXPECT_EQ(f.Channel(), 0x80);
    EXPECT_EQ(f.Kind(), 2);
    own += IsTcpWithPort(f.Data(), Server.Port()) ? 1 : 0;
    otherTcp += IsTcpWithPort(f.Data(), otherPort) ? 1 : 0;
    if (std::optional<std::string> p = UdpPayload(f.Data(), 40003)) udp.push_back(*p);
  }
  EXPECT_EQ(own, 0u);
  EXPECT_GE(otherTcp, 4u);  // handshake, data and its acknowledgement
  EXPECT_EQ(udp, sent);
  EXPECT_LT(frames.size(), 40u);
  close(accepted);
  close(peer);
  close(listener);
}

// A capture of something else than the analyser asked for is no answer: the
// filter is refused with the compiler's words, and nothing is captured.
TEST_F(PcapServerRoot, FilterThatDoesNotCompileIsRefusedWithTheCompilersWords) {
  const size_t from = Server.LineCount();
  VtqClient c;
  ASSERT_TRUE(c.Open(Server.Port(), "pcap:lo:bpf=\"udp prt 53\"")) << Server.Transcript();
  std::vector<VtqFrame> frames;
  ASSERT_TRUE(FramesUntilClosed(c, &frames)) << Server.Transcript(from);
  ASSERT_EQ(frames.size(), 1u) << Server.Transcript(from);
  EXPECT_EQ(frames[0].NackText(), std::string(kNoMedium) + ": filter \"udp prt 53\": syntax error");
  EXPECT_EQ(Server.CountLines("ORBAOsCommPcapBpfSet(): pcap_compile(\"( udp prt 53 ) && not tcp port ", from), 1u)
      << Server.Transcript(from);
  EXPECT_EQ(Server.CountLines("TARMOPcapOpen(): No BPF filter installed; Pcap device \"lo\" closed", from), 1u);
  EXPECT_EQ(Server.CountLines("Used BPF filter string", from), 0u);
  EXPECT_EQ(Server.CountLines("default filter", from), 0u);
}

// The client's filter is kept from the server's own connection: "tcp" on the
// loop-back would otherwise capture each frame sent, and its copy, without end.
TEST_F(PcapServerRoot, ClientFilterOnTheLoopbackDoesNotFeedItself) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t alen = sizeof at;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &alen), 0);
  const uint16_t otherPort = ntohs(at.sin_port);

  VtqClient c;
  ASSERT_TRUE(c.Open(Server.Port(), "pcap:lo:bpf=\"tcp\"")) << Server.Transcript();
  const std::string port = std::to_string(Server.Port());
  ASSERT_NE(Server.WaitForLine("    Used BPF filter string: \"( tcp ) && not tcp port " + port +
                                   " && not ( vlan && tcp port " + port + " )\"",
                               5s),
            ServerProcess::kNotFound)
      << Server.Transcript();
  std::this_thread::sleep_for(300ms);
  const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(send(peer, "hello", 5, 0), 5);

  // The analyser reads for a second: what comes stays small.
  std::vector<VtqFrame> frames;
  size_t bytes = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    if (std::optional<VtqFrame> f = c.ReadFrame(100ms); f && f->IsData()) {
      bytes += f->Data().size();
      frames.push_back(*f);
    }
  }
  size_t own = 0;
  size_t otherTcp = 0;
  for (const VtqFrame& f : frames) {
    own += IsTcpWithPort(f.Data(), Server.Port()) ? 1 : 0;
    otherTcp += IsTcpWithPort(f.Data(), otherPort) ? 1 : 0;
  }
  EXPECT_EQ(own, 0u);
  EXPECT_GE(otherTcp, 4u);  // handshake, data and its acknowledgement
  EXPECT_LT(frames.size(), 40u);
  EXPECT_LT(bytes, 4000u);
  close(accepted);
  close(peer);
  close(listener);
}

// IPv6 is taken as IPv4 is: UDP and ICMPv6 over ::1.
TEST_F(PcapServerRoot, DefaultFilterTakesIpv6OverTheLoopback) {
  VtqClient c;
  ASSERT_TRUE(c.Open(Server.Port(), "pcap:lo")) << Server.Transcript();
  ASSERT_NE(Server.WaitForLine("Used BPF filter string", 5s), ServerProcess::kNotFound) << Server.Transcript();
  std::this_thread::sleep_for(300ms);
  const int u = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(u, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(40006);
  to.sin6_addr = in6addr_loopback;
  const std::string payload = "tarmo-ipv6-udp";
  ASSERT_EQ(sendto(u, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(payload.size()))
      << "IPv6 on the loop-back: " << std::strerror(errno);
  close(u);
  const int icmp = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  ASSERT_GE(icmp, 0);
  const std::string echo = std::string("\x80\x00\x00\x00\x12\x34\x00\x01", 8) + "tarmo-ipv6-echo";
  to.sin6_port = 0;
  ASSERT_EQ(sendto(icmp, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(echo.size()));
  close(icmp);

  size_t udp = 0;
  size_t echoes = 0;
  size_t unreachable = 0;
  for (const VtqFrame& f : DataFrames(c)) {
    const std::string& d = f.Data();
    if (EtherType(d) != 0x86DD || d.size() < 14 + 40) continue;
    const uint8_t next = static_cast<uint8_t>(d[14 + 6]);
    udp += next == IPPROTO_UDP && Holds(f, payload) ? 1 : 0;
    // No one listens on the port: the kernel's ICMPv6 answer quotes the datagram.
    unreachable += next == IPPROTO_ICMPV6 && Holds(f, payload) ? 1 : 0;
    echoes += next == IPPROTO_ICMPV6 && Holds(f, "tarmo-ipv6-echo") ? 1 : 0;
  }
  EXPECT_EQ(udp, 1u);
  EXPECT_EQ(unreachable, 1u);
  EXPECT_EQ(echoes, 2u);  // the request and the kernel's reply
}

// GOOSE and the rest usually come tagged: frames of VLAN 5 sent out of A
// arrive at B as they were sent, tag and all, and pass as untagged ones do;
// the server's own port and other kinds stay out, tagged or not.
TEST_F(PcapServerRoot, DefaultFilterTakesVlanTaggedFrames) {
  VtqClient c;
  ASSERT_TRUE(c.Open(Server.Port(), "pcap:" + pair_.B)) << Server.Transcript();
  ASSERT_NE(Server.WaitForLine("Used BPF filter string", 5s), ServerProcess::kNotFound) << Server.Transcript();
  std::this_thread::sleep_for(300ms);
  SendTaggedFrame(0x0800, Ipv4Datagram(IPPROTO_UDP, 40007, "tarmo-tagged-udp"));
  SendTaggedFrame(0x88B8, "tarmo-tagged-goose");
  SendTaggedFrame(0x0800, Ipv4Datagram(IPPROTO_TCP, Server.Port(), "tarmo-tagged-own"));
  SendTaggedFrame(kEtherTypeTest, "tarmo-tagged-other");
  std::set<std::string> seen;
  for (const VtqFrame& f : DataFrames(c)) {
    if (EtherType(f.Data()) != 0x8100) continue;
    for (const char* text : {"tarmo-tagged-udp", "tarmo-tagged-goose", "tarmo-tagged-own", "tarmo-tagged-other"}) {
      if (Holds(f, text)) seen.insert(text);
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"tarmo-tagged-udp", "tarmo-tagged-goose"}));
}

// The client's own filter, even one that asks for tagged frames, never takes
// the server's own port in them.
TEST_F(PcapServerRoot, ClientFilterOfTaggedFramesLeavesOutTheServersOwnPort) {
  for (const char* filter : {"vlan", "vlan or tcp"}) {
    SCOPED_TRACE(filter);
    VtqClient c;
    ASSERT_TRUE(c.Open(Server.Port(), "pcap:" + pair_.B + ":bpf=\"" + filter + "\"")) << Server.Transcript();
    const size_t from = Server.LineCount();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(Server.CountLines("Used BPF filter string: \"( " + std::string(filter) + " ) && not tcp port "), 1u)
        << Server.Transcript();
    SendTaggedFrame(0x0800, Ipv4Datagram(IPPROTO_UDP, 40008, "tarmo-tagged-udp"));
    SendTaggedFrame(0x0800, Ipv4Datagram(IPPROTO_TCP, Server.Port(), "tarmo-tagged-own"));
    SendTaggedFrame(0x0800, Ipv4Datagram(IPPROTO_TCP, 40009, "tarmo-tagged-tcp"));
    std::set<std::string> seen;
    for (const VtqFrame& f : DataFrames(c)) {
      for (const char* text : {"tarmo-tagged-udp", "tarmo-tagged-own", "tarmo-tagged-tcp"}) {
        if (Holds(f, text)) seen.insert(text);
      }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"tarmo-tagged-udp", "tarmo-tagged-tcp"})) << Server.Transcript(from);
    c.Close();
    ASSERT_NE(Server.WaitForLine("statistics:", 5s, from), ServerProcess::kNotFound);
  }
}

// Their frames are no Ethernet frames; the D-Bus and Bluetooth monitors would
// show local traffic besides.
TEST_F(PcapServerRoot, DevicesThatAreNotEthernetAreNeitherListedNorServed) {
  ASSERT_NE(Server.WaitForLine("TARMOPcapList(): Bpf filter string examples", 5s), ServerProcess::kNotFound);
  const auto listed = [this](const std::string& name) {
    size_t n = 0;
    for (const std::string& l : Server.Lines()) {
      const std::string t = "INFO        pcap:" + name;
      n += l.size() >= t.size() && l.compare(l.size() - t.size(), t.size(), t) == 0 ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(listed("lo"), 1u);
  EXPECT_EQ(listed(pair_.B), 1u);
  for (const char* name : {"any", "nflog", "nfqueue", "dbus-system", "dbus-session", "bluetooth-monitor"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(listed(name), 0u) << Server.Transcript();
  }
  for (const char* name : {"any", "nflog"}) {
    SCOPED_TRACE(name);
    const size_t from = Server.LineCount();
    VtqClient c;
    ASSERT_TRUE(c.Connect(Server.Port()));
    ASSERT_TRUE(c.Handshake(std::string("pcap:") + name));
    std::vector<VtqFrame> frames;
    EXPECT_TRUE(c.WaitClosed(5s, &frames));
    // Refused as an unknown device: no ACK, the NACK of a medium that cannot be opened.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].NackText(), std::string(kNoMedium) + ": no such interface " + name);
    EXPECT_EQ(Server.CountLines("Pcap device \"" + std::string(name) + "\" opened", from), 0u);
  }
}

// An interface that is not there is a medium that cannot be opened: no ACK,
// its NACK with the reason. A name too long is refused without a word.
TEST_F(PcapServerRoot, DeviceThatIsNotListedIsRefusedWithItsReasonOneTooLongWithoutAWord) {
  struct Case {
    std::string Config;
    std::string Message;  // the log's line; empty: none of the parser's
    std::string Reason;   // empty: neither ACK nor NACK
  };
  const std::string d65(65, 'e');
  const Case cases[] = {
      {"pcap:tarmo-nosuch0", "", "no such interface tarmo-nosuch0"},
      {"pcap:" + pair_.B + "X", "", "no such interface " + pair_.B + "X"},
      {"sockraw:tarmo-nosuch0", "", "no interface tarmo-nosuch0 with an IPv4 address"},
      {"sockraw:" + pair_.B, "", "no interface " + pair_.B + " with an IPv4 address"},  // B has none
      {"pcap:" + d65, "TARMOPcapConfigParse(): Device too long: \"" + d65 + "\"", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Config);
    const size_t from = Server.LineCount();
    VtqClient c;
    ASSERT_TRUE(c.Connect(Server.Port()));
    ASSERT_TRUE(c.Handshake(k.Config));
    std::vector<VtqFrame> frames;
    EXPECT_TRUE(c.WaitClosed(5s, &frames));
    if (k.Reason.empty()) {
      EXPECT_TRUE(frames.empty());
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].NackText(), std::string(kNoMedium) + ": " + k.Reason);
    }
    if (!k.Message.empty()) {
      EXPECT_NE(Server.WaitForLine(k.Message, 2s, from), ServerProcess::kNotFound) << Server.Transcript(from);
    }
    EXPECT_EQ(Server.CountLines("TARMOPcapConfigParse()", from), k.Message.empty() ? 0u : 1u);
    EXPECT_EQ(Server.CountLines("TARMOSockRawConfigParse()", from), 0u);
  }
  // The server still serves afterwards.
  VtqClient ok;
  EXPECT_TRUE(ok.Open(Server.Port(), "pcap:" + pair_.B));
}

// ---- A healthy start-up -------------------------------------------------------

// Interfaces without any IPv4 address are normal: B of the pair, a bridge that
// is down. A start-up among them logs no error.
class PcapHealthyStartRoot : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bridge_ = "tbr" + std::to_string(getpid() % 100000);
    if (!Shell("ip link add " + bridge_ + " type bridge 2>/dev/null")) {
      GTEST_SKIP() << "no bridge can be made here (no bridge module); skipped";
    }
    ASSERT_TRUE(Server.Start()) << Server.Transcript();
  }
  void TearDown() override {
    Server.Stop();
    if (HasFailure()) std::printf("%s", Server.Transcript().c_str());
    NetnsTest::TearDown();
  }
  ServerProcess Server;
  std::string bridge_;
};

TEST_F(PcapHealthyStartRoot, InterfacesWithoutIpv4LogNoErrorAndTheLibraryIsNamed) {
  ASSERT_NE(Server.WaitForLine("TARMOSockRawList(): ", 5s), ServerProcess::kNotFound) << Server.Transcript();
  ASSERT_NE(Server.WaitForLine("TARMOPcapList(): Bpf filter string examples", 5s), ServerProcess::kNotFound);
  EXPECT_EQ(Server.CountLines("*ERROR*"), 0u) << Server.Transcript();
  EXPECT_EQ(Server.CountLines("Bad IP address"), 0u);
  EXPECT_EQ(Server.CountLines("    sockraw:" + pair_.A), 1u) << Server.Transcript();
  EXPECT_EQ(Server.CountLines("    sockraw:" + pair_.B), 0u);
  EXPECT_EQ(Server.CountLines("    sockraw:" + bridge_), 0u);
  EXPECT_EQ(Server.CountLines("ORBAOsCommPcapLibraryLoad(): Using libpcap.so."), 1u);
  // A raw-socket connection lists the interfaces again: quietly too.
  const size_t from = Server.LineCount();
  VtqClient c;
  ASSERT_TRUE(c.Open(Server.Port(), "sockraw:" + pair_.A)) << Server.Transcript(from);
  ASSERT_NE(Server.WaitForLine("Monitoring socket created", 5s, from), ServerProcess::kNotFound)
      << Server.Transcript(from);
  EXPECT_EQ(Server.CountLines("*ERROR*", from), 0u) << Server.Transcript(from);
}

// ---- A server without the library ------------------------------------------

class PcapUnavailableRoot : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(setenv("TARMO_PCAP_LIBRARY", "/nonexistent/tarmo/libpcap.so.1", 1), 0);
    const bool started = Server.Start();
    unsetenv("TARMO_PCAP_LIBRARY");
    ASSERT_TRUE(started) << Server.Transcript();
  }
  void TearDown() override {
    Server.Stop();
    if (HasFailure()) std::printf("%s", Server.Transcript().c_str());
    NetnsTest::TearDown();
  }
  ServerProcess Server;
};

TEST_F(PcapUnavailableRoot, RefusesPcapAndServesOtherMedia) {
  EXPECT_EQ(Server.CountLinesWithAll(std::vector<std::string>{"INFO", "ORBAOsCommPcapLibraryLoad(): Pcap not available"}), 1u) << Server.Transcript();
  EXPECT_EQ(Server.CountLinesWithAll(std::vector<std::string>{"WARNING", "TARMOPcapList(): Pcap not available"}), 1u);
  EXPECT_EQ(Server.CountLines("Using Wpcap.dll"), 0u);

  {
    const size_t from = Server.LineCount();
    VtqClient c;
    ASSERT_TRUE(c.Connect(Server.Port()));
    ASSERT_TRUE(c.Handshake("pcap:lo"));
    std::vector<VtqFrame> frames;
    EXPECT_TRUE(c.WaitClosed(5s, &frames));
    // No ACK: the NACK of a medium that cannot be opened, with its reason.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].NackText(), "No Medium opened, nowhere to read from: the capture library is not available");
    EXPECT_NE(Server.WaitForLine("TARMOPcapConfigParse(): Pcap not available", 2s, from), ServerProcess::kNotFound);
  }

  // A serial line on a pseudo-terminal is served as ever.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char name[64];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  VtqClient s;
  ASSERT_TRUE(s.Open(Server.Port(), std::string("srl:") + (name + 5) + ",9600,8n1")) << Server.Transcript();
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(write(master, "serial ok", 9), 9);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.size() < 9 && std::chrono::steady_clock::now() < deadline) {
    if (std::optional<VtqFrame> f = s.ReadFrame(500ms); f && f->IsData()) got += f->Data();
  }
  EXPECT_EQ(got, "serial ok");
  s.Close();
  close(master);
}

}  // namespace
