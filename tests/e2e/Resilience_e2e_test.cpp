// Resilience_e2e_test.cpp -- the real server against silent connections, floods of bad frames and of refused peers, a taken port and a stop request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::Clock;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

// The NACK text that a displaced connection gets as its last frame. The cases compare it word for
// word with NackText(), and also count it in the server's log to show that nobody was displaced.
constexpr const char* kOldestClosed = "Oldest connection closed";

// Name() is the path without "/dev/", so a line at /dev/pts/7 gives "srl:pts/7,9600,8n1". Check
// Ok() first: on an empty path the substr(5) in Name() throws.
std::string SerialConfig(const Pty& pty) { return "srl:" + pty.Name() + ",9600,8n1"; }

// Bytes written on the line, once the server has opened it, arrive as a data frame.
bool Serves(ServerProcess& server, VtqClient& client, Pty& pty, const std::string& text) {
  // The log names the port by its full path, unlike the configuration, which has the short name.
  if (server.WaitForLine("Port \"" + pty.Path() + "\" opened with", 5s) == ServerProcess::kNotFound) return false;
  if (!pty.Write(text)) return false;
  const auto deadline = Clock::now() + 5s;
  std::string got;
  // The text may be split over several data frames, so the payloads are joined and searched:
  // "still 0" is found even if it comes as "sti" and "ll 0".
  while (Clock::now() < deadline && got.find(text) == std::string::npos) {
    std::optional<VtqFrame> f = client.ReadFrame(500ms);
    if (f && f->IsData()) got += f->Data();
    // A closed connection ends the wait at once instead of using up the five seconds, and counts
    // as not served even if its last frame completed the text.
    if (client.PeerClosed()) return false;
  }
  return got.find(text) != std::string::npos;
}

// Fixture with a running server and clients kept in the order they connected. FourServed() takes
// all the places for analysers, and Silent() adds connections that stay in their handshake.
// Served[i] belongs to Lines[i], and a lower index is an older connection, which the displacement
// checks rely on.
class ResilienceE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Server.Start()) << Server.Transcript(); }

  // Four analysers, each on a line of its own, all served.
  void FourServed() {
    for (int i = 0; i < 4; ++i) {
      Lines.push_back(std::make_unique<Pty>());
      ASSERT_TRUE(Lines.back()->Ok());
      Served.push_back(std::make_unique<VtqClient>());
      ASSERT_TRUE(Served.back()->Open(Server.Port(), SerialConfig(*Lines.back()))) << i << "\n" << Server.Transcript();
    }
  }

  // Connections that never send a byte, each given time to be accepted (the
  // listener's queue is short), so that they are taken in this order.
  void Silent(int count) {
    // Four of these take at least 0.8 s, far less than the 10 s the server grants a handshake, so
    // the first is still open when the last has connected.
    for (int i = 0; i < count; ++i) {
      Quiet.push_back(std::make_unique<VtqClient>());
      ASSERT_TRUE(Quiet.back()->Connect(Server.Port()));
      std::this_thread::sleep_for(200ms);
    }
  }

  // Declared first and so destroyed last: the clients go before the lines, and both before the
  // server object.
  ServerProcess Server;
  // Held by pointer, since a Pty can be neither copied nor moved when the vector grows.
  std::vector<std::unique_ptr<Pty>> Lines;
  std::vector<std::unique_ptr<VtqClient>> Served;
  std::vector<std::unique_ptr<VtqClient>> Quiet;
};

// Runs four served and four silent connections side by side, first within the handshake deadline
// and then past it, and at last adds a fifth analyser to see who has to go.
TEST_F(ResilienceE2e, SilentConnectionsDisplaceNobodyAndAreClosedAtTheirDeadline) {
  FourServed();
  Silent(4);
  // Long after a displacement would have ended, every analyser is served.
  std::this_thread::sleep_for(3s);
  // Each analyser gets a text of its own, so data that reached the wrong connection would not
  // pass.
  for (size_t i = 0; i < Served.size(); ++i) {
    EXPECT_TRUE(Serves(Server, *Served[i], *Lines[i], "still " + std::to_string(i))) << i << "\n" << Server.Transcript();
  }
  // Still open at this point, so the closes awaited next come from the deadline and not from an
  // earlier displacement.
  for (auto& q : Quiet) EXPECT_FALSE(q->PeerClosed());
  // The silent ones are closed at the handshake's deadline, each with its line.
  for (auto& q : Quiet) EXPECT_TRUE(q->WaitClosed(15s)) << Server.Transcript();
  // Two fragments that must stand on the same log line: the level, and the message, which is one
  // string made of two literals.
  const std::vector<std::string> late = {"-WARNING", "TARMOClientServe(): No handshake from 127.0.0.1 within 10 s; "
                                                    "connection closed"};
  // A client can see its connection close before the log line about it has arrived, so the count
  // is polled for up to two seconds before it is checked.
  for (const auto end = Clock::now() + 2s; Clock::now() < end && Server.CountLinesWithAll(late) < 4;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Server.CountLinesWithAll(late), 4u) << Server.Transcript();
  EXPECT_EQ(Server.CountLines("Could not shutdown"), 0u);
  EXPECT_EQ(Server.CountLines(kOldestClosed), 0u);
  // A newcomer after them is served next to the four, in a slot they freed.
  Pty line;
  ASSERT_TRUE(line.Ok());
  VtqClient fifth;
  ASSERT_TRUE(fifth.Open(Server.Port(), SerialConfig(line))) << Server.Transcript();
  // The silent connections' places do not raise the number of analysers: with four served, a fifth
  // valid handshake still costs the oldest its connection.
  EXPECT_TRUE(Served[0]->WaitClosed(6s)) << "the oldest makes room for it";
  EXPECT_TRUE(Serves(Server, fifth, line, "fifth")) << Server.Transcript();
}

TEST_F(ResilienceE2e, AConnectionInItsHandshakeIsDisplacedFirstAndAtOnce) {
  FourServed();
  Silent(4);
  // Every record is taken: the newcomer's record is the oldest silent one's,
  // and its valid handshake then displaces the oldest analyser.
  Pty line;
  ASSERT_TRUE(line.Ok());
  VtqClient newcomer;
  const auto start = Clock::now();
  ASSERT_TRUE(newcomer.Open(Server.Port(), SerialConfig(line))) << Server.Transcript();
  std::vector<VtqFrame> last;
  ASSERT_TRUE(Quiet[0]->WaitClosed(3s, &last)) << Server.Transcript();
  // Guards the back() that follows, which is undefined on an empty vector.
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().NackText(), kOldestClosed);
  // Silent() slept 200 ms after each of four connects, so Quiet[0] was at least 0.8 s old at
  // `start` and its 10 s deadline falls about 9.2 s after it. A close within 9 s therefore came
  // earlier than the deadline.
  EXPECT_LT(Clock::now() - start, 9s) << "displaced, not closed at its deadline";
  // Emptied so that the NACK read from Quiet[0] cannot pass for one sent to Served[0].
  last.clear();
  ASSERT_TRUE(Served[0]->WaitClosed(6s, &last)) << Server.Transcript();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().NackText(), kOldestClosed);
  // One newcomer takes one record only, so the three younger silent connections stay.
  for (size_t i = 1; i < Quiet.size(); ++i) EXPECT_FALSE(Quiet[i]->PeerClosed()) << i;
  EXPECT_TRUE(Serves(Server, newcomer, line, "newcomer"));
  // Served[1] is now the oldest analyser; that it still gets data shows that a single one was
  // displaced.
  EXPECT_TRUE(Serves(Server, *Served[1], *Lines[1], "second"));
  EXPECT_EQ(Server.CountLines("Could not shutdown"), 0u);
}

// Covers two separate limits: obsolete but valid frames are answered and only their logging is
// held back, while unknown function codes also end the connection once there are 1000 of them.
TEST_F(ResilienceE2e, AFloodOfBadFramesIsLoggedAtABoundedRateAndEndedAtItsLimit) {
  Pty line;
  ASSERT_TRUE(line.Ok());
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), SerialConfig(line))) << Server.Transcript();
  // Obsolete challenges for three seconds: all answered, hardly logged.
  const std::vector<uint8_t> challenge = tarmo_e2e::ChallengeFrame(std::array<uint8_t, tarmo_e2e::kChallengeSize>{},
                                                                   0x03);
  std::vector<uint8_t> batch;
  for (int i = 0; i < 100; ++i) batch.insert(batch.end(), challenge.begin(), challenge.end());
  // The mark for all counts below: log lines from the start and the handshake are left out.
  const size_t from = Server.LineCount();
  // The answers are read away meanwhile, so that the server's sends never wait.
  std::atomic<bool> draining{true};
  std::atomic<size_t> answerBytes{0};
  std::thread drain([&] {
    std::vector<char> buf(65536);
    while (draining.load()) {
      pollfd p{client.Fd(), POLLIN, 0};
      // The 10 ms timeout lets the thread notice that `draining` was cleared even when nothing
      // arrives; a blocking recv() could hold up join() for good.
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = recv(client.Fd(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      answerBytes += static_cast<size_t>(n);
    }
  });
  size_t sent = 0;
  // Counts frames, not batches: each pass that was sent in full adds 100, and a failed send ends
  // the loop.
  for (const auto end = Clock::now() + 3s; Clock::now() < end && client.Send(batch);) sent += 100;
  std::this_thread::sleep_for(200ms);
  draining.store(false);
  // Joined before client.Close(), as the thread reads from the client's descriptor. No ASSERT may
  // stand between the thread's start and this join: its early return would destroy a joinable
  // std::thread, which terminates the program.
  drain.join();
  ASSERT_GT(sent, 1000u);
  // The answers are not parsed, only weighed: more bytes must have come back than 1000 challenges
  // take.
  EXPECT_GT(answerBytes.load(), 1000u * challenge.size());
  // The first frame is logged by itself and the rest are summed up now and then, so over 1000
  // frames leave at most ten new lines.
  EXPECT_EQ(Server.CountLines("Obsolete FC03_CTL_AUTH_CHALLENGE used", from), 1u);
  EXPECT_LE(Server.CountLines("more frame(s) with obsolete FC03_CTL_AUTH_CHALLENGE received", from), 5u);
  EXPECT_LE(Server.LineCount() - from, 10u) << Server.Transcript(from);

  // Unknown function codes, on a connection of their own: the 1000th ends it.
  client.Close();
  Pty other;
  ASSERT_TRUE(other.Ok());
  VtqClient flooder;
  ASSERT_TRUE(flooder.Open(Server.Port(), SerialConfig(other))) << Server.Transcript(from);
  std::vector<uint8_t> bad;
  // 1500 frames of three bytes, 500 more than the limit. The server may close before it has read
  // them all, so the result of Send() says nothing and is dropped.
  for (int i = 0; i < 1500; ++i) bad.insert(bad.end(), {0x68, 0x01, 0x05});
  (void)flooder.Send(bad);
  EXPECT_TRUE(flooder.WaitClosed(10s)) << Server.Transcript(from);
  EXPECT_NE(Server.WaitForLine("TARMOClientMessageReceive(): 1000 bad frames received; connection closed", 2s, from),
            ServerProcess::kNotFound)
      << Server.Transcript(from);
  EXPECT_EQ(Server.CountLines("Unknown Functioncode 0x05", from), 1u);
  EXPECT_LE(Server.CountLines("TARMOClientMessageParse()", from), 15u) << Server.Transcript(from);
}

TEST(ResilienceStartE2e, ATakenPortEndsTheProcessWithOne) {
  const int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  // The port in the zeroed address is 0, so bind() has the system pick a free one, which
  // getsockname() then reads back.
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ServerProcess server;
  // Spawn() with the port given by hand, as this server is expected to exit and not to come up.
  ASSERT_TRUE(server.Spawn({"--portno", std::to_string(ntohs(a.sin6_port))}));
  const std::optional<int> status = server.WaitExit(10s);
  // Kept open until the server has ended, so the port is taken for the whole attempt, and closed
  // before the first ASSERT that could return early.
  close(holder);
  ASSERT_TRUE(status.has_value()) << "still running\n" << server.Transcript();
  // WEXITSTATUS means something only for a process that exited by itself, not for one ended by a
  // signal.
  ASSERT_TRUE(WIFEXITED(*status)) << server.Transcript();
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(server.CountLines("TARMOServerSetupNListen(): OsCommIpServerStart() failed"), 1u) << server.Transcript();
}

// A descriptor limit that leaves the process room for exactly one more: new
// descriptors take the lowest free numbers, which must stay below the limit.
rlim_t RoomForOne(pid_t pid) {
  std::set<int> open;
  // With the error code, a directory that cannot be read ends the loop instead of throwing.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    open.insert(std::stoi(it->path().filename().string()));
  }
  int freeSeen = 0;
  for (int fd = 0;; ++fd) {
    // With 0, 1, 2, 3 and 5 open, 4 is the first free number and 6 the second, so 6 is returned.
    // The limit is one above the highest number allowed: 4 can still be opened, 6 cannot.
    if (open.count(fd) == 0 && ++freeSeen == 2) return static_cast<rlim_t>(fd);
  }
}

TEST(ResilienceStartE2e, AcceptOutOfDescriptorsIsTriedAgainUntilOneIsFree) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Transcript();
  // Taken after Start(), so that the descriptors the server opened while starting are counted.
  const rlim_t limit = RoomForOne(server.Pid());
  const rlimit tight{limit, limit};
  ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  VtqClient first;
  ASSERT_TRUE(first.Connect(server.Port()));
  // Time for the server to accept the first client, which uses up its one free descriptor.
  std::this_thread::sleep_for(300ms);
  VtqClient second;
  ASSERT_TRUE(second.Connect(server.Port()));  // queued by the system
  // The system buffers these bytes although the connection is not accepted yet. An unknown
  // configuration is answered with a NACK, so the case needs no serial line.
  ASSERT_TRUE(second.Handshake("nothing"));
  ASSERT_NE(server.WaitForLine("TARMOServerSetupNListen(): accept() failed", 3s), ServerProcess::kNotFound)
      << server.Transcript();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(server.CountLines("accept() failed"), 10u) << "tried again at a pace, logged within bounds";
  // No answer while the first client still holds the descriptor.
  EXPECT_FALSE(second.ReadFrame(10ms).has_value());
  // The first goes: its descriptor serves the second, which is answered.
  first.Close();
  std::optional<VtqFrame> f = second.ReadFrame(5s);
  ASSERT_TRUE(f.has_value()) << server.Transcript();
  EXPECT_EQ(f->NackText(), "Unknown configuration \"nothing\"");
  EXPECT_FALSE(server.WaitExit(0ms).has_value()) << "the server lives on";
}

// Compares the four flag words, which hold character size, parity and stop bits among others, and
// both speeds. The control characters in c_cc are not compared.
bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(ResilienceStopE2e, AStopRequestGivesTheLinesBackAndEndsTheProcessWithZero) {
  // Each signal gets a new server and a new line, so the settings left by the first round cannot
  // affect the second.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ServerProcess server;
    ASSERT_TRUE(server.Start()) << server.Transcript();
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    termios before{};
    ASSERT_EQ(tcgetattr(pty.Master(), &before), 0);
    VtqClient client;
    ASSERT_TRUE(client.Open(server.Port(), "srl:" + pty.Name() + ",1200,7e2")) << server.Transcript();
    ASSERT_NE(server.WaitForLine("Port \"" + pty.Path() + "\" opened with", 5s), ServerProcess::kNotFound);
    termios tapped{};
    ASSERT_EQ(tcgetattr(pty.Master(), &tapped), 0);
    // Without this check, a server that never changed the line would pass the comparison after the
    // stop.
    ASSERT_FALSE(SameSettings(before, tapped)) << "the server set the line up";

    ASSERT_TRUE(server.Signal(sig));
    const std::optional<int> status = server.WaitExit(5s);
    ASSERT_TRUE(status.has_value()) << "still running\n" << server.Transcript();
    ASSERT_TRUE(WIFEXITED(*status)) << server.Transcript();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.Master(), &after), 0);
    EXPECT_TRUE(SameSettings(before, after)) << server.Transcript();
    // No waiting needed: the process has ended, so the line must be in the log already.
    EXPECT_NE(server.WaitForLine("Port \"" + pty.Path() + "\" closed", 0ms), ServerProcess::kNotFound)
        << server.Transcript();
    EXPECT_TRUE(client.WaitClosed(2s));
  }
}

TEST(ResilienceAccessE2e, RefusalsFromManyAddressesAreBoundedOverall) {
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--allow", "127.0.0.1/32"})) << server.Transcript();
  const size_t from = server.LineCount();
  constexpr int kPeers = 300;
  for (int i = 0; i < kPeers; ++i) {
    VtqClient c;
    // The addresses run from 0x7F000100 to 0x7F00022B for i = 299, all loopback. As no address
    // comes twice, a limit kept per address would not hold the log back here.
    c.Ipv4SourceSet(htonl(0x7F000100u + static_cast<uint32_t>(i)));  // 127.0.1.0 and on
    ASSERT_TRUE(c.Connect(server.Port())) << i;
    EXPECT_TRUE(c.WaitClosed(2s)) << i;
  }
  // The summary covers ten seconds, so the wait is longer than one such window.
  const size_t summary = server.WaitForLine("more connection(s) refused in the last 10 s", 15s, from);
  ASSERT_NE(summary, ServerProcess::kNotFound) << server.Transcript(from);
  const size_t refusals = server.CountLines("refused: address not allowed", from);
  EXPECT_GE(refusals, 1u);
  EXPECT_LE(refusals, 20u) << "two windows of ten at the most";
  // Each peer is either named or counted.
  size_t counted = 0;
  for (const std::string& l : server.Lines()) {
    const size_t at = l.find("TARMOServerSetupNListen(): ");
    if (at != std::string::npos && l.find("more connection(s) refused") != std::string::npos) {
      // The searched prefix is 27 characters long, so the number starts right behind it and
      // stoul() stops at the space that follows. With 10 refusals named and "290 more
      // connection(s) refused", the sum is 300.
      counted += std::stoul(l.substr(at + 27));
    }
  }
  EXPECT_EQ(refusals + counted, static_cast<size_t>(kPeers)) << server.Transcript(from);
}

}  // namespace
