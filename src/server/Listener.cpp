// Listener.cpp -- the listener: where it binds and whom it serves, the banner, the client slots and their threads, who is served or displaced, and the stop.
#include "server/Server.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/Log.h"
#include "platform/PlatformInit.h"
#include "platform/StrBuf.h"
#include "platform/TextUtil.h"
#include "platform/Threads.h"
#include "platform/TimeBase.h"
#include "platform/comm/TcpServer.h"
#include "platform/sys/SysSocket.h"
#include "platform/sys/SysTls.h"
#include "server/DialOut.h"
#include "server/RefusalLog.h"
#include "server/ServerInternal.h"

using server_detail::gServer;

ServerState server_detail::gServer;

namespace {

constexpr const char* kLogModule = "TARMOServer";
constexpr const char* kRelease = kTARMOServerRelease;
constexpr uint32_t kClientSendTimeoutMs = 5000; // a client that stops reading fails the send
constexpr uint32_t kEvictWaitMs = 5000;  // a displaced connection has this long to go
constexpr uint32_t kEvictStepMs = 10;
// With every record taken by connections that are sending their handshakes,
// a newcomer waits this long for one of them to be served and to make room.
constexpr uint32_t kHandshakeGraceMs = 1000;
// A connection that has sent nothing for this long counts as silent.
constexpr uint32_t kSilentTenths = 5;
constexpr uint32_t kAcceptRetryFirstMs = 50;  // out of descriptors: the first pause before accept is tried again
constexpr uint32_t kAcceptRetryMostMs = 1000;
// A newcomer's NACK when every served connection is kept.
constexpr const char* kAllKept = "All connections are kept, none displaced";

uint16_t gServerPort = kTARMODefaultPort;
uint8_t gListenAddrGiven = 0;
ORBAOsCommIpPrefixAddr gListenAddr;
ORBAOsCommIpPrefixList gAllow;  // empty: any address
TARMORefusalLog gRefusals;
TARMOLineBudget gRefusalLines;     // refusal lines of all peers together
TARMOLineBudget gAcceptFailLines;  // failed accepts for want of resources

// Guards who counts among the served connections: Configured, EvictRequested,
// Closed and ConnectionNumber as the slots' threads see them of one another.
std::mutex gAdmitLock;
// Slots (by record) whose thread is in its TLS handshake; under gAdmitLock.
bool gTlsHandshaking[kTARMOSlotRecords];
// The TLS listener's port (0: none), and whether the plain one listens.
uint16_t gTlsPort = 0;
bool gPlain = true;
// The two listeners' threads take turns at choosing and setting up a slot.
std::mutex gAcceptLock;
std::atomic<bool> gStopping{false};
std::atomic<bool> gEnded{false};

}  // namespace

uint16_t TARMOServerPortGet() { return gServerPort; }

static_assert(kTARMOServerOwnPortsMax >= 2 + kTARMODialTargetsMax, "the plain and TLS ports and every collector's");

uint32_t TARMOServerOwnPortsGet(uint16_t* ports) {
  uint32_t n = 0;
  ports[n++] = gServerPort;
  if (gTlsPort != 0 && gTlsPort != gServerPort) ports[n++] = gTlsPort;
  return TARMODialOutPortsAdd(ports, n);
}

void TARMOServerListenersSet(bool plain, uint16_t tlsPort) {
  gPlain = plain || tlsPort == 0;
  gTlsPort = tlsPort;
}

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
  // The TLS listener binds as the plain one does, on its own port.
  gServer.TlsListener = *ep;
  ORBAOsCommIpPortSet(&gServer.TlsListener, gTlsPort);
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
    c.Closed.store(1);
  }
  return true;
}

// ThreadStarted first: a slot without a thread has nobody else writing its endpoint.
bool SlotIsFree(const ClientSlot& c) {
  return c.ThreadStarted == 0 && ORBAOsCommIpFdGet(&c.Endpoint) == kORBAOsNoSocket;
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
    if (c.ThreadStarted && c.Closed.load()) SlotJoin(&c);
  }
}

// A slot in its TLS handshake waits on its socket alone: ending the socket
// (not closing it: its thread does that) ends the wait. Under gAdmitLock.
void SlotTlsWakeLocked(ClientSlot* v) {
  const size_t at = static_cast<size_t>(v - gServer.Client);
  if (at < kTARMOSlotRecords && gTlsHandshaking[at]) {
    static_cast<void>(SysSocketShutdown(ORBAOsCommIpFdGet(&v->Endpoint), SysSocketShut::Both));
  }
}

// Whether the connection that held number in slot v has closed; its slot may
// already serve the next one.
bool SlotGone(const ClientSlot* v, uint32_t number) {
  std::lock_guard<std::mutex> lock(gAdmitLock);
  return v->Closed.load() || v->ConnectionNumber != number;
}

// Asks v to go and waits up to 5 s for it; false when it stayed.
bool SlotEvict(ClientSlot* v, uint32_t number) {
  for (uint32_t waited = 0; waited < kEvictWaitMs; waited += kEvictStepMs) {
    ORBAOsWin32Sleep(kEvictStepMs);
    if (SlotGone(v, number)) return true;
  }
  return false;
}

// Of the slots in use, the oldest connection that has sent nothing for a
// while; once
// late, the oldest still in its handshake, else the oldest of all. Null:
// wait, the handshakes under way will make room.
ClientSlot* VictimChoose(ServerState* s, bool late) {
  ClientSlot* silent = nullptr;
  ClientSlot* handshaking = nullptr;
  ClientSlot* oldest = nullptr;
  const auto older = [](ClientSlot* best, ClientSlot* c) {
    return best == nullptr || c->ConnectionNumber < best->ConnectionNumber ? c : best;
  };
  for (ClientSlot& c : s->Client) {
    oldest = older(oldest, &c);
    if (c.Configured.load()) continue;
    handshaking = older(handshaking, &c);
    const bool quiet = ORBAOsTenthsDiffWOv(ORBAOsWin32TenthsGet(), c.AcceptTenths) >= kSilentTenths;
    if (!c.Heard.load() && quiet) silent = older(silent, &c);
  }
  if (silent != nullptr || !late) return silent;
  return handshaking != nullptr ? handshaking : oldest;
}

void NoFreeSlotLog(const ServerState* s, const ClientSlot* victim) {
  ORBA_LOG(ORBA_LOG_ERROR, "%s: Could not shutdown Client[%u]", "TARMOServerSetupNListen()",
           static_cast<unsigned>(victim - s->Client));
  ORBA_LOG(ORBA_LOG_ERROR, "%s: No free Client[]", "TARMOServerSetupNListen()");
}

// The first free slot, else the slot of a connection still in its handshake
// (VictimChoose) once it has made room; null when it did not close within 5 s.
// A newcomer displaces a served connection only after its own valid
// handshake (SlotAdmit), so connections that never speak displace nobody.
ClientSlot* SlotChoose(ServerState* s) {
  ClientSlot* v = nullptr;
  for (uint32_t waited = 0; v == nullptr; waited += kEvictStepMs) {
    // A connection that has just ended leaves its slot to the newcomer, which
    // must not displace a live connection instead.
    SlotsReap(s);
    for (ClientSlot& c : s->Client) {
      if (SlotIsFree(c)) return &c;
    }
    v = VictimChoose(s, waited >= kHandshakeGraceMs);
    if (v == nullptr) ORBAOsWin32Sleep(kEvictStepMs);
  }
  {
    std::lock_guard<std::mutex> lock(gAdmitLock);
    v->EvictRequested.store(1);
    SlotTlsWakeLocked(v);
  }
  if (SlotEvict(v, v->ConnectionNumber)) {
    if (v->ThreadStarted) SlotJoin(v);
    return v;
  }
  NoFreeSlotLog(s, v);
  return nullptr;
}

// tls: accepted on the TLS listener (the handshake follows on the slot's
// thread); dialled: a dialled connection, its TLS session (if any) already begun.
void SlotSetUp(ServerState* s, IpEndpoint* listener, bool tls, const TARMODialledTls* dialled, ClientSlot* c) {
  {
    // Whoever admits a connection reads these of every slot.
    std::lock_guard<std::mutex> lock(gAdmitLock);
    c->Server = s;
    c->ConnectionNumber = s->ConnectionCounter++;
    c->EvictRequested.store(0);
    c->Configured.store(0);
    c->Closed.store(0);
    c->Keep = 0;
  }
  c->Heard.store(0);
  c->AcceptTenths = ORBAOsWin32TenthsGet();
  c->Ending.store(0);
  c->SendFailed = 0;
  c->ProtocolErrors = 0;
  for (TARMOComplaints& k : c->Complaints) k = TARMOComplaints{};
  // Who the analyser is follows from its TLS handshake.
  c->Tls = tls ? 1 : 0;
  c->PeerCommonName[0] = '\0';
  c->PeerFingerprint[0] = '\0';
  (void)ORBAOsCommIpServerClientFork(listener, &c->Endpoint);
  if (dialled != nullptr && dialled->Session != nullptr) {
    // The collector's certificate was checked by the dialling thread.
    c->Endpoint.Tls = dialled->Session;
    c->Tls = 1;
    static_cast<void>(ORBAOsStrlcpy(c->PeerCommonName, dialled->Peer.CommonName, sizeof c->PeerCommonName));
    static_cast<void>(ORBAOsStrlcpy(c->PeerFingerprint, dialled->Peer.FingerprintHex, sizeof c->PeerFingerprint));
    c->Heard.store(1);
  }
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
    c->Closed.store(1);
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

void RefusalsHeldBackLog(uint32_t heldBack) {
  if (heldBack == 0) return;
  ORBA_LOG(ORBA_LOG_WARNING, "%s: %u more connection(s) refused in the last 10 s", "TARMOServerSetupNListen()",
           heldBack);
}

// Out of descriptors or memory: the connection stays queued and accept is
// tried again after a pause that doubles up to 1 s; logged within the budget.
void AcceptRetryPause(const IpEndpoint* listener, uint32_t* pauseMs) {
  uint32_t heldBack = 0;
  if (TARMOLineBudgetTake(&gAcceptFailLines, ORBAOsWin32TenthsGet(), &heldBack)) {
    if (heldBack != 0) {
      ORBA_LOG(ORBA_LOG_WARNING, "%s: %u more failed accept(s) in the last 10 s", "TARMOServerSetupNListen()",
               heldBack);
    }
    ORBA_LOG_FAILED(ORBA_LOG_WARNING, "TARMOServerSetupNListen()", static_cast<int>(listener->LastError),
                    "accept()");
  }
  *pauseMs = *pauseMs == 0 ? kAcceptRetryFirstMs : *pauseMs * 2;
  if (*pauseMs > kAcceptRetryMostMs) *pauseMs = kAcceptRetryMostMs;
  ORBAOsWin32Sleep(*pauseMs);
}

// Whether the connection just accepted into the listener comes from an allowed
// address; a refusal is reported at most once per peer and 10 s, with a count.
bool PeerAllowed(const IpEndpoint* listener) {
  if (gAllow.Count == 0) return true;
  ORBAOsCommIpPrefixAddr peer;
  ORBAOsCommIpPrefixAddrOfSockaddr(&peer, &listener->Peer);
  if (ORBAOsCommIpPrefixListMatch(&gAllow, &peer)) return true;
  const uint32_t count = TARMORefusalCount(&gRefusals, &peer, ORBAOsWin32TenthsGet());
  uint32_t heldBack = 0;
  const bool logged = count != 0 && TARMOLineBudgetTake(&gRefusalLines, ORBAOsWin32TenthsGet(), &heldBack);
  RefusalsHeldBackLog(heldBack);
  if (logged) {
    StrBufN<64> who;
    ORBAOsCommIpPrefixAddrStrBufCat(&who.Buf, &peer);
    ORBA_LOG(ORBA_LOG_WARNING, "%s: Connection from %s refused: address not allowed (%u time(s))",
             "TARMOServerSetupNListen()", who.c_str(), count);
  }
  return false;
}

// A connection the server dialled is served as an accepted one, whichever
// listener holds it for the hand-over: plain, or inside the TLS session its
// dialling thread began; the --allow list is not asked, its collector was
// named by the operator.
void DialledServe(ServerState* s, IpEndpoint* listener, const TARMODialledTls& tls) {
  ClientSlot* c = SlotChoose(s);
  if (c == nullptr) {
    // The session's alert goes before its socket is closed.
    if (tls.Session != nullptr) SysTlsClose(tls.Session);
    (void)ORBAOsCommIpServerClientReject(listener);
  } else {
    SlotSetUp(s, listener, false, &tls, c);
  }
  TARMODialOutTaken(c);
}

// Accepts on one listener until the stop; false when the listener failed.
// The loop that dials hands the dialled connections over as well.
bool AcceptLoop(ServerState* s, IpEndpoint* listener, bool tls, bool dials) {
  constexpr const char* kFn = "TARMOServerSetupNListen()";
  uint32_t retryPauseMs = 0;
  while (!gStopping.load()) {
    StatusCode st = ORBAOsCommIpServerForClientTest(listener);
    std::lock_guard<std::mutex> turn(gAcceptLock);
    if (st == ORBA_ST_NO_SPACE) {
      AcceptRetryPause(listener, &retryPauseMs);
      continue;
    }
    retryPauseMs = 0;
    TARMODialledTls dialledTls{};
    if (st == ORBA_ST_NOTHING && dials && TARMODialOutTake(listener, &dialledTls)) {
      DialledServe(s, listener, dialledTls);
      continue;
    }
    if (st == ORBA_ST_NOTHING) {
      SlotsReap(s);
      RefusalsHeldBackLog(TARMOLineBudgetFlush(&gRefusalLines, ORBAOsWin32TenthsGet()));
      continue;
    }
    if (st != ORBA_ST_OK) {
      ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kFn, st, "OsCommIpServerForClientTest()");
      (void)ORBAOsCommIpServerShutdown(listener);
      return false;
    }
    if (!PeerAllowed(listener)) {
      // Before a slot is chosen: a refused peer takes no slot and displaces nobody.
      (void)ORBAOsCommIpServerClientReject(listener);
      continue;
    }
    ClientSlot* c = SlotChoose(s);
    if (c == nullptr) {
      (void)ORBAOsCommIpServerClientReject(listener);
      continue;
    }
    SlotSetUp(s, listener, tls, nullptr, c);
  }
  (void)ORBAOsCommIpServerShutdown(listener);
  return true;
}

bool ListenerStart(IpEndpoint* listener, bool tls) {
  constexpr const char* kFn = "TARMOServerSetupNListen()";
  StatusCode st = ORBAOsCommIpServerStart(listener);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kFn, st, "OsCommIpServerStart()");
    return false;
  }
  StrBufN<80> where;
  ORBAOsCommIpOwnEndpointStrBufCat(&where.Buf, listener);
  ORBA_LOG(ORBA_LOG_SUCC, "%s: Started (Listening on %s%s)", kFn, where.c_str(), tls ? ", TLS" : "");
  return true;
}

// The TLS listener's own thread beside the plain one; a failure of its
// listener ends the server as the plain one's does.
uint32_t TlsAcceptRun(void* arg) {
  ServerState* s = static_cast<ServerState*>(arg);
  if (!AcceptLoop(s, &s->TlsListener, true, false)) gEnded.store(true);
  return 0;
}

// The body of the server thread; gEnded tells main when it returned. The
// first listener (the plain one, or the TLS one alone) is served here.
uint32_t ServerRun(ServerState* s) {
  BannerLog();
  if (!SlotsPrepare(s)) return 0;
  const bool both = gPlain && gTlsPort != 0;
  IpEndpoint* first = gPlain ? &s->Listener : &s->TlsListener;
  if (!ListenerStart(first, !gPlain)) return 0;
  static ORBAOsThread tlsThread;
  if (both) {
    const bool started = ListenerStart(&s->TlsListener, true) &&
                         ORBAOsWin32ThreadStart(&tlsThread, "tTARMOTls", kORBAThreadPriorityNormal, TlsAcceptRun,
                                                s) == ORBA_ST_OK;
    if (!started) {
      (void)ORBAOsCommIpServerShutdown(first);
      (void)ORBAOsCommIpServerShutdown(&s->TlsListener);
      return 0;
    }
  }
  AllowedLog();
  TARMODialOutStart();
  static_cast<void>(AcceptLoop(s, first, !gPlain, true));
  if (both) static_cast<void>(ORBAOsWin32ThreadJoin(&tlsThread));
  return 0;
}

}  // namespace

uint32_t TARMOServerSetupNListen(void* arg) {
  const uint32_t rc = ServerRun(static_cast<ServerState*>(arg));
  gEnded.store(true);
  return rc;
}

bool TARMOServerEnded() { return gEnded.load(); }

bool server_detail::ServerStopping() { return gStopping.load(); }

bool TARMOServerStop(uint32_t waitMs) {
  constexpr uint32_t kStepMs = 10;
  gStopping.store(true);
  {
    std::lock_guard<std::mutex> lock(gAdmitLock);
    for (ClientSlot& c : gServer.Client) SlotTlsWakeLocked(&c);
  }
  for (uint32_t waited = 0;; waited += kStepMs) {
    bool allClosed = true;
    for (const ClientSlot& c : gServer.Client) allClosed = allClosed && c.Closed.load() != 0;
    if (allClosed) return true;
    if (waited >= waitMs) return false;
    ORBAOsWin32Sleep(kStepMs);
  }
}

void server_detail::SlotTlsHandshaking(ClientSlot* c, bool on) {
  const size_t at = static_cast<size_t>(c - gServer.Client);
  std::lock_guard<std::mutex> lock(gAdmitLock);
  if (at < kTARMOSlotRecords) gTlsHandshaking[at] = on;
}

bool server_detail::SlotServes(const ClientSlot* c, uint32_t number, bool* served) {
  std::lock_guard<std::mutex> lock(gAdmitLock);
  const bool there = !c->Closed.load() && c->ConnectionNumber == number;
  *served = there && c->Configured.load() != 0;
  return there;
}

bool server_detail::SlotAdmit(ClientSlot* c) {
  ServerState* s = c->Server;
  ClientSlot* victim = nullptr;
  uint32_t victimNumber = 0;
  bool allKept = false;
  {
    std::lock_guard<std::mutex> lock(gAdmitLock);
    // Displaced while it completed its handshake: it gives way, nobody else.
    if (c->EvictRequested.load()) return false;
    uint32_t served = 0;
    for (ClientSlot& o : s->Client) {
      if (&o == c || !o.Configured.load() || o.EvictRequested.load() || o.Closed.load()) continue;
      ++served;
      // A kept connection is never displaced: the oldest of the others goes.
      if (!o.Keep && (victim == nullptr || o.ConnectionNumber < victim->ConnectionNumber)) victim = &o;
    }
    if (served < kTARMOClientSlots) {
      victim = nullptr;
    } else if (victim == nullptr) {
      allKept = true;
    }
    if (victim != nullptr) {
      victim->EvictRequested.store(1);
      victimNumber = victim->ConnectionNumber;
    }
    if (!allKept) c->Configured.store(1);
  }
  if (allKept) {
    StrBufN<server_detail::kAuditWhoSize> who;
    server_detail::AuditWhoCat(&who.Buf, c);
    ORBA_LOG(ORBA_LOG_WARNING, "%s: Analyser %s refused: %s", "TARMOClientServe()", who.c_str(), kAllKept);
    (void)TARMOClientNAckSend(c, kAllKept);
    return false;
  }
  if (victim == nullptr || SlotEvict(victim, victimNumber)) return true;
  NoFreeSlotLog(s, victim);
  c->Configured.store(0);
  return false;
}
