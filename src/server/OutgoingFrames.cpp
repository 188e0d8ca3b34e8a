// OutgoingFrames.cpp -- every frame to the client: under the send lock, one call for header and payload; data frames collected during a read pass.
#include "server/Server.h"

#include <cstring>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/Threads.h"
#include "platform/TimeBase.h"
#include "protocol/VTQFrames.h"
#include "server/ServerInternal.h"

using server_detail::SendLockTake;
using server_detail::SendLockedThenGive;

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

// One frame under the send lock; header and payload leave in one call.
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
                                 const ORBATimRtc& stamp, const uint8_t* data, uint32_t length) {
  const uint64_t sec = static_cast<uint64_t>(stamp.Sec);
  source->Seconds = static_cast<uint32_t>(sec & 0xFFFFFFFFu);
  source->SecondsHigh = static_cast<uint32_t>(sec >> 32);
  source->Milliseconds = static_cast<uint16_t>(stamp.MSec & 0x3FF);
  source->Microseconds = stamp.USec;
  VTQHeader hdr{};
  if (!DataHeaderBuild(c, &hdr, channel, kind, source->Seconds, source->Milliseconds, source->Microseconds, length)) {
    return ORBA_ST_TOO_LONG;
  }
  if (c->SendFailed) return ORBA_ST_FAILED;
  const StatusCode st = SendLockTake(c, kBufferSendFn);
  if (st != ORBA_ST_OK) return st;
  return SendLockedThenGive(c, kBufferSendFn, hdr.Bytes, hdr.Size, data, length);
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
