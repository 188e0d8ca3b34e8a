// TapRing_test.cpp -- the ring's file names, its -b options, which files it keeps, and the statistics and comments that close and mark its files.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "PcapngWriter.h"
#include "TapOptions.h"
#include "TapRing.h"
#include "TapSys.h"
#include "unit/PcapngTestRead.h"
#include "unit/TapScratchFile.h"

namespace {

using namespace pcapng_test;

// Fills the fields with the offsets struct tm uses: years from 1900 and months from 0, so 2026 and
// 3 become 126 and 2. Weekday, day of the year and the daylight flag stay zero; nothing is
// normalised.
struct tm At(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(TapRingNames, PrefixSequenceAndLocalStartAroundTheExtension) {
  const struct tm t = At(2026, 3, 7, 9, 5, 2);
  // The name is the path up to its extension, the sequence padded to five digits, the start as
  // YYYYMMDDhhmmss, then the extension. Only the last dot of the last path component splits it:
  // site.a.pcap gives site.a and .pcap.
  struct Case {
    const char* Path;
    uint32_t Sequence;
    const char* Name;
  };
  const Case cases[] = {
      {"rec.pcapng", 1, "rec_00001_20260307090502.pcapng"},
      {"rec.pcapng", 99999, "rec_99999_20260307090502.pcapng"},
      {"rec.pcapng", 123456, "rec_123456_20260307090502.pcapng"},  // past five digits the number grows
      {"/var/lib/tap/site.a.pcap", 42, "/var/lib/tap/site.a_00042_20260307090502.pcap"},
      {"rec", 3, "rec_00003_20260307090502"},
      {"/data.d/rec", 3, "/data.d/rec_00003_20260307090502"},  // a dot in a folder is no extension
      {"C:\\cap.d\\rec", 3, "C:\\cap.d\\rec_00003_20260307090502"},
      {".pcapng", 2, "_00002_20260307090502.pcapng"},
  };
  for (const Case& c : cases) EXPECT_EQ(TapRingFileName(c.Path, c.Sequence, t), c.Name) << c.Path;
}

TEST(TapRingOptions, EachKeyAndItsBounds) {
  struct Case {
    const char* Value;
    bool Ok;
    // In the order duration, filesize, files. Each row sets a single key, so the other two must
    // stay 0.
    TapRingLimits Want;
  };
  // The longest duration is 366 days of 86400 seconds, 31622400. The last row has more digits than
  // a 64-bit number can hold and must be refused, not wrapped around.
  const Case cases[] = {
      {"duration:1", true, {1, 0, 0}},
      {"duration:31622400", true, {31622400, 0, 0}},
      {"filesize:2", true, {0, 2, 0}},
      {"files:3", true, {0, 0, 3}},
      {"files:99999", true, {0, 0, 99999}},
      {"duration:0", false, {}},
      {"files:100000", false, {}},
      {"duration:", false, {}},
      {"duration:1s", false, {}},
      {"duration", false, {}},
      {"interval:10", false, {}},
      {"filesize:-1", false, {}},
      {"filesize:99999999999999999999999", false, {}},
  };
  for (const Case& c : cases) {
    // Fresh limits for each row, or a value parsed earlier would show up in the next.
    TapRingLimits l;
    std::string error;
    const StatusCode st = TapRingOptionParse(c.Value, &l, &error);
    EXPECT_EQ(st == ORBA_ST_OK, c.Ok) << c.Value;
    if (!c.Ok) {
      // The message must repeat the value as typed, so that the user can tell which of several -b
      // options is meant. The limits are not looked at after a failure.
      EXPECT_NE(error.find(c.Value), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(l.DurationSec, c.Want.DurationSec) << c.Value;
    EXPECT_EQ(l.FilesizeKb, c.Want.FilesizeKb) << c.Value;
    EXPECT_EQ(l.Files, c.Want.Files) << c.Value;
  }
}

TEST(TapRingOptions, RingOptionsCombineAndNeedAFileToWriteTo) {
  struct Case {
    std::vector<const char*> Args;
    bool Ok;
    const char* Error;  // part of the reason
  };
  const Case cases[] = {
      {{"-w", "r.pcapng", "-b", "duration:60", "-b", "files:5", "-b", "filesize:1000"}, true, ""},
      {{"-w", "r.pcapng", "--ring-buffer=filesize:10", "--reconnect"}, true, ""},
      {{"-b", "duration:60"}, false, "-b needs -w FILE"},
      {{"-w", "-", "-b", "duration:60"}, false, "-b needs -w FILE"},
      {{"-w", "r.pcapng", "-b", "files:5"}, false, "needs -b duration:SEC or -b filesize:KB"},
      {{"-w", "r.pcapng", "-b", "packets:5"}, false, "invalid ring buffer option 'packets:5'"},
  };
  // Builds a whole command line: program name, the options of the row, then a host and a serial
  // port, so that nothing but the ring options can make it fail.
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"tarmo-tap"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    argv.push_back("host");
    argv.push_back("srl:ttyS0,9600,8n1");
    TapOptions o;
    std::string error;
    const StatusCode st = TapOptionsParse(static_cast<int>(argv.size()), argv.data(), &o, &error);
    EXPECT_EQ(st == ORBA_ST_OK, c.Ok) << c.Args[0] << " " << error;
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    // Tells the two good rows apart by length: the first has four option pairs, 8 arguments, and
    // the second has 4. A new good row needs its own branch here.
    if (c.Ok && c.Args.size() == 8) {
      EXPECT_EQ(o.Ring.DurationSec, 60u);
      EXPECT_EQ(o.Ring.Files, 5u);
      EXPECT_EQ(o.Ring.FilesizeKb, 1000u);
      EXPECT_FALSE(o.Reconnect);
    } else if (c.Ok) {
      EXPECT_EQ(o.Ring.FilesizeKb, 10u);
      EXPECT_TRUE(o.Reconnect);
    }
  }
}

// Step by step: the name of each new file and the one that falls out.
TEST(TapRingBookkeeping, OnlyTheOldestOfThisRunFallsOutWhenTheRingIsFull) {
  struct Case {
    // 0 means no limit on the number of files.
    uint32_t Files;
    // With a limit of 3, the first three files push nothing out; the fourth pushes out number 1
    // and the fifth number 2.
    std::vector<const char*> Expired;  // after each of five new files
  };
  const Case cases[] = {
      {0, {"", "", "", "", ""}},
      {1, {"", "r_00001_20260101000000.p", "r_00002_20260101000001.p", "r_00003_20260101000002.p",
           "r_00004_20260101000003.p"}},
      {3, {"", "", "", "r_00001_20260101000000.p", "r_00002_20260101000001.p"}},
  };
  for (const Case& c : cases) {
    TapRing r;
    r.Path = "r.p";
    r.Limits = TapRingLimits{1, 0, c.Files};
    for (uint32_t i = 0; i < 5; ++i) {
      // A leftover value no row expects, so a call that forgets to set the name shows up.
      std::string expired = "stale";
      // Each file starts one second after the one before, both in its name and on the millisecond
      // clock.
      const std::string name = TapRingNext(&r, At(2026, 1, 1, 0, 0, static_cast<int>(i)), 1000u * i, &expired);
      EXPECT_EQ(name, TapRingFileName("r.p", i + 1, At(2026, 1, 1, 0, 0, static_cast<int>(i))));
      EXPECT_EQ(expired, c.Expired[i]) << "files " << c.Files << ", file " << i + 1;
      EXPECT_EQ(r.Kept.back(), name);
    }
    // With a limit the list ends up exactly that long, the current file included. Without one it
    // must not grow, or a long capture would collect names without end.
    EXPECT_EQ(r.Kept.size(), c.Files == 0 ? 1u : c.Files) << "an unbounded series lists only its current file";
    EXPECT_EQ(r.Sequence, 5u);
  }
}

TEST(TapRingBookkeeping, AFileIsFullByItsAgeOrItsSize) {
  struct Case {
    TapRingLimits Limits;
    // Age counts from the opening at 10000 ms, and reaching the limit is enough: with 2 seconds,
    // 11999 is 1999 ms old and not due, 12000 is.
    uint64_t NowMs;
    // The size limit counts units of 1000 bytes: with 4, 3999 bytes are not due and 4000 are. A
    // limit of 0 is off, which is why 1 << 30 bytes do not matter in the first row.
    uint64_t Bytes;
    bool Due;
  };
  // The current file was opened at 10,000 ms.
  const Case cases[] = {
      {{2, 0, 0}, 11999, 1u << 30, false},
      {{2, 0, 0}, 12000, 0, true},
      {{0, 4, 0}, 99999999, 3999, false},
      {{0, 4, 0}, 10000, 4000, true},
      {{2, 4, 0}, 10001, 4000, true},
      {{2, 4, 0}, 12000, 1, true},
      {{2, 4, 3}, 11000, 100, false},
  };
  for (const Case& c : cases) {
    TapRing r;
    r.Path = "x";
    r.Limits = c.Limits;
    // Even a time or size past the limit must not count before the first TapRingNext, since there
    // is no opening time to measure from.
    EXPECT_FALSE(TapRingDue(r, c.NowMs, c.Bytes)) << "no file is open yet";
    (void)TapRingNext(&r, At(2026, 1, 1, 0, 0, 0), 10000, nullptr);
    EXPECT_EQ(TapRingDue(r, c.NowMs, c.Bytes), c.Due) << c.NowMs << " ms, " << c.Bytes << " bytes";
  }
}

// ------------------------------------------------------------------ the system calls a ring needs

TEST(TapRingSys, TheWallClockAndLocalTimeAgreeWithTheCLibrary) {
  // The C clock is read on both sides of the call, so the test holds even if a second ticks over
  // in between.
  const time_t before = std::time(nullptr);
  const uint64_t us = TapSysWallClockUs();
  const time_t after = std::time(nullptr);
  EXPECT_GE(static_cast<time_t>(us / 1000000u), before);
  EXPECT_LE(static_cast<time_t>(us / 1000000u), after);
  struct tm mine {};
  ASSERT_EQ(TapSysLocalTime(before, &mine), ORBA_ST_OK);
  // mktime may rewrite the structure it is given, so it gets a copy.
  struct tm copy = mine;
  EXPECT_EQ(std::mktime(&copy), before) << "local time turns back into the same instant";
  EXPECT_EQ(TapSysLocalTime(before, nullptr), ORBA_ST_BAD_PARAMETER);
}

TEST(TapRingSys, AStopWaitWithoutAStopRequestIsAPause) {
  for (const int timeoutMs : {0, 50}) {
    const uint64_t start = TapSysNowMs();
    // -1 stands for no stop request to watch, so the call can only run out of time and answer
    // false.
    EXPECT_FALSE(TapSysStopWait(-1, timeoutMs));
    // The 1 added allows for rounding to whole milliseconds: a pause of 50 that measures 49 still
    // passes.
    EXPECT_GE(TapSysNowMs() - start + 1, static_cast<uint64_t>(timeoutMs)) << "waited its time";
  }
}

// ------------------------------------------------------------------ the blocks that close and mark a file

uint64_t Get64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

TEST(PcapngStatistics, EachInterfaceGetsItsOwnCountDropsAndSpan) {
  ScratchFile file;
  PcapngWriter w{};
  ASSERT_EQ(PcapngWriterInit(&w, file.Fd()), ORBA_ST_OK);
  ASSERT_EQ(PcapngSectionHeaderWrite(&w, nullptr, 0), ORBA_ST_OK);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(PcapngInterfaceWrite(&w, 250, 0, nullptr, 0, &a), ORBA_ST_OK);
  ASSERT_EQ(PcapngInterfaceWrite(&w, 1, 0, nullptr, 0, &b), ORBA_ST_OK);
  const uint8_t data[3] = {1, 2, 3};
  // The writer counts packets itself: three for a and one for b must come back as the received
  // numbers. Drops it cannot know, so they are passed in below.
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(PcapngPacketWrite(&w, a, 5, nullptr, 0, data, 3, nullptr, 0), ORBA_ST_OK);
  ASSERT_EQ(PcapngPacketWrite(&w, b, 5, nullptr, 0, data, 3, nullptr, 0), ORBA_ST_OK);
  // The four halves are all different, 1 and 2 then 3 and 4, so swapped halves or swapped times
  // cannot pass.
  const uint64_t start = 0x0000000100000002ull, end = 0x0000000300000004ull;
  ASSERT_EQ(PcapngStatisticsWrite(&w, a, start, end, 0), ORBA_ST_OK);
  ASSERT_EQ(PcapngStatisticsWrite(&w, b, start, end, 7), ORBA_ST_OK);
  // Two interfaces have the numbers 0 and 1, so 2 is the first that does not exist. The refused
  // call must not leave a block either, as the count of 2 at the end checks.
  EXPECT_EQ(PcapngStatisticsWrite(&w, 2, start, end, 0), ORBA_ST_BAD_PARAMETER) << "no such interface";

  struct Want {
    uint32_t Interface;
    uint64_t Received;
    uint64_t Dropped;
  };
  const Want want[] = {{a, 3, 0}, {b, 1, 7}};
  size_t seen = 0;
  for (const Block& blk : BlocksOf(file.Contents())) {
    if (blk.Type != kPcapngInterfaceStatisticsBlock) continue;
    // Stops before want is read past its end, should there be a third block.
    ASSERT_LT(seen, 2u);
    const Want& x = want[seen++];
    EXPECT_EQ(Get32(blk.Body, 0), x.Interface);
    // The body starts with the interface number at 0, then the time stamp with its high half at 4
    // and low half at 8; options follow from 12.
    EXPECT_EQ((uint64_t{Get32(blk.Body, 4)} << 32) | Get32(blk.Body, 8), end) << "stamped at the end of the span";
    std::vector<uint16_t> codes;
    for (const Option& o : OptionsOf(blk.Body, 12)) {
      codes.push_back(o.Code);
      ASSERT_EQ(o.Value.size(), 8u);
      const uint64_t v = (uint64_t{Get32(o.Value, 0)} << 32) | Get32(o.Value, 4);
      // Times as two halves, high first; counters as one 64-bit number.
      const uint64_t expected[] = {0, 0, start, end, x.Received, x.Dropped};
      // The table above is indexed by option code, with start and end time at 2 and 3 and the two
      // counters at 4 and 5. This check keeps an unknown code from reading beyond it.
      ASSERT_LT(o.Code, 6u);
      EXPECT_EQ(o.Code <= kPcapngIsbEndTime ? v : Get64(o.Value, 0), expected[o.Code]) << "option " << o.Code;
    }
    EXPECT_EQ(codes, (std::vector<uint16_t>{kPcapngIsbStartTime, kPcapngIsbEndTime, kPcapngIsbIfRecv,
                                            kPcapngIsbIfDrop}));
  }
  EXPECT_EQ(seen, 2u);
}

TEST(PcapngStatistics, ANewSectionCountsFromZeroAndACommentMarksOnlyTheNextPacket) {
  ScratchFile file;
  PcapngWriter w{};
  ASSERT_EQ(PcapngWriterInit(&w, file.Fd()), ORBA_ST_OK);
  ASSERT_EQ(PcapngSectionHeaderWrite(&w, nullptr, 0), ORBA_ST_OK);
  uint32_t a = 0;
  ASSERT_EQ(PcapngInterfaceWrite(&w, 250, 0, nullptr, 0, &a), ORBA_ST_OK);
  const uint8_t data[1] = {9};
  ASSERT_EQ(PcapngPacketWrite(&w, a, 1, nullptr, 0, data, 1, nullptr, 0), ORBA_ST_OK);
  // Set between the first and second packet, so it must appear on the second only and be used up
  // by it.
  PcapngCommentNext(&w, "gap here");
  const uint32_t flags = 1;
  // The packet brings an option of its own, to show that the comment is added after it and does
  // not replace it.
  const PcapngOption own[] = {{kPcapngEpbFlags, 4, &flags}};
  ASSERT_EQ(PcapngPacketWrite(&w, a, 2, nullptr, 0, data, 1, own, 1), ORBA_ST_OK);
  ASSERT_EQ(PcapngPacketWrite(&w, a, 3, nullptr, 0, data, 1, nullptr, 0), ORBA_ST_OK);
  ASSERT_EQ(PcapngSectionHeaderWrite(&w, nullptr, 0), ORBA_ST_OK);
  // A new section knows no interfaces, so one has to be described again before packets can refer
  // to it.
  ASSERT_EQ(PcapngInterfaceWrite(&w, 250, 0, nullptr, 0, &a), ORBA_ST_OK);
  ASSERT_EQ(PcapngPacketWrite(&w, a, 4, nullptr, 0, data, 1, nullptr, 0), ORBA_ST_OK);
  ASSERT_EQ(PcapngStatisticsWrite(&w, a, 0, 4, 0), ORBA_ST_OK);

  std::vector<std::vector<uint16_t>> packetOptions;
  uint64_t received = 0;
  for (const Block& blk : BlocksOf(file.Contents())) {
    if (blk.Type == kPcapngEnhancedPacketBlock) {
      std::vector<uint16_t> codes;
      // Options begin after 20 bytes of fixed fields and the packet data, whose single byte is
      // padded to 4.
      for (const Option& o : OptionsOf(blk.Body, 20 + 4)) {
        codes.push_back(o.Code);
        if (o.Code == kPcapngOptComment) {
          EXPECT_EQ(std::string(o.Value.begin(), o.Value.end()), "gap here");
        }
      }
      packetOptions.push_back(codes);
    } else if (blk.Type == kPcapngInterfaceStatisticsBlock) {
      for (const Option& o : OptionsOf(blk.Body, 12)) {
        if (o.Code == kPcapngIsbIfRecv) received = Get64(o.Value, 0);
      }
    }
  }
  const std::vector<std::vector<uint16_t>> want = {{}, {kPcapngEpbFlags, kPcapngOptComment}, {}, {}};
  EXPECT_EQ(packetOptions, want);
  // The first section had three packets and the second one; a count carried over would give 4.
  EXPECT_EQ(received, 1u) << "the second section's own packet only";
}

}  // namespace
