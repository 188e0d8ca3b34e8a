// ConfigField.h -- the bounded field scan that the configuration-string parsers share.
#pragma once

#include <cstddef>
#include <cstdint>

// Why a field scan stopped.
enum class ConfigFieldStop : uint8_t {
  Delimiter,  // at a character the field does not take
  TextEnd,    // at the end of the text or at a NUL
  TooLong,    // at a character the field would take, past its bound
};

// One scanned field: its characters are copied to the caller's area.
struct ConfigField {
  size_t Length;         // characters taken, at most the bound
  const char* Next;      // the first character not taken
  ConfigFieldStop Stop;
};

// Takes the characters of [text, end) for which taken() holds, up to the
// first NUL and at most bound of them, into dst (bound + 1 characters) and
// ends them with a NUL. A field of exactly bound characters is not too long.
[[nodiscard]] ConfigField TARMOConfigFieldScan(const char* text, const char* end, bool (*taken)(char), char* dst,
                                               size_t bound);
