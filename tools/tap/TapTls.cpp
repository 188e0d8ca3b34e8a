// TapTls.cpp -- the link over a plain socket or a TLS session: the same status codes either way, so the session does not tell them apart.
#include "TapTls.h"

#include "TapSys.h"

StatusCode TapTlsContextOpen(const TapOptions& o, SysTlsContext** out, std::string* why) {
  if (out == nullptr || why == nullptr) return ORBA_ST_BAD_PARAMETER;
  SysTlsConfig c{};
  c.Role = o.Listen ? SysTlsRole::Server : SysTlsRole::Client;
  c.CertFile = o.CertFile.c_str();
  c.KeyFile = o.KeyFile.c_str();
  c.CaFile = o.CaFile.c_str();
  c.CrlFile = nullptr;
  char text[kSysTlsTextSize] = "";
  const StatusCode st = SysTlsContextCreate(&c, out, text, sizeof text);
  *why = text;
  return st;
}

StatusCode TapTlsStart(SysTlsContext* context, TapLink* link, const char* expectedName, uint32_t timeoutMs,
                       SysTlsPeer* peer, std::string* why) {
  if (context == nullptr || link == nullptr || peer == nullptr || why == nullptr) return ORBA_ST_BAD_PARAMETER;
  char text[kSysTlsTextSize] = "";
  const StatusCode st = SysTlsHandshake(context, link->Fd, expectedName, timeoutMs, &link->Tls, text, sizeof text);
  *why = text;
  if (st == ORBA_ST_OK) SysTlsPeerGet(link->Tls, peer);
  return st;
}

StatusCode TapLinkSend(TapLink* link, const uint8_t* data, size_t length, uint32_t timeoutMs, size_t* sent,
                       int* err) {
  if (link == nullptr || sent == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  if (link->Tls == nullptr) return TapSysSend(link->Fd, data, length, timeoutMs, sent, err);
  // The session takes whole frames of the tool (at most a challenge).
  const uint32_t n = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
  const StatusCode st = SysTlsSend(link->Tls, data, n, nullptr, 0, timeoutMs, err);
  if (st == ORBA_ST_OK) {
    *sent = n;
    return ORBA_ST_OK;
  }
  if (st == ORBA_ST_TIMEOUT) *err = TapSysErrorTimedOut();
  return ORBA_ST_OS_ERROR;
}

StatusCode TapLinkRecv(TapLink* link, uint8_t* buffer, size_t room, size_t* got, int* err) {
  if (link == nullptr || got == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  if (link->Tls == nullptr) return TapSysRecv(link->Fd, buffer, room, got, err);
  uint32_t n = 0;
  const uint32_t size = room > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(room);
  const StatusCode st = SysTlsRecv(link->Tls, buffer, size, &n, err);
  *got = n;
  if (st == ORBA_ST_OK || st == ORBA_ST_NOTHING || st == ORBA_ST_PEER_CLOSED) return st;
  return ORBA_ST_OS_ERROR;
}

bool TapLinkPending(TapLink* link) { return link != nullptr && link->Tls != nullptr && SysTlsPending(link->Tls); }

void TapLinkClose(TapLink* link) {
  if (link == nullptr) return;
  if (link->Tls != nullptr) SysTlsClose(link->Tls);
  link->Tls = nullptr;
  TapSysSocketClose(link->Fd);
  link->Fd = -1;
}
