// fuzz_frame_scanner.cpp -- the frame scanner and the variable-length numbers over arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "protocol/FrameScanner.h"
#include "protocol/VTQFrames.h"
#include "protocol/VarNum.h"

namespace {

// The scanner as the protocol describes it, written plainly and independently,
// to compare results and consumed counts with.
int32_t ScanModel(uint32_t* consumed, const uint8_t* b, uint32_t len) {
  *consumed = 0;
  if (len <= 2) return -62;
  uint32_t examined = 0;
  for (uint32_t i = 0; i + 2 < len && i <= 65600; ++i) {
    ++examined;
    if (b[i] != 0x68) continue;
    const uint8_t b0 = b[i + 1];
    const uint32_t avail = len - i - 1;
    uint32_t size;
    if ((b0 & 0x80) == 0) size = 1;
    else if ((b0 & 0xC0) == 0x80) size = 2;
    else if ((b0 & 0xE0) == 0xC0) size = 3;
    else if ((b0 & 0xF0) == 0xE0) size = 4;
    else {
      *consumed = i + 1;
      return -1403;
    }
    if (avail < size) return -62;
    static const uint8_t kMask[] = {0, 0x7F, 0x3F, 0x1F, 0x0F};
    uint64_t value = b0 & kMask[size];
    for (uint32_t k = 1; k < size; ++k) value = value << 8 | b[i + 1 + k];
    const uint64_t frame = 1 + size + value;
    if (i + frame > len) return -62;
    if (i > 0) {
      *consumed = i;
      return -1403;
    }
    *consumed = static_cast<uint32_t>(frame);
    return 1;
  }
  if (examined > 32800) {
    *consumed = examined;
    return -1403;
  }
  return -62;
}

void NumbersCheck(const uint8_t* data, size_t size) {
  // Decoding any prefix never reads past it and agrees with the lead byte.
  for (uint32_t n = 0; n <= 5 && n <= size; ++n) {
    uint32_t awaiting = 99, sz = 99, value = 0xDEADBEEF;
    const StatusCode r = RScNumAwaiting(&awaiting, &sz, &value, data, n);
    if (n == 0) {
      FUZZ_CHECK(r == ORBA_ST_MORE_DATA && awaiting == 1);
      continue;
    }
    const uint32_t lead = RScNumSizeFromLead(data[0]);
    if (lead == 0) {
      FUZZ_CHECK(r == ORBA_ST_NO_SPACE && awaiting == 99 && sz == 99 && value == 0xDEADBEEF);
    } else if (n < lead) {
      FUZZ_CHECK(r == ORBA_ST_MORE_DATA && sz == lead && awaiting == lead - n);
    } else {
      FUZZ_CHECK(r == ORBA_ST_COMPLETE && sz == lead && awaiting == 0 && value <= kRScNumMaxValue);
      // The shortest form of the value decodes back to it.
      uint8_t enc[kRScNumMaxSize];
      uint32_t encSize = 0;
      FUZZ_CHECK(RScNumEncode(enc, &encSize, value) == ORBA_ST_COMPLETE);
      FUZZ_CHECK(encSize == RScNumSizeOf(value) && encSize <= lead);
      uint32_t s2 = 0, v2 = 0;
      FUZZ_CHECK(RScNumDecode(&s2, &v2, enc, encSize) == ORBA_ST_COMPLETE && s2 == encSize && v2 == value);
    }
  }
  // Encoding a 32-bit value from the input.
  if (size >= 4) {
    uint32_t v;
    std::memcpy(&v, data, 4);
    uint8_t enc[kRScNumMaxSize] = {0xAA, 0xAA, 0xAA, 0xAA};
    uint32_t encSize = 77;
    const StatusCode r = RScNumEncode(enc, &encSize, v);
    if (v > kRScNumMaxValue) {
      FUZZ_CHECK(r == ORBA_ST_NO_SPACE && encSize == 77 && enc[0] == 0xAA);
    } else {
      uint32_t s2 = 0, v2 = 0;
      FUZZ_CHECK(r == ORBA_ST_COMPLETE);
      FUZZ_CHECK(RScNumDecode(&s2, &v2, enc, encSize) == ORBA_ST_COMPLETE && s2 == encSize && v2 == v);
    }
  }
}

// A whole frame read as a data frame of each version: the parts it gives lie
// inside the frame and add up to it, and a frame rebuilt from them is the same.
void DataFrameCheck(const uint8_t* frame, uint32_t size) {
  VTQFrame f{};
  if (VTQFrameSplit(&f, frame, size) != ORBA_ST_OK) return;
  for (uint8_t version : {uint8_t{4}, kVTQVersionMicroseconds}) {
    VTQData d{};
    if (VTQDataParseVersion(&f, version, &d) != ORBA_ST_OK) continue;
    const bool us = version >= kVTQVersionMicroseconds;
    FUZZ_CHECK(d.Data >= f.Payload && d.Data + d.DataLength == f.Payload + f.PayloadLength);
    FUZZ_CHECK(d.DataLength + (us ? kVTQDataOverheadUs : kVTQDataOverhead) == f.Length);
    FUZZ_CHECK(!us || d.Microseconds <= kVTQMicrosecondsMax);
    FUZZ_CHECK(d.Milliseconds == d.Microseconds / 1000);
    VTQHeader h{};
    const StatusCode built = us ? VTQDataHeaderBuildUs(&h, d.Channel, d.Kind, d.Seconds, d.Microseconds, d.DataLength)
                                : VTQDataHeaderBuild(&h, d.Channel, d.Kind, d.Seconds, d.Milliseconds, d.DataLength);
    if (built != ORBA_ST_OK) {
      FUZZ_CHECK(d.DataLength > (us ? kVTQDataMaxUs : kVTQDataMax));
      continue;
    }
    // The scanner accepts long forms of the length field; the builder writes the shortest.
    const uint32_t headInFrame = size - d.DataLength;
    FUZZ_CHECK(h.Size <= headInFrame);
    FUZZ_CHECK(std::memcmp(h.Bytes + h.Size - (us ? 10 : 8), frame + headInFrame - (us ? 10 : 8), us ? 10 : 8) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarmo_fuzz::LoggingMute();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NumbersCheck(data, size);
  // The bytes in an exact-size heap copy, so a read past the end is caught.
  std::vector<uint8_t> buf(data, data + size);
  uint32_t offset = 0;
  // Consume the stream as the client service does: frames from the front,
  // dropped bytes removed, until the scanner waits for more.
  while (offset <= buf.size()) {
    const uint32_t len = static_cast<uint32_t>(buf.size() - offset);
    const uint8_t* view = buf.data() + offset;
    uint32_t consumed = 12345, expectConsumed = 0;
    const StatusCode r = RVTQContainsFrm(&consumed, view, len);
    const int32_t expect = ScanModel(&expectConsumed, view, len);
    FUZZ_CHECK(r == expect);
    FUZZ_CHECK(consumed == expectConsumed);
    FUZZ_CHECK(consumed <= len);
    if (r == ORBA_ST_MORE_DATA) {
      FUZZ_CHECK(consumed == 0);
      break;
    }
    FUZZ_CHECK(consumed > 0);
    if (r == ORBA_ST_COMPLETE) {
      FUZZ_CHECK(view[0] == kVTQStartByte);
      uint32_t fsize = 0, value = 0;
      FUZZ_CHECK(RScNumDecode(&fsize, &value, &view[1], len - 1) == ORBA_ST_COMPLETE);
      FUZZ_CHECK(consumed == 1 + fsize + value);
      DataFrameCheck(view, consumed);
    } else {
      FUZZ_CHECK(r == ORBA_ST_BAD_FRAME);
    }
    offset += consumed;
  }
  return 0;
}
