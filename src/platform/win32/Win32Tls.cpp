// Win32Tls.cpp -- the TLS services over Schannel (SSPI): credentials, both roles' handshakes on a socket, records in and out under one session lock, the closing alert.
#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/sys/SysTls.h"
#include "platform/win32/Win32TlsCert.h"

struct SysTlsContext {
  std::atomic<int> Refs;
  SysTlsRole Role;
  CredHandle Cred;
  Win32TlsFiles Files;
};

namespace {

// A TLS record: 5 bytes of header, at most 16 KiB of data and 2 KiB of
// expansion; the receive buffer holds one whole record and the start of the next.
constexpr uint32_t kRecordMax = 5 + 16384 + 2048;
constexpr uint32_t kInRoom = 2 * kRecordMax;

}  // namespace

struct SysTlsSession {
  SysTlsContext* Context;
  SOCKET Sock;
  CtxtHandle Ctx;
  bool HaveCtx;
  SecPkgContext_StreamSizes Sizes;
  SysTlsPeer Peer;
  // Lock guards the Schannel context and the receive side; SendLock keeps one
  // sender's records in order while it waits for the socket without Lock.
  std::mutex Lock;
  std::mutex SendLock;
  bool PeerClosed;
  uint32_t InLen;     // received bytes not yet decrypted, at In
  uint32_t PlainAt;   // decrypted bytes not yet read: Plain[PlainAt, PlainAt + PlainLen)
  uint32_t PlainLen;
  uint8_t In[kInRoom];
  uint8_t Plain[kRecordMax];
  uint8_t Out[kRecordMax];
};

namespace {

// TLS 1.2 and 1.3 where the system has it; a system that knows no 1.3 in
// these credentials is asked for 1.2 alone.
constexpr DWORD kProtocols[2][2] = {
    {SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER, SP_PROT_TLS1_2_SERVER},
    {SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT, SP_PROT_TLS1_2_CLIENT},
};

constexpr ULONG kClientFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                               ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                               ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;
constexpr ULONG kServerFlags = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT | ASC_REQ_CONFIDENTIALITY |
                               ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM | ASC_REQ_EXTENDED_ERROR |
                               ASC_REQ_MUTUAL_AUTH;

StatusCode CredAcquire(SysTlsContext* c, const char* certFile, char* text, size_t textSize) {
  const int role = c->Role == SysTlsRole::Server ? 0 : 1;
  PCCERT_CONTEXT certs[] = {c->Files.Leaf};
  SECURITY_STATUS s = SEC_E_INTERNAL_ERROR;
  for (DWORD protocols : kProtocols[role]) {
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.cCreds = 1;
    cred.paCred = certs;
    cred.grbitEnabledProtocols = protocols;
    // The peer's chain is checked against the CA file here, never the system's roots.
    cred.dwFlags = SCH_USE_STRONG_CRYPTO |
                   (role == 0 ? 0 : SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS);
    TimeStamp expiry{};
    s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                  role == 0 ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                  nullptr, &c->Cred, &expiry);
    if (s == SEC_E_OK) return ORBA_ST_OK;
  }
  Win32TlsText(text, textSize, "no usable certificate in %s: Schannel refuses it with its key (error 0x%08lx)",
               certFile, static_cast<unsigned long>(s));
  return ORBA_ST_INVALID;
}

int LastError() { return WSAGetLastError(); }

// Waits for the socket until deadline (GetTickCount64 time): 0 ready, else a
// WSA error or WSAETIMEDOUT.
int SocketWait(SOCKET s, short events, uint64_t deadline) {
  for (;;) {
    const uint64_t now = GetTickCount64();
    if (now >= deadline) return WSAETIMEDOUT;
    WSAPOLLFD p{s, events, 0};
    const uint64_t left = deadline - now;
    const int n = WSAPoll(&p, 1, left > 1000 ? 1000 : static_cast<INT>(left));
    if (n < 0) return LastError();
    if (n > 0) return 0;
  }
}

// Sends all of buf, each part once the socket takes it.
int SendAll(SOCKET s, const uint8_t* buf, uint32_t len, uint64_t deadline) {
  while (len > 0) {
    const int err = SocketWait(s, POLLWRNORM, deadline);
    if (err != 0) return err;
    const int n = ::send(s, reinterpret_cast<const char*>(buf), static_cast<int>(len), 0);
    if (n < 0) {
      const int e = LastError();
      if (e == WSAEWOULDBLOCK || e == WSAEINTR) continue;
      return e;
    }
    buf += n;
    len -= static_cast<uint32_t>(n);
  }
  return 0;
}

void TokensSendFree(SOCKET s, SecBuffer* out, uint64_t deadline, int* err) {
  if (out->pvBuffer != nullptr) {
    if (out->cbBuffer > 0 && *err == 0) *err = SendAll(s, static_cast<uint8_t*>(out->pvBuffer), out->cbBuffer, deadline);
    FreeContextBuffer(out->pvBuffer);
    out->pvBuffer = nullptr;
  }
}

// One handshake step with what has arrived; SEC_E_INCOMPLETE_MESSAGE asks
// for more. Extra bytes (the start of the next message) stay at In.
SECURITY_STATUS HandshakeStep(SysTlsSession* t, const char* target, uint64_t deadline, int* err) {
  SecBuffer inBufs[2] = {{t->InLen, SECBUFFER_TOKEN, t->In}, {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc in{SECBUFFER_VERSION, 2, inBufs};
  SecBuffer outBufs[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
  SecBufferDesc out{SECBUFFER_VERSION, 2, outBufs};
  ULONG attrs = 0;
  SECURITY_STATUS s;
  if (t->Context->Role == SysTlsRole::Client) {
    s = InitializeSecurityContextA(&t->Context->Cred, t->HaveCtx ? &t->Ctx : nullptr,
                                   const_cast<char*>(target), kClientFlags, 0, 0, t->HaveCtx ? &in : nullptr, 0,
                                   &t->Ctx, &out, &attrs, nullptr);
  } else {
    s = AcceptSecurityContext(&t->Context->Cred, t->HaveCtx ? &t->Ctx : nullptr, &in, kServerFlags, 0, &t->Ctx,
                              &out, &attrs, nullptr);
  }
  if (s == SEC_E_INCOMPLETE_MESSAGE) return s;
  if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED || s == SEC_I_INCOMPLETE_CREDENTIALS || FAILED(s)) {
    if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED) t->HaveCtx = true;
    // A failure's alert token still goes out, so the peer learns why.
    TokensSendFree(t->Sock, &outBufs[0], deadline, err);
    TokensSendFree(t->Sock, &outBufs[1], deadline, err);
  }
  if (FAILED(s)) return s;
  t->HaveCtx = true;
  // Asked again with the same input once it has found the certificate to give.
  if (s == SEC_I_INCOMPLETE_CREDENTIALS) return s;
  if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0 && inBufs[1].cbBuffer <= t->InLen) {
    std::memmove(t->In, t->In + (t->InLen - inBufs[1].cbBuffer), inBufs[1].cbBuffer);
    t->InLen = inBufs[1].cbBuffer;
  } else {
    t->InLen = 0;
  }
  return s;
}

// Reads more of the handshake until deadline: 0, or a WSA error
// (WSAECONNRESET when the peer closed).
int HandshakeRead(SysTlsSession* t, uint64_t deadline) {
  if (t->InLen >= kInRoom) return WSAEMSGSIZE;
  const int err = SocketWait(t->Sock, POLLRDNORM, deadline);
  if (err != 0) return err;
  const int n = ::recv(t->Sock, reinterpret_cast<char*>(t->In + t->InLen), static_cast<int>(kInRoom - t->InLen), 0);
  if (n == 0) return WSAECONNRESET;
  if (n < 0) return LastError();
  t->InLen += static_cast<uint32_t>(n);
  return 0;
}

// The alerts of a peer that refuses this side's certificate, as Schannel
// reports them; null for any other status.
struct AlertRow {
  SECURITY_STATUS Status;
  const char* Name;
};
constexpr AlertRow kPeerAlerts[] = {
    {SEC_E_CERT_UNKNOWN, "bad certificate"},
    {SEC_E_CERT_EXPIRED, "certificate expired"},
    {SEC_E_UNTRUSTED_ROOT, "unknown CA"},
    {static_cast<SECURITY_STATUS>(CRYPT_E_REVOKED), "certificate revoked"},
};
const char* PeerAlertName(SECURITY_STATUS s) {
  for (const AlertRow& r : kPeerAlerts) {
    if (r.Status == s) return r.Name;
  }
  return nullptr;
}

// The handshake's messages until Schannel has the session, or a failure with
// its text.
StatusCode HandshakeRun(SysTlsSession* t, const char* target, uint64_t deadline, char* text, size_t textSize) {
  bool needRead = t->Context->Role == SysTlsRole::Server;
  int credentialAsks = 0;
  for (;;) {
    int err = 0;
    if (needRead) err = HandshakeRead(t, deadline);
    SECURITY_STATUS s = SEC_E_INCOMPLETE_MESSAGE;
    if (err == 0) s = HandshakeStep(t, target, deadline, &err);
    if (err == WSAETIMEDOUT) {
      Win32TlsText(text, textSize, "handshake not finished in time");
      return ORBA_ST_TIMEOUT;
    }
    if (err == WSAECONNRESET) {
      Win32TlsText(text, textSize, "connection closed during the handshake");
      return ORBA_ST_PEER_CLOSED;
    }
    if (err != 0) {
      Win32TlsText(text, textSize, "connection failed during the handshake: socket error %d", err);
      return ORBA_ST_PEER_CLOSED;
    }
    if (s == SEC_E_OK) return ORBA_ST_OK;
    if (s == SEC_E_UNSUPPORTED_FUNCTION) {
      Win32TlsText(text, textSize, "handshake failed: this system's Schannel has no %s role",
                   t->Context->Role == SysTlsRole::Server ? "server" : "client");
      return ORBA_ST_NOT_SUPPORTED;
    }
    if (const char* alert = PeerAlertName(s); alert != nullptr) {
      Win32TlsText(text, textSize, "refused by the peer: %s", alert);
      return ORBA_ST_INVALID;
    }
    if (FAILED(s) || (s == SEC_I_INCOMPLETE_CREDENTIALS && ++credentialAsks > 2)) {
      Win32TlsText(text, textSize, "handshake failed: Schannel error 0x%08lx", static_cast<unsigned long>(s));
      return ORBA_ST_PROTOCOL;
    }
    // More from the peer, unless Schannel left a whole message to go on with.
    needRead = s == SEC_E_INCOMPLETE_MESSAGE || (s != SEC_I_INCOMPLETE_CREDENTIALS && t->InLen == 0);
  }
}

// The peer's certificate, checked; its name into the session.
StatusCode PeerVerify(SysTlsSession* t, const char* expectedName, char* text, size_t textSize) {
  PCCERT_CONTEXT peer = nullptr;
  const SECURITY_STATUS s = QueryContextAttributesW(&t->Ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer);
  if (s != SEC_E_OK || peer == nullptr) {
    Win32TlsText(text, textSize, "no certificate");
    return ORBA_ST_INVALID;
  }
  const StatusCode st = Win32TlsPeerCheck(&t->Context->Files, peer, t->Context->Role == SysTlsRole::Client,
                                          expectedName, text, textSize);
  if (st == ORBA_ST_OK) Win32TlsPeerDescribe(peer, &t->Peer);
  CertFreeCertificateContext(peer);
  return st;
}

// The server name indication carries a DNS name, never an address.
bool IsAddress(const char* name) {
  uint8_t addr[16];
  return inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1;
}

// Asks Schannel for the closing alert and sends it without waiting long.
void AlertSend(SysTlsSession* t) {
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer ctl{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc ctlDesc{SECBUFFER_VERSION, 1, &ctl};
  if (ApplyControlToken(&t->Ctx, &ctlDesc) != SEC_E_OK) return;
  SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuf};
  ULONG attrs = 0;
  SECURITY_STATUS s;
  if (t->Context->Role == SysTlsRole::Client) {
    s = InitializeSecurityContextA(&t->Context->Cred, &t->Ctx, nullptr, kClientFlags, 0, 0, nullptr, 0, &t->Ctx, &out,
                                   &attrs, nullptr);
  } else {
    s = AcceptSecurityContext(&t->Context->Cred, &t->Ctx, nullptr, kServerFlags, 0, &t->Ctx, &out, &attrs, nullptr);
  }
  int err = 0;
  if (!FAILED(s)) TokensSendFree(t->Sock, &outBuf, GetTickCount64() + 100, &err);
  if (outBuf.pvBuffer != nullptr) FreeContextBuffer(outBuf.pvBuffer);
}

void SessionFree(SysTlsSession* t) {
  if (t->HaveCtx) DeleteSecurityContext(&t->Ctx);
  SysTlsContextRelease(t->Context);
  delete t;
}

}  // namespace

StatusCode SysTlsContextCreate(const SysTlsConfig* config, SysTlsContext** out, char* text, size_t textSize) {
  *out = nullptr;
  if (config == nullptr || config->CertFile == nullptr || config->KeyFile == nullptr || config->CaFile == nullptr) {
    Win32TlsText(text, textSize, "certificate, key and CA file are all needed");
    return ORBA_ST_BAD_PARAMETER;
  }
  auto* c = new (std::nothrow) SysTlsContext{};
  if (c == nullptr) return ORBA_ST_NO_MEMORY;
  c->Refs = 1;
  c->Role = config->Role;
  StatusCode st = Win32TlsFilesLoad(config, &c->Files, text, textSize);
  if (st == ORBA_ST_OK) {
    st = CredAcquire(c, config->CertFile, text, textSize);
    if (st != ORBA_ST_OK) Win32TlsFilesFree(&c->Files);
  }
  if (st != ORBA_ST_OK) {
    delete c;
    return st;
  }
  *out = c;
  return ORBA_ST_OK;
}

void SysTlsContextRelease(SysTlsContext* context) {
  if (context == nullptr || context->Refs.fetch_sub(1) != 1) return;
  FreeCredentialsHandle(&context->Cred);
  Win32TlsFilesFree(&context->Files);
  delete context;
}

StatusCode SysTlsHandshake(SysTlsContext* context, int socket, const char* expectedName, uint32_t timeoutMs,
                           SysTlsSession** out, char* text, size_t textSize) {
  *out = nullptr;
  if (context->Role == SysTlsRole::Client && (expectedName == nullptr || expectedName[0] == '\0')) {
    Win32TlsText(text, textSize, "no usable name to check the server's certificate against");
    return ORBA_ST_BAD_PARAMETER;
  }
  auto* t = new (std::nothrow) SysTlsSession();
  if (t == nullptr) return ORBA_ST_NO_MEMORY;
  context->Refs.fetch_add(1);
  t->Context = context;
  t->Sock = static_cast<SOCKET>(static_cast<intptr_t>(socket));
  const uint64_t deadline = GetTickCount64() + timeoutMs;
  const char* target = expectedName != nullptr && !IsAddress(expectedName) ? expectedName : nullptr;
  StatusCode st = HandshakeRun(t, target, deadline, text, textSize);
  if (st == ORBA_ST_OK && QueryContextAttributesW(&t->Ctx, SECPKG_ATTR_STREAM_SIZES, &t->Sizes) != SEC_E_OK) {
    Win32TlsText(text, textSize, "TLS session without record sizes");
    st = ORBA_ST_PROTOCOL;
  }
  if (st == ORBA_ST_OK && t->Sizes.cbHeader + t->Sizes.cbMaximumMessage + t->Sizes.cbTrailer > kRecordMax) {
    t->Sizes.cbMaximumMessage = kRecordMax - t->Sizes.cbHeader - t->Sizes.cbTrailer;
  }
  if (st == ORBA_ST_OK) st = PeerVerify(t, context->Role == SysTlsRole::Client ? expectedName : nullptr, text, textSize);
  if (st != ORBA_ST_OK) {
    if (st == ORBA_ST_INVALID) AlertSend(t);
    SessionFree(t);
    return st;
  }
  *out = t;
  return ORBA_ST_OK;
}

void SysTlsPeerGet(const SysTlsSession* session, SysTlsPeer* peer) { *peer = session->Peer; }

namespace {

// True when In starts with a whole record.
bool RecordWhole(const SysTlsSession* t) {
  if (t->InLen < 5) return false;
  const uint32_t len = (static_cast<uint32_t>(t->In[3]) << 8) | t->In[4];
  return t->InLen >= 5 + len;
}

// Takes what the socket holds without waiting: 1 bytes came, 0 none there,
// -1 the peer closed, else < -1 with *err set.
int SocketTake(SysTlsSession* t, int* err) {
  if (t->InLen >= kInRoom) {
    *err = 0;
    return -2;  // a record longer than TLS allows
  }
  WSAPOLLFD p{t->Sock, POLLRDNORM, 0};
  const int n = WSAPoll(&p, 1, 0);
  if (n < 0) {
    *err = LastError();
    return -2;
  }
  if (n == 0) return 0;
  const int got = ::recv(t->Sock, reinterpret_cast<char*>(t->In + t->InLen), static_cast<int>(kInRoom - t->InLen), 0);
  if (got == 0) return -1;
  if (got < 0) {
    *err = LastError();
    return *err == WSAEWOULDBLOCK ? 0 : (*err == WSAECONNRESET ? -1 : -2);
  }
  t->InLen += static_cast<uint32_t>(got);
  return 1;
}

// After a TLS 1.3 session ticket or a renegotiation request: the handshake
// step Schannel wants, with what followed the record.
SECURITY_STATUS Renegotiate(SysTlsSession* t) {
  int err = 0;
  const SECURITY_STATUS s = HandshakeStep(t, nullptr, GetTickCount64() + 1000, &err);
  return err != 0 ? SEC_E_INTERNAL_ERROR : s;
}

// Decrypts the first record of In into Plain; the bytes behind it stay at In.
SECURITY_STATUS RecordDecrypt(SysTlsSession* t) {
  SecBuffer bufs[4] = {{t->InLen, SECBUFFER_DATA, t->In},
                       {0, SECBUFFER_EMPTY, nullptr},
                       {0, SECBUFFER_EMPTY, nullptr},
                       {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
  const SECURITY_STATUS s = DecryptMessage(&t->Ctx, &desc, 0, nullptr);
  if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE && s != SEC_I_CONTEXT_EXPIRED) return s;
  const SecBuffer* extra = nullptr;
  for (const SecBuffer& b : bufs) {
    if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0 && b.cbBuffer <= sizeof t->Plain) {
      std::memcpy(t->Plain, b.pvBuffer, b.cbBuffer);
      t->PlainAt = 0;
      t->PlainLen = b.cbBuffer;
    }
    if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) extra = &b;
  }
  const uint32_t rest = extra != nullptr && extra->cbBuffer <= t->InLen ? extra->cbBuffer : 0;
  std::memmove(t->In, t->In + (t->InLen - rest), rest);
  t->InLen = rest;
  return s;
}

// One pass under the lock: decrypt what is there, read the socket when a
// record is incomplete.
StatusCode RecvLocked(SysTlsSession* t, int* err) {
  for (;;) {
    if (t->PlainLen > 0) return ORBA_ST_OK;
    if (t->PeerClosed) return ORBA_ST_PEER_CLOSED;
    SECURITY_STATUS s = SEC_E_INCOMPLETE_MESSAGE;
    if (t->InLen > 0) s = RecordDecrypt(t);
    // Schannel reports the closing alert as an expired context; wine's
    // reports a record without data. No peer of ours sends an empty data
    // record, so that too is the end.
    if (s == SEC_I_CONTEXT_EXPIRED || (s == SEC_E_OK && t->PlainLen == 0)) {
      t->PeerClosed = true;
    } else if (s == SEC_I_RENEGOTIATE) {
      s = Renegotiate(t);
      if (FAILED(s)) return ORBA_ST_PROTOCOL;
    } else if (s == SEC_E_INCOMPLETE_MESSAGE) {
      const int r = SocketTake(t, err);
      if (r == 0) return ORBA_ST_NOTHING;
      if (r == -1) t->PeerClosed = true;
      if (r < -1) return ORBA_ST_RECV;
    } else if (s != SEC_E_OK) {
      *err = 0;
      return ORBA_ST_PROTOCOL;
    }
  }
}

}  // namespace

StatusCode SysTlsRecv(SysTlsSession* session, uint8_t* buf, uint32_t size, uint32_t* got, int* err) {
  *got = 0;
  *err = 0;
  std::lock_guard<std::mutex> lock(session->Lock);
  const StatusCode st = RecvLocked(session, err);
  if (st != ORBA_ST_OK) return st;
  const uint32_t n = size < session->PlainLen ? size : session->PlainLen;
  std::memcpy(buf, session->Plain + session->PlainAt, n);
  session->PlainAt += n;
  session->PlainLen -= n;
  *got = n;
  return n > 0 ? ORBA_ST_OK : ORBA_ST_NOTHING;
}

bool SysTlsPending(SysTlsSession* session) {
  std::lock_guard<std::mutex> lock(session->Lock);
  return session->PlainLen > 0 || RecordWhole(session) || session->PeerClosed;
}

// Head then payload, cut into records of at most the session's message size;
// each record is made under Lock and sent without it.
StatusCode SysTlsSend(SysTlsSession* session, const uint8_t* head, uint32_t headLen, const uint8_t* payload,
                      uint32_t payloadLen, uint32_t timeoutMs, int* err) {
  *err = 0;
  std::lock_guard<std::mutex> sending(session->SendLock);
  const uint64_t deadline = GetTickCount64() + timeoutMs;
  const SecPkgContext_StreamSizes& z = session->Sizes;
  uint8_t* data = session->Out + z.cbHeader;
  while (headLen + payloadLen > 0) {
    uint32_t n = 0;
    const uint32_t fromHead = headLen < z.cbMaximumMessage ? headLen : z.cbMaximumMessage;
    if (fromHead > 0) std::memcpy(data, head, fromHead);
    head += fromHead;
    headLen -= fromHead;
    n = fromHead;
    const uint32_t room = z.cbMaximumMessage - n;
    const uint32_t fromPayload = payloadLen < room ? payloadLen : room;
    if (fromPayload > 0) std::memcpy(data + n, payload, fromPayload);
    payload += fromPayload;
    payloadLen -= fromPayload;
    n += fromPayload;
    SecBuffer bufs[4] = {{z.cbHeader, SECBUFFER_STREAM_HEADER, session->Out},
                         {n, SECBUFFER_DATA, data},
                         {z.cbTrailer, SECBUFFER_STREAM_TRAILER, data + n},
                         {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    SECURITY_STATUS s;
    {
      std::lock_guard<std::mutex> lock(session->Lock);
      s = EncryptMessage(&session->Ctx, 0, &desc, 0);
    }
    if (s != SEC_E_OK) return ORBA_ST_PROTOCOL;
    // The trailer may be shorter than its room; the record is the three parts in a row.
    std::memmove(data + bufs[1].cbBuffer, bufs[2].pvBuffer, bufs[2].cbBuffer);
    const uint32_t total = bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer;
    const int e = SendAll(session->Sock, session->Out, total, deadline);
    if (e == WSAETIMEDOUT) return ORBA_ST_TIMEOUT;
    if (e != 0) {
      *err = e;
      return ORBA_ST_OS_ERROR;
    }
  }
  return ORBA_ST_OK;
}

void SysTlsClose(SysTlsSession* session) {
  if (session == nullptr) return;
  {
    std::lock_guard<std::mutex> sending(session->SendLock);
    std::lock_guard<std::mutex> lock(session->Lock);
    AlertSend(session);
  }
  SessionFree(session);
}
