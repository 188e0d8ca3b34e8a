// RefusalLog_test.cpp -- refused peers are reported once per 10 s each, with the count of refusals; ten lines per 10 s overall, the rest summed up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/RefusalLog.h"

namespace {

ORBAOsCommIpPrefixAddr Addr(const char* text) {
  ORBAOsCommIpPrefixAddr a{};
  EXPECT_EQ(ORBAOsCommIpPrefixAddrParse(&a, text, std::strlen(text)), ORBA_ST_OK) << text;
  return a;
}

TEST(TARMOServerRefusals, EachPeerIsReportedAtMostOnceInTenSecondsWithItsCount) {
  TARMORefusalLog log{};
  const ORBAOsCommIpPrefixAddr a = Addr("127.0.0.1");
  const ORBAOsCommIpPrefixAddr b = Addr("::1");
  struct Step {
    const ORBAOsCommIpPrefixAddr* peer;
    uint32_t tenths;
    uint32_t report;  // 0: counted only
  };
  const Step steps[] = {
      {&a, 1000, 1},  // first refusal: reported at once
      {&a, 1001, 0},
      {&b, 1002, 1},  // another peer has its own report
      {&a, 1050, 0},
      {&a, 1099, 0},
      {&a, 1100, 4},  // 10 s after the last report: the three counted ones and this one
      {&b, 1100, 0},
      {&a, 1150, 0},
      {&b, 1102, 2},
      {&a, 5000, 2},  // a long pause: the next refusal is reported with what was counted
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(TARMORefusalCount(&log, steps[i].peer, steps[i].tenths), steps[i].report);
  }
}

TEST(TARMOServerRefusals, CountsSurviveTheWrapOfTheTenthsCounter) {
  TARMORefusalLog log{};
  const ORBAOsCommIpPrefixAddr a = Addr("192.0.2.1");
  EXPECT_EQ(TARMORefusalCount(&log, &a, 0xFFFFFFF0u), 1u);
  EXPECT_EQ(TARMORefusalCount(&log, &a, 0x00000010u), 0u);  // 3.2 s later
  EXPECT_EQ(TARMORefusalCount(&log, &a, 0x00000054u), 2u);  // 10 s later
}

TEST(TARMOServerRefusals, ANewPeerInAFullTableTakesThePlaceReportedLongestAgo) {
  TARMORefusalLog log{};
  for (uint32_t i = 0; i < kTARMORefusalPeers; ++i) {
    const ORBAOsCommIpPrefixAddr p = Addr(("10.0.0." + std::to_string(i)).c_str());
    EXPECT_EQ(TARMORefusalCount(&log, &p, 100 + i), 1u);
  }
  const ORBAOsCommIpPrefixAddr oldest = Addr("10.0.0.0");
  const ORBAOsCommIpPrefixAddr second = Addr("10.0.0.1");
  const ORBAOsCommIpPrefixAddr newcomer = Addr("192.0.2.9");
  EXPECT_EQ(TARMORefusalCount(&log, &newcomer, 150), 1u);
  EXPECT_EQ(TARMORefusalCount(&log, &newcomer, 151), 0u);
  // The second oldest is still known and only counted; the oldest starts again.
  EXPECT_EQ(TARMORefusalCount(&log, &second, 152), 0u);
  EXPECT_EQ(TARMORefusalCount(&log, &oldest, 153), 1u);
}

}  // namespace

namespace {

TEST(TARMOServerRefusals, TheLineBudgetLetsTenLinesThroughPerWindowAndSumsUpTheRest) {
  TARMOLineBudget budget{};
  uint32_t heldBack = 0;
  for (uint32_t i = 0; i < kTARMOLineBudgetLines; ++i) {
    EXPECT_TRUE(TARMOLineBudgetTake(&budget, 1000 + i, &heldBack)) << i;
    EXPECT_EQ(heldBack, 0u);
  }
  for (uint32_t i = 0; i < 25; ++i) EXPECT_FALSE(TARMOLineBudgetTake(&budget, 1050, &heldBack));
  EXPECT_EQ(TARMOLineBudgetFlush(&budget, 1099), 0u) << "the window lasts";
  // The next window opens with the sum of the last one.
  EXPECT_TRUE(TARMOLineBudgetTake(&budget, 1100, &heldBack));
  EXPECT_EQ(heldBack, 25u);
  for (uint32_t i = 1; i < kTARMOLineBudgetLines; ++i) EXPECT_TRUE(TARMOLineBudgetTake(&budget, 1101, &heldBack));
  EXPECT_FALSE(TARMOLineBudgetTake(&budget, 1102, &heldBack));
  // A quiet moment after the window tells the rest; nothing is told twice.
  EXPECT_EQ(TARMOLineBudgetFlush(&budget, 1200), 1u);
  EXPECT_EQ(TARMOLineBudgetFlush(&budget, 1400), 0u);
  EXPECT_TRUE(TARMOLineBudgetTake(&budget, 1401, &heldBack));
  EXPECT_EQ(heldBack, 0u);
}

}  // namespace
