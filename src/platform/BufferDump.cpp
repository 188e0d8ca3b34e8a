// BufferDump.cpp -- one DIAG line naming a byte buffer and showing its first bytes.
#include "platform/BufferDump.h"

#include "platform/Log.h"
#include "platform/StrBuf.h"

namespace {

constexpr const char* kLogModule = "ORBADiag";

// The line text lives on the stack. A log line holds about 370 characters of
// text, so a wider dump could show nothing more; wider requests are refused
// as storage that cannot be had.
constexpr uint32_t kMaxWidth = 400;

}  // namespace

void ORBADiagBufferBeginCat(int32_t reserved, const void* reservedPtr, const char* srcFile,
                            uint32_t line, uint32_t width, const char* functionName,
                            const char* label, const uint8_t* data, uint32_t length,
                            uint32_t options) {
  if (width > kMaxWidth) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: alloca() failed", "ORBADiagBufferBeginCat()");
    return;
  }
  char storage[kMaxWidth + 1];
  StrBuf text{width, 0, storage};
  ORBAStrBufReset(&text);

  if (functionName != nullptr) {
    ORBAStrBufCStrCat(&text, functionName);
    ORBAStrBufCStrCat(&text, ": ");
  }
  if (label != nullptr) {
    ORBAStrBufCStrCat(&text, label);
    ORBAStrBufCharCat(&text, ' ');
  }
  ORBAStrBufCStrCat(&text, "(len=");
  ORBAStrBufUDecCat(&text, length);
  if (length == 0) {
    ORBAStrBufCStrCat(&text, ") <NO DATA>");
  } else {
    ORBAStrBufCStrCat(&text, ") ");
    if ((options & kORBADiagBytesOnSecondLine) != 0) {
      ORBALogPrint(ORBA_LOG_DIAG, reserved, reservedPtr, srcFile, line, ORBAStrBufCStr(&text), nullptr);
      ORBAStrBufReset(&text);
      ORBAStrBufSpacesCat(&text, 4);
    }
    ORBAStrBufBffrBeginCat(&text, data, length);
  }
  // As plain text, never as a format: a '%' in a name or label stays as it is.
  ORBALogPrint(ORBA_LOG_DIAG, reserved, reservedPtr, srcFile, line, ORBAStrBufCStr(&text), nullptr);
}
