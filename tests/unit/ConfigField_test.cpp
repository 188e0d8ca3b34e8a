// ConfigField_test.cpp -- the bounded field scan of the configuration parsers: bounds, stops and copies.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "media/ConfigField.h"

namespace {

// Checks a scanner that copies characters into a fixed buffer while a predicate accepts them, and
// reports why it stopped, how many it took and where to go on. This predicate makes the colon the
// delimiter. The table walks the edges of the bound, and a second test shows that the end pointer
// counts, not a terminator.
bool NotColon(char c) { return c != ':'; }

struct ScanCase {
  const char* Name;
  std::string Text;  // may hold a NUL
  // Counts characters without the terminator, so the destination needs one more byte than this.
  size_t Bound;
  ConfigFieldStop Stop;
  std::string Field;  // what the destination holds afterwards
};

// A field that fills the bound is still good if the delimiter or the end follows: "abcd:" with
// bound 4 stops at the delimiter, while "abcde" is too long.
TEST(TARMOConfigFieldScan, StopsAtDelimiterEndNulOrBound) {
  const ScanCase cases[] = {
      {"bound exactly reached, then the delimiter", "abcd:x", 4, ConfigFieldStop::Delimiter, "abcd"},
      {"bound exactly reached, then the end", "abcd", 4, ConfigFieldStop::TextEnd, "abcd"},
      {"bound exactly reached, then a NUL", std::string("abcd\0e", 6), 4, ConfigFieldStop::TextEnd, "abcd"},
      {"one over the bound", "abcde:x", 4, ConfigFieldStop::TooLong, "abcd"},
      {"one over the bound, then the end", "abcde", 4, ConfigFieldStop::TooLong, "abcd"},
      {"empty field before the delimiter", ":x", 4, ConfigFieldStop::Delimiter, ""},
      {"empty text", "", 4, ConfigFieldStop::TextEnd, ""},
      {"no delimiter before the end", "ab", 4, ConfigFieldStop::TextEnd, "ab"},
      {"a NUL ends the field before the delimiter", std::string("a\0:", 3), 4, ConfigFieldStop::TextEnd, "a"},
      {"bound zero takes nothing", "a:", 0, ConfigFieldStop::TooLong, ""},
      {"bound zero, delimiter first", ":a", 0, ConfigFieldStop::Delimiter, ""},
  };
  for (const ScanCase& c : cases) {
    std::array<char, 8> dst;
    // The filler makes any byte the scan writes visible.
    dst.fill('x');
    const char* text = c.Text.data();
    const ConfigField f = TARMOConfigFieldScan(text, text + c.Text.size(), NotColon, dst.data(), c.Bound);
    EXPECT_EQ(f.Stop, c.Stop) << c.Name;
    EXPECT_EQ(f.Length, c.Field.size()) << c.Name;
    EXPECT_EQ(f.Next, text + c.Field.size()) << c.Name;
    EXPECT_EQ(std::string(dst.data()), c.Field) << c.Name;
    // With bound 4 the characters take 0 to 3 and the terminator at most 4, so index 5 must still
    // hold the filler.
    EXPECT_EQ(dst[c.Bound + 1], 'x') << c.Name << ": nothing past bound + 1 is written";
  }
}

TEST(TARMOConfigFieldScan, EndsAtItsLengthNotAtTheTextsNul) {
  const char text[] = "abc:";
  std::array<char, 8> dst{};
  // The end lies after "ab", so neither the "c" nor the colon may be looked at.
  const ConfigField f = TARMOConfigFieldScan(text, text + 2, NotColon, dst.data(), 4);
  EXPECT_EQ(f.Stop, ConfigFieldStop::TextEnd);
  EXPECT_EQ(f.Next, text + 2);
  EXPECT_STREQ(dst.data(), "ab");
}

}  // namespace
