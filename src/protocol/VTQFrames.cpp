// VTQFrames.cpp -- compile-time checks of the frame builders against their fixed byte forms.
#include "protocol/VTQFrames.h"

namespace {

// Builds frame heads during compilation and compares their sizes and bytes with fixed values, so a
// changed layout stops the build.
[[maybe_unused]] constexpr const char* kLogModule = "VTQFrames";

// The status is dropped: a refused build leaves Size at 0, which the assertion on the size
// catches.
constexpr VTQHeader AckOf() {
  VTQHeader h{};
  static_cast<void>(VTQAckBuild(&h));
  return h;
}
constexpr VTQHeader NackOf(uint32_t textLength) {
  VTQHeader h{};
  static_cast<void>(VTQNackHeaderBuild(&h, textLength));
  return h;
}

static_assert(AckOf().Size == kVTQAckSize && AckOf().Bytes[0] == 0x68 && AckOf().Bytes[1] == 0x01 &&
              AckOf().Bytes[2] == 0x01);
static_assert(NackOf(0).Size == 5 && NackOf(0).Bytes[1] == 0x03 && NackOf(0).Bytes[2] == 0x02 &&
              NackOf(0).Bytes[3] == 0x00 && NackOf(0).Bytes[4] == 0x01);
// 24 + 3 = 27 = 0x1B: L counts the function code and code word besides the text.
static_assert(NackOf(24).Bytes[1] == 0x1B);
static_assert(sizeof(VTQHeader::Bytes) >= 1 + kRScNumMaxSize + 1 + 1 + 4 + 2 + 1, "largest frame head fits");
static_assert(sizeof(VTQHeader::Bytes) >= kVTQDateNTimeSize, "date/time frame built whole");
// Adds up to 16, all of Bytes, so this head leaves no spare room.
static_assert(sizeof(VTQHeader::Bytes) >= 1 + kRScNumMaxSize + 1 + 1 + 4 + 4 + 1, "largest version 5 head fits");

// Four different bytes in the seconds make a swapped byte order show.
constexpr VTQHeader DataUsOf(uint32_t microseconds, uint32_t dataLength) {
  VTQHeader h{};
  static_cast<void>(VTQDataHeaderBuildUs(&h, kVTQChannelSecond, kVTQKindPacket, 0x01020304u, microseconds, dataLength));
  return h;
}

// Version 5: 0x68, L = data + 11, 0x10, channel, seconds, microseconds (u32), kind.
static_assert(DataUsOf(999999, 1).Size == 13 && DataUsOf(999999, 1).Bytes[1] == 12 &&
              DataUsOf(999999, 1).Bytes[2] == 0x10 && DataUsOf(999999, 1).Bytes[3] == 0x40 &&
              DataUsOf(999999, 1).Bytes[4] == 0x01 && DataUsOf(999999, 1).Bytes[7] == 0x04 &&
              DataUsOf(999999, 1).Bytes[8] == 0x00 && DataUsOf(999999, 1).Bytes[9] == 0x0F &&
              DataUsOf(999999, 1).Bytes[10] == 0x42 && DataUsOf(999999, 1).Bytes[11] == 0x3F &&
              DataUsOf(999999, 1).Bytes[12] == kVTQKindPacket);
// 65,589 + 11 = 65,600; with one data byte more the builder returns ORBA_ST_TOO_LONG.
static_assert(kVTQDataMaxUs == 65589 && kVTQDataMaxUs + kVTQDataOverheadUs == kVTQRxAreaSize,
              "largest version 5 data payload");
// 65,600 is 0x010040; the size mark 0xC0 joins the top byte 0x01, giving 0xC1 0x00 0x40.
static_assert(DataUsOf(0, kVTQDataMaxUs).Bytes[1] == 0xC1 && DataUsOf(0, kVTQDataMaxUs).Bytes[3] == 0x40,
              "65,600 in three bytes");

}  // namespace
