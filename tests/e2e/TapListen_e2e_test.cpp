// TapListen_e2e_test.cpp -- tarmo-tap --listen with a scripted server that dials in (recording, waiting again after a hang-up, a second caller turned away, a stop while waiting) and with the real server's dial-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/FakeDialInServer.h"
#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"
#include "e2e/TapProcess.h"
#include "unit/PcapngTestRead.h"

namespace {

using namespace std::chrono_literals;
using namespace tarmo_e2e;

// Runs tarmo-tap as a child process in --listen mode and lets a server dial in to it, a scripted
// one in most tests and the real one in the last. A test first waits until the tool's stderr says
// that it is waiting, since a call made earlier would find no listener. Then the server dials,
// sends its frames and may hang up, while the tool runs until a frame count, a duration, a signal
// or a lost connection ends it. The checks compare exit code, stderr text, the script's record of
// the session and the written capture.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Polls the whole stderr gathered so far every 20 ms, so text printed before the call counts as
// well; to wait for a repeat, pass a higher times. It does not notice that the child has ended and
// then runs to the timeout.
bool WaitErr(ChildProcess* tap, const std::string& text, size_t times = 1, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Count(tap->ErrSoFar(), text) >= times) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// An Ethernet frame carrying a UDP datagram whose payload names it.
std::vector<uint8_t> EthFrame(uint32_t seconds, const std::string& payload) {
  const std::vector<uint8_t> udp = UdpDatagram(40000, 47001, payload);
  // The 14-byte Ethernet header: broadcast destination, a locally administered source address and
  // EtherType 0x0800, which makes a reader decode what follows as IPv4.
  std::vector<uint8_t> eth = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
  eth.insert(eth.end(), udp.begin(), udp.end());
  return DataFrameUs(0x80, 2, seconds, 0, eth);
}

// The comment of each packet of a pcapng file ("" for none).
std::vector<std::string> PacketComments(const std::string& path) {
  std::vector<std::string> out;
  for (const pcapng_test::Block& b : pcapng_test::BlocksOf(FileBytes(path))) {
    // Type 6 is the Enhanced Packet Block, the one that carries a packet; section and interface
    // blocks are passed over, so the result has one entry per packet in file order.
    if (b.Type != 6) continue;
    const uint32_t captured = pcapng_test::Get32(b.Body, 12);
    std::string comment;
    // The packet data starts at byte 20 of the body and is padded to a multiple of four before the
    // options begin: 61 captured bytes take up 64, so the options start at 84.
    for (const auto& o : pcapng_test::OptionsOf(b.Body, 20 + ((captured + 3u) & ~3u))) {
      // Code 1 is the pcapng comment option; if a packet had several, the last would be kept.
      if (o.Code == 1) comment.assign(o.Value.begin(), o.Value.end());
    }
    out.push_back(comment);
  }
  return out;
}

// A listener of the test's own on 127.0.0.1:port; -1 when it cannot bind.
int Occupy(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The socket has to listen, not just be bound: on Linux a bind with SO_REUSEADDR can still
  // succeed on a port that is bound but has no listener. The caller closes the returned
  // descriptor.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// GoogleTest builds a new fixture for each test, so every test gets its own port, child process
// and temporary directory. A Port of 0 fails in SetUp, and the test body is then not run.
class TapListen : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(Port, 0); }
  // tarmo-tap listening on the port, once it says so.
  void Start(std::vector<std::string> args, const std::string& where) {
    ASSERT_TRUE(Tap.Start(TapArgs(std::move(args))));
    ASSERT_TRUE(WaitErr(&Tap, "tarmo-tap: waiting for a server to dial in on " + where + "\n")) << Tap.ErrSoFar();
  }
  std::string Where() const { return "127.0.0.1:" + std::to_string(Port); }
  const uint16_t Port = FreeTcpPort();
  ChildProcess Tap;
  TempDir Dir;
};

// A bare port listens on loopback; the session is the one tarmo-tap runs
// when it connects: identification, pair, configuration, challenges.
TEST_F(TapListen, RecordsWhatADiallingServerSendsWithTheSameOpeningAsWhenItConnects) {
  const std::string file = Dir.File("in.pcapng");
  Start({"--listen", std::to_string(Port), "-c", "2", "-w", file, "pcap:eth9"}, Where());
  FakeScript s;
  s.Frames = {EthFrame(1714564800, "one"), EthFrame(1714564801, "two")};
  FakeDialInServer site(Port, s);
  const ProgramResult r = Tap.Wait(20s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // The caller's own local port is what tarmo-tap sees as the peer's, so the messages can be
  // matched to this very connection.
  const std::string peer = "127.0.0.1:" + std::to_string(site.LastLocalPort());
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: " + peer + " dialled in\n")) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: " + peer + " accepted \"pcap:eth9\"")) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 2 frames, ")) << r.Err;
  EXPECT_EQ(site.Connected(), 1);
  EXPECT_GE(site.Challenges(), 1);

  const std::string config = "pcap:eth9";
  // The opening expected byte for byte: the two lead bytes, the version text, the pair, then one
  // length byte and the configuration. "pcap:eth9" has 9 characters, which makes 8 + 2 + 1 + 9 =
  // 20 bytes.
  std::vector<uint8_t> want = {0x96, 0x96, 'V', 'T', 'Q', '-', '0', '5', 1, 1, static_cast<uint8_t>(config.size())};
  want.insert(want.end(), config.begin(), config.end());
  EXPECT_EQ(site.Opening(), want);

  const ProgramResult t = TsharkFields(file, {"frame.time_epoch", "data.data"});
  ASSERT_EQ(t.Exit, 0) << t.Err;
  EXPECT_EQ(LinesOf(t.Out), (std::vector<std::string>{"1714564800.000000000|" + Hex("one"),
                                                      "1714564801.000000000|" + Hex("two")}));
  const ProgramResult info = ProgramRun({"capinfos", file}, 30s);
  EXPECT_TRUE(Contains(info.Out, "TARMOServer " + peer + ", configuration: pcap:eth9")) << info.Out;
}

// The gap runs from the hang-up to the next dial-in, counted in dial-ins.
TEST_F(TapListen, WithReconnectItWaitsAgainAfterTheHangUpAndMarksTheGap) {
  const std::string file = Dir.File("gap.pcapng");
  Start({"--listen", Where(), "--reconnect", "-c", "2", "-w", file, "pcap:eth9"}, Where());
  FakeScript s;
  s.Frames = {EthFrame(1714564800, "call")};
  // Each call delivers one frame and hangs up, so -c 2 is reached only with the second call: the
  // count runs on across connections.
  s.CloseAfterFirstAnswer = true;
  FakeDialInServer site(Port, s, 2);
  const ProgramResult r = Tap.Wait(30s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(site.Connected(), 2);
  // One wait at the start and one after the first hang-up; the second call completes the count, so
  // there is no third.
  EXPECT_EQ(Count(r.Err, "tarmo-tap: waiting for a server to dial in on " + Where()), 2u) << r.Err;
  EXPECT_FALSE(Contains(r.Err, "connecting again")) << r.Err;
  const std::vector<std::string> comments = PacketComments(file);
  ASSERT_EQ(comments.size(), 2u);
  // The gap is noted on the first packet after it, so the packet before the hang-up carries no
  // comment.
  EXPECT_EQ(comments[0], "");
  EXPECT_TRUE(comments[1].starts_with("tarmo-tap: connection lost ")) << comments[1];
  EXPECT_TRUE(Contains(comments[1], " UTC (connection closed by 127.0.0.1:")) << comments[1];
  EXPECT_TRUE(Contains(comments[1], " UTC after 1 dial-in; packets in between are missing")) << comments[1];
}

TEST_F(TapListen, WithoutReconnectAHangUpEndsTheRunWithExitCode2) {
  Start({"--listen", Where(), "pcap:eth9"}, Where());
  FakeScript s;
  s.CloseAfterFirstAnswer = true;
  // The script has a second call to make, so a single waiting message shows that the tool ended by
  // itself and not for want of a caller.
  FakeDialInServer site(Port, s, 2);
  const ProgramResult r = Tap.Wait(20s);
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: connection closed by 127.0.0.1:")) << r.Err;
  EXPECT_EQ(Count(r.Err, "waiting for a server to dial in"), 1u) << r.Err;
}

// A server that does not speak version 5 is asked for 4 when it dials again.
TEST_F(TapListen, AnOlderServerIsAskedForVersionFourWhenItDialsAgain) {
  Start({"--listen", Where(), "-c", "1", "pcap:eth9"}, Where());
  FakeScript s;
  // The first call is asked for version 5 and refuses, the second is asked for 4 and delivers the
  // frame. The run is started without --reconnect, so this second wait does not depend on that
  // option.
  s.RefuseAbove = 4;
  s.Frames = {EthFrame(1714564800, "v4")};
  FakeDialInServer site(Port, s, 2);
  const ProgramResult r = Tap.Wait(20s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(site.VersionsAsked(), (std::vector<int>{5, 4}));
}

TEST_F(TapListen, ASecondServerThatDialsInWhileOneIsServedIsTurnedAway) {
  Start({"--listen", Where(), "pcap:eth9"}, Where());
  FakeScript s;
  s.Frames = {EthFrame(1714564800, "first")};
  FakeDialInServer site(Port, s);
  // The scripted server must hold the session before the test's own socket connects; otherwise
  // that socket could be the caller that gets served.
  ASSERT_TRUE(WaitErr(&Tap, "accepted \"pcap:eth9\"")) << Tap.ErrSoFar();
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(Port);
  // The connect succeeds even for a caller to be turned away, because the kernel completes the
  // handshake for a listening socket; the refusal shows only as the close that follows.
  ASSERT_EQ(connect(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pollfd p{other, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "closed by tarmo-tap";
  char byte = 0;
  // An orderly close gives 0 and a reset gives -1, and both pass; a result of 1 would mean that a
  // byte was sent.
  EXPECT_LE(recv(other, &byte, 1, 0), 0) << "nothing is sent to it";
  close(other);
  EXPECT_TRUE(WaitErr(&Tap, "tarmo-tap: turned away 127.0.0.1:")) << Tap.ErrSoFar();
  EXPECT_TRUE(Contains(Tap.ErrSoFar(), " is being served")) << Tap.ErrSoFar();
  // Without -c or -t nothing else ends this run while the first server stays connected.
  Tap.Signal(SIGTERM);
  const ProgramResult r = Tap.Wait(20s);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(LinesOf(r.Out).size(), 1u) << "the first server was served on: " << r.Out;
}

TEST_F(TapListen, AStopWhileWaitingEndsWithExitZeroAndLeavesNoFile) {
  const std::string file = Dir.File("never.pcapng");
  Start({"--listen", Where(), "-w", file, "pcap:eth9"}, Where());
  Tap.Signal(SIGTERM);
  const ProgramResult r = Tap.Wait(20s);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "a file without a section header is removed";
}

TEST_F(TapListen, APortInUseEndsAtOnceWithExitCode1) {
  const int busy = Occupy(Port);
  ASSERT_GE(busy, 0);
  // Run directly and not through Start, which would wait for a waiting message that never comes.
  // The port stays occupied until the program has ended.
  const ProgramResult r = ProgramRun(TapArgs({"--listen", Where(), "pcap:eth9"}), 20s);
  close(busy);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: cannot listen for a server to dial in on " + Where() +
                                  ": Address already in use"))
      << r.Err;
}

// -t counts from the first acceptance, also while no server calls again.
TEST_F(TapListen, TheDurationEndsTheWaitForAServerThatDoesNotCallAgain) {
  Start({"--listen", Where(), "--reconnect", "-t", "2", "pcap:eth9"}, Where());
  FakeScript s;
  s.Frames = {EthFrame(1714564800, "once")};
  s.CloseAfterFirstAnswer = true;
  // The script calls only once, so the second wait has no caller and only the 2 seconds of -t can
  // end it, well before the 20 seconds allowed here.
  FakeDialInServer site(Port, s, 1);
  const ProgramResult r = Tap.Wait(20s);
  EXPECT_EQ(r.Exit, 0) << "ended by -t, not by the test's time-out: " << r.Err;
  EXPECT_EQ(Count(r.Err, "waiting for a server to dial in"), 2u) << r.Err;
  EXPECT_EQ(LinesOf(r.Out).size(), 1u) << r.Out;
}

// tarmo-tap.exe under wine: the same wait, session and wait again.
TEST_F(TapListen, TheWindowsToolWaitsForADiallingServerAndAgainAfterItHangsUp) {
#ifndef TARMO_WIN_TAP_PATH
  GTEST_SKIP() << "no Windows build configured (-DTARMO_WINDOWS_BUILD=FOLDER)";
#else
  const std::string file = Dir.File("win.pcapng");
  // Wine maps drive Z: to the Unix root, so the tool writes the same file that PacketComments
  // later reads by its Unix path.
  ASSERT_TRUE(Tap.Start({TARMO_WINE_RUN, TARMO_WINE_DIR, TARMO_WIN_TAP_PATH, "--listen", Where(), "--reconnect", "-c",
                         "2", "-w", "Z:" + file, "pcap:eth9"}));
  // The longer limit leaves time for wine to start. The text stops before the line end, so a CR LF
  // matches too.
  ASSERT_TRUE(WaitErr(&Tap, "tarmo-tap: waiting for a server to dial in on " + Where(), 1, 60s)) << Tap.ErrSoFar();
  FakeScript s;
  s.Frames = {EthFrame(1714564800, "win")};
  s.CloseAfterFirstAnswer = true;
  FakeDialInServer site(Port, s, 2);
  const ProgramResult r = Tap.Wait(60s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(site.Connected(), 2);
  const std::vector<std::string> comments = PacketComments(file);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_TRUE(Contains(comments[1], " after 1 dial-in; packets in between are missing")) << comments[1];
#endif
}

// ------------------------------------------------------------------ the real server dials out

// The server's --connect is told in its usage.
bool ServerDialsOut() {
  const ProgramResult r = ProgramRun({TARMO_SERVER_PATH, "--help"}, 10s);
  // Both output streams are searched, so it does not matter which one the usage goes to; the exit
  // code is not looked at.
  return Contains(r.Out + r.Err, "--connect");
}

TEST_F(TapListen, RecordsWhatTheRealServerSendsWhenItDialsIn) {
  if (!ServerDialsOut()) GTEST_SKIP() << "this build's TARMOServer has no --connect";
  Pty line;
  ASSERT_TRUE(line.Ok());
  const std::string file = Dir.File("site.pcapng");
  Start({"--listen", Where(), "--gap", "5", "-c", "2", "-w", file, "srl:" + line.Name() + ",115200,8n1"}, Where());
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--connect", Where()})) << server.Transcript();
  ASSERT_TRUE(WaitErr(&Tap, " dialled in\n")) << Tap.ErrSoFar() << server.Transcript();
  // Writing starts only after the server reports the line open, so that both texts are sent while
  // it is reading.
  ASSERT_NE(server.WaitForLine("Port \"" + line.Path() + "\" opened with", 10s), ServerProcess::kNotFound)
      << server.Transcript() << Tap.ErrSoFar();
  for (const char* t : {"site-one", "site-two"}) {
    ASSERT_TRUE(line.Write(t));
    // The pause is far longer than the 5 ms given with --gap, so the two texts become two packets,
    // and the second one completes -c 2.
    std::this_thread::sleep_for(100ms);
  }
  const ProgramResult r = Tap.Wait(20s);
  ASSERT_EQ(r.Exit, 0) << r.Err << server.Transcript();
  EXPECT_TRUE(Contains(r.Err, " of 1 challenges answered")) << r.Err;
  const ProgramResult t = TsharkFields(file, {"data.data"});
  EXPECT_EQ(LinesOf(t.Out), (std::vector<std::string>{Hex("site-one"), Hex("site-two")})) << t.Err;
}

}  // namespace
