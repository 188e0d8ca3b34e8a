// TapTelegram_test.cpp -- telegram assembly on hand-made frame sequences, line timing from configuration strings, default gaps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TapTelegram.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The base falls on a whole second, so an offset below 1000 goes entirely into the millisecond
// part of a frame's time.
constexpr uint64_t kT0 = 1714564800000;  // ms, 2024-05-01 12:00:00 UTC
constexpr TapStampUnit kMs = TapStampUnit::Milliseconds;
constexpr TapStampUnit kUs = TapStampUnit::Microseconds;

// Reads two digits at a time. The i + 1 bound drops an odd last digit, and an empty string gives
// an empty frame.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes two lower-case digits a byte, so expected strings must be lower case as well, and tests
// that count bytes halve the string's length.
std::string ToHex(const uint8_t* p, uint32_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// A telegram as the callback saw it, with its bytes copied into text so that it can be compared
// after the assembly has moved on.
struct Got {
  uint8_t Channel;
  uint64_t At;  // ms after kT0
  std::string Hex;
  uint32_t Frames;
  bool HaveGap;
  // The expected values count this from the latest estimated end among the telegrams handed over
  // earlier, on either line. It is negative where the two lines overlap.
  int64_t GapUs;
  size_t Step;  // the step during which it was handed over
};

// GapUs is compared only where a gap is reported; the first telegram has nothing before it, so the
// tables write 0 there as a filler.
bool operator==(const Got& a, const Got& b) {
  return a.Channel == b.Channel && a.At == b.At && a.Hex == b.Hex && a.Frames == b.Frames && a.HaveGap == b.HaveGap &&
         (!a.HaveGap || a.GapUs == b.GapUs) && a.Step == b.Step;
}

// Googletest prints mismatched telegrams through this. The channel is cast to int because a
// uint8_t would come out as a character, and std::dec is needed so that the numbers after it are
// not printed in hex.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{ch 0x" << std::hex << int(g.Channel) << std::dec << " at " << g.At << " " << g.Hex << " frames "
            << g.Frames << " gap " << (g.HaveGap ? std::to_string(g.GapUs) + " us" : "-") << " step " << g.Step << "}";
}

struct Recorder {
  std::vector<Got> Telegrams;
  // Play sets this before each call into the assembly and Record copies it into the telegram,
  // which ties every hand-over to the call that caused it.
  size_t Step = 0;
};

// The callback given to TapTelegramInit; context is the Recorder, which must outlive the
// assembly's use of it. The stamp is cut to whole milliseconds before the base is taken off, so
// microsecond remainders do not show in At.
void Record(void* context, const TapTelegram& t) {
  auto* r = static_cast<Recorder*>(context);
  r->Telegrams.push_back(
      Got{t.Channel, t.StampUs / 1000 - kT0, ToHex(t.Data, t.Length), t.Frames, t.HaveGap, t.GapUs, r->Step});
}

enum class Ev { Frame, Expire, Flush };

// One call into the assembly. A Frame uses all the fields, an Expire only Now, and a Flush none of
// them.
struct Step {
  Ev Kind;
  uint8_t Channel;
  uint64_t At;  // stamp, ms after kT0
  std::string Hex;
  uint64_t Now;  // tool clock
};

// A frame that reaches the tool 1 ms after its stamp.
Step F(uint8_t channel, uint64_t at, const std::string& hex) { return Step{Ev::Frame, channel, at, hex, at + 1}; }
// The tool's clock runs (no frame came).
Step E(uint64_t now) { return Step{Ev::Expire, 0, 0, "", now}; }
Step X() { return Step{Ev::Flush, 0, 0, "", 0}; }

// Characters one by one, 1 ms apart.
std::vector<Step> Chars(uint8_t channel, uint64_t at, const std::string& hex) {
  // Each pair of digits becomes a frame of its own, and i / 2 is the index of the byte. "105b" at
  // 25 gives 10 stamped 25 and 5b stamped 26, which arrive at 26 and 27.
  std::vector<Step> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(F(channel, at + i / 2, hex.substr(i, 2)));
  return out;
}

// Keeps the order of the parts. The position in the joined list is the step number that the
// expected telegrams refer to, so adding a step in front shifts those numbers.
std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Splits the stamp into seconds and milliseconds: an offset of 1005 adds one second and leaves 5
// ms. The result points into bytes and owns nothing, so the vector must live until the frame has
// been handed in.
VTQData Data(uint8_t channel, uint64_t at, const Bytes& bytes, uint8_t kind = kVTQKindSerial) {
  VTQData d{};
  d.Channel = channel;
  d.Kind = kind;
  d.Seconds = static_cast<uint32_t>((kT0 + at) / 1000);
  d.Milliseconds = static_cast<uint16_t>((kT0 + at) % 1000);
  d.Data = bytes.data();
  d.DataLength = static_cast<uint32_t>(bytes.size());
  return d;
}

// A version 5 frame, stamped atUs microseconds after kT0.
VTQData DataUs(uint8_t channel, uint64_t atUs, const Bytes& bytes) {
  // Channel, kind and bytes come from Data; all three time fields are then written again.
  VTQData d = Data(channel, 0, bytes);
  const uint64_t us = kT0 * 1000 + atUs;
  d.Seconds = static_cast<uint32_t>(us / 1000000);
  d.Microseconds = static_cast<uint32_t>(us % 1000000);
  // The millisecond field repeats the microsecond one in coarser form, so the same frame can be
  // used with either stamp unit.
  d.Milliseconds = static_cast<uint16_t>(d.Microseconds / 1000);
  return d;
}

// Runs the steps in order and stops at the first call that does not return OK. The ASSERT macros
// need a void function and leave only Play, so the calling test goes on to its own checks.
void Play(TapTelegramAssembly* a, Recorder* r, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    r->Step = i;
    const Step& s = steps[i];
    switch (s.Kind) {
      case Ev::Frame: {
        // Must stay alive across the call below, since the frame only points at these bytes.
        const Bytes b = FromHex(s.Hex);
        ASSERT_EQ(TapTelegramFrame(a, Data(s.Channel, s.At, b), s.Now), ORBA_ST_OK) << "step " << i;
        break;
      }
      case Ev::Expire:
        ASSERT_EQ(TapTelegramExpire(a, s.Now), ORBA_ST_OK);
        break;
      case Ev::Flush:
        ASSERT_EQ(TapTelegramFlush(a), ORBA_ST_OK);
        break;
    }
  }
}

// 8n1 is ten bits on the wire: start bit, eight data bits, stop bit. 10 / 9600 s is 1041.67 us,
// and three and a half of those are 3.65 ms, rounded up to 4 ms.
const TapLineTiming k9600 = TapLineTimingOf(9600, 8, 'n', 1);     // 1041 us a character, gap 4 ms
const TapLineTiming k10000 = TapLineTimingOf(10000, 8, 'n', 1);   // 1 ms a character, gap 4 ms
const TapLineTiming k300 = TapLineTimingOf(300, 8, 'n', 1);       // 33.3 ms a character, gap 117 ms

struct Case {
  const char* Name;
  // The first entry is channel 0x80 and the second is 0x40; the number of entries is the number of
  // lines passed to TapTelegramInit.
  std::vector<TapLineTiming> Lines;
  const uint32_t* Gap;  // nullptr: the lines' defaults
  std::vector<Step> Steps;
  std::vector<Got> Expected;
};

// A named object because the gap is passed by pointer and nullptr already means the default; a gap
// of zero therefore needs an address.
constexpr uint32_t kGapNone = 0;

TEST(TapTelegram, AssemblesHandMadeFrameSequences) {
  const std::string fixed = "105b015c16";
  const std::string variable = "680909680801010103010100011116";
  // A telegram's estimated end is its last frame's stamp plus that frame's length in character
  // times. In the second case the last character is stamped 4 ms and ends at 5041 us; the next
  // starts at 25 ms, so the gap is 19959 us. In the first case the last character arrives at 15,
  // so with a gap of 4 and a margin of 5 the clock must do nothing at 23 and end the telegram at
  // 24.
  const Case cases[] = {
      {"characters 1 ms apart at 9600 baud make one telegram; the clock ends it after gap + margin",
       {k9600},
       nullptr,
       Join({Chars(0x80, 0, variable), {E(14 + 1 + 4 + 5 - 1), E(14 + 1 + 4 + 5)}}),
       {{0x80, 0, variable, 15, false, 0, 16}}},
      {"a 20 ms silence splits, and the next frame's stamp ends the telegram before it",
       {k9600},
       nullptr,
       Join({Chars(0x80, 0, fixed), Chars(0x80, 25, fixed), {X()}}),
       // 25 ms - (4 ms + 1041 us)
       {{0x80, 0, fixed, 5, false, 0, 5}, {0x80, 25, fixed, 5, true, 19959, 10}}},
      {"a silence of exactly the gap after the estimated end joins; one more ms splits",
       {k10000},
       nullptr,
       {F(0x80, 0, "01"), F(0x80, 5, "02"), F(0x80, 11, "03"), X()},
       {{0x80, 0, "0102", 2, false, 0, 2}, {0x80, 11, "03", 1, true, 5000, 3}}},
      {"a slow line: characters 34 ms apart at 300 baud stay one telegram",
       {k300},
       nullptr,
       {F(0x80, 0, "01"), F(0x80, 34, "02"), F(0x80, 67, "03"), F(0x80, 250, "04"), X()},
       {{0x80, 0, "010203", 3, false, 0, 3}, {0x80, 250, "04", 1, true, 250000 - 67000 - 33333, 4}}},
      {"a frame that crosses the boundary of two telegrams is not split",
       {k9600},
       nullptr,
       {F(0x80, 0, fixed + "105b"), F(0x80, 30, "015c16"), X()},
       {{0x80, 0, fixed + "105b", 1, false, 0, 1}, {0x80, 30, "015c16", 1, true, 30000 - 7291, 2}}},
      {"request on one line, answer on the other: each line on its own, in stamp order",
       {k9600, k9600},
       nullptr,
       Join({Chars(0x80, 0, fixed), {E(4 + 1 + 4 + 5)}, Chars(0x40, 25, "e5"), {E(25 + 1 + 4 + 5)},
             Chars(0x80, 50, fixed), {X()}}),
       {{0x80, 0, fixed, 5, false, 0, 5},
        {0x40, 25, "e5", 1, true, 25000 - 5041, 7},
        {0x80, 50, fixed, 5, true, 50000 - 26041, 13}}},
      {"interleaved lines: the other line's frames neither end nor join a telegram",
       {k9600, k9600},
       nullptr,
       {F(0x80, 0, "10"), F(0x40, 1, "aa"), F(0x80, 1, "5b"), F(0x40, 2, "bb"), F(0x80, 2, "01"), X()},
       {{0x80, 0, "105b01", 3, false, 0, 5}, {0x40, 1, "aabb", 2, true, 1000 - 3041, 5}}},
      {"a telegram that ends first waits for the other line's earlier one",
       {k9600, k9600},
       nullptr,
       Join({{F(0x80, 0, "01"), F(0x80, 1, "02"), F(0x80, 2, "03"), F(0x40, 3, "e5")},
             Chars(0x80, 3, "0405060708"),
             // The answer is complete by the clock at 13, the request only at 17.
             {E(13), E(16), E(17)}}),
       {{0x80, 0, "0102030405060708", 8, false, 0, 11}, {0x40, 3, "e5", 1, true, 3000 - 8041, 11}}},
      {"--gap 0: every frame is a telegram, handed over at once, as it comes",
       {k9600, k9600},
       &kGapNone,
       {F(0x80, 5, "10"), F(0x40, 3, "e5"), F(0x80, 6, "5b"), E(100), X()},
       {{0x80, 5, "10", 1, false, 0, 0}, {0x40, 3, "e5", 1, true, 3000 - 6041, 1}, {0x80, 6, "5b", 1, true, -41, 2}}},
      {"the end of the capture flushes both lines in stamp order",
       {k9600, k9600},
       nullptr,
       {F(0x80, 5, "aa"), F(0x40, 3, "bb"), X()},
       {{0x40, 3, "bb", 1, false, 0, 2}, {0x80, 5, "aa", 1, true, 5000 - 4041, 2}}},
  };
  // Each case gets a fresh assembly and recorder, so no earlier end carries over and the first
  // telegram has no gap. With a gap of 0, telegrams come out in arrival order, not stamp order: 5,
  // 3, 6. The last gap there is 6000 - 6041 = -41 us, counted from the end of the first telegram,
  // because the second one ended sooner, at 4041 us.
  for (const Case& c : cases) {
    auto a = std::make_unique<TapTelegramAssembly>();
    Recorder r;
    ASSERT_EQ(TapTelegramInit(a.get(), c.Lines.data(), static_cast<uint32_t>(c.Lines.size()), c.Gap, kMs, Record, &r),
              ORBA_ST_OK);
    Play(a.get(), &r, c.Steps);
    EXPECT_EQ(r.Telegrams, c.Expected) << c.Name;
    // Zero means that no deadline is pending; every case therefore has to finish with a flush or
    // with an expiry that closes the last telegram.
    EXPECT_EQ(TapTelegramWakeMs(a.get()), 0u) << c.Name << ": nothing left open";
  }
}

TEST(TapTelegram, TheClockWakesTheToolAtGapPlusMarginAfterTheLastFrame) {
  auto a = std::make_unique<TapTelegramAssembly>();
  Recorder r;
  // Two very different speeds, so that the deadlines of the lines are far apart and the later
  // frame has the earlier deadline.
  const TapLineTiming lines[] = {k9600, k300};
  ASSERT_EQ(TapTelegramInit(a.get(), lines, 2, nullptr, kMs, Record, &r), ORBA_ST_OK);
  EXPECT_EQ(TapTelegramWakeMs(a.get()), 0u);
  const Bytes one = {0x01};
  // Deadlines follow the tool's clock, here 1000, and not the frame's stamp, which is 0.
  ASSERT_EQ(TapTelegramFrame(a.get(), Data(0x40, 0, one), 1000), ORBA_ST_OK);
  EXPECT_EQ(TapTelegramWakeMs(a.get()), 1000u + 117 + kTapTelegramMarginMs);
  ASSERT_EQ(TapTelegramFrame(a.get(), Data(0x80, 1, one), 1010), ORBA_ST_OK);
  EXPECT_EQ(TapTelegramWakeMs(a.get()), 1010u + 4 + kTapTelegramMarginMs) << "the nearer of the two lines";
  // This ends the 0x80 telegram, but its stamp of 1 is later than the open 0x40 telegram's 0. It
  // is held back to keep stamp order and no longer asks for a wake-up, so the slow line's deadline
  // is the one left.
  ASSERT_EQ(TapTelegramExpire(a.get(), 1010 + 4 + kTapTelegramMarginMs), ORBA_ST_OK);
  EXPECT_TRUE(r.Telegrams.empty()) << "the 9600 baud telegram waits for the slow line's earlier one";
  EXPECT_EQ(TapTelegramWakeMs(a.get()), 1000u + 117 + kTapTelegramMarginMs);
}

TEST(TapTelegram, OnlySerialFramesOfItsLinesAreTaken) {
  auto a = std::make_unique<TapTelegramAssembly>();
  Recorder r;
  ASSERT_EQ(TapTelegramInit(a.get(), &k9600, 1, nullptr, kMs, Record, &r), ORBA_ST_OK);
  const Bytes b = {1, 2};
  EXPECT_TRUE(TapTelegramTakes(a.get(), Data(0x80, 0, b)));
  EXPECT_FALSE(TapTelegramTakes(a.get(), Data(0x40, 0, b))) << "one line only";
  EXPECT_FALSE(TapTelegramTakes(a.get(), Data(0x80, 0, b, kVTQKindPacket)));
  // Handing in a frame that TapTelegramTakes refuses is an error to the caller, not a silent skip.
  EXPECT_EQ(TapTelegramFrame(a.get(), Data(0x80, 0, b, kVTQKindPacket), 0), ORBA_ST_INVALID);
  // Two lines are the limit, and a callback is required; both are checked at Init.
  EXPECT_EQ(TapTelegramInit(a.get(), &k9600, 3, nullptr, kMs, Record, &r), ORBA_ST_BAD_PARAMETER);
  EXPECT_EQ(TapTelegramInit(a.get(), &k9600, 1, nullptr, kMs, nullptr, &r), ORBA_ST_BAD_PARAMETER);
}

TEST(TapTelegram, ALineThatNeverPausesIsCutAtThePacketSize) {
  auto a = std::make_unique<TapTelegramAssembly>();
  Recorder r;
  ASSERT_EQ(TapTelegramInit(a.get(), &k9600, 1, nullptr, kMs, Record, &r), ORBA_ST_OK);
  // The parentheses matter: braces would make a vector of two elements. One byte below the limit
  // leaves room for one more, so the two-byte frame below cannot fit.
  const Bytes big(kTapTelegramMax - 1, 0x55);
  const Bytes two = {0x01, 0x02};
  ASSERT_EQ(TapTelegramFrame(a.get(), Data(0x80, 0, big), 1), ORBA_ST_OK);
  // Stamped 1 ms after a frame whose characters take far longer than that on the wire, so no
  // silence can explain the split; only the size limit can.
  ASSERT_EQ(TapTelegramFrame(a.get(), Data(0x80, 1, two), 2), ORBA_ST_OK);
  ASSERT_EQ(r.Telegrams.size(), 1u);
  EXPECT_EQ(r.Telegrams[0].Hex.size(), 2u * big.size()) << "the frame that would not fit starts the next";
  ASSERT_EQ(TapTelegramFlush(a.get()), ORBA_ST_OK);
  ASSERT_EQ(r.Telegrams.size(), 2u);
  EXPECT_EQ(r.Telegrams[1].Hex, "0102");
}

// While one line talks on and on, the other line's telegrams queue behind
// its earlier start; a full queue ends the long telegram early. Nothing is
// lost and the stamps stay in order.
TEST(TapTelegram, ALongTelegramOnOneLineDoesNotHoldTheOtherForEver) {
  auto a = std::make_unique<TapTelegramAssembly>();
  Recorder r;
  const TapLineTiming lines[] = {k9600, k9600};
  ASSERT_EQ(TapTelegramInit(a.get(), lines, 2, nullptr, kMs, Record, &r), ORBA_ST_OK);
  size_t firstBytes = 0, secondBytes = 0;
  // The 0x80 line sends a character every millisecond, slightly faster than the 1041 us a
  // character takes, so it shows no gap. The 0x40 line sends two bytes every 20 ms, at 10, 30 and
  // so on up to 290, which makes 15 separate answers.
  for (uint64_t t = 0; t < 300; ++t) {
    const Bytes c = {static_cast<uint8_t>(t)};
    ASSERT_EQ(TapTelegramFrame(a.get(), Data(0x80, t, c), t + 1), ORBA_ST_OK);
    ++firstBytes;
    if (t % 20 == 10) {
      const Bytes answer = {0xe5, static_cast<uint8_t>(t / 20)};
      ASSERT_EQ(TapTelegramFrame(a.get(), Data(0x40, t, answer), t + 1), ORBA_ST_OK);
      secondBytes += answer.size();
    }
  }
  ASSERT_EQ(TapTelegramFlush(a.get()), ORBA_ST_OK);
  size_t got[2] = {0, 0};
  size_t firstTelegrams = 0;
  for (size_t i = 0; i < r.Telegrams.size(); ++i) {
    const Got& g = r.Telegrams[i];
    got[g.Channel == 0x80 ? 0 : 1] += g.Hex.size() / 2;
    firstTelegrams += g.Channel == 0x80 ? 1 : 0;
    if (i > 0) {
      // Equal stamps are allowed, since both lines can start a telegram in the same millisecond.
      EXPECT_LE(r.Telegrams[i - 1].At, g.At) << "telegram " << i;
    }
  }
  EXPECT_EQ(got[0], firstBytes);
  EXPECT_EQ(got[1], secondBytes);
  EXPECT_EQ(r.Telegrams.size() - firstTelegrams, 15u) << "every answer its own telegram";
  // Fifteen answers contain one ninth but not a second, so the long telegram is cut once and the
  // rest comes with the flush.
  EXPECT_EQ(firstTelegrams, 2u) << "the ninth queued answer ended the long telegram once";
}

// Blanks are accepted before a field but not after the number, leading zeros are harmless, and the
// prefix must be lower case. Bits per character count the start bit, data bits, a parity bit for e
// or o, and the stop bits: 8e1 is 1 + 8 + 1 + 1 = 11. The baud rate must fit a signed 32-bit
// number, so 2147483648 is refused.
TEST(TapTelegram, LineTimingFromConfigurationStrings) {
  struct Case {
    const char* Config;
    StatusCode St;
    std::vector<std::pair<uint32_t, uint8_t>> Lines;  // baud, bits per character
  };
  const Case cases[] = {
      {"srl:ttyS0,9600,8n1", ORBA_ST_OK, {{9600, 10}}},
      {"srl:pts/3,19200,8e1:RAW", ORBA_ST_OK, {{19200, 11}}},
      {"srl: \tCOM1,\t09600,  8E2", ORBA_ST_OK, {{9600, 12}}},
      {"srl:a b,1200,7o2", ORBA_ST_OK, {{1200, 11}}},
      {"dblsrl:ttyS0,9600,8n1;ttyS1,1200,7e1", ORBA_ST_OK, {{9600, 10}, {1200, 10}}},
      {"dblsrl:ttyS0,9600,8n1", ORBA_ST_SYNTAX, {}},
      {"srl:COM1", ORBA_ST_SYNTAX, {}},
      {"srl:COM1,,8n1", ORBA_ST_SYNTAX, {}},
      {"srl:COM1,9600,6n1", ORBA_ST_SYNTAX, {}},
      {"srl:COM1,9600,8m1", ORBA_ST_SYNTAX, {}},
      {"srl:COM1,9600,8n3", ORBA_ST_SYNTAX, {}},
      {"srl:COM1,9600 ,8n1", ORBA_ST_SYNTAX, {}},
      {"srl:COM1,2147483648,8n1", ORBA_ST_SYNTAX, {}},
      {"pcap:eth0", ORBA_ST_SYNTAX, {}},
      {"SRL:COM1,9600,8n1", ORBA_ST_SYNTAX, {}},
  };
  for (const Case& c : cases) {
    TapLineTiming lines[2] = {};
    uint32_t count = 0;
    EXPECT_EQ(TapLineTimingParse(c.Config, lines, &count), c.St) << c.Config;
    // After a refusal only the status is checked; count and lines are left unexamined.
    if (c.St != ORBA_ST_OK) continue;
    // Must stop the test on a mismatch, because the loop below uses count to index the expected
    // list.
    ASSERT_EQ(count, c.Lines.size()) << c.Config;
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(lines[i].Baud, c.Lines[i].first) << c.Config;
      EXPECT_EQ(lines[i].BitsPerChar, c.Lines[i].second) << c.Config;
    }
  }
}

TEST(TapTelegram, DefaultGapIsThreeAndAHalfCharactersAtLeastTwoMs) {
  struct Case {
    uint32_t Baud;
    const char* Format;
    uint32_t CharTimeNs;
    uint32_t GapMs;
  };
  // Character times are cut to whole nanoseconds while gaps are rounded up. 9600 8e1 has 11 bits,
  // 1145833 ns, and 3.5 times that is 4.01 ms, which becomes 5. From 38400 baud on the computed
  // gap is below 1 ms and the 2 ms floor decides. A baud rate of 0 gives no character time and
  // also ends at the floor.
  const Case cases[] = {
      {300, "8n1", 33333333, 117},   // 116.7 ms
      {300, "8e2", 40000000, 140},   // exactly 140 ms
      {1200, "8n1", 8333333, 30},    // 29.2 ms
      {1200, "7o2", 9166666, 33},    // 32.1 ms
      {2400, "8n1", 4166666, 15},
      {4800, "8n1", 2083333, 8},
      {9600, "8n1", 1041666, 4},     // 3.65 ms
      {9600, "8e1", 1145833, 5},     // 4.01 ms
      {10000, "8n1", 1000000, 4},    // exactly 3.5 ms
      {19200, "8n1", 520833, 2},     // 1.8 ms
      {38400, "8n1", 260416, 2},
      {115200, "8n1", 86805, 2},
      {1000000, "8n1", 10000, 2},
      {0, "8n1", 0, 2},              // no character time
  };
  for (const Case& c : cases) {
    // Format is read by position: data bits, parity letter, stop bits. Subtracting '0' turns the
    // digits into numbers.
    const TapLineTiming t = TapLineTimingOf(c.Baud, static_cast<uint8_t>(c.Format[0] - '0'), c.Format[1],
                                            static_cast<uint8_t>(c.Format[2] - '0'));
    EXPECT_EQ(t.CharTimeNs, c.CharTimeNs) << c.Baud << " " << c.Format;
    EXPECT_EQ(TapTelegramGapDefaultMs(t), c.GapMs) << c.Baud << " " << c.Format;
  }
}

// Microsecond stamps: a gap of 1.5 ms tells a silence of 1.4 ms (joins)
// from one of 1.6 ms (splits); exactly the gap still joins.
TEST(TapTelegram, MicrosecondStampsAndAFractionalGap) {
  const TapLineTiming k115200 = TapLineTimingOf(115200, 8, 'n', 1);  // 86 us a character
  auto a = std::make_unique<TapTelegramAssembly>();
  Recorder r;
  const uint32_t gapUs = 1500;
  ASSERT_EQ(TapTelegramInit(a.get(), &k115200, 1, &gapUs, kUs, Record, &r), ORBA_ST_OK);
  // Each sum is the estimated end of the previous character plus a silence, with 86 us a
  // character. The second is stamped 1486 and ends at 1572; 1600 us later, at 3172, the third
  // starts a new telegram and ends at 3258.
  const uint64_t atUs[] = {0, 86 + 1400, 1572 + 1600, 3258 + 1500};
  const char* hex[] = {"01", "02", "03", "04"};
  for (size_t i = 0; i < 4; ++i) {
    r.Step = i;
    // The tool's clock stands at 10 for all four frames, so only the stamps can end a telegram.
    ASSERT_EQ(TapTelegramFrame(a.get(), DataUs(0x80, atUs[i], FromHex(hex[i])), 10), ORBA_ST_OK) << i;
  }
  EXPECT_EQ(TapTelegramWakeMs(a.get()), 10u + 2 + kTapTelegramMarginMs) << "the clock waits whole ms, rounded up";
  ASSERT_EQ(TapTelegramFlush(a.get()), ORBA_ST_OK);
  ASSERT_EQ(r.Telegrams.size(), 2u);
  EXPECT_EQ(r.Telegrams[0].Hex, "0102");
  EXPECT_FALSE(r.Telegrams[0].HaveGap);
  EXPECT_EQ(r.Telegrams[1].Hex, "0304");
  EXPECT_EQ(r.Telegrams[0].Step, 2u) << "the 1.6 ms silence ended the first telegram at once";
  EXPECT_TRUE(r.Telegrams[1].HaveGap);
  EXPECT_EQ(r.Telegrams[1].GapUs, 1600);
}

// The default gap is exact with microsecond stamps; millisecond stamps keep
// it in whole ms as before (at 9600 8n1: 3646 us against 4 ms).
TEST(TapTelegram, DefaultGapInMicroseconds) {
  struct Case {
    uint32_t Baud;
    const char* Format;
    uint32_t GapUs;
  };
  // Rounded up to whole microseconds: 7o2 at 1200 baud has 11 bits, and 3.5 characters last
  // 32083.3 us, so 32084.
  const Case cases[] = {
      {300, "8n1", 116667}, {300, "8e2", 140000}, {1200, "7o2", 32084}, {9600, "8n1", 3646},
      {10000, "8n1", 3500}, {19200, "8n1", 2000}, {115200, "8n1", 2000}, {0, "8n1", 2000},
  };
  for (const Case& c : cases) {
    const TapLineTiming t = TapLineTimingOf(c.Baud, static_cast<uint8_t>(c.Format[0] - '0'), c.Format[1],
                                            static_cast<uint8_t>(c.Format[2] - '0'));
    EXPECT_EQ(TapTelegramGapDefaultUs(t), c.GapUs) << c.Baud << " " << c.Format;
  }
  // Frames stamped 0 and 5 ms, one character each: 3959 us of silence.
  struct Unit {
    TapStampUnit U;
    size_t Telegrams;
  };
  // The same two frames give different results by unit: 3959 us of silence is within the 4 ms gap
  // and joins, but exceeds the 3646 us gap and splits.
  for (const Unit& u : {Unit{kMs, 1}, Unit{kUs, 2}}) {
    auto a = std::make_unique<TapTelegramAssembly>();
    Recorder r;
    ASSERT_EQ(TapTelegramInit(a.get(), &k9600, 1, nullptr, u.U, Record, &r), ORBA_ST_OK);
    const Bytes one = {0x01};
    ASSERT_EQ(TapTelegramFrame(a.get(), DataUs(0x80, 0, one), 1), ORBA_ST_OK);
    ASSERT_EQ(TapTelegramFrame(a.get(), DataUs(0x80, 5000, one), 6), ORBA_ST_OK);
    ASSERT_EQ(TapTelegramFlush(a.get()), ORBA_ST_OK);
    EXPECT_EQ(r.Telegrams.size(), u.Telegrams) << (u.U == kMs ? "ms" : "us");
  }
}

}  // namespace
