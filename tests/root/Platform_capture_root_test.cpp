// Platform_capture_root_test.cpp -- the capture media end to end against each server build: pcap on loop-back, bad filters, sockraw, no library.
//
// The traffic is the test's own, on the loop-back of the machine's network
// namespace, told apart from any other by a UDP port the test holds. Under
// wine a program's sockets live in the wine server's namespace while its
// capture library captures in the program's own, so both servers are run in
// the namespace the test runs in, never in one the test would make.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Platforms.h"
#include "root/Netns.h"

namespace {

using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;
using namespace std::chrono_literals;

constexpr const char* kNeedsRoot = "capture tests need root (packet capture, raw sockets); skipped here";
constexpr const char* kNoMedium = "No Medium opened, nowhere to read from";
// The Windows device name of an adapter is this and its GUID in braces.
constexpr const char* kNpfPrefix = "\\Device\\NPF_";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A UDP socket of the test on 127.0.0.1: its port is what the test's
// datagrams go to, so that no other traffic of the machine matches.
class UdpPeer {
 public:
  UdpPeer() {
    rx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (rx_ >= 0 && bind(rx_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        getsockname(rx_, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
      to_ = at;
      port_ = ntohs(at.sin_port);
    }
  }
  ~UdpPeer() {
    if (rx_ >= 0) close(rx_);
    if (tx_ >= 0) close(tx_);
  }
  bool Ok() const { return port_ != 0 && tx_ >= 0; }
  uint16_t Port() const { return port_; }

  // Datagrams of growing size, each naming its place; the payloads sent.
  std::vector<std::string> Send(const std::string& tag, const std::vector<size_t>& sizes) {
    std::vector<std::string> sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string p = tag + "-" + std::to_string(i) + "-";
      p.resize(std::max(sizes[i], p.size()), static_cast<char>('a' + i % 26));
      EXPECT_EQ(sendto(tx_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_),
                static_cast<ssize_t>(p.size()));
      sent.push_back(p);
    }
    return sent;
  }

 private:
  int rx_ = -1;
  int tx_ = -1;
  sockaddr_in to_{};
  uint16_t port_ = 0;
};

// The UDP payload of an IPv4 datagram to port that starts at offset in frame.
std::optional<std::string> UdpPayloadAt(const std::string& frame, size_t offset, uint16_t port) {
  if (frame.size() < offset + 20 + 8) return std::nullopt;
  const auto* ip = reinterpret_cast<const uint8_t*>(frame.data() + offset);
  const size_t ihl = (ip[0] & 0x0Fu) * 4u;
  if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP || frame.size() < offset + ihl + 8) return std::nullopt;
  const uint8_t* udp = ip + ihl;
  if ((udp[2] << 8 | udp[3]) != port) return std::nullopt;
  return frame.substr(offset + ihl + 8);
}

// An Ethernet frame of IPv4 (the loop-back's, as the capture library gives it).
std::optional<std::string> EthernetUdpPayload(const std::string& frame, uint16_t port) {
  if (frame.size() < 14 || static_cast<uint8_t>(frame[12]) != 0x08 || frame[13] != 0x00) return std::nullopt;
  return UdpPayloadAt(frame, 14, port);
}

class PlatformCaptureRoot : public tarmo_e2e::PlatformE2e {
 protected:
  void SetUp() override {
    TARMO_SKIP_UNLESS_ROOT(kNeedsRoot);
    PlatformE2e::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(peer_.Ok());
  }
  void TearDown() override {
    Server.Stop();
    if (HasFailure()) std::printf("%s", Server.Transcript().c_str());
  }

  // Starts the server and waits for its listing of capture interfaces.
  void StartListed() {
    ASSERT_TRUE(Server.Start(30s)) << Server.Transcript();
    ASSERT_NE(Server.WaitForAnyLine({"TARMOPcapList(): Bpf filter string examples", "TARMOPcapList(): 0 network"}, 10s),
              ServerProcess::kNotFound)
        << Server.Transcript();
  }

  // The pcap: device that holds 127.0.0.1, as the start-up listing names it
  // ("lo" on Linux, "\Device\NPF_{GUID}" on Windows): the line after its name
  // tells its addresses.
  std::string LoopbackDevice() const {
    const std::vector<std::string> lines = Server.Lines();
    const std::string mark = "    pcap:";
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const size_t at = lines[i].find(mark);
      if (at == std::string::npos || lines[i].find(":bpf=") != std::string::npos) continue;
      if (lines[i + 1].find(" has IPv4 127.0.0.1") != std::string::npos) return lines[i].substr(at + mark.size());
    }
    return "";
  }

  // The sockraw: adapter of the same interface: on Windows the GUID of its device name.
  std::string LoopbackAdapter() const {
    const std::string device = LoopbackDevice();
    return Windows() && device.rfind(kNpfPrefix, 0) == 0 ? device.substr(std::strlen(kNpfPrefix)) : device;
  }

  // Data frames until want came or nothing came for the quiet time.
  static std::vector<VtqFrame> DataFrames(VtqClient& c, size_t want, std::chrono::milliseconds quiet = 2000ms) {
    std::vector<VtqFrame> out;
    while (out.size() < want) {
      std::optional<VtqFrame> f = c.ReadFrame(quiet);
      if (!f) break;
      if (f->IsData()) out.push_back(*f);
    }
    return out;
  }

  UdpPeer peer_;
};

TEST_P(PlatformCaptureRoot, PcapDeliversTheTestsDatagramsWholeInOrderStampedWithinTheSendWindow) {
  StartListed();
  if (HasFatalFailure()) return;
  const std::string device = LoopbackDevice();
  ASSERT_FALSE(device.empty()) << Server.Transcript();
  const std::string filter = "udp port " + std::to_string(peer_.Port());
  VtqClient c;
  ASSERT_TRUE(c.Open(Server.Port(), "pcap:" + device + ":bpf=\"" + filter + "\"")) << Server.Transcript();
  // The line comes once the device is open and filtered.
  ASSERT_NE(Server.WaitForLine("    Used BPF filter string: \"( " + filter + " ) && not tcp port ", 10s), ServerProcess::kNotFound)
      << Server.Transcript();
  EXPECT_EQ(Server.CountLines("ORBAOsCommPcapStart(): Pcap device \"" + device +
                              "\" opened and configured (timeout = 50ms)"),
            1u);

  const std::vector<size_t> sizes = {1, 18, 100, 512, 1472, 1473, 4000, 9000, 30000, 64, 2, 1200};
  const int64_t before = NowMs();
  const std::vector<std::string> sent = peer_.Send("pcap", sizes);
  const int64_t after = NowMs();

  const std::vector<VtqFrame> frames = DataFrames(c, sent.size() + 1);
  ASSERT_EQ(frames.size(), sent.size()) << Server.Transcript();
  int64_t previous = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    EXPECT_EQ(frames[i].Channel(), 0x80);
    EXPECT_EQ(frames[i].Kind(), 2);
    const std::string data = frames[i].Data();
    EXPECT_EQ(data.size(), 14u + 20u + 8u + sent[i].size());  // the whole Ethernet frame
    EXPECT_EQ(EthernetUdpPayload(data, peer_.Port()).value_or("(not the test's datagram)"), sent[i]);
    // The capture's own time of each datagram, in the order they were sent.
    const int64_t stamp = static_cast<int64_t>(frames[i].Seconds()) * 1000 + frames[i].Milliseconds();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_GE(stamp, previous);
    EXPECT_LT(frames[i].Milliseconds(), 1000);
    previous = stamp;
  }
}

// The Linux server's behaviour, and so the Windows server's: a filter that
// does not compile is refused with the compiler's words and nothing is
// captured (a capture of something else than asked for is no answer); one
// without its closing quote is refused as a configuration (neither ACK nor NACK).
TEST_P(PlatformCaptureRoot, FilterThatDoesNotCompileIsRefusedWithTheCompilersWordsAndNothingCaptured) {
  StartListed();
  if (HasFatalFailure()) return;
  const std::string device = LoopbackDevice();
  ASSERT_FALSE(device.empty()) << Server.Transcript();
  const size_t from = Server.LineCount();
  VtqClient c;
  ASSERT_TRUE(c.Open(Server.Port(), "pcap:" + device + ":bpf=\"udp prt 53\"")) << Server.Transcript();
  (void)peer_.Send("refused", {10, 200});
  std::vector<VtqFrame> frames;
  EXPECT_TRUE(c.WaitClosed(10s, &frames)) << Server.Transcript(from);
  ASSERT_FALSE(frames.empty()) << Server.Transcript(from);
  for (const VtqFrame& f : frames) EXPECT_FALSE(f.IsData());
  const std::string nack = frames.back().NackText();
  const std::string lead = std::string(kNoMedium) + ": filter \"udp prt 53\": ";
  EXPECT_EQ(nack.rfind(lead, 0), 0u) << nack;
  EXPECT_GT(nack.size(), lead.size()) << nack;  // the compiler's words follow
  EXPECT_NE(Server.WaitForLine("ORBAOsCommPcapBpfSet(): pcap_compile(\"( udp prt 53 ) && not tcp port ", 5s, from),
            ServerProcess::kNotFound)
      << Server.Transcript(from);
  EXPECT_EQ(Server.CountLines("TARMOPcapOpen(): No BPF filter installed; Pcap device \"" + device + "\" closed", from),
            1u);
  EXPECT_EQ(Server.CountLines("Used BPF filter string", from), 0u);
}

TEST_P(PlatformCaptureRoot, FilterWithoutItsClosingQuoteIsRefusedWithoutAFrame) {
  StartListed();
  if (HasFatalFailure()) return;
  const std::string device = LoopbackDevice();
  ASSERT_FALSE(device.empty()) << Server.Transcript();
  const size_t from = Server.LineCount();
  VtqClient c;
  ASSERT_TRUE(c.Connect(Server.Port()));
  ASSERT_TRUE(c.Handshake("pcap:" + device + ":bpf=\"udp port 9"));
  std::vector<VtqFrame> frames;
  EXPECT_TRUE(c.WaitClosed(10s, &frames)) << Server.Transcript(from);
  EXPECT_TRUE(frames.empty());
  EXPECT_NE(Server.WaitForLine("TARMOPcapConfigParse(): Bpf string: Trailing \"\"\" missing: \"bpf=", 2s, from),
            ServerProcess::kNotFound)
      << Server.Transcript(from);
  EXPECT_EQ(Server.CountLines("opened and configured", from), 0u);
}

TEST_P(PlatformCaptureRoot, SockRawDeliversTheAddressesDatagramsOrIsRefusedWhereTheSystemHasNoReceiveAll) {
  StartListed();
  if (HasFatalFailure()) return;
  const std::string adapter = LoopbackAdapter();
  ASSERT_FALSE(adapter.empty()) << Server.Transcript();
  const size_t from = Server.LineCount();
  VtqClient c;
  ASSERT_TRUE(c.Open(Server.Port(), "sockraw:" + adapter)) << Server.Transcript(from);

  if (Windows()) {
    // Wine makes no raw socket of every protocol (Linux has none), so the
    // monitoring socket is refused where it is made; on Windows itself it is
    // made, and receive-all is switched on.
    std::vector<VtqFrame> frames;
    EXPECT_TRUE(c.WaitClosed(10s, &frames)) << Server.Transcript(from);
    ASSERT_FALSE(frames.empty()) << Server.Transcript(from);
    EXPECT_EQ(frames.back().NackText(),
              std::string(kNoMedium) + ": no monitoring socket for 127.0.0.1 (WSAEPROTONOSUPPORT)");
    for (const VtqFrame& f : frames) EXPECT_FALSE(f.IsData());
    EXPECT_EQ(Server.CountLinesWithAll(
                  {"[       ORBAOsCommIpSockRaw:", "]-*ERROR* ORBAOsCommIpSockRawStart(): socket() failed; Win32 error: "
                                                  "10043|WSAEPROTONOSUPPORT"},
                  from),
              1u)
        << Server.Transcript(from);
    EXPECT_EQ(Server.CountLinesWithAll({"[        TARMOServerSockRaw:",
                                        "]-*ERROR* TARMOSockRawOpen(): ORBAOsCommIpSockRawStart(\"127.0.0.1\") failed; -22"},
                                       from),
              1u)
        << Server.Transcript(from);
    EXPECT_EQ(Server.CountLines("TARMOSourceCheckReadNSend(): No Medium opened, nowhere to read from", from), 1u);
    EXPECT_EQ(Server.CountLines("Monitoring socket created", from), 0u);
    return;
  }

  ASSERT_NE(Server.WaitForLine("ORBAOsCommIpSockRawStart(): Monitoring socket created, bound and set to rcvall "
                               "(Host: 127.0.0.1, fd = ",
                               10s, from),
            ServerProcess::kNotFound)
      << Server.Transcript(from);
  const int64_t before = NowMs();
  const std::vector<std::string> sent = peer_.Send("sockraw", {1, 100, 1472, 9000, 40});
  const int64_t after = NowMs();
  // Every datagram of the address comes, the machine's other ones on it too.
  std::vector<std::string> mine;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (mine.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    std::optional<VtqFrame> f = c.ReadFrame(2000ms);
    if (!f) break;
    if (!f->IsData()) continue;
    const std::string data = f->Data();
    std::optional<std::string> p = UdpPayloadAt(data, 14, peer_.Port());
    if (!p) continue;
    EXPECT_EQ(data.substr(0, 14), std::string(14, '\0'));  // the empty Ethernet header
    const int64_t stamp = static_cast<int64_t>(f->Seconds()) * 1000 + f->Milliseconds();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    mine.push_back(*p);
  }
  EXPECT_EQ(mine, sent);
}

// A capture library that is not there: start-up says so once, a pcap: request
// is refused without a frame, as with a library that is not installed.
TEST_P(PlatformCaptureRoot, WithoutTheCaptureLibraryPcapIsRefused) {
  // A bare name that no system has: not found on the loader's search path.
  ASSERT_EQ(setenv("TARMO_PCAP_LIBRARY", "tarmo-no-such-capture-library", 1), 0);
  const bool started = Server.Start(30s);
  unsetenv("TARMO_PCAP_LIBRARY");
  ASSERT_TRUE(started) << Server.Transcript();
  ASSERT_NE(Server.WaitForLine("TARMOPcapList(): Pcap not available", 10s), ServerProcess::kNotFound)
      << Server.Transcript();
  EXPECT_EQ(Server.CountLinesWithAll({"INFO", "ORBAOsCommPcapLibraryLoad(): Pcap not available"}), 1u)
      << Server.Transcript();
  EXPECT_EQ(Server.CountLinesWithAll({"WARNING", "TARMOPcapList(): Pcap not available"}), 1u);
  EXPECT_EQ(Server.CountLines("Using Wpcap.dll"), 0u);
  EXPECT_EQ(Server.CountLines("Enabled medium(s): srl,dblsrl,pcap,sockraw"), 1u);

  const size_t from = Server.LineCount();
  VtqClient c;
  ASSERT_TRUE(c.Connect(Server.Port()));
  ASSERT_TRUE(c.Handshake(Windows() ? "pcap:\\Device\\NPF_{00000001-0000-0000-0000-4E6574446576}" : "pcap:lo"));
  std::vector<VtqFrame> frames;
  EXPECT_TRUE(c.WaitClosed(10s, &frames));
  // No ACK: the NACK of a medium that cannot be opened, with its reason.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].NackText(), std::string(kNoMedium) + ": the capture library is not available");
  EXPECT_NE(Server.WaitForLine("TARMOPcapConfigParse(): Pcap not available", 2s, from), ServerProcess::kNotFound)
      << Server.Transcript(from);
}

TARMO_INSTANTIATE_PLATFORMS(PlatformCaptureRoot);

}  // namespace
