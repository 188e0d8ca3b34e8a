// Time_test.cpp -- the time base on Windows: the performance counter and its frequency, the system time, localtime_s/gmtime_s.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/TimeBase.h"
#include "platform/sys/SysThread.h"
#include "platform/sys/SysTime.h"

namespace {

// Checks the platform's time services against the Windows calls they should agree with. Qpc and
// Qpf read the performance counter and its ticks per second directly, and SystemMs does the same
// for the wall clock. Where a reading moves with time, the service is called between two direct
// readings and must fall between them, so a slow machine only widens the bracket. The time zone
// tests change TZ, which belongs to the whole process, so their fixture saves and restores it.
int64_t Qpc() {
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

int64_t Qpf() {
  LARGE_INTEGER f{};
  QueryPerformanceFrequency(&f);
  return f.QuadPart;
}

TEST(Win32Time, FrequencyIsThePerformanceCounters) {
  uint64_t f = 0;
  ASSERT_EQ(kSysTimeSvcDefault.CounterFrequencyGet(&f), 0);
  EXPECT_EQ(f, static_cast<uint64_t>(Qpf()));
  EXPECT_GT(f, 1000u);  // finer than the milliseconds the stamps need
}

TEST(Win32Time, CounterIsThePerformanceCounterAndNeverGoesBack) {
  const int64_t before = Qpc();
  uint64_t last = kSysTimeSvcDefault.CounterGet();
  for (int i = 0; i < 100000; ++i) {
    const uint64_t now = kSysTimeSvcDefault.CounterGet();
    ASSERT_GE(now, last) << "reading " << i;
    last = now;
  }
  // Bracketing the last reading shows that the service returns the raw ticks, with no scaling or
  // offset of its own.
  EXPECT_GE(static_cast<int64_t>(last), before);
  EXPECT_LE(static_cast<int64_t>(last), Qpc());

  // A sleep of 20 ms moves it by at least 20 ms worth of ticks.
  const uint64_t start = kSysTimeSvcDefault.CounterGet();
  SysSleepMs(20);
  // One fiftieth of a second is 20 ms: at 10,000,000 ticks per second this asks for 200,000 ticks.
  EXPECT_GE(kSysTimeSvcDefault.CounterGet() - start, static_cast<uint64_t>(Qpf() / 50));
}

TEST(Win32Time, StampAndTenthsCountThePerformanceCounter) {
  ORBATimFrequencyCachesReset();
  const int64_t f = Qpf();
  const int64_t before = Qpc();
  const ORBATimComb comb = ORBATimCombGet(0);
  const uint32_t tenths = ORBAOsWin32TenthsGet();
  const int64_t after = Qpc();
  // Whole seconds and the remainder are converted apart, so a large count times 1000 cannot
  // overflow. With f = 10,000,000 and c = 25,000,000 this gives 2 * 1000 + 500 = 2500 ms.
  auto ms = [f](int64_t c) { return static_cast<uint64_t>((c / f) * 1000 + ((c % f) * 1000) / f); };
  ASSERT_TRUE(comb.Mc.IsSet);
  EXPECT_GE(comb.Mc.MSec, ms(before));
  EXPECT_LE(comb.Mc.MSec, ms(after));
  EXPECT_GE(tenths, static_cast<uint32_t>(ms(before) / 100));
  EXPECT_LE(tenths, static_cast<uint32_t>(ms(after) / 100));
}

// The system time in milliseconds since 1970, read by the test itself (in
// the precise form where the system has it, as the service does).
int64_t SystemMs() {
  using Fn = void(WINAPI*)(FILETIME*);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
  static const Fn precise =
      reinterpret_cast<Fn>(GetProcAddress(GetModuleHandleA("kernel32"), "GetSystemTimePreciseAsFileTime"));
#pragma GCC diagnostic pop
  FILETIME ft{};
  (precise != nullptr ? precise : &GetSystemTimeAsFileTime)(&ft);
  const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100 ns units from 1601; the subtraction moves the origin to 1970, and 10,000
  // units make a millisecond.
  return static_cast<int64_t>((t - 116444736000000000ULL) / 10000);
}

TEST(Win32Time, WallClockIsTheSystemTime) {
  const int64_t before = SystemMs();
  int64_t sec = 0;
  uint32_t usec = 0;
  kSysTimeSvcDefault.WallClockGet(&sec, &usec);
  const int64_t after = SystemMs();
  ASSERT_LE(usec, 999999u);
  // Microseconds are cut, not rounded, to match SystemMs; rounding up could put the result past
  // the later reading.
  const int64_t got = sec * 1000 + usec / 1000;
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
}

class Win32TimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz != nullptr ? tz : "";
  }
  // The runtime keeps the zone it parsed from TZ, so _tzset must follow the restored value.
  void TearDown() override {
    _putenv_s("TZ", saved_.c_str());
    _tzset();
  }
  std::string saved_;
};

TEST_F(Win32TimeZone, LocalTimeFollowsAChangedTz) {
  const int64_t sec = 1614555000;  // 2021-02-28 23:30 UTC
  struct tm l {};
  // The sign in TZ counts westward: CET-1 is one hour ahead of UTC, so 23:30 becomes 00:30 on 1
  // March. EST5 below is five hours behind, which gives 18:30 on 28 February.
  _putenv_s("TZ", "CET-1");
  ASSERT_EQ(SysTimeLocalBreakDown(sec, &l), 0);
  EXPECT_EQ(l.tm_mday, 1);
  EXPECT_EQ(l.tm_hour, 0);
  // No _tzset by the caller: the break-down reads TZ again itself.
  _putenv_s("TZ", "EST5");
  ASSERT_EQ(SysTimeLocalBreakDown(sec, &l), 0);
  EXPECT_EQ(l.tm_mday, 28);
  EXPECT_EQ(l.tm_hour, 18);

  struct tm g {};
  ASSERT_EQ(SysTimeUtcBreakDown(sec, &g), 0);
  // tm_year counts from 1900 and tm_mon from 0, so 121 and 1 mean February 2021.
  EXPECT_EQ(g.tm_year, 121);
  EXPECT_EQ(g.tm_mon, 1);
  EXPECT_EQ(g.tm_mday, 28);
  EXPECT_EQ(g.tm_hour, 23);
  EXPECT_EQ(g.tm_min, 30);
}

TEST_F(Win32TimeZone, OutOfRangeAndMissingArgumentsAreRuntimeErrors) {
  struct tm out {};
  EXPECT_EQ(SysTimeUtcBreakDown(INT64_MAX, &out), EINVAL);
  EXPECT_EQ(SysTimeLocalBreakDown(INT64_MAX, &out), EINVAL);
  EXPECT_EQ(SysTimeUtcBreakDown(-1, &out), EINVAL);  // before 1970: outside the runtime's range
  EXPECT_EQ(SysTimeUtcBreakDown(0, nullptr), EINVAL);
  EXPECT_EQ(SysTimeLocalBreakDown(0, nullptr), EINVAL);
}

}  // namespace
