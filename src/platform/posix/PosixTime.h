// PosixTime.h -- Linux clocks and time conversions behind a replaceable table.
#pragma once

#include <cstdint>
#include <ctime>

// The calls the time base makes; tests replace entries to feed counter values
// or to make a query fail.
struct PosixTimeServices {
  // Ticks per second of the monotonic counter. Returns 0, or an errno value.
  int (*CounterFrequencyGet)(uint64_t* ticksPerSecond);
  // The monotonic counter's current tick count (nanoseconds).
  uint64_t (*CounterGet)();
  // The UTC wall clock: seconds since 1970 and whole milliseconds.
  void (*WallClockGet)(int64_t* seconds, uint32_t* milliseconds);
};

extern PosixTimeServices PosixTimeSvc;
extern const PosixTimeServices kPosixTimeSvcDefault;

// Broken-down local time (TZ and daylight saving applied) or UTC of a seconds
// value. Returns 0, or an errno value.
int PosixTimeLocalBreakDown(int64_t seconds, struct tm* out);
int PosixTimeUtcBreakDown(int64_t seconds, struct tm* out);
