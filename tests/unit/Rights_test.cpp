// Rights_test.cpp -- the rights file's lines (good ones and the refusal of bad ones), the device glob, and which rule decides for an analyser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/Rights.h"

namespace {

// Checks the rights parser, the device glob and the choice of a rule with tables of cases, which
// loops walk under a trace so that a failing row can be told. Parsing fills a rule set or an error
// with line and reason. The match cases parse one shared rule text, then build a client from each
// row, look up its rule and ask that rule about the row's media. Identity picks the rule before
// its patterns are looked at, so a rule that refuses a medium still ends the search. Rows name the
// expected rule by its line, so they depend on the order of lines in that text.
struct ParseCase {
  const char* Text;
  bool Good;
  uint32_t BadLine;    // the line named when refused
  const char* Why;     // the refusal's reason (a part of it)
  uint32_t Rules;      // rules read when good
};

const ParseCase kParseCases[] = {
    // Good lines, comments and blank lines.
    {"", true, 0, "", 0},
    {"# only a comment\n\n   \t\n", true, 0, "", 0},
    {"* *", true, 0, "", 1},
    {"cn:alice srl:ttyS*", true, 0, "", 1},
    {"cn:alice srl:ttyS*, pcap:eth1 ,sockraw:eth0 keep # the overnight recorder", true, 0, "", 1},
    {"cn:\"Field Laptop 3\" srl:ttyUSB?", true, 0, "", 1},
    {"cn:\"Field #3\" *", true, 0, "", 1},
    {"fp:" "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF *", true, 0, "", 1},
    {"fp:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef pcap:*",
     true, 0, "", 1},
    {"addr:127.0.0.0/8 srl:pts/*\r\naddr:::1 *\r\n", true, 0, "", 2},
    {"addr:192.0.2.7 srl:tty[SU]*, srl:[!x]*", true, 0, "", 1},
    {"* srl:keep", true, 0, "", 1},   // a device may be called keep
    {"*\tsrl:a\tkeep", true, 0, "", 1},
    // Bad lines: each names its line and why.
    {"cn:alice", false, 1, "no pattern after the identity", 0},
    {"cn:alice keep", false, 1, "no pattern after the identity", 0},
    {"# header\nbob srl:ttyS0", false, 2, "identity \"bob\" is not cn:NAME, fp:SHA256, addr:PREFIX or *", 0},
    {"cn: srl:x", false, 1, "identity \"cn:\" is not", 0},
    {"cn:\"\" srl:x", false, 1, "common name of \"cn:\"\"\" must have 1 to 64 characters", 0},
    {"fp:0123 *", false, 1, "fingerprint \"0123\" is not 64 hex digits (SHA-256)", 0},
    {"fp:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg *", false, 1, "not 64 hex digits", 0},
    {"fp:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef00 *", false, 1, "not 64 hex digits", 0},
    {"addr:300.1.2.3 *", false, 1, "address prefix \"addr:300.1.2.3\" is malformed", 0},
    {"addr:10.0.0.0/33 *", false, 1, "is malformed", 0},
    {"\n\n* usb:ttyUSB0", false, 3, "unknown medium kind \"usb\" (srl, pcap or sockraw)", 0},
    {"* ttyS0", false, 1, "pattern \"ttyS0\" is not KIND:GLOB or *", 0},
    {"* srl:", false, 1, "pattern \"srl:\" needs a device glob of 1 to 64 characters", 0},
    {"* srl:tty[S0", false, 1, "pattern \"srl:tty[S0\" has a \"[\" without \"]\"", 0},
    {"* srl:a,,srl:b", false, 1, "empty pattern in the list", 0},
    {"* srl:a,", false, 1, "empty pattern in the list", 0},
    {"* srl:a srl:b", false, 1, "\"srl:a srl:b\": patterns are separated by commas", 0},
    {"* srl:a keep keep", false, 1, "patterns are separated by commas", 0},
    {"* *\n* srl:a\ncn:x pcap:", false, 3, "needs a device glob", 0},
};

TEST(TARMORights, FilesAreReadLineByLineAndABadLineIsNamedWithItsReason) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.Text);
    // A fresh set and a zeroed error for each row, so neither rules nor a line number can carry
    // over from the row before.
    TARMORightsSet set;
    TARMORightsError error{};
    const StatusCode st = TARMORightsParse(c.Text, std::strlen(c.Text), &set, &error);
    if (c.Good) {
      EXPECT_EQ(st, ORBA_ST_OK) << "line " << error.Line << ": " << error.Why;
      EXPECT_EQ(set.Rules.size(), c.Rules);
    } else {
      EXPECT_EQ(st, ORBA_ST_INVALID);
      EXPECT_EQ(error.Line, c.BadLine);
      // Why holds just a part of the message, hence the search instead of a comparison; the full
      // text is printed when the part is missing.
      EXPECT_NE(std::string(error.Why).find(c.Why), std::string::npos) << error.Why;
      // One bad line costs the whole file: the last row has two good lines before its bad third
      // one and still must leave no rules.
      EXPECT_TRUE(set.Rules.empty());
    }
  }
}

TEST(TARMORights, ARuleKeepsItsIdentityPatternsKeepAndLine) {
  const char text[] =
      "# rights\n"
      "cn:\"Field Laptop 3\"  srl:ttyS*, pcap:eth1  keep\n"
      "fp:AB:cd:" "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab  *\n"
      "addr:192.0.2.77/24 sockraw:eth0\n";
  TARMORightsSet set;
  TARMORightsError error{};
  // The size of the array counts the closing NUL, which is no part of the file, so one is taken
  // off.
  ASSERT_EQ(TARMORightsParse(text, sizeof text - 1, &set, &error), ORBA_ST_OK) << error.Why;
  ASSERT_EQ(set.Rules.size(), 3u);
  const TARMORightsRule& cn = set.Rules[0];
  EXPECT_EQ(cn.Line, 2u);
  EXPECT_EQ(cn.Who, TARMORightsWhoKind::CommonName);
  EXPECT_STREQ(cn.Name, "Field Laptop 3");
  ASSERT_EQ(cn.PatternCount, 2u);
  EXPECT_EQ(cn.Patterns[0].Kind, TARMORightsMediumKind::Serial);
  EXPECT_STREQ(cn.Patterns[0].Glob, "ttyS*");
  EXPECT_EQ(cn.Patterns[1].Kind, TARMORightsMediumKind::Pcap);
  EXPECT_STREQ(cn.Patterns[1].Glob, "eth1");
  EXPECT_EQ(cn.Keep, 1);
  const TARMORightsRule& fp = set.Rules[1];
  EXPECT_EQ(fp.Who, TARMORightsWhoKind::Fingerprint);
  // The fingerprint is kept in one form, lower case without colons. "AB:cd:" gives the 4 digits
  // "abcd", and the 60 that follow make up the 64 of a SHA-256.
  EXPECT_STREQ(fp.Name, "abcd0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab");
  ASSERT_EQ(fp.PatternCount, 1u);
  // A lone * becomes a single pattern of kind Any, so PatternCount is 1 and not 0.
  EXPECT_EQ(fp.Patterns[0].Kind, TARMORightsMediumKind::Any);
  EXPECT_EQ(fp.Keep, 0);
  const TARMORightsRule& addr = set.Rules[2];
  EXPECT_EQ(addr.Line, 4u);
  EXPECT_EQ(addr.Who, TARMORightsWhoKind::Address);
  EXPECT_EQ(addr.Prefix.Length, 24);
  EXPECT_EQ(addr.Patterns[0].Kind, TARMORightsMediumKind::SockRaw);
}

struct GlobCase {
  const char* Glob;
  const char* Name;
  bool Match;
};

// The glob must cover the whole name and heeds case. A set takes exactly one character, so
// COM[1-9] leaves the 0 of COM10 over and fails. Both ! and ^ negate a set, a ] right after the [
// is a member, and so is a - at the end. In "*a*b*c" against "xaxbxbxc" a star must be able to
// take more after a first try: the b found first is followed by x, and c comes later.
const GlobCase kGlobCases[] = {
    {"ttyS0", "ttyS0", true},      {"ttyS0", "ttyS01", false},   {"ttyS0", "ttys0", false},
    {"ttyS*", "ttyS", true},       {"ttyS*", "ttyS12", true},    {"ttyS*", "ttyUSB0", false},
    {"*", "", true},               {"*", "pts/3", true},         {"pts/*", "pts/12", true},
    {"tty?", "ttyS", true},        {"tty?", "tty", false},       {"tty?", "ttyS0", false},
    {"tty[SU]*", "ttyUSB0", true}, {"tty[SU]*", "ttyACM0", false}, {"ttyS[0-3]", "ttyS2", true},
    {"ttyS[0-3]", "ttyS4", false}, {"ttyS[!0-3]", "ttyS4", true}, {"ttyS[^0-3]", "ttyS1", false},
    {"[]]x", "]x", true},          {"[a-]", "-", true},          {"*USB*", "ttyUSB0", true},
    {"*a*b*c", "xaxbxbxc", true},  {"*a*b*c", "xaxbxbx", false}, {"eth1", "eth10", false},
    {"**0", "ttyS0", true},        {"COM[1-9]", "COM3", true},   {"COM[1-9]", "COM10", false},
};

TEST(TARMORights, GlobsMatchWholeDeviceNames) {
  for (const GlobCase& c : kGlobCases) {
    // The trace shows glob and name together, since neither alone tells which row failed.
    SCOPED_TRACE(std::string(c.Glob) + " ~ " + c.Name);
    EXPECT_EQ(TARMORightsGlobMatch(c.Glob, c.Name), c.Match);
  }
  EXPECT_TRUE(TARMORightsGlobValid("tty[S]*"));
  EXPECT_FALSE(TARMORightsGlobValid("tty[S"));
  // The ] directly after [ counts as a member, as in "[]]x" above, so this set has no end.
  EXPECT_FALSE(TARMORightsGlobValid("[]"));
  EXPECT_FALSE(TARMORightsGlobValid(""));
}

// A file of rules every match case below runs against.
constexpr char kRules[] =
    "cn:alice            srl:ttyS*, pcap:eth1   keep\n"                                    // line 1
    "fp:" "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff  sockraw:*\n"   // line 2
    "addr:127.0.0.2/32   srl:pts/*\n"                                                      // line 3
    "addr:::1            *\n"                                                              // line 4
    "cn:bob              srl:ttyUSB0\n"                                                    // line 5
    "addr:10.0.0.0/8     pcap:eth[0-3]\n"                                                  // line 6
    "cn:bob              pcap:*\n";                                                        // line 7

// RuleLine and Allowed are checked apart, because a rule can be found and still refuse: such a row
// has a line number and false. Row fields are filled by position, so a new field must go into each
// row at the same place.
struct MatchCase {
  const char* What;
  bool Tls;
  const char* CommonName;
  const char* Fingerprint;
  const char* Peer;
  // The lines the client wants to use together. One refused medium refuses them all, as the ttyS0
  // and ttyUSB0 pair shows.
  std::vector<TARMORightsMedium> Media;
  uint32_t RuleLine;  // 0: no rule
  bool Allowed;
};

// The table is a static local, built at the first call and kept until the program ends, so the
// returned reference stays good.
const std::vector<MatchCase>& MatchCases() {
  using K = TARMORightsMediumKind;
  static const std::vector<MatchCase> cases = {
      {"cn matches, its line", true, "alice", "", "192.0.2.1", {{K::Serial, "ttyS0"}}, 1, true},
      {"cn matches, both lines of a pair", true, "alice", "", "192.0.2.1",
       {{K::Serial, "ttyS0"}, {K::Serial, "ttyS1"}}, 1, true},
      {"cn matches, one line of a pair not", true, "alice", "", "192.0.2.1",
       {{K::Serial, "ttyS0"}, {K::Serial, "ttyUSB0"}}, 1, false},
      {"cn matches, the glob's kind is serial, not capture", true, "alice", "", "192.0.2.1",
       {{K::Pcap, "ttyS0"}}, 1, false},
      {"cn matches, capture of its interface", true, "alice", "", "192.0.2.1", {{K::Pcap, "eth1"}}, 1, true},
      {"cn matches, capture of another", true, "alice", "", "192.0.2.1", {{K::Pcap, "eth10"}}, 1, false},
      {"cn is compared exactly", true, "Alice", "", "127.0.0.2", {{K::Serial, "pts/1"}}, 0, false},
      {"a plain connection has no cn", false, "alice", "", "192.0.2.1", {{K::Serial, "ttyS0"}}, 0, false},
      {"fingerprint in upper case", true, "carol", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF",
       "192.0.2.1", {{K::SockRaw, "eth0"}}, 2, true},
      {"fingerprint rule, other medium", true, "carol",
       "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "192.0.2.1", {{K::Serial, "ttyS0"}}, 2,
       false},
      {"another fingerprint", true, "carol", "ff112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
       "192.0.2.1", {{K::SockRaw, "eth0"}}, 0, false},
      {"addr rule for a plain connection", false, "", "", "127.0.0.2", {{K::Serial, "pts/4"}}, 3, true},
      {"addr rule, a serial line outside its glob", false, "", "", "127.0.0.2", {{K::Serial, "ttyS0"}}, 3, false},
      {"addr rule does not apply to TLS", true, "dave", "", "127.0.0.2", {{K::Serial, "pts/4"}}, 0, false},
      {"IPv6 host rule, anything", false, "", "", "::1", {{K::Pcap, "eth9"}}, 4, true},
      {"address outside every prefix", false, "", "", "127.0.0.1", {{K::Serial, "pts/4"}}, 0, false},
      {"the first matching rule decides, not a later one", true, "bob", "", "10.1.2.3", {{K::Pcap, "eth1"}}, 5,
       false},
      {"prefix rule, capture in its range", false, "", "", "10.1.2.3", {{K::Pcap, "eth2"}}, 6, true},
      {"a medium of no kind is allowed by * alone", false, "", "", "::1", {{K::Any, "fake"}}, 4, true},
      {"a medium of no kind and a kind's pattern", false, "", "", "10.1.2.3", {{K::Any, "eth2"}}, 6, false},
      {"no media at all is not allowed", false, "", "", "::1", {}, 4, false},
  };
  return cases;
}

// Turns a row's address text into the parsed form the lookup takes. A malformed text is reported
// with EXPECT, so the test goes on with whatever the record then holds.
ORBAOsCommIpPrefixAddr Addr(const char* text) {
  ORBAOsCommIpPrefixAddr a{};
  EXPECT_EQ(ORBAOsCommIpPrefixAddrParse(&a, text, std::strlen(text)), ORBA_ST_OK) << text;
  return a;
}

TEST(TARMORights, TheFirstRuleWhoseIdentityMatchesDecidesOnEveryMedium) {
  TARMORightsSet set;
  TARMORightsError error{};
  ASSERT_EQ(TARMORightsParse(kRules, sizeof kRules - 1, &set, &error), ORBA_ST_OK)
      << "line " << error.Line << ": " << error.Why;
  // Seven lines must give seven rules, or the line numbers in the match table would no longer fit.
  ASSERT_EQ(set.Rules.size(), 7u);
  for (const MatchCase& c : MatchCases()) {
    SCOPED_TRACE(c.What);
    TARMORightsWho who{c.Tls, c.CommonName, c.Fingerprint, Addr(c.Peer)};
    const TARMORightsRule* rule = TARMORightsRuleFind(&set, &who);
    // Lines start at 1, so 0 is free to stand for no rule found.
    EXPECT_EQ(rule != nullptr ? rule->Line : 0u, c.RuleLine);
    const bool allowed = rule != nullptr &&
                         TARMORightsRuleAllows(rule, c.Media.data(), static_cast<uint32_t>(c.Media.size()));
    EXPECT_EQ(allowed, c.Allowed);
  }
}

TEST(TARMORights, AnEmptySetNamesNobody) {
  // The set is used as constructed, with no parse before it; the lookup must answer null, which
  // the match test above counts as not allowed.
  TARMORightsSet set;
  TARMORightsWho who{false, "", "", Addr("127.0.0.1")};
  EXPECT_EQ(TARMORightsRuleFind(&set, &who), nullptr);
}

}  // namespace
