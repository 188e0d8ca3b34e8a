// BufferDump.h -- one DIAG line naming a byte buffer and showing its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kORBADiagBytesOnSecondLine = 1;

void ORBADiagBufferBeginCat(int32_t reserved, const void* reservedPtr, const char* srcFile,
                            uint32_t line, uint32_t width, const char* functionName,
                            const char* label, const uint8_t* data, uint32_t length,
                            uint32_t options);
