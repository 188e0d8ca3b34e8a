// FrameScanner_test.cpp -- identification message and frame scanner: fixed cases, split deliveries, random streams.
#include "protocol/FrameScanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "protocol/VTQFrames.h"

namespace {

// A copy of the bytes at the very end of their own heap block, so that any
// read past them is an address-sanitizer error.
class TightBytes {
 public:
  // An empty input still gets a block of one byte, and the copy is skipped because the data
  // pointer of an empty vector may be null, which memcpy does not allow.
  explicit TightBytes(const std::vector<uint8_t>& v) : Size_(v.size()), Data_(new uint8_t[v.size() ? v.size() : 1]) {
    if (!v.empty()) std::memcpy(Data_.get(), v.data(), v.size());
  }
  // Copies from a raw range under the same rules, so the source may be freed or changed
  // afterwards.
  TightBytes(const uint8_t* p, size_t n) : Size_(n), Data_(new uint8_t[n ? n : 1]) {
    if (n) std::memcpy(Data_.get(), p, n);
  }
  const uint8_t* data() const { return Data_.get(); }
  uint32_t size() const { return static_cast<uint32_t>(Size_); }

 private:
  size_t Size_;
  std::unique_ptr<uint8_t[]> Data_;
};

// Gives the scanner a copy that lives only for the call, so the result must be judged by the
// status and the count alone.
StatusCode Scan(const std::vector<uint8_t>& bytes, uint32_t* consumed) {
  TightBytes t(bytes);
  return RVTQContainsFrm(consumed, t.data(), t.size());
}

// Eight parameters fix the length at eight, so the rows that use it vary only the content. Rows
// with a wrong length are written as plain lists.
std::vector<uint8_t> Ident(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f, uint8_t g, uint8_t h) {
  return {a, b, c, d, e, f, g, h};
}

// Acceptance and version are separate questions. A wrong signature is refused yet its digits are
// still read, while a message with the right signature and a non-digit is accepted with version 0.
TEST(RVTQTest, IdentificationMessage) {
  struct Case {
    std::vector<uint8_t> Bytes;
    bool Accepted;
    // The last two characters as a decimal number: '9','9' gives 99. The characters '/' and ':'
    // are the neighbours of the digits in ASCII and test both ends of the digit check.
    uint8_t Version;
  };
  const Case cases[] = {
      {Ident(0x96, 0x96, 'V', 'T', 'Q', '-', '0', '4'), true, 4},
      {Ident(0x96, 0x96, 'V', 'T', 'Q', '-', '0', '2'), true, 2},
      {Ident(0x96, 0x96, 'V', 'T', 'Q', '-', '9', '9'), true, 99},
      {Ident(0x96, 0x96, 'V', 'T', 'Q', '-', '1', '0'), true, 10},
      {Ident(0x96, 0x96, 'V', 'T', 'Q', '-', '4', 'x'), true, 0},
      {Ident(0x96, 0x96, 'V', 'T', 'Q', '-', '/', '4'), true, 0},
      {Ident(0x96, 0x96, 'V', 'T', 'Q', '-', '0', ':'), true, 0},
      {Ident(0x96, 0x96, 'v', 'T', 'Q', '-', '0', '4'), false, 4},  // version read all the same
      {Ident(0x96, 0x95, 'V', 'T', 'Q', '-', '0', '4'), false, 4},
      {Ident(0x96, 0x96, 'V', 'T', 'Q', '_', '0', '4'), false, 4},
      {{0x96, 0x96, 'V', 'T', 'Q', '-', '0'}, false, 0},          // 7 bytes: refused by length
      {{0x96, 0x96, 'V', 'T', 'Q', '-', '0', '4', '0'}, false, 0},  // 9 bytes
      {{}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Bytes));
    TightBytes t(c.Bytes);
    EXPECT_EQ(RVTQIdentificationMessageCheck(t.data(), t.size()), c.Accepted);
    EXPECT_EQ(RVTQIdentificationMessageVersionGet(t.data(), t.size()), c.Version);
  }
}

struct ScanCase {
  const char* Name;
  std::vector<uint8_t> Bytes;
  StatusCode Result;
  // Bytes the caller has to remove before the next call: the frame when complete, the garbage when
  // bad, and 0 when more data is needed.
  uint32_t Consumed;
};

std::vector<uint8_t> Repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Covers each length form, each reason to wait and the limits for garbage. With 32,803 zero bytes
// the last two are held back and 32,801 are dropped, while with 32,802 nothing is dropped yet.
TEST(RVTQTest, ScannerCases) {
  const ScanCase cases[] = {
      {"empty", {}, ORBA_ST_MORE_DATA, 0},
      {"two bytes", {0x68, 0x01}, ORBA_ST_MORE_DATA, 0},
      {"ack", {0x68, 0x01, 0x01}, ORBA_ST_COMPLETE, 3},
      {"ack and more", {0x68, 0x01, 0x01, 0x68, 0x01}, ORBA_ST_COMPLETE, 3},
      {"garbage before ack", {0x00, 0x00, 0x68, 0x01, 0x01}, ORBA_ST_BAD_FRAME, 2},
      {"garbage before incomplete frame", {0x00, 0x68, 0x05, 0x10}, ORBA_ST_MORE_DATA, 0},
      {"incomplete data frame", {0x68, 0x05, 0x10}, ORBA_ST_MORE_DATA, 0},
      {"bad lead byte", {0x11, 0x68, 0xF0, 0x01, 0x02}, ORBA_ST_BAD_FRAME, 2},
      {"bad lead byte first", {0x68, 0xFF, 0x01}, ORBA_ST_BAD_FRAME, 1},
      {"length field incomplete", {0x68, 0xC0, 0x00}, ORBA_ST_MORE_DATA, 0},
      {"start byte in last two", {0x00, 0x00, 0x68, 0x01}, ORBA_ST_MORE_DATA, 0},
      {"start byte alone at end", {0x00, 0x01, 0x02, 0x68}, ORBA_ST_MORE_DATA, 0},
      {"two-byte length", Cat({0x68, 0x80, 0x81}, Repeat(0x00, 0x81)), ORBA_ST_COMPLETE, 0x84},
      {"long form of small length", {0x68, 0xC0, 0x00, 0x01, 0x01}, ORBA_ST_COMPLETE, 5},
      {"zero length", {0x68, 0x00, 0x55}, ORBA_ST_COMPLETE, 2},
      {"32,802 without start byte", Repeat(0x00, 32802), ORBA_ST_MORE_DATA, 0},
      {"32,803 without start byte", Repeat(0x00, 32803), ORBA_ST_BAD_FRAME, 32801},
      {"start byte past the kept range", Cat(Repeat(0x00, 40000), {0x68, 0x01, 0x01}), ORBA_ST_BAD_FRAME, 40000},
      {"start byte beyond 65,600", Cat(Repeat(0x00, 65601), {0x68, 0x01, 0x01}), ORBA_ST_BAD_FRAME, 65601},
      {"huge buffer without start byte", Repeat(0x00, 70000), ORBA_ST_BAD_FRAME, 65601},
      {"frame larger than the buffer", {0x68, 0xEF, 0xFF, 0xFF, 0xFF, 0x10}, ORBA_ST_MORE_DATA, 0},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A value that no row expects, so a scanner that leaves the count unset fails even where 0 is
    // right.
    uint32_t consumed = 12345;
    EXPECT_EQ(Scan(c.Bytes, &consumed), c.Result);
    EXPECT_EQ(consumed, c.Consumed);
  }
}

// Garbage and the frame behind it are never reported together: the first call gives up the two
// leading bytes, and only after their removal does the frame come back as complete.
TEST(RVTQTest, GarbageThenFrameTakesTwoCalls) {
  std::vector<uint8_t> buf = {0x00, 0x00, 0x68, 0x01, 0x01};
  uint32_t consumed = 0;
  ASSERT_EQ(Scan(buf, &consumed), ORBA_ST_BAD_FRAME);
  ASSERT_EQ(consumed, 2u);
  buf.erase(buf.begin(), buf.begin() + consumed);
  ASSERT_EQ(Scan(buf, &consumed), ORBA_ST_COMPLETE);
  EXPECT_EQ(consumed, 3u);
}

// When the length field is invalid, its start byte is dropped along with the garbage before it.
// Keeping that byte would make the next call find the same bad field again.
TEST(RVTQTest, BadLeadByteDropsThroughItsStartByte) {
  std::vector<uint8_t> buf = {0x01, 0x02, 0x68, 0xF0, 0x68, 0x01, 0x01};
  uint32_t consumed = 0;
  ASSERT_EQ(Scan(buf, &consumed), ORBA_ST_BAD_FRAME);
  // Two garbage bytes and the start byte at index 2. The bad lead byte itself stays in the buffer.
  ASSERT_EQ(consumed, 3u);
  buf.erase(buf.begin(), buf.begin() + consumed);
  // 0xF0 is now garbage before the next frame.
  ASSERT_EQ(Scan(buf, &consumed), ORBA_ST_BAD_FRAME);
  ASSERT_EQ(consumed, 1u);
  buf.erase(buf.begin(), buf.begin() + consumed);
  ASSERT_EQ(Scan(buf, &consumed), ORBA_ST_COMPLETE);
  EXPECT_EQ(consumed, 3u);
}

TEST(RVTQTest, FrameCompletesByteByByte) {
  // A challenge frame: 0x68 0x22 0x83 + 33 bytes; incomplete at every shorter length.
  std::vector<uint8_t> frame = {0x68, 0x22, 0x83};
  // The length 0x22 is 34, the code byte and these 33. They begin with another 0x68, so the
  // scanner must wait for the announced length and not start again at a later start byte.
  for (uint8_t i = 0; i < 33; ++i) frame.push_back(static_cast<uint8_t>(0x68 + i));
  for (size_t n = 0; n < frame.size(); ++n) {
    // Begins at 1, so the zero below has to come from the scanner.
    uint32_t consumed = 1;
    ASSERT_EQ(Scan(std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<long>(n)), &consumed),
              ORBA_ST_MORE_DATA)
        << n;
    ASSERT_EQ(consumed, 0u);
  }
  uint32_t consumed = 0;
  ASSERT_EQ(Scan(frame, &consumed), ORBA_ST_COMPLETE);
  EXPECT_EQ(consumed, frame.size());
}

// Independent view of what the scanner must answer, for the random streams.
void CheckScanResult(const uint8_t* buf, uint32_t len, StatusCode r, uint32_t consumed) {
  ASSERT_TRUE(r == ORBA_ST_COMPLETE || r == ORBA_ST_MORE_DATA || r == ORBA_ST_BAD_FRAME) << r;
  // A start byte counts only with two bytes behind it, so five bytes leave positions 0 to 2. Up to
  // two bytes leave none, and the test on the length keeps the unsigned subtraction from wrapping.
  const uint32_t limit = len > 2 ? std::min<uint32_t>(len - 2, kVTQRxAreaSize + 1) : 0;  // positions examined at most
  const uint8_t* first = std::find(buf, buf + limit, kVTQStartByte);
  const uint32_t pos = static_cast<uint32_t>(first - buf);
  if (pos == limit) {  // no start byte examined
    // Garbage without a start byte is left in place until more than the keep limit has been
    // examined, and then everything examined is dropped at once.
    if (limit > kVTQScanKeepLimit) {
      ASSERT_EQ(r, ORBA_ST_BAD_FRAME);
      ASSERT_EQ(consumed, limit);
    } else {
      ASSERT_EQ(r, ORBA_ST_MORE_DATA);
      ASSERT_EQ(consumed, 0u);
    }
    return;
  }
  // In range, because pos is below the limit and the limit is at most len - 2.
  const uint8_t lead = buf[pos + 1];
  // Lead bytes from 0xF0 up are no valid length form. This is decided before the size checks, so a
  // bad field is reported even if little data follows.
  if (lead >= 0xF0) {
    ASSERT_EQ(r, ORBA_ST_BAD_FRAME);
    ASSERT_EQ(consumed, pos + 1);
    return;
  }
  // The leading bits give the size of the length field: 0x7F is the last one-byte form, 0xBF the
  // last of two, 0xDF of three and 0xEF of four.
  const uint32_t fieldSize = lead < 0x80 ? 1 : lead < 0xC0 ? 2 : lead < 0xE0 ? 3 : 4;
  // The start byte and the whole field must be present before the value is read: 0x68 0xC0 0x00
  // needs four bytes and has three.
  if (pos + 1 + fieldSize > len) {
    ASSERT_EQ(r, ORBA_ST_MORE_DATA);
    ASSERT_EQ(consumed, 0u);
    return;
  }
  // The mask strips the size bits and leaves 7, 6, 5 or 4 value bits. The bytes that follow are
  // appended high byte first, so 0x80 0x81 is 129 and the frame has 1 + 2 + 129 = 132 bytes.
  uint32_t value = lead & (0xFFu >> fieldSize);
  for (uint32_t k = 1; k < fieldSize; ++k) value = value << 8 | buf[pos + 1 + k];
  const uint64_t frameSize = 1ull + fieldSize + value;
  // An incomplete frame comes before the garbage ahead of it: 0x00 0x68 0x05 0x10 asks for more
  // data and drops nothing, although the first byte is useless.
  if (pos + frameSize > len) {
    ASSERT_EQ(r, ORBA_ST_MORE_DATA);
    ASSERT_EQ(consumed, 0u);
  } else if (pos > 0) {
    ASSERT_EQ(r, ORBA_ST_BAD_FRAME);
    // The count stops at the start byte, so the whole frame is first in the buffer on the next
    // call.
    ASSERT_EQ(consumed, pos);
  } else {
    ASSERT_EQ(r, ORBA_ST_COMPLETE);
    ASSERT_EQ(consumed, frameSize);
  }
}

// Random bytes with many start bytes and small length fields, so frames,
// near-frames and bad lead bytes all occur.
uint8_t RandomByte(std::mt19937& rng) {
  // Sixteen equal shares: three give a start byte, four a value below 8, one an invalid lead byte,
  // one the lead of a two-byte length below 512, and seven any byte at all.
  const uint32_t k = rng() % 16;
  if (k < 3) return kVTQStartByte;
  if (k < 7) return static_cast<uint8_t>(rng() % 8);
  if (k == 7) return static_cast<uint8_t>(0xF0 | (rng() % 16));
  if (k == 8) return static_cast<uint8_t>(0x80 | (rng() % 2));
  return static_cast<uint8_t>(rng());
}

// Plays the receiving side of a connection: append a delivery, scan until more data is needed,
// repeat. Each answer is compared with the independent check, and the seeds are fixed, so a
// failure can be repeated.
TEST(RVTQTest, RandomStreamsNeverOverreadAndAlwaysProgress) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<uint8_t> rx;  // the receive area, at most 65,600 bytes
    uint64_t fed = 0, dropped = 0, frames = 0, stalls = 0;
    const uint64_t total = 200000 + (rng() % 100000);
    while (fed < total) {
      // Deliveries of 1 to ~3000 bytes, as a connection would give them.
      const uint32_t room = kVTQRxAreaSize - static_cast<uint32_t>(rx.size());
      uint32_t chunk = 1 + rng() % 3000;
      if (chunk > room) chunk = room;
      for (uint32_t i = 0; i < chunk; ++i) rx.push_back(RandomByte(rng));
      fed += chunk;
      for (;;) {
        TightBytes t(rx);
        uint32_t consumed = 0xFFFFFFFFu;
        const StatusCode r = RVTQContainsFrm(&consumed, t.data(), t.size());
        CheckScanResult(t.data(), t.size(), r, consumed);
        // A fatal assertion inside the helper leaves only the helper, so the test has to stop
        // itself here.
        if (HasFatalFailure()) return;
        if (r == ORBA_ST_MORE_DATA) break;
        // Any answer other than more data must remove something, or this inner loop would go on
        // for ever with the same bytes.
        ASSERT_GT(consumed, 0u);
        ASSERT_LE(consumed, rx.size());
        if (r == ORBA_ST_COMPLETE) ++frames;
        // Counts the bytes of complete frames as well as garbage, so the sum after the loop can
        // account for each byte fed.
        dropped += consumed;
        rx.erase(rx.begin(), rx.begin() + consumed);
      }
      if (rx.size() == kVTQRxAreaSize) {
        // A frame announced larger than the area can never complete: the
        // server ends such a connection; start afresh.
        ++stalls;
        dropped += rx.size();
        rx.clear();
      }
    }
    // No byte is lost or counted twice: what was removed and what is still waiting make up the
    // whole input.
    EXPECT_EQ(dropped + rx.size(), fed);
    EXPECT_GT(frames, 0u) << "the stream should contain frames";
  }
}

TEST(RVTQTest, ShortRandomBuffersNeverOverread) {
  // Short buffers put start bytes and length fields right at the end of the
  // input, where a scanner is most likely to read one byte too far.
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed * 7919);
    for (int n = 0; n < 50000; ++n) {
      // Lengths from 0 to 11, around the size of a start byte with its longest length field.
      std::vector<uint8_t> v(rng() % 12);
      for (uint8_t& b : v) b = RandomByte(rng);
      TightBytes t(v);
      uint32_t consumed = 0xFFFFFFFFu;
      const StatusCode r = RVTQContainsFrm(&consumed, t.data(), t.size());
      CheckScanResult(t.data(), t.size(), r, consumed);
      if (HasFatalFailure()) return;
    }
  }
}

// Builds 300 frames per seed, joins them and delivers them in pieces that ignore the frame
// boundaries. Each frame has to come back in order and unchanged.
TEST(RVTQTest, StreamOfValidFramesComesBackWhole) {
  for (uint32_t seed = 100; seed < 110; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> stream;
    for (int i = 0; i < 300; ++i) {
      // About a quarter of the frames may carry up to 19,999 bytes and so span several deliveries.
      // The others stay below 200, so many arrive in one piece.
      const uint32_t dataLength = (rng() % 4 == 0) ? rng() % 20000 : rng() % 200;
      VTQHeader h{};
      ASSERT_EQ(VTQDataHeaderBuild(&h, kVTQChannelFirst, kVTQKindPacket, rng(), static_cast<uint16_t>(rng() % 1000),
                                   dataLength),
                ORBA_ST_OK);
      std::vector<uint8_t> f(h.Bytes, h.Bytes + h.Size);
      // The payload is full of start bytes and bad lead bytes. The scanner may not react to them,
      // because the announced length covers them.
      for (uint32_t k = 0; k < dataLength; ++k) f.push_back(RandomByte(rng));
      stream.insert(stream.end(), f.begin(), f.end());
      sent.push_back(std::move(f));
    }
    std::vector<uint8_t> rx;
    size_t at = 0, got = 0;
    // Goes on until everything has been delivered and taken out. Once the stream is used up the
    // piece is empty, and the check at the end of the round stops the test if bytes remain.
    while (at < stream.size() || !rx.empty()) {
      const size_t chunk = std::min<size_t>(1 + rng() % 5000, stream.size() - at);
      rx.insert(rx.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + chunk));
      at += chunk;
      for (;;) {
        TightBytes t(rx);
        uint32_t consumed = 0;
        const StatusCode r = RVTQContainsFrm(&consumed, t.data(), t.size());
        // The stream holds nothing but whole frames, so a bad frame would mean that the scanner
        // lost its place after an earlier one.
        ASSERT_NE(r, ORBA_ST_BAD_FRAME) << "frame " << got;
        if (r == ORBA_ST_MORE_DATA) break;
        // Guards the index below in case the scanner finds more frames than were sent.
        ASSERT_LT(got, sent.size());
        ASSERT_EQ(std::vector<uint8_t>(rx.begin(), rx.begin() + consumed), sent[got]) << "frame " << got;
        ++got;
        rx.erase(rx.begin(), rx.begin() + consumed);
      }
      if (at == stream.size()) {
        ASSERT_TRUE(rx.empty()) << rx.size() << " bytes left after the last frame";
      }
    }
    // Catches missing frames, which the comparisons inside the loop cannot see.
    EXPECT_EQ(got, sent.size());
  }
}

}  // namespace
