// DialOut_e2e_test.cpp -- the real server dials a collector (the test, listening on the loopback), serves it like an analyser, and dials again with growing pauses; with tls: inside TLS, the collector's certificate checked.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/FakeTlsLink.h"
#include "e2e/Platforms.h"
#include "e2e/Pty.h"
#include "e2e/SerialData.h"
#include "e2e/ServerProcess.h"
#include "e2e/TlsClient.h"

using namespace std::chrono_literals;
using tarmo_e2e::Clock;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::TlsVtqClient;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

// The collector's side: a listening socket on the loopback of either family.
class Collector {
 public:
  explicit Collector(bool ipv6) : ipv6_(ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return;
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Collector() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return port_ != 0; }
  // What the server is told to dial.
  std::string Target() const {
    return (ipv6_ ? std::string("[::1]:") : std::string("127.0.0.1:")) + std::to_string(port_);
  }
  // The next connection of the server, or -1 after the time-out.
  int Accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  bool ipv6_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Data frames of the first channel until `bytes` came or the time-out.
template <typename Client>
std::string CollectFirst(Client& client, size_t bytes, std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = Clock::now() + timeout;
  while (got.size() < bytes && Clock::now() < deadline) {
    std::optional<VtqFrame> f = client.ReadFrame(200ms);
    if (f && f->IsData() && f->Channel() == 0x80) got += f->Data();
    if (!f && client.PeerClosed()) break;
  }
  return got;
}

// Identification and configuration as an analyser sends them; the ACK and
// the date/time frame in answer.
void CollectorOpens(VtqClient& collector, const std::string& config, const ServerProcess& server) {
  ASSERT_TRUE(collector.Handshake(config));
  std::optional<VtqFrame> f = collector.ReadFrame(5s);
  ASSERT_TRUE(f.has_value() && f->IsAck()) << server.Transcript();
  f = collector.ReadFrame(5s);
  ASSERT_TRUE(f.has_value() && f->IsDateTime()) << server.Transcript();
}

class DialOutFamily : public ::testing::TestWithParam<bool> {};

// The collector is dialled within moments of the start and served a line,
// while an analyser that connects as ever is served another one beside it.
TEST_P(DialOutFamily, CollectorIsDialledAndServedBesideAnInboundAnalyser) {
  Collector collector(GetParam());
  ASSERT_TRUE(collector.Ok());
  Pty dialled;
  Pty inbound;
  ASSERT_TRUE(dialled.Ok() && inbound.Ok());
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--connect", collector.Target()})) << server.Transcript();
  const int fd = collector.Accept(10s);
  ASSERT_GE(fd, 0) << server.Transcript();
  VtqClient served;
  served.Adopt(fd);
  CollectorOpens(served, "srl:" + dialled.Name() + ",9600,8n1", server);
  if (HasFatalFailure()) return;
  VtqClient analyser;
  ASSERT_TRUE(analyser.Open(server.Port(), "srl:" + inbound.Name() + ",9600,8n1")) << server.Transcript();
  tarmo_e2e::LineOpenedWait(server, dialled);
  tarmo_e2e::LineOpenedWait(server, inbound);
  ASSERT_TRUE(dialled.Write("to the collector"));
  ASSERT_TRUE(inbound.Write("to the analyser"));
  EXPECT_EQ(CollectFirst(served, 16, 5s), "to the collector") << server.Transcript();
  EXPECT_EQ(CollectFirst(analyser, 15, 5s), "to the analyser") << server.Transcript();
  EXPECT_NE(server.WaitForLine("TARMOServerDialOut(): Connected to " + collector.Target(), 1s),
            ServerProcess::kNotFound)
      << server.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Loopback, DialOutFamily, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Ipv6" : "Ipv4"; });

// Seconds between successive times.
std::vector<double> Gaps(const std::vector<Clock::time_point>& at) {
  std::vector<double> gaps;
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(std::chrono::duration<double>(at[i] - at[i - 1]).count());
  return gaps;
}

// Each next pause is about twice the one before: with a tenth of jitter
// either way (at least 1.8 over 1.1) and the server's and the test's own
// polling on top, more than 1.4 times it.
void ExpectGrowing(const std::vector<double>& gaps) {
  for (size_t i = 1; i < gaps.size(); ++i) {
    EXPECT_GT(gaps[i], gaps[i - 1] * 1.4) << "gap " << i << ": " << gaps[i - 1] << " s, then " << gaps[i] << " s";
  }
}

TEST(DialOut, ACollectorThatHangsUpIsDialledAgainWithGrowingPauses) {
  Collector collector(false);
  ASSERT_TRUE(collector.Ok());
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--connect", collector.Target()})) << server.Transcript();
  std::vector<Clock::time_point> accepted;
  for (int i = 0; i < 4; ++i) {
    const int fd = collector.Accept(30s);
    ASSERT_GE(fd, 0) << "dial " << i << "\n" << server.Transcript();
    accepted.push_back(Clock::now());
    close(fd);  // hung up before a word: the connection ends at once
  }
  ExpectGrowing(Gaps(accepted));
  EXPECT_GE(server.CountLines("TARMOServerDialOut(): Connection to " + collector.Target() + " ended"), 3u)
      << server.Transcript();
}

// Pauses the server logs with its failed dials, in order.
std::vector<double> FailedDialPauses(const ServerProcess& server, const std::string& target) {
  const std::regex line("Could not connect to " + std::regex_replace(target, std::regex(R"([.\[\]])"), R"(\$&)") +
                        ": .*; dialling again in ([0-9]+) ms");
  std::vector<double> pauses;
  for (const std::string& l : server.Lines()) {
    std::smatch m;
    if (std::regex_search(l, m, line)) pauses.push_back(std::stod(m[1]) / 1000.0);
  }
  return pauses;
}

TEST(DialOut, DialsThatFailAreLoggedAndTriedAgainWithGrowingPauses) {
  std::string target;
  {
    Collector gone(false);  // a port that nobody listens on once it closes
    ASSERT_TRUE(gone.Ok());
    target = gone.Target();
  }
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--connect", target})) << server.Transcript();
  size_t from = 0;
  std::vector<Clock::time_point> failed;
  for (int i = 0; i < 4; ++i) {
    const size_t at = server.WaitForLine("Could not connect to " + target, 30s, from);
    ASSERT_NE(at, ServerProcess::kNotFound) << server.Transcript();
    failed.push_back(Clock::now());
    from = at + 1;
  }
  const std::vector<double> pauses = FailedDialPauses(server, target);
  ASSERT_GE(pauses.size(), 4u) << server.Transcript();
  ExpectGrowing(std::vector<double>(pauses.begin(), pauses.begin() + 4));
  // The dials come after the pauses they announce.
  ExpectGrowing(Gaps(failed));
  EXPECT_NE(server.Transcript().find("ECONNREFUSED"), std::string::npos) << server.Transcript();
}

struct BadTarget {
  const char* value;
  const char* line;  // the ERROR line's text
};

TEST(DialOut, BadTargetsAreRefusedAtTheStart) {
  const BadTarget cases[] = {
      {"127.0.0.1", "TARMOServer connect target \"127.0.0.1\" is malformed"},
      {"127.0.0.1:0", "TARMOServer connect target \"127.0.0.1:0\" is malformed"},
      {"::1:1793", "TARMOServer connect target \"::1:1793\" is malformed"},
      {"[::1]:99999", "TARMOServer connect target \"[::1]:99999\" is malformed"},
      {"collector.example:port", "TARMOServer connect target \"collector.example:port\" is malformed"},
      {"tls:127.0.0.1:1793", "a tls: --connect target needs --tls-cert (the site's certificate)"},
  };
  for (const BadTarget& c : cases) {
    SCOPED_TRACE(c.value);
    ServerProcess server;
    ASSERT_TRUE(server.Spawn({"--portno", std::to_string(tarmo_e2e::FreeTcpPort()), "--connect", c.value}));
    const std::optional<int> status = server.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << server.Transcript();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_EQ(server.CountLinesWithAll({"*ERROR*", c.line}), 1u) << server.Transcript();
    EXPECT_EQ(server.CountLines("Started (Listening on"), 0u) << server.Transcript();
  }
}

// Each server build dials the collector, serves it a line, and dials again
// once the collector hung up.
class DialOutPlatform : public tarmo_e2e::PlatformE2e {};

TEST_P(DialOutPlatform, CollectorIsServedALineAndDialledAgainAfterItHangsUp) {
  Collector collector(false);
  ASSERT_TRUE(collector.Ok());
  std::unique_ptr<tarmo_e2e::TestLine> line = OkLine();
  ASSERT_TRUE(line->Ok());
  ASSERT_TRUE(Server.StartWith({"--connect", collector.Target()}, 30s)) << Server.Transcript();
  const int fd = collector.Accept(20s);
  ASSERT_GE(fd, 0) << Server.Transcript();
  {
    VtqClient served;
    served.Adopt(fd);
    CollectorOpens(served, line->Config(), Server);
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(tarmo_e2e::ExpectLineData(Server, served, *line, "dialled"));
  }
  const int again = collector.Accept(20s);
  EXPECT_GE(again, 0) << "dialled again after the hang-up\n" << Server.Transcript();
  if (again >= 0) close(again);
}

TARMO_INSTANTIATE_PLATFORMS(DialOutPlatform);

// The test CA with the site's certificate for both uses ("site", CN site-a)
// and, beside the collector's own ("server": localhost, 127.0.0.1), two it
// must refuse: "other-server" (the same names, another CA) and "elsewhere"
// (the site CA, naming collector.example only); "site-rsa" is the site's
// with an RSA key (wine's key storage takes no EC key).
class DialTestCa : public tarmo_e2e::TapTestCa {
 public:
  std::string MakeWithCollectors() {
    const std::string made = MakeAll();
    if (!made.empty()) return made;
    const std::string cmd = "cd '" + Dir + "' && sh -c '" + kCollectors + "' > collectors.log 2>&1";
    return std::system(cmd.c_str()) == 0 ? std::string() : "the collectors' certificates could not be made";
  }

 private:
  static constexpr const char* kCollectors =
      "set -e; "
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -config other-ca/ca.cnf "
      "-subj /CN=localhost -keyout other-server.key -out other-server.csr; "
      "openssl ca -batch -notext -config other-ca/ca.cnf -extensions server -in other-server.csr "
      "-out other-server.pem; "
      "printf \"[away]\\nbasicConstraints = CA:FALSE\\nkeyUsage = critical, digitalSignature\\n"
      "extendedKeyUsage = serverAuth\\nsubjectAltName = DNS:collector.example\\n\" > away.ext; "
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -config ca/ca.cnf "
      "-subj /CN=collector.example -keyout elsewhere.key -out elsewhere.csr; "
      "openssl ca -batch -notext -config ca/ca.cnf -extfile away.ext -extensions away -in elsewhere.csr "
      "-out elsewhere.pem; "
      "openssl req -new -newkey rsa:2048 -nodes -config ca/ca.cnf -subj /CN=site-a -keyout site-rsa.key "
      "-out site-rsa.csr; "
      "openssl ca -batch -notext -config ca/ca.cnf -extfile site.ext -extensions site -in site-rsa.csr "
      "-out site-rsa.pem";
};

DialTestCa* gCa = nullptr;

// For the suites of TLS cases: the CA made once for each.
void CaMake() {
  gCa = new DialTestCa;
  ASSERT_EQ(gCa->MakeWithCollectors(), "") << "making the test CA failed";
}
void CaDrop() {
  delete gCa;
  gCa = nullptr;
}

class TlsDialOut : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CaMake(); }
  static void TearDownTestSuite() { CaDrop(); }

  // The site dials the collector with TLS, presenting its certificate.
  static std::vector<std::string> SiteArgs(const Collector& collector, const std::string& ca = gCa->Pem("ca")) {
    return {"--connect", "tls:" + collector.Target(), "--tls-cert", gCa->Pem("site"),
            "--tls-key", gCa->Key("site"),           "--tls-ca",   ca};
  }

  // The collector's side of the next dial: its handshake with this certificate.
  static StatusCode Answer(Collector& collector, TlsVtqClient& served, const std::string& name,
                           const ServerProcess& server) {
    const int fd = collector.Accept(10s);
    EXPECT_GE(fd, 0) << server.Transcript();
    if (fd < 0) return ORBA_ST_TIMEOUT;
    return served.Adopt(fd, gCa->Pem(name), gCa->Key(name), gCa->Pem("ca"));
  }
};

// The collector accepts the dial inside TLS, sees the site's certificate and
// is served a line; its rights and its audit lines know it by its own.
TEST_F(TlsDialOut, CollectorIsServedInsideTlsAndKnownByItsCertificate) {
  Collector collector(false);
  ASSERT_TRUE(collector.Ok());
  Pty line;
  ASSERT_TRUE(line.Ok());
  const std::string rights = gCa->Path("rights");
  std::ofstream(rights) << "cn:localhost  srl:*\n";
  std::vector<std::string> args = SiteArgs(collector);
  args.insert(args.end(), {"--rights", rights});
  ServerProcess server;
  ASSERT_TRUE(server.StartWith(args)) << server.Transcript();
  TlsVtqClient served;
  ASSERT_EQ(Answer(collector, served, "server", server), ORBA_ST_OK) << served.Text() << "\n" << server.Transcript();
  EXPECT_STREQ(served.Peer().CommonName, "site-a");
  ASSERT_TRUE(served.Open("srl:" + line.Name() + ",9600,8n1")) << server.Transcript();
  tarmo_e2e::LineOpenedWait(server, line);
  ASSERT_TRUE(line.Write("inside TLS \x01\xff"));
  EXPECT_EQ(CollectFirst(served, 13, 5s), "inside TLS \x01\xff") << server.Transcript();
  EXPECT_NE(server.WaitForLine("TARMOServerDialOut(): Connected to tls:" + collector.Target(), 1s),
            ServerProcess::kNotFound)
      << server.Transcript();
  EXPECT_NE(server.WaitForLine("Audit: analyser cn:localhost from 127.0.0.1 port", 1s), ServerProcess::kNotFound)
      << server.Transcript();
  served.Close();
  const auto deadline = Clock::now() + 5s;
  while (server.CountLinesWithAll({"Audit: analyser cn:localhost from 127.0.0.1", "ended after"}) == 0 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server.CountLinesWithAll({"Audit: analyser cn:localhost from 127.0.0.1", "ended after"}), 1u)
      << server.Transcript();
}

struct RefusedCollector {
  const char* cert;    // what the collector shows
  const char* reason;  // the server's reason in its failed-dial line
};

// A collector whose certificate the site does not accept ends the handshake;
// the dial is logged as failed with the reason and made again after the
// pause, when the right certificate is served.
TEST_F(TlsDialOut, RefusedCollectorIsLoggedWithTheReasonAndDialledAgain) {
  const RefusedCollector cases[] = {
      {"other-server", "TLS: unknown CA"},
      {"elsewhere", "TLS: certificate does not name the address"},
  };
  for (const RefusedCollector& c : cases) {
    SCOPED_TRACE(c.cert);
    Collector collector(false);
    ASSERT_TRUE(collector.Ok());
    Pty line;
    ASSERT_TRUE(line.Ok());
    ServerProcess server;
    ASSERT_TRUE(server.StartWith(SiteArgs(collector))) << server.Transcript();
    {
      TlsVtqClient refused;
      EXPECT_NE(Answer(collector, refused, c.cert, server), ORBA_ST_OK) << server.Transcript();
    }
    const std::string failed =
        "Could not connect to tls:" + collector.Target() + ": " + c.reason + "; dialling again in ";
    ASSERT_NE(server.WaitForLine(failed, 5s), ServerProcess::kNotFound) << server.Transcript();
    EXPECT_EQ(server.CountLinesWithAll({"]-WARNING ", failed}), 1u) << server.Transcript();
    EXPECT_EQ(server.CountLines("Connected to tls:"), 0u) << server.Transcript();
    TlsVtqClient served;
    ASSERT_EQ(Answer(collector, served, "server", server), ORBA_ST_OK) << served.Text() << "\n" << server.Transcript();
    EXPECT_TRUE(served.Open("srl:" + line.Name() + ",9600,8n1")) << server.Transcript();
  }
}

// The CA the collectors' certificates must chain to is read again on
// SIGHUP: a collector refused under the old one is served under the new.
TEST_F(TlsDialOut, ReloadedCaLetsTheCollectorIn) {
  Collector collector(false);
  ASSERT_TRUE(collector.Ok());
  Pty line;
  ASSERT_TRUE(line.Ok());
  const std::string ca = gCa->Path("dial-ca.pem");
  ASSERT_EQ(std::system(("cp '" + gCa->Pem("other-ca") + "' '" + ca + "'").c_str()), 0);
  ServerProcess server;
  ASSERT_TRUE(server.StartWith(SiteArgs(collector, ca))) << server.Transcript();
  {
    TlsVtqClient refused;
    EXPECT_NE(Answer(collector, refused, "server", server), ORBA_ST_OK) << server.Transcript();
  }
  ASSERT_NE(server.WaitForLine(": TLS: unknown CA; dialling again in", 5s), ServerProcess::kNotFound)
      << server.Transcript();
  ASSERT_EQ(std::system(("cp '" + gCa->Pem("ca") + "' '" + ca + "'").c_str()), 0);
  ASSERT_TRUE(server.Signal(SIGHUP));
  ASSERT_NE(server.WaitForLine("TLS certificate, key, CA and revocation list reloaded", 5s),
            ServerProcess::kNotFound)
      << server.Transcript();
  TlsVtqClient served;
  ASSERT_EQ(Answer(collector, served, "server", server), ORBA_ST_OK) << served.Text() << "\n" << server.Transcript();
  EXPECT_TRUE(served.Open("srl:" + line.Name() + ",9600,8n1")) << server.Transcript();
}

struct BadFiles {
  std::vector<std::string> files;  // the TLS options given
  int exit;
  std::string line;                // the ERROR line's text
};

// A tls: target needs the site's certificate, its key and the CA of the
// collectors (a usage error without one); --tls-port it does not. Files
// that do not load end the start as they do for the TLS listener.
TEST_F(TlsDialOut, TargetWithoutGoodFilesEndsTheStart) {
  const std::string cert = gCa->Pem("site");
  const std::string key = gCa->Key("site");
  const std::string ca = gCa->Pem("ca");
  const std::string missing = gCa->Path("no-such.pem");
  const BadFiles cases[] = {
      {{}, 2, "a tls: --connect target needs --tls-cert (the site's certificate)"},
      {{"--tls-key", key, "--tls-ca", ca}, 2, "a tls: --connect target needs --tls-cert (the site's certificate)"},
      {{"--tls-cert", cert, "--tls-ca", ca}, 2, "a tls: --connect target needs --tls-key (the key of --tls-cert)"},
      {{"--tls-cert", cert, "--tls-key", key}, 2,
       "a tls: --connect target needs --tls-ca (the CA of the collectors' certificates)"},
      {{"--tls-cert", missing, "--tls-key", key, "--tls-ca", ca}, 1,
       "TARMOServer TLS: cannot read certificate file " + missing},
      {{"--tls-cert", cert, "--tls-key", gCa->Key("server"), "--tls-ca", ca}, 1,
       "does not match the certificate in " + cert},
  };
  for (const BadFiles& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args{"--portno", std::to_string(tarmo_e2e::FreeTcpPort()), "--connect",
                                  "tls:127.0.0.1:1793"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    ServerProcess server;
    ASSERT_TRUE(server.Spawn(args));
    const std::optional<int> status = server.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << server.Transcript();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.exit);
    EXPECT_EQ(server.CountLinesWithAll({"*ERROR*", c.line}), 1u) << server.Transcript();
    EXPECT_EQ(server.CountLines("Started (Listening on"), 0u) << server.Transcript();
  }
}

// Each server build (Windows through its own TLS under wine) dials the
// collector inside TLS and serves it a line.
class TlsDialOutPlatform : public tarmo_e2e::PlatformE2e {
 protected:
  static void SetUpTestSuite() { CaMake(); }
  static void TearDownTestSuite() { CaDrop(); }
  // A file of the test CA as the server under test names it (wine's Z: is /).
  std::string File(const std::string& path) const { return Windows() ? "Z:" + path : path; }
};

TEST_P(TlsDialOutPlatform, CollectorIsServedALineInsideTls) {
  Collector collector(false);
  ASSERT_TRUE(collector.Ok());
  std::unique_ptr<tarmo_e2e::TestLine> line = OkLine();
  ASSERT_TRUE(line->Ok());
  ASSERT_TRUE(Server.StartWith({"--connect", "tls:" + collector.Target(), "--tls-cert", File(gCa->Pem("site-rsa")),
                                "--tls-key", File(gCa->Key("site-rsa")), "--tls-ca", File(gCa->Pem("ca"))},
                               30s))
      << Server.Transcript();
  const int fd = collector.Accept(20s);
  ASSERT_GE(fd, 0) << Server.Transcript();
  TlsVtqClient served;
  ASSERT_EQ(served.Adopt(fd, gCa->Pem("server"), gCa->Key("server"), gCa->Pem("ca")), ORBA_ST_OK)
      << served.Text() << "\n" << Server.Transcript();
  EXPECT_STREQ(served.Peer().CommonName, "site-a");
  ASSERT_TRUE(served.Open(line->Config())) << Server.Transcript();
  ASSERT_NE(Server.WaitForLine("Port \"" + line->LogPath() + "\" opened with", 10s), ServerProcess::kNotFound)
      << Server.Transcript();
  ASSERT_TRUE(line->Line().Write("dialled inside TLS"));
  EXPECT_EQ(CollectFirst(served, 18, 10s), "dialled inside TLS") << Server.Transcript();
}

TARMO_INSTANTIATE_PLATFORMS(TlsDialOutPlatform);

}  // namespace
