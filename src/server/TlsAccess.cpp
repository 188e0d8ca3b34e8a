// TlsAccess.cpp -- the server's TLS contexts (accepting, dialling) and their reload, the handshakes of TLS connections, and the lines about clients it refused.
#include "server/TlsAccess.h"

#include <cstring>
#include <iterator>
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
// The contexts in force: the listener's (server role) and the dial-out's
// (client role). A handshake holds one while it runs (a reload may replace
// it meanwhile); its session then holds a reference of its own.
using ContextRef = std::shared_ptr<SysTlsContext>;
std::mutex gContextLock;
ContextRef gContext;
ContextRef gDialContext;

// Refused TLS clients: per peer, and all peers together.
std::mutex gRefusalLock;
TARMORefusalLog gRefusals;
TARMOLineBudget gRefusalLines;

// Both contexts from the files, or neither (text says why).
StatusCode ContextsMake(ContextRef* server, ContextRef* client, char* text, size_t size) {
  constexpr SysTlsRole kRoles[] = {SysTlsRole::Server, SysTlsRole::Client};
  ContextRef* const into[] = {server, client};
  const bool wanted[] = {gFiles.Listens, gFiles.Dials};
  static_assert(std::size(kRoles) == std::size(into), "one context a role");
  for (size_t i = 0; i < std::size(kRoles); ++i) {
    if (!wanted[i]) continue;
    const SysTlsConfig config{kRoles[i], gFiles.Cert, gFiles.Key, gFiles.Ca, gFiles.Crl};
    SysTlsContext* made = nullptr;
    const StatusCode st = SysTlsContextCreate(&config, &made, text, size);
    if (st != ORBA_ST_OK) return st;
    into[i]->reset(made, SysTlsContextRelease);
  }
  return ORBA_ST_OK;
}

ContextRef ContextTake(const ContextRef& which) {
  std::lock_guard<std::mutex> lock(gContextLock);
  return which;
}

// The contexts made from the files into force; the ones they replace go once
// the last handshake under way lets them go.
void ContextsPut(ContextRef* server, ContextRef* client) {
  std::lock_guard<std::mutex> lock(gContextLock);
  gContext.swap(*server);
  gDialContext.swap(*client);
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
  ContextRef server;
  ContextRef client;
  const StatusCode st = ContextsMake(&server, &client, text, sizeof text);
  if (st != ORBA_ST_OK) {
    ORBA_LOG(ORBA_LOG_ERROR, "TARMOServer TLS: %s", text);
    return st;
  }
  ContextsPut(&server, &client);
  return ORBA_ST_OK;
}

StatusCode TARMOServerTlsReload() {
  if (gFiles.Cert == nullptr) return ORBA_ST_OK;
  char text[kSysTlsTextSize];
  ContextRef server;
  ContextRef client;
  const StatusCode st = ContextsMake(&server, &client, text, sizeof text);
  if (st != ORBA_ST_OK) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: TLS files not reloaded, the ones in force stay: %s", "TARMOServerTlsReload()",
             text);
    return st;
  }
  // Sessions begun with the old contexts keep them until they close.
  ContextsPut(&server, &client);
  ORBA_LOG(ORBA_LOG_INFO, "%s: TLS certificate, key, CA and revocation list reloaded", "TARMOServerTlsReload()");
  return ORBA_ST_OK;
}

bool TARMOServerTlsDials() { return ContextTake(gDialContext) != nullptr; }

StatusCode TARMODialTlsHandshake(int socket, const char* expectedName, uint32_t timeoutMs, SysTlsSession** session,
                                 SysTlsPeer* peer, char* text, size_t size) {
  const ContextRef context = ContextTake(gDialContext);
  if (!context) {
    static_cast<void>(ORBAOsStrlcpy(text, "no TLS context to dial with", size));
    return ORBA_ST_NOT_SUPPORTED;
  }
  const StatusCode st = SysTlsHandshake(context.get(), socket, expectedName, timeoutMs, session, text, size);
  if (st == ORBA_ST_OK) SysTlsPeerGet(*session, peer);
  return st;
}

bool TARMOClientTlsHandshake(ClientSlot* c, uint32_t timeoutMs) {
  const ContextRef context = ContextTake(gContext);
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
