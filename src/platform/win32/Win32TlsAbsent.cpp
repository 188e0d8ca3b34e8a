// Win32TlsAbsent.cpp -- the TLS services of a Windows build made without its Schannel backend: every context is refused with the reason.
//
// cmake/TarmoTls.cmake takes this file only while Win32Tls.cpp does not
// exist; no session can be made, so the session calls are never reached.
#include <cstdio>
#include <cstring>

#include "platform/sys/SysTls.h"

namespace {
constexpr const char* kLogModule = "SysTls";
}  // namespace

StatusCode SysTlsContextCreate(const SysTlsConfig* /*config*/, SysTlsContext** out, char* text, size_t textSize) {
  static_cast<void>(kLogModule);
  *out = nullptr;
  if (text != nullptr && textSize > 0) std::snprintf(text, textSize, "%s", "TLS is not part of this build");
  return ORBA_ST_NOT_SUPPORTED;
}

void SysTlsContextRelease(SysTlsContext* /*context*/) {}

StatusCode SysTlsHandshake(SysTlsContext* /*context*/, int /*socket*/, const char* /*expectedName*/,
                           uint32_t /*timeoutMs*/, SysTlsSession** out, char* text, size_t textSize) {
  *out = nullptr;
  if (text != nullptr && textSize > 0) std::snprintf(text, textSize, "%s", "TLS is not part of this build");
  return ORBA_ST_NOT_SUPPORTED;
}

void SysTlsPeerGet(const SysTlsSession* /*session*/, SysTlsPeer* peer) { std::memset(peer, 0, sizeof *peer); }

StatusCode SysTlsRecv(SysTlsSession* /*session*/, uint8_t* /*buf*/, uint32_t /*size*/, uint32_t* got, int* err) {
  *got = 0;
  *err = 0;
  return ORBA_ST_NOT_SUPPORTED;
}

bool SysTlsPending(SysTlsSession* /*session*/) { return false; }

StatusCode SysTlsSend(SysTlsSession* /*session*/, const uint8_t* /*head*/, uint32_t /*headLen*/,
                      const uint8_t* /*payload*/, uint32_t /*payloadLen*/, uint32_t /*timeoutMs*/, int* err) {
  *err = 0;
  return ORBA_ST_NOT_SUPPORTED;
}

void SysTlsClose(SysTlsSession* /*session*/) {}
