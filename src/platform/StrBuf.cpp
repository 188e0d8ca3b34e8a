// StrBuf.cpp -- bounded text buffer appends, number and error texts; overflow is cut and reported to the log.
#include "platform/StrBuf.h"

#include <bit>

#include "platform/ErrorNames.h"
#include "platform/LogLevel.h"
#include "platform/sys/SysErrno.h"

namespace {

constexpr const char* kLogModule = "ORBAStrBuf";

// The log sets it before main; a test replaces it only while no other thread runs.
ORBAStrBufReporter gReporter = nullptr;

void Report(uint32_t level, uint32_t line, const char* format, ...)
    __attribute__((format(ORBA_PRINTF_FORMAT, 3, 4)));
void Report(uint32_t level, uint32_t line, const char* format, ...) {
  const ORBAStrBufReporter reporter = gReporter;
  if (reporter == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  reporter(level, kLogModule, line, format, args);
  va_end(args);
}

// This module's report with the line that makes it, as ORBA_LOG does elsewhere.
#define STRBUF_REPORT(level, ...) Report((level), __LINE__, __VA_ARGS__)

// Number texts inside this module's own messages.
constexpr uint32_t kNumberTextSize = 20;

constexpr char kHexDigits[] = "0123456789abcdef";

// Renders value in decimal into digits (most significant first); returns the count.
size_t DecimalRender(char* digits, uint64_t value) {
  char reversed[20];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) {
    digits[i] = reversed[n - 1 - i];
  }
  return n;
}

// The overflow warning of the truncating appends; the numbers are rendered with
// ORBAStrBufSize_tCat so every such report has the same form.
void OverflowReport(const char* opName, uint32_t size, size_t requested, const char* outcome) {
  StrBufN<kNumberTextSize> sizeText;
  StrBufN<kNumberTextSize> requestedText;
  ORBAStrBufSize_tCat(&sizeText.Buf, size);
  ORBAStrBufSize_tCat(&requestedText.Buf, requested);
  STRBUF_REPORT(ORBA_LOG_WARNING, "%s: Overflow: Size=%s, requested=%s; %s", opName, sizeText.c_str(),
                requestedText.c_str(), outcome);
}

// How many of n wanted characters may be appended; reports the truncation when
// not all of them fit. requested is what the report shows.
size_t RoomFor(StrBuf* b, const char* opName, size_t n, size_t requested) {
  if (n == 0) {
    return 0;
  }
  if (requested <= b->Size) {
    return n;
  }
  OverflowReport(opName, b->Size, requested, "truncated");
  return b->Size - b->Len;
}

// Appends the first n characters of text that the overflow check allows.
void TruncatingAppend(StrBuf* b, const char* opName, const char* text, size_t n) {
  size_t room = RoomFor(b, opName, n, static_cast<size_t>(b->Len) + n);
  if (room == 0) {
    return;
  }
  std::memcpy(b->Storage + b->Len, text, room);
  b->Len += static_cast<uint32_t>(room);
  b->Storage[b->Len] = '\0';
}

}  // namespace

ORBAStrBufReporter ORBAStrBufReporterSet(ORBAStrBufReporter reporter) {
  const ORBAStrBufReporter previous = gReporter;
  gReporter = reporter;
  return previous;
}

void ORBAStrBufCStrCatWLen(StrBuf* b, const char* bytes, size_t count) {
  TruncatingAppend(b, "ORBAStrBufCStrCatWLen()", bytes, count);
}

void ORBAStrBufCharCat(StrBuf* b, char c) {
  if (c == '\0') {
    STRBUF_REPORT(ORBA_LOG_WARNING, "%s: '\\0' concatenated, is null operation", "ORBAStrBufCharCat()");
    return;
  }
  if (b->Len + 1 > b->Size) {
    OverflowReport("ORBAStrBufCharCat()", b->Size, static_cast<size_t>(b->Len) + 1, "aborted");
    return;
  }
  b->Storage[b->Len++] = c;
  b->Storage[b->Len] = '\0';
}

void ORBAStrBufEscapedCat(StrBuf* b, const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    char piece[4];
    size_t n = 0;
    if (c >= 0x20 && c <= 0x7E) {
      piece[n++] = static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      piece[n++] = '\\';
      piece[n++] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    } else {
      piece[n++] = '\\';
      piece[n++] = 'x';
      piece[n++] = kHexDigits[c >> 4];
      piece[n++] = kHexDigits[c & 0xF];
    }
    if (static_cast<size_t>(b->Len) + n > b->Size) {
      OverflowReport("ORBAStrBufEscapedCat()", b->Size, static_cast<size_t>(b->Len) + n, "truncated");
      return;
    }
    std::memcpy(b->Storage + b->Len, piece, n);
    b->Len += static_cast<uint32_t>(n);
    b->Storage[b->Len] = '\0';
  }
}

const char* ORBAStrBufEscapedCStr(StrBuf* b, const char* text) {
  ORBAStrBufReset(b);
  ORBAStrBufEscapedCat(b, text, std::strlen(text));
  return b->Storage;
}

void ORBAStrBufSpacesCat(StrBuf* b, size_t count) {
  size_t room = RoomFor(b, "ORBAStrBufSpacesCat()", count, static_cast<size_t>(b->Len) + count);
  if (room == 0) {
    return;
  }
  std::memset(b->Storage + b->Len, ' ', room);
  b->Len += static_cast<uint32_t>(room);
  b->Storage[b->Len] = '\0';
}

void ORBAStrBufUDecCat(StrBuf* b, uint32_t value) {
  char digits[20];
  size_t n = DecimalRender(digits, value);
  TruncatingAppend(b, "ORBAStrBufUDecCat()", digits, n);
}

void ORBAStrBufSize_tCat(StrBuf* b, size_t value) {
  char digits[20];
  size_t n = DecimalRender(digits, value);
  size_t requested = static_cast<size_t>(b->Len) + n;
  size_t room = n;
  if (requested > b->Size) {
    // Formatted directly: reporting through this operation would recurse.
    STRBUF_REPORT(ORBA_LOG_WARNING, "%s: Overflow: Size=%u, requested=%zu; truncated",
                  "ORBAStrBufSize_tCat()", b->Size, requested);
    room = b->Size - b->Len;
  }
  if (room == 0) {
    return;
  }
  std::memcpy(b->Storage + b->Len, digits, room);
  b->Len += static_cast<uint32_t>(room);
  b->Storage[b->Len] = '\0';
}

void ORBAStrBufDecCat(StrBuf* b, int32_t value) {
  if (value < 0) {
    ORBAStrBufCharCat(b, '-');
    // Negate in unsigned arithmetic so the smallest value keeps its magnitude.
    ORBAStrBufUDecCat(b, 0u - static_cast<uint32_t>(value));
    return;
  }
  ORBAStrBufUDecCat(b, static_cast<uint32_t>(value));
}

void ORBAStrBufHexCat(StrBuf* b, uint32_t value, uint32_t digits) {
  size_t room = RoomFor(b, "ORBAStrBufHexCat()", digits, static_cast<size_t>(b->Len) + digits);
  // The most significant of the wanted digits come first; positions above the
  // value's eight digits are zeros.
  for (size_t i = 0; i < room; ++i) {
    uint32_t position = digits - 1 - static_cast<uint32_t>(i);
    uint32_t nibble = position < 8 ? (value >> (4 * position)) & 0xFu : 0u;
    b->Storage[b->Len++] = kHexDigits[nibble];
  }
  if (room != 0) {
    b->Storage[b->Len] = '\0';
  }
}

void ORBAStrBufPointerCat(StrBuf* b, uint32_t value) {
  ORBAStrBufCStrCat(b, "0x");
  ORBAStrBufHexCat(b, value, 8);
}

void ORBAStrBufLeftPad(StrBuf* b, uint32_t width, char fill) {
  if (b->Len >= width) {
    return;
  }
  size_t pad = RoomFor(b, "ORBAStrBufLeftPad()", width - b->Len, width);
  if (pad == 0) {
    return;
  }
  std::memmove(b->Storage + pad, b->Storage, b->Len);
  std::memset(b->Storage, fill, pad);
  b->Len += static_cast<uint32_t>(pad);
  b->Storage[b->Len] = '\0';
}

void ORBAStrBufBffrBeginCat(StrBuf* b, const uint8_t* bytes, size_t count) {
  if (count == 0) {
    return;
  }
  uint32_t freeChars = b->Size - b->Len;
  if (freeChars < 4) {
    STRBUF_REPORT(ORBA_LOG_ERROR, "%s: pStrBuf free size %u too small", "ORBAStrBufBffrBeginCat()", freeChars);
    return;
  }
  // Each byte takes "0x" and two digits, bytes are separated by one space.
  size_t shown = count;
  if (count > (static_cast<size_t>(freeChars) + 1) / 5) {
    if (freeChars < 7) {
      STRBUF_REPORT(ORBA_LOG_ERROR, "%s: pStrBuf free size %u too small", "ORBAStrBufBffrBeginCat()", freeChars);
      return;
    }
    shown = (freeChars - 4) / 5;
    if (shown == 0) {
      shown = 1;
    }
  }
  ORBAStrBufCStrCat(b, "0x");
  ORBAStrBufHexCat(b, bytes[0], 2);
  for (size_t i = 1; i < shown; ++i) {
    ORBAStrBufCStrCat(b, " 0x");
    ORBAStrBufHexCat(b, bytes[i], 2);
  }
  if (shown < count) {
    ORBAStrBufCStrCat(b, " ...");
  }
}

void ORBAStrBufWin32ErrorCat(StrBuf* b, uint32_t errorNumber) {
  ORBAStrBufCStrCat(b, "Win32 error: ");
  if (errorNumber < 0x80000000u) {
    ORBAStrBufUDecCat(b, errorNumber);
  } else {
    ORBAStrBufCStrCat(b, "0x");
    uint32_t digits = (31 - static_cast<uint32_t>(std::countl_zero(errorNumber))) / 4 + 1;
    ORBAStrBufHexCat(b, errorNumber, digits);
  }
  const char* name = ORBAOsWin32SymbolicErrorNameGet(errorNumber);
  if (name != nullptr) {
    ORBAStrBufCharCat(b, '|');
    ORBAStrBufCStrCat(b, name);
  }
}

namespace {

// The runtime-library error text with the name that goes with the number.
void UnixlikeTextCat(StrBuf* b, int32_t errorNumber, const char* name) {
  ORBAStrBufCStrCat(b, "Win32 Unix-compatible error: ");
  ORBAStrBufDecCat(b, errorNumber);
  if (name != nullptr) {
    ORBAStrBufCharCat(b, '|');
    ORBAStrBufCStrCat(b, name);
  }
}

}  // namespace

void ORBAStrBufUnixlikeErrorCat(StrBuf* b, int32_t errorNumber) {
  UnixlikeTextCat(b, errorNumber, ORBAOsUnixlikeSymbolicErrorNameGet(errorNumber));
}

const char* ORBAStrBufStatusCStr(StrBuf* b, StatusCode status) {
  ORBAStrBufReset(b);
  ORBAStrBufDecCat(b, status);
  return ORBAStrBufCStr(b);
}

const char* ORBAStrBufWin32ErrorCStr(StrBuf* b, uint32_t errorNumber) {
  ORBAStrBufReset(b);
  ORBAStrBufWin32ErrorCat(b, errorNumber);
  return ORBAStrBufCStr(b);
}

// The system's error number is shown in the runtime-library numbering, so the
// names of its table hold. A number without a counterpart there keeps the
// system's own number and name; the table's name for that number would lie.
void ORBAStrBufRuntimeErrorCat(StrBuf* b, int errnoValue) {
  int32_t crtNumber = 0;
  if (SysErrnoToCrt(errnoValue, &crtNumber)) {
    ORBAStrBufUnixlikeErrorCat(b, crtNumber);
    return;
  }
  UnixlikeTextCat(b, errnoValue, SysErrnoName(errnoValue));
}

const char* ORBAStrBufRuntimeErrorCStr(StrBuf* b, int errnoValue) {
  ORBAStrBufReset(b);
  ORBAStrBufRuntimeErrorCat(b, errnoValue);
  return ORBAStrBufCStr(b);
}

void ORBAStrBufPlatformErrorCat(StrBuf* b, int error) {
  if (kSysErrorKind == SysErrorKind::Win32) {
    ORBAStrBufWin32ErrorCat(b, static_cast<uint32_t>(error));
    return;
  }
  ORBAStrBufRuntimeErrorCat(b, error);
}

const char* ORBAStrBufPlatformErrorCStr(StrBuf* b, int error) {
  ORBAStrBufReset(b);
  ORBAStrBufPlatformErrorCat(b, error);
  return ORBAStrBufCStr(b);
}
