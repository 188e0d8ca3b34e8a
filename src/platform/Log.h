// Log.h -- one log line per report: location, tenths time stamp, level label.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/LogLevel.h"
#include "platform/Status.h"

// The only event type the level table selects (EVENTLOG_ERROR_TYPE).
constexpr uint32_t kORBALogEventError = 1;
// The type of lines that go to the event log whatever their level, such as
// the audit trail's (EVENTLOG_INFORMATION_TYPE; syslog's informational priority).
constexpr uint32_t kORBALogEventInformation = 4;

void ORBALogPrint(uint32_t level, int32_t reserved, const void* reservedPtr,
                  const char* srcFile, uint32_t line, const char* text,
                  const char* format, ...) __attribute__((format(ORBA_PRINTF_FORMAT, 7, 8)));
void ORBALogVPrint(uint32_t level, int32_t reserved, const void* reservedPtr,
                   const char* srcFile, uint32_t line, const char* text,
                   const char* format, va_list args)
    __attribute__((format(ORBA_PRINTF_FORMAT, 7, 0)));
// A line as ORBALogPrint makes it that also goes to the event log as eventType.
void ORBALogEventPrint(uint32_t level, uint32_t eventType, const char* srcFile, uint32_t line, const char* format,
                       ...) __attribute__((format(ORBA_PRINTF_FORMAT, 5, 6)));
void ORBALogPrintCore(const char* lineText, bool toEventLog, uint32_t eventType);
void ORBALogPrintRaw(const char* format, ...) __attribute__((format(ORBA_PRINTF_FORMAT, 1, 2)));
// "<fn>: <call> failed; <platform error text>" with ORBALogPrintRaw: how the
// time base prints a failed query of the counter the line header reads.
void ORBALogPrintRawFailed(const char* fn, const char* call, int error);
void ORBALogCallFailedStatus(uint32_t level, int32_t reserved, const void* reservedPtr,
                             const char* srcFile, uint32_t line, const char* name,
                             const char* callText, StatusCode status);
void ORBALogCallFailedErrno(uint32_t level, int32_t reserved, const void* reservedPtr,
                            const char* srcFile, uint32_t line, const char* name,
                            const char* callText, int32_t errnoValue);
// The line of a call that failed, "<fn>: <call> failed; <error>", logged where
// the failure was found: the error is the platform's error number (shown as its
// platform error text) or a status code (shown in decimal). fn is the reporting
// operation's name with "()", callFormat the call's text (printf-style).
void ORBALogFailedError(uint32_t level, const char* srcFile, uint32_t line, const char* fn, int error,
                        const char* callFormat, ...) __attribute__((format(ORBA_PRINTF_FORMAT, 6, 7)));
void ORBALogFailedStatus(uint32_t level, const char* srcFile, uint32_t line, const char* fn, StatusCode status,
                         const char* callFormat, ...) __attribute__((format(ORBA_PRINTF_FORMAT, 6, 7)));
const char* ORBAOsStringFilenameDeliver(const char* path);
[[nodiscard]] StatusCode ORBAOsWin32ErrorTextGet(char* dst, size_t capacity, uint32_t errorNumber);

// Sinks, replaceable so tests can see every line. The console sink receives the
// finished line without its line end. The event sink returns 0 when the line was
// reported, or the system error number when reporting failed (1502: log full).
using ORBALogConsoleSink = void (*)(const char* lineText);
using ORBALogEventSink = uint32_t (*)(const char* lineText, uint32_t eventType);
void ORBALogSinksSet(ORBALogConsoleSink console, ORBALogEventSink event);
void ORBALogSinksReset();  // back to the console and the system's event log, event log re-enabled

// Each source file defines `constexpr const char* kLogModule = "<module>";`
// (the module name shown in the line) and logs through these.
#define ORBA_LOG(level, ...) \
  ORBALogPrint((level), -1, nullptr, kLogModule, __LINE__, nullptr, __VA_ARGS__)
// A line that also goes to the event log as eventType, whatever its level.
#define ORBA_LOG_EVENT(level, eventType, ...) \
  ORBALogEventPrint((level), (eventType), kLogModule, __LINE__, __VA_ARGS__)
#define ORBA_LOG_TEXT(level, text) \
  ORBALogPrint((level), -1, nullptr, kLogModule, __LINE__, (text), nullptr)
// A failed call: ORBA_LOG_FAILED(level, kFn, errno-like error, "call()"...)
// with the platform error text, ORBA_LOG_FAILED_ST(level, kFn, status, "call()"...)
// with a status code.
#define ORBA_LOG_FAILED(level, fn, error, ...) \
  ORBALogFailedError((level), kLogModule, __LINE__, (fn), (error), __VA_ARGS__)
#define ORBA_LOG_FAILED_ST(level, fn, status, ...) \
  ORBALogFailedStatus((level), kLogModule, __LINE__, (fn), (status), __VA_ARGS__)
