// DialOut.cpp -- the server dials its collectors: parse of --connect, the pauses between dials, one dialling thread per target, and the hand-over to the listener that serves the connection like an accepted one.
#include "server/DialOut.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "platform/Threads.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysSocket.h"
#include "server/RefusalLog.h"
#include "server/ServerInternal.h"
#include "server/TlsAccess.h"

namespace {

constexpr const char* kLogModule = "TARMOServer";
constexpr const char* kDialFn = "TARMOServerDialOut()";
constexpr const char* kTlsPrefix = "tls:";
constexpr uint32_t kConnectWaitMs = 5000;   // for each address of the host
constexpr uint32_t kAddrsMax = 8;           // addresses of one host tried in turn
constexpr uint32_t kWatchStepMs = 50;       // how often a dialled connection's state is looked at
constexpr uint32_t kPortMax = 65535;

}  // namespace

StatusCode TARMODialTargetParse(const char* text, TARMODialTarget* target) {
  TARMODialTarget t{};
  const size_t tlsLen = std::strlen(kTlsPrefix);
  if (std::strncmp(text, kTlsPrefix, tlsLen) == 0) {
    t.Tls = 1;
    text += tlsLen;
  }
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr || colon == text) return ORBA_ST_INVALID;
  const char* host = text;
  size_t hostLen = static_cast<size_t>(colon - text);
  if (host[0] == '[') {
    // An IPv6 address: the brackets keep its colons apart from the port's.
    if (hostLen < 3 || host[hostLen - 1] != ']') return ORBA_ST_INVALID;
    ++host;
    hostLen -= 2;
    uint8_t bytes[16];
    char addr[kTARMODialHostSize]{};
    if (hostLen >= sizeof addr) return ORBA_ST_INVALID;
    std::memcpy(addr, host, hostLen);
    if (!SysSockAddrFromText(kSysSockFamilyIpv6, addr, bytes)) return ORBA_ST_INVALID;
  } else if (std::memchr(host, ':', hostLen) != nullptr || std::memchr(host, ']', hostLen) != nullptr) {
    return ORBA_ST_INVALID;  // an IPv6 address without brackets
  }
  if (hostLen == 0 || hostLen >= kTARMODialHostSize) return ORBA_ST_INVALID;
  for (size_t i = 0; i < hostLen; ++i) {
    const unsigned char ch = static_cast<unsigned char>(host[i]);
    if (ch <= ' ' || ch >= 0x7F || ch == '/' || ch == '[' || ch == '@') return ORBA_ST_INVALID;
  }
  const char* digits = colon + 1;
  const size_t digitCount = std::strlen(digits);
  if (digitCount == 0 || digitCount > 5 || std::strspn(digits, "0123456789") != digitCount) return ORBA_ST_INVALID;
  uint32_t port = 0;
  for (size_t i = 0; i < digitCount; ++i) port = port * 10 + static_cast<uint32_t>(digits[i] - '0');
  if (port == 0 || port > kPortMax) return ORBA_ST_INVALID;
  std::memcpy(t.Host, host, hostLen);
  t.Host[hostLen] = 0;
  t.Port = static_cast<uint16_t>(port);
  *target = t;
  return ORBA_ST_OK;
}

void TARMODialTargetStrBufCat(StrBuf* b, const TARMODialTarget* target) {
  if (target->Tls) ORBAStrBufCStrCat(b, kTlsPrefix);
  const bool v6 = std::strchr(target->Host, ':') != nullptr;
  if (v6) ORBAStrBufCStrCat(b, "[");
  ORBAStrBufCStrCat(b, target->Host);
  if (v6) ORBAStrBufCStrCat(b, "]");
  ORBAStrBufCStrCat(b, ":");
  ORBAStrBufUDecCat(b, target->Port);
}

uint32_t TARMODialBackoffNext(TARMODialBackoff* backoff, uint32_t servedMs, uint32_t random) {
  uint32_t pause = kTARMODialFirstMs;
  if (servedMs < kTARMODialServedLongMs && backoff->PauseMs != 0) {
    pause = backoff->PauseMs >= kTARMODialMostMs / 2 ? kTARMODialMostMs : backoff->PauseMs * 2;
  }
  backoff->PauseMs = pause;
  const uint32_t spread = pause / 100 * kTARMODialJitterPercent;  // either way
  const uint32_t jittered = pause - spread + random % (2 * spread + 1);
  return jittered < kTARMODialMostMs ? jittered : kTARMODialMostMs;
}

namespace {

// Where a target's dialled connection is on its way to a slot.
enum class HandOver : uint8_t { None, Waiting, InHand, Taken, Refused };

struct DialState {
  TARMODialTarget Target;
  ORBAOsThread Thread;
  // Under gHandOverLock: the connection offered to the listener and its slot.
  HandOver Stage;
  int Fd;
  SysSockAddr Peer;
  TARMODialledTls Tls;
  const ClientSlot* Slot;
  uint32_t Number;
};

DialState gDial[kTARMODialTargetsMax];
uint32_t gDialCount = 0;
std::mutex gHandOverLock;
DialState* gInHand = nullptr;  // the listener's, between Take and Taken
std::mutex gFailLinesLock;
TARMOLineBudget gFailLines;    // failed dials of all targets together

bool Stopping() { return server_detail::ServerStopping(); }

// Sleeps ms in steps, ending early when the process stops.
void PauseFor(uint32_t ms) {
  for (uint32_t slept = 0; slept < ms && !Stopping(); slept += kWatchStepMs) {
    ORBAOsWin32Sleep(ms - slept < kWatchStepMs ? ms - slept : kWatchStepMs);
  }
}

// A failed dial, within the budget of all targets; what the budget held
// back is summed up first.
void DialFailLog(const DialState* d, const char* what, int err, uint32_t pauseMs) {
  uint32_t heldBack = 0;
  bool logged = false;
  {
    std::lock_guard<std::mutex> lock(gFailLinesLock);
    logged = TARMOLineBudgetTake(&gFailLines, ORBAOsWin32TenthsGet(), &heldBack);
  }
  if (heldBack != 0) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: %u more failed dial(s) in the last 10 s", kDialFn, heldBack);
  }
  if (!logged) return;
  StrBufN<300> who;
  TARMODialTargetStrBufCat(&who.Buf, &d->Target);
  StrBufN<kSysTlsTextSize + 8> why;
  if (err != 0) {
    ORBAStrBufPlatformErrorCStr(&why.Buf, err);
  } else {
    ORBAStrBufCStrCpy(&why.Buf, what);
  }
  ORBA_LOG(ORBA_LOG_WARNING, "%s: Could not connect to %s: %s; dialling again in %u ms", kDialFn, who.c_str(),
           why.c_str(), pauseMs);
}

// One connect to one address; the socket on success, else -1 and *err.
int AddrConnect(const SysSockAddr* addr, int* err) {
  int fd = -1;
  *err = SysSocketOpen(addr->Family, SysSocketKind::Stream, false, &fd);
  if (*err != 0) return -1;
  *err = SysSocketConnect(fd, addr, kConnectWaitMs);
  if (*err == 0) return fd;
  (void)SysSocketClose(fd);
  return -1;
}

// Resolves and connects to each address of the target in turn; the socket
// and the peer's address, or -1 with *what or *err telling why.
int TargetConnect(const DialState* d, SysSockAddr* peer, const char** what, int* err) {
  SysSockAddr addrs[kAddrsMax];
  uint32_t count = 0;
  *err = SysSocketResolve(d->Target.Host, d->Target.Port, addrs, kAddrsMax, &count);
  if (*err != 0) return -1;
  *what = "no address known for the host";
  for (uint32_t i = 0; i < count; ++i) {
    const int fd = AddrConnect(&addrs[i], err);
    if (fd >= 0) {
      *peer = addrs[i];
      return fd;
    }
  }
  return -1;
}

}  // namespace

namespace {

// Offers the connection to the listener and waits until a slot took it: that
// slot and the connection's number there, or null when none did (closed).
const ClientSlot* HandOverWait(DialState* d, int fd, const SysSockAddr& peer, const TARMODialledTls& tls,
                               uint32_t* number) {
  {
    std::lock_guard<std::mutex> lock(gHandOverLock);
    d->Fd = fd;
    d->Peer = peer;
    d->Tls = tls;
    d->Stage = HandOver::Waiting;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(gHandOverLock);
      if (d->Stage == HandOver::Taken || d->Stage == HandOver::Refused) {
        const bool taken = d->Stage == HandOver::Taken;
        d->Stage = HandOver::None;
        *number = d->Number;
        return taken ? d->Slot : nullptr;
      }
      if (d->Stage == HandOver::Waiting && Stopping()) {
        d->Stage = HandOver::None;
        if (tls.Session != nullptr) SysTlsClose(tls.Session);
        (void)SysSocketClose(fd);
        return nullptr;
      }
    }
    ORBAOsWin32Sleep(kWatchStepMs / 5);
  }
}

// Waits until the connection ends; how long it was served (0: never).
uint32_t ServedWatch(const ClientSlot* slot, uint32_t number) {
  bool served = false;
  uint64_t since = 0;
  bool configured = false;
  while (server_detail::SlotServes(slot, number, &configured)) {
    if (configured && !served) {
      served = true;
      since = SysSocketClockMs();
    }
    ORBAOsWin32Sleep(kWatchStepMs);
  }
  if (!served) return 0;
  const uint64_t ms = SysSocketClockMs() - since;
  return ms < UINT32_MAX ? static_cast<uint32_t>(ms) : UINT32_MAX;
}

void ConnectedLog(const DialState* d, const SysSockAddr* peer) {
  StrBufN<300> who;
  TARMODialTargetStrBufCat(&who.Buf, &d->Target);
  StrBufN<80> where;
  ORBAOsCommIpSockaddrStrBufCat(&where.Buf, peer, kORBAOsCommIpProtocolTcp);
  ORBA_LOG(ORBA_LOG_SUCC, "%s: Connected to %s (%s)", kDialFn, who.c_str(), where.c_str());
}

// A TLS target: the handshake in the client role on the dialling thread,
// before the hand-over, so that a collector refused here takes no slot. The
// socket is closed on failure, *why the reason.
bool TlsBegin(const DialState* d, int fd, TARMODialledTls* tls, StrBuf* why) {
  if (!d->Target.Tls) return true;
  char text[kSysTlsTextSize];
  const StatusCode st = TARMODialTlsHandshake(fd, d->Target.Host, kTARMOHandshakeTenths * 100, &tls->Session,
                                              &tls->Peer, text, sizeof text);
  if (st == ORBA_ST_OK) return true;
  tls->Session = nullptr;
  (void)SysSocketClose(fd);
  ORBAStrBufCStrCpy(why, "TLS: ");
  ORBAStrBufCStrCat(why, text);
  return false;
}

// One target's thread: dial, have the connection served, pause, again.
uint32_t DialRun(void* arg) {
  DialState* d = static_cast<DialState*>(arg);
  std::minstd_rand random(static_cast<uint32_t>(SysSocketClockMs()) ^
                          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d)));
  TARMODialBackoff backoff{};
  StrBufN<kSysTlsTextSize + 8> tlsWhy;
  while (!Stopping()) {
    SysSockAddr peer{};
    const char* what = "";
    int err = 0;
    const int fd = TargetConnect(d, &peer, &what, &err);
    uint32_t servedMs = 0;
    bool failed = fd < 0;
    TARMODialledTls tls{};
    if (!failed && !TlsBegin(d, fd, &tls, &tlsWhy.Buf)) {
      failed = true;
      what = tlsWhy.c_str();
      err = 0;
    } else if (!failed) {
      ConnectedLog(d, &peer);
      uint32_t number = 0;
      const ClientSlot* slot = HandOverWait(d, fd, peer, tls, &number);
      failed = slot == nullptr;
      what = "no slot took the connection";
      err = 0;
      if (slot != nullptr) servedMs = ServedWatch(slot, number);
    }
    if (Stopping()) break;
    const uint32_t pause = TARMODialBackoffNext(&backoff, servedMs, static_cast<uint32_t>(random()));
    if (failed) {
      DialFailLog(d, what, err, pause);
    } else {
      StrBufN<300> who;
      TARMODialTargetStrBufCat(&who.Buf, &d->Target);
      ORBA_LOG(ORBA_LOG_INFO, "%s: Connection to %s ended; dialling again in %u ms", kDialFn, who.c_str(), pause);
    }
    PauseFor(pause);
  }
  return 0;
}

}  // namespace

StatusCode TARMODialOutSet(const TARMODialTarget* targets, uint32_t count) {
  if (count > kTARMODialTargetsMax) return ORBA_ST_TOO_LONG;
  for (uint32_t i = 0; i < count; ++i) {
    if (targets[i].Tls && !TARMOServerTlsDials()) {
      StrBufN<300> who;
      TARMODialTargetStrBufCat(&who.Buf, &targets[i]);
      ORBA_LOG(ORBA_LOG_ERROR, "TARMOServer cannot dial %s: no TLS certificate, key and CA to dial with",
               who.c_str());
      return ORBA_ST_NOT_SUPPORTED;
    }
  }
  gDialCount = count;
  for (uint32_t i = 0; i < count; ++i) gDial[i] = DialState{targets[i], {}, HandOver::None, -1, {}, {}, nullptr, 0};
  return ORBA_ST_OK;
}

uint32_t TARMODialOutPortsAdd(uint16_t* ports, uint32_t count) {
  for (uint32_t i = 0; i < gDialCount; ++i) {
    const uint16_t port = gDial[i].Target.Port;
    if (std::find(ports, ports + count, port) == ports + count) ports[count++] = port;
  }
  return count;
}

void TARMODialOutStart() {
  for (uint32_t i = 0; i < gDialCount; ++i) {
    StrBufN<20> name;
    ORBAStrBufCStrCpy(&name.Buf, "tTrmDial");
    ORBAStrBufUDecCat(&name.Buf, i);
    const StatusCode st =
        ORBAOsWin32ThreadStart(&gDial[i].Thread, name.c_str(), kORBAThreadPriorityNormal, DialRun, &gDial[i]);
    if (st != ORBA_ST_OK) ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kDialFn, st, "THREADSTART()");
  }
}

bool TARMODialOutTake(IpEndpoint* listener, TARMODialledTls* tls) {
  std::lock_guard<std::mutex> lock(gHandOverLock);
  for (uint32_t i = 0; i < gDialCount; ++i) {
    DialState& d = gDial[i];
    if (d.Stage != HandOver::Waiting) continue;
    d.Stage = HandOver::InHand;
    gInHand = &d;
    listener->Fd = d.Fd;
    listener->Peer = d.Peer;
    *tls = d.Tls;
    // As after an accept: the close of a connection sends what is left.
    (void)ORBAOsCommIpLingerSet(listener, 0, 0);
    return true;
  }
  return false;
}

void TARMODialOutTaken(const ClientSlot* slot) {
  std::lock_guard<std::mutex> lock(gHandOverLock);
  if (gInHand == nullptr) return;
  gInHand->Slot = slot;
  gInHand->Number = slot != nullptr ? slot->ConnectionNumber : 0;
  gInHand->Stage = slot != nullptr ? HandOver::Taken : HandOver::Refused;
  gInHand = nullptr;
}
