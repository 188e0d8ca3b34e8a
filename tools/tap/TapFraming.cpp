// TapFraming.cpp -- frame ends of Modbus RTU and IEC 60870-5-101 found in a telegram's bytes.
#include "TapFraming.h"

#include <cinttypes>
#include <cstdio>

namespace {

struct FramingName {
  const char* Name;
  TapFraming Value;
};

constexpr FramingName kNames[] = {
    {"gap", TapFraming::Gap},
    {"modbus", TapFraming::Modbus},
    {"iec101", TapFraming::Iec101},
};

constexpr uint8_t kIecSingle = 0xE5;
constexpr uint8_t kIecFixedStart = 0x10;
constexpr uint8_t kIecVariableStart = 0x68;
constexpr uint8_t kIecEnd = 0x16;
constexpr uint32_t kModbusFixedAboveBaud = 19200;
constexpr uint32_t kModbusT15FixedUs = 750;
constexpr uint32_t kModbusT35FixedUs = 1750;

// One byte of the reflected CRC, shared by ModbusCheck and TapModbusCrc so the two cannot differ.
// From 0xFFFF, byte 0xFF gives 0xFF00; its eight low zero bits shift out without the polynomial
// and leave 0x00FF.
uint16_t CrcStep(uint16_t crc, uint8_t b) {
  crc ^= b;
  for (int i = 0; i < 8; ++i) crc = (crc & 1u) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : crc >> 1;
  return crc;
}

uint8_t Sum(const uint8_t* p, uint32_t n) {
  uint32_t s = 0;
  for (uint32_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint8_t>(s);
}

// One pass: after each byte, the CRC so far is compared with the two bytes behind it.
TapFrameState ModbusCheck(const uint8_t* p, uint32_t length, uint32_t* frameLength) {
  uint16_t crc = 0xFFFF;
  const uint32_t last = length < kTapModbusFrameMax ? length : kTapModbusFrameMax;
  // n counts the bytes under the CRC, so n + 2 is the candidate frame length and p[n + 1] stays
  // inside the data. With 8 bytes, n runs from 1 to 6.
  for (uint32_t n = 1; n + 2 <= last; ++n) {
    crc = CrcStep(crc, p[n - 1]);  // the CRC of p[0, n)
    if (n + 2 < kTapModbusFrameMin) continue;
    if ((crc & 0xFFu) == p[n] && (crc >> 8) == p[n + 1]) {
      *frameLength = n + 2;
      return TapFrameState::Complete;
    }
  }
  // Any bytes may begin a Modbus frame, so a missing match stays Partial until 256 bytes have gone
  // by without one.
  return length >= kTapModbusFrameMax ? TapFrameState::NotFrame : TapFrameState::Partial;
}

TapFrameState Iec101Check(const uint8_t* p, uint32_t length, uint32_t* frameLength) {
  if (length == 0) return TapFrameState::Partial;
  uint32_t size = 0;
  if (p[0] == kIecSingle) {
    *frameLength = 1;
    return TapFrameState::Complete;
  }
  if (p[0] == kIecFixedStart) {
    size = kTapIec101FixedSize;
    if (length < size) return TapFrameState::Partial;
    // In 10 49 01 4A 16 the checksum 0x4A is 0x49 + 0x01, the sum of C and A.
    if (p[4] != kIecEnd || p[3] != Sum(p + 1, 2)) return TapFrameState::NotFrame;
  } else if (p[0] == kIecVariableStart) {
    if (length < 4) return TapFrameState::Partial;
    if (p[1] != p[2] || p[3] != kIecVariableStart || p[1] == 0) return TapFrameState::NotFrame;
    // With L = 8 the size is 14: the sum runs over p[4] to p[11], the checksum is p[12] and the
    // end byte p[13].
    size = p[1] + kTapIec101VariableOverhead;
    if (length < size) return TapFrameState::Partial;
    if (p[size - 1] != kIecEnd || p[size - 2] != Sum(p + 4, p[1])) return TapFrameState::NotFrame;
  } else {
    return TapFrameState::NotFrame;
  }
  *frameLength = size;
  return TapFrameState::Complete;
}

// Three decimals of a millisecond.
std::string MsText(int64_t us) {
  char buf[40];
  const uint64_t a = us < 0 ? static_cast<uint64_t>(-us) : static_cast<uint64_t>(us);
  // The sign is printed apart from the number, because -500 us has a whole part of 0 and would
  // lose it: "-0.500 ms".
  std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%03" PRIu64 " ms", us < 0 ? "-" : "", a / 1000u, a % 1000u);
  return buf;
}

// Takes half character times to stay in integers and rounds up to whole microseconds: 1,041,667 ns
// and 7 halves give 3,645,834 ns, so 3646 us. The product is 64-bit, as 7 halves pass 32 bits from
// about 0.61 s a character.
uint32_t CharTimesUs(uint32_t charTimeNs, uint32_t halves) {
  return static_cast<uint32_t>((static_cast<uint64_t>(charTimeNs) * halves / 2u + 999u) / 1000u);
}

}  // namespace

StatusCode TapFramingParse(const std::string& name, TapFraming* out) {
  if (out == nullptr) return ORBA_ST_BAD_PARAMETER;
  for (const FramingName& n : kNames) {
    if (name == n.Name) {
      *out = n.Value;
      return ORBA_ST_OK;
    }
  }
  return ORBA_ST_SYNTAX;
}

uint16_t TapModbusCrc(const uint8_t* data, uint32_t length) {
  uint16_t crc = 0xFFFF;
  for (uint32_t i = 0; i < length; ++i) crc = CrcStep(crc, data[i]);
  return crc;
}

// *frameLength is written only with Complete. Gap gives NotFrame for any bytes, which leaves the
// end of the telegram to line silence.
TapFrameState TapFrameCheck(TapFraming f, const uint8_t* data, uint32_t length, uint32_t* frameLength) {
  if (frameLength == nullptr || (length > 0 && data == nullptr)) return TapFrameState::NotFrame;
  switch (f) {
    case TapFraming::Modbus: return ModbusCheck(data, length, frameLength);
    case TapFraming::Iec101: return Iec101Check(data, length, frameLength);
    case TapFraming::Gap: break;
  }
  return TapFrameState::NotFrame;
}

uint32_t TapModbusT15Us(uint32_t baud, uint32_t charTimeNs) {
  return baud > kModbusFixedAboveBaud ? kModbusT15FixedUs : CharTimesUs(charTimeNs, 3);
}

uint32_t TapModbusT35Us(uint32_t baud, uint32_t charTimeNs) {
  return baud > kModbusFixedAboveBaud ? kModbusT35FixedUs : CharTimesUs(charTimeNs, 7);
}

std::string TapModbusTimingComment(uint32_t baud, uint32_t charTimeNs, int64_t innerSilenceUs, bool haveLineGap,
                                   int64_t lineGapUs) {
  const int64_t t15 = TapModbusT15Us(baud, charTimeNs);
  const int64_t t35 = TapModbusT35Us(baud, charTimeNs);
  std::string text;
  // Both limits are strict: a silence of exactly t1.5 inside the frame, or of exactly t3.5 before
  // it, is no violation.
  if (innerSilenceUs > t15) {
    text = "Modbus RTU: silence of " + MsText(innerSilenceUs) + " inside the frame, longer than t1.5 (" + MsText(t15) +
           ")";
  }
  if (haveLineGap && lineGapUs < t35) {
    if (!text.empty()) text += "; ";
    text += "Modbus RTU: " + MsText(lineGapUs) + " after the line's previous frame, shorter than t3.5 (" +
            MsText(t35) + ")";
  }
  return text;
}
