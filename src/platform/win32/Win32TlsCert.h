// Win32TlsCert.h -- the certificate side of the Schannel backend: PEM files into stores and a key container, the peer's chain checked against the CA file alone.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstddef>

#include "platform/Status.h"
#include "platform/sys/SysTls.h"

// What a context holds of its files. Schannel reaches a private key only
// through a named key container, so the key is put into one of its own for the
// context's life and deleted with it.
struct Win32TlsFiles {
  HCERTSTORE Own;            // the certificate file: the leaf and the chain behind it
  PCCERT_CONTEXT Leaf;       // the own certificate, its key container named in it
  HCERTSTORE Ca;             // the CA bundle: the only roots a peer's chain may end at
  HCERTSTORE Crl;            // the revocation lists; null when none was given
  HCERTCHAINENGINE Engine;   // chain building that trusts the CA bundle alone
  wchar_t KeyName[64];       // the key container; empty when none was made
  bool KeyIsCng;             // an EC key lives in the CNG key storage, an RSA key in CryptoAPI's
};

// Reads the files of config; on failure everything is given back and text
// names the problem and the file.
[[nodiscard]] StatusCode Win32TlsFilesLoad(const SysTlsConfig* config, Win32TlsFiles* files, char* text,
                                           size_t textSize);
void Win32TlsFilesFree(Win32TlsFiles* files);

// Checks the certificate a peer showed (its store holds the chain it sent):
// chain to the CA bundle, times, use (server or client authentication),
// revocation by the CRL file, and for a server the name it must carry
// (expectedName, null: none). ORBA_ST_INVALID with the reason in text.
[[nodiscard]] StatusCode Win32TlsPeerCheck(const Win32TlsFiles* files, PCCERT_CONTEXT peer, bool peerIsServer,
                                           const char* expectedName, char* text, size_t textSize);

// The peer's common name (UTF-8) and the SHA-256 of its DER certificate.
void Win32TlsPeerDescribe(PCCERT_CONTEXT peer, SysTlsPeer* out);

// A reason or problem into text (always terminated).
void Win32TlsText(char* text, size_t textSize, const char* format, ...) __attribute__((format(printf, 3, 4)));
