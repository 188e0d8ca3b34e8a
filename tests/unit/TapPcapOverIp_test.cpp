// TapPcapOverIp_test.cpp -- the pcap feed: header bytes, consumers on loopback (late, leaving, stalled), and its command-line options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TapOptions.h"
#include "TapPcapOverIp.h"
#include "TapSys.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Puts four bytes together with the least significant first, whatever the host's byte order. Each
// byte is widened to uint32_t before its shift, since p[3] << 24 in plain int could run into the
// sign bit. The caller makes sure that four bytes are there.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

TEST(TapPcapOverIp, FileAndRecordHeaderBytes) {
  uint8_t file[kTapPcapFileHeaderSize];
  // 65683 is 0x00010093, so it must appear as 93 00 01 00 after the eight zero bytes; the link
  // type 252 comes last.
  TapPcapFileHeaderBuild(file, 252, 65683);
  const Bytes expected = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0x93, 0x00, 0x01, 0x00, 252, 0, 0, 0};
  EXPECT_EQ(Bytes(file, file + sizeof file), expected);
  uint8_t record[kTapPcapRecordHeaderSize];
  // The microsecond stamp is split in two: 1714564800123456 gives 1714564800 seconds and a
  // remainder of 123456. The length 20 then appears twice, as captured and as original length.
  TapPcapRecordHeaderBuild(record, 1714564800123456ull, 20);
  EXPECT_EQ(Le32(record), 1714564800u);
  EXPECT_EQ(Le32(record + 4), 123456u);
  EXPECT_EQ(Le32(record + 8), 20u);
  EXPECT_EQ(Le32(record + 12), 20u);
}

// A client of the feed that collects what it reads in Got. It owns Fd and closes it when it goes
// out of scope, so a test that closes the socket earlier must set Fd back to -1.
struct Consumer {
  int Fd = -1;
  Bytes Got;

  bool Connect(uint16_t port) {
    std::vector<TapSysAddress> list;
    std::string why;
    int err = 0;
    // The order of the && chain matters: list.front() is reached only after the list is known to
    // hold an address. The connect deadline is a point on the TapSysNowMs clock, not a duration.
    return TapSysResolve("127.0.0.1", port, 4, &list, &why) == ORBA_ST_OK && !list.empty() &&
           TapSysConnect(list.front(), -1, TapSysNowMs() + 5000, &Fd, &err) == ORBA_ST_OK;
  }
  // Everything that has arrived, waiting up to waitMs for the first bytes.
  void Take(int waitMs = 0) {
    uint8_t buf[65536];
    bool ready = false;
    int err = 0;
    // The outcome of the wait is ignored because the receive loop below decides: it stops at the
    // first status other than OK, so after a time-out Got stays as it was.
    if (waitMs > 0) (void)TapSysWait(Fd, -1, waitMs, &ready, &err);
    size_t n = 0;
    while (TapSysRecv(Fd, buf, sizeof buf, &n, &err) == ORBA_ST_OK) Got.insert(Got.end(), buf, buf + n);
  }
  // Until size bytes are there (or 5 s went by).
  void TakeUntil(size_t size) {
    // Waits in slices of 50 ms so that the size is checked again after each. It returns silently
    // when time is up, and Got may also end up longer than asked, so callers compare the exact
    // size afterwards.
    const uint64_t deadline = TapSysNowMs() + 5000;
    while (Got.size() < size && TapSysNowMs() < deadline) Take(50);
  }
  ~Consumer() { TapSysSocketClose(Fd); }
};

// The packet points into data and copies nothing, so the vector must outlive its use. The two
// prefix bytes go out ahead of the data, and the default link type is the one the fixture opens
// its feed with.
TapPacket PacketOf(const Bytes& data, uint16_t linkType = 250) {
  TapPacket p{};
  p.LinkType = linkType;
  p.PrefixLength = 2;
  p.Prefix[0] = 0xAA;
  p.Prefix[1] = 0xBB;
  p.Data = data.data();
  p.DataLength = static_cast<uint32_t>(data.size());
  return p;
}

// Until the feed has taken in that many consumers.
void ServiceUntil(TapFeed* f, size_t consumers) {
  // Nothing runs in the background here: these service calls let the feed accept a connection or
  // notice a closed one. The test is for inequality, so the loop waits for the count to fall as
  // well as to rise.
  const uint64_t deadline = TapSysNowMs() + 5000;
  while (f->Consumers.size() != consumers && TapSysNowMs() < deadline) TapFeedService(f);
}

class TapFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int err = 0;
    ASSERT_EQ(TapSysNetStartup(&err), ORBA_ST_OK);
    std::string why;
    // Port 0 lets the system choose a free port, which keeps parallel runs apart; consumers
    // connect to the number found in feed_.Port.
    ASSERT_EQ(TapFeedOpen(&feed_, "127.0.0.1", 0, 250, &why), ORBA_ST_OK) << why;
    ASSERT_NE(feed_.Port, 0);
  }
  void TearDown() override { TapFeedClose(&feed_); }
  TapFeed feed_;
};

TEST_F(TapFeedTest, EachConsumerGetsTheHeaderThenThePacketsFromItsArrivalOn) {
  Consumer early, late;
  ASSERT_TRUE(early.Connect(feed_.Port));
  // A connect can succeed while the connection still waits to be accepted. Without this step the
  // packet below could go out before the feed knows the consumer.
  ServiceUntil(&feed_, 1);
  const Bytes one = {1, 2, 3}, two = {4, 5};
  TapFeedPacket(&feed_, 1000001, PacketOf(one));
  ASSERT_TRUE(late.Connect(feed_.Port));
  ServiceUntil(&feed_, 2);
  TapFeedPacket(&feed_, 2000002, PacketOf(two));
  TapFeedPacket(&feed_, 3000003, PacketOf(two, 1));  // another link type: left out
  EXPECT_EQ(feed_.Skipped, 1u);
  EXPECT_EQ(feed_.Records, 2u);

  // A record is 16 header bytes, 2 prefix bytes and the data: 21 bytes for one and 20 for two.
  // With the 24-byte file header, early expects 65 bytes and late 44.
  const size_t oneSize = 16 + 2 + one.size(), twoSize = 16 + 2 + two.size();
  early.TakeUntil(24 + oneSize + twoSize);
  late.TakeUntil(24 + twoSize);
  ASSERT_EQ(early.Got.size(), 24 + oneSize + twoSize);
  ASSERT_EQ(late.Got.size(), 24 + twoSize);
  EXPECT_EQ(Le32(early.Got.data()), kTapPcapMagicMicroseconds);
  // The link type is the last field of the file header, at offset 20.
  EXPECT_EQ(Le32(late.Got.data() + 20), 250u);
  // The stamp 1000001 us is 1 second and 1 microsecond, and the seconds come first in the record.
  EXPECT_EQ(Le32(early.Got.data() + 24), 1u);
  EXPECT_EQ(Bytes(early.Got.begin() + 24 + 16, early.Got.begin() + 24 + oneSize), (Bytes{0xAA, 0xBB, 1, 2, 3}));
  EXPECT_EQ(Bytes(early.Got.begin() + 24 + oneSize, early.Got.end()), Bytes(late.Got.begin() + 24, late.Got.end()))
      << "both read the same second packet";
  EXPECT_EQ(Le32(late.Got.data() + 24), 2u);

  // One leaves; the other goes on.
  TapSysSocketClose(late.Fd);
  // Keeps the destructor from closing the same descriptor number again, which could by then belong
  // to another socket.
  late.Fd = -1;
  ServiceUntil(&feed_, 1);
  ASSERT_EQ(feed_.Consumers.size(), 1u);
  bool left = false;
  for (const std::string& n : feed_.Notes) left = left || n.find(" left") != std::string::npos;
  EXPECT_TRUE(left);
  // The departure must not disturb the one that stays: early grows by another 21 bytes, from 65 to
  // 86.
  TapFeedPacket(&feed_, 4000004, PacketOf(one));
  early.TakeUntil(24 + oneSize + twoSize + oneSize);
  EXPECT_EQ(early.Got.size(), 24 + oneSize + twoSize + oneSize);
}

TEST_F(TapFeedTest, AConsumerThatStopsReadingIsDroppedAndTheOtherKeepsEverything) {
  Consumer reader, stalled;
  ASSERT_TRUE(reader.Connect(feed_.Port));
  ASSERT_TRUE(stalled.Connect(feed_.Port));
  ServiceUntil(&feed_, 2);
  // Large packets fill the socket buffers of the stalled consumer quickly. Each record takes 60018
  // bytes, so the 400 rounds allowed below offer about 24 MB before the test gives up.
  const Bytes big(60000, 0x55);
  const size_t record = 16 + 2 + big.size();
  // Counts the packets offered up to the drop, which is not known beforehand; the reader's
  // expected size follows from it.
  size_t sent = 0;
  for (int i = 0; i < 400 && feed_.Dropped == 0; ++i) {
    TapFeedPacket(&feed_, 1000000u + static_cast<uint64_t>(i), PacketOf(big));
    ++sent;
    // The reader keeps up: each packet is read before the next.
    reader.TakeUntil(24 + sent * record);
    TapFeedService(&feed_);
  }
  EXPECT_EQ(feed_.Dropped, 1u);
  ASSERT_EQ(feed_.Consumers.size(), 1u);
  EXPECT_EQ(reader.Got.size(), 24 + sent * record) << "the reader got every packet";
  bool dropped = false;
  for (const std::string& n : feed_.Notes) dropped = dropped || n.find("does not keep up") != std::string::npos;
  EXPECT_TRUE(dropped);
}

// ------------------------------------------------------------------ options

struct Parsed {
  StatusCode St;
  TapOptions O;
  std::string Error;
};

// Takes the list by value so that the program name can be put in front, where a C argument vector
// has it; the parser gets the real arguments from index 1 on.
Parsed Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tarmo-tap");
  Parsed p{};
  p.St = TapOptionsParse(static_cast<int>(args.size()), args.data(), &p.O, &p.Error);
  return p;
}

TEST(TapFeedOptions, PcapOverIpDecodeAndFraming) {
  // The baseline without any of these options: no feed, no dissector, and framing by gap.
  const Parsed d = Parse({"h", "srl:x,9600,8n1"});
  ASSERT_EQ(d.St, ORBA_ST_OK);
  EXPECT_FALSE(d.O.Feed);
  EXPECT_TRUE(d.O.Decode.empty());
  EXPECT_EQ(d.O.Framing, TapFraming::Gap);

  struct Case {
    const char* Value;
    const char* Address;
    uint16_t Port;
  };
  // A bare port means the loopback address, so listening on other interfaces has to be asked for.
  // An IPv6 address needs brackets to keep its colons apart from the one before the port; they are
  // not part of the stored address.
  const Case feeds[] = {{"5000", "127.0.0.1", 5000},
                        {"0.0.0.0:5001", "0.0.0.0", 5001},
                        {"localhost:5002", "localhost", 5002},
                        {"[::1]:5003", "::1", 5003}};
  for (const Case& c : feeds) {
    const Parsed p = Parse({"--pcap-over-ip", c.Value, "h", "pcap:lo"});
    ASSERT_EQ(p.St, ORBA_ST_OK) << c.Value << ": " << p.Error;
    EXPECT_TRUE(p.O.Feed);
    EXPECT_EQ(p.O.FeedAddress, c.Address) << c.Value;
    EXPECT_EQ(p.O.FeedPort, c.Port) << c.Value;
  }
  // Covers both spellings, --name=value and --name value, in one command line.
  const Parsed p = Parse({"--decode=mbrtu", "--framing", "iec101", "h", "srl:x,9600,8n1"});
  ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
  EXPECT_EQ(p.O.Decode, "mbrtu");
  EXPECT_EQ(p.O.Framing, TapFraming::Iec101);
  const Parsed blank = Parse({"--decode", "", "h", "srl:x,9600,8n1"});
  ASSERT_EQ(blank.St, ORBA_ST_OK) << "a blank extcap field";
  EXPECT_TRUE(blank.O.Decode.empty());

  const std::pair<std::vector<const char*>, const char*> bad[] = {
      {{"--pcap-over-ip", "0", "h", "pcap:lo"}, "invalid --pcap-over-ip '0' (expected [ADDR:]PORT)"},
      {{"--pcap-over-ip", "::1:5000", "h", "pcap:lo"}, "invalid --pcap-over-ip '::1:5000'"},
      {{"--pcap-over-ip", ":5000", "h", "pcap:lo"}, "invalid --pcap-over-ip ':5000'"},
      {{"--pcap-over-ip", "[::1]5000", "h", "pcap:lo"}, "invalid --pcap-over-ip '[::1]5000'"},
      {{"--decode", "mb rtu", "h", "srl:x,9600,8n1"}, "invalid dissector name 'mb rtu'"},
      {{"--decode", "a/b", "h", "srl:x,9600,8n1"}, "invalid dissector name 'a/b'"},
      {{"--framing", "dnp3", "h", "srl:x,9600,8n1"}, "invalid framing 'dnp3' (expected modbus, iec101 or gap)"},
  };
  for (const auto& [args, reason] : bad) {
    const Parsed b = Parse(args);
    EXPECT_EQ(b.St, ORBA_ST_SYNTAX) << reason;
    // Looks for the reason as a part of the message, so a row may give just its beginning.
    EXPECT_NE(b.Error.find(reason), std::string::npos) << "got: " << b.Error;
  }
}

}  // namespace
