// Log.cpp -- builds each log line and writes it to the console and, for errors, the event log; the tenths the lines show; the string buffer's reporter.
#include "platform/Log.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/Clock.h"
#include "platform/StrBuf.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysLog.h"

[[maybe_unused]] constexpr const char* kLogModule = "ORBALog";

namespace {

constexpr size_t kLineBufferSize = 403;   // the whole line with its NUL
constexpr size_t kTextLimit = 402;        // plain text is cut here
constexpr size_t kFormatLimit = 400;      // the formatted message ends before this
constexpr size_t kRawBufferSize = 400;
constexpr size_t kLocationMax = 60;
constexpr size_t kFailedTextSize = 160;
constexpr size_t kErrorTextSize = 80;
constexpr size_t kErrorDescSize = 1024;   // room for the longest system message texts
constexpr uint32_t kErrorLogFileFull = 1502;  // ERROR_LOG_FILE_FULL

struct LevelEntry {
  const char* Label;
  bool ToEventLog;
};

// Indexed by level; index 0 stands for every level outside 1..7.
constexpr std::array<LevelEntry, 8> kLevels{{
    {"UNKNOWN", true},
    {"INFO   ", false},
    {"SUCC   ", false},
    {"WARNING", false},
    {"ASSRTON", false},
    {"*ERROR*", true},
    {"#FATAL#", true},
    {"DIAG   ", false},
}};
static_assert(kLevels.size() == ORBA_LOG_DIAG + 1, "one entry per level and one for unknown levels");

constexpr bool LabelsAreSevenWide() {
  for (const LevelEntry& e : kLevels) {
    size_t n = 0;
    while (e.Label[n] != '\0') {
      ++n;
    }
    if (n != 7) {
      return false;
    }
  }
  return true;
}
static_assert(LabelsAreSevenWide(), "every label is 7 characters wide");

const LevelEntry& LevelLookup(uint32_t level) {
  return level < kLevels.size() ? kLevels[level] : kLevels[0];
}

// The file-name part of a path: the text after the last '/' or '\\'. A path
// that ends in a separator names no file and is shown whole; an empty path is
// an empty name.
const char* FileNamePart(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') {
      name = p + 1;
    }
  }
  return *name == '\0' ? path : name;
}

std::atomic<ORBALogConsoleSink> gConsoleSink{&SysLogConsoleWrite};
std::atomic<ORBALogEventSink> gEventSink{&SysLogEventReport};
// Once set, nothing more goes to the event log during the run.
std::atomic<bool> gEventLogDisabled{false};

// Strips one line end (LF, or CR LF) and hands the line to the console sink.
void ConsoleLineWrite(char* line) {
  size_t len = std::strlen(line);
  if (len > 0 && line[len - 1] == '\n') {
    line[--len] = '\0';
    if (len > 0 && line[len - 1] == '\r') {
      line[--len] = '\0';
    }
  }
  gConsoleSink.load(std::memory_order_relaxed)(line);
}

void EventReportFailedWrite(uint32_t errorNumber) {
  char text[kErrorTextSize];
  (void)ORBAOsWin32ErrorTextGet(text, sizeof text, errorNumber);
  char message[kLineBufferSize];
  if (errorNumber == kErrorLogFileFull) {
    std::snprintf(message, sizeof message, "%s: ReportEvent() failed; Event log file is full\n",
                  "ORBALogPrintCore()");
  } else {
    std::snprintf(message, sizeof message, "%s: ReportEvent() failed; Win32 error: %u|\"%s\"\n",
                  "ORBALogPrintCore()", errorNumber, text);
  }
  ConsoleLineWrite(message);
}

}  // namespace

void ORBALogPrintCore(const char* lineText, bool toEventLog, uint32_t eventType) {
  char line[kLineBufferSize];
  std::snprintf(line, sizeof line, "%s", lineText != nullptr ? lineText : "");
  ConsoleLineWrite(line);

  if (!toEventLog || gEventLogDisabled.load(std::memory_order_relaxed)) {
    return;
  }
  const uint32_t err = gEventSink.load(std::memory_order_relaxed)(line, eventType);
  if (err != 0) {
    // Report only the first failure; from now on the console alone gets lines.
    if (!gEventLogDisabled.exchange(true)) {
      EventReportFailedWrite(err);
    }
  }
}

namespace {

// The line of one report, to the console and, when toEventLog, as eventType to the event log.
void LineVPrint(uint32_t level, const char* srcFile, uint32_t line, const char* text, const char* format,
                va_list args, bool toEventLog, uint32_t eventType) {
  const uint32_t t = ORBAOsWin32TenthsGet();
  const LevelEntry& entry = LevelLookup(level);

  char location[kLocationMax + 1];
  if (srcFile != nullptr) {
    std::snprintf(location, sizeof location, "%26s:%4u", FileNamePart(srcFile), line);
  } else if (line != 0) {
    std::snprintf(location, sizeof location, "%26s:%4u", "", line);
  } else {
    std::snprintf(location, sizeof location, "%31s", "");
  }

  char buf[kLineBufferSize];
  int n = std::snprintf(buf, sizeof buf, "[%s;%4u.%u]-%s ", location, (t / 10) % 10000, t % 10,
                        entry.Label);
  size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  if (len > kTextLimit) {
    len = kTextLimit;
  }

  if (text != nullptr && text[0] != '\0' && len < kTextLimit) {
    const size_t room = kTextLimit - len;
    const size_t textLen = strnlen(text, room);
    std::memcpy(buf + len, text, textLen);
    len += textLen;
    buf[len] = '\0';
  }

  // A message longer than the room left is cut at the line's end.
  if (format != nullptr && format[0] != '\0' && len + 1 < kFormatLimit) {
    std::vsnprintf(buf + len, kFormatLimit - len, format, args);
  }

  ORBALogPrintCore(buf, toEventLog, eventType);
}

}  // namespace

void ORBALogVPrint(uint32_t level, int32_t /*reserved*/, const void* /*reservedPtr*/,
                   const char* srcFile, uint32_t line, const char* text, const char* format,
                   va_list args) {
  LineVPrint(level, srcFile, line, text, format, args, LevelLookup(level).ToEventLog, kORBALogEventError);
}

void ORBALogEventPrint(uint32_t level, uint32_t eventType, const char* srcFile, uint32_t line, const char* format,
                       ...) {
  va_list args;
  va_start(args, format);
  LineVPrint(level, srcFile, line, nullptr, format, args, true, eventType);
  va_end(args);
}

void ORBALogPrint(uint32_t level, int32_t reserved, const void* reservedPtr, const char* srcFile,
                  uint32_t line, const char* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ORBALogVPrint(level, reserved, reservedPtr, srcFile, line, text, format, args);
  va_end(args);
}

void ORBALogPrintRaw(const char* format, ...) {
  char buf[kRawBufferSize];
  buf[0] = '\0';
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
  }
  ORBALogPrintCore(buf, true, kORBALogEventError);
}

void ORBALogPrintRawFailed(const char* fn, const char* call, int error) {
  StrBufN<kErrorTextSize> text;
  ORBALogPrintRaw("%s: %s failed; %s", fn, call, ORBAStrBufPlatformErrorCStr(&text.Buf, error));
}

// The time base's tenths live here, under the formatted lines whose header
// shows them; a failed frequency query is printed raw, before the line.
uint32_t ORBAOsWin32TenthsGet() {
  int queryError = 0;
  const uint32_t tenths = ORBATimTenthsRead(&queryError);
  if (queryError != 0) {
    ORBALogPrintRawFailed("ORBAOsWin32TenthsGet()", "QueryPerformanceFrequency()", queryError);
  }
  return tenths;
}

namespace {

// The string buffer's reports are lines of its own module, like any other's.
void StrBufReport(uint32_t level, const char* module, uint32_t line, const char* format, va_list args) {
  ORBALogVPrint(level, -1, nullptr, module, line, nullptr, format, args);
}

// Installed as the program starts, before main: no module writes to a buffer
// while its statics are set up, so no report comes before the reporter.
const bool gStrBufReporterInstalled = (ORBAStrBufReporterSet(&StrBufReport), true);

void FailedTextHeadCat(StrBuf* b, const char* name, const char* callText) {
  if (name != nullptr) {
    ORBAStrBufCStrCat(b, name);
    ORBAStrBufCStrCat(b, ": ");
  }
  ORBAStrBufCStrCat(b, callText != nullptr ? callText : "(null)");
  ORBAStrBufCStrCat(b, " failed; ");
}

}  // namespace

void ORBALogCallFailedStatus(uint32_t level, int32_t reserved, const void* reservedPtr,
                             const char* srcFile, uint32_t line, const char* name,
                             const char* callText, StatusCode status) {
  StrBufN<kFailedTextSize> buf;
  FailedTextHeadCat(&buf.Buf, name, callText);
  ORBAStrBufDecCat(&buf.Buf, status);
  ORBALogPrint(level, reserved, reservedPtr, srcFile, line, buf.c_str(), nullptr);
}

void ORBALogCallFailedErrno(uint32_t level, int32_t reserved, const void* reservedPtr,
                            const char* srcFile, uint32_t line, const char* name,
                            const char* callText, int32_t errnoValue) {
  StrBufN<kFailedTextSize> buf;
  FailedTextHeadCat(&buf.Buf, name, callText);
  ORBAStrBufUnixlikeErrorCat(&buf.Buf, errnoValue);
  ORBALogPrint(level, reserved, reservedPtr, srcFile, line, buf.c_str(), nullptr);
}

namespace {

constexpr size_t kFailedCallSize = 400;  // a call's text: no log line holds more

void FailedPrint(uint32_t level, const char* srcFile, uint32_t line, const char* fn, const char* errorText,
                 const char* callFormat, va_list args) {
  char call[kFailedCallSize];
  std::vsnprintf(call, sizeof call, callFormat, args);
  ORBALogPrint(level, -1, nullptr, srcFile, line, nullptr, "%s: %s failed; %s", fn, call, errorText);
}

}  // namespace

void ORBALogFailedError(uint32_t level, const char* srcFile, uint32_t line, const char* fn, int error,
                        const char* callFormat, ...) {
  StrBufN<80> text;
  ORBAStrBufPlatformErrorCStr(&text.Buf, error);
  va_list args;
  va_start(args, callFormat);
  FailedPrint(level, srcFile, line, fn, text.c_str(), callFormat, args);
  va_end(args);
}

void ORBALogFailedStatus(uint32_t level, const char* srcFile, uint32_t line, const char* fn, StatusCode status,
                         const char* callFormat, ...) {
  StrBufN<80> text;
  (void)ORBAStrBufStatusCStr(&text.Buf, status);
  va_list args;
  va_start(args, callFormat);
  FailedPrint(level, srcFile, line, fn, text.c_str(), callFormat, args);
  va_end(args);
}

const char* ORBAOsStringFilenameDeliver(const char* path) {
  // This helper belongs to the OS utilities and reports under their name.
  constexpr const char* kLogModule = "ORBAOs";
  if (path == nullptr) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: pPathNFilename==NULL", "ORBAOsStringFilenameDeliver()");
    return "(null)";
  }
  if (path[0] == '\0') {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: pPathNFilename points to empty string",
             "ORBAOsStringFilenameDeliver()");
    return path;
  }
  return FileNamePart(path);
}

StatusCode ORBAOsWin32ErrorTextGet(char* dst, size_t capacity, uint32_t errorNumber) {
  // The whole text first: which line end is the trailing one shows only there.
  char desc[kErrorDescSize];
  if (!SysLogErrorDescGet(errorNumber, desc, sizeof desc)) {
    if (dst != nullptr && capacity > 0) {
      dst[0] = '\0';
    }
    return ORBA_ST_OS_ERROR;
  }
  if (dst == nullptr || capacity == 0) {
    return ORBA_ST_OK;
  }
  // One trailing line end goes; any other CR or LF becomes a space.
  size_t end = std::strlen(desc);
  if (end > 0 && desc[end - 1] == '\n') {
    --end;
    if (end > 0 && desc[end - 1] == '\r') {
      --end;
    }
  }
  const size_t n = end < capacity - 1 ? end : capacity - 1;
  for (size_t i = 0; i < n; ++i) {
    const char c = desc[i];
    dst[i] = (c == '\r' || c == '\n') ? ' ' : c;
  }
  dst[n] = '\0';
  return ORBA_ST_OK;
}

void ORBALogSinksSet(ORBALogConsoleSink console, ORBALogEventSink event) {
  gConsoleSink.store(console != nullptr ? console : &SysLogConsoleWrite);
  gEventSink.store(event != nullptr ? event : &SysLogEventReport);
}

void ORBALogSinksReset() {
  gConsoleSink.store(&SysLogConsoleWrite);
  gEventSink.store(&SysLogEventReport);
  gEventLogDisabled.store(false);
}
