// TlsAccess.h -- the server's TLS: its contexts (accepting and dialling) from the certificate, key, CA and revocation files, the reload, and each TLS connection's handshake.
#pragma once

#include <cstdint>

#include "platform/Status.h"
#include "platform/sys/SysTls.h"
#include "server/Source.h"

// The files of the TLS listener and of the TLS dial-out (PEM); Crl may be
// null. The texts are kept by pointer (the program's arguments). Listens: a
// server-role context is made, for the TLS listener; Dials: a client-role
// one, for the collectors the server dials.
struct TARMOServerTlsFiles {
  const char* Cert;
  const char* Key;
  const char* Ca;
  const char* Crl;
  bool Listens;
  bool Dials;
};

// Loads the files into the server's contexts before anything listens; a
// failure is logged with its reason (the file named) and the start must end.
[[nodiscard]] StatusCode TARMOServerTlsSet(const TARMOServerTlsFiles* files);
// Builds new contexts from the same files and puts them in place of the ones
// in force; connections keep the one they began with. A failure of either
// keeps both in force and is logged with its reason. Nothing to do (0)
// without TLS.
[[nodiscard]] StatusCode TARMOServerTlsReload();
// Whether the server has a client-role context to dial collectors with TLS.
[[nodiscard]] bool TARMOServerTlsDials();

// On a dialled connection's socket (the dialling thread's): the handshake in
// the client role within timeoutMs, the collector's certificate checked
// against the CA and expectedName (the host or address dialled). On success
// *session runs on the socket and *peer is the collector's certificate; else
// text says why (nothing is logged: the dial-out logs it as a failed dial).
[[nodiscard]] StatusCode TARMODialTlsHandshake(int socket, const char* expectedName, uint32_t timeoutMs,
                                               SysTlsSession** session, SysTlsPeer* peer, char* text, size_t size);

// On the connection's own thread, before its VTQ identification: the TLS
// handshake within timeoutMs. On success the endpoint runs inside the session
// and the slot knows the analyser's certificate (Tls, PeerCommonName,
// PeerFingerprint). False when the client was refused or the handshake
// failed: logged at most once per peer and 10 s with a count, and not at all
// when the connection was displaced or the server stops meanwhile.
[[nodiscard]] bool TARMOClientTlsHandshake(ClientSlot* slot, uint32_t timeoutMs);
