// Robustness_e2e_test.cpp -- the real server with its standard output closed, unread client bytes at close, and hostile text in a configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

constexpr const char* kNoMedium = "No Medium opened, nowhere to read from";

// `TARMOServer --portno N | head -c LIMIT`: the server's standard output goes
// to a pipe whose reader takes at most limit bytes and then goes away.
class HeadPipedServer {
 public:
  HeadPipedServer(size_t limit) {
    port_ = tarmo_e2e::FreeTcpPort();
    int fds[2];
    if (port_ == 0 || pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string path = TARMO_SERVER_PATH;
    std::string option = "--portno";
    std::string port = std::to_string(port_);
    char* argv[] = {path.data(), option.data(), port.data(), nullptr};
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    size_t got = 0;
    char buf[256];
    while (got < limit) {
      const ssize_t n = read(fds[0], buf, std::min(sizeof buf, limit - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fds[0]);  // the reader has had enough
  }
  ~HeadPipedServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status when the process has ended, -1 while it runs.
  int Ended() {
    int status = 0;
    if (pid_ <= 0) return 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    pid_ = -1;
    return status;
  }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST(ClosedOutputE2e, ServerServesOnWhenItsStandardOutputIsClosed) {
  for (const size_t limit : {size_t{0}, size_t{300}}) {
    SCOPED_TRACE(limit);
    HeadPipedServer server(limit);
    ASSERT_NE(server.Port(), 0);
    // It listens once the start-up listing, written into the closed pipe, is done.
    VtqClient client;
    bool connected = false;
    for (int i = 0; i < 100 && !connected && server.Ended() == -1; ++i) {
      connected = client.Connect(server.Port());
      if (!connected) std::this_thread::sleep_for(100ms);
    }
    const int ended = server.Ended();
    ASSERT_EQ(ended, -1) << "the server ended; signal " << (WIFSIGNALED(ended) ? WTERMSIG(ended) : 0);
    ASSERT_TRUE(connected);
    // A refused medium makes it log plenty more.
    ASSERT_TRUE(client.Handshake("srl:tarmo-no-such-port,9600,8n1"));
    std::vector<VtqFrame> frames;
    ASSERT_TRUE(client.WaitClosed(5s, &frames));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().NackText(), std::string(kNoMedium) + ": no such port tarmo-no-such-port");
    VtqClient next;
    EXPECT_TRUE(next.Open(server.Port(), "srl:tarmo-no-such-port,9600,8n1"));
    EXPECT_EQ(server.Ended(), -1);
  }
}

class RobustnessE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Server.Start()) << Server.Transcript(); }
  ServerProcess Server;
};

// Whole frames out of a byte stream from the server (all short here).
std::vector<VtqFrame> FramesOf(const std::vector<uint8_t>& bytes) {
  std::vector<VtqFrame> out;
  size_t i = 0;
  while (i + 2 <= bytes.size() && bytes[i] == 0x68 && bytes[i + 1] < 0x80 && bytes[i + 1] > 0 &&
         i + 2 + bytes[i + 1] <= bytes.size()) {
    VtqFrame f;
    f.Function = bytes[i + 2];
    f.Payload.assign(bytes.begin() + static_cast<long>(i + 3), bytes.begin() + static_cast<long>(i + 2 + bytes[i + 1]));
    out.push_back(f);
    i += 2 + bytes[i + 1];
  }
  EXPECT_EQ(i, bytes.size()) << "bytes that are no whole frame";
  return out;
}

// The client sent a challenge right after the ACK that the server never got to
// read: the close must still be orderly, so that the client gets the final
// NACK and then the end of the stream, not a reset that may throw it away.
TEST_F(RobustnessE2e, FinalNackIsFollowedByTheEndOfTheStreamNotAReset) {
  VtqClient client;
  ASSERT_TRUE(client.Connect(Server.Port()));
  ASSERT_TRUE(client.Handshake("srl:tarmo-no-such-port,9600,8n1"));
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  while (bytes.empty()) {
    const ssize_t n = recv(client.Fd(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0);
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  std::array<uint8_t, tarmo_e2e::kChallengeSize> challenge{};
  challenge.fill(0x5A);
  ASSERT_TRUE(client.Send(tarmo_e2e::ChallengeFrame(challenge)));
  ASSERT_NE(Server.WaitForLine("TARMOClientServe(): Closing connection & exit ...", 5s), ServerProcess::kNotFound)
      << Server.Transcript();
  std::this_thread::sleep_for(500ms);  // the server is done with the socket

  ssize_t last = 0;
  int lastErr = 0;
  for (;;) {
    last = recv(client.Fd(), chunk, sizeof chunk, MSG_DONTWAIT);
    lastErr = errno;
    if (last <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + last);
  }
  EXPECT_EQ(last, 0) << "not the end of the stream: " << std::strerror(lastErr);
  const std::vector<VtqFrame> frames = FramesOf(bytes);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(frames[0].IsAck());
  EXPECT_TRUE(frames[1].IsDateTime());
  EXPECT_EQ(frames.back().NackText(), std::string(kNoMedium) + ": no such port tarmo-no-such-port");
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(getsockopt(client.Fd(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  EXPECT_EQ(info.tcpi_state, TCP_CLOSE_WAIT) << "a reset closed the connection";
}

// A log line that quotes the client's text stays one line, whatever the text holds.
TEST_F(RobustnessE2e, ConfigurationTextWithLineEndsIsLoggedOnOneLine) {
  const std::string fake = "[ TARMOServer: 202;  12.3]-SUCC    TARMOServerSetupNListen(): Started (Listening on TCP:[::]:9)";
  struct Case {
    std::string Config;
    std::string Nack;    // what the client gets: its own text, unchanged
    std::string Logged;  // the one log line that quotes it
  };
  const Case cases[] = {
      {"evil:\n" + fake, "Unknown configuration \"evil:\n" + fake + "\"",
       "TARMOClientServe(): Unknown configuration \"evil:\\n" + fake + "\""},
      {"srl:ttyS0,9600,8x1\r\n\x1b[2J" + fake, "",
       "TARMOSerialConfigParse(): Error parsing Configuration String at \"ttyS0,9600,8x1\\r\\n\\x1b[2J" +
           fake.substr(0, 30)},
      {"srl:x\n" + fake.substr(0, 40) + ",9600,8n1", std::string(kNoMedium) + ": no such port x\\n" + fake.substr(0, 40),
       "CreateFile() for \"/dev/x\\n" + fake.substr(0, 40) + "\" failed;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Logged);
    const size_t from = Server.LineCount();
    VtqClient client;
    ASSERT_TRUE(client.Connect(Server.Port()));
    ASSERT_TRUE(client.Handshake(c.Config));
    std::vector<VtqFrame> frames;
    ASSERT_TRUE(client.WaitClosed(5s, &frames));
    ASSERT_FALSE(frames.empty());
    if (!c.Nack.empty()) {
      EXPECT_EQ(frames.back().NackText(), c.Nack);
    }
    ASSERT_NE(Server.WaitForLine(c.Logged, 2s, from), ServerProcess::kNotFound) << Server.Transcript(from);
    // The fake text never starts a line of its own, and no line holds a control character.
    const std::vector<std::string> lines = Server.Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].rfind(fake.substr(0, 20), 0), 0u) << lines[i];
      for (const char ch : lines[i]) {
        ASSERT_FALSE(static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) << lines[i];
      }
    }
  }
}

}  // namespace
