// TlsAccess.h -- the server's TLS: its context from the certificate, key, CA and revocation files, the reload, and each TLS connection's handshake.
#pragma once

#include <cstdint>

#include "platform/Status.h"
#include "server/Source.h"

// The files of the TLS listener (PEM); Crl may be null. The texts are kept
// by pointer (the program's arguments).
struct TARMOServerTlsFiles {
  const char* Cert;
  const char* Key;
  const char* Ca;
  const char* Crl;
};

// Loads the files into the server's context before anything listens; a
// failure is logged with its reason (the file named) and the start must end.
[[nodiscard]] StatusCode TARMOServerTlsSet(const TARMOServerTlsFiles* files);
// Builds a new context from the same files and puts it in place of the one in
// force; connections keep the one they began with. A failure keeps the one in
// force and is logged with its reason. Nothing to do (0) without TLS.
[[nodiscard]] StatusCode TARMOServerTlsReload();

// On the connection's own thread, before its VTQ identification: the TLS
// handshake within timeoutMs. On success the endpoint runs inside the session
// and the slot knows the analyser's certificate (Tls, PeerCommonName,
// PeerFingerprint). False when the client was refused or the handshake
// failed: logged at most once per peer and 10 s with a count, and not at all
// when the connection was displaced or the server stops meanwhile.
[[nodiscard]] bool TARMOClientTlsHandshake(ClientSlot* slot, uint32_t timeoutMs);
