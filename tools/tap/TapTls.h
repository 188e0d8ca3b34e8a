// TapTls.h -- tarmo-tap's TLS through the neutral SysTls interface: the context of --cert, --key and --ca, the handshake, and the link a session reads and writes (plain or TLS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "TapOptions.h"
#include "platform/Status.h"
#include "platform/sys/SysTls.h"

// The connection a session runs on: the socket, and its TLS session once the
// handshake is done (null for a plain connection).
struct TapLink {
  int Fd = -1;
  SysTlsSession* Tls = nullptr;
};

// The context for --tls: the client role when tarmo-tap connects, the server
// role with --listen. ORBA_ST_OK with *out, or a failure with *why naming the
// file and the problem (unreadable, not a certificate, key does not match).
[[nodiscard]] StatusCode TapTlsContextOpen(const TapOptions& o, SysTlsContext** out, std::string* why);

// The handshake on link->Fd within timeoutMs; expectedName is the DNS name
// or address the server's certificate must name (client role), null for the
// server role. ORBA_ST_OK with link->Tls set and *peer filled; ORBA_ST_INVALID
// when a certificate was refused (ours by the peer, or the peer's here) with
// *why the reason; ORBA_ST_TIMEOUT, or another failure, with *why.
[[nodiscard]] StatusCode TapTlsStart(SysTlsContext* context, TapLink* link, const char* expectedName,
                                     uint32_t timeoutMs, SysTlsPeer* peer, std::string* why);

// Sends some of the bytes, waiting at most timeoutMs: ORBA_ST_OK with
// *sent > 0, or ORBA_ST_OS_ERROR with *err (timed out included; 0 for a TLS
// protocol failure).
[[nodiscard]] StatusCode TapLinkSend(TapLink* link, const uint8_t* data, size_t length, uint32_t timeoutMs,
                                     size_t* sent, int* err);
// As TapSysRecv: ORBA_ST_OK with *got > 0, ORBA_ST_PEER_CLOSED, ORBA_ST_NOTHING,
// or ORBA_ST_OS_ERROR with *err (0 for a TLS protocol failure).
[[nodiscard]] StatusCode TapLinkRecv(TapLink* link, uint8_t* buffer, size_t room, size_t* got, int* err);
// Bytes wait decrypted in the session: read before waiting on the socket.
[[nodiscard]] bool TapLinkPending(TapLink* link);
// The closing alert (TLS), then the socket.
void TapLinkClose(TapLink* link);
