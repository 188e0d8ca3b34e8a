// SerialReasons_e2e_test.cpp -- the real server tells the analyser in plain words why a serial line could not be tapped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/SerialData.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

const std::string kNoMedium = "No Medium opened, nowhere to read from";

// The one NACK a refused configuration gets; empty when there was none.
std::string RefusalOf(ServerProcess& server, const std::string& config) {
  VtqClient client;
  if (!client.Open(server.Port(), config)) return "(not served)";
  std::vector<VtqFrame> frames;
  if (!client.WaitClosed(5s, &frames) || frames.empty() || !frames.back().IsNack()) return "(no NACK)";
  return frames.back().NackText();
}

bool NodeExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class SerialReasonsE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Server.Start()) << Server.Transcript(); }
  ServerProcess Server;
};

TEST_F(SerialReasonsE2e, EachRefusedLineGetsItsReason) {
  Pty held;
  ASSERT_TRUE(held.Ok());
  // Another program holds the line, as a terminal program would.
  const int app = open(held.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(app, 0);
  Pty free;
  ASSERT_TRUE(free.Ok());
  // A link in a folder anyone may write to could be flipped between the
  // check and the open: refused even while it leads to a free terminal.
  const std::string link = "/dev/shm/tarmo-reason-" + std::to_string(getpid());
  (void)unlink(link.c_str());
  const bool linked = symlink(free.Path().c_str(), link.c_str()) == 0;

  struct Case {
    std::string Config;
    std::string Reason;
  };
  std::vector<Case> cases = {
      {"srl:tarmo-nosuch9,9600,8n1", "no such port tarmo-nosuch9"},
      {"srl:null,9600,8n1", "null is not a terminal"},
      {"srl:,9600,8n1", "the port name is empty"},
      {"srl:tty,9600,8n1", "tty is no serial line the system lists"},
      {"srl:" + held.Name() + ",9600,8n1", held.Name() + " is in use by another program"},
      {"srl:pts/../" + held.Name() + ",9600,8n1", "pts/../" + held.Name() + " is not a port name"},
      {"dblsrl:tarmo-nosuch1,9600,8n1;null,9600,8n1", "no such port tarmo-nosuch1; null is not a terminal"},
  };
  for (const char* name : {"console", "tty0", "tty63"}) {
    if (NodeExists(std::string("/dev/") + name)) {
      cases.push_back({std::string("srl:") + name + ",9600,8n1", std::string(name) + " is no serial line the system lists"});
    }
  }
  if (linked) {
    cases.push_back({"srl:" + link.substr(5) + ",9600,8n1", link.substr(5) + " lies in a folder anyone may write to"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Config);
    EXPECT_EQ(RefusalOf(Server, c.Config), kNoMedium + ": " + c.Reason) << Server.Transcript();
  }
  // The log keeps its own lines, the reason is the analyser's.
  EXPECT_GE(Server.CountLines("CreateFile() for \"/dev/tarmo-nosuch9\" failed;"), 1u);
  EXPECT_EQ(Server.CountLines("Port \"" + free.Path() + "\" opened"), 0u);
  if (linked) (void)unlink(link.c_str());
  close(app);
}

TEST_F(SerialReasonsE2e, ALineLostMidCaptureIsTold) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), "srl:" + pty.Name() + ",9600,8n1")) << Server.Transcript();
  tarmo_e2e::LineOpenedWait(Server, pty, 0);
  pty.CloseMaster();
  std::vector<VtqFrame> frames;
  ASSERT_TRUE(client.WaitClosed(5s, &frames)) << Server.Transcript();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().NackText(), kNoMedium + ": the line was lost (I/O error)") << Server.Transcript();
}

// A device node the server's user may not open: the server runs as nobody,
// the line belongs to root.
TEST(SerialReasonsAsNobody, ALineThatMayNotBeOpenedIsTold) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (geteuid() != 0 || access(kSetpriv, X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run the server as another user";
  }
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_EQ(chmod(pty.Path().c_str(), 0600), 0);
  ServerProcess server;
  server.LauncherSet({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
  if (!server.Start()) GTEST_SKIP() << "the server does not start as nobody: " << server.Transcript();
  EXPECT_EQ(RefusalOf(server, "srl:" + pty.Name() + ",9600,8n1"),
            kNoMedium + ": permission denied for " + pty.Name())
      << server.Transcript();
}

}  // namespace
