// Log_test.cpp -- log line layout, levels, line ends, event-log failures and helpers.
#include <gtest/gtest.h>

#include <cerrno>

#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysErrno.h"
#include "platform/sys/SysTime.h"
#include "unit/SvcGuard.h"

namespace {

// The sinks and time functions are plain function pointers without a context argument, so what
// they collect and return lives in globals. SetUp puts them back to a known state before each
// test.
std::vector<std::string> gConsole;
std::vector<std::string> gEvents;
// What the event sink returns to the logger: 0 for success, otherwise the system error number of
// the failed report.
uint32_t gEventResult = 0;
int gEventCalls = 0;
// The fake counter. It counts nanoseconds as long as FrequencyFixed is installed; a test that
// refuses the frequency query has to set it in other units.
uint64_t gCounterNs = 0;

// Takes no lock, so it serves only tests that log from one thread. The thread test puts the real
// console in its place.
void ConsoleCollect(const char* line) { gConsole.emplace_back(line); }
uint32_t EventCollect(const char* line, uint32_t eventType) {
  ++gEventCalls;
  // The type is the error type for every line that gets here in these tests, also for unknown
  // levels and raw lines.
  EXPECT_EQ(eventType, kORBALogEventError);
  gEvents.emplace_back(line);
  return gEventResult;
}
int FrequencyFixed(uint64_t* f) {
  *f = 1000000000ULL;
  // 0 reports success; FrequencyRefused below returns an error number instead.
  return 0;
}
uint64_t CounterFixed() { return gCounterNs; }

// Counter in nanoseconds that reads as the given tenths of a second.
uint64_t TenthsToNs(uint64_t tenths) { return tenths * 100000000ULL; }

// Gives each test a fixed clock and fresh sinks, so that whole lines can be compared character by
// character.
class ORBALogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gConsole.clear();
    gEvents.clear();
    gEventResult = 0;
    gEventCalls = 0;
    // 123456789 tenths are 12345678.9 seconds. The header shows seconds modulo 10000, which gives
    // the 5678.9 found in most expected lines.
    gCounterNs = TenthsToNs(123456789);
    gSysTimeSvc.CounterFrequencyGet = &FrequencyFixed;
    gSysTimeSvc.CounterGet = &CounterFixed;
    // The frequency is cached after its first query, so the cache is emptied once the fake
    // functions are in place; otherwise a rate from an earlier test would be used.
    ORBATimFrequencyCachesReset();
    // The reset comes first because it also turns the event log back on, should an earlier test
    // have made it fail.
    ORBALogSinksReset();
    ORBALogSinksSet(&ConsoleCollect, &EventCollect);
  }
  void TearDown() override {
    ORBALogSinksReset();
    // Drops the rate learned from the fake clock, so that later tests in the same program query it
    // again.
    ORBATimFrequencyCachesReset();
  }
  // As a member it is built before SetUp replaces the functions in gSysTimeSvc and destroyed after
  // TearDown has run.
  tarmo_test::SvcGuard<SysTimeServices> time_{gSysTimeSvc};
};

TEST_F(ORBALogTest, LocationFieldLayout) {
  struct Case {
    const char* srcFile;
    uint32_t line;
    const char* header;
  };
  const Case cases[] = {
      {nullptr, 0, "[                               ;5678.9]-INFO    m"},
      {nullptr, 7, "[                          :   7;5678.9]-INFO    m"},
      {"", 7, "[                          :   7;5678.9]-INFO    m"},
      {"TARMOServer", 7, "[               TARMOServer:   7;5678.9]-INFO    m"},
      {"TARMOServer", 12345, "[               TARMOServer:12345;5678.9]-INFO    m"},
      {"TARMOServer", 0, "[               TARMOServer:   0;5678.9]-INFO    m"},
      {"/opt/src/server/TARMOServer", 1524, "[               TARMOServer:1524;5678.9]-INFO    m"},
      {"C:\\src\\ORBAOs", 9, "[                    ORBAOs:   9;5678.9]-INFO    m"},
      {"src\\platform/ORBATim", 9, "[                   ORBATim:   9;5678.9]-INFO    m"},
      {"src/platform/", 9, "[             src/platform/:   9;5678.9]-INFO    m"},
      {"AModuleNameOfThirtyCharacters1", 9, "[AModuleNameOfThirtyCharacters1:   9;5678.9]-INFO    m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.srcFile != nullptr ? c.srcFile : "(null)");
    // Each row must leave exactly one line, so the lines of the row before are dropped first.
    gConsole.clear();
    ORBALogPrint(ORBA_LOG_INFO, -1, nullptr, c.srcFile, c.line, nullptr, "m");
    ASSERT_EQ(gConsole.size(), 1u);  // an empty path logs no warning of its own
    EXPECT_EQ(gConsole[0], c.header);
  }
}

// 99999 tenths show as 9999.9 and one more starts again at 0.0. The tenths counter has 32 bits:
// its last value, 4294967295, is 429496729.5 seconds and shows as 6729.5. 16 tenths later it has
// wrapped to 15 and shows 1.5, where an unwrapped count would show 6731.1.
TEST_F(ORBALogTest, TimeFieldShowsSecondsModulo10000AndTenth) {
  struct Case {
    uint64_t tenths;
    const char* field;
  };
  const Case cases[] = {
      {0, ";   0.0]"},          {7, ";   0.7]"},         {123456789, ";5678.9]"},
      {99999, ";9999.9]"},      {100000, ";   0.0]"},    {100015, ";   1.5]"},
      {4294967295ULL, ";6729.5]"},  // the last tenth before the counter wraps
      {4294967296ULL + 15, ";   1.5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenths);
    gConsole.clear();
    gCounterNs = TenthsToNs(c.tenths);
    ORBALogPrint(ORBA_LOG_INFO, -1, nullptr, "X", 1, nullptr, "m");
    ASSERT_EQ(gConsole.size(), 1u);
    EXPECT_NE(gConsole[0].find(c.field), std::string::npos) << gConsole[0];
  }
}

// Levels outside 1 to 7 are labelled UNKNOWN and go to the event log just as ERROR and FATAL do.
// Labels are padded to seven characters; LogLineSplit in LogCapture.h cuts a line by that width.
TEST_F(ORBALogTest, LevelLabelsAndEventLog) {
  struct Case {
    uint32_t level;
    const char* label;
    bool toEvent;
  };
  const Case cases[] = {
      {0, "UNKNOWN", true},  {1, "INFO   ", false}, {2, "SUCC   ", false},
      {3, "WARNING", false}, {4, "ASSRTON", false}, {5, "*ERROR*", true},
      {6, "#FATAL#", true},  {7, "DIAG   ", false}, {8, "UNKNOWN", true},
      {0xFFFFFFFFu, "UNKNOWN", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    gConsole.clear();
    gEvents.clear();
    ORBALogPrint(c.level, -1, nullptr, "TARMOServer", 42, nullptr, "%s", "hello");
    const std::string expected =
        std::string("[               TARMOServer:  42;5678.9]-") + c.label + " hello";
    ASSERT_EQ(gConsole.size(), 1u);
    EXPECT_EQ(gConsole[0], expected);
    if (c.toEvent) {
      ASSERT_EQ(gEvents.size(), 1u);
      // Both sinks get the same text, header included.
      EXPECT_EQ(gEvents[0], expected);
    } else {
      EXPECT_TRUE(gEvents.empty());
    }
  }
}

// Just one LF or CR LF at the very end is dropped. A second line feed, a lone CR and a line feed
// inside the message stay.
TEST_F(ORBALogTest, OneLineEndIsRemoved) {
  struct Case {
    const char* format;
    const char* message;
  };
  const Case cases[] = {
      {"abc\n", "abc"},   {"abc\r\n", "abc"}, {"abc\n\n", "abc\n"},
      {"abc\r", "abc\r"}, {"a\nb", "a\nb"},   {"abc", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    gConsole.clear();
    // The row's text goes in as an argument, so the line end is looked for in the finished message
    // and not in the format string.
    ORBALogPrint(ORBA_LOG_INFO, -1, nullptr, nullptr, 0, nullptr, "%s", c.format);
    ASSERT_EQ(gConsole.size(), 1u);
    EXPECT_EQ(gConsole[0], std::string("[                               ;5678.9]-INFO    ") + c.message);
  }
  // A text that ends the line counts the same.
  gConsole.clear();
  ORBALogPrint(ORBA_LOG_INFO, -1, nullptr, nullptr, 0, "t\r\n", nullptr);
  ASSERT_EQ(gConsole.size(), 1u);
  EXPECT_EQ(gConsole[0], "[                               ;5678.9]-INFO    t");
}

// The text is copied as it stands, so percent signs in it are harmless, and the formatted message
// follows without a separator. Null and empty mean the same for both parts; with neither, the line
// is only its header.
TEST_F(ORBALogTest, TextIsLiteralAndComesBeforeTheFormat) {
  struct Case {
    const char* text;
    const char* format;
    const char* message;
  };
  const Case cases[] = {
      {"%d", nullptr, "%d"},
      {"100% sure %s", "", "100% sure %s"},
      {"pre: ", "%d-%s", "pre: 7-x"},
      {"", "%d-%s", "7-x"},
      {nullptr, "%d-%s", "7-x"},
      {nullptr, nullptr, ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    gConsole.clear();
    // Rows with a format all use the literal below, which has to fit the arguments 7 and "x". A
    // new format in the table alone would not change the call.
    if (c.format != nullptr && c.format[0] != '\0') {
      ORBALogPrint(ORBA_LOG_WARNING, -1, nullptr, "M", 1, c.text, "%d-%s", 7, "x");
    } else {
      ORBALogPrint(ORBA_LOG_WARNING, -1, nullptr, "M", 1, c.text, c.format);
    }
    ASSERT_EQ(gConsole.size(), 1u);
    EXPECT_EQ(gConsole[0], std::string("[                         M:   1;5678.9]-WARNING ") + c.message);
  }
}

TEST_F(ORBALogTest, OverlongMessagesAreCutAtTheBufferEnd) {
  // The header is 49 characters long; the room left for text and message in the checks below is
  // counted from there.
  const std::string header = "[                         M:   1;5678.9]-INFO    ";
  const std::string longText(600, 't');
  const std::string longArg(600, 'f');

  // Plain text fills the line up to 402 characters.
  ORBALogPrint(ORBA_LOG_INFO, -1, nullptr, "M", 1, longText.c_str(), nullptr);
  ASSERT_EQ(gConsole.size(), 1u);
  // Plain text may use three characters more than a formatted message, which ends at 399.
  EXPECT_EQ(gConsole[0].size(), 402u);
  EXPECT_EQ(gConsole[0].substr(0, header.size()), header);

  // A formatted message ends before byte 400.
  gConsole.clear();
  ORBALogPrint(ORBA_LOG_INFO, -1, nullptr, "M", 1, nullptr, "%s", longArg.c_str());
  ASSERT_EQ(gConsole.size(), 1u);
  // 399 - 49 leaves 350 of the 600 characters.
  EXPECT_EQ(gConsole[0], header + std::string(399 - header.size(), 'f'));

  // Text that already fills the line leaves no room for the message.
  gConsole.clear();
  ORBALogPrint(ORBA_LOG_INFO, -1, nullptr, "M", 1, longText.c_str(), "%s", "lost");
  ASSERT_EQ(gConsole.size(), 1u);
  // The text takes 402 - 49 = 353 characters and nothing of "lost" appears, not even a part of it.
  EXPECT_EQ(gConsole[0], header + std::string(402 - header.size(), 't'));

  // Text and message share the room up to byte 400.
  gConsole.clear();
  const std::string text(300, 't');
  ORBALogPrint(ORBA_LOG_INFO, -1, nullptr, "M", 1, text.c_str(), "%s", longArg.c_str());
  ASSERT_EQ(gConsole.size(), 1u);
  // After the header and 300 characters of text, 399 - 49 - 300 = 50 characters of the message
  // remain.
  EXPECT_EQ(gConsole[0], header + text + std::string(399 - header.size() - text.size(), 'f'));
}

// When the event sink returns an error, the line itself is already on the console, a report of the
// failure follows there, and the event log is not called again until the sinks are reset. The
// report must not go to the event sink, which has just failed; the call count of 1 shows that.
TEST_F(ORBALogTest, EventLogFailureIsReportedOnceThenConsoleOnly) {
  struct Case {
    uint32_t error;
    std::string report;
  };
#ifdef _WIN32
  // The line quotes the system's own text of the number (worded by Windows,
  // or by wine); a customer-defined number has none.
  char text[80];
  // The wording depends on the system, so the expected line is built from the same function that
  // the logger's text has to agree with.
  ASSERT_EQ(ORBAOsWin32ErrorTextGet(text, sizeof text, 5), ORBA_ST_OK);
  const Case cases[] = {
      {1502, "ORBALogPrintCore(): ReportEvent() failed; Event log file is full"},
      {5, std::string("ORBALogPrintCore(): ReportEvent() failed; Win32 error: 5|\"") + text + "\""},
      {0x2000ABCDu, "ORBALogPrintCore(): ReportEvent() failed; Win32 error: 536914893|\"\""},
  };
#else
  // 1502 has a wording of its own. Other numbers are quoted with the system's text, which here is
  // the errno text: 5 gives "Input/output error", and 1460 is no errno, so its quotes stay empty.
  const Case cases[] = {
      {1502, "ORBALogPrintCore(): ReportEvent() failed; Event log file is full"},
      {5, "ORBALogPrintCore(): ReportEvent() failed; Win32 error: 5|\"Input/output error\""},
      {1460, "ORBALogPrintCore(): ReportEvent() failed; Win32 error: 1460|\"\""},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The row before has switched the event log off; without this reset its sink would not be
    // called again.
    ORBALogSinksReset();
    ORBALogSinksSet(&ConsoleCollect, &EventCollect);
    gConsole.clear();
    gEvents.clear();
    gEventCalls = 0;
    gEventResult = c.error;

    ORBALogPrint(ORBA_LOG_ERROR, -1, nullptr, "X", 3, nullptr, "first");
    // The line and the report, in that order.
    ASSERT_EQ(gConsole.size(), 2u);
    EXPECT_EQ(gConsole[0], "[                         X:   3;5678.9]-*ERROR* first");
    EXPECT_EQ(gConsole[1], c.report);
    EXPECT_EQ(gEventCalls, 1);

    ORBALogPrint(ORBA_LOG_FATAL, -1, nullptr, "X", 4, nullptr, "second");
    // A raw line normally goes to the event log as well, so it shows that the switch-off covers
    // both ways of logging.
    ORBALogPrintRaw("raw");
    ASSERT_EQ(gConsole.size(), 4u);
    EXPECT_EQ(gConsole[2], "[                         X:   4;5678.9]-#FATAL# second");
    EXPECT_EQ(gConsole[3], "raw");
    EXPECT_EQ(gEventCalls, 1);  // the event log stays off
  }

  // Resetting the sinks turns the event log on again.
  ORBALogSinksReset();
  ORBALogSinksSet(&ConsoleCollect, &EventCollect);
  gEventResult = 0;
  gEventCalls = 0;
  ORBALogPrint(ORBA_LOG_ERROR, -1, nullptr, "X", 3, nullptr, "again");
  EXPECT_EQ(gEventCalls, 1);
}

std::vector<uint32_t> gEventTypes;
uint32_t EventTypeCollect(const char* line, uint32_t eventType) {
  gEventTypes.push_back(eventType);
  gEvents.emplace_back(line);
  return 0;
}

// The audit trail's lines reach the event log as information, beside lines of
// the same level that stay on the console.
TEST_F(ORBALogTest, AnEventLineGoesToTheEventLogWithItsTypeWhateverItsLevel) {
  constexpr const char* kLogModule = "TARMOServer";
  gEventTypes.clear();
  ORBALogSinksSet(&ConsoleCollect, &EventTypeCollect);
  ORBA_LOG(ORBA_LOG_INFO, "%s", "console only");
  ORBA_LOG_EVENT(ORBA_LOG_INFO, kORBALogEventInformation, "%s: served %u", "Audit", 7u);
  ORBA_LOG(ORBA_LOG_ERROR, "%s", "an error");
  ASSERT_EQ(gConsole.size(), 3u);
  EXPECT_NE(gConsole[1].find("]-INFO    Audit: served 7"), std::string::npos) << gConsole[1];
  ASSERT_EQ(gEvents.size(), 2u);
  EXPECT_EQ(gEvents[0], gConsole[1]);
  EXPECT_EQ(gEvents[1], gConsole[2]);
  EXPECT_EQ(gEventTypes, (std::vector<uint32_t>{kORBALogEventInformation, kORBALogEventError}));
}

// A raw line loses its line end like any other, and is cut at 399 characters too, though it has no
// header to share them with.
TEST_F(ORBALogTest, RawLineHasNoHeaderAndGoesToTheEventLog) {
  ORBALogPrintRaw("%s: QueryPerformanceFrequency() failed; %s\n", "ORBATimCombGet()", "x");
  ASSERT_EQ(gConsole.size(), 1u);
  EXPECT_EQ(gConsole[0], "ORBATimCombGet(): QueryPerformanceFrequency() failed; x");
  ASSERT_EQ(gEvents.size(), 1u);
  EXPECT_EQ(gEvents[0], gConsole[0]);

  gConsole.clear();
  const std::string longArg(600, 'r');
  ORBALogPrintRaw("%s", longArg.c_str());
  ASSERT_EQ(gConsole.size(), 1u);
  EXPECT_EQ(gConsole[0], std::string(399, 'r'));
}

// Fails without writing the frequency, so the caller has to go on with its own fallback rate.
int FrequencyRefused(uint64_t*) { return kSysErrInvalid; }

// The header reads the tenths counter: a failed first query of its cache is
// printed raw before the line, once, and the line shows 10 ticks per second.
TEST_F(ORBALogTest, HeadersFailedFrequencyQueryIsPrintedRawBeforeTheLineOnce) {
  gSysTimeSvc.CounterFrequencyGet = &FrequencyRefused;
  // Needed after the function is swapped, so that the next header really asks for the frequency
  // and meets the failure.
  ORBATimFrequencyCachesReset();
  gCounterNs = 56789;  // tenths at 10 ticks per second
  // The error text differs between platforms, so it is taken from the same helper and not written
  // out.
  StrBufN<80> text;
  const std::string failed = std::string("ORBAOsWin32TenthsGet(): QueryPerformanceFrequency() failed; ") +
                             ORBAStrBufPlatformErrorCStr(&text.Buf, kSysErrInvalid);
  ORBALogPrint(ORBA_LOG_INFO, -1, nullptr, "ORBAOs", 1, nullptr, "m");
  // The second line must not bring the report again: the failed query is remembered with the
  // cache.
  ORBALogPrint(ORBA_LOG_INFO, -1, nullptr, "ORBAOs", 2, nullptr, "n");
  const std::vector<std::string> expected = {
      failed,
      "[                    ORBAOs:   1;5678.9]-INFO    m",
      "[                    ORBAOs:   2;5678.9]-INFO    n",
  };
  EXPECT_EQ(gConsole, expected);
  // Only the raw report reaches the event log; the two INFO lines do not.
  EXPECT_EQ(gEvents, std::vector<std::string>{failed});
}

// A null function name drops the "name(): " prefix. Status codes are printed as bare numbers. For
// an errno the symbolic name follows behind a bar, as in 22|EINVAL, and a number without a known
// name, here 140, ends the line without a bar.
TEST_F(ORBALogTest, FailedCallTexts) {
  ORBALogCallFailedStatus(ORBA_LOG_ERROR, -1, nullptr, "ORBAOsWin32", 77, "ORBAOsWin32ThreadStart()",
                          "ORBAOS_SEMGIVE()", ORBA_ST_OS_ERROR);
  ORBALogCallFailedStatus(ORBA_LOG_WARNING, -1, nullptr, "ORBATim", 5, nullptr, "ORBAOsGmtime_s()",
                          ORBA_ST_BAD_FRAME);
  ORBALogCallFailedErrno(ORBA_LOG_ERROR, -1, nullptr, "ORBAOsIx", 12, "ORBAOsMemcpy_s()", "memcpy_s()", 22);
  ORBALogCallFailedErrno(ORBA_LOG_ERROR, -1, nullptr, "ORBAOsIx", 13, nullptr, "memmove_s()", 140);
  ASSERT_EQ(gConsole.size(), 4u);
  EXPECT_EQ(gConsole[0],
            "[               ORBAOsWin32:  77;5678.9]-*ERROR* ORBAOsWin32ThreadStart(): ORBAOS_SEMGIVE() failed; -11");
  EXPECT_EQ(gConsole[1], "[                   ORBATim:   5;5678.9]-WARNING ORBAOsGmtime_s() failed; -1403");
  EXPECT_EQ(gConsole[2],
            "[                  ORBAOsIx:  12;5678.9]-*ERROR* ORBAOsMemcpy_s(): memcpy_s() failed; "
            "Win32 Unix-compatible error: 22|EINVAL");
  EXPECT_EQ(gConsole[3],
            "[                  ORBAOsIx:  13;5678.9]-*ERROR* memmove_s() failed; Win32 Unix-compatible error: 140");
  // ERROR lines also reach the event log, WARNING lines do not.
  EXPECT_EQ(gEvents.size(), 3u);
}

// The one helper of every "X() failed; <error>" line: module, line, the
// platform error text or the status code, a call text with its arguments.
TEST_F(ORBALogTest, FailedMacrosBuildTheLineWithItsErrorText) {
  // The macros are given no module; they take it from the kLogModule in scope, so the constant has
  // to keep this name.
  constexpr const char* kLogModule = "ORBAOsWin32Serial";
#ifdef _WIN32
  constexpr int kReset = 10054;  // WSAECONNRESET
  constexpr const char* kResetText = "Win32 error: 10054|WSAECONNRESET";
#else
  // Linux numbers ECONNRESET 104, but the line shows the Windows C library's number for the same
  // error, 108.
  constexpr int kReset = ECONNRESET;
  constexpr const char* kResetText = "Win32 Unix-compatible error: 108|ECONNRESET";
#endif
  // The macros print the line they are called on, so the first call must stay directly below this
  // statement and the second directly below the first.
  const uint32_t line = __LINE__ + 1;
  ORBA_LOG_FAILED(ORBA_LOG_ERROR, "ORBAOsCommWin32SerialStartEx()", kReset, "CreateFile() for \"%s\"", "/dev/x");
  ORBA_LOG_FAILED_ST(ORBA_LOG_WARNING, "TARMOPcapClose()", ORBA_ST_OS_ERROR, "ORBAOsCommPcapShutdown()");
  ASSERT_EQ(gConsole.size(), 2u);
  const std::string at = std::to_string(line);
  EXPECT_EQ(gConsole[0], "[         ORBAOsWin32Serial: " + at +
                             ";5678.9]-*ERROR* ORBAOsCommWin32SerialStartEx(): CreateFile() for \"/dev/x\" failed; " +
                             kResetText);
  EXPECT_EQ(gConsole[1], "[         ORBAOsWin32Serial: " + std::to_string(line + 1) +
                             ";5678.9]-WARNING TARMOPcapClose(): ORBAOsCommPcapShutdown() failed; -11");
  EXPECT_EQ(gEvents.size(), 1u);
}

// The result points at the last path component, whichever of the two separators comes last. With
// no separator, or one at the very end, the caller gets back the pointer it passed.
TEST_F(ORBALogTest, FilenameDeliver) {
  struct Case {
    const char* path;
    const char* name;
    bool samePointer;
  };
  const Case cases[] = {
      {"plain", "plain", true},   {"/a/b/c", "c", false},   {"a\\b\\c", "c", false},
      {"a\\b/c", "c", false},     {"a/b\\c", "c", false},   {"dir/", "dir/", true},
      {"dir\\", "dir\\", true},   {"/", "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* got = ORBAOsStringFilenameDeliver(c.path);
    EXPECT_STREQ(got, c.name);
    if (c.samePointer) {
      // Compares the pointers, not the text.
      EXPECT_EQ(got, c.path);
    }
  }
  EXPECT_TRUE(gConsole.empty());

  // The line number is left open because it moves whenever the source that logs the warning is
  // edited.
  const std::regex nullWarning(
      R"(\[ {20}ORBAOs: *\d+;5678\.9\]-WARNING ORBAOsStringFilenameDeliver\(\): pPathNFilename==NULL)");
  // Null yields a printable text, so the result can go straight into a %s.
  EXPECT_STREQ(ORBAOsStringFilenameDeliver(nullptr), "(null)");
  ASSERT_EQ(gConsole.size(), 1u);
  EXPECT_TRUE(std::regex_match(gConsole[0], nullWarning)) << gConsole[0];

  gConsole.clear();
  const char* empty = "";
  EXPECT_EQ(ORBAOsStringFilenameDeliver(empty), empty);
  ASSERT_EQ(gConsole.size(), 1u);
  EXPECT_NE(gConsole[0].find("]-WARNING ORBAOsStringFilenameDeliver(): pPathNFilename points to empty string"),
            std::string::npos);
  EXPECT_TRUE(gEvents.empty());
}

// A text that does not fit is cut, always terminated, and still counts as success. Only a number
// without a text is an error.
TEST_F(ORBALogTest, ErrorTextGet) {
  char buf[80];
  EXPECT_EQ(ORBAOsWin32ErrorTextGet(buf, sizeof buf, 22), ORBA_ST_OK);
#ifdef _WIN32
  // The system's own wording (Windows and wine word it differently).
  const std::string whole = buf;
  // The text must be longer than seven characters, or the small buffer below would not cut
  // anything.
  ASSERT_GT(whole.size(), 7u);
  EXPECT_EQ(whole.find_first_of("\r\n"), std::string::npos) << whole;
#else
  EXPECT_STREQ(buf, "Invalid argument");
  const std::string whole = buf;
#endif

  char small[8];
  EXPECT_EQ(ORBAOsWin32ErrorTextGet(small, sizeof small, 22), ORBA_ST_OK);
  // Eight bytes hold seven characters and the NUL.
  EXPECT_EQ(std::string(small), whole.substr(0, 7));

  // Room for the terminator alone: the result is an empty text, still with success.
  char one[1] = {'x'};
  EXPECT_EQ(ORBAOsWin32ErrorTextGet(one, sizeof one, 22), ORBA_ST_OK);
  EXPECT_EQ(one[0], '\0');

  // A number the system has no text for fails and leaves an empty text.
#ifdef _WIN32
  const uint32_t noText[] = {0x2000ABCDu};  // customer-defined: no system message
#else
  const uint32_t noText[] = {1460, 0x80070005u};
#endif
  for (uint32_t n : noText) {
    // Old content shows that the failing call really empties the buffer.
    std::strcpy(buf, "stale");
    EXPECT_EQ(ORBAOsWin32ErrorTextGet(buf, sizeof buf, n), ORBA_ST_OS_ERROR) << n;
    EXPECT_STREQ(buf, "") << n;
  }
}

// The real console: every line reaches standard output whole, also from many threads.
TEST_F(ORBALogTest, ConsoleLinesFromThreadsNeverMix) {
  // Null selects the real console. The event sink stays, but INFO lines do not reach it, so its
  // unlocked globals are not touched by the threads.
  ORBALogSinksSet(nullptr, &EventCollect);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length, so a piece of another thread's line would show.
      // The longest line has 49 + 4 + 310 = 363 characters and stays below the cut at 399.
      const std::string filler(100 + t * 30, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        ORBALogPrint(ORBA_LOG_INFO, -1, nullptr, "Threads", static_cast<uint32_t>(t), nullptr, "%d %s", i,
                     filler.c_str());
      }
    });
  }
  for (std::thread& th : threads) {
    // All threads must be done before the captured output is fetched, or lines would be missing
    // from the count.
    th.join();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::regex lineForm(R"(\[ {19}Threads:   (\d);5678\.9\]-INFO    (\d+) ([a-h]+))");
  int count = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "last line without its line feed";
    const std::string line = out.substr(pos, end - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, lineForm)) << line;
    const int t = std::stoi(m[1]);
    // The header's line number names the thread, and with it the exact filler that must follow.
    EXPECT_EQ(m[3].str(), std::string(100 + t * 30, static_cast<char>('a' + t)));
    ++count;
    pos = end + 1;
  }
  // 8 threads with 200 lines each make 1600; a lost line would pass the checks in the loop.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
