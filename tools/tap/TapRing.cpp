// TapRing.cpp -- ring file names and bookkeeping, without system calls (the session opens and deletes the files).
#include "TapRing.h"

#include <cstdio>

namespace {

// Parses ring options and works out the names, changes and expiry of a series of capture files.
// TapRingOptionParse sets one limit per call; TapRingDue compares time and size with the limits,
// and TapRingNext moves on to the next file, returning its name and the one that has expired. The
// first file needs a call of TapRingNext without asking TapRingDue, which answers false while
// Sequence is 0.
struct RingKey {
  const char* Name;
  uint64_t Min;
  uint64_t Max;
  void (*Set)(TapRingLimits*, uint64_t);
};

// duration up to a year, filesize up to 2 TiB in kB, files up to the sequence's width.
constexpr RingKey kRingKeys[] = {
    {"duration", 1, 366u * 86400u, [](TapRingLimits* l, uint64_t n) { l->DurationSec = static_cast<uint32_t>(n); }},
    {"filesize", 1, 2199023255ull, [](TapRingLimits* l, uint64_t n) { l->FilesizeKb = n; }},
    {"files", 1, 99999, [](TapRingLimits* l, uint64_t n) { l->Files = static_cast<uint32_t>(n); }},
};

bool Decimal(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests whether v * 10 + d would exceed max without computing it, so nothing wraps. With max
    // 99999, v 9999 still takes a 9, while v 10000 takes no further digit. max must be at least 9,
    // or max - d would wrap.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

StatusCode TapRingOptionParse(const std::string& value, TapRingLimits* limits, std::string* error) {
  if (limits == nullptr || error == nullptr) return ORBA_ST_BAD_PARAMETER;
  const size_t colon = value.find(':');
  // Without a colon the whole text is the key and the number stays empty, so "files" alone fails
  // in Decimal and gets the message with that key's range.
  const std::string key = value.substr(0, colon);
  const std::string number = colon == std::string::npos ? std::string() : value.substr(colon + 1);
  for (const RingKey& k : kRingKeys) {
    if (key != k.Name) continue;
    uint64_t n = 0;
    if (!Decimal(number, k.Max, &n) || n < k.Min) {
      *error = "invalid ring buffer option '" + value + "' (" + k.Name + ": expected " + std::to_string(k.Min) +
               " to " + std::to_string(k.Max) + ")";
      return ORBA_ST_SYNTAX;
    }
    k.Set(limits, n);
    return ORBA_ST_OK;
  }
  *error = "invalid ring buffer option '" + value + "' (expected duration:SEC, filesize:KB or files:N)";
  return ORBA_ST_SYNTAX;
}

std::string TapRingFileName(const std::string& path, uint32_t sequence, const struct tm& start) {
  const size_t slash = path.find_last_of("/\\");
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  // A dot counts only in the last path component: in "cap.d/out" it lies at 3, before base 6, so
  // the name has no extension.
  const bool hasExt = dot != std::string::npos && dot >= base;
  const std::string prefix = hasExt ? path.substr(0, dot) : path;
  const std::string ext = hasExt ? path.substr(dot) : std::string();
  char middle[48];
  // The sequence is padded with zeros so that names sort in order; a number with more digits is
  // written in full.
  std::snprintf(middle, sizeof middle, "_%0*u_%04d%02d%02d%02d%02d%02d", static_cast<int>(kTapRingSequenceDigits),
                sequence, start.tm_year + 1900, start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min,
                start.tm_sec);
  return prefix + middle + ext;
}

bool TapRingDue(const TapRing& r, uint64_t nowMs, uint64_t bytesWritten) {
  if (r.Sequence == 0) return false;
  const TapRingLimits& l = r.Limits;
  // nowMs must not lie before OpenedAtMs, as the unsigned difference would wrap and look overdue.
  // The product is formed in 64 bits because a year in milliseconds exceeds 32.
  if (l.DurationSec != 0 && nowMs - r.OpenedAtMs >= static_cast<uint64_t>(l.DurationSec) * 1000u) return true;
  return l.FilesizeKb != 0 && bytesWritten >= l.FilesizeKb * kTapRingBytesPerKb;
}

std::string TapRingNext(TapRing* r, const struct tm& start, uint64_t nowMs, std::string* expired) {
  if (expired != nullptr) expired->clear();
  ++r->Sequence;
  r->OpenedAtMs = nowMs;
  std::string name = TapRingFileName(r->Path, r->Sequence, start);
  r->Kept.push_back(name);
  if (r->Limits.Files == 0) {
    // Nothing is deleted: only the current name is needed, and a recording
    // of months keeps no list of its files.
    if (r->Kept.size() > 1) r->Kept.pop_front();
  } else if (r->Kept.size() > r->Limits.Files) {
    // The list grows by one name per call, so at most one expires: with a limit of 3, the fourth
    // call hands back the first name and keeps 2 to 4.
    if (expired != nullptr) *expired = r->Kept.front();
    r->Kept.pop_front();
  }
  return name;
}
