// Server_test.cpp -- client requests, outgoing frames and the read pass over a socket pair.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "platform/TimeBase.h"
#include "protocol/VTQFrames.h"
#include "server/Server.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bits are numbered from the lowest bit of byte 0, so bit 8 is the lowest bit of byte 1. What lies
// above the removed bit moves down one place across byte borders and a zero enters at the top:
// removing bit 0 of {0x00, 0x01} brings bit 8 down to bit 7, which gives {0x80, 0x00}.
TEST(BitopShiftR, RemovesOneBitAndShiftsTheRestDown) {
  struct Case {
    Bytes In;
    uint32_t Bit;
    Bytes Out;
  };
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

TEST(TenthsDiffWOv, TakesAWrapIntoAccount) {
  EXPECT_EQ(ORBAOsTenthsDiffWOv(5, 3), 2u);
  // A first argument below the second counts as a wrap, and the result is then one less than plain
  // 32-bit subtraction: 3 - 5 is 4294967294 modulo 2^32, but 4294967293 is expected. By the same
  // rule the step from 0xFFFFFFFF to 0 counts as no time at all.
  EXPECT_EQ(ORBAOsTenthsDiffWOv(3, 5), 4294967293u);
  EXPECT_EQ(ORBAOsTenthsDiffWOv(0, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(ORBAOsTenthsDiffWOv(7, 7), 0u);
}

// FailTenths holds the time of the last failed open, with 0 standing for no failure. Otherwise 100
// tenths must have passed: 1099 - 1000 = 99 is too early, 1100 - 1000 = 100 is due. Across the
// wrap 0x10 - 0xFFFFFFF0 is 32, less the one lost at the wrap, hence the 31 in the table.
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

// A client slot whose connection is one end of a socket pair; the test holds the other.
class SlotTest : public tarmo_test::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    slot_ = std::make_unique<ClientSlot>();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The endpoint is initialised first and then given the descriptor, state and timeout by hand,
    // so that the slot stands where an accepted connection would.
    ASSERT_EQ(ORBAOsCommIpInit(&slot_->Endpoint), ORBA_ST_OK);
    slot_->Endpoint.Fd = sv[0];
    slot_->Endpoint.State = kORBAOsCommIpStateConnected;
    // Keeps a receive with no bytes waiting short; tests that expect ORBA_ST_NOTHING sit through
    // this wait.
    slot_->Endpoint.TimeoutMs = 1;
    peer_ = sv[1];
    // The count of 1 means the send lock is free. The send functions take it and have to give it
    // back, or the next send on the slot would find it taken.
    ASSERT_EQ(ORBAOsWin32SemBinCreate(&slot_->SendSem, 1), ORBA_ST_OK);
  }
  void TearDown() override {
    // OneMediumTest registers a table that is a member of the fixture, so the registration has to
    // be replaced before the fixture object is destroyed.
    TARMOSourceMediaSet(nullptr, 0);
    if (slot_->Endpoint.Fd >= 0) close(slot_->Endpoint.Fd);
    if (peer_ >= 0) close(peer_);
    ORBAOsWin32SemDelete(&slot_->SendSem);
    LogCaptureTest::TearDown();
  }

  // ASSERT_EQ leaves only this helper when the write is short; the calling test carries on.
  void PeerSend(const Bytes& b) { ASSERT_EQ(write(peer_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  // Everything the server side sent, waiting up to 200 ms for the first byte.
  Bytes PeerReceive() {
    // Collects until the line falls silent: 200 ms for the first byte, then 20 ms after each read,
    // so several frames come back joined together. An expected empty result costs the full 200 ms.
    // A closed far end also ends the loop, as read() then returns 0.
    Bytes out;
    pollfd p{peer_, POLLIN, 0};
    int wait = 200;
    while (poll(&p, 1, wait) > 0) {
      uint8_t buf[70000];
      ssize_t n = read(peer_, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
      wait = 20;
    }
    return out;
  }

  std::unique_ptr<ClientSlot> slot_;
  int peer_ = -1;
};

// The answer as an analyser computes it: the challenge's bits without the eight
// removed ones, in received order.
Bytes ExpectedAnswer(const Bytes& challenge) {
  // Positions refer to the full 264-bit challenge, not to what is left after earlier removals. Bit
  // 4 becomes answer bit 3 because bit 3 is gone, and bit 263 becomes bit 255 after all eight
  // removals. That leaves 256 bits, exactly the 32 answer bytes. The challenge must hold at least
  // 33 bytes, since the loop reads up to challenge[32].
  const uint32_t removed[] = {3, 41, 77, 120, 158, 199, 230, 262};
  std::vector<bool> bits;
  for (uint32_t n = 0; n < 264; ++n) {
    bool drop = false;
    for (uint32_t r : removed) drop = drop || r == n;
    if (!drop) bits.push_back((challenge[n / 8] >> (n % 8)) & 1);
  }
  Bytes out(32, 0);
  for (uint32_t n = 0; n < 256; ++n) out[n / 8] |= static_cast<uint8_t>(bits[n] << (n % 8));
  return out;
}

Bytes ChallengeFrame(uint8_t code, const Bytes& challenge) {
  // The length byte counts the function code as well as the payload: 33 challenge bytes give 34,
  // or 0x22. Values from 0x80 on start a longer length field, so this helper suits payloads of up
  // to 126 bytes.
  Bytes f = {0x68, static_cast<uint8_t>(challenge.size() + 1), code};
  f.insert(f.end(), challenge.begin(), challenge.end());
  return f;
}

TEST_F(SlotTest, ChallengeIsAnsweredForBothFunctionCodes) {
  // A fixed seed gives the same challenges in each run, so a failure can be repeated.
  std::mt19937 rng(1793);
  for (uint8_t code : {uint8_t{0x83}, uint8_t{0x03}}) {
    Bytes challenge(33);
    for (uint8_t& b : challenge) b = static_cast<uint8_t>(rng());
    PeerSend(ChallengeFrame(code, challenge));
    ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
    // The reply carries code 0x03 whichever code the request used. Its length 0x21 is 33: the code
    // and 32 answer bytes.
    Bytes expected = {0x68, 0x21, 0x03};
    const Bytes answer = ExpectedAnswer(challenge);
    expected.insert(expected.end(), answer.begin(), answer.end());
    EXPECT_EQ(PeerReceive(), expected) << "code " << int(code);
    EXPECT_EQ(slot_->RxCount, 0u);
  }
  // Two challenges were handled but the notice is logged once, since only the request with code
  // 0x03 causes it.
  EXPECT_EQ(CountContaining("Obsolete FC03_CTL_AUTH_CHALLENGE used"), 1u);
}

TEST_F(SlotTest, UnknownCodeAndWrongLengthAreDroppedWithoutAnswer) {
  PeerSend({0x68, 0x01, 0x05});
  // A frame that cannot be used is consumed and the status stays ORBA_ST_OK, so the connection
  // goes on.
  EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(CountMessage("TARMOClientMessageParse(): Unknown Functioncode 0x05"), 1u);
  // One byte less and one byte more than the 33 required. The logged lengths include the function
  // code and so read 33 and 35.
  for (size_t len : {32u, 34u}) {
    PeerSend(ChallengeFrame(0x83, Bytes(len, 0x11)));
    EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  }
  EXPECT_EQ(CountMessage("TARMOClientMessageParse(): FC83_CTL_AUTH_CHALLENGE: Bad length 33"), 1u);
  EXPECT_EQ(CountMessage("TARMOClientMessageParse(): FC83_CTL_AUTH_CHALLENGE: Bad length 35"), 1u);
  EXPECT_TRUE(PeerReceive().empty());
  EXPECT_EQ(slot_->RxCount, 0u);
}

TEST_F(SlotTest, FrameWithoutFunctionCodeIsDroppedAlone) {
  const Bytes challenge(33, 0x3C);
  Bytes both = {0x68, 0x00};
  const Bytes frame = ChallengeFrame(0x83, challenge);
  both.insert(both.end(), frame.begin(), frame.end());
  PeerSend(both);
  // One call handles one frame. The length of 0 makes the first frame just two bytes long, and the
  // challenge stays in the receive area for the next call.
  ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(CountMessage("TARMOClientMessageParse(): Frame without Functioncode"), 1u);
  // The byte after the empty frame is the next frame's 0x68; it must not be taken for a function
  // code.
  EXPECT_EQ(CountContaining("Unknown Functioncode"), 0u);
  // The challenge behind it is still whole and answered.
  ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  const Bytes got = PeerReceive();
  ASSERT_EQ(got.size(), 35u);
  EXPECT_EQ(Bytes(got.begin() + 3, got.end()), ExpectedAnswer(challenge));
}

// The report must not wait for a byte that would hold the function code: the three header bytes
// alone make the frame complete, and they are removed from the receive area.
TEST_F(SlotTest, FrameWithoutFunctionCodeInLongFormIsReportedWhenItEndsTheArrival) {
  // L = 0 in a two-byte length field, with nothing behind it.
  PeerSend({0x68, 0x80, 0x00});
  ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(CountMessage("TARMOClientMessageParse(): Frame without Functioncode"), 1u);
  EXPECT_EQ(slot_->RxCount, 0u);
  EXPECT_TRUE(PeerReceive().empty());
}

TEST_F(SlotTest, SecondFrameOfOneArrivalIsHandledWithoutMoreBytes) {
  Bytes both = {0x68, 0x01, 0x05};
  const Bytes challenge(33, 0xA5);
  const Bytes frame = ChallengeFrame(0x83, challenge);
  both.insert(both.end(), frame.begin(), frame.end());
  PeerSend(both);
  // Both frames arrive in one write. The first call consumes the unknown code without an answer,
  // the second finds the challenge already in the receive area, and the third has neither buffered
  // nor new bytes and returns ORBA_ST_NOTHING.
  ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  const Bytes got = PeerReceive();
  ASSERT_EQ(got.size(), 35u);
  EXPECT_EQ(Bytes(got.begin() + 3, got.end()), ExpectedAnswer(challenge));
  EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_NOTHING);
}

TEST_F(SlotTest, GarbageBeforeAFrameEndsTheConnection) {
  PeerSend({0x00, 0x68, 0x01, 0x05});
  // There is no search for the next start byte: a first byte other than 0x68 is a protocol error
  // even though a whole frame follows it.
  EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_PROTOCOL);
  EXPECT_EQ(CountMessage("TARMOClientMessageReceive(): Bad VTQ Frame received"), 1u);
}

TEST_F(SlotTest, ClosedClientEndsTheReceive) {
  close(peer_);
  peer_ = -1;
  // The end of the stream has to differ from ORBA_ST_NOTHING, which stands for a client that is
  // merely quiet.
  EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_FAILED);
}

TEST_F(SlotTest, FullReceiveAreaWithoutAFrameEndsTheConnection) {
  // A start byte announcing a frame larger than the receive area.
  slot_->RxBuf[0] = 0x68;
  slot_->RxBuf[1] = 0xC1;
  slot_->RxBuf[2] = 0xFF;
  slot_->RxBuf[3] = 0xFF;
  // With the area marked full there is no room to read the rest of the announced frame. Its length
  // field 0xC1 0xFF 0xFF stands for 0x1FFFF, or 131071 bytes, so waiting for more could never
  // complete it.
  slot_->RxCount = kTARMOFrameBufferSize;
  EXPECT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_FAILED);
}

TEST_F(SlotTest, FramesHaveTheirWireBytes) {
  ASSERT_EQ(TARMOClientAckSend(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(PeerReceive(), (Bytes{0x68, 0x01, 0x01}));
  // Without a text the refusal is still a whole frame of length 3: the code and two fixed bytes. A
  // text is appended without a terminator, so the 24 characters used below give 24 + 3 = 27, or
  // 0x1B.
  ASSERT_EQ(TARMOClientNAckSend(slot_.get(), nullptr), ORBA_ST_OK);
  EXPECT_EQ(PeerReceive(), (Bytes{0x68, 0x03, 0x02, 0x00, 0x01}));
  ASSERT_EQ(TARMOClientNAckSend(slot_.get(), "Oldest connection closed"), ORBA_ST_OK);
  Bytes nack = {0x68, 0x1B, 0x02, 0x00, 0x01};
  for (char ch : std::string("Oldest connection closed")) nack.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(PeerReceive(), nack);
  const uint8_t data[3] = {1, 2, 3};
  // Seconds and milliseconds go out high byte first, so 0x3E7 becomes 0x03 0xE7. The argument 7
  // does not appear in the frame. The length 0x0C is 12: nine bytes of code, channel, time and the
  // trailing byte of the header, plus three of data.
  ASSERT_EQ(TARMOClientBufferSend(slot_.get(), 0x40, 0, 0x01020304, 7, 0x3E7, data, 3), ORBA_ST_OK);
  EXPECT_EQ(PeerReceive(), (Bytes{0x68, 0x0C, 0x10, 0x40, 0x01, 0x02, 0x03, 0x04, 0x03, 0xE7, 0x00, 1, 2, 3}));
}

TEST_F(SlotTest, DataFrameSizeLimit) {
  // One byte longer than the largest payload, so that the refused call below also has a valid
  // array behind it.
  std::vector<uint8_t> data(65592, 0x55);
  ASSERT_EQ(TARMOClientBufferSend(slot_.get(), 0x80, 2, 1, 0, 2, data.data(), 65591), ORBA_ST_OK);
  const Bytes got = PeerReceive();
  // The frame is one start byte, three length bytes, nine further header bytes and 65591 of data,
  // 65604 in all. The length field holds 65591 + 9 = 65600, which is 0x010040 and is sent as 0xC1
  // 0x00 0x40.
  ASSERT_EQ(got.size(), 65591u + 3 + 10);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x68, 0xC1, 0x00, 0x40}));
  // One more byte makes the length 65601. The call refuses it before anything is written, so the
  // peer sees no partial frame.
  EXPECT_EQ(TARMOClientBufferSend(slot_.get(), 0x80, 2, 1, 0, 2, data.data(), 65592), ORBA_ST_TOO_LONG);
  EXPECT_EQ(CountMessage("TARMOClientBufferSend(): Packet too large (65601>65600)"), 1u);
  EXPECT_TRUE(PeerReceive().empty());
}

TEST_F(SlotTest, DateAndTimeCarriesTheUtcOffset) {
  struct Case {
    const char* Tz;
    Bytes Offset;
  };
  // The offset is a signed 24-bit number of seconds east of UTC, high byte first. POSIX zone
  // strings count westwards, so EST5 is -18000 seconds, or 0xFFB9B0, and CET-1 is +3600, or
  // 0x000E10.
  const Case cases[] = {{"EST5", {0xFF, 0xB9, 0xB0}}, {"CET-1", {0x00, 0x0E, 0x10}}, {"UTC0", {0, 0, 0}}};
  const char* saved = std::getenv("TZ");
  // The value is copied because setenv() may invalidate the text that getenv() returned;
  // afterwards the pointer serves only to tell whether TZ was set at all.
  const std::string savedTz = saved ? saved : "";
  for (const Case& c : cases) {
    setenv("TZ", c.Tz, 1);
    // Makes the C library take up the changed TZ; setenv() alone does not guarantee that.
    tzset();
    const time_t before = time(nullptr);
    ASSERT_EQ(TARMOClientAnnounceDateNTime(slot_.get()), ORBA_ST_OK);
    const Bytes got = PeerReceive();
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{0x68, 0x0A, 0x04}));
    const uint32_t sec = uint32_t(got[3]) << 24 | uint32_t(got[4]) << 16 | uint32_t(got[5]) << 8 | got[6];
    EXPECT_LE(static_cast<uint32_t>(before), sec);
    // The clock may move on between reading it here and building the frame, so the seconds are
    // checked as a range of two and not for equality.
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
  // The descriptor is marked closed so that TearDown does not close the same number again.
  slot_->Endpoint.Fd = -1;
  EXPECT_NE(TARMOClientAckSend(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(CountContaining("TARMOClientAckSend(): OsCommIpSendRaw() failed; "), 1u);
  // A timeout of 0 succeeds only if the failed send gave the lock back. The next line returns it,
  // leaving the count as it was.
  EXPECT_EQ(ORBAOsWin32SemTake(&slot_->SendSem, 0), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemGive(&slot_->SendSem), ORBA_ST_OK);
}

// A fake medium: records visits; sources listed in FailOpen never open.
struct FakeMedium {
  std::vector<uint32_t> Visits;
  std::vector<TARMOSource*> Opens;
  std::vector<TARMOSource*> Closes;
  TARMOSource* FailOpen = nullptr;
  StatusCode ReadResult = ORBA_ST_NOTHING;
};
// The medium's callbacks are plain function pointers and carry no test object, so they reach the
// running test's record through this pointer. ReadPassTest sets it before each test and clears it
// afterwards.
FakeMedium* gFake = nullptr;

// An open returns no status. Success shows in Open, failure in Open staying 0 with the time noted
// in FailTenths, from which the retry pause is measured.
void FakeOpen(TARMOSource* s) {
  gFake->Opens.push_back(s);
  if (s == gFake->FailOpen) {
    s->FailTenths = ORBAOsWin32TenthsGet();
  } else {
    s->Open = 1;
  }
}
StatusCode FakeRead(ClientSlot*, uint32_t index) {
  gFake->Visits.push_back(index);
  return gFake->ReadResult;
}
void FakeClose(TARMOSource* s) {
  // Only the closing of an open source is recorded, so the number of Closes shows how many sources
  // really were open.
  if (s->Open) gFake->Closes.push_back(s);
  s->Open = 0;
}
// The null entry is the place of the parse function. These tests never parse a configuration text,
// as the fixture fills in the slot directly.
constexpr TARMOMedium kFakeMedium = {"fake:", kTARMOMediumSerial, kTARMOFormatSerial, nullptr, FakeOpen, FakeRead,
                                     FakeClose};

// A slot configured for the one medium of a table of its own.
template <const TARMOMedium* Medium>
class OneMediumTest : public SlotTest {
 protected:
  void SetUp() override {
    SlotTest::SetUp();
    // The table is an array of descriptor pointers. The address of the member medium_ serves as an
    // array of one, which is why the pointer is kept in the fixture and not in a local variable.
    TARMOSourceMediaSet(&medium_, 1);
    slot_->Medium = Medium->Medium;
    slot_->Format = Medium->Format;
    slot_->Descriptor = Medium;
    // The slot is ready except for SourceCount, which each fixture or test sets to what it needs.
    slot_->NextSource = 0;
  }
  const TARMOMedium* medium_ = Medium;
};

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
  // The pass steps NextSource on before it visits, so from 0 with two sources the order is 1, 0,
  // 1, 0. A quiet medium does not end the pass, which is why several rounds are seen.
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
  // The text has 38 characters, so the length byte is 38 + 3 = 41. The client gets the same words
  // that are logged.
  Bytes nack = {0x68, static_cast<uint8_t>(text.size() + 3), 0x02, 0x00, 0x01};
  nack.insert(nack.end(), text.begin(), text.end());
  EXPECT_EQ(PeerReceive(), nack);
}

TEST_F(ReadPassTest, OneLineMissingKeepsTheOtherAndRetriesAfterThePause) {
  slot_->SourceCount = 2;
  fake_.FailOpen = &slot_->Source[1];
  EXPECT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_NOTHING);
  EXPECT_EQ(fake_.Opens.size(), 2u);
  // The line that failed to open is not read, while the other one keeps the pass running.
  for (uint32_t v : fake_.Visits) EXPECT_EQ(v, 0u);
  // Once the pause has run out the failed line is tried again.
  slot_->Source[1].FailTenths = ORBAOsWin32TenthsGet() - kTARMORetryPauseTenths;
  EXPECT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_NOTHING);
  // The third open is the failed line alone. The working line is still open from the first pass,
  // and a new failure starts a new pause, so there is no further attempt within this pass.
  EXPECT_EQ(fake_.Opens.size(), 3u);
}

TEST_F(ReadPassTest, FailedReadEndsThePassAtOnce) {
  slot_->SourceCount = 2;
  fake_.ReadResult = ORBA_ST_OS_ERROR;
  EXPECT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_OS_ERROR);
  // The status of the read is handed on unchanged, and the second source is not visited any more.
  EXPECT_EQ(fake_.Visits.size(), 1u);
}

// The numbers in the slot decide here, although its Descriptor still points to the fake medium.
// The unknown medium is only logged, with the status staying ORBA_ST_OK, and the format is named
// only in the first of the two cases.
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
// Serves BurstOpen, BurstRead and BurstClose as a way to the current test's data, in the same
// manner as gFake.
BurstMedium* gBurst = nullptr;

void BurstOpen(TARMOSource* s) { s->Open = 1; }
void BurstClose(TARMOSource* s) { s->Open = 0; }
StatusCode BurstRead(ClientSlot* c, uint32_t index) {
  BurstMedium& b = *gBurst;
  if (b.Done == b.Reads) return ORBA_ST_NOTHING;
  ++b.Done;
  TARMOSource& src = c->Source[index];
  for (uint32_t f = 0; f < b.FramesPerRead; ++f, ++b.Frames) {
    // The pattern starts 31 higher with each frame, modulo 256, so lost, repeated or swapped
    // frames show up in the comparison. The same Data area is refilled for each frame, so bytes
    // held back for a later send must have been copied by then.
    for (uint32_t i = 0; i < b.FrameBytes; ++i) src.Data[i] = static_cast<uint8_t>(b.Frames * 31 + i);
    const uint32_t sec = 1700000000u + b.Frames;
    const uint16_t ms = static_cast<uint16_t>(b.Frames % 1000);
    VTQHeader h{};
    EXPECT_EQ(VTQDataHeaderBuild(&h, kTARMOChannelFirst, kTARMOKindSerial, sec, ms, b.FrameBytes), ORBA_ST_OK);
    // The expected bytes are noted before the send, so a frame whose send fails is part of
    // Unbuffered too.
    b.Unbuffered.insert(b.Unbuffered.end(), h.Bytes, h.Bytes + h.Size);
    b.Unbuffered.insert(b.Unbuffered.end(), src.Data, src.Data + b.FrameBytes);
    b.LastSend = TARMOClientBufferSend(c, kTARMOChannelFirst, kTARMOKindSerial, sec, 0, ms, src.Data, b.FrameBytes);
    // A failed send has to become a failed read, otherwise the pass would go on reading for a
    // connection that is gone.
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
  // The request is waiting before the pass starts, which fixes the point where the pass gives way:
  // after a read, not in the middle of one.
  PeerSend(ChallengeFrame(0x83, challenge));
  // The pass takes the first read's frames, then sees the client and returns.
  ASSERT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_OK);
  const size_t framesBefore = burst_.Frames;
  // Copied now because BurstRead appends to Unbuffered during the second pass. The copy's length
  // later marks where the answer belongs in the stream.
  const Bytes before = burst_.Unbuffered;
  ASSERT_EQ(TARMOClientMessageReceive(slot_.get()), ORBA_ST_OK);
  // The medium keeps its progress, so the second pass delivers the remaining reads and ends with
  // ORBA_ST_NOTHING when the burst is used up.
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
  // No frame may stay in the send buffer once a pass has returned, or a quiet medium would leave
  // it there.
  EXPECT_EQ(slot_->TxCount, 0u);
}

// More than the send buffer holds leaves in several sends, nothing lost or cut.
TEST_F(CoalesceTest, ABurstLargerThanTheBufferLeavesWhole) {
  burst_.Reads = 3;
  burst_.FramesPerRead = 20;
  burst_.FrameBytes = 3000;  // 180 KB in all
  VTQHeader h{};
  ASSERT_EQ(VTQDataHeaderBuild(&h, kTARMOChannelFirst, kTARMOKindSerial, 0, 0, burst_.FrameBytes), ORBA_ST_OK);
  // Only the header's Size matters here. It gives the number of bytes at which the reader stops
  // without waiting for its timeout.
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
  // The reader fills got without a lock, so it may be compared only after the join.
  reader.join();
  EXPECT_EQ(got, burst_.Unbuffered);
}

// A send that fails while frames are held ends the stream: the read fails, the
// failure is logged once, and nothing more is sent.
TEST_F(CoalesceTest, SendFailureOfACoalescedBufferEndsTheConnection) {
  burst_.Reads = 2;
  burst_.FramesPerRead = 40;
  burst_.FrameBytes = 2000;  // the 64 KiB mark is passed within the first read
  close(peer_);
  peer_ = -1;
  const StatusCode r = TARMOSourceCheckReadNSend(slot_.get());
  EXPECT_NE(r, ORBA_ST_OK);
  EXPECT_NE(r, ORBA_ST_NOTHING);
  EXPECT_EQ(slot_->SendFailed, 1);
  // At 2000 data bytes each, the 33rd frame at the latest passes 65536 bytes, which is within the
  // first read of 40. The failure therefore comes up inside that read, and a second one must not
  // follow.
  EXPECT_EQ(burst_.Done, 1u);
  EXPECT_EQ(CountContaining("TARMOClientBufferSend(): OsCommIpSendRaw() failed; "), 1u);
  // The held bytes are dropped with the failure, so a later flush has nothing to send and does not
  // log the error again.
  EXPECT_EQ(TARMOClientTxFlush(slot_.get()), ORBA_ST_OK);  // nothing held any more
  EXPECT_EQ(slot_->TxCount, 0u);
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
    // The thread only waits for readable data and leaves the bytes in the socket, where
    // PeerReceive() picks them up below. The flag tells whether they came while the pass was still
    // running.
    if (poll(&p, 1, 2000) > 0) frameBeforeEnd = !passOver;
  });
  EXPECT_EQ(TARMOSourceCheckReadNSend(slot_.get()), ORBA_ST_NOTHING);
  passOver = true;
  reader.join();
  EXPECT_TRUE(frameBeforeEnd);
  EXPECT_EQ(PeerReceive(), burst_.Unbuffered);
}

// ---------------------------------------------------------------- a medium added through its descriptor alone

// "note:TEXT" hands TEXT to the analyser once, as one packet.
uint32_t gNoteListed = 0;
uint32_t gNoteAsked = 0;
std::string gNote;  // not yet sent
// On entry the cursor stands behind the prefix and length counts only the text after it, so
// "note:hello" arrives here as "hello" with length 5. The numbers stored in the slot must match
// those in kNoteMedium, and the cursor must be moved past what was used.
StatusCode NoteParse(ClientSlot* c, uint32_t length, const char** cursor) {
  gNote.assign(*cursor, length);
  c->Medium = 7;
  c->Format = 70;
  c->SourceCount = 1;
  *cursor += length;
  return ORBA_ST_OK;
}
void NoteOpen(TARMOSource* s) { s->Open = 1; }
StatusCode NoteRead(ClientSlot* c, uint32_t) {
  if (gNote.empty()) return ORBA_ST_NOTHING;
  const std::string note = std::move(gNote);
  // A moved-from string has an unspecified value, so only clear() makes the empty() test reliable.
  // It comes before the send, so the text goes out at most once even if the send fails.
  gNote.clear();
  return TARMOClientBufferSend(c, kTARMOChannelFirst, kTARMOKindPacket, 1700000000u, 0, 5,
                               reinterpret_cast<const uint8_t*>(note.data()), static_cast<uint32_t>(note.size()));
}
void NoteClose(TARMOSource* s) { s->Open = 0; }
StatusCode NoteList() { return ++gNoteListed, ORBA_ST_OK; }
bool NoteAvailable() { return ++gNoteAsked, true; }
// The null entry is an optional function left out. Listing and availability stand at the end of
// the descriptor, so the two media above can omit them.
constexpr TARMOMedium kNoteMedium = {"note:", 7, 70, NoteParse, NoteOpen, NoteRead, NoteClose, nullptr, NoteList,
                                     NoteAvailable};

using NoteMediumTest = OneMediumTest<&kNoteMedium>;

TEST_F(NoteMediumTest, IsNamedListedParsedReadAndClosedThroughItsDescriptor) {
  gNoteListed = gNoteAsked = 0;
  TARMOServerMediaLog();
  EXPECT_EQ(CountMessage("Enabled medium(s): note"), 1u);
  EXPECT_EQ(gNoteAsked, 1u);
  EXPECT_EQ(gNoteListed, 1u);

  // Wipes what the fixture filled in, so that the 7 found after parsing can only come from
  // NoteParse.
  slot_->Medium = slot_->Format = 0;
  const std::string text = "note:hello";
  ASSERT_EQ(TARMOSourceConfigParse(slot_.get(), text.c_str(), static_cast<uint32_t>(text.size())), ORBA_ST_OK);
  EXPECT_EQ(slot_->Medium, 7u);
  const StatusCode r = TARMOSourceCheckReadNSend(slot_.get());
  EXPECT_TRUE(r == ORBA_ST_OK || r == ORBA_ST_NOTHING) << r;
  VTQHeader h{};
  ASSERT_EQ(VTQDataHeaderBuild(&h, kTARMOChannelFirst, kTARMOKindPacket, 1700000000u, 5, 5), ORBA_ST_OK);
  Bytes expected(h.Bytes, h.Bytes + h.Size);
  // Skips the five characters of "note:", which only select the medium and are not part of the
  // packet.
  expected.insert(expected.end(), text.begin() + 5, text.end());
  EXPECT_EQ(PeerReceive(), expected);
  ASSERT_EQ(TARMOSourcesCloseAll(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(slot_->Source[0].Open, 0);

  // Only the media of the table are known.
  ASSERT_EQ(TARMOSourceConfigParse(slot_.get(), "srl:ttyS0,9600,8n1", 18), ORBA_ST_FAILED);
  // The table holds the note medium alone, so the srl: prefix matches nothing and the whole text
  // is named in the log.
  EXPECT_EQ(CountMessage("TARMOClientServe(): Unknown configuration \"srl:ttyS0,9600,8n1\""), 1u);
}

}  // namespace
