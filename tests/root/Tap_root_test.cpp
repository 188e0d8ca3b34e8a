// Tap_root_test.cpp -- tarmo-tap captures loopback UDP through the real server's pcap and raw-socket media; tshark reads it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServerProcess.h"
#include "e2e/TapProcess.h"
#include "root/Netns.h"

namespace {

using namespace std::chrono_literals;
using namespace tarmo_e2e;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A UDP socket on 127.0.0.1 with a kernel-chosen port.
class UdpSender {
 public:
  UdpSender() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~UdpSender() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t Port() const { return port_; }
  bool SendTo(uint16_t port, const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(payload.size());
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};


class TapRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    TARMO_SKIP_UNLESS_ROOT("packet capture through the server needs root; skipped here");
    // A loop-back of its own: the machine's carries other programs' traffic,
    // which a raw-socket tap of lo would take in too.
    std::string failed;
    ASSERT_TRUE(net_.Enter(&failed)) << failed;
    ASSERT_TRUE(Server.Start()) << Server.Transcript();
    char tmpl[] = "/tmp/tarmo-tap-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) (void)ProgramRun({"rm", "-rf", dir_}, 10s);
  }
  std::string Port() const { return std::to_string(Server.Port()); }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  tarmo_test::PrivateNetns net_;  // left after the server has stopped
  ServerProcess Server;
  std::string dir_;
};

TEST_F(TapRoot, PcapOnLoopbackShowsTheDatagramsWithPortsAndPayload) {
  // A bound receiver, so that no ICMP "port unreachable" quotes the datagrams.
  UdpSender sender, receiver;
  ASSERT_NE(sender.Port(), 0);
  ASSERT_NE(receiver.Port(), 0);
  const uint16_t dst = receiver.Port();
  const std::string filter = "udp port " + std::to_string(dst);
  const std::string file = File("lo.pcapng");
  ChildProcess tap;
  ASSERT_TRUE(tap.Start(TapArgs({"-c", "3", "-p", Port(), "-w", file, "127.0.0.1", "pcap:lo:bpf=\"" + filter + "\""})));
  ASSERT_NE(Server.WaitForLine("    Used BPF filter string: \"( " + filter + " ) && not tcp port ", 10s), ServerProcess::kNotFound)
      << Server.Transcript();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sender.SendTo(dst, "tarmo-root-" + std::to_string(i)));
    std::this_thread::sleep_for(50ms);
  }
  const ProgramResult r = tap.Wait(20s);
  ASSERT_EQ(r.Exit, 0) << r.Err << Server.Transcript();
  EXPECT_TRUE(Contains(r.Err, "3 frames, ")) << r.Err;

  const ProgramResult t = TsharkFields(file, {"frame.interface_id", "eth.type", "ip.src", "ip.dst", "udp.srcport",
                                              "udp.dstport", "data.data"});
  ASSERT_EQ(t.Exit, 0) << t.Err;
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.push_back("0|0x0800|127.0.0.1|127.0.0.1|" + std::to_string(sender.Port()) + "|" + std::to_string(dst) +
                       "|" + Hex("tarmo-root-" + std::to_string(i)));
  }
  EXPECT_EQ(LinesOf(t.Out), expected);
  const ProgramResult info = ProgramRun({"capinfos", file}, 30s);
  EXPECT_TRUE(Contains(info.Out, "Encapsulation = Ethernet")) << info.Out;
  EXPECT_TRUE(Contains(info.Out, "configuration: pcap:lo:bpf=\"" + filter + "\"")) << info.Out;
}

// The raw-socket medium puts an empty Ethernet header before each datagram;
// the file must still decode as IPv4.
TEST_F(TapRoot, SockRawOnLoopbackDecodesAsIpv4) {
  // A bound receiver, so that no ICMP "port unreachable" quotes the datagrams.
  UdpSender sender, receiver;
  ASSERT_NE(sender.Port(), 0);
  ASSERT_NE(receiver.Port(), 0);
  const uint16_t dst = receiver.Port();
  const std::string file = File("raw.pcapng");
  ChildProcess tap;
  // -c bounds the file should other programs flood the loopback meanwhile.
  ASSERT_TRUE(tap.Start(TapArgs({"-t", "3", "-c", "20000", "-p", Port(), "-w", file, "127.0.0.1", "sockraw:lo"})));
  // The monitoring socket opens with the first read pass; datagrams sent
  // before that are not seen, so keep sending for a while.
  std::atomic<bool> stop{false};
  std::thread sending([&] {
    for (int i = 0; !stop && i < 25; ++i) {
      sender.SendTo(dst, "raw-" + std::to_string(i));
      std::this_thread::sleep_for(100ms);
    }
  });
  const ProgramResult r = tap.Wait(20s);
  stop = true;
  sending.join();
  ASSERT_EQ(r.Exit, 0) << r.Err << Server.Transcript();

  const ProgramResult t = TsharkFields(file, {"eth.type", "ip.proto", "udp.srcport", "data.data"},
                                       {"-Y", "udp.dstport == " + std::to_string(dst)});
  ASSERT_EQ(t.Exit, 0) << t.Err;
  // The raw socket sees all loopback traffic of the machine; under load from
  // other programs the server's socket may drop some, so ask for order, not
  // completeness.
  const std::vector<std::string> lines = LinesOf(t.Out);
  ASSERT_GE(lines.size(), 3u) << t.Out << r.Err << Server.Transcript();
  int previous = -1;
  for (const std::string& line : lines) {
    const std::vector<std::string> f = FieldsOf(line);
    ASSERT_EQ(f.size(), 4u) << line;
    EXPECT_EQ(f[0], "0x0800");
    EXPECT_EQ(f[1], "17");
    EXPECT_EQ(f[2], std::to_string(sender.Port()));
    int seq = -1;
    for (int k = 0; k < 25; ++k) {
      if (f[3] == Hex("raw-" + std::to_string(k))) seq = k;
    }
    EXPECT_GT(seq, previous) << "one of the test's datagrams, in order: " << line;
    previous = seq;
  }
}

}  // namespace
