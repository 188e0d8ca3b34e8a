// TapAuth.h -- the analyser's side of the authentication: challenges and the answer a genuine server gives.
#pragma once

#include <cstdint>

#include "platform/Status.h"
#include "protocol/VTQFrames.h"

// Bits the server removes from a challenge (bit n is bit n % 8 of byte n / 8).
// The server holds the same numbers; this copy stays on purpose, so the tool
// checks the server's answers independently of the server's own table.
constexpr uint32_t kTapAuthRemovalPositions[8] = {3, 41, 77, 120, 158, 199, 230, 262};

// The answer a genuine server gives: the challenge's 264 bits without the
// eight removal positions, in their received order, packed into 32 bytes.
[[nodiscard]] StatusCode TapAuthExpectedAnswer(const uint8_t* challenge33, uint8_t* answer32);

// 33 bytes from the system's random source; ORBA_ST_OS_ERROR with *err (TapSys.h) when it fails.
[[nodiscard]] StatusCode TapAuthChallengeFill(uint8_t* challenge33, int* err);

// The whole challenge frame (0x68 0x22 0x83 and the 33 bytes): 36 bytes.
constexpr uint32_t kTapChallengeFrameSize = 3 + kVTQChallengeSize;
[[nodiscard]] StatusCode TapAuthChallengeFrameBuild(const uint8_t* challenge33, uint8_t* frame36);
