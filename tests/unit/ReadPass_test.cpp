// ReadPass_test.cpp -- the sources visited in turn, the retry pause of a failed open, the NACK when none opens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClientSlotFixture.h"
#include "platform/TimeBase.h"
#include "server/Server.h"

using tarmo_test::Bytes;
using tarmo_test::OneMediumTest;

namespace {

TEST(TenthsDiffWOv, TakesAWrapIntoAccount) {
  EXPECT_EQ(ORBAOsTenthsDiffWOv(5, 3), 2u);
  EXPECT_EQ(ORBAOsTenthsDiffWOv(3, 5), 4294967293u);
  EXPECT_EQ(ORBAOsTenthsDiffWOv(0, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(ORBAOsTenthsDiffWOv(7, 7), 0u);
}

TEST(SourceRetryGate, NeverFailedOpensAtOnceFailedWaitsTenSeconds) {
  TARMOSource* src = new TARMOSource{};
  struct Case {
    uint32_t Failed;
    uint32_t Now;
    bool Due;
  };
  const Case cases[] = {
      {0, 12345, true},                   // never failed
      {1000, 1000, false},                // just failed
      {1000, 1001, false},                // the next visit
      {1000, 1099, false},
      {1000, 1100, true},                 // 10 s later
      {0xFFFFFFF0u, 0x10, false},         // across the counter wrap: 31 tenths
      {0xFFFFFFF0u, 0x60, true},          // 111 tenths
  };
  for (const Case& c : cases) {
    src->FailTenths = c.Failed;
    EXPECT_EQ(TARMOSourceRetryDue(src, c.Now), c.Due) << c.Failed << " -> " << c.Now;
  }
  delete src;
}

// A fake medium: records visits; sources listed in FailOpen never open.
struct FakeMedium {
  std::vector<uint32_t> Visits;
  std::vector<TARMOSource*> Opens;
  std::vector<TARMOSource*> Closes;
  TARMOSource* FailOpen = nullptr;
  StatusCode ReadResult = ORBA_ST_NOTHING;
  const char* ReadFailReason = nullptr;  // recorded by a failing read
};
FakeMedium* gFake = nullptr;

void FakeOpen(TARMOSource* s) {
  gFake->Opens.push_back(s);
  if (s == gFake->FailOpen) {
    s->FailTenths = ORBAOsWin32TenthsGet();
  } else {
    s->Open = 1;
  }
}
StatusCode FakeRead(ClientSlot* c, uint32_t index) {
  gFake->Visits.push_back(index);
  if (gFake->ReadFailReason != nullptr) TARMOSourceFailReasonSet(&c->Source[index], "%s", gFake->ReadFailReason);
  return gFake->ReadResult;
}
void FakeClose(TARMOSource* s) {
  if (s->Open) gFake->Closes.push_back(s);
  s->Open = 0;
}
constexpr TARMOMedium kFakeMedium = {"fake:", kTARMOMediumSerial, kTARMOFormatSerial, nullptr, FakeOpen, FakeRead,
                                     FakeClose};

class ReadPassTest : public OneMediumTest<&kFakeMedium> {
 protected:
  void SetUp() override {
    OneMediumTest::SetUp();
    gFake = &fake_;
  }
  void TearDown() override {
    gFake = nullptr;
    OneMediumTest::TearDown();
  }
  FakeMedium fake_;
};

TEST_F(ReadPassTest, TwoSourcesAreVisitedInTurnStartingWithTheSecond) {
  slot_->SourceCount = 2;
  EXPECT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_NOTHING);
  ASSERT_GE(fake_.Visits.size(), 4u);
  for (size_t i = 0; i < fake_.Visits.size(); ++i) EXPECT_EQ(fake_.Visits[i], i % 2 == 0 ? 1u : 0u);
  EXPECT_EQ(fake_.Opens.size(), 2u);  // each opened once, at its first visit
  ASSERT_EQ(TARMOSourcesCloseAll(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(fake_.Closes.size(), 2u);
}

TEST_F(ReadPassTest, NoSourceOpenSendsTheNackAndEnds) {
  slot_->SourceCount = 1;
  fake_.FailOpen = &slot_->Source[0];
  EXPECT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_FAILED);
  EXPECT_EQ(fake_.Opens.size(), 1u);  // no retry within the pause
  EXPECT_EQ(CountMessage("TARMOSourceCheckReadNSend(): No Medium opened, nowhere to read from"), 1u);
  const std::string text = "No Medium opened, nowhere to read from";
  Bytes nack = {0x68, static_cast<uint8_t>(text.size() + 3), 0x02, 0x00, 0x01};
  nack.insert(nack.end(), text.begin(), text.end());
  EXPECT_EQ(PeerReceive(), nack);
}

TEST_F(ReadPassTest, OneLineMissingKeepsTheOtherAndRetriesAfterThePause) {
  slot_->SourceCount = 2;
  fake_.FailOpen = &slot_->Source[1];
  EXPECT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_NOTHING);
  EXPECT_EQ(fake_.Opens.size(), 2u);
  for (uint32_t v : fake_.Visits) EXPECT_EQ(v, 0u);
  // Once the pause has run out the failed line is tried again.
  slot_->Source[1].FailTenths = ORBAOsWin32TenthsGet() - kTARMORetryPauseTenths;
  EXPECT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_NOTHING);
  EXPECT_EQ(fake_.Opens.size(), 3u);
}

TEST_F(ReadPassTest, FailedReadEndsThePassAtOnce) {
  slot_->SourceCount = 2;
  fake_.ReadResult = ORBA_ST_OS_ERROR;
  EXPECT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_OS_ERROR);
  EXPECT_EQ(fake_.Visits.size(), 1u);
  EXPECT_TRUE(PeerReceive().empty());  // no reason known: the connection just ends
}

// A medium that lost its line mid-read and says why: the analyser hears it in
// the no-medium NACK; the log has no more than the medium wrote.
TEST_F(ReadPassTest, FailedReadWithAReasonSendsTheNackWithIt) {
  slot_->SourceCount = 1;
  fake_.ReadResult = ORBA_ST_FAILED;
  fake_.ReadFailReason = "the interface was lost (ENETDOWN)";
  EXPECT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_FAILED);
  const std::string text = "No Medium opened, nowhere to read from: the interface was lost (ENETDOWN)";
  Bytes nack = {0x68, static_cast<uint8_t>(text.size() + 3), 0x02, 0x00, 0x01};
  nack.insert(nack.end(), text.begin(), text.end());
  EXPECT_EQ(PeerReceive(), nack);
  EXPECT_EQ(CountContaining("No Medium opened"), 0u);
}

TEST_F(ReadPassTest, UnknownMediumIsReportedOnOpen) {
  slot_->SourceCount = 1;
  slot_->Medium = kTARMOMediumNone;
  slot_->Format = 4;
  EXPECT_EQ(TARMOSourceOpen(slot_.get(), 0), ORBA_ST_OK);
  EXPECT_EQ(CountMessage("TARMOSourceOpen(): Unknown Medium 1, Format 4"), 1u);
  slot_->Medium = 9;
  EXPECT_EQ(TARMOSourceOpen(slot_.get(), 0), ORBA_ST_OK);
  EXPECT_EQ(CountMessage("TARMOSourceOpen(): Unknown Medium 9"), 1u);
}

}  // namespace
