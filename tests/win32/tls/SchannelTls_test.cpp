// SchannelTls_test.cpp -- the Schannel TLS backend: loading the files, the client against Linux TLS peers (tls_fixture.sh) good and refused, both roles on one machine where Schannel has a server.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/SysTls.h"

namespace {

// Wine's ntdll exports wine_get_version and the one of Windows does not, which makes the export a
// usable test.
bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

constexpr uint32_t kHandshakeMs = 10000;
constexpr uint32_t kSendMs = 5000;

// An empty name gives the directory itself with a slash, not an empty path, so optional files must
// be checked for emptiness before this is called.
std::string Fixture(const std::string& name) { return std::string(TARMO_TLS_FIXTURE_DIR) + "/" + name; }

// The fixture's peers: name to port.
std::map<std::string, uint16_t> Peers() {
  // The file holds pairs of name and port separated by white space, and reading stops at the first
  // pair that does not parse. Without the file the map is empty, and the at() calls in the tests
  // then throw, which fails the test.
  std::map<std::string, uint16_t> peers;
  std::ifstream in(Fixture("peers"));
  std::string name;
  unsigned port = 0;
  while (in >> name >> port) peers[name] = static_cast<uint16_t>(port);
  return peers;
}

// Returns the first line only, without its line end, so that a fingerprint file compares equal to
// the bare hex text. A file that cannot be read gives an empty string.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// Names relative to the fixture directory. An empty Crl stands for no revocation list.
struct Files {
  std::string Cert, Key, Ca, Crl;
};

// Owns a context; the files by the fixture's names.
struct Context {
  SysTlsContext* Ctx = nullptr;
  StatusCode St = ORBA_ST_FAILED;
  char Text[kSysTlsTextSize] = {};
  Context(SysTlsRole role, const Files& f) {
    // config only points into these strings, so they need names of their own that live through the
    // create call; temporaries would be gone before it.
    const std::string cert = Fixture(f.Cert), key = Fixture(f.Key), ca = Fixture(f.Ca), crl = Fixture(f.Crl);
    // An empty Crl has to become null here, since Fixture would turn it into the path of the
    // directory.
    const SysTlsConfig config{role, cert.c_str(), key.c_str(), ca.c_str(), f.Crl.empty() ? nullptr : crl.c_str()};
    // Nothing is asserted here, because some tests expect the load to fail. They look at St and
    // Text themselves.
    St = SysTlsContextCreate(&config, &Ctx, Text, sizeof Text);
  }
  // Runs after a failed load as well, where Ctx is null.
  ~Context() { SysTlsContextRelease(Ctx); }
};

class WinsockTest : public ::testing::Test {
 protected:
  // Runs once for each test suite, including those of the derived fixtures, which inherit it.
  static void SetUpTestSuite() {
    WSADATA d;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
  }
  void SetUp() override {
    // The peers file stands for the whole fixture. Skipping in SetUp also keeps the test body from
    // running, so the tests need no check of their own.
    if (GetFileAttributesA(Fixture("peers").c_str()) == INVALID_FILE_ATTRIBUTES) {
      GTEST_SKIP() << "no TLS fixture at " << TARMO_TLS_FIXTURE_DIR << " (ctest starts tls_fixture.sh)";
    }
  }
};

// The caller owns the returned socket. A refused connection closes it here and gives
// INVALID_SOCKET, so the callers have one value to test.
SOCKET Connect(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// The TLS interface takes an int, while SOCKET is 64 bits wide here. Windows handle values have
// only 32 significant bits, so the narrowing loses nothing, and INVALID_SOCKET becomes -1.
int Fd(SOCKET s) { return static_cast<int>(static_cast<intptr_t>(s)); }

// Reads until want bytes came or the time is up.
std::string RecvFor(SysTlsSession* t, SOCKET s, size_t want, StatusCode* last) {
  std::string got;
  // One limit for the whole call, however many reads it takes. When it runs out, the bytes so far
  // are returned and last holds the status of the latest read.
  const ULONGLONG end = GetTickCount64() + 5000;
  *last = ORBA_ST_OK;
  while (got.size() < want && GetTickCount64() < end) {
    uint8_t buf[4096];
    uint32_t n = 0;
    int err = 0;
    *last = SysTlsRecv(t, buf, sizeof buf, &n, &err);
    if (*last == ORBA_ST_OK) {
      // A read may bring more than is still wanted. The surplus is kept, so the result can be
      // longer than want and a comparison would show it.
      got.append(reinterpret_cast<char*>(buf), n);
    } else if (*last == ORBA_ST_NOTHING) {
      // Bytes the session already holds do not make the socket readable, so polling then would
      // only waste time; the next read gets them.
      if (!SysTlsPending(t)) {
        WSAPOLLFD p{s, POLLRDNORM, 0};
        // The short poll brings the loop back to check its time limit even when the peer stays
        // silent.
        WSAPoll(&p, 1, 50);
      }
    } else {
      // Any other status ends the reading and stays in last, which is how the tests see a close or
      // a refusal.
      break;
    }
  }
  return got;
}

// The fixture's peer answers each line with its characters reversed and the line end kept last.
// The line is therefore passed in without its line end: "abc" gives "cba", and the caller adds the
// newline.
std::string Reversed(std::string line) { return std::string(line.rbegin(), line.rend()); }

// A client session with a fixture peer.
struct ClientRun {
  SOCKET Sock = INVALID_SOCKET;
  SysTlsSession* Session = nullptr;
  StatusCode St = ORBA_ST_FAILED;
  char Text[kSysTlsTextSize] = {};
  ClientRun(SysTlsContext* ctx, uint16_t port, const char* name) {
    Sock = Connect(port);
    // A failed connection leaves St at ORBA_ST_FAILED with an empty Text, so a test that checks St
    // stops there.
    if (Sock == INVALID_SOCKET) return;
    St = SysTlsHandshake(ctx, Fd(Sock), name, kHandshakeMs, &Session, Text, sizeof Text);
  }
  ~ClientRun() {
    // The session goes first because it works on the socket. Session is null here when the
    // handshake failed or never started.
    SysTlsClose(Session);
    if (Sock != INVALID_SOCKET) closesocket(Sock);
  }
};

const Files kAnalyser{"analyser.crt", "analyser.key", "ca.crt", ""};

// ---- the files ------------------------------------------------------------

struct LoadCase {
  // Also used as the end of the test's name, so it must be unique in the table and made of letters
  // and digits, as googletest requires.
  const char* Name;
  SysTlsRole Role;
  Files F;
  StatusCode Want;
  const char* TextHas;  // a piece of the error text, null when it loads
};
// googletest finds this by the argument's type and uses it in its messages; without it a case
// would be printed as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.Name; }

class SchannelTlsFiles : public WinsockTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SchannelTlsFiles, LoadOrNameTheProblem) {
  const LoadCase& c = GetParam();
  Context ctx(c.Role, c.F);
  EXPECT_EQ(ctx.St, c.Want) << ctx.Text;
  // A context must exist exactly when the load succeeds: a failure may not hand one out.
  EXPECT_EQ(ctx.Ctx != nullptr, c.Want == ORBA_ST_OK);
  if (c.TextHas != nullptr) {
    // Only a piece is looked for, since these texts can also contain the path, which depends on
    // the fixture directory.
    EXPECT_NE(std::strstr(ctx.Text, c.TextHas), nullptr) << ctx.Text;
  }
}

// Each failing row starts from a set that loads and swaps a single file, so the status and the
// text can only come from that file. A file that cannot be read gives ORBA_ST_NOT_AVAILABLE, one
// with the wrong content ORBA_ST_INVALID. kAnalyser is copied in here, so it must be defined
// above: objects in one file are initialised in order.
const LoadCase kLoadCases[] = {
    {"ClientPkcs8Rsa", SysTlsRole::Client, kAnalyser, ORBA_ST_OK, nullptr},
    {"ClientPkcs1Rsa", SysTlsRole::Client, {"analyser.crt", "analyser_pkcs1.key", "ca.crt", ""}, ORBA_ST_OK, nullptr},
    {"ClientWithCrl", SysTlsRole::Client, {"analyser.crt", "analyser.key", "ca.crt", "ca.crl"}, ORBA_ST_OK, nullptr},
    {"ServerRsa", SysTlsRole::Server, {"server.crt", "server.key", "ca.crt", "ca.crl"}, ORBA_ST_OK, nullptr},
    {"UnreadableCertificate", SysTlsRole::Client, {"missing.crt", "analyser.key", "ca.crt", ""}, ORBA_ST_NOT_AVAILABLE,
     "missing.crt"},
    {"UnreadableKey", SysTlsRole::Client, {"analyser.crt", "missing.key", "ca.crt", ""}, ORBA_ST_NOT_AVAILABLE,
     "missing.key"},
    {"UnreadableCa", SysTlsRole::Client, {"analyser.crt", "analyser.key", "missing-ca.crt", ""}, ORBA_ST_NOT_AVAILABLE,
     "missing-ca.crt"},
    {"UnreadableCrl", SysTlsRole::Client, {"analyser.crt", "analyser.key", "ca.crt", "missing.crl"}, ORBA_ST_NOT_AVAILABLE,
     "missing.crl"},
    {"KeyOfAnotherCertificate", SysTlsRole::Client, {"analyser.crt", "server.key", "ca.crt", ""}, ORBA_ST_INVALID,
     "the key in"},
    {"CertificateFileHoldsAKey", SysTlsRole::Client, {"analyser.key", "analyser.key", "ca.crt", ""}, ORBA_ST_INVALID,
     "no usable certificate in"},
    {"KeyFileHoldsACertificate", SysTlsRole::Client, {"analyser.crt", "analyser.crt", "ca.crt", ""}, ORBA_ST_INVALID,
     "no usable private key in"},
    {"CaFileWithoutCertificate", SysTlsRole::Server, {"server.crt", "server.key", "server.key", ""}, ORBA_ST_INVALID,
     "no certificate in CA file"},
    {"CrlFileWithoutList", SysTlsRole::Server, {"server.crt", "server.key", "ca.crt", "ca.crt"}, ORBA_ST_INVALID,
     "no revocation list in"},
};
INSTANTIATE_TEST_SUITE_P(Table, SchannelTlsFiles, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// EC keys go into the CNG key storage, PKCS#8 or SEC 1 alike.
TEST_F(WinsockTest, EcKeyLoadsWhereTheKeyStorageTakesIt) {
  // The skip leaves the whole test, so once wine refuses the first key the second is not tried. On
  // Windows a refusal is a failure.
  for (const char* key : {"analyser_ec.key", "analyser_ec_sec1.key"}) {
    Context ctx(SysTlsRole::Client, {"analyser_ec.crt", key, "ca.crt", ""});
    if (ctx.St != ORBA_ST_OK && UnderWine()) {
      GTEST_SKIP() << "wine's key storage refuses the EC key: " << ctx.Text;
    }
    EXPECT_EQ(ctx.St, ORBA_ST_OK) << key << ": " << ctx.Text;
  }
}

// ---- the client role against the Linux peers ------------------------------

TEST_F(WinsockTest, ClientSessionCarriesDataBothWaysAndNamesThePeer) {
  const auto peers = Peers();
  Context ctx(SysTlsRole::Client, kAnalyser);
  ASSERT_EQ(ctx.St, ORBA_ST_OK) << ctx.Text;
  // The same server certificate has to match once as a host name and once as an IP address, so it
  // must name both. The common name and the fingerprint stay the same either way.
  for (const char* name : {"localhost", "127.0.0.1"}) {
    ClientRun run(ctx.Ctx, peers.at("server"), name);
    ASSERT_EQ(run.St, ORBA_ST_OK) << name << ": " << run.Text;
    SysTlsPeer peer{};
    SysTlsPeerGet(run.Session, &peer);
    EXPECT_STREQ(peer.CommonName, "localhost");
    EXPECT_EQ(peer.FingerprintHex, FileText(Fixture("server.sha256")));
    // Head and payload go out in several records; every line comes back.
    const std::string head = "frame-head ";
    std::string payload, want;
    // The lines add up to 52,890 bytes, 52,901 with the head. A TLS record carries at most 16,384
    // bytes of plain text, so at least four records are needed.
    for (int i = 0; i < 3000; ++i) payload += "payload line " + std::to_string(i) + "\n";
    for (size_t at = 0; at < payload.size();) {
      const size_t nl = payload.find('\n', at);
      want += Reversed((at == 0 ? head : "") + payload.substr(at, nl - at)) + "\n";
      at = nl + 1;
    }
    int err = 0;
    ASSERT_EQ(SysTlsSend(run.Session, reinterpret_cast<const uint8_t*>(head.data()), head.size(),
                         reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), kSendMs, &err),
              ORBA_ST_OK)
        << err;
    StatusCode last = ORBA_ST_OK;
    const std::string got = RecvFor(run.Session, run.Sock, want.size(), &last);
    EXPECT_EQ(got.size(), want.size()) << "last status " << last;
    // Compared inside EXPECT_TRUE so that a mismatch prints this short note and not two strings of
    // over 50,000 bytes.
    EXPECT_TRUE(got == want) << "the reversed lines differ";
  }
}

// One thread sends lines while another reads the answers: every answer
// comes, in order.
TEST_F(WinsockTest, ClientRecvAndSendOnTwoThreads) {
  Context ctx(SysTlsRole::Client, kAnalyser);
  ASSERT_EQ(ctx.St, ORBA_ST_OK) << ctx.Text;
  ClientRun run(ctx.Ctx, Peers().at("server"), "localhost");
  ASSERT_EQ(run.St, ORBA_ST_OK) << run.Text;
  constexpr int kLines = 200;
  std::string want;
  for (int i = 0; i < kLines; ++i) want += Reversed("line " + std::to_string(i)) + "\n";
  // Filled by the sender alone and read only after the join, so it needs no lock.
  std::vector<StatusCode> sent;
  std::thread sender([&] {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      int err = 0;
      sent.push_back(SysTlsSend(run.Session, reinterpret_cast<const uint8_t*>(line.data()), line.size(), nullptr, 0,
                                kSendMs, &err));
    }
  });
  StatusCode last = ORBA_ST_OK;
  // Runs on the main thread while the sender is still writing to the same session. No ASSERT may
  // stand between starting the thread and joining it: returning with an unjoined std::thread ends
  // the program.
  const std::string got = RecvFor(run.Session, run.Sock, want.size(), &last);
  sender.join();
  // Compares the number of entries too, so a send that never happened shows up as well as one that
  // failed.
  EXPECT_EQ(sent, std::vector<StatusCode>(kLines, ORBA_ST_OK));
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes, last status " << last;
}

// A partial read leaves the rest of the record in the session: Pending says
// so, and the next read takes it without the socket.
TEST_F(WinsockTest, ClientPendingAfterAPartialRead) {
  Context ctx(SysTlsRole::Client, kAnalyser);
  ASSERT_EQ(ctx.St, ORBA_ST_OK) << ctx.Text;
  ClientRun run(ctx.Ctx, Peers().at("server"), "localhost");
  ASSERT_EQ(run.St, ORBA_ST_OK) << run.Text;
  const std::string line = "abcdef\n";
  int err = 0;
  ASSERT_EQ(SysTlsSend(run.Session, reinterpret_cast<const uint8_t*>(line.data()), line.size(), nullptr, 0, kSendMs,
                       &err),
            ORBA_ST_OK);
  StatusCode last = ORBA_ST_OK;
  uint8_t one = 0;
  uint32_t got = 0;
  const ULONGLONG end = GetTickCount64() + 5000;
  // Repeats only while nothing has arrived. Any other status, success included, ends the loop and
  // is judged below.
  while ((last = SysTlsRecv(run.Session, &one, 1, &got, &err)) == ORBA_ST_NOTHING && GetTickCount64() < end) {
    WSAPOLLFD p{run.Sock, POLLRDNORM, 0};
    WSAPoll(&p, 1, 50);
  }
  ASSERT_EQ(last, ORBA_ST_OK);
  EXPECT_EQ(one, 'f');  // the line comes back reversed
  EXPECT_TRUE(SysTlsPending(run.Session));
  // The answer is "fedcba\n", seven bytes. One was taken above, so six remain and fit in a single
  // read.
  uint8_t rest[16];
  ASSERT_EQ(SysTlsRecv(run.Session, rest, sizeof rest, &got, &err), ORBA_ST_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), got), "edcba\n");
  EXPECT_FALSE(SysTlsPending(run.Session));
}

// The peer ends the session (its closing alert): reads say so, and keep
// saying so.
TEST_F(WinsockTest, ClientSeesThePeerClose) {
  Context ctx(SysTlsRole::Client, kAnalyser);
  ASSERT_EQ(ctx.St, ORBA_ST_OK) << ctx.Text;
  ClientRun run(ctx.Ctx, Peers().at("server"), "localhost");
  ASSERT_EQ(run.St, ORBA_ST_OK) << run.Text;
  const std::string line = "CLOSE\n";  // the peer's word for ending the session
  int err = 0;
  ASSERT_EQ(SysTlsSend(run.Session, reinterpret_cast<const uint8_t*>(line.data()), line.size(), nullptr, 0, kSendMs,
                       &err),
            ORBA_ST_OK);
  StatusCode last = ORBA_ST_OK;
  // Asks for far more than the peer sends, so the loop ends with the peer's close and not because
  // enough bytes came.
  RecvFor(run.Session, run.Sock, 1u << 20, &last);
  EXPECT_EQ(last, ORBA_ST_PEER_CLOSED);
  uint8_t buf[8];
  uint32_t got = 0;
  EXPECT_EQ(SysTlsRecv(run.Session, buf, sizeof buf, &got, &err), ORBA_ST_PEER_CLOSED);
  EXPECT_TRUE(SysTlsPending(run.Session));  // a reader learns it without waiting
}

// A listener of the test's own that accepts and then keeps silent or closes.
struct MutePeer {
  SOCKET Listener = INVALID_SOCKET;
  uint16_t Port = 0;
  // The port is left at 0 so that the system picks a free one, read back with getsockname. The
  // backlog lets a test's Connect succeed before the test calls accept.
  MutePeer() {
    Listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &len);
    listen(Listener, 1);
    // Kept in host byte order, because Connect applies htons itself.
    Port = ntohs(a.sin_port);
  }
  ~MutePeer() { closesocket(Listener); }
};

TEST_F(WinsockTest, HandshakeEndsAtItsTimeWithASilentPeer) {
  Context ctx(SysTlsRole::Client, kAnalyser);
  ASSERT_EQ(ctx.St, ORBA_ST_OK) << ctx.Text;
  MutePeer peer;
  SOCKET s = Connect(peer.Port);
  ASSERT_NE(s, INVALID_SOCKET);
  // Accepted and held open without a word, so the handshake can end only by its own time limit and
  // not by a close.
  SOCKET other = accept(peer.Listener, nullptr, nullptr);
  constexpr uint32_t kShortMs = 300;
  SysTlsSession* session = nullptr;
  char text[kSysTlsTextSize] = {};
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(SysTlsHandshake(ctx.Ctx, Fd(s), "localhost", kShortMs, &session, text, sizeof text), ORBA_ST_TIMEOUT);
  // Only the lower bound is checked: the handshake may not give up early, but a slow machine does
  // not fail the test.
  EXPECT_GE(GetTickCount64() - start, kShortMs);
  EXPECT_STREQ(text, "handshake not finished in time");
  EXPECT_EQ(session, nullptr);
  closesocket(other);
  closesocket(s);
}

TEST_F(WinsockTest, HandshakeWithAPeerThatCloses) {
  Context ctx(SysTlsRole::Client, kAnalyser);
  ASSERT_EQ(ctx.St, ORBA_ST_OK) << ctx.Text;
  MutePeer peer;
  SOCKET s = Connect(peer.Port);
  ASSERT_NE(s, INVALID_SOCKET);
  // The connection is closed before the handshake starts. The expected status shows that the close
  // is told apart from a silent peer.
  closesocket(accept(peer.Listener, nullptr, nullptr));
  SysTlsSession* session = nullptr;
  char text[kSysTlsTextSize] = {};
  EXPECT_EQ(SysTlsHandshake(ctx.Ctx, Fd(s), "localhost", kHandshakeMs, &session, text, sizeof text),
            ORBA_ST_PEER_CLOSED)
      << text;
  EXPECT_EQ(session, nullptr);
  closesocket(s);
}

TEST_F(WinsockTest, ClientHandshakeNeedsANameToCheck) {
  Context ctx(SysTlsRole::Client, kAnalyser);
  ASSERT_EQ(ctx.St, ORBA_ST_OK) << ctx.Text;
  SysTlsSession* session = nullptr;
  char text[kSysTlsTextSize] = {};
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    // No socket is needed: with -1 passed, the answer must be about the name, for null and for an
    // empty string alike.
    EXPECT_EQ(SysTlsHandshake(ctx.Ctx, -1, name, kHandshakeMs, &session, text, sizeof text), ORBA_ST_BAD_PARAMETER);
    EXPECT_STREQ(text, "no usable name to check the server's certificate against");
  }
}

// Peer is a key in the fixture's peers file, and ExpectedName is what the certificate is checked
// against, not where the connection goes. An empty Crl means none, and a null Reason means the
// handshake succeeds.
struct RefusalCase {
  const char* Name;
  const char* Peer;
  const char* ExpectedName;
  const char* Crl;
  StatusCode Want;
  const char* Reason;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.Name; }

class SchannelTlsClientRefuses : public WinsockTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SchannelTlsClientRefuses, ServerCertificateWithTheReason) {
  const RefusalCase& c = GetParam();
  Context ctx(SysTlsRole::Client, {"analyser.crt", "analyser.key", "ca.crt", c.Crl});
  ASSERT_EQ(ctx.St, ORBA_ST_OK) << ctx.Text;
  ClientRun run(ctx.Ctx, Peers().at(c.Peer), c.ExpectedName);
  EXPECT_EQ(run.St, c.Want) << run.Text;
  // A refused handshake must not leave a session behind, and an accepted one must give one.
  EXPECT_EQ(run.Session == nullptr, c.Want != ORBA_ST_OK);
  if (c.Reason != nullptr) {
    // The whole text is compared, unlike in the load cases, because these reasons contain no path.
    EXPECT_STREQ(run.Text, c.Reason);
  }
}

const RefusalCase kRefusals[] = {
    {"GoodWithCrl", "server", "localhost", "ca.crl", ORBA_ST_OK, nullptr},
    {"Expired", "expired", "localhost", "", ORBA_ST_INVALID, "certificate has expired"},
    {"NotYetValid", "notyet", "localhost", "", ORBA_ST_INVALID, "certificate is not yet valid"},
    {"AnotherCa", "stranger", "localhost", "", ORBA_ST_INVALID, "unknown CA"},
    {"RevokedByTheCrl", "revoked", "localhost", "ca.crl", ORBA_ST_INVALID, "certificate revoked"},
    {"RevokedWithoutCrlServes", "revoked", "localhost", "", ORBA_ST_OK, nullptr},
    {"CrlOfAnotherCa", "server", "localhost", "otherca.crl", ORBA_ST_INVALID, "no revocation list for the issuer"},
    {"NotForServerAuthentication", "clientonly", "localhost", "", ORBA_ST_INVALID, "certificate is not for server authentication"},
    {"WrongHostName", "server", "elsewhere.example", "", ORBA_ST_INVALID, "certificate does not name the host"},
    {"WrongAddress", "server", "127.0.0.2", "", ORBA_ST_INVALID, "certificate does not name the address"},
};
INSTANTIATE_TEST_SUITE_P(Table, SchannelTlsClientRefuses, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.Name); });

// The peers ask for a certificate of the test's CA: one of another CA ends
// the handshake on their side.
TEST_F(WinsockTest, ClientCertificateOfAnotherCaIsRefusedByThePeer) {
  // Peer "stranger" is the one that ca.crt does not vouch for in the table above. Trusting
  // otherca.crt here lets the client accept it, so what remains to be refused is the client's own
  // certificate.
  Context ctx(SysTlsRole::Client, {"analyser_other.crt", "analyser_other.key", "otherca.crt", ""});
  ASSERT_EQ(ctx.St, ORBA_ST_OK) << ctx.Text;
  ClientRun run(ctx.Ctx, Peers().at("stranger"), "localhost");
  if (run.St == ORBA_ST_OK) {
    // TLS 1.3: the client's handshake ends before the server has judged its
    // certificate; the refusal comes as the first read.
    StatusCode last = ORBA_ST_OK;
    // Nothing was sent, so no data is due. ORBA_ST_NOTHING would mean that the time ran out
    // without the peer refusing.
    RecvFor(run.Session, run.Sock, 1, &last);
    EXPECT_NE(last, ORBA_ST_OK);
    EXPECT_NE(last, ORBA_ST_NOTHING);
  } else if (run.St == ORBA_ST_INVALID) {
    // Schannel names the peer's alert (Windows)...
    EXPECT_EQ(std::strncmp(run.Text, "refused by the peer: ", 21), 0) << run.Text;
  } else {
    // ...or reports an internal error for it (wine).
    EXPECT_EQ(run.St, ORBA_ST_PROTOCOL) << run.Text;
  }
}

// ---- both roles in this process --------------------------------------------

struct Pair {
  SOCKET Near = INVALID_SOCKET, Far = INVALID_SOCKET;
  // Connects to itself on one thread, with the backlog completing the connection before accept.
  // Nothing is asserted because googletest's ASSERT macros cannot be used in a constructor.
  Pair() {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    listen(l, 1);
    Near = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    connect(Near, reinterpret_cast<sockaddr*>(&a), sizeof a);
    Far = accept(l, nullptr, nullptr);
    closesocket(l);
  }
  ~Pair() {
    closesocket(Near);
    closesocket(Far);
  }
};

struct ServerCase {
  const char* Name;
  Files Client;
  // The status of the server's handshake, as is the text in Reason; the client's result is checked
  // only when the server accepts.
  StatusCode Want;
  const char* Reason;
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.Name; }

class SchannelTlsServer : public WinsockTest, public ::testing::WithParamInterface<ServerCase> {};

// The server role checks the client's certificate; wine's Schannel has no
// server role (AcceptSecurityContext), so there these cases only build.
TEST_P(SchannelTlsServer, ChecksTheClientCertificate) {
  const ServerCase& c = GetParam();
  Context server(SysTlsRole::Server, {"server.crt", "server.key", "ca.crt", "ca.crl"});
  ASSERT_EQ(server.St, ORBA_ST_OK) << server.Text;
  Context client(SysTlsRole::Client, c.Client);
  ASSERT_EQ(client.St, ORBA_ST_OK) << client.Text;
  Pair pair;
  SysTlsSession* served = nullptr;
  StatusCode serverSt = ORBA_ST_FAILED;
  char serverText[kSysTlsTextSize] = {};
  // Each side waits for messages from the other, so the two handshakes need a thread each; one
  // after the other, the first would wait until its time ran out.
  std::thread accepting([&] {
    // The name is null because the server role has no host name to check, while the client role
    // refuses a null name.
    serverSt = SysTlsHandshake(server.Ctx, Fd(pair.Far), nullptr, kHandshakeMs, &served, serverText,
                               sizeof serverText);
    // Ends the connection so that a client still in its handshake sees it at once and does not
    // wait out its ten seconds.
    if (serverSt != ORBA_ST_OK) shutdown(pair.Far, SD_BOTH);
  });
  SysTlsSession* session = nullptr;
  char text[kSysTlsTextSize] = {};
  const StatusCode clientSt = SysTlsHandshake(client.Ctx, Fd(pair.Near), "localhost", kHandshakeMs, &session, text,
                                              sizeof text);
  // serverSt, served and serverText are written by the thread, so they may be read only after
  // this.
  accepting.join();
  if (serverSt == ORBA_ST_NOT_SUPPORTED && UnderWine()) {
    // The skip returns from the test before the calls at the end, so the client's session is
    // closed here.
    SysTlsClose(session);
    GTEST_SKIP() << serverText;
  }
  EXPECT_EQ(serverSt, c.Want) << serverText;
  if (c.Reason != nullptr) {
    EXPECT_STREQ(serverText, c.Reason);
  }
  if (serverSt == ORBA_ST_OK) {
    EXPECT_EQ(clientSt, ORBA_ST_OK) << text;
    SysTlsPeer peer{};
    SysTlsPeerGet(served, &peer);
    EXPECT_STREQ(peer.CommonName, "analyser");
    EXPECT_EQ(peer.FingerprintHex, FileText(Fixture("analyser.sha256")));
    int err = 0;
    const uint8_t hello[] = "hello";
    // Sends 5 of the array's 6 bytes, leaving out the terminating zero, to match the "hello"
    // expected below.
    ASSERT_EQ(SysTlsSend(served, hello, 5, nullptr, 0, kSendMs, &err), ORBA_ST_OK);
    StatusCode last = ORBA_ST_OK;
    EXPECT_EQ(RecvFor(session, pair.Near, 5, &last), "hello");
  }
  // Closed before the function ends, while the sockets in pair and both contexts still exist.
  // After a refusal the server's session is null.
  SysTlsClose(session);
  SysTlsClose(served);
}

// In each refused row the client still trusts ca.crt and so accepts the server, which leaves the
// refusal to the server. The last row uses a certificate of the right CA, so only its purpose can
// be the reason.
const ServerCase kServerCases[] = {
    {"Good", kAnalyser, ORBA_ST_OK, nullptr},
    {"AnotherCa", {"analyser_other.crt", "analyser_other.key", "ca.crt", ""}, ORBA_ST_INVALID, "unknown CA"},
    {"ServerCertificateAsClient", {"server.crt", "server.key", "ca.crt", ""}, ORBA_ST_INVALID,
     "certificate is not for client authentication"},
};
INSTANTIATE_TEST_SUITE_P(Table, SchannelTlsServer, ::testing::ValuesIn(kServerCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
