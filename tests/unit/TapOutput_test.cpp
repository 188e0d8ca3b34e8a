// TapOutput_test.cpp -- data frames to RTAC serial and Ethernet packets, lazy interfaces, comments and text lines.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "TapOutput.h"
#include "unit/PcapngTestRead.h"
#include "unit/TapScratchFile.h"

namespace {

using namespace pcapng_test;

// Data points into the caller's bytes and nothing is copied, so they must live as long as the
// frame is used. A temporary such as Bytes{} lasts only to the end of the statement that makes it.
VTQData Frame(uint8_t channel, uint8_t kind, uint32_t seconds, uint16_t ms, const Bytes& data) {
  VTQData d{};
  d.Channel = channel;
  d.Kind = kind;
  d.Seconds = seconds;
  d.Milliseconds = ms;
  d.Data = data.data();
  d.DataLength = static_cast<uint32_t>(data.size());
  return d;
}

// A frame of protocol version 5, as VTQDataParseVersion gives it.
VTQData FrameUs(uint8_t channel, uint8_t kind, uint32_t seconds, uint32_t us, const Bytes& data) {
  // The division cuts off the rest: 999999 microseconds give 999 ms, never 1000. Setting both
  // fields lets the same frame be used with either stamp unit.
  VTQData d = Frame(channel, kind, seconds, static_cast<uint16_t>(us / 1000), data);
  d.Microseconds = us;
  return d;
}

// The unit chooses which fraction of a frame is read: Milliseconds for kMs, Microseconds for kUs.
// A frame built by Frame alone is therefore meant for kMs.
constexpr TapStampUnit kMs = TapStampUnit::Milliseconds;
constexpr TapStampUnit kUs = TapStampUnit::Microseconds;

// The channel byte alone decides the event: 0x80 gives RxStart and 0x40 gives TxStart. The seconds
// and microseconds are the same in both cases, so any other difference between the two headers
// would be a fault.
TEST(TapOutput, RtacHeaderCarriesTheStampAndTellsTheLinesApart) {
  struct Case {
    uint8_t Channel;
    uint8_t Event;
  };
  const Case cases[] = {{0x80, kTapRtacEventRxStart}, {0x40, kTapRtacEventTxStart}};
  for (const Case& c : cases) {
    uint8_t h[kTapRtacHeaderSize];
    ASSERT_EQ(TapRtacHeaderBuild(h, 0x66554433, 123000, c.Channel), ORBA_ST_OK);
    // Both numbers stand with the high byte first: the seconds 0x66554433 as they read, then
    // 123000 microseconds, which is 0x0001E078. The event follows at byte 8, and the last three
    // bytes stay zero.
    const uint8_t expected[kTapRtacHeaderSize] = {0x66, 0x55, 0x44, 0x33, 0x00, 0x01, 0xE0, 0x78, c.Event, 0, 0, 0};
    EXPECT_EQ(Bytes(h, h + 12), Bytes(expected, expected + 12)) << "channel " << int(c.Channel);
  }
  // Kind 7 stands for those without a link type of their own, which are given the user link type
  // instead of an error.
  EXPECT_EQ(TapLinkTypeOfKind(0), kPcapngLinkRtacSerial);
  EXPECT_EQ(TapLinkTypeOfKind(2), kPcapngLinkEthernet);
  EXPECT_EQ(TapLinkTypeOfKind(7), kPcapngLinkUser0);
}

TEST(TapOutput, TextsForOffsetsTimesAndFrames) {
  // Seconds appear only when the offset is not a whole number of minutes, as for 61. The sign is
  // written once for the whole text: -34200 s is 9 h 30 min behind and gives "-09:30".
  const std::pair<int32_t, const char*> offsets[] = {
      {0, "+00:00"}, {3600, "+01:00"}, {-18000, "-05:00"}, {20700, "+05:45"}, {-34200, "-09:30"}, {61, "+00:01:01"}};
  for (const auto& [seconds, text] : offsets) EXPECT_EQ(TapUtcOffsetText(seconds), text) << seconds;

  EXPECT_EQ(TapTimeText(0, 0), "1970-01-01 00:00:00.000");
  EXPECT_EQ(TapTimeText(1714564800, 123), "2024-05-01 12:00:00.123");
  EXPECT_EQ(TapTimeText(1714564800, 1023), "2024-05-01 12:00:01.023") << "a 10-bit field above 999 carries over";

  const Bytes five = {0x68, 0x01, 0x02, 0xab, 0xff};
  EXPECT_EQ(TapFrameLine(Frame(0x80, 0, 1714564800, 7, five), kMs),
            "2024-05-01 12:00:00.007 ch 0x80 serial len 5: 68 01 02 ab ff");
  // A frame line shows at most 16 bytes and then "...", while the length in front still gives the
  // full 20.
  Bytes twenty(20);
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(TapFrameLine(Frame(0x80, 2, 1714564800, 999, twenty), kMs),
            "2024-05-01 12:00:00.999 ch 0x80 packet len 20: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ...");
  // A kind without a name is printed as its number, and a frame without data ends at the colon
  // with no space after it.
  EXPECT_EQ(TapFrameLine(Frame(0x40, 9, 0, 0, Bytes{}), kMs), "1970-01-01 00:00:00.000 ch 0x40 kind 9 len 0:");
}

// With kUs the fraction always has six digits, padded with zeros on the left: 7 microseconds print
// as .000007, which must not be mistaken for 7 ms.
TEST(TapOutput, VersionFiveStampsAreShownToTheMicrosecond) {
  EXPECT_EQ(TapTimeTextUs(0, 0), "1970-01-01 00:00:00.000000");
  EXPECT_EQ(TapTimeTextUs(1714564800, 123456), "2024-05-01 12:00:00.123456");
  EXPECT_EQ(TapTimeTextUs(1714564800, 999999), "2024-05-01 12:00:00.999999");
  const Bytes five = {0x68, 0x01, 0x02, 0xab, 0xff};
  EXPECT_EQ(TapFrameLine(FrameUs(0x80, 0, 1714564800, 7, five), kUs),
            "2024-05-01 12:00:00.000007 ch 0x80 serial len 5: 68 01 02 ab ff");
  EXPECT_EQ(TapFrameLine(FrameUs(0x40, 2, 1714564800, 250123, five), kUs),
            "2024-05-01 12:00:00.250123 ch 0x40 packet len 5: 68 01 02 ab ff");

  struct Case {
    bool HaveGap;
    int64_t GapUs;
    const char* Gap;
  };
  // The gap is printed exactly, as milliseconds with three decimals. For -41 the whole part is 0,
  // which has no sign of its own, so the minus must be written separately to get "-0.041". HaveGap
  // false prints "-", which keeps a missing gap apart from a gap of zero.
  const Case cases[] = {
      {false, 0, "gap -"},           {true, 19959, "gap 19.959 ms"}, {true, 1500, "gap 1.500 ms"},
      {true, 0, "gap 0.000 ms"},     {true, 7, "gap 0.007 ms"},      {true, -41, "gap -0.041 ms"},
      {true, -2500, "gap -2.500 ms"}, {true, 60000000, "gap 60000.000 ms"},
  };
  const Bytes three = {0x01, 0x02, 0x03};
  for (const Case& c : cases) {
    const TapTelegram t{0x80, 1714564800000007ull, three.data(), 3, 2, c.HaveGap, c.GapUs};
    EXPECT_EQ(TapTelegramText(t, kUs), std::string("2024-05-01 12:00:00.000007 ch 0x80 len 3 ") + c.Gap + ": 01 02 03");
  }
  // The stamp is one count of microseconds since 1970. Division by 1,000,000 gives 1714564801
  // seconds and leaves 999999, and the millisecond field is cut to 999. Rounding it up would give
  // 1000 and push the time into the next second.
  const TapTelegram t{0x40, 1714564801999999ull, three.data(), 3, 1, false, 0};
  const VTQData d = TapTelegramAsData(t);
  EXPECT_EQ(d.Seconds, 1714564801u);
  EXPECT_EQ(d.Microseconds, 999999u);
  EXPECT_EQ(d.Milliseconds, 999u);
  EXPECT_EQ(TapTelegramText(t, kMs), "2024-05-01 12:00:01.999 ch 0x40 len 3 gap -: 01 02 03")
      << "millisecond stamps keep their form";
}

// With millisecond stamps the gap is rounded to a whole number, and halves go away from zero: 500
// gives 1 and -2500 gives -3. A small negative gap such as -41 prints as 0 without a sign. Unlike
// a frame line, a telegram line shows all 20 bytes.
TEST(TapOutput, TelegramLinesShowTheGapBeforeThemAndAllTheirBytes) {
  Bytes twenty(20);
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<uint8_t>(i);
  struct Case {
    bool HaveGap;
    int64_t GapUs;
    const char* Gap;
  };
  const Case cases[] = {
      {false, 0, "gap -"}, {true, 19959, "gap 20 ms"}, {true, 19499, "gap 19 ms"}, {true, 500, "gap 1 ms"},
      {true, 499, "gap 0 ms"}, {true, -41, "gap 0 ms"}, {true, -2041, "gap -2 ms"}, {true, -2500, "gap -3 ms"},
  };
  for (const Case& c : cases) {
    const TapTelegram t{0x40, 1714564800007000ull, twenty.data(), 20, 9, c.HaveGap, c.GapUs};
    EXPECT_EQ(TapTelegramText(t, kMs), std::string("2024-05-01 12:00:00.007 ch 0x40 len 20 ") + c.Gap +
                                      ": 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13");
  }
  // The telegram covers only the first 3 of the 20 bytes, so the length must come from the
  // telegram and not from the buffer behind it.
  const TapTelegram t{0x80, 1714564801999000ull, twenty.data(), 3, 3, false, 0};
  const VTQData d = TapTelegramAsData(t);
  EXPECT_EQ(d.Channel, 0x80);
  EXPECT_EQ(d.Kind, kVTQKindSerial);
  EXPECT_EQ(d.Seconds, 1714564801u);
  EXPECT_EQ(d.Milliseconds, 999u);
  // The same pointer comes back: the frame only refers to the telegram's bytes and is valid no
  // longer than they are.
  EXPECT_EQ(d.Data, twenty.data());
  EXPECT_EQ(d.DataLength, 3u);
}

TEST(TapOutput, PseudoEthernetHeaderIsOnlyAllZerosBeforeIpv4) {
  // A 14-byte Ethernet header followed by 28 bytes, room for a 20-byte IPv4 header and an 8-byte
  // UDP header. The value 0x45 at byte 14 means IP version 4 with a header of five 32-bit words.
  Bytes pseudo(14 + 28, 0);
  pseudo[14] = 0x45;
  EXPECT_TRUE(TapPseudoEthernetHeader(pseudo.data(), static_cast<uint32_t>(pseudo.size())));
  Bytes real = pseudo;
  real[12] = 0x08;  // EtherType IPv4: a real header, left alone
  EXPECT_FALSE(TapPseudoEthernetHeader(real.data(), static_cast<uint32_t>(real.size())));
  // The upper half of 0x60 is version 6, so zeros in front of it are not taken for the pseudo
  // header.
  Bytes notIp = pseudo;
  notIp[14] = 0x60;
  EXPECT_FALSE(TapPseudoEthernetHeader(notIp.data(), static_cast<uint32_t>(notIp.size())));
  // An IPv4 header needs 14 + 20 = 34 bytes, and 33 is one short although the buffer itself is
  // longer.
  EXPECT_FALSE(TapPseudoEthernetHeader(pseudo.data(), 33)) << "no room for an IPv4 header";
}

// GoogleTest makes a new fixture for each test, so each one writes to a scratch file of its own.
// The members are initialised in the order they are declared: file_ must stay above fd_, which is
// read from it.
class TapSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(fd_, 0); }
  // The tests read the file while their sink is still open and without any flush, so a block has
  // to be in the file by the time the call that writes it returns.
  Bytes File() { return file_.Contents(); }
  ScratchFile file_;
  const int fd_ = file_.Fd();
};

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A pair's lines each get an interface named after its port, and its packets a direction.
TEST_F(TapSinkTest, SectionCommentsThenOneInterfacePerLinkTypeOrPairLineInFirstUse) {
  TapPcapSink s;
  // The part after "dblsrl:" lists two lines separated by a semicolon. The sink takes the
  // interface names pts/1 and pts/2 from there.
  ASSERT_EQ(TapPcapSinkOpen(&s, fd_, "dblsrl:pts/1,9600,8n1;pts/2,9600,8n1", "127.0.0.1 port 1793", true, -18000, kMs),
            ORBA_ST_OK);
  // The lengths 3 and 5 need different padding: with the 12-byte header they make 15 and 17 bytes,
  // which fill up to 16 and 20.
  const Bytes a = {1, 2, 3}, b = {4, 5, 6, 7, 8};
  // The link header is left as zeros, as in a pseudo header. Byte 9 of the IPv4 header is the
  // protocol, and 17 is UDP.
  Bytes udp(14 + 28, 0);
  udp[14] = 0x45;
  udp[14 + 9] = 17;
  // The order matters: the first three frames each need a new interface, and the fourth goes back
  // to the first line, which must reuse interface 0 and not write another block.
  ASSERT_EQ(TapPcapSinkFrame(&s, Frame(0x80, 0, 1714564800, 250, a)), ORBA_ST_OK);
  ASSERT_EQ(TapPcapSinkFrame(&s, Frame(0x40, 0, 1714564801, 5, b)), ORBA_ST_OK);
  ASSERT_EQ(TapPcapSinkFrame(&s, Frame(0x80, 2, 1714564802, 0, udp)), ORBA_ST_OK);
  ASSERT_EQ(TapPcapSinkFrame(&s, Frame(0x80, 0, 1714564803, 999, a)), ORBA_ST_OK);
  EXPECT_EQ(s.Packets, 4u);

  const auto blocks = BlocksOf(File());
  ASSERT_EQ(blocks.size(), 8u);  // SHB, IDB first line, EPB, IDB second line, EPB, IDB Ethernet, EPB, EPB
  const std::vector<uint32_t> types = {kPcapngSectionHeaderBlock,  kPcapngInterfaceBlock, kPcapngEnhancedPacketBlock,
                                       kPcapngInterfaceBlock,      kPcapngEnhancedPacketBlock, kPcapngInterfaceBlock,
                                       kPcapngEnhancedPacketBlock, kPcapngEnhancedPacketBlock};
  for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(blocks[i].Type, types[i]) << "block " << i;

  // The options of a section header start after 16 fixed bytes: byte-order magic 4, version 4 and
  // section length 8. The two comments come first, and the tests rely on that order.
  const auto shb = OptionsOf(blocks[0].Body, 16);
  ASSERT_EQ(shb.size(), 3u);
  EXPECT_EQ(Text(shb[0].Value), "TARMOServer 127.0.0.1 port 1793, configuration: dblsrl:pts/1,9600,8n1;pts/2,9600,8n1");
  EXPECT_EQ(Text(shb[1].Value), "Server UTC offset: -05:00 (-18000 s); time stamps are UTC");
  EXPECT_EQ(shb[2].Code, kPcapngShbUserAppl);

  EXPECT_EQ(Get16(blocks[1].Body, 0), kPcapngLinkRtacSerial);
  // An interface block has 8 fixed bytes before its options: link type 2, reserved 2 and snapshot
  // length 4. A resolution of 3 means that the time stamps count units of 10^-3 s.
  const auto idb = OptionsOf(blocks[1].Body, 8);
  ASSERT_EQ(idb.size(), 3u);
  EXPECT_EQ(idb[0].Code, kPcapngIfName);
  EXPECT_EQ(Text(idb[0].Value), "pts/1");
  EXPECT_EQ(idb[2].Code, kPcapngIfTsResol);
  EXPECT_EQ(idb[2].Value, Bytes{3});
  EXPECT_EQ(Get16(blocks[3].Body, 0), kPcapngLinkRtacSerial);
  const auto idb2 = OptionsOf(blocks[3].Body, 8);
  ASSERT_EQ(idb2.size(), 3u);
  EXPECT_EQ(Text(idb2[0].Value), "pts/2");
  EXPECT_EQ(Get16(blocks[5].Body, 0), kPcapngLinkEthernet);

  // Serial packets: RTAC header with microseconds and event type, then the bytes.
  struct Expect {
    // What a serial packet must hold. Block is its place in the file, Interface the number of its
    // interface block counted from 0, and Ms the whole stamp, from which the header's seconds and
    // microseconds are worked out.
    size_t Block;
    uint32_t Interface;
    uint64_t Ms;
    uint8_t Event;
    Bytes Data;
    uint32_t Flags;  // epb_flags direction
  };
  // The event and the direction flag are separate values and are both set by the channel: 0x80
  // goes with RxStart and outbound, 0x40 with TxStart and inbound.
  const Expect serial[] = {{2, 0, 1714564800250ull, kTapRtacEventRxStart, a, kTapEpbOutbound},
                           {4, 1, 1714564801005ull, kTapRtacEventTxStart, b, kTapEpbInbound},
                           {7, 0, 1714564803999ull, kTapRtacEventRxStart, a, kTapEpbOutbound}};
  for (const Expect& e : serial) {
    const Bytes& body = blocks[e.Block].Body;
    EXPECT_EQ(Get32(body, 0), e.Interface);
    // The 64-bit stamp is stored as two 32-bit halves, the high one first, so the halves must be
    // joined before comparing.
    EXPECT_EQ((static_cast<uint64_t>(Get32(body, 4)) << 32) | Get32(body, 8), e.Ms);
    ASSERT_EQ(Get32(body, 12), 12 + e.Data.size());
    // The packet data starts at byte 20 of the body. The RTAC header there has the high byte first
    // whatever byte order the file uses, so its numbers are put together by hand.
    const uint32_t sec = (uint32_t{body[20]} << 24) | (uint32_t{body[21]} << 16) | (uint32_t{body[22]} << 8) | body[23];
    const uint32_t usec = (uint32_t{body[24]} << 24) | (uint32_t{body[25]} << 16) | (uint32_t{body[26]} << 8) | body[27];
    EXPECT_EQ(sec, e.Ms / 1000);
    // For 1714564800250 the remainder is 250 ms, which the header must hold as 250000
    // microseconds.
    EXPECT_EQ(usec, e.Ms % 1000 * 1000);
    EXPECT_EQ(body[28], e.Event);
    EXPECT_EQ(Bytes(body.begin() + 32, body.begin() + 32 + static_cast<long>(e.Data.size())), e.Data);
    // The options follow the data, padded to a multiple of four. For 5 bytes, 12 + 5 + 3 = 20 is
    // already a multiple, so they start at 40; for 3 bytes, 18 is cut to 16 and they start at 36.
    const auto opts = OptionsOf(body, 20 + ((12 + e.Data.size() + 3) & ~size_t{3}));
    ASSERT_EQ(opts.size(), 1u);
    EXPECT_EQ(opts[0].Code, kPcapngEpbFlags);
    EXPECT_EQ(Get32(opts[0].Value, 0), e.Flags);
  }
  // The raw-socket pseudo header gets EtherType IPv4; the datagram is unchanged.
  const Bytes& eth = blocks[6].Body;
  // The Ethernet interface was the third to be used, so its number is 2. The captured length
  // equals the input, as the frame is changed in place and nothing is put in front of it.
  EXPECT_EQ(Get32(eth, 0), 2u);
  ASSERT_EQ(Get32(eth, 12), udp.size());
  Bytes expected = udp;
  // Bytes 12 and 13 hold the EtherType, and 0x0800 is IPv4. The second byte is zero already, so a
  // single byte differs.
  expected[12] = 0x08;
  EXPECT_EQ(Bytes(eth.begin() + 20, eth.begin() + 20 + static_cast<long>(udp.size())), expected);
}

// Version 5: interfaces count microseconds, and so do the packets and the RTAC header.
TEST_F(TapSinkTest, MicrosecondStampsGiveTsResolSixAndExactPacketTimes) {
  TapPcapSink s;
  ASSERT_EQ(TapPcapSinkOpen(&s, fd_, "srl:pts/1,9600,8n1", "127.0.0.1 port 1793", true, 0, kUs), ORBA_ST_OK);
  const Bytes a = {1, 2, 3};
  Bytes udp(14 + 28, 0);
  udp[14] = 0x45;
  // The two serial frames come on different channels but share one interface, because "srl:" names
  // a single line. Only a pair gets an interface for each line.
  ASSERT_EQ(TapPcapSinkFrame(&s, FrameUs(0x80, 0, 1714564800, 250123, a)), ORBA_ST_OK);
  ASSERT_EQ(TapPcapSinkFrame(&s, FrameUs(0x40, 0, 1714564800, 999999, a)), ORBA_ST_OK);
  ASSERT_EQ(TapPcapSinkFrame(&s, FrameUs(0x80, 2, 1714564801, 1, udp)), ORBA_ST_OK);
  const auto blocks = BlocksOf(File());
  ASSERT_EQ(blocks.size(), 6u);  // SHB, IDB serial, EPB, EPB, IDB Ethernet, EPB
  // Block 1 is the serial interface and block 4 the Ethernet one. Both need resolution 6, units of
  // 10^-6 s, or a reader would take their stamps for times a thousand times too late.
  for (size_t idb : {1u, 4u}) {
    const auto opts = OptionsOf(blocks[idb].Body, 8);
    ASSERT_EQ(opts.size(), 3u);
    EXPECT_EQ(opts[2].Code, kPcapngIfTsResol);
    EXPECT_EQ(opts[2].Value, Bytes{6}) << "block " << idb;
  }
  struct Expect {
    size_t Block;
    uint64_t Us;
  };
  // Full stamps in microseconds. The last has only 1 microsecond after the second, so a lost
  // leading zero or a cut to milliseconds would show.
  const Expect packets[] = {{2, 1714564800250123ull}, {3, 1714564800999999ull}, {5, 1714564801000001ull}};
  for (const Expect& e : packets) {
    const Bytes& body = blocks[e.Block].Body;
    EXPECT_EQ((static_cast<uint64_t>(Get32(body, 4)) << 32) | Get32(body, 8), e.Us) << "block " << e.Block;
  }
  const Bytes& serial = blocks[2].Body;
  const uint32_t usec =
      (uint32_t{serial[24]} << 24) | (uint32_t{serial[25]} << 16) | (uint32_t{serial[26]} << 8) | serial[27];
  EXPECT_EQ(usec, 250123u) << "the RTAC header carries the microseconds too";
}

TEST_F(TapSinkTest, WithoutDateAndTimeTheOffsetIsNotAnnounced) {
  TapPcapSink s;
  ASSERT_EQ(TapPcapSinkOpen(&s, fd_, "pcap:lo", "::1 port 1793", false, 0, kMs), ORBA_ST_OK);
  const Bytes odd = {9};
  // Kind 5 has no link type of its own.
  ASSERT_EQ(TapPcapSinkFrame(&s, Frame(0x80, 5, 1, 0, odd)), ORBA_ST_OK);
  const auto blocks = BlocksOf(File());
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(Text(OptionsOf(blocks[0].Body, 16)[1].Value), "Server UTC offset: not announced; time stamps are UTC");
  EXPECT_EQ(Get16(blocks[1].Body, 0), kPcapngLinkUser0) << "an unknown kind is kept, not dropped";
  // The first data byte is the frame's own 9, so no RTAC header is put in front of a kind that is
  // not serial.
  EXPECT_EQ(blocks[2].Body[20], 9);

  // A sink that was never opened refuses the frame with a status, so callers need not test for it
  // first.
  TapPcapSink closed;
  EXPECT_EQ(TapPcapSinkFrame(&closed, Frame(0x80, 0, 1, 0, odd)), ORBA_ST_INVALID);
}

// ------------------------------------------------------------------ Exported PDU

TEST(TapExportedPdu, TagBytesForDissectorNamesAndDirections) {
  // Direction chooses whether a second tag is written: with kTapP2pNone only the name tag and the
  // end tag remain.
  struct Case {
    const char* Name;
    int Direction;
    Bytes Expected;
  };
  // Each tag is a 16-bit number and a 16-bit length, high byte first, then the value. "mbrtu" has
  // 5 letters and is padded to 8, while "abcd" fills its 4 bytes and gets no NUL at all. The
  // length counts the padding.
  const Case cases[] = {
      // Tag 12, length 8 (the name padded with NULs), end tag.
      {"mbrtu", kTapP2pNone, {0, 12, 0, 8, 'm', 'b', 'r', 't', 'u', 0, 0, 0, 0, 0, 0, 0}},
      {"abcd", kTapP2pNone, {0, 12, 0, 4, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
      // Tag 35 with Wireshark's point-to-point direction, 0 sent, 1 received.
      {"mbrtu", kTapP2pSent, {0, 12, 0, 8, 'm', 'b', 'r', 't', 'u', 0, 0, 0, 0, 35, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"x", kTapP2pReceived, {0, 12, 0, 4, 'x', 0, 0, 0, 0, 35, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    uint8_t out[kTapPacketPrefixMax];
    // The return value is the number of bytes written, and 0 means that the name was refused or
    // did not fit.
    const uint32_t n = TapExportedPduBuild(out, sizeof out, c.Name, c.Direction);
    EXPECT_EQ(Bytes(out, out + n), c.Expected) << c.Name << " " << c.Direction;
  }
  uint8_t out[kTapPacketPrefixMax];
  const std::string longest(kTapDecodeNameMax, 'a');
  // The longest name together with a direction fills the buffer exactly. If the name limit grows,
  // kTapPacketPrefixMax must grow with it.
  EXPECT_EQ(TapExportedPduBuild(out, sizeof out, longest, kTapP2pSent), kTapPacketPrefixMax) << "the largest prefix fits";
  // One letter more is too long, and a space is not allowed in a name. "mbrtu" without direction
  // needs 4 + 8 + 4 = 16 bytes, so 11 are not enough.
  EXPECT_EQ(TapExportedPduBuild(out, sizeof out, longest + "a", kTapP2pNone), 0u);
  EXPECT_EQ(TapExportedPduBuild(out, sizeof out, "a b", kTapP2pNone), 0u);
  EXPECT_EQ(TapExportedPduBuild(out, 11, "mbrtu", kTapP2pNone), 0u) << "no room";
  EXPECT_TRUE(TapDecodeNameValid("iec60870_101"));
  EXPECT_TRUE(TapDecodeNameValid("rtacser.data-x"));
  EXPECT_FALSE(TapDecodeNameValid("mb/rtu"));
}

TEST(TapExportedPdu, StreamLinkTypeOfConfigurations) {
  // The name to decode by changes the link type of serial configurations only; "pcap:eth0" stays
  // Ethernet with it. An unknown prefix gives the user link type, as an unknown kind does for a
  // frame.
  const std::tuple<const char*, const char*, uint16_t> cases[] = {
      {"srl:ttyS0,9600,8n1", "", kPcapngLinkRtacSerial},
      {"dblsrl:a,9600,8n1;b,9600,8n1", "", kPcapngLinkRtacSerial},
      {"srl:ttyS0,9600,8n1", "mbrtu", kTapLinkExportedPdu},
      {"dblsrl:a,9600,8n1;b,9600,8n1", "mbrtu", kTapLinkExportedPdu},
      {"pcap:eth0", "", kPcapngLinkEthernet},
      {"pcap:eth0", "mbrtu", kPcapngLinkEthernet},
      {"sockraw:eth0", "", kPcapngLinkEthernet},
      {"other:x", "", kPcapngLinkUser0},
  };
  for (const auto& [config, decode, link] : cases) EXPECT_EQ(TapStreamLinkTypeOf(config, decode), link) << config;
}

// --decode: serial telegrams go out as Exported PDU; a pair's lines keep their
// own interfaces and directions; other frames are as they were.
TEST_F(TapSinkTest, DecodeWritesExportedPduPacketsWithDirections) {
  TapPcapSink s;
  // Decode has to be set before the first telegram, because that telegram makes the sink write the
  // interface block, and the link type is fixed in there.
  s.Form.Decode = "mbrtu";
  ASSERT_EQ(TapPcapSinkOpen(&s, fd_, "dblsrl:ttyS0,9600,8n1;ttyS1,9600,8n1", "h port 1", false, 0, kUs), ORBA_ST_OK);
  const Bytes request = {1, 3, 0, 0, 0, 2, 0xc4, 0x0b}, answer = {1, 3, 4, 0, 1, 0, 2, 0x2a, 0x32};
  // The first packet carries a comment and the second does not, so both ways of writing are
  // covered. The comment must not take the place of the direction flags.
  ASSERT_EQ(TapPcapSinkPacket(&s, FrameUs(0x80, 0, 1714564800, 1, request), "a comment"), ORBA_ST_OK);
  ASSERT_EQ(TapPcapSinkFrame(&s, FrameUs(0x40, 0, 1714564800, 9000, answer)), ORBA_ST_OK);
  const auto blocks = BlocksOf(File());
  ASSERT_EQ(blocks.size(), 5u);  // SHB, IDB ttyS0, EPB, IDB ttyS1, EPB
  struct Expect {
    size_t Idb;
    const char* Name;
    size_t Epb;
    Bytes Data;
    uint8_t Direction;
    uint32_t Flags;
  };
  // Channel 0x80 is direction 0, sent and outbound; channel 0x40 is direction 1, received and
  // inbound. The tag and the packet flags must agree.
  const Expect lines[] = {{1, "ttyS0", 2, request, 0, kTapEpbOutbound}, {3, "ttyS1", 4, answer, 1, kTapEpbInbound}};
  for (const Expect& e : lines) {
    EXPECT_EQ(Get16(blocks[e.Idb].Body, 0), kTapLinkExportedPdu);
    EXPECT_EQ(Text(OptionsOf(blocks[e.Idb].Body, 8)[0].Value), e.Name);
    const Bytes& body = blocks[e.Epb].Body;
    // The prefix is 24 bytes long: 4 + 8 for the name, 4 + 4 for the direction and 4 for the end
    // tag. It replaces the RTAC header, and the telegram follows directly.
    const Bytes tags = {0, 12, 0, 8, 'm', 'b', 'r', 't', 'u', 0, 0, 0, 0, 35, 0, 4, 0, 0, 0, e.Direction, 0, 0, 0, 0};
    ASSERT_EQ(Get32(body, 12), tags.size() + e.Data.size());
    EXPECT_EQ(Bytes(body.begin() + 20, body.begin() + 20 + static_cast<long>(tags.size())), tags) << e.Name;
    EXPECT_EQ(Bytes(body.begin() + 20 + static_cast<long>(tags.size()),
                    body.begin() + 20 + static_cast<long>(tags.size() + e.Data.size())),
              e.Data);
    // The padding counts prefix and telegram together: 24 + 8 = 32 needs none, while 24 + 9 = 33
    // fills up to 36. The flags are the first option in both packets, and a comment may follow.
    const auto opts = OptionsOf(body, 20 + ((tags.size() + e.Data.size() + 3) & ~size_t{3}));
    ASSERT_GE(opts.size(), 1u);
    EXPECT_EQ(opts[0].Code, kPcapngEpbFlags);
    EXPECT_EQ(Get32(opts[0].Value, 0), e.Flags);
  }
  // The 24 here is the length of the tags above, so it must change with them.
  const auto first = OptionsOf(blocks[2].Body, 20 + ((24 + request.size() + 3) & ~size_t{3}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].Code, kPcapngOptComment);
  EXPECT_EQ(Text(first[1].Value), "a comment");
}

}  // namespace
