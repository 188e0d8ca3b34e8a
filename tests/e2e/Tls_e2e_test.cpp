// Tls_e2e_test.cpp -- the TLS listener as an analyser sees it: served inside TLS, refused during the handshake without a byte or a slot, --no-plain, bad options, a reload.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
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

TestCa* gCa = nullptr;

std::string SerialConfig(const Pty& pty) { return "srl:" + pty.Name() + ",9600,8n1"; }

// True when something accepts TCP connections on the loopback port.
bool Listening(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) close(s);
  return ok;
}

class TlsE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gCa = new TestCa;
    const std::string failed = gCa->Make();
    ASSERT_EQ(failed, "") << "making the test CA failed";
  }
  static void TearDownTestSuite() {
    delete gCa;
    gCa = nullptr;
  }

  // The server with its TLS listener on a port of its own (and the CRL).
  void StartTls(const std::vector<std::string>& more = {}) {
    TlsPort = tarmo_e2e::FreeTcpPort();
    std::vector<std::string> args{"--tls-port", std::to_string(TlsPort), "--tls-cert", CertFile, "--tls-key",
                                  KeyFile,      "--tls-ca",               gCa->Pem("ca"), "--tls-crl",
                                  gCa->Path("crl.pem")};
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_TRUE(Server.StartWith(args)) << Server.Transcript();
    ASSERT_NE(Server.WaitForLine(", TLS)", 5s), ServerProcess::kNotFound) << Server.Transcript();
  }

  StatusCode ConnectAs(TlsVtqClient& c, const std::string& name) {
    return c.Connect(TlsPort, gCa->Pem(name), gCa->Key(name), gCa->Pem("ca"));
  }

  // Data written to the line arrives over TLS as data frames.
  void ExpectData(TlsVtqClient& client, Pty& pty, const std::string& bytes, size_t from = 0) {
    tarmo_e2e::LineOpenedWait(Server, pty, from);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pty.Write(bytes));
    std::string got;
    while (got.size() < bytes.size()) {
      std::optional<VtqFrame> f = client.ReadFrame(3s);
      ASSERT_TRUE(f.has_value()) << Server.Transcript();
      ASSERT_TRUE(f->IsData());
      got += f->Data();
    }
    EXPECT_EQ(got, bytes);
  }

  ServerProcess Server;
  uint16_t TlsPort = 0;
  // Copies of the server's files: a reload reads them again.
  std::string CertFile = gCa->Pem("server");
  std::string KeyFile = gCa->Key("server");
};

// A good analyser over TLS: ACK, the date/time, a line's data, a challenge
// answered; the plain port serves beside it.
TEST_F(TlsE2e, GoodClientIsServedInsideTls) {
  StartTls();
  Pty pty, plainPty;
  ASSERT_TRUE(pty.Ok() && plainPty.Ok());
  TlsVtqClient client;
  ASSERT_EQ(ConnectAs(client, "good"), ORBA_ST_OK) << client.Text() << "\n" << Server.Transcript();
  ASSERT_TRUE(client.Open(SerialConfig(pty))) << Server.Transcript();
  ExpectData(client, pty, "inside TLS \x01\x02\xff");

  std::mt19937 rng(23);
  std::array<uint8_t, tarmo_e2e::kChallengeSize> challenge{};
  for (uint8_t& b : challenge) b = static_cast<uint8_t>(rng());
  ASSERT_TRUE(client.Send(tarmo_e2e::ChallengeFrame(challenge)));
  std::optional<VtqFrame> f = client.ReadFrame(5s);
  ASSERT_TRUE(f && f->IsAnswer()) << Server.Transcript();
  const std::array<uint8_t, tarmo_e2e::kAnswerSize> want = tarmo_e2e::ExpectedAnswer(challenge);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), f->Payload.begin()));

  VtqClient plain;
  ASSERT_TRUE(plain.Open(Server.Port(), SerialConfig(plainPty))) << Server.Transcript();
  tarmo_e2e::ExpectSerialData(Server, plain, plainPty, "in clear");
  EXPECT_FALSE(client.PeerClosed());
}

// A client without a certificate: the library's own client (ours always has one).
struct BareClient {
  int Fd = -1;
  SSL_CTX* Ctx = nullptr;
  SSL* Ssl = nullptr;
  ~BareClient() {
    SSL_free(Ssl);
    SSL_CTX_free(Ctx);
    if (Fd >= 0) close(Fd);
  }
  // Bytes of the session that came (none when it was refused).
  int Run(uint16_t port, in_addr_t source, const std::vector<uint8_t>& vtq) {
    Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = source;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return -1;
    }
    Ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(Ctx, SSL_VERIFY_NONE, nullptr);
    Ssl = SSL_new(Ctx);
    SSL_set_fd(Ssl, Fd);
    if (SSL_connect(Ssl) != 1) return 0;
    static_cast<void>(SSL_write(Ssl, vtq.data(), static_cast<int>(vtq.size())));
    char b[64];
    const int n = SSL_read(Ssl, b, sizeof b);
    return n > 0 ? n : 0;
  }
};

// Every certificate the server must not take is refused in the handshake with
// its reason: no VTQ byte goes out, and the four analysers being served stay.
TEST_F(TlsE2e, RefusedClientsGetNoByteAndTakeNoSlot) {
  StartTls();
  std::vector<std::unique_ptr<Pty>> ptys;
  std::vector<std::unique_ptr<TlsVtqClient>> served;
  for (int i = 0; i < 4; ++i) {
    ptys.push_back(std::make_unique<Pty>());
    ASSERT_TRUE(ptys.back()->Ok());
    served.push_back(std::make_unique<TlsVtqClient>());
    ASSERT_EQ(ConnectAs(*served.back(), "good"), ORBA_ST_OK) << served.back()->Text();
    ASSERT_TRUE(served.back()->Open(SerialConfig(*ptys.back()))) << i << "\n" << Server.Transcript();
  }
  // Their lines are all in before the refusals begin.
  for (size_t at = 0, n = 0; n < 4; ++n, ++at) {
    at = Server.WaitForLine("Connection successfully setup", 3s, at);
    ASSERT_NE(at, ServerProcess::kNotFound) << Server.Transcript();
  }
  Pty spare;
  ASSERT_TRUE(spare.Ok());
  struct Row {
    const char* Cert;  // null: none at all
    const char* Reason;
  };
  constexpr Row kRows[] = {
      {nullptr, "no certificate"},
      {"other-ca-client", "unknown CA"},
      {"expired", "certificate has expired"},
      {"future", "certificate is not yet valid"},
      {"revoked", "certificate revoked"},
      {"server-purpose", "certificate is not for client authentication"},
  };
  const size_t before = Server.LineCount();
  uint32_t host = 0x7F000010;  // each row from a peer of its own: 127.0.0.16 on
  std::vector<uint8_t> vtq = tarmo_e2e::IdentificationMessage(4);
  vtq.push_back(1);
  vtq.push_back(1);
  const std::vector<uint8_t> cfg = tarmo_e2e::ConfigurationMessage(SerialConfig(spare));
  vtq.insert(vtq.end(), cfg.begin(), cfg.end());
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.Reason);
    const in_addr_t source = htonl(++host);
    if (r.Cert == nullptr) {
      BareClient bare;
      EXPECT_EQ(bare.Run(TlsPort, source, vtq), 0);
    } else {
      TlsVtqClient c;
      c.SourceSet(source);
      // With TLS 1.3 the client's side may finish before the server refuses.
      if (ConnectAs(c, r.Cert) == ORBA_ST_OK) {
        static_cast<void>(c.Send(vtq));
        EXPECT_TRUE(c.WaitClosed(5s));
      }
      EXPECT_EQ(c.Received(), 0u);
    }
    char addr[INET_ADDRSTRLEN];
    const in_addr a{source};
    inet_ntop(AF_INET, &a, addr, sizeof addr);
    const std::string line = std::string("TARMOClientServe(): TLS connection from ") + addr + " refused: " + r.Reason +
                             " (1 time(s))";
    EXPECT_NE(Server.WaitForLine(line, 3s, before), ServerProcess::kNotFound) << Server.Transcript(before);
    EXPECT_EQ(Server.CountLinesWithAll({"]-WARNING ", line}, before), 1u);
  }
  // A peer refused again within 10 s is counted, not logged again.
  for (int i = 0; i < 2; ++i) {
    TlsVtqClient c;
    c.SourceSet(htonl(host));
    if (ConnectAs(c, "server-purpose") == ORBA_ST_OK) {
      EXPECT_TRUE(c.WaitClosed(5s));
    }
  }
  EXPECT_EQ(Server.CountLines("refused: certificate is not for client authentication", before), 1u)
      << Server.Transcript(before);
  EXPECT_EQ(Server.CountLines("Oldest connection closed", before), 0u) << Server.Transcript(before);
  EXPECT_EQ(Server.CountLines("Connection successfully setup", before), 0u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(served[i]->PeerClosed());
    ExpectData(*served[i], *ptys[i], "still served " + std::to_string(i));
  }
}

// Connections that open the TLS port and never speak take no place for long:
// an analyser that comes after them is served.
TEST_F(TlsE2e, SilentTlsConnectionsGiveWayToAnAnalyser) {
  StartTls();
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(TlsPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    silent.push_back(s);
  }
  std::this_thread::sleep_for(700ms);  // they count as silent from half a second on
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  TlsVtqClient client;
  ASSERT_EQ(ConnectAs(client, "good"), ORBA_ST_OK) << client.Text() << "\n" << Server.Transcript();
  EXPECT_TRUE(client.Open(SerialConfig(pty))) << Server.Transcript();
  // A displaced handshake is no refusal of a certificate.
  EXPECT_EQ(Server.CountLines("TLS connection from"), 0u) << Server.Transcript();
  for (int s : silent) close(s);
}

// --allow holds for the TLS port as for the plain one: a peer from elsewhere
// is closed before its TLS handshake, whatever its certificate.
TEST_F(TlsE2e, AllowedAddressesHoldForTheTlsPort) {
  StartTls({"--allow", "127.0.0.2/32"});
  TlsVtqClient other;
  EXPECT_NE(ConnectAs(other, "good"), ORBA_ST_OK);
  EXPECT_EQ(other.Received(), 0u);
  EXPECT_NE(Server.WaitForLine("Connection from 127.0.0.1 refused: address not allowed", 3s), ServerProcess::kNotFound)
      << Server.Transcript();
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  TlsVtqClient allowed;
  allowed.SourceSet(htonl(0x7F000002));
  ASSERT_EQ(ConnectAs(allowed, "good"), ORBA_ST_OK) << allowed.Text() << "\n" << Server.Transcript();
  ASSERT_TRUE(allowed.Open(SerialConfig(pty))) << Server.Transcript();
  ExpectData(allowed, pty, "allowed");
}

TEST_F(TlsE2e, NoPlainListensOnTheTlsPortAlone) {
  StartTls({"--no-plain"});
  EXPECT_FALSE(Listening(Server.Port()));
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  TlsVtqClient client;
  ASSERT_EQ(ConnectAs(client, "good"), ORBA_ST_OK) << client.Text();
  ASSERT_TRUE(client.Open(SerialConfig(pty))) << Server.Transcript();
  ExpectData(client, pty, "TLS only");
}

bool CopyFile(const std::string& from, const std::string& to) {
  const std::string cmd = "cp '" + from + "' '" + to + "'";
  return std::system(cmd.c_str()) == 0;
}

// A renewed certificate is taken on SIGHUP while a connection stays served;
// files that fail to load keep the set in force, with the reason logged.
TEST_F(TlsE2e, ReloadRenewsTheCertificateWhileAConnectionStays) {
  CertFile = gCa->Path("live-cert.pem");
  KeyFile = gCa->Path("live-key.pem");
  ASSERT_TRUE(CopyFile(gCa->Pem("server"), CertFile) && CopyFile(gCa->Key("server"), KeyFile));
  StartTls();
  Pty pty, pty2;
  ASSERT_TRUE(pty.Ok() && pty2.Ok());
  TlsVtqClient kept;
  ASSERT_EQ(ConnectAs(kept, "good"), ORBA_ST_OK) << kept.Text();
  EXPECT_EQ(kept.Peer().FingerprintHex, tarmo_tls_test::FingerprintHexOf(gCa->Pem("server")));
  ASSERT_TRUE(kept.Open(SerialConfig(pty))) << Server.Transcript();
  ExpectData(kept, pty, "before");

  ASSERT_TRUE(CopyFile(gCa->Pem("server2"), CertFile) && CopyFile(gCa->Key("server2"), KeyFile));
  size_t from = Server.LineCount();
  ASSERT_TRUE(Server.Signal(SIGHUP));
  ASSERT_NE(Server.WaitForLine("TLS certificate, key, CA and revocation list reloaded", 5s, from),
            ServerProcess::kNotFound)
      << Server.Transcript(from);
  ASSERT_TRUE(pty.Write("after"));
  std::optional<VtqFrame> f = kept.ReadFrame(3s);
  ASSERT_TRUE(f && f->IsData()) << Server.Transcript(from);
  EXPECT_EQ(f->Data(), "after");
  TlsVtqClient renewed;
  ASSERT_EQ(ConnectAs(renewed, "good"), ORBA_ST_OK) << renewed.Text();
  EXPECT_EQ(renewed.Peer().FingerprintHex, tarmo_tls_test::FingerprintHexOf(gCa->Pem("server2")));
  EXPECT_NE(tarmo_tls_test::FingerprintHexOf(gCa->Pem("server2")),
            tarmo_tls_test::FingerprintHexOf(gCa->Pem("server")));
  renewed.Close();

  // A key that does not match: the renewed set stays in force.
  ASSERT_TRUE(CopyFile(gCa->Key("server"), KeyFile));
  from = Server.LineCount();
  ASSERT_TRUE(Server.Signal(SIGHUP));
  EXPECT_NE(Server.WaitForLine("TLS files not reloaded, the ones in force stay: the key in " + KeyFile +
                                   " does not match the certificate in " + CertFile,
                               5s, from),
            ServerProcess::kNotFound)
      << Server.Transcript(from);
  TlsVtqClient still;
  ASSERT_EQ(ConnectAs(still, "good"), ORBA_ST_OK) << still.Text();
  EXPECT_EQ(still.Peer().FingerprintHex, tarmo_tls_test::FingerprintHexOf(gCa->Pem("server2")));
  ASSERT_TRUE(still.Open(SerialConfig(pty2))) << Server.Transcript(from);
  EXPECT_FALSE(kept.PeerClosed());
}

// Each bad start ends with a message naming the problem, and nothing listens.
TEST_F(TlsE2e, BadOptionsEndTheStartNamingTheProblem) {
  const std::string missing = gCa->Path("no-such.pem");
  struct Row {
    const char* Case;
    std::vector<std::string> Args;  // after the ports
    int Exit;
    std::string Message;
  };
  const Row rows[] = {
      {"no certificate", {"--tls-key", gCa->Key("server"), "--tls-ca", gCa->Pem("ca")}, 2,
       "--tls-port needs --tls-cert and --tls-key"},
      {"no key", {"--tls-cert", gCa->Pem("server"), "--tls-ca", gCa->Pem("ca")}, 2,
       "--tls-port needs --tls-cert and --tls-key"},
      {"unreadable certificate", {"--tls-cert", missing, "--tls-key", gCa->Key("server"), "--tls-ca", gCa->Pem("ca")},
       1, "cannot read certificate file " + missing},
      {"unreadable CA", {"--tls-cert", gCa->Pem("server"), "--tls-key", gCa->Key("server"), "--tls-ca", missing}, 1,
       "cannot read CA file " + missing},
      {"key of another certificate",
       {"--tls-cert", gCa->Pem("server"), "--tls-key", gCa->Key("server2"), "--tls-ca", gCa->Pem("ca")}, 1,
       "does not match the certificate in " + gCa->Pem("server")},
      {"CA file without a certificate",
       {"--tls-cert", gCa->Pem("server"), "--tls-key", gCa->Key("server"), "--tls-ca", gCa->Key("good")}, 1,
       "no certificate in CA file " + gCa->Key("good")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Case);
    const uint16_t port = tarmo_e2e::FreeTcpPort();
    const uint16_t tlsPort = tarmo_e2e::FreeTcpPort();
    std::vector<std::string> args{"--portno", std::to_string(port), "--tls-port", std::to_string(tlsPort)};
    args.insert(args.end(), r.Args.begin(), r.Args.end());
    ServerProcess server;
    ASSERT_TRUE(server.Spawn(args));
    const std::optional<int> status = server.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << server.Transcript();
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), r.Exit) << server.Transcript();
    EXPECT_NE(server.WaitForLine(r.Message, 1s), ServerProcess::kNotFound) << server.Transcript();
    EXPECT_EQ(server.CountLines("Started (Listening on"), 0u) << server.Transcript();
    EXPECT_FALSE(Listening(port));
    EXPECT_FALSE(Listening(tlsPort));
  }
}

}  // namespace
