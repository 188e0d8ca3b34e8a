// TARMOServerCli_test.cpp -- the --portno command line: accepted values, refusals, usage text.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/ORBALog.h"
#include "server/TARMOServer-cli.h"

namespace {

// The log's sinks are plain functions without a context pointer, so what they receive is kept in
// these two globals: gLines for the console, gEvents for the event sink. They are emptied before
// each test and again before each table row.
std::vector<std::string> gLines;
std::vector<std::string> gEvents;

void ConsoleCollect(const char* line) { gLines.emplace_back(line); }
uint32_t EventCollect(const char* line, uint32_t) {
  gEvents.emplace_back(line);
  return 0;
}

// Compared as a whole, blank lines included. The program name in it matches the last path
// component of the argv[0] that the table test passes.
constexpr const char* kUsage =
    "\nTARMOServer - Veltris:Remote I/O Server\n\n"
    "Usage: TARMOServer [--portno <TCP port no.>]\n"
    "\n";

class TARMOServerCliTest : public ::testing::Test {
 protected:
  // The lists are emptied and the sinks reset before the collectors go in, so a test sees only its
  // own lines. TearDown() takes the collectors out again, or later tests in the same program would
  // still write to them.
  void SetUp() override {
    gLines.clear();
    gEvents.clear();
    ORBALogSinksReset();
    ORBALogSinksSet(&ConsoleCollect, &EventCollect);
  }
  void TearDown() override { ORBALogSinksReset(); }
};

struct Case {
  std::vector<const char*> args;  // after the program name
  bool ok;
  uint16_t port;         // when ok
  const char* message;   // the ERROR message when refused
};

// A number may have leading white space, a plus sign and trailing text, but must lie between 0 and
// 65535. With no option the port is 1793, and the last of several options wins unless one is
// malformed. -4294965503 is there because it wraps to 1793 in 32-bit unsigned arithmetic, so a
// check made after the conversion would accept it.
TEST_F(TARMOServerCliTest, ArgumentTable) {
  const Case cases[] = {
      {{}, true, 1793, nullptr},
      {{"--portno", "1800"}, true, 1800, nullptr},
      {{"--portno", "1800x"}, true, 1800, nullptr},
      {{"--portno", "+1800"}, true, 1800, nullptr},
      {{"--portno", " 1800"}, true, 1800, nullptr},
      {{"--portno", "\t1800 tail"}, true, 1800, nullptr},
      {{"--portno", "65535"}, true, 65535, nullptr},
      {{"--portno", "0"}, true, 0, nullptr},
      {{"--portno", "1800", "--portno", "1900"}, true, 1900, nullptr},
      {{"--portno", "65536"}, false, 0, "TARMOServer port no. \"65536\" is malformed"},
      {{"--portno", "-1"}, false, 0, "TARMOServer port no. \"-1\" is malformed"},
      {{"--portno", "x1"}, false, 0, "TARMOServer port no. \"x1\" is malformed"},
      {{"--portno", ""}, false, 0, "TARMOServer port no. \"\" is malformed"},
      {{"--portno", "99999999999"}, false, 0, "TARMOServer port no. \"99999999999\" is malformed"},
      {{"--portno", "-4294965503"}, false, 0, "TARMOServer port no. \"-4294965503\" is malformed"},
      {{"--portno", "1800", "--portno", "70000"}, false, 0, "TARMOServer port no. \"70000\" is malformed"},
      {{"--portno", "1800", "extra"}, false, 0, "Unknown argument \"extra\""},
      {{"--PORTNO", "1800"}, false, 0, "Unknown argument \"--PORTNO\""},
      {{"--portno=1800"}, false, 0, "Unknown argument \"--portno=1800\""},
      {{"-p", "1800"}, false, 0, "Unknown argument \"-p\""},
      {{"--portno"}, false, 0, "Parameter missing"},
      {{"--portno", "1800", "--portno"}, false, 0, "Parameter missing"},
  };
  // The digits change from run to run, so only their shape is checked; the single group captures
  // the message for comparison. The whole line has to match, which fixes the padding as well.
  const std::regex errorLine(R"(\[ {11}TARMOServer-cli: *\d+; *\d+\.\d\]-\*ERROR\* (.*))");
  for (const Case& c : cases) {
    std::string trace;
    for (const char* a : c.args) {
      trace += std::string("[") + a + "]";
    }
    SCOPED_TRACE(trace);
    gLines.clear();
    gEvents.clear();
    std::vector<const char*> argv{"/usr/local/bin/TARMOServer"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A value no row expects, so an untouched port can be told from one that was written.
    uint16_t port = 4242;

    // The capture is closed before the first check, because a check that failed in between would
    // print into the captured text, and one that returned would leave the capture running.
    testing::internal::CaptureStdout();
    const StatusCode st = TARMOServerCliParse(static_cast<int>(argv.size()), argv.data(), &port);
    const std::string out = testing::internal::GetCapturedStdout();

    if (c.ok) {
      EXPECT_EQ(st, ORBA_ST_OK);
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(out, "");
      EXPECT_TRUE(gLines.empty());
    } else {
      EXPECT_NE(st, ORBA_ST_OK);
      EXPECT_EQ(port, 4242);  // nothing is passed on from a refused command line
      EXPECT_EQ(out, kUsage);
      // Ends the whole table at a failing row, since the next line reads the first entry.
      ASSERT_EQ(gLines.size(), 1u);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(gLines[0], m, errorLine)) << gLines[0];
      EXPECT_EQ(m[1].str(), c.message);
      ASSERT_EQ(gEvents.size(), 1u);
      EXPECT_EQ(gEvents[0], gLines[0]);
    }
  }
}

TEST_F(TARMOServerCliTest, UsageNamesTheProgramByItsLastPathComponent) {
  struct NameCase {
    const char* argv0;
    const char* usageLine;
  };
  const NameCase cases[] = {
      {"TARMOServer", "Usage: TARMOServer [--portno <TCP port no.>]\n"},
      {"./build/TARMOServer", "Usage: TARMOServer [--portno <TCP port no.>]\n"},
      {"C:\\Program Files\\TARMO\\TARMOServer.exe", "Usage: TARMOServer.exe [--portno <TCP port no.>]\n"},
      {"/opt/tarmo/tarmo-srv", "Usage: tarmo-srv [--portno <TCP port no.>]\n"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.argv0);
    const char* argv[] = {c.argv0, "bad"};
    uint16_t port = 0;
    testing::internal::CaptureStdout();
    EXPECT_NE(TARMOServerCliParse(2, argv, &port), ORBA_ST_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string("\nTARMOServer - Veltris:Remote I/O Server\n\n") + c.usageLine + "\n");
  }
}

}  // namespace
