// VTQFrames_test.cpp -- frame builders against their exact bytes, and the client-side readers.
#include "protocol/VTQFrames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies only the first Size bytes of the header, so whatever lies behind them in the fixed array
// never enters a comparison. As a vector, a mismatch in length fails as well as one in content.
std::vector<uint8_t> Bytes(const VTQHeader& h) { return std::vector<uint8_t>(h.Bytes, h.Bytes + h.Size); }

// The byte after 0x68 is the length L, which counts the function code and all that follows it. An
// ack is its function code alone, so L = 1. The answer head announces 0x21 = 33, the function code
// and 32 bytes, and the challenge head 0x22 = 34, though those bytes are not part of the header
// itself.
TEST(VTQFramesTest, AckAndAnswerHeads) {
  VTQHeader h{};
  ASSERT_EQ(VTQAckBuild(&h), ORBA_ST_OK);
  EXPECT_EQ(Bytes(h), (std::vector<uint8_t>{0x68, 0x01, 0x01}));
  ASSERT_EQ(VTQAuthAnswerHeaderBuild(&h), ORBA_ST_OK);
  EXPECT_EQ(Bytes(h), (std::vector<uint8_t>{0x68, 0x21, 0x03}));
  ASSERT_EQ(VTQChallengeHeaderBuild(&h, FC83_CTL_AUTH_CHALLENGE), ORBA_ST_OK);
  EXPECT_EQ(Bytes(h), (std::vector<uint8_t>{0x68, 0x22, 0x83}));
}

// L is 3 + TextLength: the function code, the two code bytes 0x00 0x01 and the text. Text of 24
// gives 27 = 0x1B. From L = 128 on the length field takes two bytes, the first carrying the marker
// bit 0x80, so text of 250 gives 253 as 0x80 0xFD.
TEST(VTQFramesTest, NackHeads) {
  struct Case {
    uint32_t TextLength;
    std::vector<uint8_t> Head;
  };
  const Case cases[] = {
      {0, {0x68, 0x03, 0x02, 0x00, 0x01}},
      {24, {0x68, 0x1B, 0x02, 0x00, 0x01}},         // "Oldest connection closed"
      {124, {0x68, 0x7F, 0x02, 0x00, 0x01}},        // last one-byte length
      {125, {0x68, 0x80, 0x80, 0x02, 0x00, 0x01}},  // first two-byte length
      {250, {0x68, 0x80, 0xFD, 0x02, 0x00, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.TextLength);
    VTQHeader h{};
    ASSERT_EQ(VTQNackHeaderBuild(&h, c.TextLength), ORBA_ST_OK);
    EXPECT_EQ(Bytes(h), c.Head);
  }
  VTQHeader h{};
  // The three bytes counted besides the text would push L past kRScNumMaxValue, so the builder has
  // to refuse.
  EXPECT_EQ(VTQNackHeaderBuild(&h, kRScNumMaxValue), ORBA_ST_NO_SPACE);
}

// The payload is big-endian: four bytes of seconds, two of milliseconds and three of signed
// offset, so L = 1 + 4 + 2 + 3 = 10. Each frame is checked byte by byte first and then read back,
// so that matching errors in builder and parser can't hide each other.
TEST(VTQFramesTest, DateNTimeFrame) {
  struct Case {
    uint32_t Seconds;
    uint16_t Milliseconds;
    int32_t Offset;
    std::vector<uint8_t> Frame;
  };
  // The offset is 24-bit two's complement: -18000 is 0xFFB9B0, and the reader must extend the
  // sign. 14 hours is 50400 = 0x00C4E0, which would turn negative if only the low 16 bits were
  // used.
  const Case cases[] = {
      {0x5F5E1000u, 999, -5 * 3600, {0x68, 0x0A, 0x04, 0x5F, 0x5E, 0x10, 0x00, 0x03, 0xE7, 0xFF, 0xB9, 0xB0}},
      {0x01020304u, 0, 3600, {0x68, 0x0A, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x0E, 0x10}},
      {0xFFFFFFFFu, 512, 0, {0x68, 0x0A, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00}},
      {1, 1, 14 * 3600, {0x68, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0xC4, 0xE0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Offset);
    VTQHeader h{};
    ASSERT_EQ(VTQDateNTimeBuild(&h, c.Seconds, c.Milliseconds, c.Offset), ORBA_ST_OK);
    ASSERT_EQ(h.Size, kVTQDateNTimeSize);
    EXPECT_EQ(Bytes(h), c.Frame);

    VTQFrame f{};
    ASSERT_EQ(VTQFrameSplit(&f, h.Bytes, h.Size), ORBA_ST_OK);
    uint32_t s = 0;
    uint16_t ms = 0;
    // Starts at 1 because one case expects an offset of 0, which a parser that never wrote the
    // value would otherwise pass.
    int32_t off = 1;
    ASSERT_EQ(VTQDateNTimeParse(&f, &s, &ms, &off), ORBA_ST_OK);
    EXPECT_EQ(s, c.Seconds);
    EXPECT_EQ(ms, c.Milliseconds);
    EXPECT_EQ(off, c.Offset);
  }
}

// Without data L is 9: function code, channel, four bytes of seconds, two of milliseconds and the
// kind. Data of 118 gives 127, the last one-byte length; 240 gives 249 = 0xF9 in two bytes; 65591
// gives 65600 = 0x10040, sent in three bytes as 0xC1 0x00 0x40.
TEST(VTQFramesTest, DataFrameHeads) {
  struct Case {
    uint8_t Channel;
    uint8_t Kind;
    uint32_t DataLength;
    std::vector<uint8_t> Head;
  };
  const Case cases[] = {
      {0x80, 0, 1, {0x68, 0x0A, 0x10, 0x80, 0x11, 0x22, 0x33, 0x44, 0x01, 0xF4, 0x00}},
      {0x40, 0, 240, {0x68, 0x80, 0xF9, 0x10, 0x40, 0x11, 0x22, 0x33, 0x44, 0x01, 0xF4, 0x00}},
      {0x80, 2, 0, {0x68, 0x09, 0x10, 0x80, 0x11, 0x22, 0x33, 0x44, 0x01, 0xF4, 0x02}},
      {0x80, 2, 118, {0x68, 0x7F, 0x10, 0x80, 0x11, 0x22, 0x33, 0x44, 0x01, 0xF4, 0x02}},
      {0x80, 2, 65591, {0x68, 0xC1, 0x00, 0x40, 0x10, 0x80, 0x11, 0x22, 0x33, 0x44, 0x01, 0xF4, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.DataLength);
    VTQHeader h{};
    ASSERT_EQ(VTQDataHeaderBuild(&h, c.Channel, c.Kind, 0x11223344u, 500, c.DataLength), ORBA_ST_OK);
    EXPECT_EQ(Bytes(h), c.Head);
    EXPECT_LE(h.Size, kVTQHeaderMax);
  }
  VTQHeader h{};
  // A marker value: finding it unchanged after the refusal shows that the builder checks the
  // length before it writes Size.
  h.Size = 77;
  EXPECT_EQ(VTQDataHeaderBuild(&h, 0x80, 2, 1, 2, 65592), ORBA_ST_TOO_LONG);
  EXPECT_EQ(h.Size, 77u) << "nothing built for a refused length";
}

TEST(VTQFramesTest, DataFrameRoundTrip) {
  std::vector<uint8_t> data(65591);
  // A step of 7 runs through all 256 byte values before repeating, so data read from a slightly
  // shifted position would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  VTQHeader h{};
  ASSERT_EQ(VTQDataHeaderBuild(&h, 0x40, 0, 1700000000u, 1023, static_cast<uint32_t>(data.size())), ORBA_ST_OK);
  std::vector<uint8_t> frame(h.Bytes, h.Bytes + h.Size);
  frame.insert(frame.end(), data.begin(), data.end());
  // One byte 0x68, three of length field and L = 65600 make 65604, the largest frame.
  ASSERT_EQ(frame.size(), kVTQFrameMax);

  uint32_t consumed = 0;
  // RVTQContainsFrm finds where the frame ends in a buffer; VTQFrameSplit then wants exactly that
  // many bytes, which is why consumed is passed on.
  ASSERT_EQ(RVTQContainsFrm(&consumed, frame.data(), static_cast<uint32_t>(frame.size())), ORBA_ST_COMPLETE);
  ASSERT_EQ(consumed, frame.size());
  VTQFrame f{};
  ASSERT_EQ(VTQFrameSplit(&f, frame.data(), consumed), ORBA_ST_OK);
  EXPECT_EQ(f.FunctionCode, FC10_DATA_BUFFER);
  EXPECT_EQ(f.Length, 65600u);
  VTQData d{};
  ASSERT_EQ(VTQDataParse(&f, &d), ORBA_ST_OK);
  EXPECT_EQ(d.Channel, 0x40);
  EXPECT_EQ(d.Kind, 0);
  EXPECT_EQ(d.Seconds, 1700000000u);
  EXPECT_EQ(d.Milliseconds, 1023);
  ASSERT_EQ(d.DataLength, data.size());
  EXPECT_EQ(std::memcmp(d.Data, data.data(), data.size()), 0);
}

// Frames built for each version read back with that version: channel, stamp
// (whole milliseconds up to version 4, microseconds from 5), kind, data.
TEST(VTQFramesTest, DataFramesReadBackInTheirVersion) {
  struct Case {
    uint8_t Version;
    uint8_t Channel;
    uint8_t Kind;
    uint32_t Seconds;
    uint32_t Fraction;  // ms up to version 4, us from 5
    std::vector<uint8_t> Data;
    uint32_t Microseconds;
    uint16_t Milliseconds;
  };
  // Both units are filled in for either version. Version 4 multiplies, 999 ms becoming 999000 us;
  // version 5 divides and drops the rest, 250123 us becoming 250 ms.
  const Case cases[] = {
      {2, 0x80, 0, 0x11223344u, 500, {1, 2, 3}, 500000, 500},
      {4, 0x40, 2, 1714564800u, 999, {0xaa}, 999000, 999},
      {4, 0x80, 0, 1714564800u, 1023, {}, 1023000, 1023},  // a u16 above 999 is kept as sent
      {5, 0x80, 0, 1714564800u, 250123, {1, 2, 3}, 250123, 250},
      {5, 0x40, 2, 0xFFFFFFFFu, 999999, {0x55, 0x66}, 999999, 999},
      {5, 0x80, 7, 0, 0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Version) + " " + std::to_string(c.Fraction));
    VTQHeader h{};
    const uint32_t n = static_cast<uint32_t>(c.Data.size());
    ASSERT_EQ(c.Version >= kVTQVersionMicroseconds
                  ? VTQDataHeaderBuildUs(&h, c.Channel, c.Kind, c.Seconds, c.Fraction, n)
                  : VTQDataHeaderBuild(&h, c.Channel, c.Kind, c.Seconds, static_cast<uint16_t>(c.Fraction), n),
              ORBA_ST_OK);
    std::vector<uint8_t> frame = Bytes(h);
    frame.insert(frame.end(), c.Data.begin(), c.Data.end());
    // The 3 is 0x68, a one-byte length field and the function code, which holds only while the
    // case data stays short enough for L up to 127.
    EXPECT_EQ(frame.size(), 3u + (c.Version >= 5 ? 10u : 8u) + n) << "version 5 has two stamp bytes more";
    VTQFrame f{};
    ASSERT_EQ(VTQFrameSplit(&f, frame.data(), static_cast<uint32_t>(frame.size())), ORBA_ST_OK);
    VTQData d{};
    ASSERT_EQ(VTQDataParseVersion(&f, c.Version, &d), ORBA_ST_OK);
    EXPECT_EQ(d.Channel, c.Channel);
    EXPECT_EQ(d.Kind, c.Kind);
    EXPECT_EQ(d.Seconds, c.Seconds);
    EXPECT_EQ(d.Microseconds, c.Microseconds);
    EXPECT_EQ(d.Milliseconds, c.Milliseconds);
    EXPECT_EQ(std::vector<uint8_t>(d.Data, d.Data + d.DataLength), c.Data);
  }
}

TEST(VTQFramesTest, DataFramesOutsideTheirVersionAreRefused) {
  VTQHeader h{};
  EXPECT_EQ(VTQDataHeaderBuildUs(&h, 0x80, 0, 1, 1000000, 0), ORBA_ST_INVALID) << "not built";
  ASSERT_EQ(VTQDataHeaderBuildUs(&h, 0x80, 0, 1, 999999, 0), ORBA_ST_OK);
  std::vector<uint8_t> tooMany = Bytes(h);
  const uint8_t million[4] = {0x00, 0x0F, 0x42, 0x40};  // 1,000,000
  // Offset 8 is the fraction: 0x68, length, function code, channel and four bytes of seconds come
  // before it. The bytes are patched in because the builder refuses this value.
  std::memcpy(tooMany.data() + 8, million, 4);
  ASSERT_EQ(VTQDataHeaderBuild(&h, 0x80, 0, 1, 2, 0), ORBA_ST_OK);
  const std::vector<uint8_t> emptyV4 = Bytes(h);  // L = 9: too short for version 5
  std::vector<uint8_t> shortV4 = emptyV4;         // L = 8: too short for any version
  // The length byte and the frame shrink together, so VTQFrameSplit still accepts the frame and
  // the refusal comes from VTQDataParseVersion.
  shortV4[1] = 0x08;
  shortV4.pop_back();
  struct Case {
    const char* Name;
    std::vector<uint8_t> Frame;
    uint8_t Version;
    StatusCode St;
  };
  // Version 4 takes just two bytes of the patched fraction, 0x000F = 15 ms, then 0x42 as the kind
  // and the last two bytes as data, so nothing is out of range for it. Version 5 needs L of at
  // least 11, version 4 at least 9.
  const Case cases[] = {
      {"a fraction of 1,000,000 us", tooMany, 5, ORBA_ST_PROTOCOL},
      {"the same as version 4 reads it", tooMany, 4, ORBA_ST_OK},
      {"a version 4 frame without data", emptyV4, 4, ORBA_ST_OK},
      {"the same, short for version 5", emptyV4, 5, ORBA_ST_PROTOCOL},
      {"short for version 4", shortV4, 4, ORBA_ST_PROTOCOL},
      {"short for version 5", shortV4, 5, ORBA_ST_PROTOCOL},
  };
  for (const Case& c : cases) {
    VTQFrame f{};
    ASSERT_EQ(VTQFrameSplit(&f, c.Frame.data(), static_cast<uint32_t>(c.Frame.size())), ORBA_ST_OK) << c.Name;
    VTQData d{};
    EXPECT_EQ(VTQDataParseVersion(&f, c.Version, &d), c.St) << c.Name;
  }
}

TEST(VTQFramesTest, NackRoundTrip) {
  const std::string text = "Oldest connection closed";
  VTQHeader h{};
  ASSERT_EQ(VTQNackHeaderBuild(&h, static_cast<uint32_t>(text.size())), ORBA_ST_OK);
  std::vector<uint8_t> frame(h.Bytes, h.Bytes + h.Size);
  frame.insert(frame.end(), text.begin(), text.end());
  EXPECT_EQ(frame.size(), 29u);
  VTQFrame f{};
  ASSERT_EQ(VTQFrameSplit(&f, frame.data(), static_cast<uint32_t>(frame.size())), ORBA_ST_OK);
  uint16_t code = 0;
  const uint8_t* t = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(VTQNackParse(&f, &code, &t, &n), ORBA_ST_OK);
  EXPECT_EQ(code, kVTQNackCode);
  // The text is built from pointer and length, as the frame carries no terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), n), text);
  // The wrong reader refuses it.
  VTQData d{};
  // With L = 27 the frame is long enough for a data head, so it is the function code that has to
  // give it away.
  EXPECT_EQ(VTQDataParse(&f, &d), ORBA_ST_PROTOCOL);
  const uint8_t* answer = nullptr;
  EXPECT_EQ(VTQAuthAnswerParse(&f, &answer), ORBA_ST_PROTOCOL);
}

TEST(VTQFramesTest, FrameSplitRefusesWhatIsNotOneFrame) {
  // The empty vector may hand over a null pointer with size 0, so the size has to be checked
  // before the first byte is read.
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x68, 0x01},
      {0x67, 0x01, 0x01},
      {0x68, 0x02, 0x01},        // shorter than announced
      {0x68, 0x01, 0x01, 0x00},  // longer than announced
      {0x68, 0x00, 0x01},        // no function code
      {0x68, 0xF0, 0x01},        // invalid length field
      {0x68, 0xC0, 0x00},        // length field cut
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(::testing::PrintToString(b));
    VTQFrame f{};
    EXPECT_EQ(VTQFrameSplit(&f, b.data(), static_cast<uint32_t>(b.size())), ORBA_ST_PROTOCOL);
  }
  // Bytes not listed are zero; 35 is the three-byte head plus the 32 bytes of answer that 0x21
  // announces.
  const uint8_t answerFrame[35] = {0x68, 0x21, 0x03, 0xAB};
  VTQFrame f{};
  ASSERT_EQ(VTQFrameSplit(&f, answerFrame, sizeof answerFrame), ORBA_ST_OK);
  const uint8_t* answer = nullptr;
  ASSERT_EQ(VTQAuthAnswerParse(&f, &answer), ORBA_ST_OK);
  // The parser returns a pointer into the caller's buffer, not a copy, so the buffer must outlive
  // its use.
  EXPECT_EQ(answer, answerFrame + 3);
  EXPECT_EQ(answer[0], 0xAB);
}

TEST(VTQFramesTest, ClientOpeningMessages) {
  uint8_t ident[8] = {};
  ASSERT_EQ(VTQIdentificationMessageBuild(ident, 4), ORBA_ST_OK);
  // The version is the last two bytes as ASCII decimal digits, 0x30 0x34 for 4. That leaves no
  // room for 100, which is refused below.
  EXPECT_EQ(std::vector<uint8_t>(ident, ident + 8),
            (std::vector<uint8_t>{0x96, 0x96, 0x56, 0x54, 0x51, 0x2D, 0x30, 0x34}));
  EXPECT_TRUE(RVTQIdentificationMessageCheck(ident, 8));
  EXPECT_EQ(RVTQIdentificationMessageVersionGet(ident, 8), 4);
  ASSERT_EQ(VTQIdentificationMessageBuild(ident, 42), ORBA_ST_OK);
  EXPECT_EQ(RVTQIdentificationMessageVersionGet(ident, 8), 42);
  EXPECT_EQ(VTQIdentificationMessageBuild(ident, 100), ORBA_ST_INVALID);

  uint8_t pair[2] = {};
  ASSERT_EQ(VTQApplicationPairBuild(pair, 1, 1), ORBA_ST_OK);
  EXPECT_EQ(pair[0], 1);
  EXPECT_EQ(pair[1], 1);

  struct Case {
    uint32_t TextLength;
    StatusCode Result;
    std::vector<uint8_t> Head;
  };
  // This header is a bare length field without 0x68 or function code, and it counts the text
  // alone. The limits apply to field and text together: 1 + 4 = 5 is the least accepted, 65,600
  // the most.
  const Case cases[] = {
      {3, ORBA_ST_TOO_LONG, {}},  // field and text below 5 bytes
      {4, ORBA_ST_OK, {0x04}},    // "srl:"
      {127, ORBA_ST_OK, {0x7F}},
      {128, ORBA_ST_OK, {0x80, 0x80}},
      {65597, ORBA_ST_OK, {0xC1, 0x00, 0x3D}},  // 3 + 65,597 = 65,600
      {65598, ORBA_ST_TOO_LONG, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.TextLength);
    VTQHeader h{};
    ASSERT_EQ(VTQConfigurationHeaderBuild(&h, c.TextLength), c.Result);
    if (c.Result == ORBA_ST_OK) {
      EXPECT_EQ(Bytes(h), c.Head);
    }
  }
}

}  // namespace
