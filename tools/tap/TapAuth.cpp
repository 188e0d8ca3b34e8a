// TapAuth.cpp -- expected answers are computed bit by bit, independently of the server's in-place shifting.
#include "TapAuth.h"

#include <cstring>

#include "TapSys.h"

namespace {

// Works out the answer a challenge must get, and makes challenges and their frames. The answer
// comes from walking the challenge from the lowest bit of byte 0 and copying each bit that is not
// at a removal position to the next free answer bit. The compile-time checks on the position table
// ensure that exactly 256 of 264 bits are kept, so the walk cannot run past the answer's 32 bytes.
constexpr bool PositionsValid() {
  for (uint32_t i = 1; i < 8; ++i) {
    if (kTapAuthRemovalPositions[i - 1] >= kTapAuthRemovalPositions[i]) return false;
  }
  return kTapAuthRemovalPositions[7] < 8 * kVTQChallengeSize;
}
static_assert(PositionsValid(), "eight distinct ascending bit numbers within the challenge");
static_assert(8 * kVTQChallengeSize - 8 == 8 * kVTQAnswerSize, "the answer is the challenge less eight bits");

bool Removed(uint32_t bit) {
  for (uint32_t p : kTapAuthRemovalPositions) {
    if (p == bit) return true;
  }
  return false;
}

}  // namespace

StatusCode TapAuthExpectedAnswer(const uint8_t* challenge33, uint8_t* answer32) {
  if (challenge33 == nullptr || answer32 == nullptr) return ORBA_ST_BAD_PARAMETER;
  // The loop only sets bits, so the answer has to start as zeros.
  std::memset(answer32, 0, kVTQAnswerSize);
  uint32_t out = 0;
  for (uint32_t bit = 0; bit < 8 * kVTQChallengeSize; ++bit) {
    if (Removed(bit)) continue;
    // Bit 3 is dropped, so bit 4 becomes answer bit 3. Bit 42 follows two dropped bits and becomes
    // answer bit 40, the lowest of byte 5.
    if ((challenge33[bit / 8] >> (bit % 8)) & 1u) answer32[out / 8] = static_cast<uint8_t>(answer32[out / 8] | (1u << (out % 8)));
    ++out;
  }
  return ORBA_ST_OK;
}

StatusCode TapAuthChallengeFill(uint8_t* challenge33, int* err) {
  if (challenge33 == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  return TapSysRandomFill(challenge33, kVTQChallengeSize, err);
}

StatusCode TapAuthChallengeFrameBuild(const uint8_t* challenge33, uint8_t* frame36) {
  if (challenge33 == nullptr || frame36 == nullptr) return ORBA_ST_BAD_PARAMETER;
  VTQHeader h{};
  const StatusCode st = VTQChallengeHeaderBuild(&h, FC83_CTL_AUTH_CHALLENGE);
  if (st != ORBA_ST_OK) return st;
  // Checked before copying, so a header of another size cannot push the challenge past the 36-byte
  // frame.
  if (h.Size + kVTQChallengeSize != kTapChallengeFrameSize) return ORBA_ST_PROTOCOL;
  std::memcpy(frame36, h.Bytes, h.Size);
  std::memcpy(frame36 + h.Size, challenge33, kVTQChallengeSize);
  return ORBA_ST_OK;
}
