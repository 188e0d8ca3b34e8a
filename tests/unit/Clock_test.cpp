// Clock_test.cpp -- the clock under the log: a failed frequency query is returned once per cache, never logged.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "LogCapture.h"
#include "SvcGuard.h"
#include "platform/Clock.h"
#include "platform/sys/SysErrno.h"
#include "platform/sys/SysTime.h"

namespace {

using tarmo_test::LogCaptureTest;

// A failed frequency query in the system's own error numbers.
#ifdef _WIN32
constexpr int kQueryError = 5;  // ERROR_ACCESS_DENIED
#else
constexpr int kQueryError = EIO;
#endif

int gFrequencyError = 0;
uint64_t gFrequency = 0;
int gFrequencyQueries = 0;
uint64_t gCounter = 0;

int FrequencyStub(uint64_t* f) {
  ++gFrequencyQueries;
  if (gFrequencyError != 0) {
    return gFrequencyError;
  }
  *f = gFrequency;
  return 0;
}
uint64_t CounterStub() { return gCounter; }

class ClockTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    gFrequencyError = 0;
    gFrequency = 1000;
    gFrequencyQueries = 0;
    gSysTimeSvc.CounterFrequencyGet = &FrequencyStub;
    gSysTimeSvc.CounterGet = &CounterStub;
    ORBATimFrequencyCachesReset();
  }
  void TearDown() override {
    ORBATimFrequencyCachesReset();
    LogCaptureTest::TearDown();
  }
  tarmo_test::SvcGuard<SysTimeServices> time_{gSysTimeSvc};
};

TEST_F(ClockTest, FailedQueryIsReturnedOncePerCacheAndNothingIsLogged) {
  struct Case {
    int Error;        // what the query returns
    uint64_t Ticks;   // the frequency it gives when it succeeds
    int Reported;     // what the first reading of each cache hands back
    uint64_t McMSec;  // the readings of counter 125
    uint32_t Tenths;
  };
  const Case cases[] = {
      {0, 1000, 0, 125, 1},
      {kQueryError, 1000, kQueryError, 12500, 125},  // 10 ticks per second from then on
      {0, 0, kSysErrInvalid, 12500, 125},             // no frequency is a failed query too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Error);
    ORBATimFrequencyCachesReset();
    gFrequencyError = c.Error;
    gFrequency = c.Ticks;
    gFrequencyQueries = 0;
    gCounter = 125;
    for (int reading = 0; reading < 2; ++reading) {
      SCOPED_TRACE(reading);
      int combError = -1;
      int tenthsError = -1;
      const ORBATimComb comb = ORBATimCombRead(&combError);
      const uint32_t tenths = ORBATimTenthsRead(&tenthsError);
      EXPECT_EQ(combError, reading == 0 ? c.Reported : 0);
      EXPECT_EQ(tenthsError, reading == 0 ? c.Reported : 0);
      EXPECT_TRUE(comb.Mc.IsSet);
      EXPECT_TRUE(comb.Rtc.IsSet);
      EXPECT_EQ(comb.Mc.MSec, c.McMSec);
      EXPECT_EQ(tenths, c.Tenths);
    }
    EXPECT_EQ(gFrequencyQueries, 2) << "each cache asks once";
  }
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
