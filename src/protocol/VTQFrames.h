// VTQFrames.h -- building and reading the VTQ frames and opening messages, over plain byte arrays.
#pragma once

#include <cstdint>

#include "platform/Status.h"
#include "protocol/VarNum.h"
#include "protocol/FrameScanner.h"

// Function codes.
constexpr uint8_t FC01_CTL_ACK = 0x01;
constexpr uint8_t FC02_CTL_NACK = 0x02;
constexpr uint8_t FC03_CTL_AUTH_ANSWER = 0x03;     // server -> client
constexpr uint8_t FC03_CTL_AUTH_CHALLENGE = 0x03;  // client -> server, obsolete form
constexpr uint8_t FC04_CTL_DATE_N_TIME = 0x04;
constexpr uint8_t FC10_DATA_BUFFER = 0x10;
constexpr uint8_t FC83_CTL_AUTH_CHALLENGE = 0x83;

constexpr uint16_t kVTQNackCode = 1;
constexpr uint32_t kVTQChallengeSize = 33;
constexpr uint32_t kVTQAnswerSize = 32;
constexpr uint32_t kVTQChallengeLength = 1 + kVTQChallengeSize;  // L of a challenge frame
constexpr uint32_t kVTQAnswerLength = 1 + kVTQAnswerSize;        // L of an answer frame
constexpr uint32_t kVTQAckSize = 3;
constexpr uint32_t kVTQDateNTimeSize = 12;
constexpr uint32_t kVTQDataOverhead = 9;                        // function code, channel, stamp, kind
constexpr uint32_t kVTQDataMax = kVTQRxAreaSize - kVTQDataOverhead;  // 65,591 data bytes
// From version 5 on the stamp's fraction is a u32 of microseconds: two bytes more.
constexpr uint32_t kVTQDataOverheadUs = kVTQDataOverhead + 2;
constexpr uint32_t kVTQDataMaxUs = kVTQRxAreaSize - kVTQDataOverheadUs;  // 65,589 data bytes
constexpr uint32_t kVTQMicrosecondsMax = 999999;
constexpr uint32_t kVTQNackOverhead = 3;                        // function code and code word
// A whole data frame of the largest size: start byte, 3-byte length, L.
constexpr uint32_t kVTQFrameMax = 1 + 3 + kVTQRxAreaSize;
constexpr uint32_t kVTQApplicationPairSize = 2;
constexpr uint32_t kVTQConfigMin = 5;                // length field and text together
constexpr uint32_t kVTQConfigMax = kVTQRxAreaSize;

// Protocol versions served. Version 4 added the date/time frame after the ACK;
// version 5 carries microseconds in data frames and is otherwise version 4.
constexpr uint8_t kVTQVersionMin = 2;
constexpr uint8_t kVTQVersionDateNTime = 4;
constexpr uint8_t kVTQVersionMicroseconds = 5;
constexpr uint8_t kVTQVersionMax = 5;

constexpr uint8_t kVTQChannelFirst = 0x80;
constexpr uint8_t kVTQChannelSecond = 0x40;
constexpr uint8_t kVTQKindSerial = 0;
constexpr uint8_t kVTQKindPacket = 2;

// A frame head (or a whole small frame) built in place; sent as one piece,
// optionally followed by a payload the caller holds.
constexpr uint32_t kVTQHeaderMax = 16;  // version 5 data frame: 1 + 4 + 1 + 1 + 4 + 4 + 1
struct VTQHeader {
  uint32_t Size;
  uint8_t Bytes[kVTQHeaderMax];
};

namespace vtq_detail {
constexpr uint32_t PutBe(uint8_t* p, uint32_t value, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  return bytes;
}
constexpr uint32_t GetBe(const uint8_t* p, uint32_t bytes) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}
// Start byte, L as variable-length number, function code.
constexpr StatusCode Head(VTQHeader* h, uint32_t length, uint8_t functionCode) {
  h->Bytes[0] = kVTQStartByte;
  uint32_t n = 0;
  if (RScNumEncode(h->Bytes + 1, &n, length) != ORBA_ST_COMPLETE) return ORBA_ST_NO_SPACE;
  h->Bytes[1 + n] = functionCode;
  h->Size = 2 + n;
  return ORBA_ST_OK;
}
}  // namespace vtq_detail

// ---- Server side -----------------------------------------------------------

// 0x68 0x01 0x01. Always 0.
[[nodiscard]] constexpr StatusCode VTQAckBuild(VTQHeader* h) {
  return vtq_detail::Head(h, 1, FC01_CTL_ACK);
}

// NACK head: 0x68, L = textLength + 3, 0x02, 0x00 0x01; the text follows
// without terminator. -41 when the length cannot be encoded.
[[nodiscard]] constexpr StatusCode VTQNackHeaderBuild(VTQHeader* h, uint32_t textLength) {
  if (textLength > kRScNumMaxValue - kVTQNackOverhead) return ORBA_ST_NO_SPACE;
  const StatusCode st = vtq_detail::Head(h, textLength + kVTQNackOverhead, FC02_CTL_NACK);
  if (st != ORBA_ST_OK) return st;
  h->Size += vtq_detail::PutBe(h->Bytes + h->Size, kVTQNackCode, 2);
  return ORBA_ST_OK;
}

// The whole 12-byte date/time frame: seconds (low 32 bits of UTC seconds),
// milliseconds, and the UTC offset (local minus UTC, seconds) in 24 bits.
[[nodiscard]] constexpr StatusCode VTQDateNTimeBuild(VTQHeader* h, uint32_t seconds, uint16_t milliseconds,
                                                     int32_t utcOffset) {
  const StatusCode st = vtq_detail::Head(h, kVTQDateNTimeSize - 2, FC04_CTL_DATE_N_TIME);
  if (st != ORBA_ST_OK) return st;
  h->Size += vtq_detail::PutBe(h->Bytes + h->Size, seconds, 4);
  h->Size += vtq_detail::PutBe(h->Bytes + h->Size, milliseconds, 2);
  h->Size += vtq_detail::PutBe(h->Bytes + h->Size, static_cast<uint32_t>(utcOffset) & 0xFFFFFFu, 3);
  return ORBA_ST_OK;
}

// Data frame head: 0x68, L = dataLength + 9, 0x10, channel, seconds (4),
// milliseconds (2), kind; the data follows. -28 when dataLength + 9 exceeds
// 65,600.
[[nodiscard]] constexpr StatusCode VTQDataHeaderBuild(VTQHeader* h, uint8_t channel, uint8_t kind,
                                                      uint32_t seconds, uint16_t milliseconds,
                                                      uint32_t dataLength) {
  if (dataLength > kVTQDataMax) return ORBA_ST_TOO_LONG;
  const StatusCode st = vtq_detail::Head(h, dataLength + kVTQDataOverhead, FC10_DATA_BUFFER);
  if (st != ORBA_ST_OK) return st;
  h->Bytes[h->Size++] = channel;
  h->Size += vtq_detail::PutBe(h->Bytes + h->Size, seconds, 4);
  h->Size += vtq_detail::PutBe(h->Bytes + h->Size, milliseconds, 2);
  h->Bytes[h->Size++] = kind;
  return ORBA_ST_OK;
}

// Version 5 data frame head: 0x68, L = dataLength + 11, 0x10, channel,
// seconds (4), microseconds within the second (4), kind; the data follows.
// -28 when dataLength + 11 exceeds 65,600; -16 when microseconds is above 999,999.
[[nodiscard]] constexpr StatusCode VTQDataHeaderBuildUs(VTQHeader* h, uint8_t channel, uint8_t kind,
                                                        uint32_t seconds, uint32_t microseconds,
                                                        uint32_t dataLength) {
  if (dataLength > kVTQDataMaxUs) return ORBA_ST_TOO_LONG;
  if (microseconds > kVTQMicrosecondsMax) return ORBA_ST_INVALID;
  const StatusCode st = vtq_detail::Head(h, dataLength + kVTQDataOverheadUs, FC10_DATA_BUFFER);
  if (st != ORBA_ST_OK) return st;
  h->Bytes[h->Size++] = channel;
  h->Size += vtq_detail::PutBe(h->Bytes + h->Size, seconds, 4);
  h->Size += vtq_detail::PutBe(h->Bytes + h->Size, microseconds, 4);
  h->Bytes[h->Size++] = kind;
  return ORBA_ST_OK;
}

// Head of the answer to a challenge: 0x68 0x21 0x03; the 32 answer bytes follow.
[[nodiscard]] constexpr StatusCode VTQAuthAnswerHeaderBuild(VTQHeader* h) {
  return vtq_detail::Head(h, kVTQAnswerLength, FC03_CTL_AUTH_ANSWER);
}

// ---- Client side -----------------------------------------------------------

// 0x96 0x96 V T Q - and the version as two decimal digits. -16 above 99.
[[nodiscard]] constexpr StatusCode VTQIdentificationMessageBuild(uint8_t* out8, uint8_t version) {
  if (version > 99) return ORBA_ST_INVALID;
  for (uint32_t i = 0; i < sizeof kVTQIdentificationPrefix; ++i) out8[i] = kVTQIdentificationPrefix[i];
  out8[6] = static_cast<uint8_t>('0' + version / 10);
  out8[7] = static_cast<uint8_t>('0' + version % 10);
  return ORBA_ST_OK;
}

// Application and subapplication; a regular client sends 1/1.
[[nodiscard]] constexpr StatusCode VTQApplicationPairBuild(uint8_t* out2, uint8_t application,
                                                           uint8_t subapplication) {
  out2[0] = application;
  out2[1] = subapplication;
  return ORBA_ST_OK;
}

// Head of the configuration message: the text length as variable-length
// number (no start byte, no function code); the text follows. -28 when field
// and text together are outside 5 to 65,600 bytes.
[[nodiscard]] constexpr StatusCode VTQConfigurationHeaderBuild(VTQHeader* h, uint32_t textLength) {
  if (textLength > kVTQConfigMax) return ORBA_ST_TOO_LONG;
  uint32_t n = 0;
  if (RScNumEncode(h->Bytes, &n, textLength) != ORBA_ST_COMPLETE) return ORBA_ST_TOO_LONG;
  if (n + textLength < kVTQConfigMin || n + textLength > kVTQConfigMax) return ORBA_ST_TOO_LONG;
  h->Size = n;
  return ORBA_ST_OK;
}

// Head of an authentication challenge: 0x68 0x22 0x83 (or 0x03, the obsolete
// form); the 33 challenge bytes follow.
[[nodiscard]] constexpr StatusCode VTQChallengeHeaderBuild(VTQHeader* h, uint8_t functionCode) {
  return vtq_detail::Head(h, kVTQChallengeLength, functionCode);
}

// One whole frame, as RVTQContainsFrm hands it over, split into its parts.
struct VTQFrame {
  uint8_t FunctionCode;
  uint32_t Length;          // L: function code and payload
  const uint8_t* Payload;   // points into the frame
  uint32_t PayloadLength;   // L - 1
};

// 0 when frame holds exactly one frame (start byte, length field, L bytes);
// -17 otherwise. Reads only within frame[0 .. size).
[[nodiscard]] constexpr StatusCode VTQFrameSplit(VTQFrame* out, const uint8_t* frame, uint32_t size) {
  if (size < 3 || frame[0] != kVTQStartByte) return ORBA_ST_PROTOCOL;
  uint32_t n = 0, length = 0;
  if (RScNumDecode(&n, &length, frame + 1, size - 1) != ORBA_ST_COMPLETE) return ORBA_ST_PROTOCOL;
  if (length < 1 || static_cast<uint64_t>(1) + n + length != size) return ORBA_ST_PROTOCOL;
  out->FunctionCode = frame[1 + n];
  out->Length = length;
  out->Payload = frame + 2 + n;
  out->PayloadLength = length - 1;
  return ORBA_ST_OK;
}

// A NACK's code word and reason text (not terminated). -17 when it is none.
[[nodiscard]] constexpr StatusCode VTQNackParse(const VTQFrame* f, uint16_t* code, const uint8_t** text,
                                                uint32_t* textLength) {
  if (f->FunctionCode != FC02_CTL_NACK || f->PayloadLength < 2) return ORBA_ST_PROTOCOL;
  *code = static_cast<uint16_t>(vtq_detail::GetBe(f->Payload, 2));
  *text = f->Payload + 2;
  *textLength = f->PayloadLength - 2;
  return ORBA_ST_OK;
}

// The date/time announcement; the 24-bit offset comes back sign-extended.
[[nodiscard]] constexpr StatusCode VTQDateNTimeParse(const VTQFrame* f, uint32_t* seconds, uint16_t* milliseconds,
                                                     int32_t* utcOffset) {
  if (f->FunctionCode != FC04_CTL_DATE_N_TIME || f->PayloadLength != kVTQDateNTimeSize - 3) return ORBA_ST_PROTOCOL;
  *seconds = vtq_detail::GetBe(f->Payload, 4);
  *milliseconds = static_cast<uint16_t>(vtq_detail::GetBe(f->Payload + 4, 2));
  const uint32_t raw = vtq_detail::GetBe(f->Payload + 6, 3);
  *utcOffset = (raw & 0x800000u) ? static_cast<int32_t>(raw) - 0x1000000 : static_cast<int32_t>(raw);
  return ORBA_ST_OK;
}

struct VTQData {
  uint8_t Channel;
  uint8_t Kind;
  uint32_t Seconds;
  uint16_t Milliseconds;    // Microseconds / 1000
  uint32_t Microseconds;    // within the second; whole milliseconds before version 5
  const uint8_t* Data;      // points into the frame
  uint32_t DataLength;
};

// A data frame of the given protocol version: milliseconds up to version 4,
// microseconds from version 5 on (-17 for a fraction above 999,999 there).
[[nodiscard]] constexpr StatusCode VTQDataParseVersion(const VTQFrame* f, uint8_t version, VTQData* out) {
  const bool us = version >= kVTQVersionMicroseconds;
  const uint32_t overhead = us ? kVTQDataOverheadUs : kVTQDataOverhead;
  if (f->FunctionCode != FC10_DATA_BUFFER || f->PayloadLength < overhead - 1) return ORBA_ST_PROTOCOL;
  const uint32_t fractionSize = us ? 4 : 2;
  out->Channel = f->Payload[0];
  out->Seconds = vtq_detail::GetBe(f->Payload + 1, 4);
  const uint32_t fraction = vtq_detail::GetBe(f->Payload + 5, fractionSize);
  if (us && fraction > kVTQMicrosecondsMax) return ORBA_ST_PROTOCOL;
  out->Microseconds = us ? fraction : fraction * 1000u;
  out->Milliseconds = static_cast<uint16_t>(us ? fraction / 1000u : fraction);
  out->Kind = f->Payload[5 + fractionSize];
  out->Data = f->Payload + 6 + fractionSize;
  out->DataLength = f->PayloadLength - (overhead - 1);
  return ORBA_ST_OK;
}

// A data frame of versions 2 to 4.
[[nodiscard]] constexpr StatusCode VTQDataParse(const VTQFrame* f, VTQData* out) {
  return VTQDataParseVersion(f, kVTQVersionDateNTime, out);
}

// The 32 answer bytes of an answer frame.
[[nodiscard]] constexpr StatusCode VTQAuthAnswerParse(const VTQFrame* f, const uint8_t** answer) {
  if (f->FunctionCode != FC03_CTL_AUTH_ANSWER || f->PayloadLength != kVTQAnswerSize) return ORBA_ST_PROTOCOL;
  *answer = f->Payload;
  return ORBA_ST_OK;
}

static_assert(kVTQDataMax == 65591, "largest data payload of a frame");
static_assert(kVTQFrameMax == 65604, "largest whole data frame");
