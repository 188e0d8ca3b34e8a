// TlsRights_e2e_test.cpp -- the rights file against TLS analysers: cn: and fp: rules, addr: rules that apply to plain connections only, the audit lines with the certificate's name.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/SerialData.h"
#include "e2e/ServerProcess.h"
#include "e2e/TlsClient.h"
#include "unit/TlsTestCa.h"

using namespace std::chrono_literals;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::TlsVtqClient;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;
using tarmo_tls_test::TestCa;

namespace {

// Runs a real server with a rights file and puts TLS and plain analysers against it, judging by
// the frames they get and the lines the server logs. StartWithRights comes first in a test: it
// writes the file, picks TlsPort and waits for the listener. ConnectGood then does the handshake,
// and Open or ExpectNotAllowed sends the configuration that the rules decide on. The certificates
// in gCa serve the whole suite, while each test has a server of its own.
TestCa* gCa = nullptr;
constexpr const char kNotAllowed[] = "Medium not allowed for this analyser";

std::string SerialConfig(const Pty& pty) { return "srl:" + pty.Name() + ",9600,8n1"; }

class TlsRightsE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Assigned before Make(), so TearDownTestSuite still frees it when the assertion below fails.
    gCa = new TestCa;
    ASSERT_EQ(gCa->Make(), "") << "making the test CA failed";
  }
  static void TearDownTestSuite() {
    delete gCa;
    gCa = nullptr;
  }
  void TearDown() override { std::remove(rights_.c_str()); }

  void StartWithRights(const std::string& rules) {
    {
      // The inner block closes the stream, which flushes the rules to disk before the server
      // starts and reads them.
      std::ofstream out(rights_, std::ios::trunc);
      out << rules;
    }
    TlsPort = tarmo_e2e::FreeTcpPort();
    ASSERT_TRUE(Server.StartWith({"--tls-port", std::to_string(TlsPort), "--tls-cert", gCa->Pem("server"),
                                  "--tls-key", gCa->Key("server"), "--tls-ca", gCa->Pem("ca"), "--rights", rights_}))
        << Server.Transcript();
    ASSERT_NE(Server.WaitForLine(", TLS)", 5s), ServerProcess::kNotFound) << Server.Transcript();
  }
  // Every TLS analyser here shows this same certificate, so two of them differ only in the
  // configuration they ask for.
  void ConnectGood(TlsVtqClient& c) {
    ASSERT_EQ(c.Connect(TlsPort, gCa->Pem("good"), gCa->Key("good"), gCa->Pem("ca")), ORBA_ST_OK) << c.Text();
  }
  // Open() also returns false when no frame arrives and then leaves refusal untouched, so the NACK
  // and its text are checked on their own.
  void ExpectNotAllowed(TlsVtqClient& c, const std::string& config) {
    VtqFrame refusal;
    ASSERT_FALSE(c.Open(config, &refusal)) << Server.Transcript();
    EXPECT_TRUE(refusal.IsNack());
    EXPECT_EQ(refusal.NackText(), kNotAllowed);
    EXPECT_TRUE(c.WaitClosed(5s)) << Server.Transcript();
  }

  ServerProcess Server;
  uint16_t TlsPort = 0;
  // The process id keeps test programs running side by side from overwriting each other's rules.
  std::string rights_ = ::testing::TempDir() + "tarmo-tls-rights-" + std::to_string(getpid());
};

TEST_F(TlsRightsE2e, TheCertificatesCommonNameDecidesAndTheAuditLinesNameIt) {
  Pty mine, other;
  ASSERT_TRUE(mine.Ok() && other.Ok());
  StartWithRights("cn:analyst1  srl:" + mine.Name() + "  keep\n");

  TlsVtqClient allowed;
  ConnectGood(allowed);
  ASSERT_TRUE(allowed.Open(SerialConfig(mine))) << Server.Transcript();
  // Stops before the port number, which the system picks anew for each connection; the checks
  // match the text on both sides of it.
  const std::string who = "analyser cn:analyst1 from 127.0.0.1 port ";
  ASSERT_NE(Server.WaitForLine("Audit: " + who, 2s), ServerProcess::kNotFound) << Server.Transcript();
  EXPECT_EQ(Server.CountLinesWithAll({"]-INFO ", "TARMOClientServe(): Audit: " + who,
                                      " served, configuration \"" + SerialConfig(mine) + "\""}),
            1u)
      << Server.Transcript();

  TlsVtqClient refused;
  ConnectGood(refused);
  ExpectNotAllowed(refused, SerialConfig(other));
  EXPECT_EQ(Server.CountLinesWithAll({"]-WARNING ", "TARMOClientServe(): Analyser cn:analyst1 from 127.0.0.1 port ",
                                      ": configuration \"" + SerialConfig(other) + "\" not allowed (rights line 1)"}),
            1u)
      << Server.Transcript();
  // The refusal must come before the server touches the device.
  EXPECT_EQ(Server.CountLines("Port \"" + other.Path() + "\" opened with"), 0u) << Server.Transcript();

  // A plain analyser from the same address has no rule.
  VtqClient plain;
  VtqFrame refusal;
  ASSERT_FALSE(plain.Open(Server.Port(), SerialConfig(other), &refusal)) << Server.Transcript();
  EXPECT_EQ(refusal.NackText(), kNotAllowed);
  EXPECT_EQ(Server.CountLinesWithAll({"Analyser plain from 127.0.0.1 port ", "(no rule for this analyser)"}), 1u)
      << Server.Transcript();

  tarmo_e2e::LineOpenedWait(Server, mine);
  ASSERT_TRUE(mine.Write("tls"));
  std::optional<VtqFrame> f = allowed.ReadFrame(3s);
  ASSERT_TRUE(f.has_value() && f->IsData()) << Server.Transcript();
  // Taken before Close(), so the end of an earlier connection cannot satisfy the search.
  const size_t before = Server.LineCount();
  allowed.Close();
  ASSERT_NE(Server.WaitForLine(" ended after ", 5s, before), ServerProcess::kNotFound) << Server.Transcript(before);
  EXPECT_EQ(Server.CountLinesWithAll({"]-INFO ", "Audit: " + who, " ended after ", " data frames, ",
                                      " bytes sent; closed by the analyser"},
                                     before),
            1u)
      << Server.Transcript(before);
}

TEST_F(TlsRightsE2e, AFingerprintRuleNamesTheCertificateAndAddrRulesNeverATlsAnalyser) {
  Pty line;
  ASSERT_TRUE(line.Ok());
  const std::string fp = tarmo_tls_test::OpensslFingerprint(gCa->Pem("good"));
  // 64 hex digits and 31 colons between the pairs make 95.
  ASSERT_EQ(fp.size(), 95u) << fp;  // 32 pairs and their colons
  StartWithRights("addr:127.0.0.1  *\n"
                  "fp:" + fp + "  srl:" + line.Name() + "\n");

  // The address rule comes first, but a TLS analyser is known by its certificate.
  TlsVtqClient tls;
  ConnectGood(tls);
  ASSERT_TRUE(tls.Open(SerialConfig(line))) << Server.Transcript();
  tarmo_e2e::LineOpenedWait(Server, line);
  ASSERT_TRUE(line.Write("fp"));
  std::optional<VtqFrame> f = tls.ReadFrame(3s);
  ASSERT_TRUE(f.has_value() && f->IsData()) << Server.Transcript();
  EXPECT_EQ(f->Data(), "fp");

  Pty other;
  ASSERT_TRUE(other.Ok());
  TlsVtqClient second;
  ConnectGood(second);
  ExpectNotAllowed(second, SerialConfig(other));
  // The log names the analyser by cn: even though an fp: rule decided.
  EXPECT_EQ(Server.CountLinesWithAll({"]-WARNING ", "Analyser cn:analyst1 from 127.0.0.1 port ",
                                      "not allowed (rights line 2)"}),
            1u)
      << Server.Transcript();

  // The plain analyser from that address is served by the address rule.
  VtqClient plain;
  // The same configuration was just refused over TLS, so only the kind of connection makes the
  // difference.
  ASSERT_TRUE(plain.Open(Server.Port(), SerialConfig(other))) << Server.Transcript();
}

}  // namespace
