// VarNum_test.cpp -- the variable-length number: encoding, decoding with awaiting counts, round trips.
#include "protocol/VarNum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Checks the variable-length number against fixed byte patterns and then against itself over its
// range. The encode table drives a test that watches a filled buffer for stray writes. The decode
// table sends the same bytes through both the decoder that reports awaiting bytes and the plain
// one, and expects the same answers. The last test encodes edge and pseudo-random values and feeds
// back their prefixes, so encoder and decoder must agree on where a number ends.
struct EncodeCase {
  uint32_t Value;
  std::vector<uint8_t> Bytes;  // empty: refused with -41
};

// The values sit on both sides of the length limits: 7 payload bits in one byte, 14 in two, 21 in
// three, 28 in four. The top bits of the first byte give the length: 300 is 0x012C, and the
// two-byte mark 0x80 makes it 0x81 0x2C.
const EncodeCase kEncodeCases[] = {
    {0, {0x00}},
    {5, {0x05}},
    {127, {0x7F}},
    {128, {0x80, 0x80}},
    {300, {0x81, 0x2C}},
    {16383, {0xBF, 0xFF}},
    {16384, {0xC0, 0x40, 0x00}},
    {65600, {0xC1, 0x00, 0x40}},
    {2097151, {0xDF, 0xFF, 0xFF}},
    {2097152, {0xE0, 0x20, 0x00, 0x00}},
    {268435455, {0xEF, 0xFF, 0xFF, 0xFF}},
    {268435456, {}},
    {0xFFFFFFFFu, {}},
};

TEST(RScNumTest, EncodesShortestFormOrRefuses) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.Value);
    // Six bytes leave room to look at out[size] even after the four-byte form.
    uint8_t out[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    uint32_t size = 99;
    const StatusCode st = RScNumEncode(out, &size, c.Value);
    if (c.Bytes.empty()) {
      EXPECT_EQ(st, ORBA_ST_NO_SPACE);
      EXPECT_EQ(size, 99u);
      for (uint8_t b : out) EXPECT_EQ(b, 0xAA) << "nothing written on refusal";
      EXPECT_EQ(RScNumSizeOf(c.Value), 0u);
      continue;
    }
    // Fatal checks, because size bounds the reads from out below.
    ASSERT_EQ(st, ORBA_ST_COMPLETE);
    ASSERT_EQ(size, c.Bytes.size());
    EXPECT_EQ(RScNumSizeOf(c.Value), size);
    EXPECT_EQ(std::vector<uint8_t>(out, out + size), c.Bytes);
    EXPECT_EQ(out[size], 0xAA) << "no byte past the number";
  }
}

struct DecodeCase {
  std::vector<uint8_t> Bytes;  // exactly the bytes at hand
  StatusCode Result;
  uint32_t Awaiting;
  uint32_t Size;   // kept at the sentinel when not set
  uint32_t Value;  // kept at the sentinel when not set
};

// Larger than 268435455, so an output left alone cannot pass for a decoded value.
constexpr uint32_t kUnset = 0xDEADBEEF;

// The first byte alone settles the size, while the value waits for the last byte: {0xC0, 0x40}
// gives size 3, awaiting 1 and no value. A first byte of 0xF0 or above is refused at once with the
// outputs untouched.
const DecodeCase kDecodeCases[] = {
    {{}, ORBA_ST_MORE_DATA, 1, kUnset, kUnset},
    {{0x00}, ORBA_ST_COMPLETE, 0, 1, 0},
    {{0x7F, 0x99}, ORBA_ST_COMPLETE, 0, 1, 127},
    {{0x80}, ORBA_ST_MORE_DATA, 1, 2, kUnset},
    {{0x80, 0x05}, ORBA_ST_COMPLETE, 0, 2, 5},  // longer form of a small value
    {{0x80, 0x80}, ORBA_ST_COMPLETE, 0, 2, 128},
    {{0xBF, 0xFF}, ORBA_ST_COMPLETE, 0, 2, 16383},
    {{0xC0}, ORBA_ST_MORE_DATA, 2, 3, kUnset},
    {{0xC0, 0x40}, ORBA_ST_MORE_DATA, 1, 3, kUnset},
    {{0xC0, 0x40, 0x00}, ORBA_ST_COMPLETE, 0, 3, 16384},
    {{0xC1, 0x00, 0x40}, ORBA_ST_COMPLETE, 0, 3, 65600},
    {{0xC0, 0x00, 0x03}, ORBA_ST_COMPLETE, 0, 3, 3},
    {{0xE0}, ORBA_ST_MORE_DATA, 3, 4, kUnset},
    {{0xE0, 0x20, 0x00}, ORBA_ST_MORE_DATA, 1, 4, kUnset},
    {{0xE0, 0x20, 0x00, 0x00}, ORBA_ST_COMPLETE, 0, 4, 2097152},
    {{0xEF, 0xFF, 0xFF, 0xFF}, ORBA_ST_COMPLETE, 0, 4, 268435455},
    {{0xE0, 0x00, 0x00, 0x01}, ORBA_ST_COMPLETE, 0, 4, 1},
    {{0xF0, 0x00, 0x00, 0x00, 0x00}, ORBA_ST_NO_SPACE, kUnset, kUnset, kUnset},
    {{0xFF}, ORBA_ST_NO_SPACE, kUnset, kUnset, kUnset},
};

TEST(RScNumTest, DecodesWithAwaitingCount) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(::testing::PrintToString(c.Bytes));
    // The bytes end exactly at the end of their allocation.
    std::vector<uint8_t> at(c.Bytes);
    uint32_t awaiting = kUnset, size = kUnset, value = kUnset;
    const StatusCode st =
        RScNumAwaiting(&awaiting, &size, &value, at.data(), static_cast<uint32_t>(at.size()));
    EXPECT_EQ(st, c.Result);
    EXPECT_EQ(awaiting, c.Awaiting);
    EXPECT_EQ(size, c.Size);
    EXPECT_EQ(value, c.Value);

    uint32_t size2 = kUnset, value2 = kUnset;
    EXPECT_EQ(RScNumDecode(&size2, &value2, at.data(), static_cast<uint32_t>(at.size())), c.Result);
    EXPECT_EQ(size2, c.Size);
    EXPECT_EQ(value2, c.Value);
  }
}

TEST(RScNumTest, RoundTripsAcrossTheRange) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937 rng(1793);
  std::vector<uint32_t> values = {0, 1, 126, 127, 128, 129, 16382, 16383, 16384, 2097150, 2097151, 2097152,
                                  268435454, 268435455};
  for (int i = 0; i < 20000; ++i) values.push_back(rng() % (kRScNumMaxValue + 1));
  for (uint32_t v : values) {
    uint8_t out[kRScNumMaxSize];
    uint32_t size = 0;
    ASSERT_EQ(RScNumEncode(out, &size, v), ORBA_ST_COMPLETE) << v;
    // Every shorter prefix asks for exactly the missing bytes.
    for (uint32_t have = 0; have < size; ++have) {
      uint32_t awaiting = 0, s = 0, val = 0;
      ASSERT_EQ(RScNumAwaiting(&awaiting, &s, &val, out, have), ORBA_ST_MORE_DATA);
      // With no bytes the length is still unknown, so the answer is 1. For 16384 the prefixes of
      // 0, 1 and 2 bytes ask for 1, 2 and 1.
      ASSERT_EQ(awaiting, have == 0 ? 1u : size - have) << v;
    }
    uint32_t awaiting = 7, s = 0, val = 0;
    ASSERT_EQ(RScNumAwaiting(&awaiting, &s, &val, out, size), ORBA_ST_COMPLETE);
    ASSERT_EQ(awaiting, 0u);
    ASSERT_EQ(s, size);
    ASSERT_EQ(val, v);
  }
}

}  // namespace
