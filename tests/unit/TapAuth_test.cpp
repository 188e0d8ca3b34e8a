// TapAuth_test.cpp -- tarmo-tap's expected answers agree with the server's bit removal, bit by bit and on random challenges.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "TapAuth.h"
#include "protocol/FrameScanner.h"
#include "server/Server.h"

namespace {

using Challenge = std::array<uint8_t, kVTQChallengeSize>;
using Answer = std::array<uint8_t, kVTQAnswerSize>;

// What the server sends back: its in-place removals from the highest position down.
Answer ServerAnswer(const Challenge& c) {
  // Works on a copy, since the removals change the bytes in place.
  Challenge work = c;
  // Removing a bit moves all higher bits down by one, so going from the highest position down
  // keeps the remaining positions valid. With positions 5 and 9, removing 5 first would move the
  // bit from 9 to 8. The test of k before the decrement lets the unsigned counter stop at 0
  // without wrapping.
  for (size_t k = std::size(kTapAuthRemovalPositions); k-- > 0;) {
    ORBABitopShiftR(work.data(), kVTQChallengeSize, kTapAuthRemovalPositions[k]);
  }
  Answer a{};
  // Eight removals leave 256 of the 264 bits, which fill the answer's bytes from the start; the
  // tail of the work array is dropped.
  std::memcpy(a.data(), work.data(), a.size());
  return a;
}

// Uses EXPECT because a function with a return value can't contain ASSERT. After a failed call the
// test goes on with whatever the answer then holds.
Answer TapAnswer(const Challenge& c) {
  Answer a{};
  EXPECT_EQ(TapAuthExpectedAnswer(c.data(), a.data()), ORBA_ST_OK);
  return a;
}

// Every single set bit either disappears (a removal position) or moves down
// by the number of removal positions below it.
TEST(TapAuth, EachChallengeBitLandsWhereTheRemovalsPutIt) {
  // The expected place is worked out here without either implementation, so an error common to
  // both would still be found. Bits count from the lowest bit of byte 0: bit 12 is mask 0x10 in
  // byte 1. If positions 3 and 10 were removed, it would land on 10, mask 0x04 in byte 1.
  for (uint32_t n = 0; n < 8 * kVTQChallengeSize; ++n) {
    Challenge c{};
    c[n / 8] = static_cast<uint8_t>(1u << (n % 8));
    uint32_t below = 0;
    bool removed = false;
    for (uint32_t p : kTapAuthRemovalPositions) {
      if (p < n) ++below;
      if (p == n) removed = true;
    }
    Answer expected{};
    if (!removed) {
      const uint32_t m = n - below;
      expected[m / 8] = static_cast<uint8_t>(1u << (m % 8));
    }
    EXPECT_EQ(TapAnswer(c), expected) << "challenge bit " << n;
    EXPECT_EQ(ServerAnswer(c), expected) << "server, challenge bit " << n;
  }
}

TEST(TapAuth, AgreesWithTheServerOnPatternsAndRandomChallenges) {
  std::vector<Challenge> cases;
  Challenge ones;
  ones.fill(0xFF);
  cases.push_back(ones);
  cases.push_back(Challenge{});
  Challenge alt;
  alt.fill(0xA5);
  cases.push_back(alt);
  // The fixed seed gives the same 500 challenges on each run, so a failure can be repeated.
  std::mt19937 rng(1793);
  for (int i = 0; i < 500; ++i) {
    Challenge c;
    for (uint8_t& b : c) b = static_cast<uint8_t>(rng());
    cases.push_back(c);
  }
  for (const Challenge& c : cases) EXPECT_EQ(TapAnswer(c), ServerAnswer(c));
  Answer allOnes;
  allOnes.fill(0xFF);
  EXPECT_EQ(TapAnswer(ones), allOnes) << "256 bits remain of 264 set bits";
}

// 0x22 is 34, one more than the 33 challenge bytes. The server's own scanner has to take the frame
// as complete and consume all of it, so nothing may be missing or left over.
TEST(TapAuth, ChallengeFrameIsOneWholeFrameWithFunctionCode83) {
  Challenge c{};
  int err = 0;
  ASSERT_EQ(TapAuthChallengeFill(c.data(), &err), ORBA_ST_OK);
  uint8_t frame[kTapChallengeFrameSize];
  ASSERT_EQ(TapAuthChallengeFrameBuild(c.data(), frame), ORBA_ST_OK);
  EXPECT_EQ(frame[0], 0x68);
  EXPECT_EQ(frame[1], 0x22);
  EXPECT_EQ(frame[2], 0x83);
  EXPECT_EQ(std::memcmp(frame + 3, c.data(), c.size()), 0);
  uint32_t consumed = 0;
  EXPECT_EQ(RVTQContainsFrm(&consumed, frame, sizeof frame), ORBA_ST_COMPLETE);
  EXPECT_EQ(consumed, sizeof frame);
}

TEST(TapAuth, ChallengesAreFreshRandomBytes) {
  Challenge a{}, b{};
  int err = 0;
  ASSERT_EQ(TapAuthChallengeFill(a.data(), &err), ORBA_ST_OK);
  ASSERT_EQ(TapAuthChallengeFill(b.data(), &err), ORBA_ST_OK);
  EXPECT_NE(a, b);  // equal only with probability 2^-264
  EXPECT_EQ(TapAuthChallengeFill(nullptr, &err), ORBA_ST_BAD_PARAMETER);
  EXPECT_EQ(TapAuthChallengeFill(a.data(), nullptr), ORBA_ST_BAD_PARAMETER);
  EXPECT_EQ(TapAuthExpectedAnswer(a.data(), nullptr), ORBA_ST_BAD_PARAMETER);
}

}  // namespace
