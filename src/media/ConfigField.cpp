// ConfigField.cpp -- the bounded field scan that the configuration-string parsers share.
#include "media/ConfigField.h"

// Tests taken() before the bound, so with a bound of 3 "abc:" stops as Delimiter and "abcd" as
// TooLong; dst is NUL-terminated on every path, even for an empty field.
ConfigField TARMOConfigFieldScan(const char* text, const char* end, bool (*taken)(char), char* dst, size_t bound) {
  const char* p = text;
  size_t n = 0;
  ConfigFieldStop stop = ConfigFieldStop::TextEnd;
  while (p < end && *p != '\0') {
    if (!taken(*p)) {
      stop = ConfigFieldStop::Delimiter;
      break;
    }
    if (n == bound) {
      stop = ConfigFieldStop::TooLong;
      break;
    }
    dst[n++] = *p++;
  }
  dst[n] = '\0';
  return {n, p, stop};
}
