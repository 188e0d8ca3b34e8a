// TextUtil.cpp -- bounded copies, strlcpy/strlcat, blank skipping, number reading, UTF-16 to UTF-8.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"
#include "platform/TextUtil.h"

namespace {

// Copies, joins, scans and converts text within sizes the caller passes, keeping no state between
// calls. The two checked copies share one argument check and one failure path, which logs and
// turns the error number into a status. The strl pair shows truncation through the returned length
// instead, while the number reader and the UTF-8 converter return a status without logging.
constexpr const char* kLogModule = "ORBAOsIx";

// The runtime-library numbers the bounds-checked copies report.
constexpr int32_t kErrInvalid = 22;  // EINVAL
constexpr int32_t kErrRange = 34;    // ERANGE

// Null is tested first, so a null pointer gives 22 even when the size is also too small; dstSize
// equal to count passes.
int32_t BoundedCopyCheck(const void* dst, size_t dstSize, const void* src, size_t count) {
  if (dst == nullptr || src == nullptr) {
    return kErrInvalid;
  }
  if (dstSize < count) {
    return kErrRange;
  }
  return 0;
}

StatusCode BoundedCopyFailed(const char* name, const char* callText, int32_t err) {
  ORBALogCallFailedErrno(ORBA_LOG_ERROR, -1, nullptr, kLogModule, __LINE__, name, callText, err);
  if (err == kErrInvalid) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: dst or src is NULL", name);
    return ORBA_ST_INVALID;
  }
  if (err == kErrRange) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: dst buffer too small", name);
    return ORBA_ST_NO_SPACE;
  }
  return ORBA_ST_OS_ERROR;
}

}  // namespace

StatusCode ORBAOsMemcpy_s(void* dst, size_t dstSize, const void* src, size_t count) {
  // A zero count succeeds before the pointers are looked at, so null is accepted here and dst
  // stays as it was.
  if (count == 0) {
    return ORBA_ST_OK;
  }
  int32_t err = BoundedCopyCheck(dst, dstSize, src, count);
  if (err != 0) {
    // A refused copy leaves no stale bytes behind for a caller that ignores the result.
    if (dst != nullptr) {
      std::memset(dst, 0, dstSize);
    }
    return BoundedCopyFailed("ORBAOsMemcpy_s()", "memcpy_s()", err);
  }
  std::memcpy(dst, src, count);
  return ORBA_ST_OK;
}

// The ranges may overlap, unlike in the memcpy variant, and a refused move leaves dst untouched
// instead of zeroing it.
StatusCode ORBAOsMemmove_s(void* dst, size_t dstSize, const void* src, size_t count) {
  if (count == 0) {
    return ORBA_ST_OK;
  }
  int32_t err = BoundedCopyCheck(dst, dstSize, src, count);
  if (err != 0) {
    return BoundedCopyFailed("ORBAOsMemmove_s()", "memmove_s()", err);
  }
  std::memmove(dst, src, count);
  return ORBA_ST_OK;
}

// Returns the full source length, so a result of size or more means a cut: "hello" with size 4
// stores "hel" and returns 5. Size 0 writes nothing.
size_t ORBAOsStrlcpy(char* dst, const char* src, size_t size) {
  size_t srcLen = std::strlen(src);
  if (size > 0) {
    size_t n = srcLen < size - 1 ? srcLen : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return srcLen;
}

size_t ORBAOsStrlcat(char* dst, const char* src, size_t size) {
  size_t srcLen = std::strlen(src);
  const void* end = std::memchr(dst, '\0', size);
  // With no NUL within size there is no end to append at: dst stays unchanged and the result is at
  // least size, which again signals truncation.
  if (end == nullptr) {
    return size + srcLen;
  }
  size_t dstLen = static_cast<size_t>(static_cast<const char*>(end) - dst);
  // One byte is kept for the NUL: "ab" plus "cde" in size 4 leaves room 1, stores "abc" and
  // returns 5.
  size_t room = size - 1 - dstLen;
  size_t n = srcLen < room ? srcLen : room;
  std::memcpy(dst + dstLen, src, n);
  dst[dstLen + n] = '\0';
  return dstLen + srcLen;
}

bool ORBAOsStringWhitespaceSkip(const char** cursor, const char* end) {
  const char* p = *cursor;
  while (p < end && (*p == ' ' || *p == '\t')) {
    ++p;
  }
  *cursor = p < end ? p : end;
  return p < end;
}

StatusCode ORBAOsStringLongConv(int32_t* value, const char** cursor, int base) {
  if (base < 2 || base > 36) {
    return ORBA_ST_BAD_PARAMETER;
  }
  if (value == nullptr || cursor == nullptr || *cursor == nullptr) {
    return ORBA_ST_INVALID;
  }
  // strtoll is at least 64 bits wide, so the 32-bit range check below sees
  // every value that strtol would clamp on a 32-bit system.
  char* stop = nullptr;
  // strtoll does not clear errno on success, so a leftover ERANGE would make a good number look
  // out of range.
  errno = 0;
  long long parsed = std::strtoll(*cursor, &stop, base);
  int err = errno;
  if (stop == *cursor) {
    return ORBA_ST_SYNTAX;
  }
  *cursor = stop;
  // The cursor has already passed the number here: 3000000000 stores INT32_MAX, yet the call
  // returns a failure.
  if (err == ERANGE || parsed > INT32_MAX || parsed < INT32_MIN) {
    *value = parsed < 0 ? INT32_MIN : INT32_MAX;
    return ORBA_ST_INVALID;
  }
  *value = static_cast<int32_t>(parsed);
  return ORBA_ST_OK;
}

StatusCode ORBAOsWcharToUtf8(char* dst, const char16_t* text, size_t capacity) {
  if (text == nullptr || (dst == nullptr && capacity != 0)) {
    return ORBA_ST_INVALID;
  }
  size_t pos = 0;
  for (const char16_t* p = text; *p != 0; ++p) {
    uint32_t u = *p;
    uint8_t bytes[3];
    size_t n;
    if (u < 0x80) {
      bytes[0] = static_cast<uint8_t>(u);
      n = 1;
    } else if (u < 0x800) {
      bytes[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
      bytes[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
      n = 2;
    } else {
      // Each unit by itself: a surrogate pair becomes two three-byte sequences.
      bytes[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
      bytes[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
      n = 3;
    }
    // Checked per unit, so no sequence is split; on failure the earlier ones stay in dst without a
    // closing NUL.
    if (pos + n > capacity) {
      return ORBA_ST_NO_SPACE;
    }
    std::memcpy(dst + pos, bytes, n);
    pos += n;
  }
  if (pos + 1 > capacity) {
    return ORBA_ST_NO_SPACE;
  }
  dst[pos] = '\0';
  return ORBA_ST_OK;
}
