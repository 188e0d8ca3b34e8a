// Win32Log.cpp -- standard output and the event log source "ORBA" as the logger's console and event log; FormatMessage for error texts.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/sys/SysLog.h"

namespace {

// The log is the same bytes as on Linux: lines end in a line feed alone, not
// in the carriage return and line feed that text mode would write. This runs
// before main, i.e. before anything is written to the stream.
struct StdoutBinary {
  StdoutBinary() {
    const int fd = _fileno(stdout);
    if (fd >= 0) {  // a program without a console has no standard output at all
      (void)_setmode(fd, _O_BINARY);
    }
  }
};
const StdoutBinary gStdoutBinary;

// Registered on the first report and kept for the run.
std::atomic<HANDLE> gEventSource{nullptr};

}  // namespace

void SysLogConsoleWrite(const char* lineText) {
  // The runtime has no line buffering: the line goes out whole under the
  // stream's lock and is flushed with it, so it reaches a pipe or a file at
  // once and in the order of the program's other output.
  _lock_file(stdout);
  std::fputs(lineText, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  _unlock_file(stdout);
}

uint32_t SysLogEventReport(const char* lineText, uint32_t eventType) {
  HANDLE source = gEventSource.load(std::memory_order_acquire);
  if (source == nullptr) {
    HANDLE registered = RegisterEventSourceA(nullptr, "ORBA");
    if (registered == nullptr) {
      return GetLastError();
    }
    // Two threads registering at once: one handle is kept, the other released.
    if (gEventSource.compare_exchange_strong(source, registered, std::memory_order_acq_rel)) {
      source = registered;
    } else {
      DeregisterEventSource(registered);
    }
  }
  const char* strings[] = {lineText};
  if (!ReportEventA(source, static_cast<WORD>(eventType), 0, 0, nullptr, 1, 0, strings, nullptr)) {
    return GetLastError();
  }
  return 0;
}

bool SysLogErrorDescGet(uint32_t errorNumber, char* dst, size_t capacity) {
  if (capacity > 0) {
    dst[0] = '\0';
  }
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, errorNumber, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                 reinterpret_cast<char*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) {
    return false;
  }
  if (capacity > 0) {
    const size_t len = n < capacity - 1 ? n : capacity - 1;
    std::memcpy(dst, text, len);
    dst[len] = '\0';
  }
  LocalFree(text);
  return true;
}
