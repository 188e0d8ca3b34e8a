// ClientRequests.cpp -- what a client sends during the read loop: its frames taken apart, the authentication challenge answered.
#include "server/Server.h"

#include <cstring>
#include <iterator>

#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "platform/TimeBase.h"
#include "protocol/FrameScanner.h"
#include "protocol/VarNum.h"
#include "protocol/VTQFrames.h"
#include "server/OutQueue.h"
#include "server/ServerInternal.h"


namespace {

constexpr const char* kLogModule = "TARMOServer";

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

}  // namespace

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
constexpr const char* kParseFn = "TARMOClientMessageParse()";
constexpr uint32_t kComplaintTenths = 10;         // at most one complaint line per second and connection
constexpr uint32_t kProtocolErrorLimit = 1000;    // a client that gets this many frames wrong is ended

enum class Complaint : uint8_t { NoFunction, Obsolete, UnknownFunction, BadLength };
// What the count line says of each kind; the first of a kind is logged in full.
constexpr const char* kComplaintShown[] = {"without Functioncode", "with obsolete FC03_CTL_AUTH_CHALLENGE",
                                           "with unknown Functioncode", "with FC83_CTL_AUTH_CHALLENGE of bad length"};
static_assert(std::size(kComplaintShown) == kTARMOComplaintKinds);

void ComplaintCountLog(ClientSlot* c, uint32_t kind) {
  TARMOComplaints& k = c->Complaints[kind];
  if (k.Unreported == 0) return;
  ORBA_LOG(ORBA_LOG_ERROR, "%s: %u more frame(s) %s received", kParseFn, k.Unreported, kComplaintShown[kind]);
  k.Unreported = 0;
}

// Whether this complaint is logged as it is: the first of its kind, and one
// after a quiet second. Within a second of the last line it is only counted;
// the first one after that second logs the count instead.
bool ComplaintLogged(ClientSlot* c, Complaint kind) {
  const uint32_t now = ORBAOsWin32TenthsGet();
  TARMOComplaints& k = c->Complaints[static_cast<uint32_t>(kind)];
  if (!k.Started) {
    k.Started = 1;
    k.Tenths = now;
    return true;
  }
  if (ORBAOsTenthsDiffWOv(now, k.Tenths) < kComplaintTenths) {
    ++k.Unreported;
    return false;
  }
  k.Tenths = now;
  if (k.Unreported == 0) return true;
  ++k.Unreported;
  ComplaintCountLog(c, static_cast<uint32_t>(kind));
  return false;
}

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
    const StatusCode p = TARMOClientMessageParse(c);
    RxDrop(c, consumed);
    if (p != ORBA_ST_PROTOCOL && p != ORBA_ST_TOO_LONG) return ORBA_ST_OK;
    if (++c->ProtocolErrors < kProtocolErrorLimit) return ORBA_ST_OK;
    TARMOClientComplaintsFlush(c);
    ORBA_LOG(ORBA_LOG_ERROR, "%s: %u bad frames received; connection closed", kReceiveFn, c->ProtocolErrors);
    return ORBA_ST_FAILED;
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

void TARMOClientComplaintsFlush(ClientSlot* c) {
  for (uint32_t kind = 0; kind < kTARMOComplaintKinds; ++kind) ComplaintCountLog(c, kind);
}

StatusCode TARMOClientMessageParse(ClientSlot* c) {
  constexpr const char* kFn = kParseFn;
  uint32_t awaiting = 0, fieldSize = 0, value = 0;
  if (c->RxCount < 1 ||
      RScNumAwaiting(&awaiting, &fieldSize, &value, c->RxBuf + 1, c->RxCount - 1) != ORBA_ST_COMPLETE) {
    return ORBA_ST_NOTHING;
  }
  if (value == 0) {
    // The next byte, if any, belongs to the next frame, not to this one.
    if (ComplaintLogged(c, Complaint::NoFunction)) ORBA_LOG(ORBA_LOG_ERROR, "%s: Frame without Functioncode", kFn);
    return ORBA_ST_PROTOCOL;
  }
  if (1 + fieldSize >= c->RxCount) return ORBA_ST_NOTHING;
  const uint8_t code = c->RxBuf[1 + fieldSize];
  if (code == FC03_CTL_AUTH_CHALLENGE) {
    if (ComplaintLogged(c, Complaint::Obsolete)) {
      ORBA_LOG(ORBA_LOG_WARNING, "%s: Obsolete FC03_CTL_AUTH_CHALLENGE used; Please use newer WENTO release", kFn);
    }
  } else if (code != FC83_CTL_AUTH_CHALLENGE) {
    if (ComplaintLogged(c, Complaint::UnknownFunction)) ORBA_LOG(ORBA_LOG_ERROR, "%s: Unknown Functioncode 0x%02x", kFn, code);
    return ORBA_ST_PROTOCOL;
  }
  if (value != kChallengeBytes + 1) {
    if (ComplaintLogged(c, Complaint::BadLength)) ORBA_LOG(ORBA_LOG_ERROR, "%s: FC83_CTL_AUTH_CHALLENGE: Bad length %u", kFn, value);
    return ORBA_ST_TOO_LONG;
  }
  uint8_t work[kChallengeBytes];
  std::memcpy(work, c->RxBuf + 2 + fieldSize, kChallengeBytes);
  for (size_t k = std::size(kAuthRemovalPositions); k-- > 0;) {
    ORBABitopShiftR(work, kChallengeBytes, kAuthRemovalPositions[k]);
  }
  // The answer leaves behind the data frames built before it, and wakes the
  // sender for them too; a broken stream ends the connection by itself.
  VTQHeader hdr{};
  (void)VTQAuthAnswerHeaderBuild(&hdr);
  (void)TARMOOutQueuePut(c, TARMOOutFrame{kFn, hdr.Bytes, hdr.Size, work, kAnswerBytes, false, false});
  return ORBA_ST_OK;
}
