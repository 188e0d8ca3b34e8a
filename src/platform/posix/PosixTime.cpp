// PosixTime.cpp -- CLOCK_MONOTONIC, CLOCK_REALTIME and localtime_r/gmtime_r for the time base.
#include "platform/sys/SysTime.h"

#include <cerrno>
#include <limits>
#include <time.h>

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000ULL;

bool FitsTimeT(int64_t seconds) {
  return seconds >= std::numeric_limits<time_t>::min() && seconds <= std::numeric_limits<time_t>::max();
}

}  // namespace

int SysTimeCounterFrequencyGet(uint64_t* ticksPerSecond) {
  // The counter is read in nanoseconds; the query only checks that the clock exists.
  struct timespec res {};
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0) {
    return errno;
  }
  *ticksPerSecond = kNanosecondsPerSecond;
  return 0;
}

uint64_t SysTimeCounterGet() {
  struct timespec ts {};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

void SysTimeWallClockGet(int64_t* seconds, uint32_t* microseconds) {
  struct timespec ts {};
  (void)clock_gettime(CLOCK_REALTIME, &ts);
  *seconds = static_cast<int64_t>(ts.tv_sec);
  *microseconds = static_cast<uint32_t>(ts.tv_nsec / 1000);
}

int SysTimeLocalBreakDown(int64_t seconds, struct tm* out) {
  if (out == nullptr) {
    return EINVAL;
  }
  if (!FitsTimeT(seconds)) {
    return EOVERFLOW;
  }
  // localtime_r need not read TZ itself; do it so a changed TZ applies.
  tzset();
  const time_t t = static_cast<time_t>(seconds);
  errno = 0;
  if (localtime_r(&t, out) == nullptr) {
    return errno != 0 ? errno : EOVERFLOW;
  }
  return 0;
}

int SysTimeUtcBreakDown(int64_t seconds, struct tm* out) {
  if (out == nullptr) {
    return EINVAL;
  }
  if (!FitsTimeT(seconds)) {
    return EOVERFLOW;
  }
  const time_t t = static_cast<time_t>(seconds);
  errno = 0;
  if (gmtime_r(&t, out) == nullptr) {
    return errno != 0 ? errno : EOVERFLOW;
  }
  return 0;
}
