// OutgoingFrames.cpp -- every frame to the client, built and put into the connection's queue; the send lock its sender sends under.
#include "server/Server.h"

#include <cstring>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/Threads.h"
#include "platform/TimeBase.h"
#include "protocol/VTQFrames.h"
#include "server/OutQueue.h"
#include "server/ServerInternal.h"

namespace {

constexpr const char* kLogModule = "TARMOServer";
constexpr int32_t kSendSemTenths = 50;          // 5 s for the send lock

}  // namespace

// A lock not had within 5 s is reported and returned.
StatusCode server_detail::SendLockTake(ClientSlot* c, const char* fn) {
  const StatusCode st = ORBAOsWin32SemTake(&c->SendSem, kSendSemTenths);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_WARNING, fn, st, "SEMTAKE()");
  }
  return st;
}

// Head and payload leave in one call under the lock SendLockTake took. A
// failed send breaks the stream: it is reported and the connection ends.
StatusCode server_detail::SendLockedThenGive(ClientSlot* c, const char* fn, const uint8_t* head,
                                             uint32_t headLen, const uint8_t* payload, uint32_t payloadLen) {
  const StatusCode st = ORBAOsCommIpSendRaw2(&c->Endpoint, head, headLen, payload, payloadLen);
  (void)ORBAOsWin32SemGive(&c->SendSem);
  if (st != ORBA_ST_OK) {
    c->SendFailed = 1;
    ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, fn, st, "OsCommIpSendRaw()");
  }
  return st;
}

namespace {

// One frame behind those put before it; it wakes the sender at once.
StatusCode FrameSend(ClientSlot* c, const char* fn, const uint8_t* hdr, uint32_t hdrLen,
                     const uint8_t* payload, uint32_t payloadLen) {
  return TARMOOutQueuePut(c, TARMOOutFrame{fn, hdr, hdrLen, payload, payloadLen, false, false});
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
  // The time is read as the frame is put: what was put before it leaves first.
  const ORBATimComb now = ORBATimCombGet(0);
  const int32_t offset = ORBATimRtcUtcOffsetGet(&now);
  VTQHeader frame{};
  (void)VTQDateNTimeBuild(&frame, static_cast<uint32_t>(now.Rtc.Sec), static_cast<uint16_t>(now.Rtc.MSec & 0x3FF),
                          offset);
  return FrameSend(c, "TARMOClientAnnounceDateNTime()", frame.Bytes, frame.Size, nullptr, 0);
}

namespace {

constexpr const char* kBufferSendFn = "TARMOClientBufferSend()";

// The data frame's head for the connection's version: milliseconds before
// version 5, microseconds from it on. False (logged) when the data is too large.
bool DataHeaderBuild(const ClientSlot* c, VTQHeader* hdr, uint8_t channel, uint8_t kind, uint32_t seconds,
                     uint16_t milliseconds, uint32_t microseconds, uint32_t length) {
  const bool us = c->Version >= kVTQVersionMicroseconds;
  const uint32_t overhead = us ? kVTQDataOverheadUs : kVTQDataOverhead;
  if (static_cast<uint64_t>(length) + overhead > kTARMOFrameBufferSize) {
    StrBufN<20> n;
    ORBAStrBufSize_tCat(&n.Buf, static_cast<size_t>(length) + overhead);
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Packet too large (%s>%u)", kBufferSendFn, n.c_str(), kTARMOFrameBufferSize);
    return false;
  }
  if (us) {
    const uint32_t fraction = microseconds > kVTQMicrosecondsMax ? kVTQMicrosecondsMax : microseconds;
    (void)VTQDataHeaderBuildUs(hdr, channel, kind, seconds, fraction, length);
  } else {
    (void)VTQDataHeaderBuild(hdr, channel, kind, seconds, milliseconds, length);
  }
  return true;
}

StatusCode DataFrameSend(ClientSlot* c, uint8_t channel, uint8_t kind, uint32_t seconds, uint16_t milliseconds,
                         uint32_t microseconds, const uint8_t* data, uint32_t length) {
  constexpr const char* kFn = kBufferSendFn;
  VTQHeader hdr{};
  if (!DataHeaderBuild(c, &hdr, channel, kind, seconds, milliseconds, microseconds, length)) {
    return ORBA_ST_TOO_LONG;
  }
  // The source's Data is overwritten by its next read: the queue copies the
  // frame. During a read pass it waits for more (TARMOClientTxFlush).
  if (c->Coalescing) ++c->GatherFrames;
  return TARMOOutQueuePut(c, TARMOOutFrame{kFn, hdr.Bytes, hdr.Size, data, length, true, c->Coalescing != 0});
}

}  // namespace

StatusCode TARMOClientBufferSend(ClientSlot* c, uint8_t channel, uint8_t kind, uint32_t seconds,
                                 uint32_t secondsHigh, uint16_t milliseconds, const uint8_t* data,
                                 uint32_t length) {
  (void)secondsHigh;  // not on the wire
  return DataFrameSend(c, channel, kind, seconds, milliseconds, static_cast<uint32_t>(milliseconds) * 1000u, data,
                       length);
}

StatusCode TARMOClientStampedSend(ClientSlot* c, TARMOSource* source, uint8_t channel, uint8_t kind,
                                  const ORBATimRtc& stamp, const uint8_t* data, uint32_t length) {
  const uint64_t sec = static_cast<uint64_t>(stamp.Sec);
  source->Seconds = static_cast<uint32_t>(sec & 0xFFFFFFFFu);
  source->SecondsHigh = static_cast<uint32_t>(sec >> 32);
  source->Milliseconds = static_cast<uint16_t>(stamp.MSec & 0x3FF);
  source->Microseconds = stamp.USec;
  return DataFrameSend(c, channel, kind, source->Seconds, source->Milliseconds, source->Microseconds, data, length);
}

StatusCode TARMOClientStampedPut(ClientSlot* c, TARMOSource* source, uint8_t channel, uint8_t kind,
                                 const ORBATimRtc& stamp, const uint8_t* data, uint32_t length, bool hold) {
  const uint64_t sec = static_cast<uint64_t>(stamp.Sec);
  source->Seconds = static_cast<uint32_t>(sec & 0xFFFFFFFFu);
  source->SecondsHigh = static_cast<uint32_t>(sec >> 32);
  source->Milliseconds = static_cast<uint16_t>(stamp.MSec & 0x3FF);
  source->Microseconds = stamp.USec;
  VTQHeader hdr{};
  if (!DataHeaderBuild(c, &hdr, channel, kind, source->Seconds, source->Milliseconds, source->Microseconds, length)) {
    return ORBA_ST_TOO_LONG;
  }
  // Coalescing belongs to the connection's own thread: the caller says whether to hold.
  return TARMOOutQueuePut(c, TARMOOutFrame{kBufferSendFn, hdr.Bytes, hdr.Size, data, length, true, hold});
}

StatusCode TARMOClientTxFlush(ClientSlot* c) { return TARMOOutQueueRelease(c); }
