// TapTls_e2e_test.cpp -- tarmo-tap --tls against TLS test doubles with a CA made at test time: served with the right CA, refused for another CA or another name (exit 2, not tried again), both roles, and the real server dialling in with TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/FakeDialInServer.h"
#include "e2e/FakeTlsLink.h"
#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"
#include "e2e/TapProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace tarmo_e2e;

// Runs the tap as a child process with TLS switched on and judges each run by its exit code, its
// standard error and what the other side saw. In the first half the tap connects, to a scripted
// TLS server or to the real one; in the second half it listens and a server dials in. The
// certificates are made once per suite and reached through static members of the fixture. A
// listening tap must have printed its waiting line before a dialler is started. Recorded files are
// read back through tshark, so the bytes are compared as another program sees them.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The search goes on one character after each hit, not after its end, so overlapping hits count
// too: "aa" is found twice in "aaa". The texts counted here cannot overlap themselves.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Polls every 20 ms until the text shows up or the time is over. False means only that the text
// was not seen in time, so callers add ErrSoFar() to their failure message to show what came
// instead.
bool WaitErr(ChildProcess* tap, const std::string& text, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Contains(tap->ErrSoFar(), text)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Both frames are on channel 0x80 and 750 ms apart (…800.250000 to …801.000000), far enough for a
// serial configuration to count them as two telegrams. Tests with "-c 2" rely on that to end, and
// on the bytes 10 49 and e5 when they compare data.
FakeScript TwoFrames() {
  FakeScript s;
  s.Frames = {DataFrameUs(0x80, 0, 1714564800, 250000, {0x10, 0x49}), DataFrameUs(0x80, 0, 1714564801, 0, {0xe5})};
  return s;
}

// The CA is static because gtest builds a new fixture object for each test, while the certificates
// are to be made only once for the suite. Tests only ask it for paths.
class TapTls : public ::testing::Test {
 protected:
  // TapTlsListen inherits this function, and gtest runs it for that suite as well, so each of the
  // two suites works with a CA of its own. The text from MakeAll() is only kept here; SetUp()
  // turns a non-empty one into a failure.
  static void SetUpTestSuite() {
    ca_ = new TapTestCa;
    made_ = ca_->MakeAll();
  }
  // The pointer is static and used again by the derived suite, so it is cleared after the delete
  // and does not dangle between the two suites.
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  // A fatal failure in SetUp() keeps gtest from running the test body, so no test starts with
  // certificates that could not be made.
  void SetUp() override { ASSERT_TRUE(made_.empty()) << made_; }

  // The analyser's side: its certificate and key, and the CA it trusts.
  static std::vector<std::string> TlsArgs(const std::string& ca, const std::string& cert = "good") {
    // One name picks both the certificate and its key, so the two belong together; a test that
    // wants a mismatched pair has to write the options out itself. The CA is given without its
    // ending: "other-ca" becomes other-ca.pem.
    return {"--tls", "--cert", ca_->Pem(cert), "--key", ca_->Key(cert), "--ca", ca_->Path(ca + ".pem")};
  }
  // Takes the first list by value and appends to that copy, so the caller's list stays as it was.
  // The order is kept, which puts the TLS options first and the host and the configuration string
  // last.
  static std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  static TapTestCa* ca_;
  static std::string made_;
};
TapTestCa* TapTls::ca_ = nullptr;
std::string TapTls::made_;

// ------------------------------------------------------------------ tarmo-tap connects (client role)

TEST_F(TapTls, WithTheRightCaTheServerIsServedByAddressAndByName) {
  // The double gets the CA as well as its own certificate, because it checks the certificate the
  // tap presents. It is declared before the fake server that is given its Maker(), and so is
  // destroyed after it.
  FakeTlsSide side(SysTlsRole::Server, ca_->Pem("site"), ca_->Key("site"), ca_->Path("ca.pem"));
  ASSERT_TRUE(side.Ok()) << side.Error();
  FakeTapServer fake(TwoFrames(), side.Maker());
  TempDir dir;
  // Both rounds use the same fake server, so its counters add up: two handshakes and two version
  // requests at the end. "-4" is passed because localhost may also resolve to an IPv6 address.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string file = dir.File(host + ".pcapng");
    const ProgramResult r = ProgramRun(
        TapArgs(With(TlsArgs("ca"), {"-4", "-p", std::to_string(fake.Port()), "-c", "2", "-w", file, host,
                                     "srl:ttyS0,9600,8n1"})),
        20s);
    // The last refusal is read only when there is one, since back() on an empty vector is
    // undefined.
    ASSERT_EQ(r.Exit, 0) << r.Err << "\n" << (side.Refusals().empty() ? "" : side.Refusals().back());
    EXPECT_TRUE(Contains(r.Err, "tarmo-tap: TLS with " + host + " port " + std::to_string(fake.Port()) +
                                    ": certificate of \"site-a\", SHA-256 "))
        << r.Err;
    EXPECT_TRUE(Contains(r.Err, "accepted \"srl:ttyS0,9600,8n1\"")) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "1 of 1 challenges answered")) << r.Err;
    // tshark prints one line per packet, so asking for a single field and counting the lines
    // counts the packets.
    const ProgramResult t = TsharkFields(file, {"frame.time_epoch"});
    ASSERT_EQ(t.Exit, 0) << t.Err;
    EXPECT_EQ(LinesOf(t.Out).size(), 2u) << "both telegrams recorded through TLS: " << t.Out;
  }
  EXPECT_EQ(side.Handshakes(), 2);
  EXPECT_EQ(fake.VersionsAsked(), (std::vector<int>{5, 5})) << "the VTQ session inside TLS is the plain one";
}

// The certificate failures: the message says what was wrong with it, the
// exit is 2, and --reconnect does not try again.
TEST_F(TapTls, AServerItsCaDoesNotVouchForOrOfAnotherNameEndsTheRunWithExit2) {
  // The message is a std::string because it holds the fake's port and the path of the CA file,
  // both known only at run time.
  struct Case {
    const char* What;
    std::vector<std::string> Args;
    std::string Message;
  };
  // The server is the same good one in all three cases; what changes is what the tap was told to
  // expect, either its CA file or its --server-name.
  FakeTlsSide side(SysTlsRole::Server, ca_->Pem("site"), ca_->Key("site"), ca_->Path("ca.pem"));
  ASSERT_TRUE(side.Ok()) << side.Error();
  FakeTapServer fake(TwoFrames(), side.Maker());
  const std::string where = "127.0.0.1 port " + std::to_string(fake.Port());
  // The expected text names two things that can differ: the address that was dialled, and the name
  // the certificate was checked for. Without --server-name the latter is the dialled host, as in
  // the first case; with it, the given name is used. A DNS name and an address fail with different
  // words, "the host" and "the address".
  const Case cases[] = {
      {"another CA", TlsArgs("other-ca"),
       "tarmo-tap: the certificate of " + where + " is not accepted: unknown CA (checked against " +
           ca_->Path("other-ca.pem") + " for the name \"127.0.0.1\")"},
      {"another DNS name", With(TlsArgs("ca"), {"--server-name", "site-b.example"}),
       "tarmo-tap: the certificate of " + where + " is not accepted: certificate does not name the host (checked "
       "against " + ca_->Path("ca.pem") + " for the name \"site-b.example\")"},
      {"another address", With(TlsArgs("ca"), {"--server-name", "192.0.2.7"}),
       "is not accepted: certificate does not name the address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // The fake is shared by the cases, so the count before the run is needed to see how many
    // connections this run made. Exactly one more means that --reconnect led to no second try.
    const int before = fake.Connections();
    const ProgramResult r = ProgramRun(
        TapArgs(With(c.Args, {"--reconnect", "-p", std::to_string(fake.Port()), "127.0.0.1", "pcap:eth9"})), 20s);
    EXPECT_EQ(r.Exit, 2) << r.Err;
    EXPECT_TRUE(Contains(r.Err, c.Message)) << r.Err;
    EXPECT_FALSE(Contains(r.Err, "connecting again")) << r.Err;
    EXPECT_EQ(fake.Connections(), before + 1) << "a certificate failure is not tried again";
  }
  EXPECT_TRUE(fake.VersionsAsked().empty()) << "no VTQ byte went to a server that was not accepted";
}

// The server asks for the analyser's certificate: one of another CA is refused there.
TEST_F(TapTls, AServerThatRefusesTheAnalysersCertificateEndsTheRunWithExit2) {
  // Here the tap is content with the server, as it trusts the right CA; it is the tap's own
  // certificate, "other-ca-client", that the server's CA did not sign.
  FakeTlsSide side(SysTlsRole::Server, ca_->Pem("site"), ca_->Key("site"), ca_->Path("ca.pem"));
  ASSERT_TRUE(side.Ok()) << side.Error();
  FakeTapServer fake(TwoFrames(), side.Maker());
  const ProgramResult r = ProgramRun(
      TapArgs(With(TlsArgs("ca", "other-ca-client"),
                   {"--reconnect", "-p", std::to_string(fake.Port()), "127.0.0.1", "pcap:eth9"})),
      20s);
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 127.0.0.1 port " + std::to_string(fake.Port()) +
                                  " does not accept the certificate " + ca_->Pem("other-ca-client") +
                                  ": refused by the peer"))
      << r.Err;
  // The double's handshake may end just after the tap's.
  for (int i = 0; i < 100 && side.Refusals().empty(); ++i) std::this_thread::sleep_for(20ms);
  // The loop above waits at most 100 times 20 ms, that is 2 s. The size is asserted before the
  // element is read, so a missing refusal fails the test instead of reading past the end.
  ASSERT_EQ(side.Refusals().size(), 1u);
  EXPECT_EQ(side.Refusals()[0], "unknown CA");
  EXPECT_EQ(fake.Connections(), 1) << "not tried again";
  EXPECT_TRUE(fake.VersionsAsked().empty());
}

// Three failures with two exit codes: a peer that hangs up during the handshake is a connection
// failure (2), files that cannot be loaded are a failed start (1). Without TLS the same early
// hang-up counts as a refusal and gives 3.
TEST_F(TapTls, AServerWithoutTlsAndUnusableFilesAreToldApart) {
  FakeScript s;
  s.CloseAtOnce = true;
  FakeTapServer plain(s);
  ProgramResult r = ProgramRun(
      TapArgs(With(TlsArgs("ca"), {"-p", std::to_string(plain.Port()), "127.0.0.1", "pcap:eth9"})), 20s);
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: TLS with 127.0.0.1 port " + std::to_string(plain.Port()) + " failed: "))
      << r.Err;
  // Files that cannot be used end the start, before any connection.
  r = ProgramRun(TapArgs({"--tls", "--cert", ca_->Pem("good"), "--key", ca_->Key("site"), "--ca", ca_->Path("ca.pem"),
                          "-p", std::to_string(plain.Port()), "127.0.0.1", "pcap:eth9"}),
                 20s);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: cannot use TLS: ")) << r.Err;
  // No port is given here because the run must stop at the missing file, before it would need one.
  // The message has to name that file.
  r = ProgramRun(TapArgs({"--tls", "--cert", ca_->Path("nosuch.pem"), "--key", ca_->Key("good"), "--ca",
                          ca_->Path("ca.pem"), "127.0.0.1", "pcap:eth9"}),
                 20s);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "nosuch.pem")) << r.Err;
  // The one connection is that of the first run; the run with the mismatched key was given this
  // port too and must not have used it.
  EXPECT_EQ(plain.Connections(), 1);
}

// Wireshark's fields reach the same options: a TLS capture through tshark.
TEST_F(TapTls, TsharkCapturesOverTlsThroughTheExtcapFields) {
  FakeTlsSide side(SysTlsRole::Server, ca_->Pem("site"), ca_->Key("site"), ca_->Path("ca.pem"));
  ASSERT_TRUE(side.Ok()) << side.Error();
  FakeTapServer fake(TwoFrames(), side.Maker());
  TempDir home;
  // The tool is copied into both places where Wireshark looks for personal extcap programs, as the
  // folder depends on its version. HOME and XDG_CONFIG_HOME below point tshark to this temporary
  // home.
  for (const char* sub : {"/.config/wireshark/extcap", "/.local/lib/wireshark/extcap"}) {
    ASSERT_EQ(ProgramRun({"mkdir", "-p", home.Path() + sub}, 10s).Exit, 0);
    ASSERT_EQ(ProgramRun({"cp", TARMO_TAP_PATH, home.Path() + sub + "/tarmo-tap"}, 10s).Exit, 0);
  }
  const std::vector<std::string> env = {"HOME=" + home.Path(), "XDG_CONFIG_HOME=" + home.Path() + "/.config"};
  const std::string file = home.File("tls.pcapng");
  // In preference names the interface's hyphen becomes an underscore, and the hyphen in
  // --server-name is dropped, hence "servername" below. A preference ends at its first colon, so
  // the colon in "srl:ttyS0" stays part of the value.
  const std::string pref = "extcap.tarmo_tap.";
  const ProgramResult r = ProgramRun(
      {"tshark", "-i", "tarmo-tap", "-o", pref + "host:127.0.0.1", "-o", pref + "port:" + std::to_string(fake.Port()),
       "-o", pref + "config:srl:ttyS0,9600,8n1", "-o", pref + "tls:true", "-o", pref + "cert:" + ca_->Pem("good"),
       "-o", pref + "key:" + ca_->Key("good"), "-o", pref + "ca:" + ca_->Path("ca.pem"), "-o",
       pref + "servername:localhost", "-c", "2", "-w", file},
      60s, env);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(side.Handshakes(), 1);
  const ProgramResult t = TsharkFields(file, {"data.data"});
  EXPECT_EQ(LinesOf(t.Out), (std::vector<std::string>{"1049", "e5"})) << t.Err;
}

// ------------------------------------------------------------------ the real server's TLS listener

TEST_F(TapTls, TheServerOverTlsIsRecordedWithTheRightCaAndRefusedWithAnother) {
  Pty line;
  ASSERT_TRUE(line.Ok());
  ServerProcess server;
  const uint16_t tlsPort = FreeTcpPort();
  ASSERT_TRUE(server.StartWith({"--tls-port", std::to_string(tlsPort), "--tls-cert", ca_->Pem("server"), "--tls-key",
                                ca_->Key("server"), "--tls-ca", ca_->Path("ca.pem")}))
      << server.Transcript();
  // The listener must be up before the first tap connects, or that run would fail for want of a
  // server and not because of the certificate.
  ASSERT_NE(server.WaitForLine(", TLS)", 5s), ServerProcess::kNotFound) << server.Transcript();
  const std::string config = "srl:" + line.Name() + ",115200,8n1";
  const std::string port = std::to_string(tlsPort);

  // Another CA: nothing of the analyser's reaches the server, exit 2.
  ProgramResult r = ProgramRun(TapArgs(With(TlsArgs("other-ca"), {"--reconnect", "-p", port, "localhost", config})), 20s);
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: the certificate of localhost port " + port +
                                  " is not accepted: unknown CA (checked against " + ca_->Path("other-ca.pem") +
                                  " for the name \"localhost\")"))
      << r.Err;
  // Another name than the certificate's.
  r = ProgramRun(TapArgs(With(TlsArgs("ca"), {"--server-name", "site-b.example", "-p", port, "127.0.0.1", config})),
                 20s);
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "is not accepted: certificate does not name the host (checked against " +
                                  ca_->Path("ca.pem") + " for the name \"site-b.example\")"))
      << r.Err;
  // Both refused runs named this line in their configuration string. Had either string reached the
  // server, the line would have been opened, so the absence of this log entry for another 500 ms
  // is the proof.
  EXPECT_EQ(server.WaitForLine("Port \"" + line.Path() + "\" opened with", 500ms), ServerProcess::kNotFound)
      << server.Transcript();

  // The right CA: the line's telegrams recorded through TLS.
  TempDir dir;
  const std::string file = dir.File("tls.pcapng");
  ChildProcess tap;
  // The tap runs in the background here, since the test has to write to the line while the
  // recording is going on.
  ASSERT_TRUE(tap.Start(TapArgs(With(TlsArgs("ca"), {"-p", port, "--gap", "5", "-c", "2", "-w", file, "127.0.0.1",
                                                     config}))));
  ASSERT_NE(server.WaitForLine("Port \"" + line.Path() + "\" opened with", 10s), ServerProcess::kNotFound)
      << server.Transcript() << tap.ErrSoFar();
  for (const char* t : {"tls-one", "tls-two"}) {
    ASSERT_TRUE(line.Write(t));
    // The pause of 100 ms is far longer than the 5 ms given with --gap, so the two writes are
    // recorded as two telegrams and "-c 2" ends the run.
    std::this_thread::sleep_for(100ms);
  }
  r = tap.Wait(20s);
  ASSERT_EQ(r.Exit, 0) << r.Err << server.Transcript();
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: TLS with 127.0.0.1 port " + port + ": certificate of \"localhost\"")) << r.Err;
  EXPECT_TRUE(Contains(r.Err, " of 1 challenges answered")) << r.Err;
  const ProgramResult t = TsharkFields(file, {"data.data"});
  EXPECT_EQ(LinesOf(t.Out), (std::vector<std::string>{Hex("tls-one"), Hex("tls-two")})) << t.Err;
}

// ------------------------------------------------------------------ a server dials in (server role)

class TapTlsListen : public TapTls {
 protected:
  // The base SetUp() comes first because it checks the certificates. A port of 0 would mean that
  // none was found, and the tests need a fixed number to pass to both sides.
  void SetUp() override {
    TapTls::SetUp();
    ASSERT_NE(Port, 0);
  }
  // Returns only once the tap says it is waiting, so a dialler started afterwards finds the port
  // open. An assertion that fails in here leaves this function only; a test that must not go on
  // then asks HasFatalFailure().
  void Start(const std::vector<std::string>& extra) {
    ASSERT_TRUE(Tap.Start(TapArgs(With(With(TlsArgs("ca", "server"), {"--listen", Where()}), extra))));
    ASSERT_TRUE(WaitErr(&Tap, "waiting for a server to dial in on " + Where())) << Tap.ErrSoFar();
  }
  std::string Where() const { return "127.0.0.1:" + std::to_string(Port); }
  // A site dialling with its certificate, checking that the collector's names 127.0.0.1.
  static std::unique_ptr<FakeTlsSide> Site(const std::string& cert) {
    return std::make_unique<FakeTlsSide>(SysTlsRole::Client, ca_->Pem(cert), ca_->Key(cert), ca_->Path("ca.pem"),
                                         "127.0.0.1");
  }
  // Picked anew for each test, because each test has its own fixture object. Where() builds both
  // the --listen argument and the expected messages from it, so the two cannot drift apart.
  const uint16_t Port = FreeTcpPort();
  ChildProcess Tap;
};

TEST_F(TapTlsListen, ADiallingServerWithAGoodCertificateIsRecorded) {
  TempDir dir;
  const std::string file = dir.File("in.pcapng");
  // In this role --server-name is compared with the common name in the caller's certificate, as
  // there is no dialled host it could stand for.
  Start({"-c", "2", "-w", file, "--server-name", "site-a", "srl:ttyS0,9600,8n1"});
  const auto site = Site("site");
  ASSERT_TRUE(site->Ok()) << site->Error();
  FakeDialInServer dialler(Port, TwoFrames(), 1, site->Maker());
  const ProgramResult r = Tap.Wait(20s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(Contains(r.Err, ": certificate of \"site-a\", SHA-256 ")) << r.Err;
  EXPECT_EQ(site->Handshakes(), 1) << "the site accepted the collector's certificate for 127.0.0.1";
  EXPECT_EQ(dialler.VersionsAsked(), std::vector<int>{5});
  const ProgramResult t = TsharkFields(file, {"frame.time_epoch"});
  EXPECT_EQ(LinesOf(t.Out).size(), 2u) << t.Out << t.Err;
}

// Without --reconnect a refused caller ends the run (exit 2); with it the
// collector turns the caller away and waits for its sites, so that whoever
// reaches the port cannot end the recording.
TEST_F(TapTlsListen, ACallerItsCaDoesNotVouchForIsRefusedAndWithReconnectTheNextCallIsServed) {
  {
    Start({"srl:ttyS0,9600,8n1"});
    const auto stranger = Site("other-ca-client");
    FakeDialInServer dialler(Port, TwoFrames(), 1, stranger->Maker());
    const ProgramResult r = Tap.Wait(20s);
    EXPECT_EQ(r.Exit, 2) << r.Err;
    // The text stops at the colon because the caller's own port is chosen by its system. No
    // --server-name was given, so the message below names only the CA file and no common name.
    EXPECT_TRUE(Contains(r.Err, "tarmo-tap: the certificate of 127.0.0.1:")) << r.Err;
    EXPECT_TRUE(Contains(r.Err, " is not accepted: unknown CA (checked against " + ca_->Path("ca.pem") + ")"))
        << r.Err;
    EXPECT_TRUE(dialler.VersionsAsked().empty());
  }
  // The first tap has exited by now, so a second one can listen on the same port. It needs its own
  // ChildProcess and its own wait, as Start() works on the fixture's.
  ChildProcess again;
  ASSERT_TRUE(again.Start(TapArgs(With(TlsArgs("ca", "server"), {"--listen", Where(), "--reconnect", "-c", "2",
                                                                  "srl:ttyS0,9600,8n1"}))));
  ASSERT_TRUE(WaitErr(&again, "waiting for a server to dial in on " + Where())) << again.ErrSoFar();
  const auto stranger = Site("other-ca-client");
  {
    FakeDialInServer dialler(Port, TwoFrames(), 1, stranger->Maker());
    // The good site may call only after the stranger was turned away; otherwise the order of the
    // two calls would be open. The inner block also ends the stranger's dialler before the next
    // one is made.
    ASSERT_TRUE(WaitErr(&again, "is not accepted: unknown CA")) << again.ErrSoFar();
  }
  const auto site = Site("site");
  FakeDialInServer dialler(Port, TwoFrames(), 1, site->Maker());
  const ProgramResult r = again.Wait(20s);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // One line from the start and one from after the refusal. Waiting for the text again would prove
  // nothing, since the first line already matches.
  EXPECT_EQ(Count(r.Err, "waiting for a server to dial in"), 2u) << r.Err;
  EXPECT_EQ(LinesOf(r.Out).size(), 2u) << r.Out;
  EXPECT_EQ(dialler.VersionsAsked(), std::vector<int>{5});
}

// The real server dials tarmo-tap --listen --tls with its site certificate
// and checks the tap's against its CA and the address it dialled; the tap
// records the line's telegrams.
TEST_F(TapTlsListen, RecordsWhatTheRealServerSendsWhenItDialsInWithTls) {
  Pty line;
  ASSERT_TRUE(line.Ok());
  TempDir dir;
  const std::string file = dir.File("site.pcapng");
  // The tap has to listen before the server is started, because here the server makes the
  // connection.
  Start({"--server-name", "site-a", "--gap", "5", "-c", "2", "-w", file, "srl:" + line.Name() + ",115200,8n1"});
  if (HasFatalFailure()) return;
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--connect", "tls:" + Where(), "--tls-cert", ca_->Pem("site"), "--tls-key",
                                ca_->Key("site"), "--tls-ca", ca_->Path("ca.pem")}))
      << server.Transcript();
  // The steps are waited for in order: first the call, then the opened line. Only then does
  // writing to the pseudo-terminal make sense, as nobody reads it earlier.
  ASSERT_TRUE(WaitErr(&Tap, " dialled in\n")) << Tap.ErrSoFar() << server.Transcript();
  ASSERT_NE(server.WaitForLine("Port \"" + line.Path() + "\" opened with", 10s), ServerProcess::kNotFound)
      << server.Transcript() << Tap.ErrSoFar();
  for (const char* t : {"tls-site-one", "tls-site-two"}) {
    ASSERT_TRUE(line.Write(t));
    std::this_thread::sleep_for(100ms);
  }
  const ProgramResult r = Tap.Wait(20s);
  ASSERT_EQ(r.Exit, 0) << r.Err << server.Transcript();
  EXPECT_TRUE(Contains(r.Err, ": certificate of \"site-a\", SHA-256 ")) << r.Err;
  EXPECT_TRUE(Contains(r.Err, " of 1 challenges answered")) << r.Err;
  EXPECT_NE(server.WaitForLine("TARMOServerDialOut(): Connected to tls:" + Where(), 1s), ServerProcess::kNotFound)
      << server.Transcript();
  const ProgramResult t = TsharkFields(file, {"data.data"});
  EXPECT_EQ(LinesOf(t.Out), (std::vector<std::string>{Hex("tls-site-one"), Hex("tls-site-two")})) << t.Err;
}

// The caller's certificate is signed by the right CA but carries "site-a", so only the name is at
// fault. The message gives both the name found and the one wanted, and the session ends before a
// version is asked for.
TEST_F(TapTlsListen, AServerNameIsCheckedAgainstTheCallersCommonName) {
  Start({"--server-name", "site-b", "srl:ttyS0,9600,8n1"});
  const auto site = Site("site");
  FakeDialInServer dialler(Port, TwoFrames(), 1, site->Maker());
  const ProgramResult r = Tap.Wait(20s);
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_TRUE(Contains(r.Err, " is not accepted: its common name is \"site-a\" (checked against " +
                                  ca_->Path("ca.pem") + ", for the common name \"site-b\")"))
      << r.Err;
  EXPECT_TRUE(dialler.VersionsAsked().empty());
}

}  // namespace
