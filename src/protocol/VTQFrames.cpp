// VTQFrames.cpp -- compile-time checks of the frame builders against their fixed byte forms.
#include "protocol/VTQFrames.h"

namespace {

[[maybe_unused]] constexpr const char* kLogModule = "VTQFrames";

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
static_assert(NackOf(24).Bytes[1] == 0x1B);
static_assert(sizeof(VTQHeader::Bytes) >= 1 + kRScNumMaxSize + 1 + 1 + 4 + 2 + 1, "largest frame head fits");
static_assert(sizeof(VTQHeader::Bytes) >= kVTQDateNTimeSize, "date/time frame built whole");

}  // namespace
