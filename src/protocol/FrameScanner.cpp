// FrameScanner.cpp -- compile-time checks of the identification message and the frame scanner.
#include "protocol/FrameScanner.h"

namespace {

// Runs the identification checks and the frame scanner on fixed bytes during compilation, so a
// broken case stops the build.
[[maybe_unused]] constexpr const char* kLogModule = "RVTQ";

constexpr uint8_t kIdent04[8] = {0x96, 0x96, 'V', 'T', 'Q', '-', '0', '4'};
constexpr uint8_t kIdent4x[8] = {0x96, 0x96, 'V', 'T', 'Q', '-', '4', 'x'};
static_assert(RVTQIdentificationMessageCheck(kIdent04, 8) && RVTQIdentificationMessageVersionGet(kIdent04, 8) == 4);
static_assert(RVTQIdentificationMessageCheck(kIdent4x, 8) && RVTQIdentificationMessageVersionGet(kIdent4x, 8) == 0);
static_assert(!RVTQIdentificationMessageCheck(kIdent04, 7) && RVTQIdentificationMessageVersionGet(kIdent04, 7) == 0);

// A wrong consumed count turns into ORBA_ST_FAILED, which the scanner itself never returns.
constexpr StatusCode ScanOf(const uint8_t* b, uint32_t n, uint32_t expectConsumed) {
  uint32_t c = 0xFFFFFFFFu;
  const StatusCode r = RVTQContainsFrm(&c, b, n);
  return c == expectConsumed ? r : ORBA_ST_FAILED;
}
constexpr uint8_t kGarbageThenAck[5] = {0x00, 0x00, 0x68, 0x01, 0x01};
// The ACK at index 2 is whole, but this scan consumes only the 2 bytes before it.
static_assert(ScanOf(kGarbageThenAck, 5, 2) == ORBA_ST_BAD_FRAME);
static_assert(ScanOf(kGarbageThenAck + 2, 3, 3) == ORBA_ST_COMPLETE);
constexpr uint8_t kShortData[3] = {0x68, 0x05, 0x10};
// L = 5 needs 1 + 1 + 5 = 7 bytes; 3 are there.
static_assert(ScanOf(kShortData, 3, 0) == ORBA_ST_MORE_DATA);

}  // namespace
