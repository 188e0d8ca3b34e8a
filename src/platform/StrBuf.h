// StrBuf.h -- bounded text buffer over caller storage; overflow is cut and reported to the log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/Status.h"

// The owner provides Size + 1 bytes of Storage. Field order is relied on.
struct StrBuf {
  uint32_t Size;
  uint32_t Len;
  char* Storage;
};

// A StrBuf with its own storage, for locals and record fields.
template <uint32_t N>
struct StrBufN {
  StrBuf Buf;
  char Storage[N + 1];
  StrBufN() : Buf{N, 0, Storage} { Storage[0] = '\0'; Storage[N] = '\0'; }
  StrBufN(const StrBufN&) = delete;
  StrBufN& operator=(const StrBufN&) = delete;
  const char* c_str() const { return Storage; }
};

// Where the buffer's reports go (an append cut or refused, a dump with no
// room): the log installs its line writer here before main, so the buffer
// itself never calls the log. Each report carries its level, the buffer's
// module name and the line that found the problem, and a printf-style text.
// Without a reporter nothing is reported. Returns the reporter it replaces.
using ORBAStrBufReporter = void (*)(uint32_t level, const char* module, uint32_t line, const char* format,
                                    va_list args);
ORBAStrBufReporter ORBAStrBufReporterSet(ORBAStrBufReporter reporter);

inline void ORBAStrBufReset(StrBuf* b) {
  b->Len = 0;
  b->Storage[0] = '\0';
  b->Storage[b->Size] = '\0';
}
inline const char* ORBAStrBufCStr(const StrBuf* b) { return b->Storage; }

void ORBAStrBufCStrCatWLen(StrBuf* b, const char* bytes, size_t count);
inline void ORBAStrBufCStrCat(StrBuf* b, const char* text) {
  ORBAStrBufCStrCatWLen(b, text, std::strlen(text));
}
inline void ORBAStrBufCStrCpy(StrBuf* b, const char* text) {
  ORBAStrBufReset(b);
  ORBAStrBufCStrCat(b, text);
}
inline void ORBAStrBufStrBufCpy(StrBuf* b, const StrBuf* src) {
  ORBAStrBufReset(b);
  ORBAStrBufCStrCatWLen(b, src->Storage, src->Len);
}
void ORBAStrBufCharCat(StrBuf* b, char c);
void ORBAStrBufSpacesCat(StrBuf* b, size_t count);
void ORBAStrBufUDecCat(StrBuf* b, uint32_t value);
void ORBAStrBufSize_tCat(StrBuf* b, size_t value);
void ORBAStrBufDecCat(StrBuf* b, int32_t value);
void ORBAStrBufHexCat(StrBuf* b, uint32_t value, uint32_t digits);
void ORBAStrBufPointerCat(StrBuf* b, uint32_t value);
void ORBAStrBufBffrBeginCat(StrBuf* b, const uint8_t* bytes, size_t count);
void ORBAStrBufLeftPad(StrBuf* b, uint32_t width, char fill);

// For log lines that quote outside input (a configuration string, a device
// name, a filter): appends the bytes with control characters and bytes above
// 0x7E shown as \n, \r, \t or \xHH, so one log line stays one line. Printable
// bytes are appended as they are. An escape that does not fit is left out whole.
void ORBAStrBufEscapedCat(StrBuf* b, const char* bytes, size_t count);
// Empties b, appends text (up to its NUL) escaped, and returns b's text.
const char* ORBAStrBufEscapedCStr(StrBuf* b, const char* text);
// Room for any text of n bytes once escaped.
constexpr uint32_t ORBAStrBufEscapedSize(uint32_t n) { return 4 * n; }

// Error and status texts.
void ORBAStrBufWin32ErrorCat(StrBuf* b, uint32_t errorNumber);
void ORBAStrBufUnixlikeErrorCat(StrBuf* b, int32_t errorNumber);
const char* ORBAStrBufStatusCStr(StrBuf* b, StatusCode status);
const char* ORBAStrBufWin32ErrorCStr(StrBuf* b, uint32_t errorNumber);

// The platform error text every "failed; %s" message with a system error uses:
// the platform's own error text of its error number (the Win32 text where the
// services report Win32 codes, the runtime-library text where they report errno
// values).
void ORBAStrBufPlatformErrorCat(StrBuf* b, int error);
const char* ORBAStrBufPlatformErrorCStr(StrBuf* b, int error);
// The text of an errno value of the C runtime (the time conversions report
// theirs so on every platform): the Unix-compatible text, the number
// translated by name to the runtime-library numbering where the system's
// numbers differ.
void ORBAStrBufRuntimeErrorCat(StrBuf* b, int errnoValue);
const char* ORBAStrBufRuntimeErrorCStr(StrBuf* b, int errnoValue);
