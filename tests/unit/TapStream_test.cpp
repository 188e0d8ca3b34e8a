// TapStream_test.cpp -- frames found at the front of the received bytes, what cannot begin one, and how it is shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TapStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(TapStream, AFrameHeadIsJudgedAsSoonAsItsBytesArrive) {
  struct Case {
    const char* Name;
    // The start byte 0x68, a length of one or more bytes, then the body. 0x80 0x01 is the same
    // length 1 as a plain 0x01.
    Bytes In;
    // A head that cannot become valid is refused at once, without waiting for a body: C1 00 40
    // still asks for more, C1 00 41 does not.
    StatusCode St;
    // The whole frame with start and length bytes, so 68 01 01 gives 3 and 68 80 01 01 gives 4.
    // Bytes of a following frame are not counted.
    uint32_t Size;
  };
  const Case cases[] = {
      {"nothing yet", {}, ORBA_ST_MORE_DATA, 0},
      {"the start byte alone", {0x68}, ORBA_ST_MORE_DATA, 0},
      {"the ACK", {0x68, 0x01, 0x01}, ORBA_ST_COMPLETE, 3},
      {"the ACK and the next frame's start", {0x68, 0x01, 0x01, 0x68}, ORBA_ST_COMPLETE, 3},
      {"a length that wants more", {0x68, 0x05, 0x10}, ORBA_ST_MORE_DATA, 0},
      {"a two-byte length, awaited", {0x68, 0x80}, ORBA_ST_MORE_DATA, 0},
      {"a long form of a small length", {0x68, 0x80, 0x01, 0x01}, ORBA_ST_COMPLETE, 4},
      {"the largest length", {0x68, 0xC1, 0x00, 0x40}, ORBA_ST_MORE_DATA, 0},
      {"one more than the largest", {0x68, 0xC1, 0x00, 0x41}, ORBA_ST_BAD_FRAME, 0},
      {"a four-byte length out of reach", {0x68, 0xE0, 0x10, 0x00, 0x00}, ORBA_ST_BAD_FRAME, 0},
      {"length 0", {0x68, 0x00}, ORBA_ST_BAD_FRAME, 0},
      {"lead byte 1111xxxx", {0x68, 0xF0}, ORBA_ST_BAD_FRAME, 0},
      {"lead byte 0xff", {0x68, 0xFF, 0x00}, ORBA_ST_BAD_FRAME, 0},
      {"a letter", {'S'}, ORBA_ST_BAD_FRAME, 0},
      {"a zero byte", {0x00, 0x68, 0x01, 0x01}, ORBA_ST_BAD_FRAME, 0},
  };
  for (const Case& c : cases) {
    // A value no row expects: the call must set the size to 0 even when it finds no frame.
    uint32_t size = 99;
    EXPECT_EQ(TapStreamFrameFind(c.In.data(), static_cast<uint32_t>(c.In.size()), &size), c.St) << c.Name;
    EXPECT_EQ(size, c.Size) << c.Name;
  }
}

TEST(TapStream, UnexpectedBytesAreShownAsQuotedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1\r\n", "\"SSH-2.0-OpenSSH_9.2p1\\r\\n\""},
      {std::string("h\xf5\x00\t\"\\", 6), "\"h\\xf5\\x00\\t\\\"\\\\\""},
      {"", "\"\""},
      {std::string(kTapStreamShownMax, 'a'), "\"" + std::string(kTapStreamShownMax, 'a') + "\""},
      {std::string(kTapStreamShownMax + 1, 'a'), "\"" + std::string(kTapStreamShownMax, 'a') + "\"..."},
  };
  // Text of exactly kTapStreamShownMax bytes is shown whole; one byte more is cut, with the dots
  // outside the closing quote. The second row passes its length, 6, because a zero byte inside
  // would otherwise end the string.
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(TapStreamBytesText(reinterpret_cast<const uint8_t*>(in.data()), static_cast<uint32_t>(in.size())), out);
  }
}

}  // namespace
