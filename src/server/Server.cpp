// Server.cpp -- listener, client service, client requests, outgoing frames, read pass.
#include "server/Server.h"

#include <cstring>
#include <iterator>

#include "platform/Log.h"
#include "platform/PlatformInit.h"
#include "platform/TextUtil.h"
#include "platform/Threads.h"
#include "platform/StrBuf.h"
#include "platform/TimeBase.h"
#include "platform/comm/TcpServer.h"
#include "protocol/VarNum.h"
#include "protocol/FrameScanner.h"
#include "protocol/VTQFrames.h"
#include "server/RefusalLog.h"

namespace {

constexpr const char* kLogModule = "TARMOServer";
constexpr const char* kRelease = kTARMOServerRelease;

// Bits the authentication answer removes from the challenge, applied from the
// highest to the lowest. tarmo-tap holds its own copy on purpose: it checks
// the answers against numbers of its own, not against these.
constexpr uint32_t kAuthRemovalPositions[] = {3, 41, 77, 120, 158, 199, 230, 262};
constexpr bool AuthPositionsAscending() {
  for (size_t i = 1; i < std::size(kAuthRemovalPositions); ++i) {
    if (kAuthRemovalPositions[i - 1] >= kAuthRemovalPositions[i]) return false;
  }
  return kAuthRemovalPositions[std::size(kAuthRemovalPositions) - 1] < 8 * kVTQChallengeSize;
}
static_assert(std::size(kAuthRemovalPositions) == 8 && AuthPositionsAscending(),
              "eight distinct bit numbers of the challenge, ascending");

constexpr uint32_t kChallengeBytes = kVTQChallengeSize;
constexpr uint32_t kAnswerBytes = kVTQAnswerSize;
constexpr int32_t kSendSemTenths = 50;          // 5 s for the send lock
constexpr int32_t kStartSemTenths = 10;         // 1 s for the thread start to complete
constexpr uint32_t kClientSendTimeoutMs = 5000; // a client that stops reading fails the send
constexpr uint32_t kEvictPolls = 10;
constexpr uint32_t kEvictPollMs = 500;
constexpr uint32_t kPassTenths = 2;             // a read pass lasts about 0.2 s
constexpr uint32_t kIdleWaitMs = 100;           // the longest wait when all is quiet
constexpr uint64_t kStreamLookMs = 1;           // how often a streaming pass looks at the client
constexpr const char* kNoMedium = "No Medium opened, nowhere to read from";
constexpr const char* kOldestClosed = "Oldest connection closed";

// Every send goes out under SendSem: take the lock, then send and give it
// back; a failure of either is reported as fn's (see "outgoing frames").
StatusCode SendLockTake(ClientSlot* c, const char* fn);
StatusCode SendLockedThenGive(ClientSlot* c, const char* fn, const uint8_t* head, uint32_t headLen,
                              const uint8_t* payload, uint32_t payloadLen);

ServerState gServer;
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

// ---------------------------------------------------------------- listener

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

// ---------------------------------------------------------------- client service

namespace {

constexpr const char* kServeFn = "TARMOClientServe()";

// Receives exactly *count bytes; false (logged) when the receive failed.
bool HandshakeRecv(ClientSlot* c, uint8_t* at, uint32_t* count) {
  StatusCode st = ORBAOsCommIpRecvRawBlocking(&c->Endpoint, count, at);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kServeFn, st, "OsCommIpRecvRawBlocking()");
    return false;
  }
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

// The reason may quote the client's text: the log shows it escaped, the NACK as it came.
void RefuseWith(ClientSlot* c, const char* reason) {
  StrBufN<ORBAStrBufEscapedSize(250)> shown;
  ORBA_LOG(ORBA_LOG_ERROR, "%s: %s", kServeFn, ORBAStrBufEscapedCStr(&shown.Buf, reason));
  (void)TARMOClientNAckSend(c, reason);
}

// Handshake, configuration and confirmation; true when the read loop may run.
bool ClientSetUp(ClientSlot* c) {
  if (!HandshakeIdentify(c)) return false;
  uint32_t received = 0, fieldSize = 0;
  if (!HandshakeConfigRecv(c, &received, &fieldSize)) return false;

  StrBufN<250> reason;
  if (c->Version < 2 || c->Version > 4) {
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
  if (TARMOSourceConfigParse(c, text, textLen) != ORBA_ST_OK) return false;

  if (TARMOClientAckSend(c) != ORBA_ST_OK) return false;
  if (c->Version == 4 && TARMOClientAnnounceDateNTime(c) != ORBA_ST_OK) return false;
  ORBA_LOG(ORBA_LOG_SUCC, "%s: Connection successfully setup", kServeFn);
  return true;
}

void ClientReadLoop(ClientSlot* c) {
  c->RxCount = 0;
  c->NextSource = 0;
  for (;;) {
    if (c->EvictRequested) {
      // A client that stopped reading would only hold up the listener here.
      if (!c->SendFailed) (void)TARMOClientNAckSend(c, kOldestClosed);
      break;
    }
    StatusCode r = TARMOSourceCheckReadNSend(c);
    if (r == ORBA_ST_FAILED) break;
    if (r != ORBA_ST_OK && r != ORBA_ST_NOTHING) {
      ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kServeFn, r, "SourceCheckReadNSend()");
      break;
    }
    if (c->SendFailed) break;
    StatusCode m = TARMOClientMessageReceive(c);
    if (m != ORBA_ST_OK && m != ORBA_ST_NOTHING) break;
    if (c->SendFailed) break;
  }
  c->Ending = 1;
  ORBA_LOG(ORBA_LOG_INFO, "%s: Closing Medium ...", kServeFn);
  (void)TARMOSourcesCloseAll(c);
}

}  // namespace

uint32_t TARMOClientServe(void* arg) {
  ClientSlot* c = static_cast<ClientSlot*>(arg);
  // The listener completes the thread's record, its priority included, and
  // then gives the start semaphore: the connection is served at that priority
  // from its first byte. A start that could not give it is not waited for long.
  (void)ORBAOsWin32SemTake(&c->Thread.StartSem, kStartSemTenths);
  if (ClientSetUp(c)) ClientReadLoop(c);
  ORBA_LOG(ORBA_LOG_INFO, "%s: Closing connection & exit ...", kServeFn);
  (void)ORBAOsCommIpShutdown(&c->Endpoint);
  ORBAOsWin32ThreadExit(&c->Thread, 0);
}

// ---------------------------------------------------------------- client requests

void ORBABitopShiftR(uint8_t* buffer, uint32_t length, uint32_t bit) {
  const uint32_t i = bit / 8;
  if (i >= length) return;
  const uint8_t mask = static_cast<uint8_t>((1u << (bit % 8)) - 1u);
  buffer[i] = static_cast<uint8_t>(((buffer[i] >> 1) & ~mask) | (buffer[i] & mask));
  if (i == length - 1) return;
  buffer[i] = static_cast<uint8_t>(buffer[i] | (buffer[i + 1] << 7));
  for (uint32_t j = i + 1; j + 1 < length; ++j) {
    buffer[j] = static_cast<uint8_t>((buffer[j] >> 1) | (buffer[j + 1] << 7));
  }
  buffer[length - 1] = static_cast<uint8_t>(buffer[length - 1] >> 1);
}

namespace {

constexpr const char* kReceiveFn = "TARMOClientMessageReceive()";

void RxDrop(ClientSlot* c, uint32_t consumed) {
  if (consumed > c->RxCount) consumed = c->RxCount;
  const uint32_t rest = c->RxCount - consumed;
  if (rest > 0) (void)ORBAOsMemmove_s(c->RxBuf, kTARMOFrameBufferSize, c->RxBuf + consumed, rest);
  c->RxCount = rest;
}

// Handles the frame at the front of RxBuf, if one is complete there.
StatusCode RxScan(ClientSlot* c) {
  uint32_t consumed = 0;
  StatusCode st = RVTQContainsFrm(&consumed, c->RxBuf, c->RxCount);
  if (st == ORBA_ST_COMPLETE) {
    (void)TARMOClientMessageParse(c);
    RxDrop(c, consumed);
    return ORBA_ST_OK;
  }
  if (st == ORBA_ST_MORE_DATA) return ORBA_ST_NOTHING;
  if (st == ORBA_ST_BAD_FRAME) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Bad VTQ Frame received", kReceiveFn);
    RxDrop(c, consumed);
    return ORBA_ST_PROTOCOL;
  }
  return ORBA_ST_FAILED;
}

}  // namespace

StatusCode TARMOClientMessageReceive(ClientSlot* c) {
  // A frame that arrived together with an earlier one is handled at once,
  // without waiting for the client to send more.
  if (c->RxCount > 0) {
    StatusCode st = RxScan(c);
    if (st != ORBA_ST_NOTHING) return st;
    // A frame larger than the receive area can never complete.
    if (c->RxCount >= kTARMOFrameBufferSize) return ORBA_ST_FAILED;
  }
  uint32_t size = kTARMOFrameBufferSize - c->RxCount;
  uint8_t* at = c->RxBuf + c->RxCount;
  StatusCode st = ORBAOsCommIpRecvRaw(&c->Endpoint, &size, at);
  if (st == ORBA_ST_NOTHING) return ORBA_ST_NOTHING;
  if (st == ORBA_ST_PEER_CLOSED) return ORBA_ST_FAILED;
  if (st != ORBA_ST_OK) {
    // A failed receive shows the system's error, any other failure its status.
    if (st == ORBA_ST_RECV) {
      ORBA_LOG_FAILED(ORBA_LOG_ERROR, kReceiveFn, static_cast<int>(c->Endpoint.LastError), "ORBAOsCommIpRecvRaw()");
    } else {
      ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kReceiveFn, st, "ORBAOsCommIpRecvRaw()");
    }
    return ORBA_ST_FAILED;
  }
  c->RxCount += size;  // received in place: nothing to copy
  return RxScan(c);
}

StatusCode TARMOClientMessageParse(ClientSlot* c) {
  constexpr const char* kFn = "TARMOClientMessageParse()";
  uint32_t awaiting = 0, fieldSize = 0, value = 0;
  if (c->RxCount < 1 ||
      RScNumAwaiting(&awaiting, &fieldSize, &value, c->RxBuf + 1, c->RxCount - 1) != ORBA_ST_COMPLETE) {
    return ORBA_ST_NOTHING;
  }
  if (value == 0) {
    // The next byte, if any, belongs to the next frame, not to this one.
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Frame without Functioncode", kFn);
    return ORBA_ST_PROTOCOL;
  }
  if (1 + fieldSize >= c->RxCount) return ORBA_ST_NOTHING;
  const uint8_t code = c->RxBuf[1 + fieldSize];
  if (code == FC03_CTL_AUTH_CHALLENGE) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: Obsolete FC03_CTL_AUTH_CHALLENGE used; Please use newer WENTO release", kFn);
  } else if (code != FC83_CTL_AUTH_CHALLENGE) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Unknown Functioncode 0x%02x", kFn, code);
    return ORBA_ST_PROTOCOL;
  }
  if (value != kChallengeBytes + 1) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: FC83_CTL_AUTH_CHALLENGE: Bad length %u", kFn, value);
    return ORBA_ST_TOO_LONG;
  }
  uint8_t work[kChallengeBytes];
  std::memcpy(work, c->RxBuf + 2 + fieldSize, kChallengeBytes);
  for (size_t k = std::size(kAuthRemovalPositions); k-- > 0;) {
    ORBABitopShiftR(work, kChallengeBytes, kAuthRemovalPositions[k]);
  }
  // The answer never waits behind data frames built before it.
  StatusCode st = TARMOClientTxFlush(c);
  if (st != ORBA_ST_OK) return ORBA_ST_OK;  // the connection ends on the failed send
  st = SendLockTake(c, kFn);
  if (st != ORBA_ST_OK) return st;
  VTQHeader hdr{};
  (void)VTQAuthAnswerHeaderBuild(&hdr);
  (void)SendLockedThenGive(c, kFn, hdr.Bytes, hdr.Size, work, kAnswerBytes);
  return ORBA_ST_OK;
}

// ---------------------------------------------------------------- outgoing frames

namespace {

// A lock not had within 5 s is reported and returned.
StatusCode SendLockTake(ClientSlot* c, const char* fn) {
  const StatusCode st = ORBAOsWin32SemTake(&c->SendSem, kSendSemTenths);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_WARNING, fn, st, "SEMTAKE()");
  }
  return st;
}

// Head and payload leave in one call under the lock SendLockTake took. A
// failed send breaks the stream: it is reported and the connection ends.
StatusCode SendLockedThenGive(ClientSlot* c, const char* fn, const uint8_t* head, uint32_t headLen,
                              const uint8_t* payload, uint32_t payloadLen) {
  const StatusCode st = ORBAOsCommIpSendRaw2(&c->Endpoint, head, headLen, payload, payloadLen);
  (void)ORBAOsWin32SemGive(&c->SendSem);
  if (st != ORBA_ST_OK) {
    c->SendFailed = 1;
    ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, fn, st, "OsCommIpSendRaw()");
  }
  return st;
}

// S1..S3: one frame under the send lock; header and payload leave in one call.
StatusCode FrameSend(ClientSlot* c, const char* fn, const uint8_t* hdr, uint32_t hdrLen,
                     const uint8_t* payload, uint32_t payloadLen) {
  // Frames already built go first; after a failed send the stream is broken.
  StatusCode st = TARMOClientTxFlush(c);
  if (st != ORBA_ST_OK) return st;
  st = SendLockTake(c, fn);
  if (st != ORBA_ST_OK) return st;
  return SendLockedThenGive(c, fn, hdr, hdrLen, payload, payloadLen);
}

}  // namespace

StatusCode TARMOClientAckSend(ClientSlot* c) {
  VTQHeader hdr{};
  (void)VTQAckBuild(&hdr);
  return FrameSend(c, "TARMOClientAckSend()", hdr.Bytes, hdr.Size, nullptr, 0);
}

StatusCode TARMOClientNAckSend(ClientSlot* c, const char* text) {
  if (text == nullptr) text = "";
  const uint32_t len = static_cast<uint32_t>(std::strlen(text));
  VTQHeader hdr{};
  if (VTQNackHeaderBuild(&hdr, len) != ORBA_ST_OK) return ORBA_ST_TOO_LONG;
  return FrameSend(c, "TARMOClientNAckSend()", hdr.Bytes, hdr.Size, reinterpret_cast<const uint8_t*>(text), len);
}

StatusCode TARMOClientAnnounceDateNTime(ClientSlot* c) {
  constexpr const char* kFn = "TARMOClientAnnounceDateNTime()";
  StatusCode st = TARMOClientTxFlush(c);
  if (st != ORBA_ST_OK) return st;
  st = SendLockTake(c, kFn);
  if (st != ORBA_ST_OK) return st;
  // The time is read under the lock, so it is as fresh as the frame.
  const ORBATimComb now = ORBATimCombGet(0);
  const int32_t offset = ORBATimRtcUtcOffsetGet(&now);
  VTQHeader frame{};
  (void)VTQDateNTimeBuild(&frame, static_cast<uint32_t>(now.Rtc.Sec), static_cast<uint16_t>(now.Rtc.MSec & 0x3FF),
                          offset);
  return SendLockedThenGive(c, kFn, frame.Bytes, frame.Size, nullptr, 0);
}

StatusCode TARMOClientBufferSend(ClientSlot* c, uint8_t channel, uint8_t kind, uint32_t seconds,
                                 uint32_t secondsHigh, uint16_t milliseconds, const uint8_t* data,
                                 uint32_t length) {
  constexpr const char* kFn = "TARMOClientBufferSend()";
  (void)secondsHigh;  // not on the wire
  if (static_cast<uint64_t>(length) + kVTQDataOverhead > kTARMOFrameBufferSize) {
    StrBufN<20> n;
    ORBAStrBufSize_tCat(&n.Buf, static_cast<size_t>(length) + kVTQDataOverhead);
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Packet too large (%s>%u)", kFn, n.c_str(), kTARMOFrameBufferSize);
    return ORBA_ST_TOO_LONG;
  }
  VTQHeader hdr{};
  (void)VTQDataHeaderBuild(&hdr, channel, kind, seconds, milliseconds, length);
  if (!c->Coalescing) return FrameSend(c, kFn, hdr.Bytes, hdr.Size, data, length);
  if (c->SendFailed) return ORBA_ST_FAILED;
  // The source's Data is overwritten by its next read: the frame is copied.
  if (c->TxCount + hdr.Size + length > sizeof c->TxBuf) {
    const StatusCode st = TARMOClientTxFlush(c);
    if (st != ORBA_ST_OK) return st;
  }
  std::memcpy(c->TxBuf + c->TxCount, hdr.Bytes, hdr.Size);
  if (length != 0) std::memcpy(c->TxBuf + c->TxCount + hdr.Size, data, length);
  c->TxCount += hdr.Size + length;
  return c->TxCount >= kTARMOTxFlushAt ? TARMOClientTxFlush(c) : ORBA_ST_OK;
}

StatusCode TARMOClientTxFlush(ClientSlot* c) {
  constexpr const char* kFn = "TARMOClientBufferSend()";
  if (c->TxCount == 0) return ORBA_ST_OK;
  if (c->SendFailed) {
    c->TxCount = 0;
    return ORBA_ST_FAILED;
  }
  const StatusCode st = SendLockTake(c, kFn);
  if (st != ORBA_ST_OK) return st;
  // A part sent is never sent again: a short send leaves a frame cut and ends
  // the connection.
  const uint32_t count = c->TxCount;
  c->TxCount = 0;
  return SendLockedThenGive(c, kFn, c->TxBuf, count, nullptr, 0);
}

// ---------------------------------------------------------------- source table and read pass

uint32_t ORBAOsTenthsDiffWOv(uint32_t later, uint32_t earlier) {
  return later >= earlier ? later - earlier : later - earlier - 1u;
}

namespace {

const TARMOMedium* const* gMedia = kTARMOMedia;
uint32_t gMediaCount = kTARMOMediaCount;

// The descriptor kept from parse time, when it stands for the slot's Medium
// and Format and has the wanted operation; else null.
template <typename Op>
const TARMOMedium* SlotMedium(const ClientSlot* c, Op TARMOMedium::*op) {
  const TARMOMedium* m = c->Descriptor;
  return m != nullptr && m->Medium == c->Medium && m->Format == c->Format && m->*op != nullptr ? m : nullptr;
}

// The prefix without its colon.
void MediumNameCat(StrBuf* out, const TARMOMedium* m) {
  const size_t n = std::strlen(m->Prefix);
  ORBAStrBufCStrCatWLen(out, m->Prefix, n != 0 && m->Prefix[n - 1] == ':' ? n - 1 : n);
}

void MediumUnknownLog(const ClientSlot* c, const char* fn) {
  if (c->Medium == kTARMOMediumNetwork || c->Medium == kTARMOMediumNone) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Unknown Medium %u, Format %u", fn, c->Medium, c->Format);
  } else {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Unknown Medium %u", fn, c->Medium);
  }
}

}  // namespace

void TARMOSourceMediaSet(const TARMOMedium* const* table, uint32_t count) {
  gMedia = table != nullptr ? table : kTARMOMedia;
  gMediaCount = table != nullptr ? count : kTARMOMediaCount;
}

void TARMOServerMediaLog() {
  for (uint32_t i = 0; i < gMediaCount; ++i) {
    // This loads the capture library before any client thread exists; the
    // line below names the medium either way.
    if (gMedia[i]->Available != nullptr) (void)gMedia[i]->Available();
  }
  StrBufN<80> names;
  for (uint32_t i = 0; i < gMediaCount; ++i) {
    if (i != 0) ORBAStrBufCharCat(&names.Buf, ',');
    MediumNameCat(&names.Buf, gMedia[i]);
  }
  ORBA_LOG(ORBA_LOG_INFO, "Enabled medium(s): %s", names.c_str());
  // What could not be listed has said so; start-up goes on either way.
  for (uint32_t i = 0; i < gMediaCount; ++i) {
    if (gMedia[i]->List != nullptr) (void)gMedia[i]->List();
  }
}

StatusCode TARMOSourceConfigParse(ClientSlot* c, const char* text, uint32_t length) {
  c->Descriptor = nullptr;
  for (uint32_t i = 0; i < gMediaCount; ++i) {
    const TARMOMedium* m = gMedia[i];
    const size_t n = std::strlen(m->Prefix);
    if (length >= n && std::strncmp(text, m->Prefix, n) == 0) {
      const char* cursor = text + n;
      const StatusCode st = m->Parse(c, length - static_cast<uint32_t>(n), &cursor);
      if (st == ORBA_ST_OK) c->Descriptor = m;
      return st;
    }
  }
  StrBufN<250> reason;
  const bool isFile = length >= 5 && std::strncmp(text, "file:", 5) == 0;
  ORBAStrBufCStrCpy(&reason.Buf, isFile ? "Unknown format \"" : "Unknown configuration \"");
  ORBAStrBufCStrCatWLen(&reason.Buf, text, length);
  ORBAStrBufCharCat(&reason.Buf, '"');
  RefuseWith(c, reason.c_str());
  return ORBA_ST_FAILED;
}

namespace {

// Whether an open source of an ending connection, other than opener, holds the line.
bool LineHeldByEnding(const TARMOSource* opener, const char* line) {
  for (const ClientSlot& other : gServer.Client) {
    const TARMOMedium* m = SlotMedium(&other, &TARMOMedium::HoldsLine);
    if (!other.Ending || m == nullptr) continue;
    for (uint32_t i = 0; i < other.SourceCount && i < 2; ++i) {
      const TARMOSource& s = other.Source[i];
      if (&s != opener && s.Open && m->HoldsLine(&s, line)) return true;
    }
  }
  return false;
}

}  // namespace

bool TARMOServerLineHandoverWait(const TARMOSource* opener, const char* line, uint32_t waitMs) {
  constexpr uint32_t kStepMs = 10;
  for (uint32_t waited = 0;; waited += kStepMs) {
    if (!LineHeldByEnding(opener, line)) return true;
    if (waited >= waitMs) return false;
    ORBAOsWin32Sleep(kStepMs);
  }
}

// A source that never failed opens at its first visit; one whose open failed
// waits a real pause before the next try.
bool TARMOSourceRetryDue(const TARMOSource* src, uint32_t now) {
  return src->FailTenths == 0 || ORBAOsTenthsDiffWOv(now, src->FailTenths) >= kTARMORetryPauseTenths;
}

StatusCode TARMOSourceOpen(ClientSlot* c, uint32_t index) {
  TARMOSource* src = &c->Source[index];
  const TARMOMedium* m = SlotMedium(c, &TARMOMedium::Open);
  if (m != nullptr) {
    m->Open(src);
  } else {
    MediumUnknownLog(c, "TARMOSourceOpen()");
  }
  src->Count = 0;
  return ORBA_ST_OK;
}

StatusCode TARMOSourcesCloseAll(ClientSlot* c) {
  for (uint32_t i = 0; i < c->SourceCount && i < 2; ++i) {
    const TARMOMedium* m = SlotMedium(c, &TARMOMedium::Close);
    if (m != nullptr) {
      m->Close(&c->Source[i]);
    } else {
      MediumUnknownLog(c, "TARMOSourcesCloseAll()");
    }
  }
  return ORBA_ST_OK;
}

namespace {

// Waits at most timeoutMs until an open source or the client has something.
// Each source found readable is stamped with the moment the wait returned,
// before any other work; one stamped earlier and not yet read keeps its stamp
// and makes the wait only look. True when the client has sent something or
// closed.
bool SourcesWait(ClientSlot* c, uint32_t count, uint32_t timeoutMs, bool watchClient) {
  SysWaitItem items[3];
  uint32_t index[2];
  uint32_t n = 0;
  const TARMOMedium* m = SlotMedium(c, &TARMOMedium::WaitHandle);
  for (uint32_t i = 0; i < count; ++i) {
    TARMOSource& src = c->Source[i];
    if (!src.Open) continue;
    if (src.Ready) {
      timeoutMs = 0;
      continue;
    }
    const SysWaitHandle h = m != nullptr ? m->WaitHandle(&src) : kSysWaitNoHandle;
    if (h == kSysWaitNoHandle) continue;
    index[n] = i;
    items[n++] = SysWaitItem{h, 0};
  }
  const uint32_t client = n;
  items[n++] = SysWaitItem{watchClient ? SysWaitSocket(ORBAOsCommIpFdGet(&c->Endpoint)) : kSysWaitNoHandle, 0};
  const int e = SysWaitAny(items, n, timeoutMs);
  const ORBATimComb now = ORBATimCombGet(0);
  if (e != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, "TARMOSourceCheckReadNSend()", e, "select()");
    ORBAOsWin32Sleep(timeoutMs);  // rather than spin on a wait that cannot be made
    return false;
  }
  for (uint32_t k = 0; k < client; ++k) {
    // A source that hung up is read at once, and its read finds out why.
    if (items[k].Events != 0) {
      TARMOSource& src = c->Source[index[k]];
      src.Ready = items[k].Events;
      src.ReadyTime = now;
    }
  }
  return items[client].Events != 0;
}

// One pass over the sources: it reads while they deliver, waits on all of them
// and the client at once when a whole cycle brought nothing, and returns early
// as soon as the client has something, so that a challenge is answered at once.
StatusCode ReadPass(ClientSlot* c) {
  constexpr const char* kFn = "TARMOSourceCheckReadNSend()";
  const uint32_t start = ORBAOsWin32TenthsGet();
  uint32_t readsThisCycle = 1;
  uint32_t openVisited = 0;
  uint32_t visits = 0;
  uint64_t lastLookMs = 0;
  bool watchClient = true;
  StatusCode result = ORBA_ST_OK;
  const uint32_t count = c->SourceCount > 2 ? 2 : c->SourceCount;
  if (count == 0) return ORBA_ST_FAILED;
  do {
    c->NextSource = (c->NextSource + 1) % count;
    if (c->NextSource == 0) {
      // The media have nothing more ready: what they gave leaves before the wait.
      if (readsThisCycle == 0 && TARMOClientTxFlush(c) != ORBA_ST_OK) return ORBA_ST_FAILED;
      // While the media deliver, the client is looked at every millisecond,
      // not after every cycle: a look per packet would cost a call per packet.
      const uint64_t nowMs = ORBATimCombGet(0).Mc.MSec;
      if (readsThisCycle == 0 || nowMs - lastLookMs >= kStreamLookMs) {
        lastLookMs = nowMs;
        const bool clientReady = SourcesWait(c, count, readsThisCycle == 0 ? kIdleWaitMs : 0, watchClient);
        if (clientReady) {
          if (openVisited >= 1) return result;
          // A whole cycle found no medium open: the pass must run its course
          // to tell whether one opens; the client waits until then. Before
          // the first visit, the next cycle looks again.
          if (visits >= count) {
            watchClient = false;
          } else {
            lastLookMs = 0;
          }
        }
      }
      readsThisCycle = 0;
    }
    TARMOSource& src = c->Source[c->NextSource];
    ++visits;
    result = ORBA_ST_OK;
    if (!src.Open && TARMOSourceRetryDue(&src, ORBAOsWin32TenthsGet())) {
      (void)TARMOSourceOpen(c, c->NextSource);
      src.Ready = 0;
    }
    if (src.Open) {
      ++openVisited;
      const TARMOMedium* m = SlotMedium(c, &TARMOMedium::Read);
      if (m == nullptr) {
        ORBA_LOG(ORBA_LOG_ERROR, "%s: Unknown Medium %u, Format %u", kFn, c->Medium, c->Format);
        result = ORBA_ST_NOTHING;
      } else {
        result = m->Read(c, c->NextSource);
        src.Ready = 0;
        if (result == ORBA_ST_OK) {
          ++readsThisCycle;
        } else if (result != ORBA_ST_NOTHING) {
          return result;
        }
      }
    }
  } while (ORBAOsTenthsDiffWOv(ORBAOsWin32TenthsGet(), start) <= kPassTenths);

  if (openVisited >= 1) return result;
  ORBA_LOG(ORBA_LOG_ERROR, "%s: %s", kFn, kNoMedium);
  (void)TARMOClientNAckSend(c, kNoMedium);
  return ORBA_ST_FAILED;
}

}  // namespace

// The data frames of a pass are collected while the media have more ready and
// leave together; whatever the pass returns, none is left behind.
StatusCode TARMOSourceCheckReadNSend(ClientSlot* c) {
  c->Coalescing = 1;
  const StatusCode r = ReadPass(c);
  c->Coalescing = 0;
  const StatusCode f = TARMOClientTxFlush(c);
  if (r == ORBA_ST_OK || r == ORBA_ST_NOTHING) return f == ORBA_ST_OK ? r : ORBA_ST_FAILED;
  return r;
}
