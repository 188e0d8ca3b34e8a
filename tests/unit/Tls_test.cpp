// Tls_test.cpp -- the TLS services over loopback: contexts from good and bad files, who is refused and why, a session carrying bytes both ways, sends beside receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TlsTestCa.h"
#include "platform/comm/IpEndpoint.h"
#include "platform/sys/SysTls.h"

namespace {

using tarmo_tls_test::TestCa;

TestCa* gCa = nullptr;

class TlsTest : public ::testing::Test {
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
};

// A connected TCP pair over loopback; false when the system refused.
bool LoopbackPair(int* a, int* b) {
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bool ok = l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(l, 1) == 0 &&
            getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
  *b = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && *b >= 0 && connect(*b, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  *a = ok ? accept(l, nullptr, nullptr) : -1;
  if (l >= 0) close(l);
  // As the server's connections: a small record goes out at once.
  const int one = 1;
  if (*a >= 0) setsockopt(*a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (*b >= 0) setsockopt(*b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ok && *a >= 0;
}

struct Files {
  std::string Cert, Key, Ca, Crl;
};

struct Made {
  SysTlsContext* Context = nullptr;
  StatusCode St = ORBA_ST_FAILED;
  std::string Text;
};

Made MakeContext(SysTlsRole role, const Files& f) {
  Made m;
  SysTlsConfig c{role, f.Cert.c_str(), f.Key.c_str(), f.Ca.c_str(), f.Crl.empty() ? nullptr : f.Crl.c_str()};
  char text[kSysTlsTextSize] = "x";
  m.St = SysTlsContextCreate(&c, &m.Context, text, sizeof text);
  m.Text = text;
  return m;
}

Files ServerFiles(bool crl) {
  return {gCa->Pem("server"), gCa->Key("server"), gCa->Pem("ca"), crl ? gCa->Path("crl.pem") : ""};
}
Files ClientFiles(const std::string& name, const std::string& ca = "ca") {
  return {gCa->Pem(name), gCa->Key(name), gCa->Pem(ca), ""};
}

// Both ends of one handshake; sessions closed and sockets closed with the object.
struct Pair {
  int ServerFd = -1, ClientFd = -1;
  SysTlsSession* Server = nullptr;
  SysTlsSession* Client = nullptr;
  StatusCode ServerSt = ORBA_ST_FAILED, ClientSt = ORBA_ST_FAILED;
  std::string ServerText, ClientText;
  ~Pair() {
    SysTlsClose(Server);
    SysTlsClose(Client);
    if (ServerFd >= 0) close(ServerFd);
    if (ClientFd >= 0) close(ClientFd);
  }
};

void Handshake(SysTlsContext* server, SysTlsContext* client, const char* name, Pair* p) {
  ASSERT_TRUE(LoopbackPair(&p->ServerFd, &p->ClientFd));
  std::thread t([&] {
    char text[kSysTlsTextSize];
    p->ServerSt = SysTlsHandshake(server, p->ServerFd, nullptr, 5000, &p->Server, text, sizeof text);
    p->ServerText = text;
    // A refused client learns it from the closed connection.
    if (p->ServerSt != ORBA_ST_OK) shutdown(p->ServerFd, SHUT_RDWR);
  });
  char text[kSysTlsTextSize];
  p->ClientSt = SysTlsHandshake(client, p->ClientFd, name, 5000, &p->Client, text, sizeof text);
  p->ClientText = text;
  t.join();
}

// Reads until want bytes came or the session fails; the status of the end.
StatusCode RecvAll(SysTlsSession* s, int fd, uint8_t* buf, size_t want, size_t* got) {
  *got = 0;
  while (*got < want) {
    uint32_t n = 0;
    int err = 0;
    const StatusCode st = SysTlsRecv(s, buf + *got, static_cast<uint32_t>(want - *got), &n, &err);
    if (st == ORBA_ST_OK) {
      *got += n;
      continue;
    }
    if (st != ORBA_ST_NOTHING) return st;
    if (SysTlsPending(s)) continue;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) == 0) return ORBA_ST_TIMEOUT;
  }
  return ORBA_ST_OK;
}

TEST_F(TlsTest, ContextFromGoodFilesOfEitherRole) {
  Made s = MakeContext(SysTlsRole::Server, ServerFiles(true));
  EXPECT_EQ(s.St, ORBA_ST_OK) << s.Text;
  Made c = MakeContext(SysTlsRole::Client, ClientFiles("good"));
  EXPECT_EQ(c.St, ORBA_ST_OK) << c.Text;
  SysTlsContextRelease(s.Context);
  SysTlsContextRelease(c.Context);
}

// Each bad file is refused with a text naming the problem and the file.
TEST_F(TlsTest, BadFilesAreRefusedWithTheirReason) {
  const std::string missing = gCa->Path("missing.pem");
  struct Row {
    const char* Case;
    Files F;
    const char* TextPart;
    std::string FileNamed;
  };
  const Row rows[] = {
      {"unreadable certificate", {missing, gCa->Key("server"), gCa->Pem("ca"), ""}, "cannot read", missing},
      {"unreadable key", {gCa->Pem("server"), missing, gCa->Pem("ca"), ""}, "cannot read", missing},
      {"unreadable CA", {gCa->Pem("server"), gCa->Key("server"), missing, ""}, "cannot read", missing},
      {"unreadable CRL", {gCa->Pem("server"), gCa->Key("server"), gCa->Pem("ca"), missing}, "cannot read", missing},
      {"key of another certificate", {gCa->Pem("server"), gCa->Key("server2"), gCa->Pem("ca"), ""}, "does not match",
       gCa->Key("server2")},
      {"a key as certificate", {gCa->Key("server"), gCa->Key("server"), gCa->Pem("ca"), ""}, "no usable certificate",
       gCa->Key("server")},
      {"a certificate as key", {gCa->Pem("server"), gCa->Pem("server"), gCa->Pem("ca"), ""}, "no usable private key",
       gCa->Pem("server")},
      {"CA file without a certificate", {gCa->Pem("server"), gCa->Key("server"), gCa->Key("ca/ca"), ""},
       "no certificate in CA file", gCa->Key("ca/ca")},
      {"CRL file without a list", {gCa->Pem("server"), gCa->Key("server"), gCa->Pem("ca"), gCa->Pem("ca")},
       "no revocation list", gCa->Pem("ca")},
  };
  for (const Row& r : rows) {
    Made m = MakeContext(SysTlsRole::Server, r.F);
    EXPECT_NE(m.St, ORBA_ST_OK) << r.Case;
    EXPECT_EQ(m.Context, nullptr) << r.Case;
    EXPECT_NE(m.Text.find(r.TextPart), std::string::npos) << r.Case << ": " << m.Text;
    EXPECT_NE(m.Text.find(r.FileNamed), std::string::npos) << r.Case << ": " << m.Text;
  }
}

// The server refuses every client certificate it must not take, saying why;
// the client gets no byte of the session.
TEST_F(TlsTest, ServerRefusesBadClientCertificates) {
  struct Row {
    const char* Client;
    const char* Reason;
  };
  constexpr Row kRows[] = {
      {"other-ca-client", "unknown CA"},
      {"expired", "certificate has expired"},
      {"future", "certificate is not yet valid"},
      {"revoked", "certificate revoked"},
      {"server-purpose", "certificate is not for client authentication"},
  };
  Made server = MakeContext(SysTlsRole::Server, ServerFiles(true));
  ASSERT_EQ(server.St, ORBA_ST_OK) << server.Text;
  for (const Row& r : kRows) {
    Made client = MakeContext(SysTlsRole::Client, ClientFiles(r.Client));
    ASSERT_EQ(client.St, ORBA_ST_OK) << r.Client << ": " << client.Text;
    Pair p;
    Handshake(server.Context, client.Context, "localhost", &p);
    EXPECT_EQ(p.ServerSt, ORBA_ST_INVALID) << r.Client;
    EXPECT_EQ(p.ServerText, r.Reason) << r.Client;
    EXPECT_EQ(p.Server, nullptr) << r.Client;
    // With TLS 1.3 the client may finish before the server refuses; then its first read fails.
    if (p.ClientSt == ORBA_ST_OK) {
      uint8_t b[16];
      size_t got = 0;
      EXPECT_NE(RecvAll(p.Client, p.ClientFd, b, sizeof b, &got), ORBA_ST_OK) << r.Client;
      EXPECT_EQ(got, 0u) << r.Client;
    }
    SysTlsContextRelease(client.Context);
  }
  SysTlsContextRelease(server.Context);
}

// A client with no certificate at all (the library's own client: our client
// contexts always have one).
TEST_F(TlsTest, ServerRefusesAClientWithoutCertificate) {
  Made server = MakeContext(SysTlsRole::Server, ServerFiles(false));
  ASSERT_EQ(server.St, ORBA_ST_OK) << server.Text;
  Pair p;
  ASSERT_TRUE(LoopbackPair(&p.ServerFd, &p.ClientFd));
  std::thread t([&] {
    char text[kSysTlsTextSize];
    p.ServerSt = SysTlsHandshake(server.Context, p.ServerFd, nullptr, 5000, &p.Server, text, sizeof text);
    p.ServerText = text;
    shutdown(p.ServerFd, SHUT_RDWR);
  });
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, p.ClientFd);
  const int r = SSL_connect(ssl);
  char b[16];
  const int n = r == 1 ? SSL_read(ssl, b, sizeof b) : -1;
  t.join();
  EXPECT_LE(n, 0);
  EXPECT_EQ(p.ServerSt, ORBA_ST_INVALID);
  EXPECT_EQ(p.ServerText, "no certificate");
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  SysTlsContextRelease(server.Context);
}

// The client refuses a server its CA does not vouch for, one not for server
// authentication, and one that does not name the host or address it dialled.
TEST_F(TlsTest, ClientRefusesBadServerCertificates) {
  struct Row {
    const char* Case;
    const char* ServerCert;
    const char* ClientCa;
    const char* Name;
    const char* Reason;
  };
  constexpr Row kRows[] = {
      {"another CA", "server", "other-ca", "localhost", "unknown CA"},
      {"wrong host name", "server", "ca", "tarmo.example", "certificate does not name the host"},
      {"wrong address", "server", "ca", "127.0.0.2", "certificate does not name the address"},
      {"not for server authentication", "good", "ca", "localhost", "certificate is not for server authentication"},
  };
  for (const Row& r : kRows) {
    Made server = MakeContext(SysTlsRole::Server, {gCa->Pem(r.ServerCert), gCa->Key(r.ServerCert), gCa->Pem("ca"), ""});
    ASSERT_EQ(server.St, ORBA_ST_OK) << r.Case << ": " << server.Text;
    Made client = MakeContext(SysTlsRole::Client, ClientFiles("good", r.ClientCa));
    ASSERT_EQ(client.St, ORBA_ST_OK) << r.Case << ": " << client.Text;
    Pair p;
    Handshake(server.Context, client.Context, r.Name, &p);
    EXPECT_EQ(p.ClientSt, ORBA_ST_INVALID) << r.Case;
    EXPECT_EQ(p.ClientText, r.Reason) << r.Case;
    EXPECT_EQ(p.Client, nullptr) << r.Case;
    EXPECT_NE(p.ServerSt, ORBA_ST_OK) << r.Case;
    SysTlsContextRelease(client.Context);
    SysTlsContextRelease(server.Context);
  }
}

// A good pair: both sides know who the other is, bytes go both ways (by name
// and by address), and a close is seen as the peer closing.
TEST_F(TlsTest, GoodSessionCarriesBytesBothWaysAndNamesThePeer) {
  Made server = MakeContext(SysTlsRole::Server, ServerFiles(true));
  Made client = MakeContext(SysTlsRole::Client, ClientFiles("good"));
  ASSERT_EQ(server.St, ORBA_ST_OK) << server.Text;
  ASSERT_EQ(client.St, ORBA_ST_OK) << client.Text;
  for (const char* name : {"localhost", "127.0.0.1"}) {
    Pair p;
    Handshake(server.Context, client.Context, name, &p);
    ASSERT_EQ(p.ServerSt, ORBA_ST_OK) << p.ServerText;
    ASSERT_EQ(p.ClientSt, ORBA_ST_OK) << p.ClientText;
    SysTlsPeer peer{};
    SysTlsPeerGet(p.Server, &peer);
    EXPECT_STREQ(peer.CommonName, "analyst1");
    EXPECT_EQ(peer.FingerprintHex, tarmo_tls_test::FingerprintHexOf(gCa->Pem("good")));
    SysTlsPeerGet(p.Client, &peer);
    EXPECT_STREQ(peer.CommonName, "localhost");

    const uint8_t head[] = {0x02, 0x10};
    const uint8_t payload[] = "from the server";
    int err = 0;
    ASSERT_EQ(SysTlsSend(p.Server, head, sizeof head, payload, sizeof payload, 1000, &err), ORBA_ST_OK);
    uint8_t got[2 + sizeof payload];
    size_t n = 0;
    ASSERT_EQ(RecvAll(p.Client, p.ClientFd, got, sizeof got, &n), ORBA_ST_OK);
    EXPECT_EQ(std::memcmp(got, head, sizeof head), 0);
    EXPECT_EQ(std::memcmp(got + 2, payload, sizeof payload), 0);
    const uint8_t back[] = "from the client";
    ASSERT_EQ(SysTlsSend(p.Client, nullptr, 0, back, sizeof back, 1000, &err), ORBA_ST_OK);
    ASSERT_EQ(RecvAll(p.Server, p.ServerFd, got, sizeof back, &n), ORBA_ST_OK);
    EXPECT_EQ(std::memcmp(got, back, sizeof back), 0);

    SysTlsClose(p.Client);
    p.Client = nullptr;
    EXPECT_EQ(RecvAll(p.Server, p.ServerFd, got, 1, &n), ORBA_ST_PEER_CLOSED);
  }
  SysTlsContextRelease(server.Context);
  SysTlsContextRelease(client.Context);
}

// A session keeps its context: the context can be dropped (replaced by a
// reload) while the connection goes on.
TEST_F(TlsTest, SessionOutlivesItsContextsRelease) {
  Made server = MakeContext(SysTlsRole::Server, ServerFiles(false));
  Made client = MakeContext(SysTlsRole::Client, ClientFiles("good"));
  ASSERT_EQ(server.St, ORBA_ST_OK);
  ASSERT_EQ(client.St, ORBA_ST_OK);
  Pair p;
  Handshake(server.Context, client.Context, "localhost", &p);
  SysTlsContextRelease(server.Context);
  SysTlsContextRelease(client.Context);
  ASSERT_EQ(p.ServerSt, ORBA_ST_OK) << p.ServerText;
  ASSERT_EQ(p.ClientSt, ORBA_ST_OK) << p.ClientText;
  const uint8_t data[] = "after the release";
  int err = 0;
  ASSERT_EQ(SysTlsSend(p.Server, data, sizeof data, nullptr, 0, 1000, &err), ORBA_ST_OK);
  uint8_t got[sizeof data];
  size_t n = 0;
  ASSERT_EQ(RecvAll(p.Client, p.ClientFd, got, sizeof got, &n), ORBA_ST_OK);
  EXPECT_EQ(std::memcmp(got, data, sizeof data), 0);
}

// Sends and receives on one session from two threads at once, each way, with
// frames of many sizes: every byte arrives, in order.
TEST_F(TlsTest, SendAndReceiveRunTogetherOnOneSession) {
  Made server = MakeContext(SysTlsRole::Server, ServerFiles(false));
  Made client = MakeContext(SysTlsRole::Client, ClientFiles("good"));
  ASSERT_EQ(server.St, ORBA_ST_OK);
  ASSERT_EQ(client.St, ORBA_ST_OK);
  Pair p;
  Handshake(server.Context, client.Context, "localhost", &p);
  ASSERT_EQ(p.ServerSt, ORBA_ST_OK) << p.ServerText;
  ASSERT_EQ(p.ClientSt, ORBA_ST_OK) << p.ClientText;
  constexpr size_t kTotal = 8u << 20;
  auto byteAt = [](size_t i, uint8_t seed) { return static_cast<uint8_t>((i * 131u + seed) ^ (i >> 9)); };
  std::atomic<int> failures{0};
  auto sender = [&](SysTlsSession* s, uint8_t seed) {
    std::vector<uint8_t> buf(70000);
    size_t at = 0;
    for (uint32_t round = 0; at < kTotal; ++round) {
      const size_t len = std::min<size_t>(kTotal - at, 1 + (round * 7919u) % buf.size());
      for (size_t i = 0; i < len; ++i) buf[i] = byteAt(at + i, seed);
      const uint32_t headLen = len > 4 ? 4 : 0;
      int err = 0;
      if (SysTlsSend(s, buf.data(), headLen, buf.data() + headLen, static_cast<uint32_t>(len - headLen), 10000,
                     &err) != ORBA_ST_OK) {
        ++failures;
        return;
      }
      at += len;
    }
  };
  auto receiver = [&](SysTlsSession* s, int fd, uint8_t seed) {
    std::vector<uint8_t> buf(kTotal);
    size_t n = 0;
    if (RecvAll(s, fd, buf.data(), kTotal, &n) != ORBA_ST_OK) ++failures;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != byteAt(i, seed)) {
        ++failures;
        return;
      }
    }
  };
  std::thread a(sender, p.Server, 1), b(sender, p.Client, 2);
  std::thread c(receiver, p.Client, p.ClientFd, 1), d(receiver, p.Server, p.ServerFd, 2);
  a.join();
  b.join();
  c.join();
  d.join();
  EXPECT_EQ(failures.load(), 0);
  SysTlsContextRelease(server.Context);
  SysTlsContextRelease(client.Context);
}

// A peer that reads nothing: the send ends at its time-out instead of waiting for good.
TEST_F(TlsTest, SendToAPeerThatReadsNothingEndsAtItsTimeout) {
  Made server = MakeContext(SysTlsRole::Server, ServerFiles(false));
  Made client = MakeContext(SysTlsRole::Client, ClientFiles("good"));
  ASSERT_EQ(server.St, ORBA_ST_OK);
  ASSERT_EQ(client.St, ORBA_ST_OK);
  Pair p;
  Handshake(server.Context, client.Context, "localhost", &p);
  ASSERT_EQ(p.ServerSt, ORBA_ST_OK) << p.ServerText;
  std::vector<uint8_t> chunk(1 << 20, 0x55);
  StatusCode st = ORBA_ST_OK;
  for (int i = 0; i < 256 && st == ORBA_ST_OK; ++i) {
    int err = 0;
    st = SysTlsSend(p.Server, nullptr, 0, chunk.data(), static_cast<uint32_t>(chunk.size()), 200, &err);
  }
  EXPECT_EQ(st, ORBA_ST_TIMEOUT);
  SysTlsContextRelease(server.Context);
  SysTlsContextRelease(client.Context);
}

// A handshake the peer never answers ends at its time-out.
TEST_F(TlsTest, HandshakeWithASilentPeerEndsAtItsTimeout) {
  Made server = MakeContext(SysTlsRole::Server, ServerFiles(false));
  ASSERT_EQ(server.St, ORBA_ST_OK);
  Pair p;
  ASSERT_TRUE(LoopbackPair(&p.ServerFd, &p.ClientFd));
  char text[kSysTlsTextSize];
  EXPECT_EQ(SysTlsHandshake(server.Context, p.ServerFd, nullptr, 150, &p.Server, text, sizeof text), ORBA_ST_TIMEOUT);
  EXPECT_EQ(p.Server, nullptr);
  SysTlsContextRelease(server.Context);
}

// The IP endpoint with a session: its receive, send and close go through
// TLS, and bytes the session holds are told apart from the socket's.
TEST_F(TlsTest, EndpointRunsInsideItsSession) {
  Made server = MakeContext(SysTlsRole::Server, ServerFiles(false));
  Made client = MakeContext(SysTlsRole::Client, ClientFiles("good"));
  ASSERT_EQ(server.St, ORBA_ST_OK);
  ASSERT_EQ(client.St, ORBA_ST_OK);
  Pair p;
  Handshake(server.Context, client.Context, "localhost", &p);
  ASSERT_EQ(p.ServerSt, ORBA_ST_OK) << p.ServerText;
  IpEndpoint ep;
  ASSERT_EQ(ORBAOsCommIpInit(&ep), ORBA_ST_OK);
  ep.Fd = p.ServerFd;
  ep.State = kORBAOsCommIpStateConnected;
  ep.Tls = p.Server;
  p.Server = nullptr;  // the endpoint's now
  p.ServerFd = -1;
  ASSERT_EQ(ORBAOsCommIpSendTimeoutSet(&ep, 1000), ORBA_ST_OK);
  EXPECT_FALSE(ORBAOsCommIpRecvPending(&ep));

  // Nothing sent yet: a receive waits its time-out and finds nothing.
  ep.TimeoutMs = 20;
  uint8_t buf[64];
  uint32_t n = sizeof buf;
  EXPECT_EQ(ORBAOsCommIpRecvRaw(&ep, &n, buf), ORBA_ST_NOTHING);
  EXPECT_EQ(n, 0u);

  // One record of 40 bytes read 10 at a time: the rest waits in the session,
  // not in the socket.
  uint8_t record[40];
  for (uint8_t i = 0; i < sizeof record; ++i) record[i] = i;
  int err = 0;
  ASSERT_EQ(SysTlsSend(p.Client, record, sizeof record, nullptr, 0, 1000, &err), ORBA_ST_OK);
  ep.TimeoutMs = 2000;
  n = 10;
  ASSERT_EQ(ORBAOsCommIpRecvRaw(&ep, &n, buf), ORBA_ST_OK);
  ASSERT_EQ(n, 10u);
  EXPECT_TRUE(ORBAOsCommIpRecvPending(&ep));
  EXPECT_EQ(ORBAOsCommIpNBytesPendingGet(&ep), 0u);
  ep.TimeoutMs = 0;
  uint32_t got = 10;
  while (got < sizeof record) {
    n = 10;
    ASSERT_EQ(ORBAOsCommIpRecvRaw(&ep, &n, buf + got), ORBA_ST_OK);
    got += n;
  }
  EXPECT_EQ(std::memcmp(buf, record, sizeof record), 0);
  EXPECT_FALSE(ORBAOsCommIpRecvPending(&ep));

  const uint8_t head[] = {0x68, 0x05};
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(ORBAOsCommIpSendRaw2(&ep, head, sizeof head, payload, sizeof payload), ORBA_ST_OK);
  size_t m = 0;
  ASSERT_EQ(RecvAll(p.Client, p.ClientFd, buf, sizeof head + sizeof payload, &m), ORBA_ST_OK);
  EXPECT_EQ(std::memcmp(buf, head, sizeof head), 0);
  EXPECT_EQ(std::memcmp(buf + sizeof head, payload, sizeof payload), 0);

  // The shutdown sends the closing alert and gives the session up.
  ASSERT_EQ(ORBAOsCommIpShutdown(&ep), ORBA_ST_OK);
  EXPECT_EQ(ep.Tls, nullptr);
  EXPECT_EQ(RecvAll(p.Client, p.ClientFd, buf, 1, &m), ORBA_ST_PEER_CLOSED);
  SysTlsContextRelease(server.Context);
  SysTlsContextRelease(client.Context);
}

}  // namespace
