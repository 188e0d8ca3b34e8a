// Fault_root_test.cpp -- a captured veth interface deleted under the server ends only its own connection; a serial analyser streams on.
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

#include "e2e/FaultHelpers.h"
#include "e2e/ServerProcess.h"
#include "root/Netns.h"

using namespace std::chrono_literals;
using tarmo_e2e::Finished;
using tarmo_e2e::kClosingConnection;
using tarmo_e2e::kClosingMedium;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::StreamingWitness;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;
using tarmo_test::Shell;

namespace {

// Datagrams from the local end of a veth pair to the address bound to its
// far end, every 2 ms, until stopped; failures after the link is gone are
// expected and ignored.
class UdpStream {
 public:
  explicit UdpStream(const char* to) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(5555);
    inet_pton(AF_INET, to, &addr_.sin_addr);
    thread_ = std::thread([this] {
      uint32_t n = 0;
      while (!stop_) {
        const std::string payload = "fault-" + std::to_string(n++);
        (void)sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~UdpStream() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The test process, and the server it starts, live in a network namespace of
// their own (with its own /sys), so the links made and deleted here touch
// nothing else.
class FaultRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    TARMO_SKIP_UNLESS_ROOT("deleting a captured interface needs root (network namespaces, capture)");
    std::string failed;
    ASSERT_TRUE(ns_.Enter(&failed)) << failed;
  }
  void TearDown() override {
    std::string failed;
    EXPECT_TRUE(ns_.Leave(&failed)) << failed;
  }

  // A veth pair near-far: near has 10.202.0.1/24, 10.202.0.2 is bound to far's
  // hardware address, so datagrams to it leave near and arrive at far.
  void PairMake(const std::string& near, const std::string& far) {
    tarmo_test::VethPair pair;
    std::string failed;
    ASSERT_TRUE(pair.Make(near, far, "10.202.0", &failed)) << failed;
  }

  tarmo_test::PrivateNetns ns_;
};

TEST_F(FaultRoot, CapturedInterfaceDeletedEndsOnlyItsConnection) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Transcript();
  StreamingWitness witness;
  std::string why;
  ASSERT_TRUE(witness.Start(server, &why)) << why << "\n" << server.Transcript();

  struct Case {
    const char* Name;
    std::string (*Config)(const std::string& near, const std::string& far);
    std::vector<std::string> (*Expected)(const std::string& near, const std::string& far);
  };
  const Case cases[] = {
      {"pcap on the receiving end",
       [](const std::string&, const std::string& far) { return "pcap:" + far; },
       [](const std::string&, const std::string& far) {
         return std::vector<std::string>{kClosingMedium, "TARMOPcapClose(): Pcap device \"" + far + "\" statistics:",
                                         kClosingConnection};
       }},
      {"raw socket on the sending end",
       [](const std::string& near, const std::string&) { return "sockraw:" + near; },
       [](const std::string&, const std::string&) {
         return std::vector<std::string>{"ORBAOsCommIpRecvRaw(): ", kClosingMedium, kClosingConnection};
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string tag = std::to_string(getpid() % 10000) + "x" + std::to_string(n++);
    const std::string near = "tfn" + tag;
    const std::string far = "tff" + tag;
    PairMake(near, far);
    const size_t mark = server.LineCount();
    VtqClient capture;
    VtqFrame refusal;
    ASSERT_TRUE(capture.Open(server.Port(), c.Config(near, far), &refusal))
        << refusal.NackText() << "\n" << server.Transcript(mark);
    UdpStream traffic("10.202.0.2");
    // Packets flow before the link goes.
    std::optional<VtqFrame> first;
    for (int i = 0; i < 50 && !(first = capture.ReadFrame(100ms)); ++i) {
    }
    ASSERT_TRUE(first.has_value()) << server.Transcript(mark);
    EXPECT_TRUE(first->IsData());
    EXPECT_EQ(first->Kind(), 2);
    const size_t before = witness.Received();
    ASSERT_TRUE(Shell("ip link del " + near));
    std::vector<VtqFrame> frames;
    EXPECT_TRUE(capture.WaitClosed(15s, &frames)) << server.Transcript(mark);
    // The analyser is told why its capture ended: the data, then the NACK.
    ASSERT_FALSE(frames.empty()) << server.Transcript(mark);
    for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_TRUE(frames[i].IsData()) << "function " << int(frames[i].Function);
    const std::string nack = frames.back().NackText();
    EXPECT_EQ(nack.rfind("No Medium opened, nowhere to read from: the interface was lost (", 0), 0u) << nack;
    EXPECT_EQ(nack.back(), ')') << nack;
    ASSERT_TRUE(tarmo_e2e::LinesInOrder(server, c.Expected(near, far), mark, 5s));
    EXPECT_TRUE(witness.WaitReceivedMoreThan(before, 5s));
  }
  EXPECT_TRUE(Finished(witness));
}

}  // namespace
