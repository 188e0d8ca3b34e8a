// StrBuf_test.cpp -- bounded appends, their overflow reports, status and error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "platform/ErrorNames.h"
#include "platform/StrBuf.h"

namespace {

using tarmo_test::LogCaptureTest;

// A buffer of the given capacity prefilled with text; the byte after the
// storage is a guard that no operation may touch.
struct TestBuf {
  // The storage holds the text, its terminator and the guard, hence size + 2. With size 4, indices
  // 0 to 3 take text, 4 the terminator of a full buffer and 5 the guard. Buf.Storage points into
  // the vector, so a copied TestBuf would still write to the original's bytes.
  explicit TestBuf(uint32_t size, const char* text = "") : Storage(size + 2, '#') {
    Buf = {size, 0, Storage.data()};
    // Reset puts terminators into the '#' filling before text is appended. The prefill goes
    // through the ordinary append, so a text longer than size is cut and logs a warning that the
    // test would then count.
    ORBAStrBufReset(&Buf);
    ORBAStrBufCStrCat(&Buf, text);
  }
  // Built from Len and not from the terminator, so NUL bytes inside the text stay in the
  // comparison.
  std::string Text() const { return std::string(Buf.Storage, Buf.Len); }
  // Len may equal Size here; index Size is still inside the storage, because it is the place kept
  // for the terminator.
  bool Terminated() const { return Buf.Storage[Buf.Len] == '\0'; }
  // Index Size + 1 is one past the terminator's last possible place, so a write that runs over by
  // a single byte shows up here.
  bool GuardIntact() const { return Storage[Buf.Size + 1] == '#'; }
  std::vector<char> Storage;
  StrBuf Buf;
};

// Lines(), Messages(), CountMessage() and LogClear() come from the base fixture. They see the
// buffer's reports because the log's own reporter stays installed unless a test replaces it.
class StrBufTest : public LogCaptureTest {};

// The storage starts as all 'x' and Len as a stale 3, so the zeros at index 0 and at index Size,
// as well as the zero length, can only come from the reset.
TEST_F(StrBufTest, ResetEmptiesAndTerminatesBothEnds) {
  std::vector<char> storage(6, 'x');
  StrBuf b{5, 3, storage.data()};
  ORBAStrBufReset(&b);
  EXPECT_EQ(b.Len, 0u);
  EXPECT_EQ(storage[0], '\0');
  EXPECT_EQ(storage[5], '\0');
}

// Two of the eight places are free, so "12" is kept and "345" dropped. The report gives the length
// the text would have needed, 6 + 5 = 11, not the number of characters lost.
TEST_F(StrBufTest, CStrCatWLenTruncatesAndReports) {
  TestBuf t(8, "abcdef");
  ORBAStrBufCStrCatWLen(&t.Buf, "12345", 5);
  EXPECT_EQ(t.Text(), "abcdef12");
  EXPECT_EQ(t.Buf.Len, 8u);
  EXPECT_TRUE(t.Terminated());
  EXPECT_TRUE(t.GuardIntact());
  // An assertion that ends the test, because the next lines index the first entry and would read
  // past the end of an empty list.
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].Label, "WARNING");
  EXPECT_EQ(Lines()[0].Module, "ORBAStrBuf");
  EXPECT_EQ(Lines()[0].Message, "ORBAStrBufCStrCatWLen(): Overflow: Size=8, requested=11; truncated");
}

// What a stand-in reporter received.
struct Report {
  uint32_t Level;
  std::string Module;
  std::string Text;
};
// Global because the reporter is a plain function whose parameters include no context pointer to
// hand it a list.
std::vector<Report> gReports;

// Formats at once, since the argument list is valid only during the call. A message of 200
// characters or more would be stored cut to 199, so expected texts have to stay shorter than that.
void ReportCollect(uint32_t level, const char* module, uint32_t /*line*/, const char* format, va_list args) {
  char text[200];
  std::vsnprintf(text, sizeof text, format, args);
  gReports.push_back({level, module, text});
}

// Collects the buffer's reports for one scope, then puts the log's reporter back.
struct ReporterGuard {
  // Setting a reporter returns the one that was active, which is what the destructor needs.
  // Restoring in the destructor also covers a failed ASSERT and a test that has meanwhile set the
  // reporter to null.
  ReporterGuard() : Saved(ORBAStrBufReporterSet(&ReportCollect)) { gReports.clear(); }
  ~ReporterGuard() { ORBAStrBufReporterSet(Saved); }
  ReporterGuard(const ReporterGuard&) = delete;
  ReporterGuard& operator=(const ReporterGuard&) = delete;
  ORBAStrBufReporter Saved;
};

// The buffer is full from the start, so both appends overflow. Only the first finds a reporter,
// which leaves exactly one entry in gReports, and the log gets nothing because its reporter is
// detached for the whole test.
TEST_F(StrBufTest, ReportsGoToTheInstalledReporterOnly) {
  ReporterGuard guard;
  ASSERT_NE(guard.Saved, nullptr) << "the log installs its reporter before main";
  TestBuf t(4, "abcd");
  ORBAStrBufCharCat(&t.Buf, 'x');
  // This expectation also does the work: the call inside it removes the collector, and its return
  // value proves that the collector was the active reporter until now.
  EXPECT_EQ(ORBAStrBufReporterSet(nullptr), &ReportCollect);
  ORBAStrBufCharCat(&t.Buf, 'y');  // no reporter: nothing reported
  EXPECT_EQ(t.Text(), "abcd");
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_EQ(gReports[0].Level, static_cast<uint32_t>(ORBA_LOG_WARNING));
  EXPECT_EQ(gReports[0].Module, "ORBAStrBuf");
  EXPECT_EQ(gReports[0].Text, "ORBAStrBufCharCat(): Overflow: Size=4, requested=5; aborted");
  EXPECT_TRUE(Lines().empty()) << "the buffer itself never writes a log line";
}

// With no place free the result is the old text, yet the report still says "truncated", with 4 + 2
// = 6 requested. It carries the name of ORBAStrBufCStrCatWLen() although the test calls
// ORBAStrBufCStrCat(), so a search by caller name would miss it.
TEST_F(StrBufTest, AppendToFullBufferChangesNothing) {
  TestBuf t(4, "abcd");
  ORBAStrBufCStrCat(&t.Buf, "xy");
  EXPECT_EQ(t.Text(), "abcd");
  EXPECT_TRUE(t.Terminated());
  EXPECT_TRUE(t.GuardIntact());
  EXPECT_EQ(CountMessage("ORBAStrBufCStrCatWLen(): Overflow: Size=4, requested=6; truncated", "WARNING"), 1u);
}

// The count decides how much is copied, not a NUL: 1 + 3 gives length 4. The expected string also
// needs its explicit length, as a plain C string would end after "ab". A count of zero leaves
// length and log alone even though the source has text.
TEST_F(StrBufTest, CStrCatWLenCopiesNulAndZeroCountIsSilent) {
  TestBuf t(10, "a");
  ORBAStrBufCStrCatWLen(&t.Buf, "b\0c", 3);
  EXPECT_EQ(t.Buf.Len, 4u);
  EXPECT_EQ(t.Text(), std::string("ab\0c", 4));
  ORBAStrBufCStrCatWLen(&t.Buf, "zzz", 0);
  EXPECT_EQ(t.Buf.Len, 4u);
  EXPECT_TRUE(Lines().empty());
}

// Without the reset, "new" would land behind "old text" and overflow the ten places. The copy
// between buffers goes by length and keeps all three bytes, while the C string view of the same
// content ends at the inner NUL.
TEST_F(StrBufTest, CopiesResetFirst) {
  TestBuf t(10, "old text");
  ORBAStrBufCStrCpy(&t.Buf, "new");
  EXPECT_EQ(t.Text(), "new");
  TestBuf src(10);
  ORBAStrBufCStrCatWLen(&src.Buf, "x\0y", 3);  // holds a NUL inside
  ORBAStrBufStrBufCpy(&t.Buf, &src.Buf);
  EXPECT_EQ(t.Text(), std::string("x\0y", 3));
  EXPECT_STREQ(ORBAStrBufCStr(&t.Buf), "x");
}

// The third character fills the buffer exactly and must not be reported; only the step from 3 to 4
// is an overflow. A single character is kept or refused as a whole, so its report ends in
// "aborted" and not "truncated".
TEST_F(StrBufTest, CharCatAppendsRefusesNulAndAbortsWhenFull) {
  TestBuf t(3, "ab");
  ORBAStrBufCharCat(&t.Buf, 'c');
  EXPECT_EQ(t.Text(), "abc");
  EXPECT_TRUE(Lines().empty());

  // The buffer is already full here, but the report is about the NUL and not about an overflow, so
  // the NUL check has to come before the space check.
  ORBAStrBufCharCat(&t.Buf, '\0');
  EXPECT_EQ(t.Text(), "abc");
  ORBAStrBufCharCat(&t.Buf, 'd');
  EXPECT_EQ(t.Text(), "abc");
  EXPECT_TRUE(t.Terminated());
  EXPECT_TRUE(t.GuardIntact());
  // Comparing the whole list also fixes the order of the reports and rules out extra ones. The
  // doubled backslash in the source stands for one in the message, which shows the two characters
  // \0.
  std::vector<std::string> expected = {
      "ORBAStrBufCharCat(): '\\0' concatenated, is null operation",
      "ORBAStrBufCharCat(): Overflow: Size=3, requested=4; aborted",
  };
  EXPECT_EQ(Messages(), expected);
  for (const auto& l : Lines()) {
    EXPECT_EQ(l.Label, "WARNING");
  }
}

// The second call asks for 4 + 5 = 9 places and gets the two that remain. The last call adds zero
// spaces to a full buffer and must stay silent, which the single expected message proves.
TEST_F(StrBufTest, SpacesCatFillsAndTruncates) {
  TestBuf t(6, "ab");
  ORBAStrBufSpacesCat(&t.Buf, 2);
  EXPECT_EQ(t.Text(), "ab  ");
  ORBAStrBufSpacesCat(&t.Buf, 5);
  EXPECT_EQ(t.Text(), "ab    ");
  EXPECT_TRUE(t.GuardIntact());
  ORBAStrBufSpacesCat(&t.Buf, 0);
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"ORBAStrBufSpacesCat(): Overflow: Size=6, requested=9; truncated"});
}

// Newline, carriage return and tab have short escapes; other control bytes, 0x7f and everything
// from 0x80 up become \x with two lower-case hex digits. UTF-8 is therefore escaped byte by byte.
// Quotes and backslashes pass unchanged, so escaped output can't be turned back into the input
// without doubt.
TEST_F(StrBufTest, EscapedCatShowsControlAndHighBytes) {
  struct Case {
    std::string In;
    std::string Out;
  };
  const Case cases[] = {
      {"srl:ttyS0,9600,8n1", "srl:ttyS0,9600,8n1"},  // printable text unchanged
      {" ~!\"\\'", " ~!\"\\'"},
      {"a\nb", "a\\nb"},
      {"\r\t", "\\r\\t"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("x\0y", 3), "x\\x00y"},
      {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
      {"\xc3\xa9", "\\xc3\\xa9"},
      {"\x01\x1f ", "\\x01\\x1f "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Out);
    // The "<" in front shows that the function appends instead of starting over. Forty places hold
    // the longest row with room to spare, so no row may log anything.
    TestBuf t(40, "<");
    ORBAStrBufEscapedCat(&t.Buf, c.In.data(), c.In.size());
    EXPECT_EQ(t.Text(), "<" + c.Out);
    EXPECT_TRUE(t.Terminated());
    EXPECT_TRUE(t.GuardIntact());
  }
  EXPECT_TRUE(Lines().empty());
  static_assert(ORBAStrBufEscapedSize(3) == 12, "the widest escape has four characters");
}

// After "abc" three places are free, but \x1b takes four characters, 3 + 4 = 7. The escape is left
// out whole and the three places stay unused, so a reader never meets half an escape that looks
// like plain text.
TEST_F(StrBufTest, EscapedCatNeverCutsAnEscape) {
  TestBuf t(6, "ab");
  ORBAStrBufEscapedCat(&t.Buf, "c\x1b", 2);  // c fits, \x1b needs four more
  EXPECT_EQ(t.Text(), "abc");
  EXPECT_TRUE(t.Terminated());
  EXPECT_TRUE(t.GuardIntact());
  EXPECT_EQ(CountMessage("ORBAStrBufEscapedCat(): Overflow: Size=6, requested=7; truncated", "WARNING"), 1u);

  // Unlike the Cat function, the CStr variant starts from an empty buffer: "old" is gone, and two
  // newlines give 4 characters.
  TestBuf u(8, "old");
  EXPECT_STREQ(ORBAStrBufEscapedCStr(&u.Buf, "\n\n"), "\\n\\n");
  EXPECT_EQ(u.Buf.Len, 4u);
}

// A signed value is written as a sign through ORBAStrBufCharCat() and then its magnitude through
// ORBAStrBufUDecCat(), which explains the names in the warnings. For -12345 in three places the
// sign fits, the digits ask for 1 + 5 = 6, and "-12" remains. INT32_MIN is the edge case, as its
// magnitude, 2147483648, doesn't fit an int32_t.
TEST_F(StrBufTest, DecimalNumbers) {
  struct Case {
    uint32_t Size;
    const char* Before;
    bool Unsigned;  // through ORBAStrBufUDecCat, else ORBAStrBufDecCat
    // Wide enough for both the full uint32_t and the full int32_t range; the loop casts it to the
    // type of the function under test.
    int64_t Value;
    const char* After;
    const char* Warning;  // null: nothing logged
  };
  const Case cases[] = {
      {20, "", true, 0, "0", nullptr},
      {20, "", true, 4294967295LL, "4294967295", nullptr},
      {10, "", true, 4294967295LL, "4294967295", nullptr},
      {6, "abc", true, 123456, "abc123", "ORBAStrBufUDecCat(): Overflow: Size=6, requested=9; truncated"},
      {20, "", false, -1403, "-1403", nullptr},
      {20, "", false, INT32_MIN, "-2147483648", nullptr},
      {20, "", false, INT32_MAX, "2147483647", nullptr},
      {20, "", false, 0, "0", nullptr},
      {20, "", false, -1, "-1", nullptr},
      {3, "", false, -12345, "-12", "ORBAStrBufUDecCat(): Overflow: Size=3, requested=6; truncated"},
      {2, "ab", false, -5, "ab", "ORBAStrBufCharCat(): Overflow: Size=2, requested=3; aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.After);
    // Log lines pile up over the whole test, so each row starts clean. Clearing before the buffer
    // is built also lets a prefill that doesn't fit show up as an unexpected warning.
    LogClear();
    TestBuf t(c.Size, c.Before);
    if (c.Unsigned) {
      ORBAStrBufUDecCat(&t.Buf, static_cast<uint32_t>(c.Value));
    } else {
      ORBAStrBufDecCat(&t.Buf, static_cast<int32_t>(c.Value));
    }
    EXPECT_EQ(t.Text(), c.After);
    EXPECT_TRUE(t.Terminated());
    EXPECT_TRUE(t.GuardIntact());
    if (c.Warning == nullptr) {
      EXPECT_TRUE(Lines().empty());
    } else {
      // Counts the one expected warning and tolerates others beside it, unlike the hex and padding
      // tests, which compare the complete list.
      EXPECT_EQ(CountMessage(c.Warning, "WARNING"), 1u);
    }
  }
}

// The first value is the largest 64-bit number, 20 digits, so the test expects a size_t of that
// width. The second asks for 2 + 5 = 7 places and keeps the leading digits. Its report bears this
// function's own name, not that of the 32-bit decimal function.
TEST_F(StrBufTest, Size_tCatRendersWideValuesAndReportsDirectly) {
  TestBuf t(30);
  ORBAStrBufSize_tCat(&t.Buf, static_cast<size_t>(18446744073709551615ULL));
  EXPECT_EQ(t.Text(), "18446744073709551615");
  TestBuf small(4, "ab");
  ORBAStrBufSize_tCat(&small.Buf, 98765);
  EXPECT_EQ(small.Text(), "ab98");
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"ORBAStrBufSize_tCat(): Overflow: Size=4, requested=7; truncated"});
}

// Digits is a fixed width, and there are two ways to lose digits. A width too small drops the high
// ones, so 0x1234 in two digits is "34"; a buffer too small drops the low ones, so 0xabcd behind
// "xy" in four places leaves "xyab". Widths above eight are filled with zeros, and a width of zero
// adds nothing.
TEST_F(StrBufTest, HexDigits) {
  struct Case {
    uint32_t Size;
    const char* Before;
    uint32_t Value;
    uint32_t Digits;
    const char* After;
    const char* Warning;
  };
  const Case cases[] = {
      {20, "", 0x1234, 2, "34", nullptr},
      {20, "", 0x1234, 8, "00001234", nullptr},
      {20, "", 255, 4, "00ff", nullptr},
      {20, "", 0xDEADBEEF, 8, "deadbeef", nullptr},
      {20, "", 0xDEADBEEF, 10, "00deadbeef", nullptr},
      {20, "x", 0xABC, 0, "x", nullptr},
      {4, "xy", 0xabcd, 4, "xyab", "ORBAStrBufHexCat(): Overflow: Size=4, requested=6; truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.After);
    LogClear();
    TestBuf t(c.Size, c.Before);
    ORBAStrBufHexCat(&t.Buf, c.Value, c.Digits);
    EXPECT_EQ(t.Text(), c.After);
    EXPECT_TRUE(t.Terminated());
    EXPECT_TRUE(t.GuardIntact());
    if (c.Warning == nullptr) {
      EXPECT_TRUE(Lines().empty());
    } else {
      EXPECT_EQ(Messages(), std::vector<std::string>{c.Warning});
    }
  }
}

// The value is padded to eight hex digits behind "0x", so a small address keeps the same width as
// a large 32-bit one.
TEST_F(StrBufTest, PointerCat) {
  TestBuf t(20);
  ORBAStrBufPointerCat(&t.Buf, 0xabcd);
  EXPECT_EQ(t.Text(), "0x0000abcd");
}

// Width is the wanted length of the whole text, not the number of fill characters, and the fill
// goes in front of everything already in the buffer. Text that is long enough stays as it is. When
// space runs out the fill is shortened and the text kept: "ab" padded to 8 in five places gets
// three dashes instead of six.
TEST_F(StrBufTest, LeftPad) {
  struct Case {
    uint32_t Size;
    const char* Before;
    uint32_t Width;
    char Fill;
    const char* After;
    const char* Warning;
  };
  const Case cases[] = {
      {10, "0", 2, '0', "00", nullptr},
      {10, "abc", 2, ' ', "abc", nullptr},
      {10, "abc", 3, ' ', "abc", nullptr},
      {10, "", 3, '*', "***", nullptr},
      {10, "7", 4, ' ', "   7", nullptr},
      {5, "ab", 8, '-', "---ab", "ORBAStrBufLeftPad(): Overflow: Size=5, requested=8; truncated"},
      // A full buffer padded beyond its size reports and stays as it was.
      {2, "ab", 8, '-', "ab", "ORBAStrBufLeftPad(): Overflow: Size=2, requested=8; truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.After);
    LogClear();
    TestBuf t(c.Size, c.Before);
    ORBAStrBufLeftPad(&t.Buf, c.Width, c.Fill);
    EXPECT_EQ(t.Text(), c.After);
    EXPECT_TRUE(t.Terminated());
    EXPECT_TRUE(t.GuardIntact());
    if (c.Warning != nullptr) {
      EXPECT_EQ(Messages(), std::vector<std::string>{c.Warning});
    } else {
      EXPECT_TRUE(Lines().empty());
    }
  }
}

// n bytes take 5n - 1 characters, and the mark " ..." takes 4. If all bytes fit, there is no mark:
// 3 bytes need exactly 14. Otherwise (free - 4) / 5 bytes are shown, but at least one. With 8 free
// the division gives 0, yet "0x01 ..." fits; with 7 free the mark loses a dot; with 6 free the
// call is refused and the buffer stays empty. No bytes means no output and no error, however
// little room there is.
TEST_F(StrBufTest, BffrBeginCat) {
  // The bytes not listed are zero; the array is this long so that the row asking for 100 bytes
  // stays inside it.
  const uint8_t bytes[100] = {0x01, 0x02, 0x03, 0xab, 0xff};
  struct Case {
    uint32_t FreeChars;
    size_t Count;
    const char* After;
    const char* Message;  // the one line logged, or null
    const char* Label;
  };
  const Case cases[] = {
      {20, 3, "0x01 0x02 0x03", nullptr, nullptr},
      {20, 100, "0x01 0x02 0x03 ...", nullptr, nullptr},
      {14, 3, "0x01 0x02 0x03", nullptr, nullptr},
      {13, 3, "0x01 ...", nullptr, nullptr},  // (13 - 4) / 5 = 1 byte
      {14, 4, "0x01 0x02 ...", nullptr, nullptr},
      {4, 1, "0x01", nullptr, nullptr},
      {8, 2, "0x01 ...", nullptr, nullptr},
      {7, 2, "0x01 ..", "ORBAStrBufCStrCatWLen(): Overflow: Size=7, requested=8; truncated", "WARNING"},
      {6, 2, "", "ORBAStrBufBffrBeginCat(): pStrBuf free size 6 too small", "*ERROR*"},
      {3, 1, "", "ORBAStrBufBffrBeginCat(): pStrBuf free size 3 too small", "*ERROR*"},
      {3, 0, "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.FreeChars) + " free, " + std::to_string(c.Count) + " bytes");
    LogClear();
    // The buffer starts empty, so its capacity is the free space the row talks about.
    TestBuf t(c.FreeChars);
    ORBAStrBufBffrBeginCat(&t.Buf, bytes, c.Count);
    EXPECT_EQ(t.Text(), c.After);
    EXPECT_TRUE(t.GuardIntact());
    if (c.Message == nullptr) {
      EXPECT_TRUE(Lines().empty());
    } else {
      ASSERT_EQ(Lines().size(), 1u);
      EXPECT_EQ(Lines()[0].Message, c.Message);
      EXPECT_EQ(Lines()[0].Label, c.Label);
    }
  }
}

// The space before the existing text counts as used, not as free. All six bytes would need 29
// characters, so three are shown, taking 14 + 4 = 18 of the 22. No separator is put between the
// old text and the first byte.
TEST_F(StrBufTest, BffrBeginCatAfterExistingText) {
  TestBuf t(24, "ab");  // 22 free: (22 - 4) / 5 = 3 bytes
  const uint8_t bytes[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  ORBAStrBufBffrBeginCat(&t.Buf, bytes, 6);
  EXPECT_EQ(t.Text(), "ab0x10 0x20 0x30 ...");
}

// One buffer serves all calls, since each starts its text anew. The returned pointer has to be
// compared before the next call, which overwrites the characters. INT32_MIN is no named status and
// checks the most negative number.
TEST_F(StrBufTest, StatusTexts) {
  StrBufN<80> buf;
  EXPECT_STREQ(ORBAStrBufStatusCStr(&buf.Buf, ORBA_ST_BAD_FRAME), "-1403");
  EXPECT_STREQ(ORBAStrBufStatusCStr(&buf.Buf, static_cast<StatusCode>(INT32_MIN)), "-2147483648");
  EXPECT_STREQ(ORBAStrBufStatusCStr(&buf.Buf, ORBA_ST_OK), "0");
  EXPECT_STREQ(ORBAStrBufStatusCStr(&buf.Buf, ORBA_ST_COMPLETE), "1");
  EXPECT_TRUE(Lines().empty());
}

// Numbers up to 2147483647 are shown in decimal; from 0x80000000 up, where the top bit is set,
// they appear in hex. The bar and the name follow only when the number has a name, so 1460 ends
// after its digits. A number with two names shows both with a slash between them.
TEST_F(StrBufTest, Win32ErrorTexts) {
  struct Case {
    uint32_t Number;
    const char* Text;
  };
  const Case cases[] = {
      {0, "Win32 error: 0|ERROR_SUCCESS"},
      {5, "Win32 error: 5|ERROR_ACCESS_DENIED"},
      {31, "Win32 error: 31|ERROR_GEN_FAILURE"},
      {258, "Win32 error: 258|WAIT_TIMEOUT"},
      {997, "Win32 error: 997|WSA_IO_PENDING"},
      {1460, "Win32 error: 1460"},
      {10054, "Win32 error: 10054|WSAECONNRESET"},
      {11004, "Win32 error: 11004|WSANO_DATA/WSANO_ADDRESS"},
      {0xC0000005u, "Win32 error: 0xc0000005"},
      {0x80070005u, "Win32 error: 0x80070005"},
      {0x80000000u, "Win32 error: 0x80000000"},
      {2147483647u, "Win32 error: 2147483647"},
  };
  StrBufN<80> buf;
  for (const Case& c : cases) {
    EXPECT_STREQ(ORBAStrBufWin32ErrorCStr(&buf.Buf, c.Number), c.Text);
  }
  EXPECT_TRUE(Lines().empty());
}

// The prefix takes 13 characters and the number 5, so in 20 places the bar and one letter of the
// name still fit. The name has 13 letters, hence 19 + 13 = 32 requested.
TEST_F(StrBufTest, Win32ErrorTextCutAtBufferEnd) {
  StrBufN<20> buf;
  EXPECT_STREQ(ORBAStrBufWin32ErrorCStr(&buf.Buf, 10054), "Win32 error: 10054|W");
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"ORBAStrBufCStrCatWLen(): Overflow: Size=20, requested=32; truncated"});

  // No room for the separator: it is left out, and so is the name.
  LogClear();
  // Eighteen places end exactly after the number. The refused bar doesn't stop the function: it
  // still tries the name, which gives a second report with 18 + 13 = 31 requested.
  StrBufN<18> exact;
  EXPECT_STREQ(ORBAStrBufWin32ErrorCStr(&exact.Buf, 10054), "Win32 error: 10054");
  std::vector<std::string> expected = {
      "ORBAStrBufCharCat(): Overflow: Size=18, requested=19; aborted",
      "ORBAStrBufCStrCatWLen(): Overflow: Size=18, requested=31; truncated",
  };
  EXPECT_EQ(Messages(), expected);
}

// Numbers here are taken as the table's own and not translated. One without a name, such as 140, 0
// or a negative one, is shown alone without a bar.
TEST_F(StrBufTest, UnixlikeErrorTexts) {
  struct Case {
    int32_t Number;
    const char* Text;
  };
  const Case cases[] = {
      {22, "Win32 Unix-compatible error: 22|EINVAL"},
      {-1, "Win32 Unix-compatible error: -1"},
      {140, "Win32 Unix-compatible error: 140"},
      {80, "Win32 Unix-compatible error: 80|STRUNCATE"},
      {108, "Win32 Unix-compatible error: 108|ECONNRESET"},
      {0, "Win32 Unix-compatible error: 0"},
  };
  StrBufN<80> buf;
  for (const Case& c : cases) {
    // Needed because this function appends; without it each row would find the text of the one
    // before in front of its own.
    ORBAStrBufReset(&buf.Buf);
    ORBAStrBufUnixlikeErrorCat(&buf.Buf, c.Number);
    EXPECT_STREQ(buf.c_str(), c.Text);
  }
}

// The C runtime's errno values on every platform: the runtime-library number
// of the same name, whatever number the system gives it.
TEST_F(StrBufTest, RuntimeErrorTextsUseTheTablesNumbers) {
  struct Case {
    int Errno;
    const char* Text;
  };
  // The left column uses the system's macros, so its numbers differ between platforms while the
  // text must not. On Linux ECONNRESET is 104, yet the text shows 108. Values that are no errno,
  // such as -7 and 4000, come out with their number unchanged and no name.
  const Case cases[] = {
      {EINVAL, "Win32 Unix-compatible error: 22|EINVAL"},
      {ERANGE, "Win32 Unix-compatible error: 34|ERANGE"},
      {ECONNRESET, "Win32 Unix-compatible error: 108|ECONNRESET"},
      {ETIMEDOUT, "Win32 Unix-compatible error: 138|ETIMEDOUT"},
      {EOVERFLOW, "Win32 Unix-compatible error: 132|EOVERFLOW"},
      {EDEADLK, "Win32 Unix-compatible error: 36|EDEADLK"},
      {ENOTSUP, "Win32 Unix-compatible error: 129|ENOTSUP"},
      {0, "Win32 Unix-compatible error: 0"},
      {-7, "Win32 Unix-compatible error: -7"},
      {4000, "Win32 Unix-compatible error: 4000"},
  };
  StrBufN<80> buf;
  for (const Case& c : cases) {
    EXPECT_STREQ(ORBAStrBufRuntimeErrorCStr(&buf.Buf, c.Errno), c.Text) << "errno " << c.Errno;
  }
  EXPECT_TRUE(Lines().empty());
}

#ifdef _WIN32
// The services report Win32 error codes; their text is the Win32 one.
TEST_F(StrBufTest, PlatformErrorIsTheWin32Text) {
  struct Case {
    int Error;
    const char* Text;
  };
  // These numbers are looked up as Win32 codes although the parameter is an int, so 5 gives
  // ERROR_ACCESS_DENIED and not the errno of that number.
  const Case cases[] = {
      {5, "Win32 error: 5|ERROR_ACCESS_DENIED"},
      {87, "Win32 error: 87|ERROR_INVALID_PARAMETER"},
      {258, "Win32 error: 258|WAIT_TIMEOUT"},
      {1460, "Win32 error: 1460"},
      {10054, "Win32 error: 10054|WSAECONNRESET"},
      {0, "Win32 error: 0|ERROR_SUCCESS"},
  };
  StrBufN<80> buf;
  for (const Case& c : cases) {
    EXPECT_STREQ(ORBAStrBufPlatformErrorCStr(&buf.Buf, c.Error), c.Text) << "error " << c.Error;
  }
}

// The runtime's own names beyond the table keep their own name; the table's
// numbers 130 and 140 have none.
TEST_F(StrBufTest, RuntimeErrorNamesOutsideTheTable) {
  // The plain table lookup shows 140 without a name, while this function adds EWOULDBLOCK, so the
  // name has to come from a second source once the table has none. 131 shows that a number unknown
  // to both keeps the short form.
  StrBufN<80> buf;
  EXPECT_STREQ(ORBAStrBufRuntimeErrorCStr(&buf.Buf, EOPNOTSUPP), "Win32 Unix-compatible error: 130|EOPNOTSUPP");
  EXPECT_STREQ(ORBAStrBufRuntimeErrorCStr(&buf.Buf, EWOULDBLOCK), "Win32 Unix-compatible error: 140|EWOULDBLOCK");
  EXPECT_STREQ(ORBAStrBufRuntimeErrorCStr(&buf.Buf, STRUNCATE), "Win32 Unix-compatible error: 80|STRUNCATE");
  EXPECT_STREQ(ORBAStrBufRuntimeErrorCStr(&buf.Buf, 131), "Win32 Unix-compatible error: 131");
}
#else
TEST_F(StrBufTest, PlatformErrorTranslatesByName) {
  struct Case {
    int Errno;
    const char* Text;
  };
  // The number alone can be ambiguous: ECONNRESET shows the table's 108, and ESHUTDOWN shows the
  // system's own 108. Only the name behind the bar tells them apart. On Linux EWOULDBLOCK equals
  // EAGAIN and EOPNOTSUPP equals ENOTSUP, so each pair gives one and the same text.
  const Case cases[] = {
      {ECONNRESET, "Win32 Unix-compatible error: 108|ECONNRESET"},
      {EADDRINUSE, "Win32 Unix-compatible error: 100|EADDRINUSE"},
      {ETIMEDOUT, "Win32 Unix-compatible error: 138|ETIMEDOUT"},
      {EAGAIN, "Win32 Unix-compatible error: 11|EAGAIN"},
      {EWOULDBLOCK, "Win32 Unix-compatible error: 11|EAGAIN"},
      {EDEADLK, "Win32 Unix-compatible error: 36|EDEADLK"},
      {ENOTSUP, "Win32 Unix-compatible error: 129|ENOTSUP"},
      {EOPNOTSUPP, "Win32 Unix-compatible error: 129|ENOTSUP"},
      {EINVAL, "Win32 Unix-compatible error: 22|EINVAL"},
      {ENOTSOCK, "Win32 Unix-compatible error: 128|ENOTSOCK"},
      {ETXTBSY, "Win32 Unix-compatible error: 139|ETXTBSY"},
      // No counterpart in the table: the system's own number and name.
      {ESHUTDOWN, "Win32 Unix-compatible error: 108|ESHUTDOWN"},
      {EHOSTDOWN, "Win32 Unix-compatible error: 112|EHOSTDOWN"},
      {ENOTBLK, "Win32 Unix-compatible error: 15|ENOTBLK"},
      {0, "Win32 Unix-compatible error: 0"},
      {-7, "Win32 Unix-compatible error: -7"},
      {4000, "Win32 Unix-compatible error: 4000"},
  };
  StrBufN<80> buf;
  for (const Case& c : cases) {
    EXPECT_STREQ(ORBAStrBufPlatformErrorCStr(&buf.Buf, c.Errno), c.Text) << "errno " << c.Errno;
  }
}

// Every errno value of the system shows a name that is its own: either the
// table's name of the same meaning or the system's name.
TEST_F(StrBufTest, PlatformErrorNamesMatchTheSystemsNames) {
  // Each pair is the system's name first and the table's second, for two names that share one
  // number. A match is accepted in this direction only.
  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"EOPNOTSUPP", "ENOTSUP"}, {"EWOULDBLOCK", "EAGAIN"}, {"EDEADLOCK", "EDEADLK"}};
  StrBufN<80> buf;
  std::vector<std::string> tableNamesSeen;
  for (int e = 1; e < 200; ++e) {
    // A GNU C library function that returns null for numbers without a name, so gaps in the range
    // are skipped.
    const char* systemName = strerrorname_np(e);
    if (systemName == nullptr) {
      continue;
    }
    std::string text = ORBAStrBufPlatformErrorCStr(&buf.Buf, e);
    size_t bar = text.find('|');
    ASSERT_NE(bar, std::string::npos) << text;
    std::string shown = text.substr(bar + 1);
    bool same = shown == systemName;
    for (const auto& a : aliases) {
      same = same || (a.first == systemName && a.second == shown);
    }
    EXPECT_TRUE(same) << "errno " << e << " (" << systemName << ") shows " << text;
    // The number starts at index 29, the length of "Win32 Unix-compatible error: ", and ends
    // before the bar. A change to that prefix has to be followed here.
    int32_t shownNumber = std::stoi(text.substr(29, bar - 29));
    const char* tableName = ORBAOsUnixlikeSymbolicErrorNameGet(shownNumber);
    // Counts a name only if the table has it under the number shown. ESHUTDOWN appears with 108,
    // where the table says ECONNRESET, so it isn't counted as a table name.
    if (tableName != nullptr && shown == tableName) {
      tableNamesSeen.push_back(shown);
    }
  }
  // Every name of the table but STRUNCATE has a system counterpart.
  EXPECT_EQ(tableNamesSeen.size(), 76u);
}
#endif

}  // namespace
