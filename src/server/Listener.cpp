// Listener.cpp -- the listener: where it binds and whom it serves, the banner, the client slots and their threads.
#include "server/Server.h"

#include <cstring>

#include "platform/Log.h"
#include "platform/PlatformInit.h"
#include "platform/StrBuf.h"
#include "platform/Threads.h"
#include "platform/TimeBase.h"
#include "platform/comm/TcpServer.h"
#include "server/RefusalLog.h"
#include "server/ServerInternal.h"

using server_detail::gServer;

ServerState server_detail::gServer;

namespace {

constexpr const char* kLogModule = "TARMOServer";
constexpr const char* kRelease = kTARMOServerRelease;
constexpr uint32_t kClientSendTimeoutMs = 5000; // a client that stops reading fails the send
constexpr uint32_t kEvictPolls = 10;
constexpr uint32_t kEvictPollMs = 500;

uint16_t gServerPort = kTARMODefaultPort;
uint8_t gListenAddrGiven = 0;
ORBAOsCommIpPrefixAddr gListenAddr;
ORBAOsCommIpPrefixList gAllow;  // empty: any address
TARMORefusalLog gRefusals;

}  // namespace

uint16_t TARMOServerPortGet() { return gServerPort; }

void TARMOServerListenAddrSet(const ORBAOsCommIpPrefixAddr* addr) {
  gListenAddrGiven = addr != nullptr ? 1 : 0;
  if (addr != nullptr) gListenAddr = *addr;
}

void TARMOServerAllowSet(const ORBAOsCommIpPrefixList* allow) {
  gAllow.Count = 0;
  if (allow != nullptr) gAllow = *allow;
}

namespace {

// An IPv4 address on an IPv6 listener is bound in its IPv4-mapped form.
void ListenAddrApply(IpEndpoint* ep, const ORBAOsCommIpPrefixAddr* addr) {
  std::memset(ep->Addr, 0, sizeof ep->Addr);
  if (ep->Class == ORBAOsCommPortClass_Ipv4 || addr->Family == kORBAOsCommIpPrefixFamilyV6) {
    std::memcpy(ep->Addr, addr->Bytes, addr->Family == kORBAOsCommIpPrefixFamilyV4 ? 4 : 16);
  } else {
    ep->Addr[10] = 0xFF;
    ep->Addr[11] = 0xFF;
    std::memcpy(ep->Addr + 12, addr->Bytes, 4);
  }
  ep->AddrGiven = 1;
}

}  // namespace

StatusCode TARMOServerStart(uint16_t port, uint32_t familyFlags) {
  if ((familyFlags & kTARMOFamilyIpv6Only) && (familyFlags & kTARMOFamilyIpv4Only)) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Neither IPv4 nor IPv6", "TARMOServerStart()");
    return ORBA_ST_NOTHING;
  }
  IpEndpoint* ep = &gServer.Listener;
  (void)ORBAOsCommIpInit(ep);
  if (familyFlags & kTARMOFamilyIpv4Only) {
    ep->Class = ORBAOsCommPortClass_Ipv4;
    std::memset(ep->Addr, 0, sizeof ep->Addr);
  } else {
    ep->Class = ORBAOsCommPortClass_Ipv6;
    std::memset(ep->Addr, 0, sizeof ep->Addr);
    ep->Ipv6Only = (familyFlags & kTARMOFamilyIpv6Only) ? 1 : 0;
  }
  ep->AddrGiven = 0;
  if (gListenAddrGiven) ListenAddrApply(ep, &gListenAddr);
  ep->Protocol = kORBAOsCommIpProtocolTcp;
  ORBAOsCommIpPortSet(ep, port);
  gServerPort = port;
  static ORBAOsThread serverThread;
  return ORBAOsWin32ThreadStart(&serverThread, "tTARMOServer", kORBAThreadPriorityNormal,
                                TARMOServerSetupNListen, &gServer);
}

namespace {

void BannerLog() {
  ORBA_LOG(ORBA_LOG_INFO, "TARMOServer - Release %s", kRelease);
  ORBA_LOG(ORBA_LOG_INFO, "ORBA Release %s", ORBAStrBufCStr(&ORBAOsReleaseText));
  TARMOServerMediaLog();
}

bool SlotsPrepare(ServerState* s) {
  s->ConnectionCounter = 0;
  for (ClientSlot& c : s->Client) {
    (void)ORBAOsCommIpInit(&c.Endpoint);
    StatusCode st = ORBAOsWin32SemBinCreate(&c.SendSem, 1);
    if (st != ORBA_ST_OK) {
      ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, "TARMOServerSetupNListen()", st, "SEMBINCREATE()");
      return false;
    }
    c.ThreadStarted = 0;
  }
  return true;
}

bool SlotIsFree(const ClientSlot& c) {
  return ORBAOsCommIpFdGet(&c.Endpoint) == kORBAOsNoSocket && c.ThreadStarted == 0;
}

void SlotJoin(ClientSlot* c) {
  StatusCode st = ORBAOsWin32ThreadJoin(&c->Thread);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, "TARMOServerSetupNListen()", st, "THREADJOIN()");
  }
  c->ThreadStarted = 0;
}

void SlotsReap(ServerState* s) {
  for (ClientSlot& c : s->Client) {
    if (ORBAOsCommIpFdGet(&c.Endpoint) == kORBAOsNoSocket && c.ThreadStarted) SlotJoin(&c);
  }
}

// The first free slot, else the oldest connection once it has made room; null
// when the oldest did not close within 5 s.
ClientSlot* SlotChoose(ServerState* s) {
  // A connection that has just ended leaves its slot to the newcomer, which
  // must not displace a live connection instead.
  SlotsReap(s);
  for (ClientSlot& c : s->Client) {
    if (SlotIsFree(c)) return &c;
  }
  uint32_t victim = 0;
  for (uint32_t i = 1; i < kTARMOClientSlots; ++i) {
    if (s->Client[i].ConnectionNumber < s->Client[victim].ConnectionNumber) victim = i;
  }
  ClientSlot* v = &s->Client[victim];
  v->EvictRequested = 1;
  for (uint32_t poll = 0; poll < kEvictPolls; ++poll) {
    ORBAOsWin32Sleep(kEvictPollMs);
    if (ORBAOsCommIpFdGet(&v->Endpoint) == kORBAOsNoSocket) {
      if (v->ThreadStarted) SlotJoin(v);
      return v;
    }
  }
  ORBA_LOG(ORBA_LOG_ERROR, "%s: Could not shutdown Client[%u]", "TARMOServerSetupNListen()", victim);
  ORBA_LOG(ORBA_LOG_ERROR, "%s: No free Client[]", "TARMOServerSetupNListen()");
  return nullptr;
}

void SlotSetUp(ServerState* s, ClientSlot* c) {
  c->Server = s;
  c->ConnectionNumber = s->ConnectionCounter++;
  c->EvictRequested = 0;
  c->Ending = 0;
  c->SendFailed = 0;
  (void)ORBAOsCommIpServerClientFork(&s->Listener, &c->Endpoint);
  StrBufN<80> t;
  StatusCode st = ORBAOsCommIpKeepAliveSet(&c->Endpoint, 1, 1, 20, 15);
  if (st != ORBA_ST_OK) ORBA_LOG(ORBA_LOG_ERROR, "OsCommIpKeepAliveSet() failed; %s", ORBAStrBufStatusCStr(&t.Buf, st));
  // A frame must not wait for the acknowledgement of the previous one, and a
  // client that stops reading must not hold its slot for ever.
  (void)ORBAOsCommIpNoDelaySet(&c->Endpoint, 1);
  (void)ORBAOsCommIpSendTimeoutSet(&c->Endpoint, kClientSendTimeoutMs);
  c->Endpoint.TimeoutMs = 1;

  StrBufN<20> name;
  ORBAStrBufCStrCpy(&name.Buf, "tTrmClnt");
  ORBAStrBufHexCat(&name.Buf, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c) & 0xFFFF), 4);
  c->Thread.ThreadHandle = 0;
  st = ORBAOsWin32ThreadStart(&c->Thread, name.c_str(), kORBAThreadPriorityTimeCritical, TARMOClientServe, c);
  // A start can fail after the thread was created (its start semaphore); that
  // thread serves the connection all the same and must be joined.
  c->ThreadStarted = (st == ORBA_ST_OK || c->Thread.ThreadHandle != 0) ? 1 : 0;
  if (!c->ThreadStarted) {
    // Nobody would serve or close this connection: close it and keep the slot free.
    (void)ORBAOsCommIpShutdown(&c->Endpoint);
  }
}

void AllowedLog() {
  StrBufN<300> text;
  if (gAllow.Count == 0) {
    ORBAStrBufCStrCat(&text.Buf, "any address");
  } else {
    ORBAOsCommIpPrefixListStrBufCat(&text.Buf, &gAllow);
  }
  ORBA_LOG(ORBA_LOG_INFO, "%s: Accepted addresses: %s", "TARMOServerSetupNListen()", text.c_str());
}

// Whether the connection just accepted into the listener comes from an allowed
// address; a refusal is reported at most once per peer and 10 s, with a count.
bool PeerAllowed(const IpEndpoint* listener) {
  if (gAllow.Count == 0) return true;
  ORBAOsCommIpPrefixAddr peer;
  ORBAOsCommIpPrefixAddrOfSockaddr(&peer, &listener->Peer);
  if (ORBAOsCommIpPrefixListMatch(&gAllow, &peer)) return true;
  const uint32_t count = TARMORefusalCount(&gRefusals, &peer, ORBAOsWin32TenthsGet());
  if (count != 0) {
    StrBufN<64> who;
    ORBAOsCommIpPrefixAddrStrBufCat(&who.Buf, &peer);
    ORBA_LOG(ORBA_LOG_WARNING, "%s: Connection from %s refused: address not allowed (%u time(s))",
             "TARMOServerSetupNListen()", who.c_str(), count);
  }
  return false;
}

}  // namespace

uint32_t TARMOServerSetupNListen(void* arg) {
  ServerState* s = static_cast<ServerState*>(arg);
  constexpr const char* kFn = "TARMOServerSetupNListen()";
  BannerLog();
  if (!SlotsPrepare(s)) return 0;
  StatusCode st = ORBAOsCommIpServerStart(&s->Listener);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kFn, st, "OsCommIpServerStart()");
    return 0;
  }
  StrBufN<80> where;
  ORBAOsCommIpOwnEndpointStrBufCat(&where.Buf, &s->Listener);
  ORBA_LOG(ORBA_LOG_SUCC, "%s: Started (Listening on %s)", kFn, where.c_str());
  AllowedLog();

  for (;;) {
    st = ORBAOsCommIpServerForClientTest(&s->Listener);
    if (st == ORBA_ST_NOTHING) {
      SlotsReap(s);
      continue;
    }
    if (st != ORBA_ST_OK) {
      ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kFn, st, "OsCommIpServerForClientTest()");
      (void)ORBAOsCommIpServerShutdown(&s->Listener);
      return 0;
    }
    if (!PeerAllowed(&s->Listener)) {
      // Before a slot is chosen: a refused peer takes no slot and displaces nobody.
      (void)ORBAOsCommIpServerClientReject(&s->Listener);
      continue;
    }
    ClientSlot* c = SlotChoose(s);
    if (c == nullptr) {
      (void)ORBAOsCommIpServerClientReject(&s->Listener);
      continue;
    }
    SlotSetUp(s, c);
  }
}
