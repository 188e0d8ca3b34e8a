// Tap_e2e_test.cpp -- tarmo-tap against the real server and a scripted false one: exit codes, pcapng read back by tshark.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/FakeTapServer.h"
#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"
#include "e2e/TapProcess.h"
#include "unit/PcapngTestRead.h"

namespace {

using namespace std::chrono_literals;
using namespace tarmo_e2e;

// Starts the tap as a child process and checks its exit code, its messages and its output. The
// fixture TapRealServer runs the real server with pseudo-terminals as serial lines; the other
// tests write a FakeScript, let a FakeTapServer play it, and read afterwards what the fake was
// asked. The exit codes form a scheme the tests hold to: 1 for a failed start, 2 for a connection
// or protocol failure, 3 for a refusal, 4 for failed authentication. Captures are read back with
// tshark and capinfos, or block by block where the raw time stamps matter.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ------------------------------------------------------------------ refusals and failures

class TapRealServer : public ::testing::Test {
 protected:
  // The server is a member of the fixture, so each test gets a fresh one with an empty log. If it
  // does not start, the test body is not run.
  void SetUp() override { ASSERT_TRUE(Server.Start()) << Server.Transcript(); }
  std::string Port() const { return std::to_string(Server.Port()); }
  // To be called before the first write to a pseudo-terminal: only then is the server reading the
  // line. A failed assertion ends this helper, not the test that called it.
  void WaitOpened(const Pty& pty) {
    ASSERT_NE(Server.WaitForLine("Port \"" + pty.Path() + "\" opened with", 5s), ServerProcess::kNotFound)
        << Server.Transcript();
  }
  ServerProcess Server;
};

TEST_F(TapRealServer, NackTextGoesToStandardErrorWithExitCode3) {
  // The first three are refused before the session begins and say "refused the configuration"; the
  // last is accepted and then ended, with other words. The exit code is 3 for both kinds, so only
  // the text tells them apart.
  const std::pair<std::string, std::string> cases[] = {
      {"nosuch:x", "refused the configuration: Unknown configuration \"nosuch:x\""},
      {"file:x", "refused the configuration: Unknown format \"file:x\""},
      {"srl:COM1", "refused the configuration: Error parsing Configuration String at \"COM1\"; Serial Port configuration"},
      // Accepted, then given up: the NACK that ends a running connection.
      {"srl:tarmo-no-such-port,9600,8n1", "ended the connection: No Medium opened, nowhere to read from"},
  };
  for (const auto& [config, message] : cases) {
    const ProgramResult r = ProgramRun(TapArgs({"-p", Port(), "127.0.0.1", config}), 20s);
    EXPECT_EQ(r.Exit, 3) << config << "\n" << r.Err;
    EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 127.0.0.1 port " + Port() + " " + message)) << r.Err;
    // Standard output is kept for captured data, so that a refusal cannot end up in a pipe or a
    // file as if it were a frame.
    EXPECT_TRUE(r.Out.empty()) << r.Out;
  }
  // The same over IPv6: the server listens on both.
  const ProgramResult r = ProgramRun(TapArgs({"-6", "-p", Port(), "::1", "nosuch:x"}), 20s);
  // The address is given bare and comes back in brackets, which keeps its colons apart from the
  // port.
  EXPECT_EQ(r.Exit, 3) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: [::1] port " + Port() + " refused the configuration: Unknown configuration"))
      << r.Err;
}

// Host and port are given as one argument here, the other form the tool takes. Only the start of
// the message is checked, so the test does not depend on the server's reason.
TEST_F(TapRealServer, ARefusedCaptureDeviceExitsWith3LikeOtherRefusals) {
  const ProgramResult r = ProgramRun(TapArgs({"127.0.0.1:" + Port(), "pcap:tarmo-nosuch0"}), 20s);
  EXPECT_EQ(r.Exit, 3) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 127.0.0.1 port " + Port() + " ")) << r.Err;
  EXPECT_TRUE(r.Out.empty()) << r.Out;
}

TEST(TapFailures, RefusedUnresolvableAndLostConnectionsExitWith2) {
  // A port that was free a moment ago, so nothing listens there and the system answers with
  // "Connection refused".
  const uint16_t closed = FreeTcpPort();
  ProgramResult r = ProgramRun(TapArgs({"-p", std::to_string(closed), "127.0.0.1", "srl:ttyS0,9600,8n1"}), 20s);
  EXPECT_EQ(r.Exit, 2);
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: cannot connect to 127.0.0.1 port " + std::to_string(closed) +
                                  ": Connection refused"))
      << r.Err;
  r = ProgramRun(TapArgs({"-6", "-p", std::to_string(closed), "::1", "pcap:lo"}), 20s);
  EXPECT_EQ(r.Exit, 2);
  EXPECT_TRUE(Contains(r.Err, "cannot connect to [::1] port " + std::to_string(closed) + ": Connection refused"))
      << r.Err;
  // The top-level domain .invalid is reserved and never resolves. The limit is longer than
  // elsewhere, since a resolver may take its time to give up.
  r = ProgramRun(TapArgs({"host.invalid", "pcap:lo"}), 30s);
  EXPECT_EQ(r.Exit, 2);
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: cannot resolve host.invalid: ")) << r.Err;

  {
    FakeScript s;
    // The peer hangs up after it has answered a challenge. That is a lost connection (2), while
    // hanging up before any answer is a refusal (3). The summary with its counts is still printed.
    s.CloseAfterFirstAnswer = true;
    FakeTapServer fake(s);
    r = ProgramRun(TapArgs({"-p", std::to_string(fake.Port()), "127.0.0.1", "pcap:lo"}), 20s);
    EXPECT_EQ(r.Exit, 2);
    EXPECT_TRUE(Contains(r.Err, "tarmo-tap: connection closed by 127.0.0.1 port " + std::to_string(fake.Port())))
        << r.Err;
    EXPECT_TRUE(Contains(r.Err, "0 frames, 0 bytes, 1 of 1 challenges answered")) << r.Err;
  }
}

// A server that closes before it answers has refused too (an interface it
// does not list, an address it does not allow): the exit code of a refusal.
TEST(TapFailures, AClosedConnectionWithoutAnAnswerIsARefusalWithExitCode3) {
  FakeScript s;
  s.CloseAtOnce = true;
  FakeTapServer fake(s);
  const std::string port = std::to_string(fake.Port());
  for (const char* host : {"127.0.0.1", "127.0.0.1:"}) {
    SCOPED_TRACE(host);
    const std::vector<std::string> args = std::string(host) == "127.0.0.1"
                                              ? std::vector<std::string>{"-p", port, host, "pcap:nosuch"}
                                              : std::vector<std::string>{host + port, "pcap:nosuch"};
    const ProgramResult r = ProgramRun(TapArgs(args), 20s);
    EXPECT_EQ(r.Exit, 3) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 127.0.0.1 port " + port +
                                    " closed the connection without an answer: this address may not be allowed"))
        << r.Err;
  }
}

// The NACK's text comes from whoever answers on the port: shown escaped, it
// cannot clear or drive the terminal.
TEST(TapFailures, ANackTextIsShownWithItsControlCharactersEscaped) {
  FakeScript s;
  // Holds ESC [2J, which clears a terminal, then CR, LF, BEL and a backslash. Each control
  // character must come out as \x and two digits, and the backslash doubled, so that a literal
  // "\x" in the server's text is not mistaken for an escape.
  s.Nack = std::string("\x1b[2Jgone\r\n\x07\\x");
  FakeTapServer fake(s);
  const ProgramResult r = ProgramRun(TapArgs({"[127.0.0.1]:" + std::to_string(fake.Port()), "srl:ttyS0,9600,8n1"}), 20s);
  EXPECT_EQ(r.Exit, 3) << r.Err;
  // The line feed at the end is the tap's own; the one sent by the server appears as \x0d\x0a with
  // its carriage return.
  EXPECT_TRUE(Contains(r.Err, "refused the configuration: \\x1b[2Jgone\\x0d\\x0a\\x07\\\\x\n")) << r.Err;
  EXPECT_EQ(r.Err.find('\x1b'), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find('\x07'), std::string::npos) << r.Err;
}

TEST(TapFailures, AServerThatCannotAuthenticateEndsTheCaptureWithExitCode4) {
  struct Case {
    FakeAnswers Answers;
    const char* Message;
  };
  // Each way of failing has its own message, but all four share the verdict about the peer and
  // exit code 4.
  const Case cases[] = {
      {FakeAnswers::Wrong, "wrong authentication answer from 127.0.0.1 port "},
      {FakeAnswers::Short, "malformed authentication answer (31 bytes) from 127.0.0.1 port "},
      {FakeAnswers::Unsolicited, "authentication answer without a challenge from 127.0.0.1 port "},
      {FakeAnswers::None, "no answer to the authentication challenge within 5 s from 127.0.0.1 port "},
  };
  for (const Case& c : cases) {
    FakeScript s;
    s.Answers = c.Answers;
    FakeTapServer fake(s);
    TempDir dir;
    const std::string file = dir.File("x.pcapng");
    const auto start = Clock::now();
    const ProgramResult r = ProgramRun(TapArgs({"-p", std::to_string(fake.Port()), "-w", file, "127.0.0.1", "pcap:lo"}), 30s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.Exit, 4) << c.Message << "\n" << r.Err;
    EXPECT_TRUE(Contains(r.Err, c.Message)) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "the peer is not a genuine TARMOServer")) << r.Err;
    // Only a missing answer has to run into the time limit. The bound is 4.9 s and not 5 s, which
    // leaves a little room for how the two clocks are read.
    if (c.Answers == FakeAnswers::None) {
      EXPECT_GE(took, 4900ms) << "the answer is awaited 5 s";
    }
  }
}

// Bytes that cannot begin a frame are named at once; waiting would only put
// the failure off until the next answer (or a day, with -a 86400).
TEST(TapFailures, BytesThatAreNoFrameEndTheSessionAtOnceWithExitCode2) {
  struct Case {
    const char* Name;
    FakeScript Script;
    const char* Message;
  };
  FakeScript banner;
  // The greeting of some other service, as when the port number is wrong. The message repeats it,
  // so the user can see who answered.
  banner.Banner = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
  FakeScript badLead;
  // The byte 0x68 is the letter h, which is why the message shows "h". The byte after it, 0xf5, is
  // 1111 0101 in binary and so has the four leading ones that the case is named after.
  badLead.Banner = std::string("\x68\xf5\x01", 3);
  FakeScript zeroLength;
  // The length is passed explicitly because the string holds a zero byte; built from the bare
  // literal it would end after the "h".
  zeroLength.Banner = std::string("\x68\x00", 2);
  FakeScript stray;
  // This case differs in time: the session is already running, so the message reads "sent bytes"
  // and not "answered with bytes".
  stray.StrayAfterFirstAnswer = {0x00, 0x01, 'j', 'u', 'n', 'k'};
  const Case cases[] = {
      {"banner", banner, "answered with bytes that are no VTQ frame: \"SSH-2.0-OpenSSH_9.2p1 Debian-2\\r\\n\""},
      {"length lead byte 1111xxxx", badLead, "answered with bytes that are no VTQ frame: \"h\\xf5\\x01\""},
      {"length 0", zeroLength, "answered with bytes that are no VTQ frame: \"h\\x00\""},
      {"stray bytes after the answer, then silence", stray, "sent bytes that are no VTQ frame: \"\\x00\\x01junk\""},
  };
  for (const Case& c : cases) {
    FakeTapServer fake(c.Script);
    const auto start = Clock::now();
    const ProgramResult r =
        ProgramRun(TapArgs({"-a", "86400", "-p", std::to_string(fake.Port()), "127.0.0.1", "pcap:lo"}), 30s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.Exit, 2) << c.Name << "\n" << r.Err;
    EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 127.0.0.1 port " + std::to_string(fake.Port()) + " " + c.Message))
        << c.Name << "\n" << r.Err;
    EXPECT_LT(took, 5s) << c.Name << ": at once, not after the ACK's 10 s";
    EXPECT_FALSE(Contains(r.Err, "no answer")) << r.Err;
  }
}

// A capture that reached -c or -t is good only once the server has proved
// itself: the outstanding answer is awaited, at most its 5 s.
TEST(TapFailures, CountOrDurationWaitForTheFirstAnswer) {
  struct Case {
    std::vector<std::string> Stop;
    FakeAnswers Answers;
    std::chrono::milliseconds Delay;
    int Exit;
  };
  // The same stop condition is paired with a missing, a late and a wrong answer. The late one
  // comes after 2 s, later than "-t 1" would end the run and earlier than the 5 s limit, so it has
  // to be waited for and then gives 0.
  const Case cases[] = {
      {{"-c", "1"}, FakeAnswers::None, 0ms, 4},
      {{"-t", "1"}, FakeAnswers::None, 0ms, 4},
      {{"-c", "1"}, FakeAnswers::Right, 2000ms, 0},
      {{"-t", "1"}, FakeAnswers::Right, 2000ms, 0},
      {{"-c", "1"}, FakeAnswers::Wrong, 1000ms, 4},
  };
  for (const Case& c : cases) {
    const std::string name = c.Stop[0] + " " + c.Stop[1] + ", answer " + std::to_string(int(c.Answers)) + " after " +
                             std::to_string(c.Delay.count()) + " ms";
    FakeScript s;
    s.Answers = c.Answers;
    s.AnswerDelay = c.Delay;
    // Two frames are offered although "-c 1" wants one. While the tap waits for the answer the
    // second may arrive, and it must not be written.
    s.Frames = {DataFrame(0x80, 2, 1714564800, 1, UdpDatagram(1, 2, "a")),
                DataFrame(0x80, 2, 1714564800, 2, UdpDatagram(1, 2, "b"))};
    FakeTapServer fake(s);
    TempDir dir;
    const std::string file = dir.File("x.pcapng");
    std::vector<std::string> args = c.Stop;
    args.insert(args.end(), {"-P", "4", "-p", std::to_string(fake.Port()), "-w", file, "127.0.0.1", "pcap:lo"});
    const auto start = Clock::now();
    const ProgramResult r = ProgramRun(TapArgs(args), 30s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.Exit, c.Exit) << name << "\n" << r.Err;
    if (c.Answers == FakeAnswers::None) {
      EXPECT_GE(took, 4900ms) << name << ": the answer is awaited 5 s";
      EXPECT_TRUE(Contains(r.Err, "no answer to the authentication challenge within 5 s")) << name << "\n" << r.Err;
      EXPECT_TRUE(Contains(r.Err, "0 of 1 challenges answered")) << name << "\n" << r.Err;
    } else if (c.Answers == FakeAnswers::Wrong) {
      EXPECT_TRUE(Contains(r.Err, "wrong authentication answer")) << name << "\n" << r.Err;
    } else {
      // With "-t 1" the duration is over after one second, so a run of at least 2 s shows that the
      // answer was awaited.
      EXPECT_GE(took, c.Delay) << name << ": ended only after the answer";
      EXPECT_TRUE(Contains(r.Err, "1 of 1 challenges answered")) << name << "\n" << r.Err;
    }
    // The count holds whatever became of the authentication: one frame in the summary and one
    // packet in the file, also in the runs that end with exit code 4.
    if (c.Stop[0] == "-c") {
      EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 1 frames, ")) << name << ": writing stops at the count\n" << r.Err;
      EXPECT_EQ(PacketsIn(file), 1u) << name;
    }
  }
}

// ------------------------------------------------------------------ output, checked by tshark

// Frames of every kind the tool knows, with fixed time stamps, as versions 2 to 4 send them.
FakeScript AllKinds() {
  // The third argument of DataFrame() is the kind: 0 is serial, 2 a packet, and 7 stands for a
  // kind the tool does not know. The data adds up to the byte count tested later: 5 + 1 + 47 + 47
  // + 2 = 102.
  FakeScript s;
  // In seconds and negative: -18000 is five hours, shown by the tap as -05:00.
  s.UtcOffset = -18000;
  const std::vector<uint8_t> serialA = {0x10, 0x49, 0x01, 0x4a, 0x16};
  const std::vector<uint8_t> serialB = {0xe5};
  const std::vector<uint8_t> udp = UdpDatagram(40000, 47001, "tarmo");
  // A full Ethernet header of 14 bytes: broadcast as destination, a source address, and the type
  // 0x0800 for IPv4. With the 33 bytes of the datagram (20 IP, 8 UDP, 5 text) the frame has 47.
  std::vector<uint8_t> eth = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
  eth.insert(eth.end(), udp.begin(), udp.end());
  // All 14 bytes are zero, the type included. The pcapng output has to make up for that, while the
  // text output shows the bytes as they came.
  std::vector<uint8_t> pseudo(14, 0);  // the raw-socket source's empty Ethernet header
  pseudo.insert(pseudo.end(), udp.begin(), udp.end());
  s.Frames = {DataFrame(0x80, 0, 1714564800, 250, serialA), DataFrame(0x40, 0, 1714564801, 5, serialB),
              DataFrame(0x80, 2, 1714564802, 999, eth), DataFrame(0x80, 2, 1714564803, 0, pseudo),
              DataFrame(0x80, 7, 1714564804, 1, {0xaa, 0xbb})};
  return s;
}

TEST(TapOutput, EveryFrameKindReadsBackInTsharkWithTimesAndComments) {
  FakeTapServer fake(AllKinds());
  TempDir dir;
  const std::string file = dir.File("all.pcapng");
  const ProgramResult r =
      ProgramRun(TapArgs({"-P", "4", "-p", std::to_string(fake.Port()), "-c", "5", "-w", file, "127.0.0.1", "pcap:eth9"}),
                 20s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 5 frames, 102 bytes, ")) << r.Err;

  const ProgramResult t = TsharkFields(file, {"frame.interface_id", "frame.time_epoch", "frame.cap_len",
                                              "rtacser.eventtype", "eth.type", "ip.src", "udp.srcport", "udp.dstport",
                                              "data.data"});
  ASSERT_EQ(t.Exit, 0) << t.Err;
  const std::vector<std::string> lines = LinesOf(t.Out);
  // The serial packets are 12 bytes longer than their data (17 for 5, 13 for 1) because of the
  // RTAC serial header, and the channels 0x80 and 0x40 become the event types 0x02 and 0x01. The
  // fourth packet was sent with a zero Ethernet type and reads back as 0x0800, so tshark can
  // dissect its UDP ports. Each kind has an interface of its own, the unknown one as well.
  const std::vector<std::vector<std::string>> expected = {
      {"0", "1714564800.250000000", "17", "0x02", "", "", "", "", "1049014a16"},
      {"0", "1714564801.005000000", "13", "0x01", "", "", "", "", "e5"},
      {"1", "1714564802.999000000", "47", "", "0x0800", "10.1.2.3", "40000", "47001", Hex("tarmo")},
      {"1", "1714564803.000000000", "47", "", "0x0800", "10.1.2.3", "40000", "47001", Hex("tarmo")},
      {"2", "1714564804.001000000", "2", "", "", "", "", "", "aabb"},
  };
  // The sizes are asserted first because the loop indexes the lines by the expected count.
  ASSERT_EQ(lines.size(), expected.size()) << t.Out;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(FieldsOf(lines[i]), expected[i]) << "packet " << i + 1;

  const ProgramResult full = ProgramRun({"capinfos", file}, 30s);
  ASSERT_EQ(full.Exit, 0) << full.Err;
  EXPECT_TRUE(Contains(full.Out, "TARMOServer 127.0.0.1 port " + std::to_string(fake.Port()) +
                                     ", configuration: pcap:eth9"))
      << full.Out;
  EXPECT_TRUE(Contains(full.Out, "Server UTC offset: -05:00 (-18000 s); time stamps are UTC")) << full.Out;
  EXPECT_TRUE(Contains(full.Out, "Encapsulation = RTAC serial-line")) << full.Out;
  EXPECT_TRUE(Contains(full.Out, "Encapsulation = Ethernet")) << full.Out;
  EXPECT_TRUE(Contains(full.Out, "Time precision = milliseconds (3)")) << full.Out;
}

TEST(TapOutput, WithoutWriteOneTextLinePerFrame) {
  FakeTapServer fake(AllKinds());
  const ProgramResult r =
      ProgramRun(TapArgs({"-P", "4", "-p", std::to_string(fake.Port()), "-c", "5", "127.0.0.1", "pcap:eth9"}), 20s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // At most 16 bytes are printed, then "...": for the packets that is the Ethernet header and the
  // first two bytes of the IP header. The fourth line starts with fourteen zeros, the header as it
  // was received.
  const std::vector<std::string> expected = {
      "2024-05-01 12:00:00.250 ch 0x80 serial len 5: 10 49 01 4a 16",
      "2024-05-01 12:00:01.005 ch 0x40 serial len 1: e5",
      "2024-05-01 12:00:02.999 ch 0x80 packet len 47: ff ff ff ff ff ff 02 00 00 00 00 01 08 00 45 00 ...",
      "2024-05-01 12:00:03.000 ch 0x80 packet len 47: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 45 00 ...",
      "2024-05-01 12:00:04.001 ch 0x80 kind 7 len 2: aa bb",
  };
  EXPECT_EQ(LinesOf(r.Out), expected);
  EXPECT_TRUE(Contains(r.Err, "server time 2024-05-01 12:00:00.500 UTC, UTC offset -05:00")) << r.Err;

  // The opening messages: identification for version 4, pair 1/1, configuration.
  const std::vector<uint8_t> opening = fake.Opening();
  const std::string config = "pcap:eth9";
  // The expected bytes in order: 96 96, the text "VTQ-04" with the version as two digits, the pair
  // 1 and 1, the length of the configuration string in one byte (9 for "pcap:eth9"), then the
  // string without a terminator.
  std::vector<uint8_t> want = {0x96, 0x96, 'V', 'T', 'Q', '-', '0', '4', 1, 1, static_cast<uint8_t>(config.size())};
  want.insert(want.end(), config.begin(), config.end());
  EXPECT_EQ(opening, want);
}

TEST(TapOutput, QuietAndVersionTwoIdentification) {
  FakeScript s = AllKinds();
  // The fake leaves out its date and time here, and the session must still work. With -q standard
  // error has to stay completely empty, while the frame itself still goes to standard output.
  s.DateTime = false;
  FakeTapServer fake(s);
  const ProgramResult r =
      ProgramRun(TapArgs({"-q", "-P", "2", "-c", "1", "-p", std::to_string(fake.Port()), "127.0.0.1", "srl:x,1,8n1"}), 20s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(r.Err.empty()) << r.Err;
  EXPECT_EQ(LinesOf(r.Out).size(), 1u) << r.Out;
  const std::vector<uint8_t> opening = fake.Opening();
  // The size is asserted before positions 6 and 7 are read; they hold the two digits of the
  // version.
  ASSERT_GE(opening.size(), 8u);
  EXPECT_EQ(opening[6], '0');
  EXPECT_EQ(opening[7], '2');
}

TEST(TapOutput, StandardOutputFeedsALiveReader) {
  FakeTapServer fake(AllKinds());
  // A shell is needed for the pipe. The exit code is that of tshark, the last command in it, so 0
  // means that tshark could read the stream to its end.
  const std::string cmd = std::string(TARMO_TAP_PATH) + " -q -P 4 -c 5 -p " + std::to_string(fake.Port()) +
                          " -w - 127.0.0.1 pcap:eth9 | tshark -n -r - -T fields -e frame.interface_id -e udp.dstport";
  const ProgramResult r = ProgramRun({"/bin/sh", "-c", cmd}, 60s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // The serial and unknown frames have no UDP port, so their second field is empty and the line
  // ends in the tab.
  const std::vector<std::string> expected = {"0\t", "0\t", "1\t47001", "1\t47001", "2\t"};
  EXPECT_EQ(LinesOf(r.Out), expected) << r.Err;
}

TEST(TapOutput, DurationEndsCleanlyAfterPeriodicChallenges) {
  FakeScript s;  // answers right, sends no data
  FakeTapServer fake(s);
  TempDir dir;
  const std::string file = dir.File("quiet.pcapng");
  const auto start = Clock::now();
  const ProgramResult r =
      ProgramRun(TapArgs({"-a", "1", "-t", "3", "-p", std::to_string(fake.Port()), "-w", file, "127.0.0.1", "pcap:lo"}), 20s);
  const auto took = Clock::now() - start;
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_GE(took, 2900ms);
  EXPECT_GE(fake.Challenges(), 3) << "one right after the ACK and one a second";
  EXPECT_TRUE(Contains(r.Err, "0 frames, 0 bytes, " + std::to_string(fake.Challenges()) + " of " +
                                  std::to_string(fake.Challenges()) + " challenges answered"))
      << r.Err;
  const ProgramResult t = TsharkFields(file, {"frame.number"});
  EXPECT_EQ(t.Exit, 0) << "a capture without packets is still a valid file: " << t.Err;
  EXPECT_TRUE(t.Out.empty());
}

TEST(TapOutput, NoFileIsLeftWhenTheServerRefuses) {
  FakeScript s;
  // The fake refuses at once. The output file must not exist afterwards, so the tap may create it
  // only when the server has accepted.
  s.Nack = "Oldest connection closed";
  FakeTapServer fake(s);
  TempDir dir;
  const std::string file = dir.File("refused.pcapng");
  const ProgramResult r = ProgramRun(TapArgs({"-p", std::to_string(fake.Port()), "-w", file, "127.0.0.1", "pcap:lo"}), 20s);
  EXPECT_EQ(r.Exit, 3);
  EXPECT_TRUE(Contains(r.Err, "refused the configuration: Oldest connection closed")) << r.Err;
  struct stat st {};
  EXPECT_NE(stat(file.c_str(), &st), 0) << "an empty file is no capture";
}

// ------------------------------------------------------------------ protocol versions

const char* const kFallBackNote = "tarmo-tap: the server does not speak version 5; using version 4 (millisecond stamps)";

// The if_tsresol of each interface block and the stamp of each packet, as written.
struct Stamps {
  // Kept as raw numbers because tshark would turn both resolutions into seconds, and the
  // difference between them would be hidden.
  std::vector<uint8_t> TsResol;
  std::vector<uint64_t> Packets;
};

// Walks the blocks in file order. Type 1 describes an interface, and its options start after 8
// fixed bytes (link type, reserved, snap length); option 9 is if_tsresol. Type 6 is a packet, with
// the interface number in its first 4 bytes and the stamp after it. An interface without the
// option adds nothing, so a missing one shows as a list that is too short.
Stamps StampsIn(const std::string& path) {
  Stamps out;
  for (const pcapng_test::Block& b : pcapng_test::BlocksOf(FileBytes(path))) {
    if (b.Type == 1) {
      for (const auto& o : pcapng_test::OptionsOf(b.Body, 8)) {
        if (o.Code == 9 && o.Value.size() == 1) out.TsResol.push_back(o.Value[0]);
      }
    } else if (b.Type == 6) {
      // The stamp is stored as two 32-bit halves, the high one first. The high half is widened to
      // 64 bits before the shift, as shifting a 32-bit value by 32 is undefined.
      out.Packets.push_back((uint64_t{pcapng_test::Get32(b.Body, 4)} << 32) | pcapng_test::Get32(b.Body, 8));
    }
  }
  return out;
}

TEST(TapVersions, AnOlderServerIsAskedAgainForVersionFourAndTheCaptureCountsMilliseconds) {
  FakeScript s = AllKinds();
  // The fake turns down version 5 and takes 4. The tap then has to connect a second time by
  // itself, which shows in the list of versions asked, 5 and then 4.
  s.RefuseAbove = 4;
  FakeTapServer fake(s);
  TempDir dir;
  const std::string file = dir.File("v4.pcapng");
  const ProgramResult r =
      ProgramRun(TapArgs({"-p", std::to_string(fake.Port()), "-c", "5", "-w", file, "127.0.0.1", "pcap:eth9"}), 20s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(fake.VersionsAsked(), (std::vector<int>{5, 4}));
  EXPECT_TRUE(Contains(r.Err, std::string(kFallBackNote) + "\n")) << r.Err;
  // The first NACK is part of finding the version, so the user sees the note about version 4 but
  // no refusal.
  EXPECT_FALSE(Contains(r.Err, "refused")) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 5 frames, 102 bytes, 1 of 1 challenges answered")) << r.Err;
  const Stamps st = StampsIn(file);
  // A resolution of 3 means units of 10^-3 s, once for each of the three interfaces. The stamps
  // are the seconds times 1000 plus the milliseconds: 1714564800 and 250 give 1714564800250.
  EXPECT_EQ(st.TsResol, (std::vector<uint8_t>{3, 3, 3}));
  EXPECT_EQ(st.Packets, (std::vector<uint64_t>{1714564800250, 1714564801005, 1714564802999, 1714564803000,
                                               1714564804001}));
}

TEST(TapVersions, AVersionFiveServerGivesMicrosecondStampsInPcapngAndText) {
  FakeScript s;
  const std::vector<uint8_t> serial = {0x10, 0x49, 0x01, 0x4a, 0x16};
  std::vector<uint8_t> pseudo(14, 0);
  const std::vector<uint8_t> udp = UdpDatagram(40000, 47001, "tarmo");
  pseudo.insert(pseudo.end(), udp.begin(), udp.end());
  // The fraction is now given in microseconds. Seconds times 1000000 plus the fraction is the
  // stamp in the file, so 1714564801 and 999999 give 1714564801999999, and the last frame checks
  // that a fraction of 1 keeps its leading zeros.
  s.Frames = {DataFrameUs(0x80, 0, 1714564800, 250123, serial), DataFrameUs(0x80, 2, 1714564801, 999999, pseudo),
              DataFrameUs(0x80, 7, 1714564802, 1, {0xaa})};
  FakeTapServer fake(s);
  TempDir dir;
  const std::string file = dir.File("v5.pcapng");
  ProgramResult r =
      ProgramRun(TapArgs({"-p", std::to_string(fake.Port()), "-c", "3", "-w", file, "127.0.0.1", "pcap:eth9"}), 20s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_FALSE(Contains(r.Err, "does not speak")) << r.Err;
  const Stamps st = StampsIn(file);
  EXPECT_EQ(st.TsResol, (std::vector<uint8_t>{6, 6, 6}));
  EXPECT_EQ(st.Packets, (std::vector<uint64_t>{1714564800250123, 1714564801999999, 1714564802000001}));
  const ProgramResult t = TsharkFields(file, {"frame.time_epoch", "data.data"});
  ASSERT_EQ(t.Exit, 0) << t.Err;
  // tshark pads the times to nine decimals, so the microseconds are followed by three zeros.
  EXPECT_EQ(LinesOf(t.Out), (std::vector<std::string>{"1714564800.250123000|1049014a16", "1714564801.999999000|" + Hex("tarmo"),
                                                      "1714564802.000001000|aa"}));

  // The same server again, text lines.
  r = ProgramRun(TapArgs({"-p", std::to_string(fake.Port()), "-c", "3", "127.0.0.1", "pcap:eth9"}), 20s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  ASSERT_EQ(LinesOf(r.Out).size(), 3u) << r.Out;
  EXPECT_EQ(LinesOf(r.Out)[0], "2024-05-01 12:00:00.250123 ch 0x80 serial len 5: 10 49 01 4a 16");
  EXPECT_TRUE(LinesOf(r.Out)[1].starts_with("2024-05-01 12:00:01.999999 ch 0x80 packet len 47: 00 00")) << r.Out;
  EXPECT_EQ(LinesOf(r.Out)[2], "2024-05-01 12:00:02.000001 ch 0x80 kind 7 len 1: aa");
  // The fake served both runs, the file and the text one, and each asked for version 5 once.
  EXPECT_EQ(fake.VersionsAsked(), (std::vector<int>{5, 5}));
}

// 1.4 ms of silence joins, 1.6 ms splits: the telegram lines show the gap to the microsecond.
TEST(TapVersions, AFractionalGapSplitsMicrosecondTelegrams) {
  // The silence is the distance between two stamps less the time of one character. From 100000 to
  // 101486 it is 1486 - 86 = 1400 us, below the 1500 us of "--gap 1.5", so the bytes join. From
  // 101486 to 103172 it is 1686 - 86 = 1600 us, so a new telegram begins.
  FakeScript s;
  // 115200 baud 8n1: 86 us a character.
  s.Frames = {DataFrameUs(0x80, 0, 1714564800, 100000, {0x01}), DataFrameUs(0x80, 0, 1714564800, 101486, {0x02}),
              DataFrameUs(0x80, 0, 1714564800, 103172, {0x03})};
  FakeTapServer fake(s);
  const ProgramResult r = ProgramRun(
      TapArgs({"--gap", "1.5", "-c", "2", "-p", std::to_string(fake.Port()), "127.0.0.1", "srl:x,115200,8n1"}), 20s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // The first telegram has nothing before it and shows "-" for its gap. The second shows the
  // silence without the character time, 1.600 ms and not 1.686.
  EXPECT_EQ(LinesOf(r.Out), (std::vector<std::string>{"2024-05-01 12:00:00.100000 ch 0x80 len 2 gap -: 01 02",
                                                      "2024-05-01 12:00:00.103172 ch 0x80 len 1 gap 1.600 ms: 03"}));
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 2 telegrams from 3 frames, 3 bytes")) << r.Err;
}

TEST(TapVersions, AGivenVersionIsAskedForAtOnceAndNeverAgain) {
  struct Case {
    const char* Version;
    int Exit;
    const char* Message;
  };
  // The server takes at most version 4 in both cases. Asked for with -P, version 4 simply works,
  // and version 5 is a refusal with exit code 3, as the choice was the user's and is not changed
  // silently.
  const Case cases[] = {
      {"4", 0, "tarmo-tap: 1 frames, "},
      {"5", 3, " refused the configuration: VTQ version 5 not supported"},
  };
  for (const Case& c : cases) {
    FakeScript s = AllKinds();
    s.RefuseAbove = 4;
    FakeTapServer fake(s);
    const ProgramResult r =
        ProgramRun(TapArgs({"-P", c.Version, "-c", "1", "-p", std::to_string(fake.Port()), "127.0.0.1", "pcap:lo"}), 20s);
    EXPECT_EQ(r.Exit, c.Exit) << c.Version << "\n" << r.Err;
    EXPECT_TRUE(Contains(r.Err, c.Message)) << c.Version << "\n" << r.Err;
    EXPECT_FALSE(Contains(r.Err, "does not speak")) << r.Err;
    // The version is a text of one digit, so subtracting '0' gives its number. The list has one
    // entry, which rules out a second attempt.
    EXPECT_EQ(fake.VersionsAsked(), (std::vector<int>{c.Version[0] - '0'})) << c.Version;
  }
}

// ------------------------------------------------------------------ serial lines through the real server

TEST_F(TapRealServer, SerialPairShowsBothDirectionsInTshark) {
  Pty a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  TempDir dir;
  const std::string file = dir.File("pair.pcapng");
  // Two lines in one configuration string, separated by a semicolon, each with its own parameters.
  const std::string config = "dblsrl:" + a.Name() + ",9600,8n1;" + b.Name() + ",9600,8n1";
  ChildProcess tap;
  ASSERT_TRUE(tap.Start(TapArgs({"-c", "3", "-p", Port(), "-w", file, "127.0.0.1", config})));
  // Both lines have to be open before anything is written, or the order of the three telegrams
  // would depend on which one was opened first.
  WaitOpened(a);
  WaitOpened(b);
  // Pauses longer than the line-idle time keep the batches apart.
  ASSERT_TRUE(a.Write(std::string("\x10\x49\x01\x4a\x16", 5)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(b.Write("\xe5"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(a.Write("hello"));
  const ProgramResult r = tap.Wait(20s);
  ASSERT_EQ(r.Exit, 0) << r.Err << Server.Transcript();
  // Batches of one telegram may be split by the server; the telegrams are not.
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 3 telegrams from ")) << r.Err;
  // The data written is 5 + 1 + 5 = 11 bytes. The number of frames before it is left open, since
  // the server may split a batch.
  EXPECT_TRUE(Contains(r.Err, " frames, 11 bytes, ")) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "1 of 1 challenges answered")) << "the real server's answer matches: " << r.Err;

  const ProgramResult t = TsharkFields(file, {"frame.interface_id", "rtacser.eventtype", "data.data"});
  ASSERT_EQ(t.Exit, 0) << t.Err;
  // Each line is an interface of its own.
  const std::vector<std::string> expected = {"0|0x02|1049014a16", "1|0x01|e5", "0|0x02|" + Hex("hello")};
  EXPECT_EQ(LinesOf(t.Out), expected);
  // The first batch is an IEC 60870-5-101 fixed-length frame; Decode As reads it.
  const ProgramResult dec = TsharkFields(file, {"iec60870_101.ctrlfield", "iec60870_101.linkaddr"},
                                         {"-d", "rtacser.data,iec60870_101", "-Y", "frame.number == 1"});
  ASSERT_EQ(dec.Exit, 0) << dec.Err;
  // The batch reads as 10 (start), 49 (control field), 01 (link address), 4a (checksum, 49 + 01)
  // and 16 (end), so the dissector must find 0x49 and address 1.
  EXPECT_EQ(LinesOf(dec.Out), std::vector<std::string>{"0x49|1"});
  const ProgramResult info = ProgramRun({"capinfos", file}, 30s);
  EXPECT_TRUE(Contains(info.Out, "configuration: " + config)) << info.Out;
  EXPECT_TRUE(Contains(info.Out, "Server UTC offset: ")) << info.Out;
}

TEST_F(TapRealServer, InterruptStopsCleanlyAndTheFileStaysValid) {
  Pty a;
  ASSERT_TRUE(a.Ok());
  TempDir dir;
  const std::string file = dir.File("int.pcapng");
  ChildProcess tap;
  // No -c and no -t: only the signal can end this run.
  ASSERT_TRUE(tap.Start(TapArgs({"-p", Port(), "-w", file, "127.0.0.1", "srl:" + a.Name() + ",19200,8e1"})));
  WaitOpened(a);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(a.Write("batch" + std::to_string(i)));
    std::this_thread::sleep_for(200ms);
  }
  // Polls for up to 5 s until the packets are in the file while the tap is still running. So the
  // test also shows that they are written as they come and not only at the end.
  for (int i = 0; i < 50 && PacketsIn(file) < 4; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(PacketsIn(file), 4u);
  tap.Signal(SIGINT);
  const ProgramResult r = tap.Wait(10s);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 4 telegrams from ")) << r.Err;
  // Four batches of six bytes, "batch0" to "batch3", make 24.
  EXPECT_TRUE(Contains(r.Err, " frames, 24 bytes, ")) << r.Err;
  const ProgramResult t = TsharkFields(file, {"data.data"});
  ASSERT_EQ(t.Exit, 0) << t.Err;
  EXPECT_EQ(LinesOf(t.Out), (std::vector<std::string>{Hex("batch0"), Hex("batch1"), Hex("batch2"), Hex("batch3")}));
}

TEST_F(TapRealServer, VersionThreeConnectsWithoutDateAndTime) {
  Pty a;
  ASSERT_TRUE(a.Ok());
  TempDir dir;
  const std::string file = dir.File("v3.pcapng");
  ChildProcess tap;
  // Version 3 has no date and time from the server, so the message about the server time is
  // missing and the file says that the UTC offset was not announced.
  ASSERT_TRUE(tap.Start(TapArgs({"-P", "3", "-c", "1", "-p", Port(), "-w", file, "127.0.0.1", "srl:" + a.Name() + ",9600,8n1"})));
  WaitOpened(a);
  ASSERT_TRUE(a.Write("v3"));
  const ProgramResult r = tap.Wait(20s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_FALSE(Contains(r.Err, "server time")) << r.Err;
  const ProgramResult info = ProgramRun({"capinfos", file}, 30s);
  EXPECT_TRUE(Contains(info.Out, "Server UTC offset: not announced")) << info.Out;
  const ProgramResult t = TsharkFields(file, {"data.data"});
  EXPECT_EQ(LinesOf(t.Out), std::vector<std::string>{Hex("v3")});
}

// ------------------------------------------------------------------ Wireshark extcap

TEST(TapExtcap, AnswersWiresharksQueriesInExtcapFormat) {
  ProgramResult r = ProgramRun(TapArgs({"--extcap-interfaces", "--extcap-version=4.0"}), 10s);
  ASSERT_EQ(r.Exit, 0);
  EXPECT_EQ(LinesOf(r.Out), (std::vector<std::string>{
                                "extcap {version=1.0.0}{help=man tarmo-tap}{display=TARMOServer remote tap}",
                                "interface {value=tarmo-tap}{display=TARMOServer remote tap}"}));
  r = ProgramRun(TapArgs({"--extcap-dlts", "--extcap-interface", "tarmo-tap"}), 10s);
  ASSERT_EQ(r.Exit, 0);
  // The numbers are link types: 1 is Ethernet, 250 RTAC serial and 252 Wireshark's exported PDU.
  // They have to match what the tap writes into a capture.
  EXPECT_EQ(LinesOf(r.Out), (std::vector<std::string>{
                                "dlt {number=1}{name=EN10MB}{display=Ethernet (pcap: and sockraw: media)}",
                                "dlt {number=250}{name=RTAC_SERIAL}{display=RTAC serial (srl: and dblsrl: media)}",
                                "dlt {number=252}{name=WIRESHARK_UPPER_PDU}"
                                "{display=Exported PDU (serial lines with a dissector named)}"}));
  r = ProgramRun(TapArgs({"--extcap-config", "--extcap-interface", "tarmo-tap"}), 10s);
  ASSERT_EQ(r.Exit, 0);
  const std::vector<std::string> lines = LinesOf(r.Out);
  // Thirteen arguments, numbered 0 to 12, come first; then the choices for the two selectors, four
  // versions for argument 4 and three framings for argument 6. That makes 20, and the fixed
  // indexes below depend on it: a new argument moves them all.
  ASSERT_EQ(lines.size(), 20u) << r.Out;
  EXPECT_EQ(lines[0],
            "arg {number=0}{call=--host}{display=Server host}{type=string}{required=true}"
            "{tooltip=Name or address of the TARMOServer}");
  EXPECT_EQ(lines[1],
            "arg {number=1}{call=--port}{display=TCP port}{type=unsigned}{range=1,65535}{default=1793}"
            "{tooltip=TCP port of the TARMOServer}");
  EXPECT_TRUE(lines[2].starts_with("arg {number=2}{call=--config}{display=Configuration string}{type=string}"
                                   "{required=true}{tooltip="))
      << lines[2];
  EXPECT_TRUE(lines[3].starts_with("arg {number=3}{call=--auth-interval}")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("arg {number=4}{call=--protocol}{display=VTQ protocol version}{type=selector}"));
  EXPECT_TRUE(lines[5].starts_with("arg {number=5}{call=--gap}{display=Telegram gap (ms)}{type=unsigned}"
                                   "{range=0,60000}{tooltip="))
      << lines[5];
  EXPECT_FALSE(Contains(lines[5], "{default=")) << "empty leaves each line its own gap";
  EXPECT_TRUE(lines[6].starts_with("arg {number=6}{call=--framing}{display=Telegram framing}{type=selector}"))
      << lines[6];
  EXPECT_TRUE(lines[7].starts_with("arg {number=7}{call=--decode}{display=Decode serial telegrams as}{type=string}"))
      << lines[7];
  // TLS: a flag, three files, the name; in a tab of their own.
  EXPECT_TRUE(lines[8].starts_with("arg {number=8}{call=--tls}{display=TLS}{type=boolflag}{default=false}"
                                   "{group=TLS}{tooltip="))
      << lines[8];
  const char* files[] = {"--cert", "--key", "--ca"};
  // The three file fields are the arguments 9 to 11, in the order of the array, and differ only in
  // number, option and label.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(lines[9 + i].starts_with("arg {number=" + std::to_string(9 + i) + "}{call=" + files[i] + "}{display="))
        << lines[9 + i];
    EXPECT_TRUE(Contains(lines[9 + i], "{type=fileselect}{mustexist=true}{group=TLS}{tooltip=")) << lines[9 + i];
  }
  EXPECT_TRUE(lines[12].starts_with("arg {number=12}{call=--server-name}{display=Server name}{type=string}"
                                    "{group=TLS}{tooltip="))
      << lines[12];
  EXPECT_EQ(lines[13], "value {arg=4}{value=5}{display=5}{default=true}");
  EXPECT_EQ(lines[14], "value {arg=4}{value=4}{display=4}{default=false}");
  EXPECT_EQ(lines[16], "value {arg=4}{value=2}{display=2}{default=false}");
  EXPECT_EQ(lines[17], "value {arg=6}{value=gap}{display=gap}{default=true}");
  EXPECT_EQ(lines[19], "value {arg=6}{value=iec101}{display=iec101}{default=false}");
  for (const std::string& l : lines) {
    EXPECT_TRUE(l.starts_with("arg {") || l.starts_with("value {")) << l;
    // Each sentence is built from groups in braces, so a brace left open or lost in a tooltip
    // shows as unequal counts.
    EXPECT_EQ(std::count(l.begin(), l.end(), '{'), std::count(l.begin(), l.end(), '}')) << l;
  }
  // Without --capture this call only asks whether a filter is valid. The text goes to standard
  // output, as the answer to that question, while an unknown interface below is an error on
  // standard error.
  r = ProgramRun(TapArgs({"--extcap-interface", "tarmo-tap", "--extcap-capture-filter", "udp"}), 10s);
  EXPECT_EQ(r.Exit, 1) << "capture filters are marked invalid";
  EXPECT_TRUE(Contains(r.Out, "capture filters are not supported; give a BPF filter in the configuration string"))
      << r.Out;
  r = ProgramRun(TapArgs({"--extcap-dlts", "--extcap-interface", "eth0"}), 10s);
  EXPECT_EQ(r.Exit, 1);
  EXPECT_TRUE(Contains(r.Err, "unknown extcap interface 'eth0'")) << r.Err;
}

TEST_F(TapRealServer, TsharkCapturesThroughTheExtcapInterface) {
  TempDir home;
  // The personal extcap folder: ~/.config/wireshark/extcap up to Wireshark 4.0,
  // ~/.local/lib/wireshark/extcap from 4.2 on.
  for (const char* sub : {"/.config/wireshark/extcap", "/.local/lib/wireshark/extcap"}) {
    ASSERT_EQ(ProgramRun({"mkdir", "-p", home.Path() + sub}, 10s).Exit, 0);
    ASSERT_EQ(ProgramRun({"cp", TARMO_TAP_PATH, home.Path() + sub + "/tarmo-tap"}, 10s).Exit, 0);
  }
  const std::vector<std::string> env = {"HOME=" + home.Path(), "XDG_CONFIG_HOME=" + home.Path() + "/.config"};
  // Listing the interfaces first separates two failures: tshark not finding the copied tool, and a
  // capture that goes wrong.
  const ProgramResult list = ProgramRun({"tshark", "-D"}, 60s, env);
  ASSERT_EQ(list.Exit, 0) << list.Err;
  ASSERT_TRUE(Contains(list.Out, "tarmo-tap (TARMOServer remote tap)")) << list.Out;

  Pty a;
  ASSERT_TRUE(a.Ok());
  const std::string file = home.File("ext.pcapng");
  ChildProcess tshark;
  // Here "-c 3" belongs to tshark, which counts the packets itself and then ends the tap it has
  // started. The colons inside the configuration string do no harm, since the preference's name
  // ends at the first one.
  ASSERT_TRUE(tshark.Start({"tshark", "-i", "tarmo-tap", "-o", "extcap.tarmo_tap.host:127.0.0.1", "-o",
                            "extcap.tarmo_tap.port:" + Port(), "-o",
                            "extcap.tarmo_tap.config:srl:" + a.Name() + ",9600,8n1", "-c", "3", "-w", file},
                           env));
  WaitOpened(a);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.Write("ext" + std::to_string(i)));
    // The pause keeps the three writes apart as telegrams, so that each becomes a packet and the
    // count of three is reached.
    std::this_thread::sleep_for(250ms);
  }
  const ProgramResult r = tshark.Wait(30s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const ProgramResult t = TsharkFields(file, {"rtacser.eventtype", "data.data"});
  ASSERT_EQ(t.Exit, 0) << t.Err;
  EXPECT_EQ(LinesOf(t.Out),
            (std::vector<std::string>{"0x02|" + Hex("ext0"), "0x02|" + Hex("ext1"), "0x02|" + Hex("ext2")}));
}

}  // namespace
