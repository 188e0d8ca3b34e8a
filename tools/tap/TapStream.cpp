// TapStream.cpp -- the frame head checked byte by byte as it arrives, with the shared length decoder.
#include "TapStream.h"

#include <cstdio>

#include "protocol/VarNum.h"
#include "protocol/FrameScanner.h"

// Finds where the first frame in a receive buffer ends, or turns bytes that are no frame into
// printable text for a message. Neither function keeps state or consumes input, so after "more
// data" the caller asks again with the same front and more bytes behind it.
StatusCode TapStreamFrameFind(const uint8_t* bytes, uint32_t count, uint32_t* frameSize) {
  if (frameSize == nullptr || (bytes == nullptr && count > 0)) return ORBA_ST_BAD_PARAMETER;
  *frameSize = 0;
  if (count == 0) return ORBA_ST_MORE_DATA;
  if (bytes[0] != kVTQStartByte) return ORBA_ST_BAD_FRAME;
  uint32_t size = 0, length = 0;
  const StatusCode st = RScNumDecode(&size, &length, bytes + 1, count - 1);
  // This refusal is final, unlike an unfinished length, which the next line answers with a request
  // for more.
  if (st == ORBA_ST_NO_SPACE) return ORBA_ST_BAD_FRAME;
  if (st != ORBA_ST_COMPLETE) return ORBA_ST_MORE_DATA;
  if (length == 0 || length > kVTQRxAreaSize) return ORBA_ST_BAD_FRAME;
  // Start byte, length field and body: size 2 and length 300 give 1 + 2 + 300 = 303.
  const uint32_t total = 1 + size + length;
  if (count < total) return ORBA_ST_MORE_DATA;
  *frameSize = total;
  return ORBA_ST_COMPLETE;
}

std::string TapStreamBytesText(const uint8_t* bytes, uint32_t count) {
  std::string out = "\"";
  const uint32_t shown = count < kTapStreamShownMax ? count : kTapStreamShownMax;
  for (uint32_t i = 0; i < shown; ++i) {
    const uint8_t c = bytes[i];
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          char buf[8];
          // Always two hex digits: 7 becomes \x07.
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
  out += '"';
  if (shown < count) out += "...";
  return out;
}
