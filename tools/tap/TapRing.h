// TapRing.h -- a recording split into files (-b duration, filesize, files): the file names and which files a ring keeps.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

#include "platform/Status.h"

constexpr uint32_t kTapRingSequenceDigits = 5;
constexpr uint64_t kTapRingBytesPerKb = 1000;  // filesize counts in kB of 1000 bytes

struct TapRingLimits {
  uint32_t DurationSec = 0;  // a new file after so many seconds; 0: no limit
  uint64_t FilesizeKb = 0;   // a new file once this many kB are written; 0: no limit
  uint32_t Files = 0;        // files kept, the oldest deleted; 0: all kept
};

[[nodiscard]] constexpr bool TapRingSplits(const TapRingLimits& l) { return l.DurationSec != 0 || l.FilesizeKb != 0; }
[[nodiscard]] constexpr bool TapRingActive(const TapRingLimits& l) { return TapRingSplits(l) || l.Files != 0; }

// Parses the value of one -b option ("duration:SEC", "filesize:KB",
// "files:N") into *limits. ORBA_ST_SYNTAX with *error set otherwise.
[[nodiscard]] StatusCode TapRingOptionParse(const std::string& value, TapRingLimits* limits, std::string* error);

// PREFIX_NNNNN_YYYYmmddHHMMSS.EXT of -w PREFIX.EXT (the extension is the part
// of the last path element after its last dot; none, no dot), for file
// number sequence (from 1) started at local time start.
std::string TapRingFileName(const std::string& path, uint32_t sequence, const struct tm& start);

// The files of one run: only names it made itself are ever deleted.
struct TapRing {
  TapRingLimits Limits;
  std::string Path;               // -w FILE
  uint32_t Sequence = 0;          // number of the current file
  std::deque<std::string> Kept;   // files of this run the ring may delete, oldest first; the last is the current one
  uint64_t OpenedAtMs = 0;        // monotonic time the current file was opened
};

// The current file is full: its duration has passed or its size is reached.
[[nodiscard]] bool TapRingDue(const TapRing& r, uint64_t nowMs, uint64_t bytesWritten);

// Takes the name of the next file (local time start, opened at nowMs) and
// says in *expired which file of this run falls out of the ring (empty: none).
std::string TapRingNext(TapRing* r, const struct tm& start, uint64_t nowMs, std::string* expired);
