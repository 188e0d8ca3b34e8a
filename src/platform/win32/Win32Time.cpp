// Win32Time.cpp -- the performance counter, the system time and localtime_s/gmtime_s for the time base.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/sys/SysTime.h"

int SysTimeCounterFrequencyGet(uint64_t* ticksPerSecond) {
  LARGE_INTEGER f{};
  if (!QueryPerformanceFrequency(&f)) {
    return static_cast<int>(GetLastError());
  }
  if (f.QuadPart <= 0) {
    return ERROR_NOT_SUPPORTED;
  }
  *ticksPerSecond = static_cast<uint64_t>(f.QuadPart);
  return 0;
}

uint64_t SysTimeCounterGet() {
  LARGE_INTEGER c{};
  (void)QueryPerformanceCounter(&c);  // cannot fail from Windows XP on
  return static_cast<uint64_t>(c.QuadPart);
}

namespace {

// FILETIME counts 100 ns since 1601-01-01; the time base counts from 1970.
constexpr uint64_t kFiletimeTo1970 = 116444736000000000ULL;
constexpr uint64_t kFiletimePerSecond = 10000000ULL;
constexpr uint64_t kFiletimePerMicrosecond = 10ULL;

using SystemTimeFn = void(WINAPI*)(FILETIME*);

// GetSystemTimeAsFileTime moves in steps of the system tick (up to 15.6 ms),
// too coarse for stamps to the millisecond; its precise form (Windows 8 on)
// is taken where the system has it.
SystemTimeFn SystemTimeSourceFind() {
  HMODULE kernel32 = GetModuleHandleA("kernel32");
  FARPROC precise = kernel32 != nullptr ? GetProcAddress(kernel32, "GetSystemTimePreciseAsFileTime") : nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
  return precise != nullptr ? reinterpret_cast<SystemTimeFn>(precise) : &GetSystemTimeAsFileTime;
#pragma GCC diagnostic pop
}

// Looked up on first use; threads that race store the same function.
std::atomic<SystemTimeFn> gSystemTime{nullptr};

}  // namespace

void SysTimeWallClockGet(int64_t* seconds, uint32_t* microseconds) {
  SystemTimeFn fn = gSystemTime.load(std::memory_order_relaxed);
  if (fn == nullptr) {
    fn = SystemTimeSourceFind();
    gSystemTime.store(fn, std::memory_order_relaxed);
  }
  FILETIME ft{};
  fn(&ft);
  const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const int64_t since1970 = static_cast<int64_t>(t - kFiletimeTo1970);
  // Floor division: a clock set before 1970 still gives microseconds 0..999,999.
  int64_t sec = since1970 / static_cast<int64_t>(kFiletimePerSecond);
  int64_t rest = since1970 % static_cast<int64_t>(kFiletimePerSecond);
  if (rest < 0) {
    sec -= 1;
    rest += static_cast<int64_t>(kFiletimePerSecond);
  }
  *seconds = sec;
  *microseconds = static_cast<uint32_t>(static_cast<uint64_t>(rest) / kFiletimePerMicrosecond);
}

int SysTimeLocalBreakDown(int64_t seconds, struct tm* out) {
  if (out == nullptr) {
    return EINVAL;
  }
  // The runtime reads TZ only when asked to; do it so a changed TZ applies.
  // Reading it rewrites the runtime's zone globals, which the conversion of
  // another thread reads: one at a time.
  static std::mutex zoneLock;
  std::lock_guard<std::mutex> hold(zoneLock);
  _tzset();
  const __time64_t t = seconds;
  return _localtime64_s(out, &t);
}

int SysTimeUtcBreakDown(int64_t seconds, struct tm* out) {
  if (out == nullptr) {
    return EINVAL;
  }
  const __time64_t t = seconds;
  return _gmtime64_s(out, &t);
}
