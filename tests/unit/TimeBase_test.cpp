// TimeBase_test.cpp -- counter conversions, frequency fallback, clamped differences, UTC offsets.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysTime.h"
#include "unit/SvcGuard.h"

namespace {

// A failed frequency query in the system's own error numbers.
#ifdef _WIN32
constexpr int kQueryError = 5;  // ERROR_ACCESS_DENIED
constexpr const char* kQueryErrorText = "Win32 error: 5|ERROR_ACCESS_DENIED";
#else
constexpr int kQueryError = EIO;
constexpr const char* kQueryErrorText = "Win32 Unix-compatible error: 5|EIO";
#endif

// Setting TZ and making the runtime read it again.
#ifdef _WIN32
void TzSet(const char* tz) {
  _putenv_s("TZ", tz);
  _tzset();
}
void TzUnset() {
  _putenv_s("TZ", "");
  _tzset();
}
int64_t TimeGm(struct tm* t) { return static_cast<int64_t>(_mkgmtime64(t)); }
#else
void TzSet(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}
void TzUnset() {
  unsetenv("TZ");
  tzset();
}
int64_t TimeGm(struct tm* t) { return static_cast<int64_t>(timegm(t)); }
#endif

std::vector<std::string> gLines;
std::vector<std::string> gEvents;
uint64_t gCounter = 0;
int gFrequencyError = 0;
int gFrequencyQueries = 0;
int64_t gWallSec = 0;
uint32_t gWallUSec = 0;

void ConsoleCollect(const char* line) { gLines.emplace_back(line); }
uint32_t EventCollect(const char* line, uint32_t) {
  gEvents.emplace_back(line);
  return 0;
}
int FrequencyStub(uint64_t* f) {
  ++gFrequencyQueries;
  if (gFrequencyError != 0) {
    return gFrequencyError;
  }
  *f = 1000000000ULL;
  return 0;
}
uint64_t CounterStub() { return gCounter; }
void WallClockStub(int64_t* sec, uint32_t* usec) {
  *sec = gWallSec;
  *usec = gWallUSec;
}

class ORBATimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLines.clear();
    gEvents.clear();
    gFrequencyError = 0;
    gFrequencyQueries = 0;
    ORBATimFrequencyCachesReset();
    ORBALogSinksReset();
    ORBALogSinksSet(&ConsoleCollect, &EventCollect);
  }
  void TearDown() override {
    ORBALogSinksReset();
    ORBATimFrequencyCachesReset();
  }
  static void CounterStubsInstall() {
    gSysTimeSvc.CounterFrequencyGet = &FrequencyStub;
    gSysTimeSvc.CounterGet = &CounterStub;
    gSysTimeSvc.WallClockGet = &WallClockStub;
  }
  tarmo_test::SvcGuard<SysTimeServices> time_{gSysTimeSvc};
};

TEST_F(ORBATimTest, CounterReadingsAsTenthsAndMilliseconds) {
  CounterStubsInstall();
  struct Case {
    uint64_t counterNs;
    uint32_t tenths;
    uint64_t ms;
  };
  constexpr uint64_t kTenthNs = 100000000ULL;
  const Case cases[] = {
      {0, 0, 0},
      {12500000000ULL, 125, 12500},
      {99999999ULL, 0, 99},                 // just below the first tenth
      {100000000ULL, 1, 100},
      {1999999999ULL, 19, 1999},
      {(1ULL << 32) * kTenthNs, 0, (1ULL << 32) * 100},  // the tenths wrap
      {((1ULL << 32) + 1) * kTenthNs, 1, ((1ULL << 32) + 1) * 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counterNs);
    gCounter = c.counterNs;
    EXPECT_EQ(ORBAOsWin32TenthsGet(), c.tenths);
    const ORBATimComb comb = ORBATimCombGet(0);
    EXPECT_TRUE(comb.Mc.IsSet);
    EXPECT_EQ(comb.Mc.MSec, c.ms);
  }
  // Each cache asked once for all these readings.
  EXPECT_EQ(gFrequencyQueries, 2);
  EXPECT_TRUE(gLines.empty());
}

TEST_F(ORBATimTest, FailedFrequencyQueryIsPrintedOnceAndTenTicksPerSecondUsed) {
  CounterStubsInstall();
  gFrequencyError = kQueryError;
  gCounter = 125;  // 12.5 s at 10 ticks per second

  ORBATimComb comb = ORBATimCombGet(0);
  EXPECT_EQ(comb.Mc.MSec, 12500u);
  ASSERT_EQ(gLines.size(), 1u);
  EXPECT_EQ(gLines[0], std::string("ORBATimCombGet(): QueryPerformanceFrequency() failed; ") + kQueryErrorText);
  ASSERT_EQ(gEvents.size(), 1u);

  EXPECT_EQ(ORBAOsWin32TenthsGet(), 125u);
  ASSERT_EQ(gLines.size(), 2u);
  EXPECT_EQ(gLines[1], std::string("ORBAOsWin32TenthsGet(): QueryPerformanceFrequency() failed; ") + kQueryErrorText);

  // Not repeated: both caches now hold 10.
  gCounter = 1234;
  comb = ORBATimCombGet(0);
  EXPECT_EQ(comb.Mc.MSec, 123400u);
  EXPECT_EQ(ORBAOsWin32TenthsGet(), 1234u);
  EXPECT_EQ(gLines.size(), 2u);
  EXPECT_EQ(gFrequencyQueries, 2);
}

TEST_F(ORBATimTest, WallClockFillsOnlyTheMillisecondBits) {
  CounterStubsInstall();
  gWallSec = 1614555000;
  gWallUSec = 999999;
  const ORBATimComb comb = ORBATimCombGet(0);
  EXPECT_TRUE(comb.Rtc.IsSet);
  EXPECT_EQ(comb.Rtc.Sec, 1614555000);
  EXPECT_EQ(comb.Rtc.MSec, 999u);
  EXPECT_EQ(comb.Rtc.USec, 999999u);
  EXPECT_EQ(comb.Rtc.MSecRest, 0u);
}

TEST_F(ORBATimTest, RealClocksGiveOrderedStamps) {
  // time() reads the coarse clock, which may lag the wall clock by a tick.
  auto wallSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = wallSeconds();
  const ORBATimComb a = ORBATimCombGet(0);
  const ORBATimComb b = ORBATimCombGet(0);
  const int64_t after = wallSeconds();
  for (const ORBATimComb* s : {&a, &b}) {
    EXPECT_TRUE(s->Rtc.IsSet);
    EXPECT_TRUE(s->Mc.IsSet);
    EXPECT_LE(s->Rtc.MSec, 999u);
    EXPECT_LE(s->Rtc.USec, 999999u);
    EXPECT_EQ(s->Rtc.MSec, s->Rtc.USec / 1000);
    EXPECT_EQ(s->Rtc.MSecRest, 0u);
    EXPECT_GE(s->Rtc.Sec, before);
    EXPECT_LE(s->Rtc.Sec, after);
  }
  const int32_t d = ORBATimMcDiff(0, &b.Mc, &a.Mc);
  EXPECT_GE(d, 0);
  EXPECT_EQ(ORBATimMcDiff(0, &a.Mc, &b.Mc), -d);
  // The tenths count the same clock as the stamp's monotonic part.
  const uint32_t tenths = ORBAOsWin32TenthsGet();
  EXPECT_GE(tenths, static_cast<uint32_t>(b.Mc.MSec / 100));
  EXPECT_TRUE(gLines.empty());
}

TEST_F(ORBATimTest, McDiffClampsAndReports) {
  struct Case {
    uint64_t younger;
    uint64_t older;
    int32_t result;
    const char* message;  // null: no line
  };
  const Case cases[] = {
      {5000, 1000, 4000, nullptr},
      {1000, 5000, -4000, nullptr},
      {2147484647ULL, 1000, 2147483647, nullptr},
      {2147484648ULL, 1000, 2147483647,
       "ORBATimMcDiff(): Overflow; 2147484648 -- 1000 +2147483648; Set to ORBA_INT32_MAX"},
      {1000, 2147484648ULL, -2147483647 - 1, nullptr},
      {1000, 2147484649ULL, -2147483647 - 1,
       "ORBATimMcDiff(): -Overflow; 1000 -- 2147484649 +-2147483649; Set to ORBA_INT32_MIN"},
  };
  const std::regex header(R"(\[ {17}ORBATimIx: *\d+; *\d+\.\d\]-\*ERROR\* (.*))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.younger);
    gLines.clear();
    const ORBATimMc y{c.younger, true};
    const ORBATimMc o{c.older, true};
    EXPECT_EQ(ORBATimMcDiff(0, &y, &o), c.result);
    if (c.message == nullptr) {
      EXPECT_TRUE(gLines.empty());
    } else {
      ASSERT_EQ(gLines.size(), 1u);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(gLines[0], m, header)) << gLines[0];
      EXPECT_EQ(m[1].str(), c.message);
    }
  }
}

TEST_F(ORBATimTest, McDiffOfUnsetPartsIsZero) {
  const ORBATimComb unset{};
  const ORBATimMc set{123456, true};
  struct Case {
    const ORBATimMc* younger;
    const ORBATimMc* older;
    const char* message;
  };
  const Case cases[] = {
      {&unset.Mc, &set, "ORBATimMcDiff(): Younger Monotonic Counter is NOT set"},
      {&set, &unset.Mc, "ORBATimMcDiff(): Older Monotonic Counter is NOT set"},
      {&unset.Mc, &unset.Mc, "ORBATimMcDiff(): Younger Monotonic Counter is NOT set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    gLines.clear();
    EXPECT_EQ(ORBATimMcDiff(0, c.younger, c.older), 0);
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_NE(gLines[0].find("ORBATimIx:"), std::string::npos);
    EXPECT_NE(gLines[0].find(std::string("]-*ERROR* ") + c.message), std::string::npos) << gLines[0];
  }
}

class ORBATimZoneTest : public ORBATimTest {
 protected:
  void SetUp() override {
    ORBATimTest::SetUp();
    const char* tz = getenv("TZ");
    if (tz != nullptr) {
      savedTz_ = tz;
    }
  }
  void TearDown() override {
    if (savedTz_) {
      TzSet(savedTz_->c_str());
    } else {
      TzUnset();
    }
    ORBATimTest::TearDown();
  }
  static void ZoneSet(const char* tz) { TzSet(tz); }
  static int64_t Utc(int year, int month, int day, int hour, int minute) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return TimeGm(&t);
  }
  static ORBATimComb Stamp(int64_t sec) {
    ORBATimComb s{};
    s.Rtc.Sec = sec;
    s.Rtc.IsSet = true;
    return s;
  }

 private:
  std::optional<std::string> savedTz_;
};

TEST_F(ORBATimZoneTest, UtcOffsetAcrossDayAndMonthEnds) {
  struct Case {
    const char* tz;
    int year, month, day, hour, minute;  // UTC
    int32_t offset;
  };
  const Case cases[] = {
      {"CET-1", 2021, 2, 28, 23, 30, 3600},    // local already on 1 March
      {"EST5", 2021, 3, 1, 2, 0, -18000},      // local still on 28 February
      {"CET-1", 2021, 2, 10, 23, 30, 3600},    // local on the next day
      {"EST5", 2021, 2, 11, 2, 0, -18000},     // local on the day before
      {"CET-1", 2021, 6, 15, 12, 0, 3600},     // same day
      {"EST5", 2021, 6, 15, 12, 0, -18000},
      {"UTC0", 2021, 6, 15, 12, 0, 0},
#ifndef _WIN32
      // Windows' runtime reads no daylight-saving rule from TZ (it takes the
      // system's zone, or fixed rules of its own).
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2021, 7, 1, 12, 0, 7200},  // summer time applies
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2021, 1, 1, 12, 0, 3600},
#endif
      {"IST-5:30", 2021, 1, 31, 20, 0, 19800},  // half hour, past a month end
      {"NZT-12", 2021, 12, 31, 13, 0, 43200},   // past a year end (Windows reads three-letter names only)
      {"HST10", 2021, 1, 1, 5, 0, -36000},      // before a year end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.month) + "/" + std::to_string(c.day));
    ZoneSet(c.tz);
    const ORBATimComb s = Stamp(Utc(c.year, c.month, c.day, c.hour, c.minute));
    EXPECT_EQ(ORBATimRtcUtcOffsetGet(&s), c.offset);
  }
  EXPECT_TRUE(gLines.empty());
}

TEST_F(ORBATimZoneTest, BrokenDownTimesFollowTz) {
  ZoneSet("CET-1");
  const int64_t sec = Utc(2021, 2, 28, 23, 30);
  struct tm l {};
  struct tm g {};
  ASSERT_EQ(ORBAOsLocaltime_s(&l, &sec), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsGmtime_s(&g, &sec), ORBA_ST_OK);
  EXPECT_EQ(l.tm_mon, 2);
  EXPECT_EQ(l.tm_mday, 1);
  EXPECT_EQ(l.tm_hour, 0);
  EXPECT_EQ(g.tm_mon, 1);
  EXPECT_EQ(g.tm_mday, 28);
  EXPECT_EQ(g.tm_hour, 23);
  EXPECT_EQ(l.tm_min, 30);
  EXPECT_TRUE(gLines.empty());
}

TEST_F(ORBATimZoneTest, UnsetRtcGivesZero) {
  const ORBATimComb unset{};
  EXPECT_EQ(ORBATimRtcUtcOffsetGet(&unset), 0);
  ASSERT_EQ(gLines.size(), 1u);
  const std::regex form(R"(\[ {19}ORBATim: *\d+; *\d+\.\d\]-\*ERROR\* ORBATimRtcUtcOffsetGet\(\): RTC is NOT set)");
  EXPECT_TRUE(std::regex_match(gLines[0], form)) << gLines[0];
}

TEST_F(ORBATimZoneTest, ConversionFailuresAreLoggedAndGiveZero) {
  // Beyond its range the runtime reports EOVERFLOW, Windows' runtime EINVAL.
  const std::regex gmFailed(
      R"(\[ {20}ORBAOs: *\d+; *\d+\.\d\]-\*ERROR\* ORBAOsGmtime_s\(\): gmtime_s\(\) failed; )"
#ifdef _WIN32
      R"(Win32 Unix-compatible error: 22\|EINVAL)");
#else
      R"(Win32 Unix-compatible error: 132\|EOVERFLOW)");
#endif
  const std::regex offsetGm(
      R"(\[ {19}ORBATim: *\d+; *\d+\.\d\]-\*ERROR\* ORBATimRtcUtcOffsetGet\(\): ORBAOsGmtime_s\(\) failed; -11)");

  // Seconds beyond any representable year.
  const ORBATimComb far = Stamp(INT64_MAX);
  EXPECT_EQ(ORBATimRtcUtcOffsetGet(&far), 0);
  ASSERT_EQ(gLines.size(), 2u);
  EXPECT_TRUE(std::regex_match(gLines[0], gmFailed)) << gLines[0];
  EXPECT_TRUE(std::regex_match(gLines[1], offsetGm)) << gLines[1];

#ifndef _WIN32
  // The last second UTC can show, seen from a zone east of Greenwich, is out of range locally.
  int64_t lo = 0;
  int64_t hi = INT64_C(1) << 62;
  while (lo + 1 < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const time_t t = static_cast<time_t>(mid);
    struct tm g {};
    (gmtime_r(&t, &g) != nullptr ? lo : hi) = mid;
  }
  ZoneSet("ABC-14");
  gLines.clear();
  const ORBATimComb edge = Stamp(lo);
  EXPECT_EQ(ORBATimRtcUtcOffsetGet(&edge), 0);
  ASSERT_EQ(gLines.size(), 2u);
  EXPECT_NE(gLines[0].find("]-*ERROR* ORBAOsLocaltime_s(): localtime_s() failed; Win32 Unix-compatible error: 132|EOVERFLOW"),
            std::string::npos)
      << gLines[0];
  EXPECT_NE(gLines[1].find("]-*ERROR* ORBATimRtcUtcOffsetGet(): ORBAOsLocaltime_s() failed; -11"), std::string::npos)
      << gLines[1];
#endif  // Windows' runtime shows the local time of its last UTC second

  // An absent seconds value is an invalid argument.
  gLines.clear();
  struct tm out {};
  EXPECT_EQ(ORBAOsGmtime_s(&out, nullptr), ORBA_ST_OS_ERROR);
  EXPECT_EQ(ORBAOsLocaltime_s(&out, nullptr), ORBA_ST_OS_ERROR);
  ASSERT_EQ(gLines.size(), 2u);
  EXPECT_NE(gLines[0].find("ORBAOsGmtime_s(): gmtime_s() failed; Win32 Unix-compatible error: 22|EINVAL"),
            std::string::npos);
  EXPECT_NE(gLines[1].find("ORBAOsLocaltime_s(): localtime_s() failed; Win32 Unix-compatible error: 22|EINVAL"),
            std::string::npos);
}

}  // namespace
