// SysTime.h -- the platform's clocks and time conversions, behind a replaceable table.
#pragma once

#include <cstdint>
#include <ctime>

// The calls the time base makes; tests replace entries to feed counter values
// or to make a query fail.
struct SysTimeServices {
  // Ticks per second of the monotonic counter. Returns 0, or the platform's error number.
  int (*CounterFrequencyGet)(uint64_t* ticksPerSecond);
  // The monotonic counter's current tick count, in ticks of CounterFrequencyGet.
  uint64_t (*CounterGet)();
  // The UTC wall clock: seconds since 1970 and whole microseconds within the second.
  void (*WallClockGet)(int64_t* seconds, uint32_t* microseconds);
};

extern SysTimeServices gSysTimeSvc;                // the table in use
extern const SysTimeServices kSysTimeSvcDefault;  // the system's clocks

// The system's clocks, each platform's own; the portable clock (Clock.cpp)
// builds both tables from them. Others read them through gSysTimeSvc.
int SysTimeCounterFrequencyGet(uint64_t* ticksPerSecond);
uint64_t SysTimeCounterGet();
void SysTimeWallClockGet(int64_t* seconds, uint32_t* microseconds);

// Broken-down local time (TZ and daylight saving applied) or UTC of a seconds
// value. Returns 0, or the C runtime's errno value.
int SysTimeLocalBreakDown(int64_t seconds, struct tm* out);
int SysTimeUtcBreakDown(int64_t seconds, struct tm* out);
