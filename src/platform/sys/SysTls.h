// SysTls.h -- TLS over a connected TCP socket, both roles: contexts that hold a certificate, key and CA, sessions on a socket (OpenSSL on Linux, Schannel on Windows).
//
// The VTQ stream inside a session is the plain one byte for byte; this layer
// only carries it. Nothing here logs: every failure comes back as a status
// and a text for the caller to log (file names and the peer's fault in it,
// never key material). The server and tarmo-tap both link it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Status.h"

struct SysTlsContext;  // opaque; counted references, see SysTlsContextRelease
struct SysTlsSession;  // opaque; one connection

enum class SysTlsRole : uint8_t { Server, Client };

// Files are PEM. The certificate file may hold a chain (leaf first). A server
// context always asks for and checks a client certificate (mutual
// authentication); a client context checks the server's chain against CaFile
// and the name given to SysTlsHandshake. TLS 1.2 at least, 1.3 preferred.
struct SysTlsConfig {
  SysTlsRole Role;
  const char* CertFile;  // own certificate (chain allowed)
  const char* KeyFile;   // its private key; must match CertFile
  const char* CaFile;    // the CA bundle the peer's certificate must chain to
  const char* CrlFile;   // revocation list checked for the peer's chain; null: none
};

constexpr size_t kSysTlsTextSize = 256;  // room of every error text below, NUL included

// Loads and checks the files. On failure *out is null and text names the
// problem and the file (unreadable, not a certificate, key does not match).
[[nodiscard]] StatusCode SysTlsContextCreate(const SysTlsConfig* config, SysTlsContext** out, char* text,
                                             size_t textSize);
// Drops the caller's reference. A session keeps its context alive until it is
// closed, so a context can be replaced (a reload) while connections stay.
void SysTlsContextRelease(SysTlsContext* context);

// What a peer's certificate says of who it is.
struct SysTlsPeer {
  char CommonName[65];      // the subject's common name; empty when it has none
  char FingerprintHex[65];  // SHA-256 of the DER certificate, lower-case hex
};

// Runs the handshake on a connected socket (the session takes no ownership of
// it), within timeoutMs in all. Client role: expectedName is the DNS name or
// the IP address (text) the server's certificate must name; null for the
// server role. A peer the context does not accept (no certificate, another CA,
// expired, not yet valid, revoked, not for this use, wrong name) ends in
// ORBA_ST_INVALID with the reason in text ("certificate has expired");
// a time-out in ORBA_ST_TIMEOUT; a socket or protocol failure in another
// failure status. On success *out is the session; the peer is known.
[[nodiscard]] StatusCode SysTlsHandshake(SysTlsContext* context, int socket, const char* expectedName,
                                         uint32_t timeoutMs, SysTlsSession** out, char* text, size_t textSize);
void SysTlsPeerGet(const SysTlsSession* session, SysTlsPeer* peer);

// Reads what has arrived without waiting: ORBA_ST_OK with *got > 0,
// ORBA_ST_NOTHING when no whole record is there yet, ORBA_ST_PEER_CLOSED when
// the peer closed, another failure (with *err the system error, 0 when it was
// the protocol) otherwise. May run on one thread while SysTlsSend runs on
// another: the session serialises them itself.
[[nodiscard]] StatusCode SysTlsRecv(SysTlsSession* session, uint8_t* buf, uint32_t size, uint32_t* got, int* err);
// True while decrypted bytes wait in the session: a wait on the socket would
// not see them, so the caller reads before it waits.
[[nodiscard]] bool SysTlsPending(SysTlsSession* session);
// Sends head then payload (either may be empty) in whole, waiting for the
// socket at most timeoutMs in all: ORBA_ST_OK, ORBA_ST_TIMEOUT, or a failure
// with *err. Safe beside a SysTlsRecv on another thread.
[[nodiscard]] StatusCode SysTlsSend(SysTlsSession* session, const uint8_t* head, uint32_t headLen,
                                    const uint8_t* payload, uint32_t payloadLen, uint32_t timeoutMs, int* err);
// Sends the closing alert (best effort, without waiting) and frees the session;
// the socket stays open for its owner to close.
void SysTlsClose(SysTlsSession* session);
