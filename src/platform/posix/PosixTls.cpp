// PosixTls.cpp -- the TLS services over OpenSSL 3: contexts from PEM files, mutual authentication, sessions on a socket through a non-blocking socket BIO.
#include "platform/sys/SysTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

[[maybe_unused]] constexpr const char* kLogModule = "SysTls";  // nothing here logs; the name marks the module

// A frame's head and the start of its payload go out as one record: room of
// one full record.
constexpr uint32_t kStageSize = 16384;

uint64_t ClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void TextSet(char* text, size_t size, const char* fmt, ...) {
  if (text == nullptr || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, size, fmt, ap);
  va_end(ap);
}

// The socket BIO: reads never wait (a session's reads are non-blocking
// whatever the socket's mode) and sends never raise SIGPIPE on a peer that
// has gone. The socket is the caller's; the BIO never closes it.
int BioFd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int BioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(BioFd(bio), data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int BioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(BioFd(bio), data, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long BioCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tarmo socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

// The reasons a peer's certificate is refused, as the operator reads them.
struct VerifyReason {
  long Err;
  const char* Text;
};
constexpr VerifyReason kVerifyReasons[] = {
    {X509_V_ERR_CERT_HAS_EXPIRED, "certificate has expired"},
    {X509_V_ERR_CERT_NOT_YET_VALID, "certificate is not yet valid"},
    {X509_V_ERR_CERT_REVOKED, "certificate revoked"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "unknown CA"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, "unknown CA"},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "unknown CA"},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "unknown CA"},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "unknown CA"},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, "certificate signature failure"},
    {X509_V_ERR_HOSTNAME_MISMATCH, "certificate does not name the host"},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, "certificate does not name the address"},
    {X509_V_ERR_UNABLE_TO_GET_CRL, "no revocation list for the issuer"},
    {X509_V_ERR_CRL_HAS_EXPIRED, "revocation list has expired"},
    {X509_V_ERR_CRL_NOT_YET_VALID, "revocation list is not yet valid"},
};

}  // namespace

struct SysTlsContext {
  SSL_CTX* Ctx;
  SysTlsRole Role;
  std::atomic<uint32_t> Refs;
};

struct SysTlsSession {
  SysTlsContext* Context;  // one reference, dropped at close
  SSL* Ssl;
  int Fd;
  std::mutex SslLock;   // every call on Ssl; never held across a wait
  std::mutex SendLock;  // one send at a time, so frames never interleave and Stage is the sender's
  uint8_t* Stage;       // kStageSize bytes
};

namespace {

// The library's first queued error, as text; "" when none.
void OpenSslErrorText(char* buf, size_t size) {
  buf[0] = '\0';
  const unsigned long e = ERR_peek_error();
  if (e == 0) return;
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) {
    std::snprintf(buf, size, "%s", reason);
  } else {
    ERR_error_string_n(e, buf, size);
  }
}

// A file that cannot be opened is named with the system's reason.
bool FileReadable(const char* what, const char* file, char* text, size_t textSize) {
  FILE* f = std::fopen(file, "rb");
  if (f == nullptr) {
    TextSet(text, textSize, "cannot read %s file %s: %s", what, file, std::strerror(errno));
    return false;
  }
  std::fclose(f);
  return true;
}

// How many certificates (or revocation lists) a PEM file holds.
int PemCount(const char* file, bool crls) {
  BIO* in = BIO_new_file(file, "r");
  if (in == nullptr) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (infos == nullptr) return 0;
  int count = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (crls ? info->crl != nullptr : info->x509 != nullptr) ++count;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return count;
}

StatusCode LoadOwn(SSL_CTX* ctx, const SysTlsConfig* c, char* text, size_t textSize) {
  if (!FileReadable("certificate", c->CertFile, text, textSize)) return ORBA_ST_NOT_AVAILABLE;
  if (!FileReadable("key", c->KeyFile, text, textSize)) return ORBA_ST_NOT_AVAILABLE;
  if (SSL_CTX_use_certificate_chain_file(ctx, c->CertFile) != 1) {
    char e[128];
    OpenSslErrorText(e, sizeof e);
    TextSet(text, textSize, "no usable certificate in %s: %s", c->CertFile, e);
    return ORBA_ST_INVALID;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, c->KeyFile, SSL_FILETYPE_PEM) != 1) {
    char e[128];
    OpenSslErrorText(e, sizeof e);
    // A key of another certificate is refused by the load itself.
    if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
      TextSet(text, textSize, "the key in %s does not match the certificate in %s", c->KeyFile, c->CertFile);
    } else {
      TextSet(text, textSize, "no usable private key in %s: %s", c->KeyFile, e);
    }
    return ORBA_ST_INVALID;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    TextSet(text, textSize, "the key in %s does not match the certificate in %s", c->KeyFile, c->CertFile);
    return ORBA_ST_INVALID;
  }
  return ORBA_ST_OK;
}

StatusCode LoadTrust(SSL_CTX* ctx, const SysTlsConfig* c, char* text, size_t textSize) {
  if (!FileReadable("CA", c->CaFile, text, textSize)) return ORBA_ST_NOT_AVAILABLE;
  if (PemCount(c->CaFile, false) == 0 || SSL_CTX_load_verify_locations(ctx, c->CaFile, nullptr) != 1) {
    TextSet(text, textSize, "no certificate in CA file %s", c->CaFile);
    return ORBA_ST_INVALID;
  }
  if (c->Role == SysTlsRole::Server) {
    // The CA names go to the client, so that it picks a certificate they vouch for.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(c->CaFile);
    if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
  }
  if (c->CrlFile == nullptr || c->CrlFile[0] == '\0') return ORBA_ST_OK;
  if (!FileReadable("revocation list", c->CrlFile, text, textSize)) return ORBA_ST_NOT_AVAILABLE;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (PemCount(c->CrlFile, true) == 0 ||
      X509_load_cert_crl_file(X509_STORE_add_lookup(store, X509_LOOKUP_file()), c->CrlFile, X509_FILETYPE_PEM) <= 0) {
    TextSet(text, textSize, "no revocation list in %s", c->CrlFile);
    return ORBA_ST_INVALID;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  return ORBA_ST_OK;
}

// What every context has: TLS 1.2 at least at the library's default security
// level, a full verification on every connection (no resumption), the peer's
// certificate checked for its use.
void ContextBase(SSL_CTX* ctx, SysTlsRole role) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const bool server = role == SysTlsRole::Server;
  SSL_CTX_set_purpose(ctx, server ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
  SSL_CTX_set_verify(ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
}

}  // namespace

StatusCode SysTlsContextCreate(const SysTlsConfig* config, SysTlsContext** out, char* text, size_t textSize) {
  *out = nullptr;
  TextSet(text, textSize, "%s", "");
  if (config->CertFile == nullptr || config->KeyFile == nullptr || config->CaFile == nullptr) {
    TextSet(text, textSize, "certificate, key and CA files are all needed");
    return ORBA_ST_BAD_PARAMETER;
  }
  ERR_clear_error();
  const bool server = config->Role == SysTlsRole::Server;
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr || SocketBioMethod() == nullptr) {
    SSL_CTX_free(ctx);
    TextSet(text, textSize, "the TLS library could not make a context");
    return ORBA_ST_NO_MEMORY;
  }
  ContextBase(ctx, config->Role);
  StatusCode st = LoadOwn(ctx, config, text, textSize);
  if (st == ORBA_ST_OK) st = LoadTrust(ctx, config, text, textSize);
  ERR_clear_error();
  if (st != ORBA_ST_OK) {
    SSL_CTX_free(ctx);
    return st;
  }
  auto* c = new (std::nothrow) SysTlsContext{ctx, config->Role, {1}};
  if (c == nullptr) {
    SSL_CTX_free(ctx);
    return ORBA_ST_NO_MEMORY;
  }
  *out = c;
  return ORBA_ST_OK;
}

void SysTlsContextRelease(SysTlsContext* context) {
  if (context == nullptr) return;
  if (context->Refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  SSL_CTX_free(context->Ctx);
  delete context;
}

namespace {

// One wait on the socket for what the library asked for, at most waitMs.
// False on time-out or a failed wait.
bool WaitFor(int fd, bool write, uint64_t deadline) {
  for (;;) {
    const uint64_t now = ClockMs();
    if (now >= deadline) return false;
    const uint64_t left = deadline - now;
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Why the handshake failed, for the caller's line: the verification's reason
// where a certificate was refused here, else the library's.
StatusCode HandshakeFailure(SysTlsSession* s, int sslErr, int sysErr, char* text, size_t textSize) {
  const unsigned long e = ERR_peek_error();
  const long v = SSL_get_verify_result(s->Ssl);
  if (v != X509_V_OK) {
    const char* reason = nullptr;
    for (const VerifyReason& r : kVerifyReasons) {
      if (r.Err == v) reason = r.Text;
    }
    if (v == X509_V_ERR_INVALID_PURPOSE) {
      reason = s->Context->Role == SysTlsRole::Server ? "certificate is not for client authentication"
                                                       : "certificate is not for server authentication";
    }
    TextSet(text, textSize, "%s", reason != nullptr ? reason : X509_verify_cert_error_string(v));
    return ORBA_ST_INVALID;
  }
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
    TextSet(text, textSize, "no certificate");
    return ORBA_ST_INVALID;
  }
  if (sslErr == SSL_ERROR_SYSCALL || e == 0) {
    if (sysErr != 0) {
      TextSet(text, textSize, "connection failed during the handshake: %s", std::strerror(sysErr));
    } else {
      TextSet(text, textSize, "connection closed during the handshake");
    }
    return ORBA_ST_PEER_CLOSED;
  }
  char lib[128];
  OpenSslErrorText(lib, sizeof lib);
  // An alert from the peer: it refused us.
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) >= SSL_AD_REASON_OFFSET) {
    TextSet(text, textSize, "refused by the peer: %s", lib);
    return ORBA_ST_INVALID;
  }
  TextSet(text, textSize, "handshake failed: %s", lib);
  return ORBA_ST_PROTOCOL;
}

// Names the server's certificate must hold (client role): an IP address or
// a DNS name, also sent as the server name.
bool ExpectName(SSL* ssl, const char* name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name) == 1) return true;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, name, 0) == 1 && SSL_set_tlsext_host_name(ssl, name) == 1;
}

SysTlsSession* SessionNew(SysTlsContext* context, int socket) {
  auto* s = new (std::nothrow) SysTlsSession{};
  if (s == nullptr) return nullptr;
  s->Stage = new (std::nothrow) uint8_t[kStageSize];
  s->Ssl = SSL_new(context->Ctx);
  BIO* bio = BIO_new(SocketBioMethod());
  if (s->Stage == nullptr || s->Ssl == nullptr || bio == nullptr) {
    BIO_free(bio);
    SSL_free(s->Ssl);
    delete[] s->Stage;
    delete s;
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  SSL_set_bio(s->Ssl, bio, bio);
  s->Fd = socket;
  context->Refs.fetch_add(1, std::memory_order_relaxed);
  s->Context = context;
  return s;
}

void SessionFree(SysTlsSession* s) {
  SSL_free(s->Ssl);
  SysTlsContextRelease(s->Context);
  delete[] s->Stage;
  delete s;
}

}  // namespace

StatusCode SysTlsHandshake(SysTlsContext* context, int socket, const char* expectedName, uint32_t timeoutMs,
                           SysTlsSession** out, char* text, size_t textSize) {
  *out = nullptr;
  TextSet(text, textSize, "%s", "");
  ERR_clear_error();
  SysTlsSession* s = SessionNew(context, socket);
  if (s == nullptr) {
    TextSet(text, textSize, "no memory for a TLS session");
    return ORBA_ST_NO_MEMORY;
  }
  const bool server = context->Role == SysTlsRole::Server;
  if (server) {
    SSL_set_accept_state(s->Ssl);
  } else {
    SSL_set_connect_state(s->Ssl);
    if (expectedName == nullptr || !ExpectName(s->Ssl, expectedName)) {
      TextSet(text, textSize, "no usable name to check the server's certificate against");
      SessionFree(s);
      return ORBA_ST_BAD_PARAMETER;
    }
  }
  const uint64_t deadline = ClockMs() + timeoutMs;
  for (;;) {
    errno = 0;
    const int r = SSL_do_handshake(s->Ssl);
    if (r == 1) break;
    const int sysErr = errno;
    const int e = SSL_get_error(s->Ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (WaitFor(socket, e == SSL_ERROR_WANT_WRITE, deadline)) continue;
      TextSet(text, textSize, "handshake not finished in time");
      SessionFree(s);
      return ORBA_ST_TIMEOUT;
    }
    const StatusCode st = HandshakeFailure(s, e, sysErr, text, textSize);
    ERR_clear_error();
    SessionFree(s);
    return st;
  }
  *out = s;
  return ORBA_ST_OK;
}

void SysTlsPeerGet(const SysTlsSession* session, SysTlsPeer* peer) {
  std::memset(peer, 0, sizeof *peer);
  X509* cert = SSL_get1_peer_certificate(session->Ssl);
  if (cert == nullptr) return;
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, cn);
    // A name with a NUL inside cannot be told apart from a shorter one: none.
    if (n > 0 && std::memchr(utf8, 0, static_cast<size_t>(n)) == nullptr) {
      const size_t len = static_cast<size_t>(n) < sizeof peer->CommonName ? static_cast<size_t>(n)
                                                                         : sizeof peer->CommonName - 1;
      std::memcpy(peer->CommonName, utf8, len);
    }
    OPENSSL_free(utf8);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (X509_digest(cert, EVP_sha256(), md, &mdLen) == 1 && mdLen == 32) {
    constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < mdLen; ++i) {
      peer->FingerprintHex[2 * i] = kHex[md[i] >> 4];
      peer->FingerprintHex[2 * i + 1] = kHex[md[i] & 15];
    }
  }
  X509_free(cert);
}

StatusCode SysTlsRecv(SysTlsSession* session, uint8_t* buf, uint32_t size, uint32_t* got, int* err) {
  *got = 0;
  *err = 0;
  std::lock_guard<std::mutex> lock(session->SslLock);
  ERR_clear_error();
  size_t n = 0;
  errno = 0;
  const int r = SSL_read_ex(session->Ssl, buf, size, &n);
  if (r == 1) {
    *got = static_cast<uint32_t>(n);
    return ORBA_ST_OK;
  }
  const int sysErr = errno;
  const int e = SSL_get_error(session->Ssl, r);
  const unsigned long lib = ERR_peek_error();
  ERR_clear_error();
  // A read may have to send (a key update's answer); the next read goes on.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return ORBA_ST_NOTHING;
  if (e == SSL_ERROR_ZERO_RETURN) return ORBA_ST_PEER_CLOSED;
  // A peer that closes its socket without the closing alert has gone all the same.
  if (e == SSL_ERROR_SYSCALL && sysErr == 0) return ORBA_ST_PEER_CLOSED;
  if (e == SSL_ERROR_SSL && ERR_GET_REASON(lib) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return ORBA_ST_PEER_CLOSED;
  *err = e == SSL_ERROR_SYSCALL ? sysErr : 0;
  return ORBA_ST_RECV;
}

bool SysTlsPending(SysTlsSession* session) {
  std::lock_guard<std::mutex> lock(session->SslLock);
  return SSL_pending(session->Ssl) > 0;
}

namespace {

// Writes len bytes in whole: the lock is taken per attempt, and a wait for
// the socket happens without it so that the reader goes on meanwhile.
StatusCode WriteAll(SysTlsSession* s, const uint8_t* data, size_t len, uint64_t deadline, int* err) {
  while (len > 0) {
    size_t n = 0;
    int e = SSL_ERROR_NONE;
    int sysErr = 0;
    {
      std::lock_guard<std::mutex> lock(s->SslLock);
      ERR_clear_error();
      errno = 0;
      const int r = SSL_write_ex(s->Ssl, data, len, &n);
      if (r != 1) {
        sysErr = errno;
        e = SSL_get_error(s->Ssl, r);
        ERR_clear_error();
      }
    }
    if (e == SSL_ERROR_NONE) {
      data += n;
      len -= n;
      continue;
    }
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      if (WaitFor(s->Fd, e == SSL_ERROR_WANT_WRITE, deadline)) continue;
      return ORBA_ST_TIMEOUT;
    }
    *err = e == SSL_ERROR_SYSCALL ? (sysErr != 0 ? sysErr : EPIPE) : 0;
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

}  // namespace

StatusCode SysTlsSend(SysTlsSession* session, const uint8_t* head, uint32_t headLen, const uint8_t* payload,
                      uint32_t payloadLen, uint32_t timeoutMs, int* err) {
  *err = 0;
  const uint64_t deadline = ClockMs() + timeoutMs;
  std::lock_guard<std::mutex> send(session->SendLock);
  // The head and the first part of the payload share a record: a frame of a
  // few bytes is one record, not two.
  uint32_t first = 0;
  if (headLen > 0 && headLen < kStageSize) {
    first = payloadLen < kStageSize - headLen ? payloadLen : kStageSize - headLen;
    std::memcpy(session->Stage, head, headLen);
    if (first > 0) std::memcpy(session->Stage + headLen, payload, first);
    const StatusCode st = WriteAll(session, session->Stage, headLen + first, deadline, err);
    if (st != ORBA_ST_OK) return st;
  } else if (headLen > 0) {
    const StatusCode st = WriteAll(session, head, headLen, deadline, err);
    if (st != ORBA_ST_OK) return st;
  }
  if (payloadLen > first) return WriteAll(session, payload + first, payloadLen - first, deadline, err);
  return ORBA_ST_OK;
}

void SysTlsClose(SysTlsSession* session) {
  if (session == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(session->SslLock);
    // Best effort, never waiting: a peer that reads no more gets no alert.
    if (SSL_is_init_finished(session->Ssl)) static_cast<void>(SSL_shutdown(session->Ssl));
    ERR_clear_error();
  }
  SessionFree(session);
}
