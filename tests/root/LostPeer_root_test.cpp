// LostPeer_root_test.cpp -- an analyser whose link vanishes while its line streams is dropped after the user time-out, and its line is free again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"
#include "platform/comm/ORBAOsCommIp.h"

using namespace std::chrono_literals;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

// Runs f on a thread that has entered the named network namespace: sockets and
// processes made there belong to it, wherever they are used afterwards.
bool InNetns(const std::string& ns, const std::function<void()>& f) {
  bool entered = false;
  std::thread t([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) f();
  });
  t.join();
  return entered;
}

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The server's namespace and the analyser's, joined by a veth pair; both go,
// with the pair, when the object goes. Names carry the process id.
class PeerNet {
 public:
  static constexpr const char* kServerAddr = "10.78.0.1";
  static constexpr const char* kAnalyserAddr = "10.78.0.2";

  PeerNet() {
    const std::string id = std::to_string(getpid());
    ServerNs = "tarmo-lp-s-" + id;
    AnalyserNs = "tarmo-lp-a-" + id;
    ServerIf = "tlps" + id;
    AnalyserIf = "tlpa" + id;
  }
  ~PeerNet() { Remove(); }
  PeerNet(const PeerNet&) = delete;
  PeerNet& operator=(const PeerNet&) = delete;

  bool Create() {
    Remove();
    const std::vector<std::string> steps = {
        "ip netns add " + ServerNs,
        "ip netns add " + AnalyserNs,
        "ip link add " + ServerIf + " netns " + ServerNs + " type veth peer name " + AnalyserIf + " netns " + AnalyserNs,
        "ip -n " + ServerNs + " addr add " + kServerAddr + "/24 dev " + ServerIf,
        "ip -n " + AnalyserNs + " addr add " + kAnalyserAddr + "/24 dev " + AnalyserIf,
        "ip -n " + ServerNs + " link set lo up",
        "ip -n " + AnalyserNs + " link set lo up",
        "ip -n " + ServerNs + " link set " + ServerIf + " up",
        "ip -n " + AnalyserNs + " link set " + AnalyserIf + " up",
    };
    for (const std::string& s : steps) {
      if (!Shell(s)) {
        Failed = s;
        return false;
      }
    }
    return true;
  }
  void Remove() {
    (void)Shell("ip netns del " + ServerNs);
    (void)Shell("ip netns del " + AnalyserNs);
  }

  std::string ServerNs, AnalyserNs, ServerIf, AnalyserIf, Failed;
};

TEST(LostPeerRoot, AnalyserWhoseLinkVanishesIsDroppedAndItsLineFreed) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  PeerNet net;
  ASSERT_TRUE(net.Create()) << "network set-up failed at: " << net.Failed;
  ServerProcess server;  // goes before the namespaces do
  bool started = false;
  ASSERT_TRUE(InNetns(net.ServerNs, [&] { started = server.Start(); }));
  ASSERT_TRUE(started) << server.Transcript();

  Pty pty;
  ASSERT_TRUE(pty.Ok());
  const std::string config = "srl:" + pty.Name() + ",9600,8n1";
  VtqClient analyser;
  analyser.Ipv4TargetSet(inet_addr(PeerNet::kServerAddr));
  bool opened = false;
  ASSERT_TRUE(InNetns(net.AnalyserNs, [&] { opened = analyser.Open(server.Port(), config); }));
  ASSERT_TRUE(opened) << server.Transcript();
  ASSERT_NE(server.WaitForLine("Port \"" + pty.Path() + "\" opened with", 5s), ServerProcess::kNotFound);

  // The line keeps talking, so the server always has data on its way.
  struct Talker {
    explicit Talker(Pty& pty)
        : Thread([this, &pty] {
            while (!Stop) {
              (void)pty.Write("t");
              std::this_thread::sleep_for(500ms);
            }
          }) {}
    ~Talker() {
      Stop = true;
      Thread.join();
    }
    std::atomic<bool> Stop{false};
    std::thread Thread;
  } line(pty);
  std::optional<VtqFrame> f = analyser.ReadFrame(5s);
  ASSERT_TRUE(f && f->IsData()) << server.Transcript();

  // The analyser's side of the link goes down: nothing it sent or would send
  // arrives any more, and nothing reaches it.
  const size_t mark = server.LineCount();
  ASSERT_TRUE(Shell("ip -n " + net.AnalyserNs + " link set " + net.AnalyserIf + " down"));
  const auto cut = tarmo_e2e::Clock::now();
  const auto limit = std::chrono::milliseconds(kORBAOsCommIpUserTimeoutMs) + 30s;  // generous: a loaded machine
  const size_t closed = server.WaitForLine("Port \"" + pty.Path() + "\" closed", limit, mark);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(tarmo_e2e::Clock::now() - cut);
  std::printf("connection dropped %lld s after the link went down\n", static_cast<long long>(took.count()));
  ASSERT_NE(closed, ServerProcess::kNotFound) << server.Transcript(mark);
  EXPECT_NE(server.WaitForLine("TARMOClientServe(): Closing connection & exit ...", 5s, mark), ServerProcess::kNotFound);

  // Another analyser gets the line.
  const size_t again = server.LineCount();
  VtqClient next;
  bool reopened = false;
  ASSERT_TRUE(InNetns(net.ServerNs, [&] { reopened = next.Open(server.Port(), config); }));
  ASSERT_TRUE(reopened) << server.Transcript(again);
  ASSERT_NE(server.WaitForLine("Port \"" + pty.Path() + "\" opened with", 5s, again), ServerProcess::kNotFound)
      << server.Transcript(again);
  f = next.ReadFrame(5s);
  EXPECT_TRUE(f && f->IsData()) << server.Transcript(again);
}

}  // namespace
