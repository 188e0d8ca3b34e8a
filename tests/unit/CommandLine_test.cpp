// CommandLine_test.cpp -- the command line: accepted values, refusals, usage, help and version texts.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "server/CommandLine.h"

namespace {

// Runs the command-line parser over argument lists and compares its status, the options it fills
// in, its standard output and what it logs. Two collector functions replace the log sinks and
// append to shared vectors, which have to be emptied before each parse for the line counts to mean
// anything. Parse prepends a program path, presets the options and captures standard output. The
// tests then compare addresses and prefixes as text, refusals by their exact log line, and help or
// version by the printed text.
std::vector<std::string> gLines;
std::vector<std::string> gEvents;

// Copies the line, so the collected text stays valid whatever the logger does with its buffer
// after the call.
void ConsoleCollect(const char* line) { gLines.emplace_back(line); }
// Keeps the line and drops the second argument. It returns 0 for each line, so the logger is not
// given an event sink error to deal with in these tests.
uint32_t EventCollect(const char* line, uint32_t) {
  gEvents.emplace_back(line);
  return 0;
}

// The exact output of a refused command line under the default program path. The help text has to
// begin with the same characters, so a change here affects both kinds of test.
constexpr const char* kUsage =
    "\nTARMOServer - Veltris:Remote I/O Server\n\n"
    "Usage: TARMOServer [--portno <TCP port no.>]\n"
    "\n";

// Gives each test empty collectors and its own log sinks. Tests that parse several command lines
// clear the collectors themselves, because SetUp runs once per test and not once per table row.
class TARMOServerCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLines.clear();
    gEvents.clear();
    // The reset comes before the set, so each test starts from the default sink state and not from
    // what an earlier test left behind.
    ORBALogSinksReset();
    ORBALogSinksSet(&ConsoleCollect, &EventCollect);
  }
  // Takes the collectors out again, so later tests in the same process do not log into these
  // vectors.
  void TearDown() override { ORBALogSinksReset(); }
};

// One command line and its outcome. The last two members have defaults, so rows that concern only
// the port can leave them out and still state that no listen address and no prefix was given.
struct Case {
  std::vector<const char*> args;  // after the program name
  bool ok;
  uint16_t port;         // when ok
  const char* message;   // the ERROR message when refused
  const char* listen = "";  // when ok: the listen address as text, "" for none
  const char* allow = "";   // when ok: the allowed prefixes as text, "" for any address
};

std::string ListenText(const TARMOServerCliOptions& o) {
  if (!o.ListenGiven) return "";
  StrBufN<64> t;
  ORBAOsCommIpPrefixAddrStrBufCat(&t.Buf, &o.Listen);
  return t.c_str();
}

// Writes the prefixes in the order they were added, separated by a comma and a space, so a table
// row checks order, cleared host bits and prefix length in one comparison.
std::string AllowText(const TARMOServerCliOptions& o) {
  // Room for a full list: 32 prefixes of at most 49 characters, such as a long IPv6 address with
  // "/128", plus two for each separator come to 1632.
  StrBufN<2000> t;
  ORBAOsCommIpPrefixListStrBufCat(&t.Buf, &o.Allow);
  return t.c_str();
}

// Parses with a sentinel in *options, so that a refusal can be seen to leave it alone.
StatusCode Parse(const std::vector<const char*>& args, TARMOServerCliOptions* options, std::string* out) {
  // The path has directories in front of the name, so the usage text matches kUsage only if the
  // parser strips them.
  std::vector<const char*> argv{"/usr/local/bin/TARMOServer"};
  argv.insert(argv.end(), args.begin(), args.end());
  *options = TARMOServerCliOptions{};
  // 4242 is neither the default port 1793 nor a port in any table row, so a parser that wrote the
  // port before refusing would be noticed.
  options->Port = 4242;
  // Capture begins right before the call and ends right after it, so the output holds what the
  // parser printed and nothing from the test itself.
  testing::internal::CaptureStdout();
  const StatusCode st = TARMOServerCliParse(static_cast<int>(argv.size()), argv.data(), options);
  *out = testing::internal::GetCapturedStdout();
  return st;
}

// Each row goes through the same checks. Rows that repeat an option fix how repeats combine: the
// last --portno or --listen wins, while --allow lists are appended. Rows with a good option before
// a bad one show that the whole line is refused.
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

      // --listen: one local address of either family; the last one counts.
      {{"--listen", "127.0.0.2"}, true, 1793, nullptr, "127.0.0.2"},
      {{"--listen", "::1"}, true, 1793, nullptr, "::1"},
      {{"--listen", "::"}, true, 1793, nullptr, "::"},
      {{"--listen", "0.0.0.0", "--portno", "1800"}, true, 1800, nullptr, "0.0.0.0"},
      {{"--portno", "1800", "--listen", "2001:db8::7"}, true, 1800, nullptr, "2001:db8::7"},
      {{"--listen", "::ffff:192.0.2.7"}, true, 1793, nullptr, "192.0.2.7"},
      {{"--listen", "127.0.0.2", "--listen", "::1"}, true, 1793, nullptr, "::1"},
      {{"--listen", "localhost"}, false, 0, "TARMOServer listen address \"localhost\" is malformed"},
      {{"--listen", "127.1"}, false, 0, "TARMOServer listen address \"127.1\" is malformed"},
      {{"--listen", "127.0.0.256"}, false, 0, "TARMOServer listen address \"127.0.0.256\" is malformed"},
      {{"--listen", " 127.0.0.1"}, false, 0, "TARMOServer listen address \" 127.0.0.1\" is malformed"},
      {{"--listen", "127.0.0.1/8"}, false, 0, "TARMOServer listen address \"127.0.0.1/8\" is malformed"},
      {{"--listen", "[::1]"}, false, 0, "TARMOServer listen address \"[::1]\" is malformed"},
      {{"--listen", "fe80::1%lo"}, false, 0, "TARMOServer listen address \"fe80::1%lo\" is malformed"},
      {{"--listen", ""}, false, 0, "TARMOServer listen address \"\" is malformed"},
      {{"--listen"}, false, 0, "Parameter missing"},
      {{"--portno", "1800", "--listen"}, false, 0, "Parameter missing"},
      {{"--LISTEN", "::1"}, false, 0, "Unknown argument \"--LISTEN\""},

      // --allow: CIDR prefixes, host bits cleared, bare addresses as hosts, lists add up.
      {{"--allow", "127.0.0.2/32"}, true, 1793, nullptr, "", "127.0.0.2/32"},
      {{"--allow", "::1/128"}, true, 1793, nullptr, "", "::1/128"},
      {{"--allow", "192.0.2.77/24,2001:db8::1/32"}, true, 1793, nullptr, "", "192.0.2.0/24, 2001:db8::/32"},
      {{"--allow", "10.1.2.3"}, true, 1793, nullptr, "", "10.1.2.3/32"},
      {{"--allow", "2001:db8::1"}, true, 1793, nullptr, "", "2001:db8::1/128"},
      {{"--allow", "0.0.0.0/0,::/0"}, true, 1793, nullptr, "", "0.0.0.0/0, ::/0"},
      {{"--allow", "10.255.255.255/9"}, true, 1793, nullptr, "", "10.128.0.0/9"},
      {{"--allow", "::ffff:192.0.2.0/120"}, true, 1793, nullptr, "", "192.0.2.0/24"},
      {{"--allow", "10.0.0.0/8", "--allow", "::1/128"}, true, 1793, nullptr, "", "10.0.0.0/8, ::1/128"},
      {{"--portno", "1800", "--allow", "::1/128", "--portno", "1900"}, true, 1900, nullptr, "", "::1/128"},
      {{"--allow", "127.0.0.0/8", "--listen", "127.0.0.2", "--portno", "0"}, true, 0, nullptr, "127.0.0.2",
       "127.0.0.0/8"},
      {{"--allow", "10.0.0.0/33"}, false, 0, "TARMOServer allowed prefix \"10.0.0.0/33\" is malformed"},
      {{"--allow", "::/129"}, false, 0, "TARMOServer allowed prefix \"::/129\" is malformed"},
      {{"--allow", "::ffff:10.0.0.0/95"}, false, 0, "TARMOServer allowed prefix \"::ffff:10.0.0.0/95\" is malformed"},
      {{"--allow", "10.0.0.0/"}, false, 0, "TARMOServer allowed prefix \"10.0.0.0/\" is malformed"},
      {{"--allow", "10.0.0.0/+8"}, false, 0, "TARMOServer allowed prefix \"10.0.0.0/+8\" is malformed"},
      {{"--allow", "10.0.0.0/0008"}, false, 0, "TARMOServer allowed prefix \"10.0.0.0/0008\" is malformed"},
      {{"--allow", "10.0.0.0/8/8"}, false, 0, "TARMOServer allowed prefix \"10.0.0.0/8/8\" is malformed"},
      {{"--allow", "/8"}, false, 0, "TARMOServer allowed prefix \"/8\" is malformed"},
      {{"--allow", "10.0.0/8"}, false, 0, "TARMOServer allowed prefix \"10.0.0/8\" is malformed"},
      {{"--allow", "any"}, false, 0, "TARMOServer allowed prefix \"any\" is malformed"},
      {{"--allow", ""}, false, 0, "TARMOServer allowed prefix \"\" is malformed"},
      {{"--allow", "10.0.0.0/8, ::1"}, false, 0,
       "TARMOServer allowed prefix \" ::1\" in \"10.0.0.0/8, ::1\" is malformed"},
      {{"--allow", "10.0.0.0/8,,::1"}, false, 0,
       "TARMOServer allowed prefix \"\" in \"10.0.0.0/8,,::1\" is malformed"},
      {{"--allow", "10.0.0.0/8,"}, false, 0, "TARMOServer allowed prefix \"\" in \"10.0.0.0/8,\" is malformed"},
      {{"--allow", "::1/128", "--allow", "x"}, false, 0, "TARMOServer allowed prefix \"x\" is malformed"},
      {{"--allow"}, false, 0, "Parameter missing"},
      {{"--allow", "::1", "--portno", "70000"}, false, 0, "TARMOServer port no. \"70000\" is malformed"},
      {{"--allow", "::1", "--portno", "1800", "extra"}, false, 0, "Unknown argument \"extra\""},
      {{"--allow=::1"}, false, 0, "Unknown argument \"--allow=::1\""},
  };
  // Matches a complete log line: eleven spaces and the name, two numbers of which the second has
  // one decimal, the ERROR mark, then the message as group 1. The numbers differ from run to run,
  // so only their shape is checked.
  const std::regex errorLine(R"(\[ {11}TARMOServer-cli: *\d+; *\d+\.\d\]-\*ERROR\* (.*))");
  for (const Case& c : cases) {
    std::string trace;
    for (const char* a : c.args) {
      // The brackets keep an empty argument visible in a failure trace: --allow with an empty
      // value reads [--allow][].
      trace += std::string("[") + a + "]";
    }
    SCOPED_TRACE(trace);
    // Without this the single-line check of a refused row would also count the lines of the rows
    // before it.
    gLines.clear();
    gEvents.clear();
    TARMOServerCliOptions options;
    std::string out;
    const StatusCode st = Parse(c.args, &options, &out);

    if (c.ok) {
      EXPECT_EQ(st, ORBA_ST_OK);
      EXPECT_EQ(options.Action, TARMOServerCliAction::Serve);
      EXPECT_EQ(options.Port, c.port);
      EXPECT_EQ(ListenText(options), c.listen);
      EXPECT_EQ(AllowText(options), c.allow);
      EXPECT_EQ(out, "");
      // An accepted command line is silent: nothing on standard output and nothing in the log.
      EXPECT_TRUE(gLines.empty());
    } else {
      // Only failure is required here, not a particular status, because the refusals differ in
      // kind. The message tells them apart.
      EXPECT_NE(st, ORBA_ST_OK);
      EXPECT_EQ(options.Port, 4242);  // nothing is passed on from a refused command line
      EXPECT_EQ(options.ListenGiven, 0);
      // Matters for rows such as --allow ::1 --portno 70000, where a valid prefix was read before
      // the bad port: it must not reach the caller.
      EXPECT_EQ(options.Allow.Count, 0u);
      EXPECT_EQ(out, kUsage);
      // Asserted, not just expected, because the next lines index the first element.
      ASSERT_EQ(gLines.size(), 1u);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(gLines[0], m, errorLine)) << gLines[0];
      EXPECT_EQ(m[1].str(), c.message);
      ASSERT_EQ(gEvents.size(), 1u);
      // Both sinks receive the same finished line, including the numbers in its head.
      EXPECT_EQ(gEvents[0], gLines[0]);
    }
  }
}

// The file is read by the start, which names the line at fault; the command
// line only keeps its name, the last one given.
TEST_F(TARMOServerCliTest, RightsNamesAFileTheStartReads) {
  struct RightsCase {
    std::vector<const char*> args;
    bool ok;
    const char* rights;  // null: none given
  };
  const RightsCase cases[] = {
      {{}, true, nullptr},
      {{"--rights", "/etc/tarmo-server/rights"}, true, "/etc/tarmo-server/rights"},
      {{"--rights", "a", "--portno", "1800", "--rights", "b"}, true, "b"},
      {{"--rights"}, false, nullptr},
      {{"--rights=a"}, false, nullptr},
  };
  for (const RightsCase& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    TARMOServerCliOptions options;
    std::string out;
    const StatusCode st = Parse(c.args, &options, &out);
    EXPECT_EQ(st == ORBA_ST_OK, c.ok);
    if (!c.ok) continue;
    if (c.rights == nullptr) {
      EXPECT_EQ(options.Rights, nullptr);
    } else {
      ASSERT_NE(options.Rights, nullptr);
      EXPECT_STREQ(options.Rights, c.rights);
    }
  }
}

// The name in the usage line follows argv[0], whereas the title line above it stays TARMOServer.
// Both slash and backslash count as separators, and an extension such as .exe is kept.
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
    // The unknown argument "bad" forces a refusal, which is what makes the parser print its usage.
    // Parse is not used here because it fixes the program path.
    const char* argv[] = {c.argv0, "bad"};
    TARMOServerCliOptions options{};
    testing::internal::CaptureStdout();
    EXPECT_NE(TARMOServerCliParse(2, argv, &options), ORBA_ST_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string("\nTARMOServer - Veltris:Remote I/O Server\n\n") + c.usageLine + "\n");
  }
}

// Overfills the allowed list by one in two ways, within one option and across two, and then checks
// that a list of exactly the limit is accepted.
TEST_F(TARMOServerCliTest, TooManyAllowedPrefixesAreRefusedNamingTheValue) {
  std::string many;
  for (uint32_t i = 0; i <= kORBAOsCommIpPrefixListMax; ++i) many += (i ? ",10.0.0." : "10.0.0.") + std::to_string(i);
  std::string half;
  // Writes 17 addresses, ::1 to ::17. Given twice, the first list leaves room for 15, so ::16 of
  // the second is the 33rd entry. Repeated addresses are not merged, or the limit would not be
  // reached.
  for (uint32_t i = 0; i < kORBAOsCommIpPrefixListMax / 2 + 1; ++i) half += (i ? ",::" : "::") + std::to_string(i + 1);
  struct TooMany {
    std::vector<const char*> args;
    std::string element;  // named in the message
  };
  const TooMany cases[] = {
      {{"--allow", many.c_str()}, "10.0.0.32"},
      // The lists of several --allow add up to the limit as well.
      {{"--allow", half.c_str(), "--allow", half.c_str()}, "::16"},
  };
  for (const TooMany& c : cases) {
    SCOPED_TRACE(c.element);
    gLines.clear();
    TARMOServerCliOptions options;
    std::string out;
    // Here the exact status is fixed: too many prefixes is reported as an invalid argument.
    EXPECT_EQ(Parse(c.args, &options, &out), ORBA_ST_INVALID);
    EXPECT_EQ(out, kUsage);
    ASSERT_EQ(gLines.size(), 1u);
    const std::string message = "TARMOServer allowed prefix \"" + c.element + "\" is one more than the 32 allowed";
    // Compares only the end of the line, since the head with its changing numbers has no part in
    // this check.
    EXPECT_EQ(gLines[0].substr(gLines[0].size() - message.size()), message) << gLines[0];
  }
  // Exactly the limit is accepted.
  many = many.substr(0, many.rfind(','));
  TARMOServerCliOptions options;
  std::string out;
  ASSERT_EQ(Parse({"--allow", many.c_str()}, &options, &out), ORBA_ST_OK);
  EXPECT_EQ(options.Allow.Count, kORBAOsCommIpPrefixListMax);
}

// Both options end the scan with success, so arguments after them are not examined: "bogus" and a
// --portno without a value do no harm behind --help.
TEST_F(TARMOServerCliTest, HelpAndVersionPrintTheirTextAndEndTheScan) {
  const std::string kVersion = "TARMOServer - Release T.3.20.1\nORBA Release X.4.20.3\n";
  struct TextCase {
    std::vector<const char*> args;
    TARMOServerCliAction action;
  };
  const TextCase cases[] = {
      {{"--help"}, TARMOServerCliAction::Help},
      {{"--portno", "1800", "--help"}, TARMOServerCliAction::Help},
      {{"--help", "bogus", "--portno"}, TARMOServerCliAction::Help},
      {{"--version"}, TARMOServerCliAction::Version},
      {{"--allow", "::1", "--version", "--portno", "x"}, TARMOServerCliAction::Version},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.args.size());
    gLines.clear();
    TARMOServerCliOptions options;
    std::string out;
    ASSERT_EQ(Parse(c.args, &options, &out), ORBA_ST_OK);
    EXPECT_EQ(options.Action, c.action);
    // Help and version are answers to a request and not errors, so nothing goes to the log.
    EXPECT_TRUE(gLines.empty());
    if (c.action == TARMOServerCliAction::Version) {
      EXPECT_EQ(out, kVersion);
      // The version text has no usage part, so the checks below apply to help alone.
      continue;
    }
    // Help begins with the usage of a refusal and continues with the option list. Refusals are
    // compared for equality elsewhere, so the list must not appear there.
    ASSERT_EQ(out.substr(0, std::string(kUsage).size()), kUsage);
    for (const char* option : {"--portno <TCP port no.>", "--listen <address>", "--allow <prefix>[,<prefix>...]",
                               "--help", "--version"}) {
      // Each option has to start its own line with an indent of two and be followed by a space, so
      // a mention inside another option's description does not count.
      EXPECT_NE(out.find("\n  " + std::string(option) + " "), std::string::npos) << option << "\n" << out;
    }
  }
  // What comes before them is checked as usual.
  gLines.clear();
  TARMOServerCliOptions options;
  std::string out;
  // The bad port stops the scan before --help is reached, so the output is the bare usage and not
  // the help text.
  EXPECT_NE(Parse({"--portno", "x", "--help"}, &options, &out), ORBA_ST_OK);
  EXPECT_EQ(out, kUsage);
  ASSERT_EQ(gLines.size(), 1u);
}

}  // namespace

namespace {

// The TLS listener's options: what they need of one another; a refusal is
// the usage text and one ERROR line.
TEST_F(TARMOServerCliTest, TlsOptionTable) {
  struct TlsCase {
    std::vector<const char*> args;
    const char* message;  // null: accepted
    uint16_t tlsPort;
    uint8_t noPlain;
  };
  const TlsCase cases[] = {
      {{"--tls-port", "1794", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-ca", "ca.pem"}, nullptr, 1794, 0},
      {{"--tls-port", "1794", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-ca", "ca.pem", "--tls-crl", "r.pem",
        "--no-plain"},
       nullptr, 1794, 1},
      {{"--tls-port", "1793", "--tls-cert", "c", "--no-plain", "--tls-key", "k", "--tls-ca", "a"}, nullptr, 1793, 1},
      {{"--tls-port", "1794"}, "--tls-port needs --tls-cert and --tls-key", 0, 0},
      {{"--tls-port", "1794", "--tls-cert", "c.pem", "--tls-ca", "ca.pem"}, "--tls-port needs --tls-cert and --tls-key",
       0, 0},
      {{"--tls-port", "1794", "--tls-key", "k.pem", "--tls-ca", "ca.pem"}, "--tls-port needs --tls-cert and --tls-key",
       0, 0},
      {{"--tls-port", "1794", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
       "--tls-port needs --tls-ca (the CA of the analysers' certificates)", 0, 0},
      {{"--tls-port", "1793", "--tls-cert", "c", "--tls-key", "k", "--tls-ca", "a"},
       "--tls-port must differ from the plain port", 0, 0},
      {{"--no-plain"}, "--no-plain needs --tls-port", 0, 0},
      {{"--tls-cert", "c.pem"}, "--tls-cert, --tls-key, --tls-ca and --tls-crl need --tls-port", 0, 0},
      {{"--tls-port", "0", "--tls-cert", "c", "--tls-key", "k", "--tls-ca", "a"},
       "TARMOServer TLS port no. \"0\" is malformed", 0, 0},
      {{"--tls-port", "x", "--tls-cert", "c", "--tls-key", "k", "--tls-ca", "a"},
       "TARMOServer TLS port no. \"x\" is malformed", 0, 0},
      {{"--tls-cert"}, "Parameter missing", 0, 0},
  };
  const std::regex errorLine(R"(\[ {11}TARMOServer-cli: *\d+; *\d+\.\d\]-\*ERROR\* (.*))");
  for (const TlsCase& c : cases) {
    std::string trace;
    for (const char* a : c.args) trace += std::string("[") + a + "]";
    SCOPED_TRACE(trace);
    gLines.clear();
    TARMOServerCliOptions options;
    std::string out;
    const StatusCode st = Parse(c.args, &options, &out);
    if (c.message == nullptr) {
      EXPECT_EQ(st, ORBA_ST_OK);
      EXPECT_EQ(options.TlsPort, c.tlsPort);
      EXPECT_EQ(options.NoPlain, c.noPlain);
      EXPECT_STREQ(options.TlsCert, c.args[3]);
      EXPECT_EQ(out, "");
      EXPECT_TRUE(gLines.empty());
    } else {
      EXPECT_NE(st, ORBA_ST_OK);
      EXPECT_EQ(options.TlsPort, 0);
      EXPECT_EQ(out, kUsage);
      ASSERT_EQ(gLines.size(), 1u);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(gLines[0], m, errorLine)) << gLines[0];
      EXPECT_EQ(m[1].str(), c.message);
    }
  }
}

TEST_F(TARMOServerCliTest, ConnectTargetsAddUpToTheMostAndABadOneIsRefusedByName) {
  std::vector<std::string> values;
  for (uint32_t i = 0; i <= kTARMODialTargetsMax; ++i) values.push_back("collector" + std::to_string(i) + ":1793");
  std::vector<const char*> args;
  for (uint32_t i = 0; i < kTARMODialTargetsMax; ++i) {
    args.push_back("--connect");
    args.push_back(values[i].c_str());
  }
  args.push_back("--portno");
  args.push_back("1800");
  TARMOServerCliOptions options;
  std::string out;
  ASSERT_EQ(Parse(args, &options, &out), ORBA_ST_OK);
  ASSERT_EQ(options.ConnectCount, kTARMODialTargetsMax);
  for (uint32_t i = 0; i < kTARMODialTargetsMax; ++i) {
    EXPECT_EQ(std::string(options.Connect[i].Host), "collector" + std::to_string(i));
    EXPECT_EQ(options.Connect[i].Port, 1793);
  }
  EXPECT_EQ(options.Port, 1800);

  struct Refused {
    std::vector<const char*> args;
    std::string message;
  };
  std::vector<const char*> tooMany = args;
  tooMany.push_back("--connect");
  tooMany.push_back(values[kTARMODialTargetsMax].c_str());
  const Refused cases[] = {
      {tooMany, "TARMOServer connect target \"" + values[kTARMODialTargetsMax] + "\" is one more than the 8 allowed"},
      {{"--connect", "[::1]:1793", "--connect", "::1:1793"}, "TARMOServer connect target \"::1:1793\" is malformed"},
      {{"--connect", "collector"}, "TARMOServer connect target \"collector\" is malformed"},
      {{"--connect"}, "Parameter missing"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.message);
    gLines.clear();
    options.Port = 4242;
    EXPECT_NE(Parse(c.args, &options, &out), ORBA_ST_OK);
    EXPECT_EQ(out, kUsage);
    EXPECT_EQ(options.Port, 4242) << "a refusal leaves the options alone";
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0].substr(gLines[0].size() - c.message.size()), c.message) << gLines[0];
  }
}

// A tls: --connect target needs the certificate, key and CA, not --tls-port;
// the files are then accepted without a TLS listener.
TEST_F(TARMOServerCliTest, TlsDialOutNeedsTheFilesButNoTlsPort) {
  struct DialCase {
    std::vector<const char*> args;
    const char* message;  // null: accepted
  };
  const DialCase cases[] = {
      {{"--connect", "tls:c.example:4000", "--tls-cert", "c", "--tls-key", "k", "--tls-ca", "a"}, nullptr},
      {{"--connect", "tls:c.example:4000", "--tls-cert", "c", "--tls-key", "k", "--tls-ca", "a", "--tls-crl", "r"},
       nullptr},
      {{"--connect", "c.example:4000", "--connect", "tls:[::1]:4000", "--tls-cert", "c", "--tls-key", "k",
        "--tls-ca", "a", "--tls-port", "1794"},
       nullptr},
      {{"--connect", "tls:c.example:4000"}, "a tls: --connect target needs --tls-cert (the site's certificate)"},
      {{"--connect", "tls:c.example:4000", "--tls-key", "k", "--tls-ca", "a"},
       "a tls: --connect target needs --tls-cert (the site's certificate)"},
      {{"--connect", "tls:c.example:4000", "--tls-cert", "c", "--tls-ca", "a"},
       "a tls: --connect target needs --tls-key (the key of --tls-cert)"},
      {{"--connect", "tls:c.example:4000", "--tls-cert", "c", "--tls-key", "k"},
       "a tls: --connect target needs --tls-ca (the CA of the collectors' certificates)"},
      {{"--connect", "tls:c.example:4000", "--tls-cert", "c", "--tls-key", "k", "--tls-ca", "a", "--no-plain"},
       "--no-plain needs --tls-port"},
      // A plain target does not make the files usable without --tls-port.
      {{"--connect", "c.example:4000", "--tls-cert", "c", "--tls-key", "k", "--tls-ca", "a"},
       "--tls-cert, --tls-key, --tls-ca and --tls-crl need --tls-port"},
  };
  const std::regex errorLine(R"(\[ {11}TARMOServer-cli: *\d+; *\d+\.\d\]-\*ERROR\* (.*))");
  for (const DialCase& c : cases) {
    std::string trace;
    for (const char* a : c.args) trace += std::string("[") + a + "]";
    SCOPED_TRACE(trace);
    gLines.clear();
    TARMOServerCliOptions options{};
    std::string out;
    const StatusCode st = Parse(c.args, &options, &out);
    if (c.message == nullptr) {
      EXPECT_EQ(st, ORBA_ST_OK);
      EXPECT_TRUE(TARMOServerCliDialsTls(&options));
      EXPECT_STREQ(options.TlsCert, "c");
      EXPECT_TRUE(gLines.empty());
    } else {
      EXPECT_NE(st, ORBA_ST_OK);
      EXPECT_EQ(out, kUsage);
      ASSERT_EQ(gLines.size(), 1u);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(gLines[0], m, errorLine)) << gLines[0];
      EXPECT_EQ(m[1].str(), c.message);
    }
  }
}

}  // namespace
