// TlsAccess.cpp -- the server's TLS context and its reload, the handshake of a TLS connection, and the lines about clients it refused.
#include "server/TlsAccess.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/TextUtil.h"
#include "platform/Threads.h"
#include "platform/comm/IpPrefix.h"
#include "platform/sys/SysTls.h"
#include "server/RefusalLog.h"
#include "server/ServerInternal.h"

namespace {

constexpr const char* kLogModule = "TARMOServer";
constexpr const char* kServeFn = "TARMOClientServe()";

TARMOServerTlsFiles gFiles{};
// The context in force. A handshake holds it while it runs (a reload may
// replace it meanwhile); its session then holds a reference of its own.
using ContextRef = std::shared_ptr<SysTlsContext>;
std::mutex gContextLock;
ContextRef gContext;

// Refused TLS clients: per peer, and all peers together.
std::mutex gRefusalLock;
TARMORefusalLog gRefusals;
TARMOLineBudget gRefusalLines;

StatusCode ContextMake(SysTlsContext** out, char* text, size_t size) {
  const SysTlsConfig config{SysTlsRole::Server, gFiles.Cert, gFiles.Key, gFiles.Ca, gFiles.Crl};
  return SysTlsContextCreate(&config, out, text, size);
}

ContextRef ContextTake() {
  std::lock_guard<std::mutex> lock(gContextLock);
  return gContext;
}

// The context made from the files into force; the one it replaces goes once
// the last handshake under way lets it go.
void ContextPut(SysTlsContext* made) {
  ContextRef next(made, SysTlsContextRelease);
  std::lock_guard<std::mutex> lock(gContextLock);
  gContext.swap(next);
}

void RefusalLog(const ClientSlot* c, const char* reason) {
  ORBAOsCommIpPrefixAddr peer;
  ORBAOsCommIpPrefixAddrOfSockaddr(&peer, &c->Endpoint.Peer);
  uint32_t count = 0;
  uint32_t heldBack = 0;
  bool logged = false;
  {
    std::lock_guard<std::mutex> lock(gRefusalLock);
    const uint32_t now = ORBAOsWin32TenthsGet();
    count = TARMORefusalCount(&gRefusals, &peer, now);
    logged = count != 0 && TARMOLineBudgetTake(&gRefusalLines, now, &heldBack);
  }
  if (heldBack != 0) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: %u more TLS connection(s) refused in the last 10 s", kServeFn, heldBack);
  }
  if (!logged) return;
  StrBufN<64> who;
  ORBAOsCommIpPrefixAddrStrBufCat(&who.Buf, &peer);
  ORBA_LOG(ORBA_LOG_WARNING, "%s: TLS connection from %s refused: %s (%u time(s))", kServeFn, who.c_str(), reason,
           count);
}

}  // namespace

StatusCode TARMOServerTlsSet(const TARMOServerTlsFiles* files) {
  gFiles = *files;
  char text[kSysTlsTextSize];
  SysTlsContext* made = nullptr;
  const StatusCode st = ContextMake(&made, text, sizeof text);
  if (st != ORBA_ST_OK) {
    ORBA_LOG(ORBA_LOG_ERROR, "TARMOServer TLS: %s", text);
    return st;
  }
  ContextPut(made);
  return ORBA_ST_OK;
}

StatusCode TARMOServerTlsReload() {
  if (gFiles.Cert == nullptr) return ORBA_ST_OK;
  char text[kSysTlsTextSize];
  SysTlsContext* made = nullptr;
  const StatusCode st = ContextMake(&made, text, sizeof text);
  if (st != ORBA_ST_OK) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: TLS files not reloaded, the ones in force stay: %s", "TARMOServerTlsReload()",
             text);
    return st;
  }
  // Sessions begun with the old context keep it until they close.
  ContextPut(made);
  ORBA_LOG(ORBA_LOG_INFO, "%s: TLS certificate, key, CA and revocation list reloaded", "TARMOServerTlsReload()");
  return ORBA_ST_OK;
}

bool TARMOClientTlsHandshake(ClientSlot* c, uint32_t timeoutMs) {
  const ContextRef context = ContextTake();
  if (!context) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: TLS connection without a TLS context", kServeFn);
    return false;
  }
  char text[kSysTlsTextSize];
  SysTlsSession* session = nullptr;
  // Meanwhile a displacement or the stop ends the wait by ending the socket.
  server_detail::SlotTlsHandshaking(c, true);
  const StatusCode st = SysTlsHandshake(context.get(), ORBAOsCommIpFdGet(&c->Endpoint), nullptr, timeoutMs, &session,
                                        text, sizeof text);
  server_detail::SlotTlsHandshaking(c, false);
  if (st != ORBA_ST_OK) {
    if (!server_detail::ServerStopping() && !c->EvictRequested.load()) RefusalLog(c, text);
    return false;
  }
  c->Endpoint.Tls = session;
  SysTlsPeer peer{};
  SysTlsPeerGet(session, &peer);
  static_cast<void>(ORBAOsStrlcpy(c->PeerCommonName, peer.CommonName, sizeof c->PeerCommonName));
  static_cast<void>(ORBAOsStrlcpy(c->PeerFingerprint, peer.FingerprintHex, sizeof c->PeerFingerprint));
  c->Heard.store(1);
  return true;
}
