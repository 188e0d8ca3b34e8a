// ClientService.cpp -- one connection's thread: the handshake, the configuration, the read loop and the end.
#include "server/Server.h"

#include <mutex>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/Threads.h"
#include "platform/TimeBase.h"
#include "protocol/FrameScanner.h"
#include "protocol/VarNum.h"
#include "server/OutQueue.h"
#include "server/RefusalLog.h"
#include "server/ServerInternal.h"
#include "server/TlsAccess.h"

using server_detail::RefuseWith;

namespace {

constexpr const char* kLogModule = "TARMOServer";
constexpr const char* kServeFn = "TARMOClientServe()";
constexpr int32_t kStartSemTenths = 10;         // 1 s for the thread start to complete
constexpr const char* kOldestClosed = "Oldest connection closed";
constexpr uint32_t kHandshakePollMs = 20;  // how soon a waiting handshake sees its displacement
constexpr uint32_t kFramesPerPass = 256;    // client frames taken at most between two reads of the medium

// Connections closed for a handshake that did not come, of all peers together.
std::mutex gLateLinesLock;
TARMOLineBudget gLateLines;

void HandshakeLateLog(const ClientSlot* c) {
  uint32_t heldBack = 0;
  bool logged = false;
  {
    std::lock_guard<std::mutex> lock(gLateLinesLock);
    logged = TARMOLineBudgetTake(&gLateLines, ORBAOsWin32TenthsGet(), &heldBack);
  }
  if (heldBack != 0) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: %u more connection(s) closed without a handshake in the last 10 s", kServeFn,
             heldBack);
  }
  if (!logged) return;
  ORBAOsCommIpPrefixAddr peer;
  ORBAOsCommIpPrefixAddrOfSockaddr(&peer, &c->Endpoint.Peer);
  StrBufN<64> who;
  ORBAOsCommIpPrefixAddrStrBufCat(&who.Buf, &peer);
  ORBA_LOG(ORBA_LOG_WARNING, "%s: No handshake from %s within %u s; connection closed", kServeFn, who.c_str(),
           kTARMOHandshakeTenths / 10);
}

// Whether the handshake must end before its end: displaced, or the process stops.
bool HandshakeCutShort(ClientSlot* c) {
  if (server_detail::ServerStopping()) return true;
  if (!c->EvictRequested.load()) return false;
  (void)TARMOClientNAckSend(c, kOldestClosed);
  return true;
}

// Receives exactly *count bytes before the handshake's deadline. False
// (logged) when the receive failed or the client closed, the deadline passed
// or the connection is to end.
bool HandshakeRecv(ClientSlot* c, uint8_t* at, uint32_t* count) {
  const uint32_t want = *count;
  uint32_t got = 0;
  c->Endpoint.TimeoutMs = kHandshakePollMs;
  while (got < want) {
    if (HandshakeCutShort(c)) return false;
    if (ORBAOsTenthsDiffWOv(ORBAOsWin32TenthsGet(), c->HandshakeTenths) >= kTARMOHandshakeTenths) {
      HandshakeLateLog(c);
      return false;
    }
    uint32_t n = want - got;
    const StatusCode st = ORBAOsCommIpRecvRaw(&c->Endpoint, &n, at + got);
    if (st == ORBA_ST_NOTHING) continue;
    if (st != ORBA_ST_OK) {
      ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kServeFn, st, "OsCommIpRecvRawBlocking()");
      return false;
    }
    got += n;
    c->Heard.store(1);
  }
  *count = got;
  return true;
}

// Identification message and application pair.
bool HandshakeIdentify(ClientSlot* c) {
  uint32_t n = 8;
  if (!HandshakeRecv(c, c->RxBuf, &n)) return false;
  if (n != 8) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Bad IdentificationMessage length", kServeFn);
    return false;
  }
  if (!RVTQIdentificationMessageCheck(c->RxBuf, n)) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Bad IdentificationMessage", kServeFn);
    return false;
  }
  c->Version = RVTQIdentificationMessageVersionGet(c->RxBuf, n);
  n = 2;
  if (!HandshakeRecv(c, c->RxBuf, &n)) return false;
  if (n != 2) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Bad Application/Subapplication length", kServeFn);
    return false;
  }
  if (c->RxBuf[0] != 1 && c->RxBuf[1] != 1) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Bad Application/Subapplication %u/%u", kServeFn, c->RxBuf[0], c->RxBuf[1]);
    return false;
  }
  return true;
}

// The configuration message into RxBuf; *received its whole size, *fieldSize the
// size of its length field.
bool HandshakeConfigRecv(ClientSlot* c, uint32_t* received, uint32_t* fieldSize) {
  uint32_t got = 0;
  uint32_t needed = 1;
  while (needed > got) {
    if (needed > kTARMOFrameBufferSize) {
      ORBA_LOG(ORBA_LOG_ERROR, "%s: Frame buffer too short", kServeFn);
      return false;
    }
    const uint32_t want = needed - got;
    uint32_t n = want;
    if (!HandshakeRecv(c, c->RxBuf + got, &n)) return false;
    if (n != want) {
      ORBA_LOG(ORBA_LOG_ERROR, "%s: OsCommIpRecvRawBlocking() returned bad length", kServeFn);
      return false;
    }
    got += n;
    uint32_t awaiting = 0, size = 0, value = 0;
    StatusCode st = RScNumAwaiting(&awaiting, &size, &value, c->RxBuf, got);
    if (st == ORBA_ST_MORE_DATA) {
      needed = got + awaiting;
    } else if (st == ORBA_ST_COMPLETE) {
      needed = size + value;
      *fieldSize = size;
    } else {
      ORBA_LOG(ORBA_LOG_ERROR, "%s: RScNumAwaiting() failed", kServeFn);
      return false;
    }
  }
  if (got < 5) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Frame buffer too short", kServeFn);
    return false;
  }
  *received = got;
  return true;
}

// Handshake, configuration and confirmation; true when the read loop may run.
bool ClientSetUp(ClientSlot* c) {
  c->HandshakeTenths = ORBAOsWin32TenthsGet();
  // TLS first: a client refused there has sent no VTQ byte and takes no place.
  // A dialled collector's session was begun by its dialling thread.
  const bool tlsBegun = c->Endpoint.Tls != nullptr;
  if (c->Tls && !tlsBegun && !TARMOClientTlsHandshake(c, kTARMOHandshakeTenths * 100)) return false;
  if (!HandshakeIdentify(c)) return false;
  uint32_t received = 0, fieldSize = 0;
  if (!HandshakeConfigRecv(c, &received, &fieldSize)) return false;
  c->Endpoint.TimeoutMs = 1;

  StrBufN<250> reason;
  if (c->Version < kVTQVersionMin || c->Version > kVTQVersionMax) {
    ORBAStrBufCStrCpy(&reason.Buf, "VTQ version ");
    ORBAStrBufUDecCat(&reason.Buf, c->Version);
    ORBAStrBufCStrCat(&reason.Buf, " not supported");
    RefuseWith(c, reason.c_str());
    return false;
  }
  c->RxBuf[received] = 0;
  const char* text = reinterpret_cast<const char*>(c->RxBuf + fieldSize);
  const uint32_t textLen = received - fieldSize;

  c->SourceCount = 0;
  for (TARMOSource& src : c->Source) {
    src.Open = 0;
    src.FailTenths = 0;
  }
  if (!server_detail::RightsKnown(c, text, textLen)) return false;
  if (TARMOSourceConfigParse(c, text, textLen) != ORBA_ST_OK) return false;
  // Before any medium opens and before it takes a served place.
  if (!server_detail::RightsAdmit(c, text, textLen)) return false;
  if (!server_detail::SlotAdmit(c)) return false;

  if (TARMOClientAckSend(c) != ORBA_ST_OK) return false;
  if (c->Version >= kVTQVersionDateNTime && TARMOClientAnnounceDateNTime(c) != ORBA_ST_OK) return false;
  ORBA_LOG(ORBA_LOG_SUCC, "%s: Connection successfully setup", kServeFn);
  server_detail::AuditServedLog(c, text, textLen);
  return true;
}

// Why the read loop of a served connection ended, for its audit line.
server_detail::AuditEnd EndOf(const ClientSlot* c, bool mediumFailed) {
  using server_detail::AuditEnd;
  if (c->EvictRequested.load()) return AuditEnd::Displaced;
  if (server_detail::ServerStopping()) return AuditEnd::ServerStopped;
  if (c->SendFailed) return AuditEnd::SendFailed;
  return mediumFailed ? AuditEnd::MediumFailed : AuditEnd::ClosedByAnalyser;
}

// Returns why it ended, for the audit line.
server_detail::AuditEnd ClientReadLoop(ClientSlot* c) {
  bool mediumFailed = false;
  c->RxCount = 0;
  c->NextSource = 0;
  c->ReleaseUs = 0;
  c->GatherUntilUs = 0;
  c->GatherWindowUs = 0;
  c->GatherFrames = 0;
  // The read pass waits on the client together with the lines; a wait on the
  // client alone between passes would leave a line's byte unstamped meanwhile.
  c->Endpoint.TimeoutMs = 0;
  for (;;) {
    if (server_detail::ServerStopping()) break;
    if (c->EvictRequested.load()) {
      // A client that stopped reading would only hold up the listener here.
      if (!c->SendFailed) (void)TARMOClientNAckSend(c, kOldestClosed);
      break;
    }
    StatusCode r = TARMOSourceCheckReadNSend(c);
    mediumFailed = r != ORBA_ST_OK && r != ORBA_ST_NOTHING;
    if (r == ORBA_ST_FAILED) break;
    if (mediumFailed) {
      ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kServeFn, r, "SourceCheckReadNSend()");
      break;
    }
    if (c->SendFailed) break;
    // Frames that came together are taken together, a bounded number per
    // pass: the medium's wait of the next pass does not see them.
    StatusCode m = TARMOClientMessageReceive(c);
    for (uint32_t k = 1; m == ORBA_ST_OK && c->RxCount > 0 && k < kFramesPerPass && !c->SendFailed; ++k) {
      m = TARMOClientMessageReceive(c);
    }
    if (m != ORBA_ST_OK && m != ORBA_ST_NOTHING) break;
    if (c->SendFailed) break;
  }
  // Ending, it no longer counts among the served: a newcomer need not displace anyone.
  c->Configured.store(0);
  TARMOClientComplaintsFlush(c);
  ORBA_LOG(ORBA_LOG_INFO, "%s: Closing Medium ...", kServeFn);
  TARMOSourcesEndingSet(c, true);
  (void)TARMOSourcesCloseAll(c);
  TARMOSourcesEndingSet(c, false);
  return EndOf(c, mediumFailed);
}

}  // namespace

// The reason may quote the client's text: the log shows it escaped, the NACK as it came.
void server_detail::RefuseWith(ClientSlot* c, const char* reason) {
  StrBufN<ORBAStrBufEscapedSize(250)> shown;
  ORBA_LOG(ORBA_LOG_ERROR, "%s: %s", kServeFn, ORBAStrBufEscapedCStr(&shown.Buf, reason));
  (void)TARMOClientNAckSend(c, reason);
}

uint32_t TARMOClientServe(void* arg) {
  ClientSlot* c = static_cast<ClientSlot*>(arg);
  // The listener completes the thread's record, its priority included, and
  // then gives the start semaphore: the connection is served at that priority
  // from its first byte. A start that could not give it is not waited for long.
  (void)ORBAOsWin32SemTake(&c->Thread.StartSem, kStartSemTenths);
  // Every frame of the connection, its refusals included, leaves through its queue.
  if (TARMOOutQueueStart(c) == ORBA_ST_OK) {
    const bool served = ClientSetUp(c);
    const server_detail::AuditEnd why = served ? ClientReadLoop(c) : server_detail::AuditEnd::ClosedByAnalyser;
    // Its last frames (a NACK that says why) leave before the connection closes;
    // a stopping process does not wait for them.
    TARMOOutQueueStop(c, server_detail::ServerStopping() ? 0 : kTARMOOutQueueDrainMs);
    // Counted once the sender is done: what really left.
    if (served) server_detail::AuditEndedLog(c, why);
  }
  c->Configured.store(0);
  ORBA_LOG(ORBA_LOG_INFO, "%s: Closing connection & exit ...", kServeFn);
  (void)ORBAOsCommIpShutdown(&c->Endpoint);
  c->Closed.store(1);
  ORBAOsWin32ThreadExit(&c->Thread, 0);
}
