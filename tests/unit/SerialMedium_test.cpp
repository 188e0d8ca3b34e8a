// SerialMedium_test.cpp -- serial configuration strings, the start-up listing and the serial source.
#include "media/serial/SerialMedium.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "SerialFakeDevice.h"
#include "platform/Threads.h"
#include "platform/StrBuf.h"
#include "platform/comm/IpEndpoint.h"
#include "server/OutQueue.h"
#include "server/Server.h"

using tarmo_test::LogCaptureTest;
using tarmo_test::SerialFake;

namespace {

// Runs the serial code against a client slot and reads back what the client would receive. Parsing
// a configuration string fills the slot's sources, medium and format; opening and reading then
// work on those sources, and the bytes leave through the slot's output queue to a socket whose
// other end the test holds and cuts into frames again. The listing and source tests replace
// entries of the global serial service table, which a guard in their fixtures puts back. Source
// tests must keep an order: configure, open, let bytes arrive, read, and then look at the peer,
// the source or the fake's record.
std::string ErrText(int err) {
  StrBufN<80> b;
  return ORBAStrBufPlatformErrorCStr(&b.Buf, err);
}

// One message as the client sees it, without start byte and length. The length on the wire counts
// the function byte too, so Payload is one byte shorter than it.
struct Frame {
  uint8_t Function = 0;
  std::vector<uint8_t> Payload;
};

// A client slot whose connection is one end of a socket pair; the test reads
// what the server side sent from the other end.
class SerialSlotTest : public LogCaptureTest {
 protected:
  // Builds the slot by hand in the order its parts depend on each other: endpoint, descriptor,
  // send semaphore and, last, the output queue that sends through them.
  void SetUp() override {
    LogCaptureTest::SetUp();
    Slot = std::make_unique<ClientSlot>();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(ORBAOsCommIpInit(&Slot->Endpoint), 0);
    // The descriptor is set after the endpoint's initialisation, which could otherwise overwrite
    // it.
    Slot->Endpoint.Fd = sv[0];
    Peer = sv[1];
    ASSERT_EQ(ORBAOsWin32SemBinCreate(&Slot->SendSem, 1), 0);
    ASSERT_EQ(TARMOOutQueueStart(Slot.get()), ORBA_ST_OK);
  }
  void TearDown() override {
    // The peer goes first: a sender blocked on a full socket then fails at once.
    close(Peer);
    // The queue stops before the semaphore and the descriptor go, since a sender still at work
    // uses both.
    TARMOOutQueueStop(Slot.get(), 0);
    ORBAOsWin32SemDelete(&Slot->SendSem);
    close(Slot->Endpoint.Fd);
    LogCaptureTest::TearDown();
  }

  // Sending runs beside the test, so this first waits, with a limit, for the queue to get its
  // frames out. It then takes what has arrived; the bytes are gone from the socket afterwards, and
  // a second call returns just newer ones.
  std::vector<uint8_t> PeerBytes() {
    (void)TARMOOutQueueSentWait(Slot.get(), 2000);
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    for (;;) {
      // Reading must not block, as an empty socket is a normal result here: it gives -1, a closed
      // one gives 0, and both end the loop.
      const ssize_t n = recv(Peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Splits what the peer received into frames (start byte, length, function, payload).
  std::vector<Frame> PeerFrames() {
    // Walks the received bytes frame by frame. At a wrong start byte or a frame that runs past the
    // end it records a failure and returns the frames found so far.
    const std::vector<uint8_t> bytes = PeerBytes();
    std::vector<Frame> frames;
    size_t i = 0;
    while (i < bytes.size()) {
      EXPECT_EQ(bytes[i], 0x68);
      if (bytes[i] != 0x68 || i + 2 > bytes.size()) break;
      uint32_t len = 0;
      size_t field = 0;
      // The top bits of the first length byte tell how many bytes the length takes: 0 means one,
      // 10 means two, and anything else is read as three.
      const uint8_t b0 = bytes[i + 1];
      if (b0 < 0x80) {
        len = b0;
        field = 1;
      } else if ((b0 & 0xC0) == 0x80) {
        // Six bits from the first byte and eight from the second. A payload of 248 bytes plus the
        // function byte is 249, which arrives as 0x80 0xF9: 0 << 8 | 0xF9 = 249.
        len = static_cast<uint32_t>((b0 & 0x3F) << 8 | bytes[i + 2]);
        field = 2;
      } else {
        // Five bits from the first byte and sixteen from the next two, so up to 21 bits of length.
        len = static_cast<uint32_t>((b0 & 0x1F) << 16 | bytes[i + 2] << 8 | bytes[i + 3]);
        field = 3;
      }
      // Index of the function byte, behind the start byte and one to three length bytes.
      const size_t start = i + 1 + field;
      EXPECT_LE(start + len, bytes.size());
      // A length of 0 would leave no function byte to read, so it ends the walk like a frame that
      // is cut short.
      if (start + len > bytes.size() || len == 0) break;
      Frame f;
      f.Function = bytes[start];
      f.Payload.assign(bytes.begin() + static_cast<long>(start) + 1, bytes.begin() + static_cast<long>(start + len));
      frames.push_back(f);
      i = start + len;
    }
    return frames;
  }

  // The text of the only frame received, which must be a NACK with code 1.
  std::string NackText() {
    const std::vector<Frame> frames = PeerFrames();
    EXPECT_EQ(frames.size(), 1u);
    // The marker text differs from any expected message, so the caller's comparison fails too, and
    // frames[0] is not touched when there is none.
    if (frames.size() != 1) return "<no single frame>";
    EXPECT_EQ(frames[0].Function, 0x02);
    EXPECT_GE(frames[0].Payload.size(), 2u);
    if (frames[0].Payload.size() < 2) return "<short NACK>";
    // The code takes two bytes, high byte first: 0x00 0x01 is 1. The message text follows without
    // a closing NUL.
    EXPECT_EQ(frames[0].Payload[0], 0x00);
    EXPECT_EQ(frames[0].Payload[1], 0x01);
    return std::string(frames[0].Payload.begin() + 2, frames[0].Payload.end());
  }

  SerialPort& PortOf(uint32_t i) { return Slot->Source[i].Medium.Serial.Port; }

  std::unique_ptr<ClientSlot> Slot;
  // The client's end of the socket pair. The test owns it and closes it in TearDown.
  int Peer = -1;
};

// ---------------------------------------------------------------- configuration strings

struct PortExpect {
  std::string Path;
  uint32_t Baud;
  uint8_t DataBits;
  // Code of the parity letter, which may be in either case: n is 0, o is 1, e is 2.
  uint8_t Parity;
  // A code and not the number of stop bits: "1" gives 0 and "2" gives 2, so 8E2 is expected as 8,
  // 2, 2.
  uint8_t Stop;
};

struct ParseCase {
  std::string Input;
  bool Accepted;
  std::vector<PortExpect> Ports;  // when accepted
  std::string Nack;               // when refused
  std::string Rest = "";          // what the cursor points at afterwards, when accepted
};

// The parser starts where the client service leaves it: after the prefix.
size_t PrefixLength(const std::string& text) { return text.rfind("dblsrl:", 0) == 0 ? 7 : 4; }

// The quote starts at the port in error, not at the start of the string:
// "dblsrl:COM1,9600,8n1;COM2,9600,9n1" quotes "COM2,9600,9n1".
std::string Msg1(const std::string& quoted) {
  return "Error parsing Configuration String at \"" + quoted + "\"; Serial Port configuration";
}

TEST_F(SerialSlotTest, ParseTable) {
  // The longest name that is accepted: with "/dev/" in front it makes a path of 64 characters. One
  // more, as in name60, is refused.
  const std::string name59(59, 'n');
  const std::string name60(60, 'n');
  // With "9600" behind them these zeros make a number of 63 digits, which is accepted; one more
  // zero makes 64 and is refused, though the value stays 9600.
  const std::string zeros(59, '0');
  // Blanks before a field are skipped, but one after the port name becomes part of the name, and
  // one after the baud rate is an error. The baud rate runs from 1 to 2147483647. The parser stops
  // behind RAW, so the X of "RAWX" is left for the caller. With two lines a ; must follow the
  // first port, and the format may follow just the second.
  const ParseCase cases[] = {
      {"srl:COM1,9600,8n1", true, {{"/dev/COM1", 9600, 8, 0, 0}}, ""},
      {"srl: \tCOM1,\t9600,  8E2:RAW", true, {{"/dev/COM1", 9600, 8, 2, 2}}, ""},
      {"srl:COM1,9600,8n1:RAWX", true, {{"/dev/COM1", 9600, 8, 0, 0}}, "", "X"},
      {"srl:COM1 ,9600,8n1", true, {{"/dev/COM1 ", 9600, 8, 0, 0}}, ""},
      {"srl:pts/3,115200,7O1", true, {{"/dev/pts/3", 115200, 7, 1, 0}}, ""},
      {"srl:COM1,09600,8n1", true, {{"/dev/COM1", 9600, 8, 0, 0}}, ""},
      {"srl:COM1," + zeros + "9600,8n1", true, {{"/dev/COM1", 9600, 8, 0, 0}}, ""},  // 63 digits
      {"srl:COM1,2147483647,8n1", true, {{"/dev/COM1", 2147483647u, 8, 0, 0}}, ""},
      {"srl:" + name59 + ",9600,8n1", true, {{"/dev/" + name59, 9600, 8, 0, 0}}, ""},
      {"srl:,9600,8n1", true, {{"/dev/", 9600, 8, 0, 0}}, ""},
      {"dblsrl:COM1,9600,8n1;COM2,19200,8o2", true,
       {{"/dev/COM1", 9600, 8, 0, 0}, {"/dev/COM2", 19200, 8, 1, 2}}, ""},
      {"dblsrl:COM1,9600,8n1; COM2,9600,8n1:RAW", true,
       {{"/dev/COM1", 9600, 8, 0, 0}, {"/dev/COM2", 9600, 8, 0, 0}}, ""},

      {"srl:COM1,9600 ,8n1", false, {}, Msg1("COM1,9600 ,8n1")},
      {"srl:COM1,9600,8 n1", false, {}, Msg1("COM1,9600,8 n1")},
      {"srl:COM1,9600,6n1", false, {}, Msg1("COM1,9600,6n1")},
      {"srl:COM1,9600,8m1", false, {}, Msg1("COM1,9600,8m1")},
      {"srl:COM1,9600,8n3", false, {}, Msg1("COM1,9600,8n3")},
      {"srl:COM1,9600,8n", false, {}, Msg1("COM1,9600,8n")},
      {"srl:COM1,,8n1", false, {}, Msg1("COM1,,8n1")},
      {"srl:COM1", false, {}, Msg1("COM1")},
      {"srl:", false, {}, Msg1("")},
      {"srl:COM1,9600", false, {}, Msg1("COM1,9600")},
      {"srl:COM1,-9600,8n1", false, {}, Msg1("COM1,-9600,8n1")},
      {"srl:COM1,0,8n1", false, {}, Msg1("COM1,0,8n1")},
      {"srl:COM1,2147483648,8n1", false, {}, Msg1("COM1,2147483648,8n1")},
      {"srl:COM1,0" + zeros + "9600,8n1", false, {}, Msg1("COM1,0" + zeros + "9600,8n1")},  // 64 digits
      {"srl:" + name60 + ",9600,8n1", false, {}, Msg1(name60 + ",9600,8n1")},
      {"srl:COM1,9600,8n1 ", false, {}, "Error parsing Configuration String; ' ' found, ':' expected"},
      {"srl:COM1,9600,8n1x", false, {}, "Error parsing Configuration String; 'x' found, ':' expected"},
      {"srl:COM1,9600,8n1:raw", false, {}, "Unknown Format \"raw\""},
      {"srl:COM1,9600,8n1:", false, {}, "Unknown Format \"\""},
      {"dblsrl:COM1,9600,8n1", false, {}, "Error parsing Configuration String; '' found, ';' expected"},
      {"dblsrl:COM1,9600,8n1:RAW", false, {}, "Error parsing Configuration String; ':' found, ';' expected"},
      {"dblsrl:COM1,9600,8n1;COM2,9600,9n1", false, {}, Msg1("COM2,9600,9n1")},
      {"dblsrl:COM1,9600,8n1;COM2,9600,8n1;", false, {},
       "Error parsing Configuration String; ';' found, ':' expected"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.Input);
    LogClear();
    for (TARMOSource& s : Slot->Source) {
      // Filled with junk so that the check for a Bufferlen of 0 further down proves that the
      // parser clears the record itself.
      std::memset(&s.Medium.Serial, 0xEE, sizeof s.Medium.Serial);
    }
    // The slot is shared by the rows, so the values the parser sets are wiped first; otherwise a
    // row could pass on what the one before it left.
    Slot->SourceCount = 0;
    Slot->Medium = 0;
    Slot->Format = 0;
    const uint32_t lines = c.Input.rfind("dblsrl:", 0) == 0 ? 2 : 1;
    const char* const start = c.Input.c_str() + PrefixLength(c.Input);
    const char* cursor = start;
    const StatusCode st =
        TARMOSerialConfigParse(Slot.get(), static_cast<uint32_t>(c.Input.size() - PrefixLength(c.Input)), &cursor,
                               lines);
    // The medium is set even when the string is refused, so it does not tell success; Format does.
    EXPECT_EQ(Slot->Medium, kTARMOMediumSerial);
    if (c.Accepted) {
      EXPECT_EQ(st, ORBA_ST_OK);
      EXPECT_EQ(Slot->Format, kTARMOFormatSerial);
      EXPECT_EQ(Slot->SourceCount, c.Ports.size());
      // The cursor ends behind the last character used, and this compares the text that is left
      // from there.
      EXPECT_STREQ(cursor, c.Rest.c_str());
      for (size_t i = 0; i < c.Ports.size(); ++i) {
        const SerialPort& p = PortOf(static_cast<uint32_t>(i));
        EXPECT_EQ(p.Shared.Class, ORBAOsCommPortClass_Serial);
        EXPECT_EQ(std::string(p.Shared.ClassName), c.Ports[i].Path);
        // This compares addresses, not text: the port's name points into the DevicePath of its own
        // source. A source copied elsewhere would still point to the old place.
        EXPECT_EQ(p.Shared.ClassName, Slot->Source[i].Medium.Serial.DevicePath);
        EXPECT_EQ(p.Baud, c.Ports[i].Baud);
        EXPECT_EQ(p.DataBits, c.Ports[i].DataBits);
        EXPECT_EQ(p.ParityCode, c.Ports[i].Parity);
        EXPECT_EQ(p.StopBitsCode, c.Ports[i].Stop);
        // Parsing opens nothing, so the handle must still be invalid here.
        EXPECT_EQ(p.Handle, kORBASerialHandleInvalid);
        EXPECT_FALSE(p.CallTimeoutWarn);
        EXPECT_EQ(p.Bufferlen, 0u);  // zero-filled before initialisation
      }
      EXPECT_TRUE(PeerBytes().empty());
      EXPECT_TRUE(Lines().empty());
    } else {
      EXPECT_EQ(st, ORBA_ST_FAILED);
      EXPECT_EQ(Slot->Format, kTARMOFormatSerialParsing);
      // On a refusal the caller's cursor stays where it was, even when the first of two ports was
      // read without error.
      EXPECT_EQ(cursor, start);
      // The message buffer holds 120 characters; longer ones are cut.
      const std::string nack = c.Nack.substr(0, kTARMOSerialMessageSize);
      EXPECT_EQ(NackText(), nack);
      // The client and the log get the same text, cut at the same length; the function's name is
      // put in front for the log after that cut.
      EXPECT_EQ(CountMessage("TARMOSerialConfigParse(): " + nack, "*ERROR*"), 1u);
      for (const auto& l : Lines()) {
        // For lines that are no errors this compares the module with itself, so in effect just the
        // error lines are checked.
        EXPECT_EQ(l.Module, l.Label == "*ERROR*" ? "TARMOServerSerial" : l.Module);
      }
    }
  }
}

TEST_F(SerialSlotTest, MissingSemicolonAtTheEndReportsTheNulCharacter) {
  const std::string input = "dblsrl:COM1,9600,8n1";
  const char* cursor = input.c_str() + PrefixLength(input);
  // The length is given as 0 here, yet the string is read and refused for the same reason as in
  // the table above.
  EXPECT_EQ(TARMOSerialConfigParse(Slot.get(), 0, &cursor, 2), ORBA_ST_FAILED);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Both texts show '' because the NUL found at the end is left out of the message. The attempt to
  // append it leaves a warning in front of the error.
  EXPECT_EQ(lines[0].Label, "WARNING");  // the string buffer refuses to append a NUL
  EXPECT_EQ(lines[1].Message,
            "TARMOSerialConfigParse(): Error parsing Configuration String; '' found, ';' expected");
}

TEST_F(SerialSlotTest, LongMessageIsCutAtTheBufferSize) {
  // The x is no parity letter, so the port is refused and quoted up to the end: 59 + 9 + 80 = 148
  // characters, more than the buffer's 120 even before the words around them.
  const std::string input = "srl:" + std::string(59, 'q') + ",9600,8x1" + std::string(80, 'r');
  const char* cursor = input.c_str() + PrefixLength(input);
  EXPECT_EQ(TARMOSerialConfigParse(Slot.get(), 0, &cursor, 1), ORBA_ST_FAILED);
  const std::string full = Msg1(input.substr(4));
  EXPECT_EQ(NackText(), full.substr(0, kTARMOSerialMessageSize));
  size_t warnings = 0;
  // Warnings are counted with a lower bound, as the number of appends that meet the full buffer is
  // not what this test is about.
  for (const auto& l : Lines()) {
    warnings += l.Label == "WARNING" ? 1 : 0;
  }
  EXPECT_GE(warnings, 1u);
}

// ---------------------------------------------------------------- start-up listing

class SerialListingTest : public LogCaptureTest {
 protected:
  // Taken as a member, so the real table is saved before a test replaces an entry and comes back
  // even when the test fails halfway.
  tarmo_test::SerialSvcGuard serialSvc_;
  // The names live in a static, because the table holds plain function pointers and a lambda
  // stored there cannot capture them.
  static std::vector<std::string>& Names() {
    static std::vector<std::string> names;
    return names;
  }
  // Runs the listing over the given names and returns its messages in order. It expects INFO lines
  // from the serial module alone, so a test that provokes a warning cannot use it.
  std::vector<std::string> List(std::vector<std::string> names) {
    Names() = std::move(names);
    gSysSerialSvc.PortsScan = [](const char*, void (*found)(const char*, void*), void* ctx) {
      for (const std::string& n : Names()) found(n.c_str(), ctx);
      return 0;
    };
    LogClear();
    // No port at all is a result of its own, not a success with an empty list.
    EXPECT_EQ(TARMOSerialList(), Names().empty() ? ORBA_ST_NOT_AVAILABLE : ORBA_ST_OK);
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      EXPECT_EQ(l.Module, "TARMOServerSerial");
      EXPECT_EQ(l.Label, "INFO   ");
      out.push_back(l.Message);
    }
    return out;
  }
};

TEST_F(SerialListingTest, ThreePortsWithExampleStrings) {
  // Names are sorted first, then the settings go round in turn: 1200 8n1, 9600 8e1, 19200 8o1. The
  // double lines take the ports two by two, with the same settings for both; the odd COM3 is
  // paired with the first port, COM1.
  EXPECT_EQ(List({"COM3", "COM1", "COM2"}), (std::vector<std::string>{
                                                "TARMOSerialList(): 3 serial comm. port(s) found",
                                                "    srl:COM1,1200,8n1",
                                                "    srl:COM2,9600,8e1",
                                                "    srl:COM3,19200,8o1",
                                                "    dblsrl:COM1,1200,8n1;COM2,1200,8n1",
                                                "    dblsrl:COM3,9600,8e1;COM1,9600,8e1",
                                            }));
}

TEST_F(SerialListingTest, OrderIsBytewiseAndSuffixesRepeat) {
  // COM10 comes before COM2 because the characters are compared, '1' before '2', and not the
  // numbers. The fourth port starts the settings again at 1200,8n1.
  EXPECT_EQ(List({"COM2", "COM10", "ttyS0", "ttyUSB0"}), (std::vector<std::string>{
                                                             "TARMOSerialList(): 4 serial comm. port(s) found",
                                                             "    srl:COM10,1200,8n1",
                                                             "    srl:COM2,9600,8e1",
                                                             "    srl:ttyS0,19200,8o1",
                                                             "    srl:ttyUSB0,1200,8n1",
                                                             "    dblsrl:COM10,1200,8n1;COM2,1200,8n1",
                                                             "    dblsrl:ttyS0,9600,8e1;ttyUSB0,9600,8e1",
                                                         }));
}

TEST_F(SerialListingTest, OnePortAndNoPort) {
  // A port is not paired with itself, so a single one gets no dblsrl line.
  EXPECT_EQ(List({"ttyS0"}), (std::vector<std::string>{"TARMOSerialList(): 1 serial comm. port(s) found",
                                                       "    srl:ttyS0,1200,8n1"}));
  // With no port even the line with the count is left out.
  EXPECT_TRUE(List({}).empty());
}

TEST_F(SerialListingTest, AtMostThirtyTwoPorts) {
  std::vector<std::string> names;
  // The names run from tty100 to tty139, alike in length, so sorting keeps them in this order.
  for (int i = 0; i < 40; ++i) names.push_back("tty" + std::to_string(100 + i));
  Names() = names;
  // The scan is set up here and not through List(), which would fail on the warning about the
  // ports left out.
  gSysSerialSvc.PortsScan = [](const char*, void (*found)(const char*, void*), void* ctx) {
    for (const std::string& n : Names()) found(n.c_str(), ctx);
    return 0;
  };
  EXPECT_EQ(TARMOSerialList(), ORBA_ST_OK);
  EXPECT_EQ(CountMessage("TARMOSerialList(): 32 serial comm. port(s) found"), 1u);
  // The four blanks in front keep the two counts apart, as "dblsrl:" also contains "srl:". The 32
  // ports make 16 pairs, and 40 - 32 = 8 are reported as not listed.
  EXPECT_EQ(CountContaining("    srl:"), 32u);
  EXPECT_EQ(CountContaining("    dblsrl:"), 16u);
  EXPECT_EQ(CountMessage("ORBAOsCommSerialCommportList(): 8 more serial port(s) not listed", "WARNING"), 1u);
}

// ---------------------------------------------------------------- the serial source on the fake device

class SerialSourceTest : public SerialSlotTest {
 protected:
  void SetUp() override {
    SerialSlotTest::SetUp();
    // The guard below is a member, so it has saved the real table before this line replaces it.
    tarmo_test::SerialFakeInstall();
    // Modem lines and counters are off by default, so that a test sees the data bytes alone. A
    // test that wants them switches them on before it opens the port.
    SerialFake::Get().HasModem = 0;
    SerialFake::Get().HasCounters = 0;
  }
  tarmo_test::SerialSvcGuard serialSvc_;
  // Parses a string into the slot and sets the sources back to closed and empty, so that a test
  // may call it again in a loop. FailReason is not cleared here; tests that compare it after a
  // further open empty it themselves.
  void Configure(const std::string& text) {
    const uint32_t lines = text.rfind("dblsrl:", 0) == 0 ? 2 : 1;
    const char* cursor = text.c_str() + PrefixLength(text);
    ASSERT_EQ(TARMOSerialConfigParse(Slot.get(), static_cast<uint32_t>(text.size() - PrefixLength(text)), &cursor,
                                     lines),
              0);
    for (TARMOSource& s : Slot->Source) {
      s.Open = 0;
      s.FailTenths = 0;
      s.Count = 0;
    }
  }
  // Replaces the fake's input, it does not add to it. The event is needed as well: without one the
  // fake's wait reports a time-out, whatever bytes are queued.
  void Arrive(const std::string& bytes) {
    SerialFake::Get().Input = bytes;
    SerialFake::Get().WaitEvents.push_back(kSysSerialWaitReadable);
  }
  TARMOSource& Src(uint32_t i) { return Slot->Source[i]; }
};

TEST_F(SerialSourceTest, ThreeCharactersGiveOneDataFrame) {
  // The same check for each line of a pair, with just that line open, as the frame must tell which
  // one the bytes came from.
  for (uint32_t index : {0u, 1u}) {
    SCOPED_TRACE(index);
    Configure("dblsrl:ttyA,9600,8n1;ttyB,9600,8n1");
    TARMOSerialOpen(&Src(index));
    ASSERT_EQ(Src(index).Open, 1);
    Arrive("abc");
    const time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());  // time() lags by a tick
    ASSERT_EQ(TARMOSerialRead(Slot.get(), index), ORBA_ST_OK);
    const time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const auto frames = PeerFrames();
    ASSERT_EQ(frames.size(), 1u);
    const Frame& f = frames[0];
    EXPECT_EQ(f.Function, 0x10);
    // Eight bytes go before the data: one for the line, four for the seconds, two for the
    // milliseconds, and one that is 0 here.
    ASSERT_EQ(f.Payload.size(), 8u + 3u);
    // The line is given as a bit and not as a number: 0x80 for the first, 0x40 for the second.
    EXPECT_EQ(f.Payload[0], index == 0 ? 0x80 : 0x40);
    // The seconds are sent high byte first. The clock was read before and after the call, so the
    // stamp must lie between the two.
    const uint32_t sec = static_cast<uint32_t>(f.Payload[1]) << 24 | f.Payload[2] << 16 | f.Payload[3] << 8 |
                         f.Payload[4];
    const uint32_t ms = static_cast<uint32_t>(f.Payload[5]) << 8 | f.Payload[6];
    EXPECT_GE(sec, static_cast<uint32_t>(before));
    EXPECT_LE(sec, static_cast<uint32_t>(after));
    EXPECT_LT(ms, 1000u);
    EXPECT_EQ(f.Payload[7], 0);
    EXPECT_EQ(std::string(f.Payload.begin() + 8, f.Payload.end()), "abc");
    // The batch's time stamp is what went out and what the source keeps.
    const SerialPort& p = Src(index).Medium.Serial.Port;
    EXPECT_EQ(sec, static_cast<uint32_t>(p.LastBatchTime.Rtc.Sec));
    EXPECT_EQ(ms, p.LastBatchTime.Rtc.MSec);
    EXPECT_EQ(Src(index).Seconds, sec);
    EXPECT_EQ(Src(index).Milliseconds, ms);
    // Once the frame is handed on, the source's buffer counts as empty.
    EXPECT_EQ(Src(index).Count, 0u);
    TARMOSerialClose(&Src(index));
    EXPECT_EQ(Src(index).Open, 0);
  }
}

TEST_F(SerialSourceTest, QuietLineSendsNothing) {
  Configure("srl:ttyA,9600,8n1");
  TARMOSerialOpen(&Src(0));
  // No event was queued, so the wait times out. That is ORBA_ST_NOTHING, not a failure, and no
  // empty frame goes out.
  EXPECT_EQ(TARMOSerialRead(Slot.get(), 0), ORBA_ST_NOTHING);
  EXPECT_TRUE(PeerBytes().empty());
  EXPECT_EQ(Src(0).Count, 0u);
}

TEST_F(SerialSourceTest, LineFlagsAreNotSent) {
  SerialFake::Get().HasModem = 1;
  SerialFake::Get().HasCounters = 1;
  SerialFake::Get().Modem = kSysSerialModemCts | kSysSerialModemCd;
  Configure("srl:ttyA,9600,8n1");
  TARMOSerialOpen(&Src(0));
  // Changed after the open, so the counters have moved on since the port was started and the
  // driver has errors to notice.
  SerialFake::Get().Counters.Parity = 3;
  SerialFake::Get().Counters.Brk = 1;
  // The length is given because the first byte is NUL and would end the string at once. The three
  // bytes must arrive as they are, with no mark for the parity errors or the break.
  Arrive(std::string("\x00\xff\x7f", 3));
  ASSERT_EQ(TARMOSerialRead(Slot.get(), 0), ORBA_ST_OK);
  const auto frames = PeerFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::string(frames[0].Payload.begin() + 8, frames[0].Payload.end()), std::string("\x00\xff\x7f", 3));
}

TEST_F(SerialSourceTest, FullBatchIsOneFrame) {
  Configure("srl:ttyA,115200,8n1");
  TARMOSerialOpen(&Src(0));
  std::string batch;
  // 7 is odd, so the first 256 steps give each byte value once; 300 bytes therefore try every
  // value and cross the batch limit of 240.
  for (int i = 0; i < 300; ++i) batch.push_back(static_cast<char>(i * 7));
  Arrive(batch);
  SerialFake::Get().WaitEvents.push_back(kSysSerialWaitReadable);
  // One read of the device fetches all 300; they go out as batches of at most 240.
  ASSERT_EQ(TARMOSerialRead(Slot.get(), 0), ORBA_ST_OK);
  EXPECT_EQ(SerialFake::Get().Reads, 1);
  EXPECT_EQ(TARMOSerialRead(Slot.get(), 0), ORBA_ST_NOTHING);
  const auto frames = PeerFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Payload.size(), 8u + 240u);
  EXPECT_EQ(frames[1].Payload.size(), 8u + 60u);
  // Putting the two payloads together checks that no byte is lost, doubled or out of order where
  // the batch was split: 240 + 60 = 300.
  std::string got(frames[0].Payload.begin() + 8, frames[0].Payload.end());
  got.append(frames[1].Payload.begin() + 8, frames[1].Payload.end());
  EXPECT_EQ(got, batch);
}

TEST_F(SerialSourceTest, FormatOtherThanRawEndsTheRead) {
  Configure("srl:ttyA,9600,8n1");
  TARMOSerialOpen(&Src(0));
  // Changed after the open, so the line itself works and just the sending meets a format it does
  // not handle.
  Slot->Format = kTARMOFormatSerialParsing;
  Arrive("abc");
  EXPECT_EQ(TARMOSerialRead(Slot.get(), 0), ORBA_ST_FAILED);
  EXPECT_TRUE(PeerBytes().empty());
  // The bytes had already been taken from the device; they stay counted in the source although the
  // read failed.
  EXPECT_EQ(Src(0).Count, 3u);
}

TEST_F(SerialSourceTest, SendFailureKeepsTheBytes) {
  Configure("srl:ttyA,9600,8n1");
  TARMOSerialOpen(&Src(0));
  shutdown(Peer, SHUT_RDWR);
  shutdown(Slot->Endpoint.Fd, SHUT_RDWR);
  // The sender meets the broken connection with the first bytes' frame; the
  // bytes of the read after that stay.
  Arrive("xyz");
  // This read still succeeds, because it just hands its frame to the queue; the broken connection
  // shows later, when the queue sends.
  EXPECT_EQ(TARMOSerialRead(Slot.get(), 0), ORBA_ST_OK);
  // Waits for the sender to notice, in steps of a millisecond and for about two seconds at most.
  // Without this the next read could come too early and succeed.
  for (int waited = 0; !Slot->SendFailed.load() && waited < 2000; ++waited) usleep(1000);
  ASSERT_EQ(Slot->SendFailed, 1);
  Arrive("abc");
  EXPECT_EQ(TARMOSerialRead(Slot.get(), 0), ORBA_ST_FAILED);
  // The failed send leaves the batch in the source's buffer, with its count and its bytes.
  EXPECT_EQ(Src(0).Count, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Src(0).Data), 3), "abc");
}

TEST_F(SerialSourceTest, FailedOpenRecordsItsTime) {
  Configure("srl:nosuch,9600,8n1");
  SerialFake::Get().OpenErr = ENOENT;
  const uint32_t before = ORBAOsWin32TenthsGet();
  TARMOSerialOpen(&Src(0));
  EXPECT_EQ(Src(0).Open, 0);
  EXPECT_GE(Src(0).FailTenths, before);
  // The time of failure is in tenths of a second, so it is checked against readings from before
  // and after, which may well be equal.
  EXPECT_LE(Src(0).FailTenths, ORBAOsWin32TenthsGet());
  EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsCommWin32SerialStartEx(): CreateFile() for \"/dev/nosuch\" "
                                                 "failed; " +
                                                 ErrText(ENOENT)});
  // Closing a source that never opened does nothing.
  LogClear();
  TARMOSerialClose(&Src(0));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(SerialFake::Get().Closes, 0);
  // The port record is still set up after a failed open and the close that followed, which is why
  // it can be opened below without parsing the string again.
  EXPECT_EQ(Src(0).Medium.Serial.Port.Shared.Class, ORBAOsCommPortClass_Serial);
  // The record can be started later.
  SerialFake::Get().OpenErr = 0;
  TARMOSerialOpen(&Src(0));
  EXPECT_EQ(Src(0).Open, 1);
}

TEST_F(SerialSourceTest, AFailedOpenRecordsItsReasonInPlainWords) {
  struct Case {
    const char* Config;
    int CheckErr;
    SysSerialRefusal Refusal;
    int OpenErr;
    const char* Reason;
  };
  // A row fails in the check when CheckErr is set, otherwise in the open. The "../etc/passwd" row
  // sets neither error, so its reason comes from the name alone. Reasons give the name as
  // configured, without "/dev/", and a control character in it is written out as \x1b.
  const Case cases[] = {
      {"srl:ttyZZ9,9600,8n1", ENOENT, SysSerialRefusal::None, 0, "no such port ttyZZ9"},
      {"srl:null,9600,8n1", ENOTTY, SysSerialRefusal::None, 0, "null is not a terminal"},
      {"srl:tty,9600,8n1", ENOTTY, SysSerialRefusal::NotListed, 0, "tty is no serial line the system lists"},
      {"srl:pts/2,9600,8n1", EBUSY, SysSerialRefusal::None, 0, "pts/2 is in use by another program"},
      {"srl:pts/2,9600,8n1", 0, SysSerialRefusal::None, EBUSY, "pts/2 is in use by another program"},
      {"srl:ttyS0,9600,8n1", 0, SysSerialRefusal::None, EACCES, "permission denied for ttyS0"},
      {"srl:pts/0,9600,8n1", EACCES, SysSerialRefusal::OwnTerminal, 0, "pts/0 is the server's own terminal"},
      {"srl:shm/x,9600,8n1", EACCES, SysSerialRefusal::UnsafeFolder, 0,
       "shm/x lies in a folder anyone may write to"},
      {"srl:ttyS1,9600,8n1", 0, SysSerialRefusal::Changed, EACCES, "ttyS1 changed while it was opened"},
      {"srl:../etc/passwd,9600,8n1", 0, SysSerialRefusal::None, 0, "../etc/passwd is not a port name"},
      {"srl:,9600,8n1", ENOTTY, SysSerialRefusal::None, 0, "the port name is empty"},
      {"srl:ttyS2,9600,8n1", 0, SysSerialRefusal::None, EIO, "ttyS2 could not be opened (I/O error)"},
      {"srl:a\x1b[2J,9600,8n1", ENOENT, SysSerialRefusal::None, 0, "no such port a\\x1b[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Config);
    // Installing again clears the fake's record and also puts its own Open back, which the row
    // before had replaced.
    tarmo_test::SerialFakeInstall();
    SerialFake::Get().CheckErr = c.CheckErr;
    // The refusal belongs to the step that fails: with CheckErr set the check reports it, without
    // it the open below does.
    SerialFake::Get().CheckRefusal = c.CheckErr != 0 ? c.Refusal : SysSerialRefusal::None;
    SerialFake::Get().OpenErr = c.OpenErr;
    // The fake's open reports what the real one would have found.
    static SysSerialRefusal openRefusal;
    // Static, because the lambda cannot capture a local; it is set anew in each round, as a
    // static's initialiser would run just once.
    openRefusal = c.CheckErr == 0 ? c.Refusal : SysSerialRefusal::None;
    gSysSerialSvc.Open = [](SysSerialChecked* checked, int* fd) {
      *fd = -1;
      checked->Refusal = openRefusal;
      return SerialFake::Get().OpenErr;
    };
    Configure(c.Config);
    // Emptied so that the text compared below comes from this row's open and not from the one
    // before.
    Src(0).FailReason[0] = '\0';
    TARMOSerialOpen(&Src(0));
    EXPECT_EQ(Src(0).Open, 0);
    EXPECT_STREQ(Src(0).FailReason, c.Reason);
  }
}

TEST_F(SerialSourceTest, ALostLineSaysSoUntilItComesBack) {
  Configure("srl:ttyUSB0,9600,8n1");
  TARMOSerialOpen(&Src(0));
  ASSERT_EQ(Src(0).Open, 1);
  SerialFake::Get().Input = "abc";
  SerialFake::Get().WaitEvents.push_back(kSysSerialWaitReadable);
  SerialFake::Get().ReadErr = EIO;
  // A lost line closes the source within the read, yet the read itself reports nothing read and no
  // failure.
  EXPECT_EQ(TARMOSerialRead(Slot.get(), 0), ORBA_ST_NOTHING);
  EXPECT_EQ(Src(0).Open, 0);
  EXPECT_STREQ(Src(0).FailReason, "the line was lost (I/O error)");
  // A reopen that fails keeps the loss in front of its own reason.
  SerialFake::Get().CheckErr = ENOENT;
  // Emptying the reason does not make the source forget the loss: the next failed open still puts
  // it in front.
  Src(0).FailReason[0] = '\0';
  TARMOSerialOpen(&Src(0));
  EXPECT_STREQ(Src(0).FailReason, "the line was lost (I/O error), now no such port ttyUSB0");
  // Once back, a later refusal is told as it is.
  SerialFake::Get().CheckErr = 0;
  SerialFake::Get().ReadErr = 0;
  TARMOSerialOpen(&Src(0));
  ASSERT_EQ(Src(0).Open, 1);
  TARMOSerialClose(&Src(0));
  SerialFake::Get().CheckErr = EBUSY;
  Src(0).FailReason[0] = '\0';
  TARMOSerialOpen(&Src(0));
  // The successful open in between has ended the loss, so the reason stands alone again.
  EXPECT_STREQ(Src(0).FailReason, "ttyUSB0 is in use by another program");
}

TEST_F(SerialSourceTest, CloseRestoresAndDestructs) {
  Configure("srl:ttyA,9600,8n1");
  TARMOSerialOpen(&Src(0));
  LogClear();
  TARMOSerialClose(&Src(0));
  EXPECT_EQ(Src(0).Open, 0);
  // A normal close puts the line's old settings back once before it closes the port.
  EXPECT_EQ(SerialFake::Get().Restores, 1);
  EXPECT_EQ(SerialFake::Get().Closes, 1);
  // Class 0 marks a record that was taken down, unlike after a failed open, where it stays Serial.
  EXPECT_EQ(Src(0).Medium.Serial.Port.Shared.Class, 0u);
  EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsCommSerialShutdown(): Port \"/dev/ttyA\" closed"});
}

TEST_F(SerialSourceTest, LineThatFailsForGoodIsClosedLikeAFailedOpen) {
  struct GoneCase {
    const char* Name;
    uint32_t Events;
    int ReadErr;
  };
  // Three ways to lose a device: the wait reports a hang-up, the wait reports an error, or the
  // read itself fails. The hang-up comes with readable set as well and must still win over the
  // waiting bytes.
  const GoneCase cases[] = {
      {"hang-up", kSysSerialWaitHangUp | kSysSerialWaitReadable, 0},
      {"device error", kSysSerialWaitError, 0},
      {"read EIO", kSysSerialWaitReadable, EIO},
  };
  for (const GoneCase& c : cases) {
    SCOPED_TRACE(c.Name);
    tarmo_test::SerialFakeInstall();
    // Installing the fake switches the modem lines on again, so the fixture's setting has to be
    // repeated in each round.
    SerialFake::Get().HasModem = 0;
    Configure("srl:ttyUSB0,9600,8n1");
    TARMOSerialOpen(&Src(0));
    ASSERT_EQ(Src(0).Open, 1);
    LogClear();
    SerialFake::Get().Input = "abc";
    SerialFake::Get().WaitEvents.push_back(c.Events);
    SerialFake::Get().ReadErr = c.ReadErr;
    const uint32_t before = ORBAOsWin32TenthsGet();
    EXPECT_EQ(TARMOSerialRead(Slot.get(), 0), ORBA_ST_NOTHING);
    EXPECT_EQ(Src(0).Open, 0);
    EXPECT_GE(Src(0).FailTenths, before);
    // Configure() set this to 0, so another value proves that the loss was recorded as a failed
    // open would be.
    EXPECT_NE(Src(0).FailTenths, 0u);
    EXPECT_EQ(SerialFake::Get().Closes, 1);
    // The settings are not put back, as the device they belong to is gone; the port is just
    // closed.
    EXPECT_EQ(SerialFake::Get().Restores, 0);
    size_t errors = 0;
    for (const auto& l : Lines()) errors += l.Label == "*ERROR*" ? 1 : 0;
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(CountMessage("ORBAOsCommSerialShutdown(): Port \"/dev/ttyUSB0\" closed"), 1u);
    EXPECT_TRUE(PeerBytes().empty());
    // Closing the connection's sources later does nothing more.
    TARMOSerialClose(&Src(0));
    EXPECT_EQ(SerialFake::Get().Closes, 1);
    // The device is back: the next open reads it again.
    SerialFake::Get().ReadErr = 0;
    TARMOSerialOpen(&Src(0));
    ASSERT_EQ(Src(0).Open, 1);
    // This replaces the "abc" still queued in the fake, so the frame must hold "ok" and nothing
    // from before the loss.
    Arrive("ok");
    EXPECT_EQ(TARMOSerialRead(Slot.get(), 0), ORBA_ST_OK);
    const auto frames = PeerFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::string(frames[0].Payload.begin() + 8, frames[0].Payload.end()), "ok");
    TARMOSerialClose(&Src(0));
  }
}

TEST_F(SerialSourceTest, PassingFailureOnlyCountsAsNothingRead) {
  Configure("srl:ttyA,9600,8n1");
  TARMOSerialOpen(&Src(0));
  // An error from the wait that says nothing about the device. The source must stay open, so that
  // the next read can go on without a new open.
  SerialFake::Get().WaitErr = ENOMEM;
  EXPECT_EQ(TARMOSerialRead(Slot.get(), 0), ORBA_ST_NOTHING);
  EXPECT_EQ(Src(0).Open, 1);
  SerialFake::Get().WaitErr = 0;
  Arrive("z");
  EXPECT_EQ(TARMOSerialRead(Slot.get(), 0), ORBA_ST_OK);
}

}  // namespace
