// OutgoingFrames_test.cpp -- the frames' wire bytes, the send lock after a failure, and data frames collected during a read pass.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "ClientSlotFixture.h"
#include "protocol/VTQFrames.h"
#include "server/Server.h"

using tarmo_test::Bytes;
using tarmo_test::ChallengeFrame;
using tarmo_test::ExpectedAnswer;
using tarmo_test::OneMediumTest;
using tarmo_test::SlotTest;

namespace {

TEST_F(SlotTest, FramesHaveTheirWireBytes) {
  ASSERT_EQ(TARMOClientAckSend(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(PeerReceive(), (Bytes{0x68, 0x01, 0x01}));
  ASSERT_EQ(TARMOClientNAckSend(slot_.get(), nullptr), ORBA_ST_OK);
  EXPECT_EQ(PeerReceive(), (Bytes{0x68, 0x03, 0x02, 0x00, 0x01}));
  ASSERT_EQ(TARMOClientNAckSend(slot_.get(), "Oldest connection closed"), ORBA_ST_OK);
  Bytes nack = {0x68, 0x1B, 0x02, 0x00, 0x01};
  for (char ch : std::string("Oldest connection closed")) nack.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(PeerReceive(), nack);
  const uint8_t data[3] = {1, 2, 3};
  ASSERT_EQ(TARMOClientBufferSend(slot_.get(), 0x40, 0, 0x01020304, 7, 0x3E7, data, 3), ORBA_ST_OK);
  EXPECT_EQ(PeerReceive(), (Bytes{0x68, 0x0C, 0x10, 0x40, 0x01, 0x02, 0x03, 0x04, 0x03, 0xE7, 0x00, 1, 2, 3}));
}

TEST_F(SlotTest, DataFrameSizeLimit) {
  std::vector<uint8_t> data(65592, 0x55);
  ASSERT_EQ(TARMOClientBufferSend(slot_.get(), 0x80, 2, 1, 0, 2, data.data(), 65591), ORBA_ST_OK);
  const Bytes got = PeerReceive();
  ASSERT_EQ(got.size(), 65591u + 3 + 10);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x68, 0xC1, 0x00, 0x40}));
  EXPECT_EQ(TARMOClientBufferSend(slot_.get(), 0x80, 2, 1, 0, 2, data.data(), 65592), ORBA_ST_TOO_LONG);
  EXPECT_EQ(CountMessage("TARMOClientBufferSend(): Packet too large (65601>65600)"), 1u);
  EXPECT_TRUE(PeerReceive().empty());
}

// A stamp goes out as milliseconds before version 5 and as microseconds from
// it on; the source records it whole either way.
TEST_F(SlotTest, StampedDataFrameFollowsTheConnectionsVersion) {
  struct Case {
    uint8_t Version;
    Bytes Frame;
  };
  const Case cases[] = {
      {2, {0x68, 0x0C, 0x10, 0x40, 0x01, 0x02, 0x03, 0x04, 0x03, 0xE7, 0x00, 1, 2, 3}},
      {4, {0x68, 0x0C, 0x10, 0x40, 0x01, 0x02, 0x03, 0x04, 0x03, 0xE7, 0x00, 1, 2, 3}},
      {5, {0x68, 0x0E, 0x10, 0x40, 0x01, 0x02, 0x03, 0x04, 0x00, 0x0F, 0x42, 0x3F, 0x00, 1, 2, 3}},
  };
  ORBATimRtc stamp{};
  stamp.Sec = 0x701020304LL;
  stamp.MSec = 999;
  stamp.USec = 999999;
  const uint8_t data[3] = {1, 2, 3};
  for (const Case& c : cases) {
    slot_->Version = c.Version;
    TARMOSource source{};
    ASSERT_EQ(TARMOClientStampedSend(slot_.get(), &source, 0x40, 0, stamp, data, 3), ORBA_ST_OK);
    EXPECT_EQ(PeerReceive(), c.Frame) << "version " << int(c.Version);
    EXPECT_EQ(source.Seconds, 0x01020304u);
    EXPECT_EQ(source.SecondsHigh, 7u);
    EXPECT_EQ(source.Milliseconds, 999u);
    EXPECT_EQ(source.Microseconds, 999999u);
  }
}

TEST_F(SlotTest, VersionFiveDataFrameSizeLimitCountsItsLongerHead) {
  slot_->Version = 5;
  std::vector<uint8_t> data(65590, 0x55);
  ASSERT_EQ(TARMOClientBufferSend(slot_.get(), 0x80, 2, 1, 0, 2, data.data(), 65589), ORBA_ST_OK);
  const Bytes got = PeerReceive();
  ASSERT_EQ(got.size(), 65589u + 3 + 12);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 12),
            (Bytes{0x68, 0xC1, 0x00, 0x40, 0x10, 0x80, 0, 0, 0, 1, 0x00, 0x00}));
  EXPECT_EQ(Bytes(got.begin() + 12, got.begin() + 15), (Bytes{0x07, 0xD0, 0x02}));  // 2 ms as 2,000 us, kind 2
  EXPECT_EQ(TARMOClientBufferSend(slot_.get(), 0x80, 2, 1, 0, 2, data.data(), 65590), ORBA_ST_TOO_LONG);
  EXPECT_EQ(CountMessage("TARMOClientBufferSend(): Packet too large (65601>65600)"), 1u);
  EXPECT_TRUE(PeerReceive().empty());
}

TEST_F(SlotTest, DateAndTimeCarriesTheUtcOffset) {
  struct Case {
    const char* Tz;
    Bytes Offset;
  };
  const Case cases[] = {{"EST5", {0xFF, 0xB9, 0xB0}}, {"CET-1", {0x00, 0x0E, 0x10}}, {"UTC0", {0, 0, 0}}};
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved ? saved : "";
  for (const Case& c : cases) {
    setenv("TZ", c.Tz, 1);
    tzset();
    const time_t before = time(nullptr);
    ASSERT_EQ(TARMOClientAnnounceDateNTime(slot_.get()), ORBA_ST_OK);
    const Bytes got = PeerReceive();
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{0x68, 0x0A, 0x04}));
    const uint32_t sec = uint32_t(got[3]) << 24 | uint32_t(got[4]) << 16 | uint32_t(got[5]) << 8 | got[6];
    EXPECT_LE(static_cast<uint32_t>(before), sec);
    EXPECT_LE(sec, static_cast<uint32_t>(before) + 2);
    EXPECT_LT((got[7] << 8 | got[8]), 1000);
    EXPECT_EQ(Bytes(got.begin() + 9, got.end()), c.Offset) << c.Tz;
  }
  if (saved) setenv("TZ", savedTz.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(SlotTest, SendOnClosedConnectionFailsAndFreesTheLock) {
  close(peer_);
  peer_ = -1;
  close(slot_->Endpoint.Fd);
  slot_->Endpoint.Fd = -1;
  // The frame is put; its send fails on the sender's thread, reported as the
  // frame's, and breaks the stream: no frame is taken after it.
  ASSERT_EQ(TARMOClientAckSend(slot_.get()), ORBA_ST_OK);
  ASSERT_TRUE(SendFailedWithin(2000));
  EXPECT_NE(TARMOClientAckSend(slot_.get()), ORBA_ST_OK);
  EXPECT_NE(TARMOClientNAckSend(slot_.get(), "late"), ORBA_ST_OK);
  EXPECT_EQ(CountContaining("TARMOClientAckSend(): OsCommIpSendRaw() failed; "), 1u);
  EXPECT_EQ(CountContaining("OsCommIpSendRaw() failed; "), 1u);
  EXPECT_EQ(ORBAOsWin32SemTake(&slot_->SendSem, 0), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemGive(&slot_->SendSem), ORBA_ST_OK);
}

// ---------------------------------------------------------------- coalesced sends

// A medium that delivers a burst: each read sends FramesPerRead frames of
// FrameBytes, for Reads reads; then it has nothing more.
struct BurstMedium {
  uint32_t Reads = 0;
  uint32_t FramesPerRead = 0;
  uint32_t FrameBytes = 0;
  uint32_t Done = 0;     // reads done
  uint32_t Frames = 0;   // frames built
  Bytes Unbuffered;      // every frame as it would leave on its own
  StatusCode LastSend = ORBA_ST_OK;
};
BurstMedium* gBurst = nullptr;

void BurstOpen(TARMOSource* s) { s->Open = 1; }
void BurstClose(TARMOSource* s) { s->Open = 0; }
StatusCode BurstRead(ClientSlot* c, uint32_t index) {
  BurstMedium& b = *gBurst;
  if (b.Done == b.Reads) return ORBA_ST_NOTHING;
  ++b.Done;
  TARMOSource& src = c->Source[index];
  for (uint32_t f = 0; f < b.FramesPerRead; ++f, ++b.Frames) {
    for (uint32_t i = 0; i < b.FrameBytes; ++i) src.Data[i] = static_cast<uint8_t>(b.Frames * 31 + i);
    const uint32_t sec = 1700000000u + b.Frames;
    const uint16_t ms = static_cast<uint16_t>(b.Frames % 1000);
    VTQHeader h{};
    EXPECT_EQ(VTQDataHeaderBuild(&h, kTARMOChannelFirst, kTARMOKindSerial, sec, ms, b.FrameBytes), ORBA_ST_OK);
    b.Unbuffered.insert(b.Unbuffered.end(), h.Bytes, h.Bytes + h.Size);
    b.Unbuffered.insert(b.Unbuffered.end(), src.Data, src.Data + b.FrameBytes);
    b.LastSend = TARMOClientBufferSend(c, kTARMOChannelFirst, kTARMOKindSerial, sec, 0, ms, src.Data, b.FrameBytes);
    if (b.LastSend != ORBA_ST_OK) return ORBA_ST_FAILED;
  }
  return ORBA_ST_OK;
}
constexpr TARMOMedium kBurstMedium = {"burst:", kTARMOMediumSerial, kTARMOFormatSerial, nullptr, BurstOpen, BurstRead,
                                      BurstClose};

class CoalesceTest : public OneMediumTest<&kBurstMedium> {
 protected:
  void SetUp() override {
    OneMediumTest::SetUp();
    gBurst = &burst_;
    slot_->SourceCount = 1;
  }
  void TearDown() override {
    gBurst = nullptr;
    OneMediumTest::TearDown();
  }
  BurstMedium burst_;
};

// A challenge that arrives during a burst is answered between whole data
// frames, and every data frame leaves byte for byte as it would on its own.
TEST_F(CoalesceTest, ChallengeDuringABurstIsAWholeFrameBetweenByteEqualDataFrames) {
  burst_.Reads = 4;
  burst_.FramesPerRead = 3;
  burst_.FrameBytes = 200;
  Bytes challenge(33);
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(i * 13 + 5);
  PeerSend(ChallengeFrame(0x83, challenge));
  // The pass takes the first read's frames, then sees the client and returns.
  ASSERT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_OK);
  const size_t framesBefore = burst_.Frames;
  const Bytes before = burst_.Unbuffered;
  ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  ASSERT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_NOTHING);
  EXPECT_EQ(burst_.Done, 4u);
  EXPECT_GT(framesBefore, 0u);
  EXPECT_LT(framesBefore, burst_.Frames);

  Bytes expected = before;
  const Bytes answerHead = {0x68, 33, 0x03};
  expected.insert(expected.end(), answerHead.begin(), answerHead.end());
  const Bytes answer = ExpectedAnswer(challenge);
  expected.insert(expected.end(), answer.begin(), answer.end());
  expected.insert(expected.end(), burst_.Unbuffered.begin() + static_cast<long>(before.size()),
                  burst_.Unbuffered.end());
  EXPECT_EQ(PeerReceive(), expected);
  EXPECT_EQ(TARMOOutQueueHeld(slot_.get()), 0u);
}

// More than the send buffer holds leaves in several sends, nothing lost or cut.
TEST_F(CoalesceTest, ABurstLargerThanTheBufferLeavesWhole) {
  burst_.Reads = 3;
  burst_.FramesPerRead = 20;
  burst_.FrameBytes = 3000;  // 180 KB in all
  VTQHeader h{};
  ASSERT_EQ(VTQDataHeaderBuild(&h, kTARMOChannelFirst, kTARMOKindSerial, 0, 0, burst_.FrameBytes), ORBA_ST_OK);
  const size_t expected = size_t{burst_.Reads} * burst_.FramesPerRead * (h.Size + burst_.FrameBytes);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    // The pass blocks in a full socket otherwise.
    pollfd p{peer_, POLLIN, 0};
    while (got.size() < expected && poll(&p, 1, 5000) > 0) {
      uint8_t buf[65536];
      const ssize_t n = read(peer_, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  ASSERT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_NOTHING);
  reader.join();
  EXPECT_EQ(got, burst_.Unbuffered);
}

// A send that fails while frames are held ends the stream: the read fails,
// the failure is logged once, and nothing more is sent or held.
TEST_F(CoalesceTest, SendFailureOfACoalescedBufferEndsTheConnection) {
  burst_.Reads = 100000;
  burst_.FramesPerRead = 40;
  burst_.FrameBytes = 2000;  // the 64 KiB mark is passed within the first read
  close(peer_);
  peer_ = -1;
  StatusCode r = ORBA_ST_OK;
  // The failure is the sender's; the pass that meets it fails.
  for (int pass = 0; pass < 50 && (r == ORBA_ST_OK || r == ORBA_ST_NOTHING); ++pass) {
    r = TARMOSourceCheckReadNSend(slot_.get());
  }
  EXPECT_NE(r, ORBA_ST_OK);
  EXPECT_NE(r, ORBA_ST_NOTHING);
  EXPECT_EQ(slot_->SendFailed, 1);
  EXPECT_LT(burst_.Done, burst_.Reads);
  EXPECT_EQ(CountContaining("TARMOClientBufferSend(): OsCommIpSendRaw() failed; "), 1u);
  EXPECT_EQ(TARMOClientTxFlush(slot_.get()), ORBA_ST_OK);  // nothing held any more
  EXPECT_EQ(TARMOOutQueueHeld(slot_.get()), 0u);
  EXPECT_EQ(TARMOOutQueueCountsGet(slot_.get()).Queued, 0u);
}

// A lone frame is not held back for more: it reaches the client while the pass
// is still waiting on its quiet medium.
TEST_F(CoalesceTest, LoneFrameLeavesBeforeThePassEnds) {
  burst_.Reads = 1;
  burst_.FramesPerRead = 1;
  burst_.FrameBytes = 1;
  std::atomic<bool> passOver{false};
  std::atomic<bool> frameBeforeEnd{false};
  std::thread reader([&] {
    pollfd p{peer_, POLLIN, 0};
    if (poll(&p, 1, 2000) > 0) frameBeforeEnd = !passOver;
  });
  EXPECT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_NOTHING);
  passOver = true;
  reader.join();
  EXPECT_TRUE(frameBeforeEnd);
  EXPECT_EQ(PeerReceive(), burst_.Unbuffered);
}

}  // namespace
