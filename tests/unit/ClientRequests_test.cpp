// ClientRequests_test.cpp -- frames taken apart as they arrive, the challenge answered, bad frames dropped or ending the connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <vector>

#include "ClientSlotFixture.h"
#include "server/Server.h"

using tarmo_test::Bytes;
using tarmo_test::ChallengeFrame;
using tarmo_test::ExpectedAnswer;
using tarmo_test::SlotTest;

namespace {

// Drives the server's side of a client connection: the peer end sends raw bytes,
// TARMOClientMessageReceive takes one frame per call out of the slot's receive area, and the tests
// look at the status, the answer and the log. A bad frame that can still be delimited is dropped
// with an OK status, and the connection goes on until too many have come. Bytes that cannot be
// split into frames, a closed peer or a full receive area end it at once. The first test stands
// apart and checks the removal of a single bit from a byte string.
TEST(BitopShiftR, RemovesOneBitAndShiftsTheRestDown) {
  struct Case {
    Bytes In;
    uint32_t Bit;
    Bytes Out;
  };
  // Bits count from the lowest bit of the first byte, so bit 8 is the lowest of the second. Taking
  // bit 0 out of {0x00, 0x01} moves bit 8 down to bit 7, which gives {0x80, 0x00}; a zero enters
  // at the top of the last byte.
  const Case cases[] = {
      {{0xFF, 0x01}, 3, {0xFF, 0x00}},
      {{0xFF, 0x01}, 8, {0xFF, 0x00}},
      {{0x00, 0x01}, 0, {0x80, 0x00}},
      {{0x0F}, 0, {0x07}},
      {{0xA5, 0x5A, 0xFF}, 23, {0xA5, 0x5A, 0x7F}},
  };
  for (const Case& c : cases) {
    Bytes b = c.In;
    ORBABitopShiftR(b.data(), static_cast<uint32_t>(b.size()), c.Bit);
    EXPECT_EQ(b, c.Out) << "bit " << c.Bit;
  }
}

TEST_F(SlotTest, ChallengeIsAnsweredForBothFunctionCodes) {
  // The fixed seed gives the same challenges on every run, so a failure can be repeated.
  std::mt19937 rng(1793);
  for (uint8_t code : {uint8_t{0x83}, uint8_t{0x03}}) {
    Bytes challenge(33);
    for (uint8_t& b : challenge) b = static_cast<uint8_t>(rng());
    PeerSend(ChallengeFrame(code, challenge));
    ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
    // Start byte, length 0x21 = 33 and code 0x03: the length counts the code plus 32 answer bytes.
    // The reply carries 0x03 whichever code the challenge came with.
    Bytes expected = {0x68, 0x21, 0x03};
    const Bytes answer = ExpectedAnswer(challenge);
    expected.insert(expected.end(), answer.begin(), answer.end());
    EXPECT_EQ(PeerReceive(), expected) << "code " << int(code);
    EXPECT_EQ(slot_->RxCount, 0u);
  }
  EXPECT_EQ(CountContaining("Obsolete FC03_CTL_AUTH_CHALLENGE used"), 1u);
}

TEST_F(SlotTest, UnknownCodeAndWrongLengthAreDroppedWithoutAnswer) {
  PeerSend({0x68, 0x01, 0x05});
  EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(CountMessage("TARMOClientMessageParse(): Unknown Functioncode 0x05"), 1u);
  // One byte less and one more than the 33 a challenge must have. The log reports 33 and 35
  // because its length includes the function code.
  for (size_t len : {32u, 34u}) {
    PeerSend(ChallengeFrame(0x83, Bytes(len, 0x11)));
    EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  }
  EXPECT_EQ(CountMessage("TARMOClientMessageParse(): FC83_CTL_AUTH_CHALLENGE: Bad length 33"), 1u);
  // The second of its kind within a second is counted, and told when the connection ends.
  EXPECT_EQ(CountContaining("Bad length 35"), 0u);
  // Makes the slot report the complaints it has counted but not yet logged, as happens when the
  // connection ends.
  TARMOClientComplaintsFlush(slot_.get());
  EXPECT_EQ(CountMessage("TARMOClientMessageParse(): 1 more frame(s) with FC83_CTL_AUTH_CHALLENGE of bad length received"),
            1u);
  EXPECT_TRUE(PeerReceive().empty());
  EXPECT_EQ(slot_->RxCount, 0u);
}

TEST_F(SlotTest, AFloodOfBadFramesIsLoggedBrieflyAndEndsTheConnectionAtItsLimit) {
  Bytes flood;
  for (int i = 0; i < 999; ++i) flood.insert(flood.end(), {0x68, 0x01, 0x05});
  PeerSend(flood);
  StatusCode st = ORBA_ST_OK;
  // Each call handles one frame of the flood, and the loop stops early at the first status that is
  // not OK.
  for (int i = 0; i < 999 && st == ORBA_ST_OK; ++i) st = TARMOClientMessageReceive(slot_.get());
  EXPECT_EQ(st, ORBA_ST_OK) << "999 bad frames are still borne";
  // The obsolete challenge is answered, not counted as an error, and logged once.
  Bytes obsolete;
  for (int i = 0; i < 50; ++i) {
    const Bytes f = ChallengeFrame(0x03, Bytes(33, 0x42));
    obsolete.insert(obsolete.end(), f.begin(), f.end());
  }
  PeerSend(obsolete);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  // The 50 answered challenges in between neither add to the count of 999 nor reset it, so this
  // one frame reaches the limit.
  PeerSend({0x68, 0x01, 0x05});
  EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_FAILED) << "the 1000th bad frame ends it";
  EXPECT_EQ(CountMessage("TARMOClientMessageParse(): Unknown Functioncode 0x05"), 1u);
  EXPECT_EQ(CountContaining("Obsolete FC03_CTL_AUTH_CHALLENGE used"), 1u);
  // Of the 1000 bad frames the first was logged in full, which leaves 999 for the summary.
  EXPECT_EQ(CountMessage("TARMOClientMessageParse(): 999 more frame(s) with unknown Functioncode received"), 1u);
  EXPECT_EQ(CountMessage("TARMOClientMessageReceive(): 1000 bad frames received; connection closed"), 1u);
}

TEST_F(SlotTest, FrameWithoutFunctionCodeIsDroppedAlone) {
  const Bytes challenge(33, 0x3C);
  // Length 0 makes this frame just two bytes long; taking one byte more would eat the start byte
  // of the challenge behind it.
  Bytes both = {0x68, 0x00};
  const Bytes frame = ChallengeFrame(0x83, challenge);
  both.insert(both.end(), frame.begin(), frame.end());
  PeerSend(both);
  ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(CountMessage("TARMOClientMessageParse(): Frame without Functioncode"), 1u);
  EXPECT_EQ(CountContaining("Unknown Functioncode"), 0u);
  // The challenge behind it is still whole and answered.
  ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  const Bytes got = PeerReceive();
  // 3 header bytes and 32 answer bytes.
  ASSERT_EQ(got.size(), 35u);
  EXPECT_EQ(Bytes(got.begin() + 3, got.end()), ExpectedAnswer(challenge));
}

TEST_F(SlotTest, FrameWithoutFunctionCodeInLongFormIsReportedWhenItEndsTheArrival) {
  // L = 0 in a two-byte length field, with nothing behind it.
  PeerSend({0x68, 0x80, 0x00});
  ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(CountMessage("TARMOClientMessageParse(): Frame without Functioncode"), 1u);
  EXPECT_EQ(slot_->RxCount, 0u);
  EXPECT_TRUE(PeerReceive().empty());
}

// The second call must find its frame in the bytes already buffered, since the peer sends nothing
// more. Waiting for the socket first would leave the challenge unanswered. Once both frames are
// used up, a third call returns ORBA_ST_NOTHING, which is not an error.
TEST_F(SlotTest, SecondFrameOfOneArrivalIsHandledWithoutMoreBytes) {
  Bytes both = {0x68, 0x01, 0x05};
  const Bytes challenge(33, 0xA5);
  const Bytes frame = ChallengeFrame(0x83, challenge);
  both.insert(both.end(), frame.begin(), frame.end());
  PeerSend(both);
  ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  const Bytes got = PeerReceive();
  ASSERT_EQ(got.size(), 35u);
  EXPECT_EQ(Bytes(got.begin() + 3, got.end()), ExpectedAnswer(challenge));
  EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_NOTHING);
}

TEST_F(SlotTest, GarbageBeforeAFrameEndsTheConnection) {
  // The first byte is not the start byte 0x68. The receive does not search ahead for the
  // well-formed frame behind it.
  PeerSend({0x00, 0x68, 0x01, 0x05});
  EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_PROTOCOL);
  EXPECT_EQ(CountMessage("TARMOClientMessageReceive(): Bad VTQ Frame received"), 1u);
}

TEST_F(SlotTest, ClosedClientEndsTheReceive) {
  close(peer_);
  // Forgets the closed descriptor, as its number may be given out again and a second close would
  // then hit something else.
  peer_ = -1;
  EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_FAILED);
}

TEST_F(SlotTest, FullReceiveAreaWithoutAFrameEndsTheConnection) {
  // A start byte announcing a frame larger than the receive area.
  slot_->RxBuf[0] = 0x68;
  slot_->RxBuf[1] = 0xC1;
  slot_->RxBuf[2] = 0xFF;
  slot_->RxBuf[3] = 0xFF;
  // The area is marked full by hand, without sending. There is no room to read the rest of the
  // announced frame, so it could never be completed, and the call must fail rather than report
  // that nothing has arrived.
  slot_->RxCount = kTARMOFrameBufferSize;
  EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_FAILED);
}

}  // namespace
