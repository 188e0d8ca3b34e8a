// DialOut_test.cpp -- the --connect values and the pauses between dials.
#include <gtest/gtest.h>

#include <string>

#include "server/DialOut.h"

namespace {

struct TargetCase {
  const char* text;
  bool ok;
  uint8_t tls = 0;             // when ok
  const char* host = "";       // when ok
  uint16_t port = 0;           // when ok
  const char* shown = "";      // when ok: the text the log names it by
};

TEST(DialTarget, ParseTable) {
  const TargetCase cases[] = {
      {"127.0.0.1:1793", true, 0, "127.0.0.1", 1793, "127.0.0.1:1793"},
      {"collector.example:65535", true, 0, "collector.example", 65535, "collector.example:65535"},
      {"tls:collector.example:1", true, 1, "collector.example", 1, "tls:collector.example:1"},
      {"[::1]:1793", true, 0, "::1", 1793, "[::1]:1793"},
      {"tls:[2001:db8::7]:4000", true, 1, "2001:db8::7", 4000, "tls:[2001:db8::7]:4000"},
      {"[::ffff:192.0.2.1]:80", true, 0, "::ffff:192.0.2.1", 80, "[::ffff:192.0.2.1]:80"},
      {"localhost:0", false},
      {"localhost:65536", false},
      {"localhost:", false},
      {"localhost", false},
      {":1793", false},
      {"tls::1793", false},
      {"tls:", false},
      {"", false},
      {"::1:1793", false},          // IPv6 without brackets
      {"[::1:1793", false},
      {"[::1]1793", false},
      {"[]:1793", false},
      {"[collector]:1793", false},  // brackets hold only an IPv6 address
      {"[192.0.2.1]:1793", false},
      {"host:+1793", false},
      {"host:17 93", false},
      {"host:001793", false},
      {"ho st:1793", false},
      {"host/x:1793", false},
      {"user@host:1793", false},
      {"TLS:host:1793", false},     // the prefix is lower case, "TLS" is no host name with a colon
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.text);
    TARMODialTarget t{};
    t.Port = 4242;
    const StatusCode st = TARMODialTargetParse(c.text, &t);
    if (!c.ok) {
      EXPECT_EQ(st, ORBA_ST_INVALID);
      EXPECT_EQ(t.Port, 4242) << "a refusal leaves the record alone";
      continue;
    }
    ASSERT_EQ(st, ORBA_ST_OK);
    EXPECT_EQ(t.Tls, c.tls);
    EXPECT_STREQ(t.Host, c.host);
    EXPECT_EQ(t.Port, c.port);
    StrBufN<300> shown;
    TARMODialTargetStrBufCat(&shown.Buf, &t);
    EXPECT_STREQ(shown.c_str(), c.shown);
  }
}

TEST(DialTarget, LongestHostNameFitsAndOneMoreIsRefused) {
  const std::string longest(kTARMODialHostSize - 1, 'a');
  TARMODialTarget t{};
  EXPECT_EQ(TARMODialTargetParse((longest + ":7").c_str(), &t), ORBA_ST_OK);
  EXPECT_EQ(std::string(t.Host), longest);
  EXPECT_EQ(TARMODialTargetParse((longest + "a:7").c_str(), &t), ORBA_ST_INVALID);
}

// The pause without its jitter: the random value that lands in the middle.
uint32_t PauseMiddle(TARMODialBackoff* b, uint32_t servedMs) {
  const uint32_t before = b->PauseMs;
  TARMODialBackoff probe = *b;
  (void)TARMODialBackoffNext(&probe, servedMs, 0);
  const uint32_t spread = probe.PauseMs / 100 * kTARMODialJitterPercent;
  *b = TARMODialBackoff{before};
  return TARMODialBackoffNext(b, servedMs, spread);
}

TEST(DialBackoff, DoublesFromTheFirstUpToTheMostAndStartsAgainAfterALongServe) {
  TARMODialBackoff b{};
  uint32_t expected = kTARMODialFirstMs;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(PauseMiddle(&b, 0), expected);
    expected = expected * 2 < kTARMODialMostMs ? expected * 2 : kTARMODialMostMs;
  }
  EXPECT_EQ(PauseMiddle(&b, kTARMODialServedLongMs - 1), kTARMODialMostMs) << "a short serve keeps the pause";
  EXPECT_EQ(PauseMiddle(&b, kTARMODialServedLongMs), kTARMODialFirstMs) << "a long serve starts at the first";
  EXPECT_EQ(PauseMiddle(&b, 0), 2 * kTARMODialFirstMs);
}

TEST(DialBackoff, JitterStaysWithinATenthEitherWayAndNeverPassesTheMost) {
  const uint32_t randoms[] = {0u, 1u, 99u, 12345u, 0x7FFFFFFFu, 0xFFFFFFFFu};
  for (uint32_t steps = 0; steps < 10; ++steps) {
    uint32_t lowest = UINT32_MAX, highest = 0;
    for (uint32_t r : randoms) {
      TARMODialBackoff b{};
      uint32_t pause = 0;
      for (uint32_t i = 0; i <= steps; ++i) pause = TARMODialBackoffNext(&b, 0, r);
      const uint32_t base = b.PauseMs;
      SCOPED_TRACE(std::to_string(base) + " ms, random " + std::to_string(r));
      EXPECT_GE(pause, base - base / 10);
      EXPECT_LE(pause, base + base / 10);
      EXPECT_LE(pause, kTARMODialMostMs);
      lowest = std::min(lowest, pause);
      highest = std::max(highest, pause);
    }
    EXPECT_LT(lowest, highest) << "the random value moves the pause";
  }
}

}  // namespace
