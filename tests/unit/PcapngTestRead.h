// PcapngTestRead.h -- test helpers that walk pcapng blocks and options as a reader would, checking their framing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace pcapng_test {

using Bytes = std::vector<uint8_t>;

inline uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline uint16_t Get16(const Bytes& b, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

struct Block {
  uint32_t Type;
  Bytes Body;  // between the leading length and the trailing length
};

// Splits a file into blocks, checking each block's framing as a reader would.
inline std::vector<Block> BlocksOf(const Bytes& file) {
  std::vector<Block> out;
  size_t at = 0;
  while (at < file.size()) {
    EXPECT_GE(file.size() - at, 12u) << "truncated block at " << at;
    if (file.size() - at < 12) break;
    const uint32_t type = Get32(file, at);
    const uint32_t total = Get32(file, at + 4);
    EXPECT_EQ(total % 4, 0u) << "block at " << at;
    EXPECT_GE(total, 12u);
    EXPECT_LE(at + total, file.size()) << "block at " << at << " runs past the end";
    if (total < 12 || total % 4 != 0 || at + total > file.size()) break;
    EXPECT_EQ(Get32(file, at + total - 4), total) << "trailing length of block at " << at;
    out.push_back(Block{type, Bytes(file.begin() + static_cast<long>(at) + 8,
                                    file.begin() + static_cast<long>(at + total) - 4)});
    at += total;
  }
  return out;
}

struct Option {
  uint16_t Code;
  Bytes Value;
};

// Options from `at` to the end of the body; checks padding bytes are zero and
// that the list ends with opt_endofopt exactly at the end.
inline std::vector<Option> OptionsOf(const Bytes& body, size_t at) {
  std::vector<Option> out;
  bool ended = false;
  while (at < body.size()) {
    EXPECT_FALSE(ended) << "bytes after opt_endofopt";
    EXPECT_LE(at + 4, body.size());
    if (at + 4 > body.size()) break;
    const uint16_t code = Get16(body, at);
    const uint16_t length = Get16(body, at + 2);
    if (code == 0) {
      EXPECT_EQ(length, 0u);
      ended = true;
      at += 4;
      continue;
    }
    const size_t padded = (length + 3u) & ~3u;
    EXPECT_LE(at + 4 + padded, body.size());
    if (at + 4 + padded > body.size()) break;
    out.push_back(Option{code, Bytes(body.begin() + static_cast<long>(at) + 4,
                                     body.begin() + static_cast<long>(at + 4 + length))});
    for (size_t i = length; i < padded; ++i) EXPECT_EQ(body[at + 4 + i], 0) << "padding of option " << code;
    at += 4 + padded;
  }
  if (!out.empty()) {
    EXPECT_TRUE(ended) << "options without opt_endofopt";
  }
  return out;
}

}  // namespace pcapng_test
