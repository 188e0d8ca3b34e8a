// VarNum.cpp -- compile-time checks of the variable-length number against the protocol's byte forms.
#include "protocol/VarNum.h"

#include <array>

namespace {

[[maybe_unused]] constexpr const char* kLogModule = "RScNum";

struct Encoded {
  StatusCode Result;
  uint32_t Size;
  std::array<uint8_t, kRScNumMaxSize> Bytes;
};

constexpr Encoded EncodeOf(uint32_t value) {
  Encoded e{};
  e.Result = RScNumEncode(e.Bytes.data(), &e.Size, value);
  return e;
}

constexpr bool DecodesTo(std::array<uint8_t, kRScNumMaxSize> bytes, uint32_t count, uint32_t size, uint32_t value) {
  uint32_t s = 0, v = 0;
  return RScNumDecode(&s, &v, bytes.data(), count) == ORBA_ST_COMPLETE && s == size && v == value;
}

// The boundaries where the size changes.
static_assert(EncodeOf(127).Size == 1 && EncodeOf(127).Bytes[0] == 0x7F);
static_assert(EncodeOf(128).Size == 2 && EncodeOf(128).Bytes[0] == 0x80 && EncodeOf(128).Bytes[1] == 0x80);
static_assert(EncodeOf(16384).Size == 3 && EncodeOf(16384).Bytes[0] == 0xC0 && EncodeOf(16384).Bytes[1] == 0x40 &&
              EncodeOf(16384).Bytes[2] == 0x00);
static_assert(EncodeOf(2097152).Size == 4 && EncodeOf(2097152).Bytes[0] == 0xE0 &&
              EncodeOf(2097152).Bytes[1] == 0x20 && EncodeOf(2097152).Bytes[2] == 0 && EncodeOf(2097152).Bytes[3] == 0);
static_assert(EncodeOf(kRScNumMaxValue + 1).Result == ORBA_ST_NO_SPACE);
// The largest data frame's length field.
static_assert(EncodeOf(65600).Size == 3 && EncodeOf(65600).Bytes[0] == 0xC1 && EncodeOf(65600).Bytes[1] == 0x00 &&
              EncodeOf(65600).Bytes[2] == 0x40);
// A longer form of a small value is accepted.
static_assert(DecodesTo({0x80, 0x05, 0, 0}, 2, 2, 5));
static_assert(DecodesTo({0xEF, 0xFF, 0xFF, 0xFF}, 4, 4, kRScNumMaxValue));

}  // namespace
