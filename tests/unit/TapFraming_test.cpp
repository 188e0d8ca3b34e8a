// TapFraming_test.cpp -- the Modbus RTU and IEC 60870-5-101 framers on byte tables, and telegram assembly that follows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TapFraming.h"
#include "TapTelegram.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte and ignores a last single digit. Adding to i, instead of subtracting
// from the unsigned size, keeps the empty string from wrapping around.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes lower-case digits; the expected strings in the tables have to do the same, as they are
// compared as text.
std::string ToHex(const uint8_t* p, uint32_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Read holding registers: request and answer with their CRCs.
const std::string kRequest = "010300000002c40b";
// 04 is the count of data bytes and is followed by two registers, 1 and 2. The CRC 0x322A stands
// at the end with its low byte first, as 2a32.
const std::string kAnswer = "010304000100022a32";

// The input is the frame without its last two bytes, and the result is the number whose low byte
// is sent first: 0x0BC4 appears as c40b in kRequest. With no bytes the start value 0xFFFF comes
// back, and the pointer may then be null.
TEST(TapFraming, ModbusCrcOfKnownFrames) {
  const Bytes r = FromHex("010300000002");
  EXPECT_EQ(TapModbusCrc(r.data(), static_cast<uint32_t>(r.size())), 0x0BC4);
  const Bytes a = FromHex("01030400010002");
  EXPECT_EQ(TapModbusCrc(a.data(), static_cast<uint32_t>(a.size())), 0x322A);
  EXPECT_EQ(TapModbusCrc(nullptr, 0), 0xFFFF);
}

// Length covers the first frame only, so bytes behind it don't spoil a complete one. A Modbus
// frame has no start mark, so a wrong CRC only means that the end hasn't been found. An IEC frame
// fixes its length early, so a wrong checksum or end character settles it at once. In 1049014a16
// the checksum is 49 + 01 = 4a; the variable frame has 9 counted bytes and 6 around them, 15 in
// all.
TEST(TapFraming, FrameStatesOfByteTables) {
  struct Case {
    TapFraming Framing;
    std::string Hex;
    TapFrameState State;
    uint32_t Length;  // for Complete
  };
  // 600 hex digits make 300 bytes of 0x55, above the 256 bytes a Modbus RTU frame may have.
  const std::string big(2 * 300, '5');
  const Case cases[] = {
      {TapFraming::Modbus, "", TapFrameState::Partial, 0},
      {TapFraming::Modbus, "0103", TapFrameState::Partial, 0},
      {TapFraming::Modbus, "01030000", TapFrameState::Partial, 0},
      {TapFraming::Modbus, kRequest, TapFrameState::Complete, 8},
      {TapFraming::Modbus, kRequest + "0103", TapFrameState::Complete, 8},
      {TapFraming::Modbus, kAnswer, TapFrameState::Complete, 9},
      {TapFraming::Modbus, "010300000002c40c", TapFrameState::Partial, 0},  // bad CRC: more may come
      {TapFraming::Modbus, big, TapFrameState::NotFrame, 0},               // longer than any frame
      {TapFraming::Iec101, "e5", TapFrameState::Complete, 1},
      {TapFraming::Iec101, "e51049", TapFrameState::Complete, 1},
      {TapFraming::Iec101, "1049", TapFrameState::Partial, 0},
      {TapFraming::Iec101, "1049014a16", TapFrameState::Complete, 5},
      {TapFraming::Iec101, "1049014a1668", TapFrameState::Complete, 5},
      {TapFraming::Iec101, "1049014b16", TapFrameState::NotFrame, 0},  // checksum
      {TapFraming::Iec101, "1049014a17", TapFrameState::NotFrame, 0},  // end character
      {TapFraming::Iec101, "680909", TapFrameState::Partial, 0},
      {TapFraming::Iec101, "6809096873", TapFrameState::Partial, 0},
      {TapFraming::Iec101, "68090968730164010601000100e116", TapFrameState::Complete, 15},
      {TapFraming::Iec101, "68090968730164010601000100e216", TapFrameState::NotFrame, 0},
      {TapFraming::Iec101, "6809086873", TapFrameState::NotFrame, 0},  // the two lengths differ
      {TapFraming::Iec101, "41", TapFrameState::NotFrame, 0},
      {TapFraming::Gap, kRequest, TapFrameState::NotFrame, 0},
  };
  for (const Case& c : cases) {
    const Bytes b = FromHex(c.Hex);
    uint32_t n = 0;
    const TapFrameState st = TapFrameCheck(c.Framing, b.data(), static_cast<uint32_t>(b.size()), &n);
    EXPECT_EQ(st, c.State) << c.Hex;
    // The length is compared only for a complete frame; in the other states this test makes no
    // demand on it.
    if (c.State == TapFrameState::Complete) {
      EXPECT_EQ(n, c.Length) << c.Hex;
    }
  }
}

// Names are matched with their exact case, and an unknown or empty one is a syntax error whose
// output value isn't looked at.
TEST(TapFraming, NamesAndModbusTimes) {
  struct Name {
    const char* Text;
    StatusCode St;
    TapFraming Value;
  };
  const Name names[] = {{"gap", ORBA_ST_OK, TapFraming::Gap},
                        {"modbus", ORBA_ST_OK, TapFraming::Modbus},
                        {"iec101", ORBA_ST_OK, TapFraming::Iec101},
                        {"Modbus", ORBA_ST_SYNTAX, TapFraming::Gap},
                        {"", ORBA_ST_SYNTAX, TapFraming::Gap}};
  for (const Name& n : names) {
    TapFraming f = TapFraming::Gap;
    EXPECT_EQ(TapFramingParse(n.Text, &f), n.St) << n.Text;
    if (n.St == ORBA_ST_OK) {
      EXPECT_EQ(f, n.Value) << n.Text;
    }
  }
  // 9600 8E1: 11 bits, 1145.833 us a character.
  const TapLineTiming t = TapLineTimingOf(9600, 8, 'e', 1);
  // The times are rounded up to whole microseconds: 1.5 characters are 1718.75, giving 1719, and
  // 3.5 are about 4010.4, giving 4011. At 115200 baud a character takes 86.8 us, but Modbus uses
  // fixed times of 750 and 1750 us above 19200 baud.
  EXPECT_EQ(TapModbusT15Us(t.Baud, t.CharTimeNs), 1719u);
  EXPECT_EQ(TapModbusT35Us(t.Baud, t.CharTimeNs), 4011u);
  const TapLineTiming fast = TapLineTimingOf(115200, 8, 'n', 1);
  EXPECT_EQ(TapModbusT15Us(fast.Baud, fast.CharTimeNs), 750u);
  EXPECT_EQ(TapModbusT35Us(fast.Baud, fast.CharTimeNs), 1750u);

  // The arguments after the character time are the silence inside the frame, whether a previous
  // frame exists, and the gap to it. 1000 is below 1719 and 5000 above 4011, so nothing is said.
  // In the next call the gap of 0 is ignored, because there was no previous frame.
  EXPECT_EQ(TapModbusTimingComment(t.Baud, t.CharTimeNs, 1000, true, 5000), "");
  EXPECT_EQ(TapModbusTimingComment(t.Baud, t.CharTimeNs, 2500, false, 0),
            "Modbus RTU: silence of 2.500 ms inside the frame, longer than t1.5 (1.719 ms)");
  EXPECT_EQ(TapModbusTimingComment(t.Baud, t.CharTimeNs, 0, true, 0),
            "Modbus RTU: 0.000 ms after the line's previous frame, shorter than t3.5 (4.011 ms)");
}

// ------------------------------------------------------------------ assembly with framing

struct Got {
  // Keeps the bytes as text, so a record doesn't depend on the telegram's data after the callback
  // has returned.
  std::string Hex;
  uint64_t StampUs;
  bool HaveLineGap;
  int64_t LineGapUs;
  int64_t InnerSilenceUs;
};

// The context is the vector that Assemble() hands to TapTelegramInit(); the cast is right only for
// exactly that type.
void Record(void* context, const TapTelegram& t) {
  static_cast<std::vector<Got>*>(context)->push_back(
      Got{ToHex(t.Data, t.Length), t.StampUs, t.HaveLineGap, t.LineGapUs, t.InnerSilenceUs});
}

// A whole number of seconds, so offsets below one second go into the microseconds field alone.
constexpr uint64_t kT0Us = 1714564800000000ull;

// The result points into b and doesn't copy it, so b has to outlive the call that uses the frame.
// An offset of 2000000 raises Seconds by 2 and leaves Microseconds at 0.
VTQData FrameAt(uint64_t us, const Bytes& b) {
  VTQData d{};
  d.Channel = kVTQChannelFirst;
  d.Kind = kVTQKindSerial;
  d.Seconds = static_cast<uint32_t>((kT0Us + us) / 1000000u);
  d.Microseconds = static_cast<uint32_t>((kT0Us + us) % 1000000u);
  d.Data = b.data();
  d.DataLength = static_cast<uint32_t>(b.size());
  return d;
}

struct Piece {
  uint64_t AtUs;  // stamp after kT0Us
  std::string Hex;
};

// Runs one assembly from start to end: init with a single line and its gap, choice of framing, one
// server frame per piece, then flush. It returns the telegrams as hex in the order they were
// delivered; got, if given, receives their timing too.
std::vector<std::string> Assemble(TapFraming framing, uint32_t gapUs, const std::vector<Piece>& pieces,
                                  std::vector<Got>* got = nullptr) {
  std::vector<Got> out;
  TapTelegramAssembly a{};
  const TapLineTiming line = TapLineTimingOf(115200, 8, 'n', 1);
  EXPECT_EQ(TapTelegramInit(&a, &line, 1, &gapUs, TapStampUnit::Microseconds, Record, &out), ORBA_ST_OK);
  EXPECT_EQ(TapTelegramFramingSet(&a, framing), ORBA_ST_OK);
  for (const Piece& p : pieces) {
    const Bytes b = FromHex(p.Hex);
    EXPECT_EQ(TapTelegramFrame(&a, FrameAt(p.AtUs, b), 0), ORBA_ST_OK);
  }
  // Ends the input. A telegram that is still waiting for a silence or for more bytes comes out
  // only here.
  EXPECT_EQ(TapTelegramFlush(&a), ORBA_ST_OK);
  std::vector<std::string> hex;
  for (const Got& g : out) hex.push_back(g.Hex);
  // Replaces the caller's list instead of adding to it, so one vector can be used for several
  // runs.
  if (got != nullptr) *got = out;
  return hex;
}

TEST(TapFraming, TelegramsFollowTheProtocolsFrames) {
  using V = std::vector<std::string>;
  struct Case {
    const char* What;
    TapFraming Framing;
    std::vector<Piece> Pieces;
    V Telegrams;
  };
  // With a gap of 2 ms, silence alone splits at the 20 ms pause, while a possible Modbus beginning
  // is held over it and given up only after the pause of nearly 2 s. Bytes the framer rejects
  // outright, such as 4142 for IEC 101, are split by silence as usual. A held stray byte is cut
  // off at the pause before the frame, not at the later border between two pieces.
  const Case cases[] = {
      {"a pause inside a Modbus frame splits it by silence alone", TapFraming::Gap,
       {{0, "01030000"}, {20000, "0002c40b"}}, V{"01030000", "0002c40b"}},
      {"with Modbus framing the frame stays whole", TapFraming::Modbus,
       {{0, "01030000"}, {20000, "0002c40b"}}, V{kRequest}},
      {"two Modbus frames back to back in one server frame become two", TapFraming::Modbus,
       {{0, kRequest + kAnswer}}, V{kRequest, kAnswer}},
      {"without framing they are one", TapFraming::Gap, {{0, kRequest + kAnswer}}, V{kRequest + kAnswer}},
      {"a complete frame ends the telegram though no silence follows", TapFraming::Modbus,
       {{0, kRequest}, {100, kAnswer}}, V{kRequest, kAnswer}},
      {"bytes that are no Modbus frame are held for a pause but cut by a long one", TapFraming::Modbus,
       {{0, "0103"}, {20000, "00"}, {2000000, "41"}}, V{"010300", "41"}},
      {"an IEC 101 variable frame with a pause stays one", TapFraming::Iec101,
       {{0, "6809096873"}, {30000, "0164010601000100e116"}}, V{"68090968730164010601000100e116"}},
      {"an IEC 101 fixed frame, an acknowledgement and a variable frame together", TapFraming::Iec101,
       {{0, "1049014a16e5680909687301640106010001"}, {5000, "00e116"}},
       V{"1049014a16", "e5", "68090968730164010601000100e116"}},
      {"a stray byte held over a pause ends there once a frame follows", TapFraming::Modbus,
       {{0, "41"}, {20000, "0103"}, {20500, "00000002c40b"}}, V{"41", kRequest}},
      {"a broken IEC 101 beginning ends at the pause before an acknowledgement", TapFraming::Iec101,
       {{0, "6809096873"}, {30000, "e5"}}, V{"6809096873", "e5"}},
      {"bytes that are no IEC 101 frame follow the silence", TapFraming::Iec101,
       {{0, "4142"}, {30000, "43"}}, V{"4142", "43"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Assemble(c.Framing, 2000, c.Pieces), c.Telegrams) << c.What;
  }
}

TEST(TapFraming, SplitTelegramsCarryTheirTiming) {
  std::vector<Got> got;
  (void)Assemble(TapFraming::Modbus, 2000, {{0, "01030000"}, {20000, "0002c40b" + kAnswer}, {50000, kRequest}},
                 &got);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].HaveLineGap);
  // A lower bound is enough here: the second piece comes 20 ms after the first, and the first
  // piece's four characters take only about 0.35 ms of that.
  EXPECT_GT(got[0].InnerSilenceUs, 15000) << "the pause inside the first frame";
  EXPECT_TRUE(got[1].HaveLineGap);
  // Request end and answer arrive in one server frame, so no silence lies between them. The answer
  // still gets its own, later stamp.
  EXPECT_EQ(got[1].LineGapUs, 0) << "the answer came back to back";
  EXPECT_GT(got[1].StampUs, got[0].StampUs);
  EXPECT_EQ(got[1].InnerSilenceUs, 0);
  EXPECT_TRUE(got[2].HaveLineGap);
  EXPECT_GT(got[2].LineGapUs, 20000);

  // A stray byte, a pause, a frame: the frame keeps its own stamp and the silence before it.
  (void)Assemble(TapFraming::Modbus, 2000, {{0, "41"}, {20000, kRequest}}, &got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Hex, "41");
  EXPECT_EQ(got[1].StampUs, kT0Us + 20000);
  EXPECT_TRUE(got[1].HaveLineGap);
  const int64_t charUs = 86;  // 10 bits at 115,200 baud, 86.8 us, truncated
  // The gap runs from the end of the stray byte to the stamp of the frame, 20000 - 86 = 19914 us,
  // not from stamp to stamp.
  EXPECT_EQ(got[1].LineGapUs, 20000 - charUs);
}

}  // namespace
