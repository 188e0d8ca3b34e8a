// fuzz_number_reader.cpp -- the cursor-based number reader and blank skipper against the C library's strtoll.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "platform/TextUtil.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarmo_fuzz::LoggingMute();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: the base, bad ones (0, 1, 37 and up) included.
  const int base = data[0] % 40;
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  const char* const start = text.data();
  const char* const end = start + text.size() - 1;

  // Blank skipper: stops on the first character that is neither space nor tab.
  const char* p = start;
  const bool found = ORBAOsStringWhitespaceSkip(&p, end);
  const char* q = start;
  while (q < end && (*q == ' ' || *q == '\t')) ++q;
  FUZZ_CHECK(p == q && found == (q < end));

  int32_t value = 0x5A5A5A5A;
  const char* cursor = start;
  const StatusCode r = ORBAOsStringLongConv(&value, &cursor, base);
  if (base < 2 || base > 36) {
    FUZZ_CHECK(r == ORBA_ST_BAD_PARAMETER && cursor == start && value == 0x5A5A5A5A);
    return 0;
  }
  char* stop = nullptr;
  errno = 0;
  const long long ref = std::strtoll(start, &stop, base);
  const bool rangeError = errno == ERANGE || ref > INT32_MAX || ref < INT32_MIN;
  if (stop == start) {
    FUZZ_CHECK(r == ORBA_ST_SYNTAX && cursor == start && value == 0x5A5A5A5A);
  } else if (rangeError) {
    FUZZ_CHECK(r == ORBA_ST_INVALID && cursor == stop);
    FUZZ_CHECK(value == (ref < 0 ? INT32_MIN : INT32_MAX));
  } else {
    FUZZ_CHECK(r == ORBA_ST_OK && cursor == stop && value == ref);
  }
  FUZZ_CHECK(cursor >= start && cursor <= end);
  return 0;
}
