// LogCapture.h -- test fixture that collects every log line instead of printing it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace tarmo_test {

// One captured log line split into its parts; the header is
// "[" module:line ";" time "]-" label " ".
struct LogLine {
  std::string Whole;
  std::string Module;   // without the alignment spaces
  std::string Label;    // "WARNING", "*ERROR*", "DIAG   " ...
  std::string Message;  // what follows the label and its space
};

inline LogLine LogLineSplit(const std::string& whole) {
  LogLine l;
  l.Whole = whole;
  size_t colon = whole.find(':');
  size_t close = whole.find("]-");
  if (whole.size() > 1 && whole[0] == '[' && colon != std::string::npos) {
    std::string module = whole.substr(1, colon - 1);
    size_t first = module.find_first_not_of(' ');
    l.Module = first == std::string::npos ? "" : module.substr(first);
  }
  if (close != std::string::npos && whole.size() >= close + 2 + 7) {
    l.Label = whole.substr(close + 2, 7);
    l.Message = whole.size() > close + 10 ? whole.substr(close + 10) : "";
  }
  return l;
}

// Shared with the sinks, which are plain functions.
struct LogStore {
  std::mutex Mutex;
  std::vector<std::string> Console;
  std::vector<std::string> Event;
  static LogStore& Get() {
    static LogStore store;
    return store;
  }
};

inline void LogCaptureConsoleSink(const char* lineText) {
  LogStore& s = LogStore::Get();
  std::lock_guard<std::mutex> lock(s.Mutex);
  s.Console.emplace_back(lineText);
}

inline uint32_t LogCaptureEventSink(const char* lineText, uint32_t /*eventType*/) {
  LogStore& s = LogStore::Get();
  std::lock_guard<std::mutex> lock(s.Mutex);
  s.Event.emplace_back(lineText);
  return 0;
}

// Derive a test fixture from this (or use it directly with TEST_F): every log
// line of the test is kept, nothing reaches standard output or syslog, and the
// default sinks are back after the test.
class LogCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogClear();
    ORBALogSinksSet(&LogCaptureConsoleSink, &LogCaptureEventSink);
  }
  void TearDown() override {
    ORBALogSinksReset();
    if (HasFailure()) {
      for (const LogLine& l : Lines()) {
        std::printf("captured: %s\n", l.Whole.c_str());
      }
    }
  }

  static void LogClear() {
    LogStore& s = LogStore::Get();
    std::lock_guard<std::mutex> lock(s.Mutex);
    s.Console.clear();
    s.Event.clear();
  }

  // The console lines so far.
  static std::vector<LogLine> Lines() {
    LogStore& s = LogStore::Get();
    std::lock_guard<std::mutex> lock(s.Mutex);
    std::vector<LogLine> out;
    for (const std::string& w : s.Console) {
      out.push_back(LogLineSplit(w));
    }
    return out;
  }

  // The lines that went to the event log (syslog) as well.
  static std::vector<std::string> EventLines() {
    LogStore& s = LogStore::Get();
    std::lock_guard<std::mutex> lock(s.Mutex);
    return s.Event;
  }

  // Just the message parts, in order.
  static std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const LogLine& l : Lines()) {
      out.push_back(l.Message);
    }
    return out;
  }

  // How many lines carry exactly this message (and label, when given).
  static size_t CountMessage(const std::string& message, const std::string& label = "") {
    size_t n = 0;
    for (const LogLine& l : Lines()) {
      if (l.Message == message && (label.empty() || l.Label == label)) {
        ++n;
      }
    }
    return n;
  }

  // How many lines hold this text anywhere in their message.
  static size_t CountContaining(const std::string& text) {
    size_t n = 0;
    for (const LogLine& l : Lines()) {
      if (l.Message.find(text) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
};

}  // namespace tarmo_test
