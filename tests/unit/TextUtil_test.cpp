// TextUtil_test.cpp -- bounded copies, strlcpy/strlcat, blank skipping, number reading, UTF-8 conversion.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "platform/TextUtil.h"

namespace {

using tarmo_test::LogCaptureTest;

// Adds nothing of its own to LogCaptureTest; the copy tests need it for Lines() and LogClear(),
// since what gets logged is part of what they check.
class BoundedCopyTest : public LogCaptureTest {};

using CopyFn = StatusCode (*)(void*, size_t, const void*, size_t);

// Both copies share one signature, so every test can run over the same table. CallText is the
// inner call named in the log, and ZeroesOnRefusal marks the one difference in behaviour.
struct CopyOp {
  const char* Name;
  const char* CallText;
  CopyFn Fn;
  bool ZeroesOnRefusal;
};

const CopyOp kCopyOps[] = {
    {"ORBAOsMemcpy_s()", "memcpy_s()", ORBAOsMemcpy_s, true},
    {"ORBAOsMemmove_s()", "memmove_s()", ORBAOsMemmove_s, false},
};

// A count of zero is accepted before the pointers or the size are looked at, and it logs nothing.
TEST_F(BoundedCopyTest, CountZeroSucceedsWhateverThePointers) {
  for (const CopyOp& op : kCopyOps) {
    EXPECT_EQ(op.Fn(nullptr, 0, nullptr, 0), ORBA_ST_OK) << op.Name;
  }
  EXPECT_TRUE(Lines().empty());
}

TEST_F(BoundedCopyTest, CopiesWithinBounds) {
  for (const CopyOp& op : kCopyOps) {
    char dst[8] = "xxxxxxx";
    // The count equals the destination size, which is the largest that is allowed. No byte is left
    // for a terminator, so the result is compared with memcmp.
    EXPECT_EQ(op.Fn(dst, sizeof dst, "abcdefgh", 8), ORBA_ST_OK) << op.Name;
    EXPECT_EQ(std::memcmp(dst, "abcdefgh", 8), 0);
  }
  EXPECT_TRUE(Lines().empty());
}

TEST_F(BoundedCopyTest, RefusalsLogTwoErrorLines) {
  // Nine digits and the terminator make ten bytes, two more than the destination size in the
  // table.
  const char src[10] = "123456789";
  struct Case {
    bool NullDst;
    bool NullSrc;
    size_t DstSize;
    StatusCode Result;
    const char* Errno;
    const char* Detail;
  };
  // The rows with a null pointer are too large as well, yet expect INVALID, so the null check has
  // to come before the size check.
  const Case cases[] = {
      {false, false, 8, ORBA_ST_NO_SPACE, "Win32 Unix-compatible error: 34|ERANGE", "dst buffer too small"},
      {false, true, 8, ORBA_ST_INVALID, "Win32 Unix-compatible error: 22|EINVAL", "dst or src is NULL"},
      {true, false, 8, ORBA_ST_INVALID, "Win32 Unix-compatible error: 22|EINVAL", "dst or src is NULL"},
  };
  for (const CopyOp& op : kCopyOps) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(op.Name) + " " + c.Detail);
      LogClear();
      char dst[8];
      // A known fill shows whether a refused copy touched the destination.
      std::memset(dst, 'q', sizeof dst);
      EXPECT_EQ(op.Fn(c.NullDst ? nullptr : dst, c.DstSize, c.NullSrc ? nullptr : src, 10), c.Result);
      for (char ch : dst) {
        // A refused memcpy_s clears the whole destination, and a refused memmove_s leaves it
        // alone. Where the destination is passed as null the local buffer must keep its fill.
        EXPECT_EQ(ch, (op.ZeroesOnRefusal && !c.NullDst) ? '\0' : 'q');
      }
      auto lines = Lines();
      // Stops here on a wrong count, because the two lines are indexed next: the first names the
      // failed call and its error, the second the cause.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].Message, std::string(op.Name) + ": " + op.CallText + " failed; " + c.Errno);
      EXPECT_EQ(lines[1].Message, std::string(op.Name) + ": " + c.Detail);
      for (const auto& l : lines) {
        EXPECT_EQ(l.Label, "*ERROR*");
        EXPECT_EQ(l.Module, "ORBAOsIx");
      }
    }
  }
}

TEST_F(BoundedCopyTest, MemmoveHandlesOverlap) {
  char buf[12] = "abcdefghij";
  // The destination overlaps the source from above, so a plain forward copy would overwrite c to h
  // before reading them.
  ASSERT_EQ(ORBAOsMemmove_s(buf + 2, sizeof buf - 2, buf, 8), ORBA_ST_OK);
  EXPECT_STREQ(buf, "ababcdefgh");
  // Now the destination lies below the source. Only eight bytes move and the old g and h stay
  // behind them, hence the comparison of just the first eight.
  ASSERT_EQ(ORBAOsMemmove_s(buf, sizeof buf, buf + 2, 8), ORBA_ST_OK);
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
}

TEST(ORBAOsStrl, Strlcpy) {
  char dst[8];
  std::memset(dst, '#', sizeof dst);
  // The result is the full source length, 6, even though only three characters and the terminator
  // fit; a result not below the size tells the caller that text was cut.
  EXPECT_EQ(ORBAOsStrlcpy(dst, "abcdef", 4), 6u);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(dst[4], '#');

  std::memset(dst, '#', sizeof dst);
  // With size 0 not even a terminator is written, but the length is still returned.
  EXPECT_EQ(ORBAOsStrlcpy(dst, "abcdef", 0), 6u);
  EXPECT_EQ(dst[0], '#');

  EXPECT_EQ(ORBAOsStrlcpy(dst, "abc", sizeof dst), 3u);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(ORBAOsStrlcpy(dst, "", sizeof dst), 0u);
  EXPECT_STREQ(dst, "");
}

TEST(ORBAOsStrl, Strlcat) {
  struct Case {
    const char* Before;
    const char* Src;
    size_t Size;
    const char* After;
    size_t Result;
  };
  // The result is the length the joined text would have needed: "ab" and "cdefgh" give 8, while
  // size 6 keeps only "abcde".
  const Case cases[] = {
      {"ab", "cd", 8, "abcd", 4},
      {"ab", "cdefgh", 6, "abcde", 8},
      {"abcde", "x", 6, "abcde", 6},
      {"", "xyz", 3, "xy", 3},
      {"ab", "", 3, "ab", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.After);
    char dst[16];
    std::memset(dst, '#', sizeof dst);
    std::strcpy(dst, c.Before);
    EXPECT_EQ(ORBAOsStrlcat(dst, c.Src, c.Size), c.Result);
    EXPECT_STREQ(dst, c.After);
  }
  // No terminator within size: nothing changes.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  // Without a terminator the destination counts as size characters long, so the results are 4 + 2
  // = 6 here and 0 + 2 = 2 for size 0.
  EXPECT_EQ(ORBAOsStrlcat(unterminated, "xy", 4), 6u);
  EXPECT_EQ(std::memcmp(unterminated, "abcd", 4), 0);
  EXPECT_EQ(ORBAOsStrlcat(unterminated, "xy", 0), 2u);
}

TEST(ORBAOsString, WhitespaceSkip) {
  struct Case {
    const char* Text;
    bool Found;
    size_t StopsAt;
  };
  const Case cases[] = {
      {" \t 8n1", true, 3},
      {"   ", false, 3},
      {"", false, 0},
      {"x", true, 0},
      {"\n x", true, 0},  // only spaces and tabs are blanks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const char* cursor = c.Text;
    const char* end = c.Text + std::strlen(c.Text);
    // True means that something other than a blank was found before the end. The cursor moves past
    // the blanks in both cases, and reaches the end when there is nothing else.
    EXPECT_EQ(ORBAOsStringWhitespaceSkip(&cursor, end), c.Found);
    EXPECT_EQ(static_cast<size_t>(cursor - c.Text), c.StopsAt);
  }
  // The end bounds the skip even where the text goes on.
  const char* text = "  x";
  const char* cursor = text;
  // The x sits exactly at the end pointer, which is exclusive, so it must not be seen.
  EXPECT_FALSE(ORBAOsStringWhitespaceSkip(&cursor, text + 2));
  EXPECT_EQ(cursor, text + 2);
}

TEST(ORBAOsString, LongConv) {
  struct Case {
    const char* Text;
    int Base;
    StatusCode Result;
    int32_t Value;      // expected when the value is stored
    size_t CursorAfter; // offset into Text
  };
  // Three outcomes: a number is stored and the cursor stops after its last valid digit; an
  // overflow stores the nearest 32-bit limit and still passes all the digits; a syntax or base
  // error changes neither value nor cursor, even after leading blanks. In base 2, "1012" stops at
  // the 2 and gives 5. Bases run from 2 to 36, and 0 does not mean automatic detection.
  const Case cases[] = {
      {"1793,", 10, ORBA_ST_OK, 1793, 4},
      {"x1", 10, ORBA_ST_SYNTAX, -7, 0},
      {"", 10, ORBA_ST_SYNTAX, -7, 0},
      {"  -", 10, ORBA_ST_SYNTAX, -7, 0},
      {"99999999999", 10, ORBA_ST_INVALID, INT32_MAX, 11},
      {"-99999999999", 10, ORBA_ST_INVALID, INT32_MIN, 12},
      {"2147483648", 10, ORBA_ST_INVALID, INT32_MAX, 10},
      {"2147483647", 10, ORBA_ST_OK, INT32_MAX, 10},
      {"-2147483648", 10, ORBA_ST_OK, INT32_MIN, 11},
      {"-2147483649", 10, ORBA_ST_INVALID, INT32_MIN, 11},
      {"99999999999999999999999", 10, ORBA_ST_INVALID, INT32_MAX, 23},
      {" \t+42abc", 10, ORBA_ST_OK, 42, 5},
      {"ff:", 16, ORBA_ST_OK, 255, 2},
      {"0x1F", 16, ORBA_ST_OK, 31, 4},
      {"z", 36, ORBA_ST_OK, 35, 1},
      {"1012", 2, ORBA_ST_OK, 5, 3},
      {"12", 1, ORBA_ST_BAD_PARAMETER, -7, 0},
      {"12", 0, ORBA_ST_BAD_PARAMETER, -7, 0},
      {"12", 37, ORBA_ST_BAD_PARAMETER, -7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + " base " + std::to_string(c.Base));
    // Not a result of any row that stores a number, so finding -7 afterwards proves that nothing
    // was stored.
    int32_t value = -7;
    const char* cursor = c.Text;
    EXPECT_EQ(ORBAOsStringLongConv(&value, &cursor, c.Base), c.Result);
    EXPECT_EQ(value, c.Value);
    EXPECT_EQ(static_cast<size_t>(cursor - c.Text), c.CursorAfter);
  }
}

TEST(ORBAOsString, WcharToUtf8) {
  struct Case {
    std::u16string Text;
    size_t Capacity;
    StatusCode Result;
    std::vector<uint8_t> Bytes;  // with the NUL when the result is 0
  };
  // The capacity includes the terminator, so the two bytes of U+00E9 need 3. The long row sits on
  // the length limits: one byte up to 7F, two up to 7FF, three above. U+1F600 is the pair D83D
  // DE00, and each half becomes three bytes.
  const Case cases[] = {
      {u"\u00e9", 3, ORBA_ST_OK, {0xC3, 0xA9, 0x00}},
      {u"\u00e9", 2, ORBA_ST_NO_SPACE, {}},
      {u"A", 2, ORBA_ST_OK, {0x41, 0x00}},
      {u"A", 1, ORBA_ST_NO_SPACE, {}},
      {u"", 1, ORBA_ST_OK, {0x00}},
      {u"", 0, ORBA_ST_NO_SPACE, {}},
      {u"\u007f\u0080\u07ff\u0800\uffff", 16, ORBA_ST_OK,
       {0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF, 0x00}},
      {u"\u20ac", 3, ORBA_ST_NO_SPACE, {}},
      {u"\u20ac", 4, ORBA_ST_OK, {0xE2, 0x82, 0xAC, 0x00}},
      // A surrogate pair is two units, each converted by itself.
      {u"\U0001F600", 7, ORBA_ST_OK, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Capacity);
    // Four bytes beyond the capacity act as a guard area, which must still hold the fill after the
    // call.
    std::vector<char> dst(c.Capacity + 4, '#');
    EXPECT_EQ(ORBAOsWcharToUtf8(dst.data(), c.Text.c_str(), c.Capacity), c.Result);
    // After NO_SPACE the bytes within the capacity are not checked, so callers cannot count on
    // them.
    if (c.Result == ORBA_ST_OK) {
      ASSERT_LE(c.Bytes.size(), dst.size());
      for (size_t i = 0; i < c.Bytes.size(); ++i) {
        EXPECT_EQ(static_cast<uint8_t>(dst[i]), c.Bytes[i]) << "byte " << i;
      }
    }
    // Nothing is written at or beyond the capacity.
    for (size_t i = c.Capacity; i < dst.size(); ++i) {
      EXPECT_EQ(dst[i], '#') << "byte " << i;
    }
  }
}

}  // namespace
