// BufferDump_test.cpp -- the DIAG dump line of a byte buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "platform/BufferDump.h"

namespace {

using tarmo_test::LogCaptureTest;

// Checks the text that ORBADiagBufferBeginCat sends to the log: function, label, length and as
// many hex bytes as the given width holds. Each test fills a buffer with counting bytes, makes the
// call and reads the captured lines back through the base class. Captured lines pile up, so a test
// that makes several calls clears the log between them.
class DiagTest : public LogCaptureTest {
 protected:
  static std::vector<uint8_t> Counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
      // The value wraps after 255, but near the start it equals the index, so a dump taken from
      // offset 14 must begin with 0x0e.
      v[i] = static_cast<uint8_t>(i);
    }
    return v;
  }
};

TEST_F(DiagTest, DumpLines) {
  const std::vector<uint8_t> data = Counting(1486);
  struct Case {
    const char* Function;
    const char* Label;
    size_t Offset;
    uint32_t Length;
    const char* Text;
  };
  // The check after the loop picks its row by index 6, so add new rows at the end. In the row with
  // length 1472 the text before the bytes takes 40 of 110 characters; 70 stay free, (70 - 4) / 5 =
  // 13 bytes fit, and the marker follows. The row with percent signs shows that function and label
  // are copied as text, not read as a format.
  const Case cases[] = {
      {"ORBAOsCommPcapRecv()", "  Packet:", 0, 0, "ORBAOsCommPcapRecv():   Packet: (len=0) <NO DATA>"},
      {nullptr, nullptr, 0, 3, "(len=3) 0x00 0x01 0x02"},
      {nullptr, "  Hdr:", 0, 2, "  Hdr: (len=2) 0x00 0x01"},
      {"f()", nullptr, 0, 1, "f(): (len=1) 0x00"},
      {"ORBAOsCommPcapRecv()", "  Hdr:", 0, 14,
       "ORBAOsCommPcapRecv():   Hdr: (len=14) 0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a 0x0b "
       "0x0c 0x0d"},
      {"ORBAOsCommPcapRecv()", "  Pay:", 14, 1472,
       "ORBAOsCommPcapRecv():   Pay: (len=1472) 0x0e 0x0f 0x10 0x11 0x12 0x13 0x14 0x15 0x16 0x17 0x18 "
       "0x19 0x1a ..."},
      {"ORBAOsCommPcapRecv()", "  Pay:", 0, 1486,
       "ORBAOsCommPcapRecv():   Pay: (len=1486) 0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a "
       "0x0b 0x0c ..."},
      {"%s%d()", "100%", 0, 1, "%s%d(): 100% (len=1) 0x00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    LogClear();
    ORBADiagBufferBeginCat(2, nullptr, "ORBAOsCommPcap", 321, 110, c.Function, c.Label, data.data() + c.Offset,
                           c.Length, 0);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Label, "DIAG   ");
    EXPECT_EQ(lines[0].Module, "ORBAOsCommPcap");
    EXPECT_NE(lines[0].Whole.find("ORBAOsCommPcap: 321;"), std::string::npos) << lines[0].Whole;
    EXPECT_EQ(lines[0].Message, c.Text);
    EXPECT_LE(lines[0].Message.size(), 110u);
  }
  // The payload dump fills 108 of its 110 characters.
  EXPECT_EQ(std::string(cases[6].Text).size(), 108u);
}

TEST_F(DiagTest, BytesOnSecondLine) {
  const std::vector<uint8_t> data = Counting(4);
  ORBADiagBufferBeginCat(2, nullptr, "caller", 9, 110, "f()", "  Hdr:", data.data(), 4,
                         kORBADiagBytesOnSecondLine);
  // The first line keeps the blank after the length, and the bytes move to a record of their own,
  // indented by four.
  std::vector<std::string> expected = {"f():   Hdr: (len=4) ", "    0x00 0x01 0x02 0x03"};
  EXPECT_EQ(Messages(), expected);
  for (const auto& l : Lines()) {
    EXPECT_EQ(l.Label, "DIAG   ");
    EXPECT_EQ(l.Module, "caller");
  }
}

TEST_F(DiagTest, NarrowWidthCutsAndReports) {
  const std::vector<uint8_t> data = Counting(4);
  // 20 characters: "(len=4) " leaves 12 free, (12 - 4) / 5 = 1 byte and the marker.
  ORBADiagBufferBeginCat(2, nullptr, "caller", 9, 20, nullptr, nullptr, data.data(), 4, 0);
  EXPECT_EQ(Messages(), std::vector<std::string>{"(len=4) 0x00 ..."});

  // No room for any byte: the string buffer reports it, the line still goes out.
  LogClear();
  // "(len=4) " takes 8 of the 14 characters and leaves the 6 named in the error; (6 - 4) / 5 gives
  // 0 bytes.
  ORBADiagBufferBeginCat(2, nullptr, "caller", 9, 14, nullptr, nullptr, data.data(), 4, 0);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Label, "*ERROR*");
  EXPECT_EQ(lines[0].Message, "ORBAStrBufBffrBeginCat(): pStrBuf free size 6 too small");
  EXPECT_EQ(lines[1].Message, "(len=4) ");
}

TEST_F(DiagTest, WidthBeyondTheLineIsRefused) {
  const std::vector<uint8_t> data = Counting(4);
  ORBADiagBufferBeginCat(2, nullptr, "caller", 9, 100000, "f()", nullptr, data.data(), 4, 0);
  auto lines = Lines();
  // Exactly one line means that no dump follows the error, unlike the case of a width that is
  // merely too narrow.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Label, "*ERROR*");
  EXPECT_EQ(lines[0].Module, "ORBADiag");
  EXPECT_EQ(lines[0].Message, "ORBADiagBufferBeginCat(): alloca() failed");
}

}  // namespace
