// Fault_root_test.cpp -- a captured veth interface deleted under the server ends only its own connection; a serial analyser streams on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/FaultHelpers.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::StreamingWitness;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

// The witness's stream arrived complete and in order on a connection that stayed up.
::testing::AssertionResult Finished(StreamingWitness& w) {
  std::string why;
  if (w.Finish(&why)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "witness: " << why;
}

constexpr const char* kClosingMedium = "TARMOClientServe(): Closing Medium ...";
constexpr const char* kClosingConnection = "TARMOClientServe(): Closing connection & exit ...";

bool Shell(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

std::string FirstLine(const std::string& path) {
  char buf[128] = "";
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    std::fclose(f);
  }
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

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
    if (geteuid() != 0) GTEST_SKIP() << "deleting a captured interface needs root (network namespaces, capture)";
    oldNet_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    oldMnt_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(oldNet_, 0);
    ASSERT_GE(oldMnt_, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(Shell("ip link set lo up"));
  }
  void TearDown() override {
    if (oldMnt_ >= 0) {
      EXPECT_EQ(setns(oldMnt_, CLONE_NEWNS), 0);
      close(oldMnt_);
    }
    if (oldNet_ >= 0) {
      EXPECT_EQ(setns(oldNet_, CLONE_NEWNET), 0);
      close(oldNet_);
    }
  }

  // A veth pair near-far: near has 10.202.0.1/24, 10.202.0.2 is bound to far's
  // hardware address, so datagrams to it leave near and arrive at far.
  void PairMake(const std::string& near, const std::string& far) {
    ASSERT_TRUE(Shell("ip link add " + near + " type veth peer name " + far));
    for (const std::string& i : {near, far}) ASSERT_TRUE(Shell("sysctl -qw net.ipv6.conf." + i + ".disable_ipv6=1"));
    ASSERT_TRUE(Shell("ip addr add 10.202.0.1/24 dev " + near));
    ASSERT_TRUE(Shell("ip link set " + near + " up"));
    ASSERT_TRUE(Shell("ip link set " + far + " up"));
    const std::string mac = FirstLine("/sys/class/net/" + far + "/address");
    ASSERT_FALSE(mac.empty());
    ASSERT_TRUE(Shell("ip neigh replace 10.202.0.2 lladdr " + mac + " dev " + near + " nud permanent"));
    for (int i = 0; i < 100 && FirstLine("/sys/class/net/" + far + "/operstate") != "up"; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }

  int oldNet_ = -1;
  int oldMnt_ = -1;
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
    for (const VtqFrame& f : frames) EXPECT_TRUE(f.IsData()) << "function " << int(f.Function);
    size_t at = mark;
    for (const std::string& line : c.Expected(near, far)) {
      const size_t found = server.WaitForLine(line, 5s, at);
      ASSERT_NE(found, ServerProcess::kNotFound) << "no \"" << line << "\"\n" << server.Transcript(mark);
      at = found + 1;
    }
    EXPECT_TRUE(witness.WaitReceivedMoreThan(before, 5s));
  }
  EXPECT_TRUE(Finished(witness));
}

}  // namespace
