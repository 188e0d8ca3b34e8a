// ORBAOs.h -- platform run-once step, release text, small OS utilities.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ORBAStatus.h"
#include "platform/ORBAStrBuf.h"

// Offers the platform layer's run-once step, the release text it builds, and bounded memory,
// string and conversion helpers. The text is filled by ORBAOsRunOnceDo(), so that call comes
// before any reading of it; a repeated call returns at once.
extern StrBuf ORBAOsReleaseText;  // "X.4.20.3" once the run-once step ran

void ORBAOsRunOnceDo();
bool ORBAOsRunOnceDone();

[[nodiscard]] StatusCode ORBAOsMemcpy_s(void* dst, size_t dstSize, const void* src, size_t count);
[[nodiscard]] StatusCode ORBAOsMemmove_s(void* dst, size_t dstSize, const void* src, size_t count);
size_t ORBAOsStrlcpy(char* dst, const char* src, size_t size);
size_t ORBAOsStrlcat(char* dst, const char* src, size_t size);
bool ORBAOsStringWhitespaceSkip(const char** cursor, const char* end);
[[nodiscard]] StatusCode ORBAOsStringLongConv(int32_t* value, const char** cursor, int base);
[[nodiscard]] StatusCode ORBAOsWcharToUtf8(char* dst, const char16_t* text, size_t capacity);
