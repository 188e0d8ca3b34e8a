// TextUtil.h -- bounded copies, strlcpy/strlcat, blank skipping, number reading, UTF-16 to UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Status.h"

// Bounded memory and text helpers; sizes count bytes, including the closing NUL where text is
// written. Status results must be checked, while the strl pair returns the length it wanted, and
// size or more means truncation.
[[nodiscard]] StatusCode ORBAOsMemcpy_s(void* dst, size_t dstSize, const void* src, size_t count);
[[nodiscard]] StatusCode ORBAOsMemmove_s(void* dst, size_t dstSize, const void* src, size_t count);
size_t ORBAOsStrlcpy(char* dst, const char* src, size_t size);
size_t ORBAOsStrlcat(char* dst, const char* src, size_t size);
bool ORBAOsStringWhitespaceSkip(const char** cursor, const char* end);
[[nodiscard]] StatusCode ORBAOsStringLongConv(int32_t* value, const char** cursor, int base);
[[nodiscard]] StatusCode ORBAOsWcharToUtf8(char* dst, const char16_t* text, size_t capacity);
