// EventLog_test.cpp -- the console on Windows (whole lines, at once, with a line feed alone), the event log source, FormatMessage texts.
#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/Log.h"
#include "platform/sys/SysLog.h"

namespace {

bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll"), "wine_get_version") != nullptr; }

// Standard output sent into a pipe for the test's time; the test reads what
// has arrived without waiting for more.
class StdoutPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreatePipe(&read_, &write_, nullptr, 1 << 16));
    std::fflush(stdout);
    saved_ = _dup(_fileno(stdout));
    ASSERT_GE(saved_, 0);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_), _O_WRONLY | _O_BINARY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(_dup2(fd, _fileno(stdout)), 0);
    _close(fd);  // also closes write_; stdout keeps its own copy
    write_ = nullptr;
  }
  void TearDown() override {
    std::fflush(stdout);
    if (saved_ >= 0) {
      _dup2(saved_, _fileno(stdout));
      _close(saved_);
    }
    if (read_ != nullptr) CloseHandle(read_);
  }
  // What the pipe holds now.
  std::string Arrived() {
    DWORD available = 0;
    if (!PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) || available == 0) return "";
    std::string out(available, '\0');
    DWORD got = 0;
    if (!ReadFile(read_, out.data(), available, &got, nullptr)) return "";
    out.resize(got);
    return out;
  }

  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  int saved_ = -1;
};

TEST_F(StdoutPipe, ConsoleLineReachesThePipeAtOnceWithALineFeedAlone) {
  SysLogConsoleWrite("first line");
  EXPECT_EQ(Arrived(), "first line\n");
  SysLogConsoleWrite("");
  SysLogConsoleWrite("third");
  EXPECT_EQ(Arrived(), "\nthird\n");
}

TEST_F(StdoutPipe, LogLinesThroughTheDefaultConsoleArriveWhole) {
  ORBALogSinksReset();
  ORBALogPrint(ORBA_LOG_INFO, -1, nullptr, "Win32Log_test", 7, nullptr, "%s %d", "value", 42);
  const std::string got = Arrived();
  ASSERT_FALSE(got.empty()) << "the line is still in the runtime's buffer";
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(got.find('\r'), std::string::npos);
  EXPECT_NE(got.find("Win32Log_test:   7;"), std::string::npos) << got;
  EXPECT_NE(got.find("]-INFO    value 42\n"), std::string::npos) << got;
}

TEST(Win32Log, EventReportReachesTheEventLog) {
  char marker[64];
  std::snprintf(marker, sizeof marker, "Win32Log_test event %lu-%lu", GetCurrentProcessId(), GetTickCount());
  ASSERT_EQ(SysLogEventReport(marker, kORBALogEventError), 0u);
  ASSERT_EQ(SysLogEventReport(marker, kORBALogEventError), 0u);  // the source stays registered

  HANDLE log = OpenEventLogA(nullptr, "Application");
  bool found = false;
  if (log != nullptr) {
    alignas(EVENTLOGRECORD) char buf[1 << 16];
    DWORD got = 0;
    DWORD needed = 0;
    int seen = 0;
    while (!found && seen < 200 &&
           ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buf, sizeof buf, &got, &needed)) {
      for (DWORD off = 0; off < got && !found; ++seen) {
        const auto* rec = reinterpret_cast<const EVENTLOGRECORD*>(buf + off);
        const char* source = reinterpret_cast<const char*>(rec + 1);
        const char* text = reinterpret_cast<const char*>(rec) + rec->StringOffset;
        found = std::string(source) == "ORBA" && rec->EventType == EVENTLOG_ERROR_TYPE && rec->NumStrings == 1 &&
                std::string(text) == marker;
        off += rec->Length;
      }
    }
    CloseEventLog(log);
  }
  if (!found && UnderWine()) {
    GTEST_SKIP() << "wine accepts ReportEvent but stores nothing; checked on real Windows only";
  }
  EXPECT_TRUE(found) << "no error event of source ORBA holds the line";
}

// The audit trail's lines are information events; wine stores none, so only
// the report's success is checked there.
TEST(Win32Log, InformationEventsAreReportedAsInformation) {
  static_assert(kORBALogEventInformation == EVENTLOG_INFORMATION_TYPE, "the audit trail's event type");
  static_assert(kORBALogEventError == EVENTLOG_ERROR_TYPE, "the level table's event type");
  EXPECT_EQ(SysLogEventReport("Win32Log_test information", kORBALogEventInformation), 0u);
}

// The system's message text, as FormatMessage gives it, line ends included.
std::string SystemText(DWORD number) {
  char buf[1024];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, number,
                                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
  return std::string(buf, n);
}

TEST(Win32Log, ErrorTextsAreTheSystemsMessagesOnOneLine) {
  for (DWORD number : {5ul, 87ul, 10054ul}) {
    SCOPED_TRACE(number);
    const std::string system = SystemText(number);
    ASSERT_FALSE(system.empty());
    char desc[1024];
    ASSERT_TRUE(SysLogErrorDescGet(number, desc, sizeof desc));
    EXPECT_EQ(std::string(desc), system);

    // The log's form: one trailing line end gone, the text otherwise whole.
    std::string expected = system;
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    if (!expected.empty() && expected.back() == '\r') expected.pop_back();
    char text[80];
    ASSERT_EQ(ORBAOsWin32ErrorTextGet(text, sizeof text, number), ORBA_ST_OK);
    EXPECT_EQ(std::string(text), expected.substr(0, sizeof text - 1));
  }

  // A customer-defined number has no system text.
  char desc[16] = "stale";
  EXPECT_FALSE(SysLogErrorDescGet(0x2000ABCDu, desc, sizeof desc));
  EXPECT_STREQ(desc, "");

  // Cut to the room given, and terminated.
  char small[6];
  ASSERT_TRUE(SysLogErrorDescGet(5, small, sizeof small));
  EXPECT_EQ(std::string(small), SystemText(5).substr(0, 5));
}

}  // namespace
