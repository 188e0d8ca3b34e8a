// LostPeer_root_test.cpp -- an analyser whose link vanishes while its line streams is dropped after the user time-out, and its line is free again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"
#include "platform/comm/IpEndpoint.h"
#include "root/Netns.h"

using namespace std::chrono_literals;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;
using tarmo_test::InNetns;
using tarmo_test::NamedPair;
using tarmo_test::Shell;

namespace {

// The server's namespace and the analyser's, joined by a veth pair.
constexpr const char* kServerAddr = "10.78.0.1";
constexpr const char* kAnalyserAddr = "10.78.0.2";

TEST(LostPeerRoot, AnalyserWhoseLinkVanishesIsDroppedAndItsLineFreed) {
  TARMO_SKIP_UNLESS_ROOT("network namespaces need root");
  NamedPair net("lp", 's', 'a');
  ASSERT_TRUE(net.Create({kServerAddr}, {kAnalyserAddr})) << "network set-up failed at: " << net.Failed;
  ServerProcess server;  // goes before the namespaces do
  bool started = false;
  ASSERT_TRUE(InNetns(net.NsA, [&] { started = server.Start(); }));
  ASSERT_TRUE(started) << server.Transcript();

  Pty pty;
  ASSERT_TRUE(pty.Ok());
  const std::string config = "srl:" + pty.Name() + ",9600,8n1";
  VtqClient analyser;
  analyser.Ipv4TargetSet(inet_addr(kServerAddr));
  bool opened = false;
  ASSERT_TRUE(InNetns(net.NsB, [&] { opened = analyser.Open(server.Port(), config); }));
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
  ASSERT_TRUE(Shell("ip -n " + net.NsB + " link set " + net.IfB + " down"));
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
  ASSERT_TRUE(InNetns(net.NsA, [&] { reopened = next.Open(server.Port(), config); }));
  ASSERT_TRUE(reopened) << server.Transcript(again);
  ASSERT_NE(server.WaitForLine("Port \"" + pty.Path() + "\" opened with", 5s, again), ServerProcess::kNotFound)
      << server.Transcript(again);
  f = next.ReadFrame(5s);
  EXPECT_TRUE(f && f->IsData()) << server.Transcript(again);
}

}  // namespace
