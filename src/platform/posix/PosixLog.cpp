// PosixLog.cpp -- standard output and syslog as the logger's console and event log.
#include "platform/sys/SysLog.h"

#include <cstdio>
#include <cstring>
#include <syslog.h>

#include <atomic>
#include <climits>

namespace {

// Line-buffered standard output: each log line reaches a pipe, a file or the
// journal the moment it is written, as it would reach a console. This runs
// before main, i.e. before anything is written to the stream.
struct StdoutLineBuffered {
  StdoutLineBuffered() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }
};
const StdoutLineBuffered gStdoutLineBuffered;

std::atomic<bool> gSyslogOpen{false};

}  // namespace

void SysLogConsoleWrite(const char* lineText) {
  // puts takes the stream lock once for the text and its line feed.
  std::puts(lineText);
}

namespace {

// The event log's types (Windows' EVENTLOG_*_TYPE numbers) as syslog priorities;
// any other type is reported as an error.
struct EventPriority {
  uint32_t EventType;
  int Priority;
};
constexpr EventPriority kEventPriorities[] = {
    {1, LOG_ERR},      // error
    {2, LOG_WARNING},  // warning
    {4, LOG_INFO},     // information
};

int PriorityOf(uint32_t eventType) {
  for (const EventPriority& e : kEventPriorities) {
    if (e.EventType == eventType) return e.Priority;
  }
  return LOG_ERR;
}

}  // namespace

uint32_t SysLogEventReport(const char* lineText, uint32_t eventType) {
  // Two threads opening at the same moment both pass the same arguments: harmless.
  if (!gSyslogOpen.load(std::memory_order_acquire)) {
    openlog("ORBA", LOG_PID, LOG_DAEMON);
    gSyslogOpen.store(true, std::memory_order_release);
  }
  syslog(LOG_DAEMON | PriorityOf(eventType), "%s", lineText);
  return 0;
}

bool SysLogErrorDescGet(uint32_t errorNumber, char* dst, size_t capacity) {
  const char* desc =
      errorNumber > static_cast<uint32_t>(INT_MAX) ? nullptr : strerrordesc_np(static_cast<int>(errorNumber));
  if (capacity > 0) {
    std::snprintf(dst, capacity, "%s", desc != nullptr ? desc : "");
  }
  return desc != nullptr;
}
