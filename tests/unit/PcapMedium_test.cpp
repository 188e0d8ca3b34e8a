// PcapMedium_test.cpp -- unit tests of the pcap source: configuration grammar, default filter, open, read, close, listing.
#include "media/capture/PcapMedium.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/OutQueue.h"
#include "server/Server.h"
#include "unit/LogCapture.h"
#include "unit/PcapFake.h"

namespace {

using tarmo_test::FakeAddr;
using tarmo_test::FakeDevice;
using tarmo_test::FakePacket;
using tarmo_test::PcapFakeState;

// ---- Default filter --------------------------------------------------------

// IPv4 and IPv6 alike, untagged and VLAN-tagged; the VLAN part last, as the
// first "vlan" moves the offsets of everything after it.
TEST(TARMOPcapDefaultFilter, NamesTheServerPortToLeaveOut) {
  struct Case {
    uint16_t Port;
    const char* Text;
  };
  // The port goes into the text in decimal and stands there twice, once in the untagged part and
  // once inside the vlan part. 65535 is the largest value a uint16_t holds, so the last case is
  // also the longest text one port can give.
  const Case cases[] = {
      {1793,
       "arp || ether proto 0x88b8 || ( ip && ( icmp || igmp ) ) || icmp6 || udp || ( tcp && not tcp port 1793 ) || ( vlan && ( arp || ether proto 0x88b8 || ( ip && ( icmp || igmp ) ) || icmp6 || udp || ( tcp && not tcp port 1793 ) ) )"},
      {2404,
       "arp || ether proto 0x88b8 || ( ip && ( icmp || igmp ) ) || icmp6 || udp || ( tcp && not tcp port 2404 ) || ( vlan && ( arp || ether proto 0x88b8 || ( ip && ( icmp || igmp ) ) || icmp6 || udp || ( tcp && not tcp port 2404 ) ) )"},
      {65535,
       "arp || ether proto 0x88b8 || ( ip && ( icmp || igmp ) ) || icmp6 || udp || ( tcp && not tcp port 65535 ) || ( vlan && ( arp || ether proto 0x88b8 || ( ip && ( icmp || igmp ) ) || icmp6 || udp || ( tcp && not tcp port 65535 ) ) )"},
  };
  for (const Case& c : cases) {
    StrBufN<kORBAOsCommPcapBpfStringSize> b;
    TARMOPcapDefaultFilterCat(&b.Buf, &c.Port, 1);
    EXPECT_STREQ(b.c_str(), c.Text);
  }
}

// Whatever the client's filter holds, the exclusions after it apply to all of
// it ("and" and "or" bind alike, from the left).
TEST(TARMOPcapClientFilter, LeavesOutTheServersOwnConnectionsTaggedOrNot) {
  struct Case {
    const char* Filter;
    uint16_t Port;
    const char* Text;
  };
  // The client's text is put between "( " and " )" as it stands, even when its own parentheses do
  // not pair. In the third case the added ones close the client's, giving ( tcp) or (tcp ). Read
  // from the left, the exclusion that follows still applies to both halves.
  const Case cases[] = {
      {"tcp", 1793, "( tcp ) && not tcp port 1793 && not ( vlan && tcp port 1793 )"},
      {"udp or tcp", 2404, "( udp or tcp ) && not tcp port 2404 && not ( vlan && tcp port 2404 )"},
      {"tcp) or (tcp", 1793, "( tcp) or (tcp ) && not tcp port 1793 && not ( vlan && tcp port 1793 )"},
  };
  for (const Case& c : cases) {
    StrBufN<kORBAOsCommPcapBpfStringSize> b;
    TARMOPcapClientFilterCat(&b.Buf, c.Filter, &c.Port, 1);
    EXPECT_STREQ(b.c_str(), c.Text);
  }
}

// A TLS listener and dialled collectors are the server's own connections too:
// each of their ports is left out, tagged or not, the listening port first.
TEST(TARMOPcapFilter, LeavesOutEveryOwnPort) {
  const uint16_t ports[] = {1793, 1794, 4000};
  StrBufN<kORBAOsCommPcapBpfStringSize> d;
  // With three ports the default filter takes one "not tcp port" term each, all within the one tcp
  // group. The same choice is then repeated whole after "vlan", which is why the expected text
  // below is built from it twice.
  TARMOPcapDefaultFilterCat(&d.Buf, ports, 3);
  const std::string choice =
      "arp || ether proto 0x88b8 || ( ip && ( icmp || igmp ) ) || icmp6 || udp || ( tcp && not tcp port 1793 && "
      "not tcp port 1794 && not tcp port 4000 )";
  EXPECT_EQ(d.c_str(), choice + " || ( vlan && ( " + choice + " ) )");
  StrBufN<kORBAOsCommPcapBpfStringSize> c;
  // The count of 2 bounds the array: port 4000 is its third entry and must be missing from the
  // result. Unlike the default filter, each port here brings its untagged and its tagged exclusion
  // as a pair before the next port follows.
  TARMOPcapClientFilterCat(&c.Buf, "tcp", ports, 2);
  EXPECT_STREQ(c.c_str(),
               "( tcp ) && not tcp port 1793 && not ( vlan && tcp port 1793 ) && not tcp port 1794 && not ( vlan && "
               "tcp port 1794 )");
}

// The one own port of a server without TLS listener or collectors.
const uint16_t* OwnPort() {
  // Static, as the caller gets a pointer to it and uses it after the return. Each call writes the
  // current server port into the same variable.
  static uint16_t port;
  port = TARMOServerPortGet();
  return &port;
}

// ---- Fixture: a fake library and one client slot --------------------------

class PcapSourceTest : public tarmo_test::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    // The install replaces the fake's whole state, so the device list has to be filled in after
    // it. A test that changes the list or a failure flag starts from these values.
    tarmo_test::PcapFakeInstall();
    // The three entries cover a device with description and address, one with neither, and a name
    // of 63 characters for the length cases of the grammar test.
    Fake().Devices = {
        FakeDevice{"eth0", "Ethernet card", {FakeAddr{"192.0.2.7"}}},
        FakeDevice{"lo", nullptr, {}},
        FakeDevice{std::string(63, 'x'), nullptr, {}},
    };
    NewSlot();
  }
  void TearDown() override {
    // The slot goes while the log capture and the fake library are still in place, so that the
    // sender has ended before either of them does.
    SlotRelease();
    LogCaptureTest::TearDown();
  }
  static PcapFakeState& Fake() { return PcapFakeState::Get(); }

  // A fresh slot connected to a socket pair, as the client service hands it over.
  void NewSlot() {
    // Releasing first lets a test call this in a loop: each round gets an unused slot and an empty
    // socket pair. The first call finds no slot and goes straight on.
    SlotRelease();
    slot_ = std::make_unique<ClientSlot>();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    ASSERT_EQ(ORBAOsCommIpInit(&slot_->Endpoint), ORBA_ST_OK);
    // fds_[0] is the server's end, which the slot sends on; fds_[1] stays with the test as the
    // analyser's end. The endpoint does not connect by itself here, so descriptor and state are
    // entered by hand after its initialisation.
    slot_->Endpoint.Fd = fds_[0];
    slot_->Endpoint.State = kORBAOsCommIpStateConnected;
    ASSERT_EQ(ORBAOsWin32SemBinCreate(&slot_->SendSem, 1), ORBA_ST_OK);
    // The queue is started last, when the connected endpoint and the semaphore exist. SlotRelease
    // takes these down in the opposite order, apart from the peer's socket.
    ASSERT_EQ(TARMOOutQueueStart(slot_.get()), ORBA_ST_OK);
  }
  void SlotRelease() {
    if (slot_ == nullptr) return;
    // The peer goes first: a sender blocked on a full socket then fails at once.
    if (fds_[1] >= 0) close(fds_[1]);
    // The mark -1 keeps the loop below from closing this number a second time. A test that closes
    // the peer itself must set it for the same reason.
    fds_[1] = -1;
    // The queue's sender works on the slot, so it has to be stopped before the semaphore is
    // deleted and the slot freed.
    TARMOOutQueueStop(slot_.get(), 0);
    ORBAOsWin32SemDelete(&slot_->SendSem);
    // The endpoint's Fd is the same descriptor as fds_[0], so it is closed here and not through
    // the endpoint as well.
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    slot_.reset();
  }
  // What the analyser received, once the sender has handed over all it was given.
  std::vector<uint8_t> Received() {
    (void)TARMOOutQueueSentWait(slot_.get(), 2000);
    // Larger than the longest frame, so that one recv can take all that has arrived. What is taken
    // is gone from the socket: a second call returns just what came after the first.
    std::vector<uint8_t> out(70000);
    const ssize_t n = recv(fds_[1], out.data(), out.size(), MSG_DONTWAIT);
    // With MSG_DONTWAIT an empty socket gives -1 and a closed one 0; both become an empty vector,
    // which the tests read as "nothing was sent".
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  // What the analyser received, as text: a NACK's text is its end.
  std::string ReceivedText() {
    const std::vector<uint8_t> b = Received();
    return std::string(b.begin(), b.end());
  }
  static bool EndsWith(const std::string& s, const std::string& end) {
    // The length is compared first. For a shorter s, such as the empty text when nothing was
    // received, the subtraction would wrap round and compare() would throw std::out_of_range.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  }

  // The text as the client service hands it over: after its prefix.
  StatusCode Parse(const std::string& text, size_t* consumed = nullptr) {
    // The parser gets the cursor behind the prefix and a length without it: "pcap:eth0" has 9
    // characters, so the cursor starts at 5 and the length is 4. The consumed count is taken from
    // the start of the text and therefore includes the prefix.
    const char* cursor = text.c_str() + kPrefixLength;
    const StatusCode st =
        TARMOPcapConfigParse(slot_.get(), static_cast<uint32_t>(text.size() - kPrefixLength), &cursor);
    if (consumed != nullptr) {
      *consumed = static_cast<size_t>(cursor - text.c_str());
    }
    return st;
  }
  // Refers into the present slot, so a reference taken here must not be kept across NewSlot(),
  // which frees that slot.
  TARMOPcapSourceState& Src() { return slot_->Source[0].Medium.Pcap; }
  static constexpr size_t kPrefixLength = 5;  // "pcap:"

  std::unique_ptr<ClientSlot> slot_;
  int fds_[2] = {-1, -1};
  // As a member it exists before SetUp() installs the fake and ends after TearDown(), so it holds
  // the services as they were before the test and the fake lasts for the whole of it.
  tarmo_test::PcapSvcGuard pcapSvc_;
};

// ---- Configuration grammar -------------------------------------------------

struct GrammarCase {
  std::string Name;
  std::string Text;
  StatusCode Result;
  std::string Device;   // on success
  std::string Filter;   // on success
  // A failing case of the table fills either this or Reason. A syntax error is logged and the
  // client is sent nothing; an interface that is not there is told to the client and not logged.
  std::string Message;  // the one error line, or empty for none
  std::string Reason = "";  // what the NACK tells after its words; empty: nothing is sent
};

using PcapConfigParse = PcapSourceTest;

TEST_F(PcapConfigParse, GrammarCases) {
  // Each pair lies on both sides of a limit. A filter of 249 characters is taken and one of 250
  // refused. A device name of 64 passes the length check and fails because no such device is
  // listed, while 65 is already a syntax error.
  const std::string f249(249, 'f');
  const std::string f250(250, 'f');
  const std::string d64(64, 'x');
  const std::string d65(65, 'x');
  // A format of exactly 259 characters: the filter form with trailing text.
  const std::string fmt259 = "bpf=\"udp\"" + std::string(259 - 9, 't');
  const std::string fmt260 = fmt259 + "t";
  // The device ends at the first colon after the prefix; the rest is the format. A format of up to
  // six characters is ignored, so bpf="u passes without its quote, while bpf="ud, with seven, is
  // an error. The filter ends at the first quote after the opening one. The device is looked up
  // before the filter's syntax is judged, but its length is checked before that. The 250-character
  // filter makes a format of 5 + 250 + 1 = 256 characters, which passes the limit of 259 and so
  // reaches the filter's own limit.
  const GrammarCase cases[] = {
      {"device alone", "pcap:eth0", ORBA_ST_OK, "eth0", "", ""},
      {"empty format", "pcap:eth0:", ORBA_ST_OK, "eth0", "", ""},
      {"filter", "pcap:eth0:bpf=\"udp\"", ORBA_ST_OK, "eth0", "udp", ""},
      {"text after the quote ignored", "pcap:eth0:bpf=\"udp\"tail\"x", ORBA_ST_OK, "eth0", "udp", ""},
      {"further colons belong to the format", "pcap:lo:bpf=\"ether host 0:1:2:3:4:5\"", ORBA_ST_OK, "lo",
       "ether host 0:1:2:3:4:5", ""},
      {"six characters ignored", "pcap:eth0:bpf=\"\"", ORBA_ST_OK, "eth0", "", ""},
      {"six characters, no quote, ignored", "pcap:eth0:bpf=\"u", ORBA_ST_OK, "eth0", "", ""},
      {"other format ignored", "pcap:eth0:xyz=\"udp\"", ORBA_ST_OK, "eth0", "", ""},
      {"capital letters are another format", "pcap:eth0:BPF=\"udp\"", ORBA_ST_OK, "eth0", "", ""},
      {"empty filter with tail", "pcap:eth0:bpf=\"\"x", ORBA_ST_OK, "eth0", "", ""},
      {"249-character filter", "pcap:eth0:bpf=\"" + f249 + "\"", ORBA_ST_OK, "eth0", f249, ""},
      {"259-character format", "pcap:eth0:" + fmt259, ORBA_ST_OK, "eth0", "udp", ""},
      {"63-character device", "pcap:" + std::string(63, 'x'), ORBA_ST_OK, std::string(63, 'x'), "", ""},
      {"64-character device is accepted but not listed", "pcap:" + d64, ORBA_ST_NOT_AVAILABLE, "", "", "",
       "no such interface " + d64},
      {"65-character device", "pcap:" + d65 + ":bpf=\"udp\"", ORBA_ST_SYNTAX, "", "",
       "TARMOPcapConfigParse(): Device too long: \"" + d65 + ":bpf=\"udp\"\""},
      {"260-character format", "pcap:eth0:" + fmt260, ORBA_ST_SYNTAX, "", "",
       "TARMOPcapConfigParse(): Format too long: \"" + fmt260 + "\""},
      {"250-character filter", "pcap:eth0:bpf=\"" + f250 + "\"", ORBA_ST_SYNTAX, "", "",
       "TARMOPcapConfigParse(): Bpf string too long: \"" + f250 + "\"\""},
      {"closing quote missing", "pcap:eth0:bpf=\"ud", ORBA_ST_SYNTAX, "", "",
       "TARMOPcapConfigParse(): Bpf string: Trailing \"\"\" missing: \"bpf=\"ud\""},
      {"letter case differs", "pcap:ETH0", ORBA_ST_NOT_AVAILABLE, "", "", "", "no such interface ETH0"},
      {"prefix of a name", "pcap:eth", ORBA_ST_NOT_AVAILABLE, "", "", "", "no such interface eth"},
      {"unknown device", "pcap:nosuch0:bpf=\"udp\"", ORBA_ST_NOT_AVAILABLE, "", "", "", "no such interface nosuch0"},
      {"no device", "pcap:", ORBA_ST_NOT_AVAILABLE, "", "", "", "no interface named"},
      {"unknown device with a bad filter", "pcap:nosuch0:bpf=\"ud", ORBA_ST_NOT_AVAILABLE, "", "", "",
       "no such interface nosuch0"},
      {"long device with a line end", "pcap:" + d65 + "\n\x1b", ORBA_ST_SYNTAX, "", "",
       "TARMOPcapConfigParse(): Device too long: \"" + d65 + "\\n\\x1b\""},
      {"long format with a line end", "pcap:eth0:" + fmt260 + "\r\n", ORBA_ST_SYNTAX, "", "",
       "TARMOPcapConfigParse(): Format too long: \"" + fmt260 + "\\r\\n\""},
      {"long filter with a line end", "pcap:eth0:bpf=\"\n" + f250 + "\"", ORBA_ST_SYNTAX, "", "",
       "TARMOPcapConfigParse(): Bpf string too long: \"\\n" + f250 + "\"\""},
      {"filter without quote, with a line end", "pcap:eth0:bpf=\"u\nd", ORBA_ST_SYNTAX, "", "",
       "TARMOPcapConfigParse(): Bpf string: Trailing \"\"\" missing: \"bpf=\"u\\nd\""},
  };
  for (const GrammarCase& c : cases) {
    LogClear();
    // A slot used before would bring its source count, medium and unread bytes into this case, and
    // the checks for a refused text rely on a count of 0 and an exact reply.
    NewSlot();
    size_t consumed = 0;
    EXPECT_EQ(Parse(c.Text, &consumed), c.Result) << c.Name;
    const std::vector<std::string> messages = Messages();
    if (c.Message.empty()) {
      EXPECT_TRUE(messages.empty()) << c.Name << ": " << (messages.empty() ? "" : messages[0]);
    } else {
      // An ASSERT, as the lines after it index the first message; with an EXPECT an empty log
      // would be read out of bounds.
      ASSERT_EQ(messages.size(), 1u) << c.Name;
      EXPECT_EQ(messages[0], c.Message) << c.Name;
      EXPECT_EQ(Lines()[0].Label, "*ERROR*") << c.Name;
      EXPECT_EQ(Lines()[0].Module, "TARMOServerPcap") << c.Name;
    }
    if (c.Result == ORBA_ST_OK) {
      EXPECT_EQ(slot_->Medium, kTARMOMediumNetwork) << c.Name;
      EXPECT_EQ(slot_->Format, kTARMOFormatPcap) << c.Name;
      EXPECT_EQ(slot_->SourceCount, 1u) << c.Name;
      EXPECT_EQ(std::string(Src().Device), c.Device) << c.Name;
      EXPECT_EQ(std::string(Src().Filter), c.Filter) << c.Name;
      // On success the cursor stands at the end of the text even where a part was ignored, as with
      // the tail after the closing quote.
      EXPECT_EQ(consumed, c.Text.size()) << c.Name;
    } else {
      EXPECT_EQ(slot_->SourceCount, 0u) << c.Name;
    }
    // An interface that is not there is a medium that cannot be opened: the
    // analyser is told so, and why.
    const std::string received = ReceivedText();
    if (c.Reason.empty()) {
      EXPECT_EQ(received, "") << c.Name;
    } else {
      EXPECT_TRUE(EndsWith(received, "No Medium opened, nowhere to read from: " + c.Reason)) << c.Name << ": " << received;
      // The reason is kept in the first source although the source count stays 0, and its words
      // are the same as those sent in the NACK.
      EXPECT_STREQ(slot_->Source[0].FailReason, c.Reason.c_str()) << c.Name;
    }
  }
}

TEST_F(PcapConfigParse, TextEndsAtItsLengthOrAtANul) {
  const std::string text = "pcap:eth0XYZ";
  const char* cursor = text.c_str() + kPrefixLength;
  // The length covers 9 - 5 = 4 characters, so the name ends before "XYZ" although the string goes
  // on without a NUL there.
  ASSERT_EQ(TARMOPcapConfigParse(slot_.get(), 9 - kPrefixLength, &cursor), ORBA_ST_OK);
  EXPECT_STREQ(Src().Device, "eth0");
  EXPECT_EQ(cursor, text.c_str() + 9);

  const char withNul[] = "pcap:lo\0:bpf=\"udp\"";
  cursor = withNul + kPrefixLength;
  // Here the length reaches past the NUL: 18 characters less the prefix make 13. The parser must
  // stop at the NUL, or the filter behind it would be taken.
  ASSERT_EQ(TARMOPcapConfigParse(slot_.get(), sizeof withNul - 1 - kPrefixLength, &cursor), ORBA_ST_OK);
  EXPECT_STREQ(Src().Device, "lo");
  EXPECT_STREQ(Src().Filter, "");
}

TEST_F(PcapConfigParse, ASecondConnectionWithoutFilterGetsTheDefault) {
  ASSERT_EQ(Parse("pcap:eth0:bpf=\"udp port 9\""), ORBA_ST_OK);
  EXPECT_STREQ(Src().Filter, "udp port 9");
  // The same slot is parsed again on purpose, without NewSlot(). The filter of the earlier text
  // must be cleared, as an empty one is what makes the open choose the default.
  ASSERT_EQ(Parse("pcap:eth0"), ORBA_ST_OK);
  EXPECT_STREQ(Src().Filter, "");
  ASSERT_EQ(Parse("pcap:eth0:bpf=\"udp\""), ORBA_ST_OK);
  // A refused text clears the filter too: "udp" from the line before must not remain behind the
  // failure.
  EXPECT_EQ(Parse("pcap:nosuch0"), ORBA_ST_NOT_AVAILABLE);
  EXPECT_STREQ(Src().Filter, "");
}

TEST_F(PcapConfigParse, RefusedWithoutTheLibrary) {
  // Takes the place of the fake library that SetUp() installed. In contrast to an unknown
  // interface, a missing library is both logged, as a warning, and told to the client.
  tarmo_test::PcapNoLibraryInstall();
  EXPECT_EQ(Parse("pcap:eth0"), ORBA_ST_NOT_AVAILABLE);
  EXPECT_EQ(CountMessage("TARMOPcapConfigParse(): Pcap not available", "WARNING"), 1u);
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(EndsWith(ReceivedText(), "No Medium opened, nowhere to read from: the capture library is not available"));
}

TEST_F(PcapConfigParse, RefusedWhenTheInterfacesCannotBeListed) {
  // The fake's enumeration then returns -1 with a text of its own. The client gets fixed words in
  // its place, and the log shows the status of the failed call.
  Fake().FindAllDevsFails = true;
  EXPECT_EQ(Parse("pcap:eth0"), ORBA_ST_NOT_AVAILABLE);
  EXPECT_EQ(CountMessage("TARMOPcapConfigParse(): ORBAOsCommPcapNetInterfacesGet() failed; -11", "*ERROR*"), 1u);
  EXPECT_TRUE(
      EndsWith(ReceivedText(), "No Medium opened, nowhere to read from: the capture interfaces cannot be listed"));
}

// ---- Open, read, close -----------------------------------------------------

using PcapSourceOpen = PcapSourceTest;

TEST_F(PcapSourceOpen, DefaultFilterCarriesTheServerPort) {
  ASSERT_EQ(Parse("pcap:eth0"), ORBA_ST_OK);
  TARMOPcapOpen(&slot_->Source[0]);
  ASSERT_EQ(slot_->Source[0].Open, 1u);
  StrBufN<kTARMOPcapFilterSize> expected;
  const uint16_t port = TARMOServerPortGet();
  // The expected text comes from the same function the source uses, so this test shows which
  // filter is chosen and that it reaches the compiler unchanged. The wording itself is fixed by
  // the default filter's own tests above.
  TARMOPcapDefaultFilterCat(&expected.Buf, &port, 1);
  EXPECT_EQ(Fake().CompiledText, expected.c_str());
  EXPECT_STREQ(Src().Port.BpfString, expected.c_str());
  EXPECT_EQ(CountMessage(std::string("    Used BPF filter string: \"") + expected.c_str() + "\"", "INFO   "), 1u);
  // SlotRelease() does not close the source, so a test that leaves it open has to do so before the
  // slot goes.
  TARMOPcapClose(&slot_->Source[0]);
}

TEST_F(PcapSourceOpen, ClientFilterLeavesOutTheServersOwnConnections) {
  ASSERT_EQ(Parse("pcap:eth0:bpf=\"udp port 4711\""), ORBA_ST_OK);
  TARMOPcapOpen(&slot_->Source[0]);
  ASSERT_EQ(slot_->Source[0].Open, 1u);
  StrBufN<kORBAOsCommPcapBpfStringSize> expected;
  const uint16_t port = TARMOServerPortGet();
  TARMOPcapClientFilterCat(&expected.Buf, "udp port 4711", &port, 1);
  EXPECT_EQ(Fake().CompiledText, expected.c_str());
  const std::vector<tarmo_test::LogLine> lines = Lines();
  // Two lines and no more, in this order: the port reports the opened device, then the source
  // announces the filter. The count is asserted because both entries are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Message, "ORBAOsCommPcapStart(): Pcap device \"eth0\" opened and configured (timeout = 50ms)");
  EXPECT_EQ(lines[1].Message, std::string("    Used BPF filter string: \"") + expected.c_str() + "\"");
  EXPECT_EQ(lines[1].Module, "TARMOServerPcap");
  TARMOPcapClose(&slot_->Source[0]);
}

// The longest filter the parser takes is compiled whole, with the exclusions.
TEST_F(PcapSourceOpen, LongestFilterIsCompiledWholeAndAnnounced) {
  const std::string f249(249, 'g');
  ASSERT_EQ(Parse("pcap:eth0:bpf=\"" + f249 + "\""), ORBA_ST_OK);
  TARMOPcapOpen(&slot_->Source[0]);
  ASSERT_EQ(slot_->Source[0].Open, 1u);
  StrBufN<kORBAOsCommPcapBpfStringSize> expected;
  // With a four-digit port the whole text has 307 characters: 249 of the filter, 4 for the
  // parentheses and their spaces, 21 for the untagged exclusion and 33 for the tagged one. The
  // port's buffer has to hold this, not just what the parser lets through.
  TARMOPcapClientFilterCat(&expected.Buf, f249.c_str(), OwnPort(), 1);
  EXPECT_EQ(Fake().CompiledText, expected.c_str());
  EXPECT_EQ(CountContaining("BpfString too long"), 0u);
  EXPECT_EQ(CountContaining("Used BPF filter string"), 1u);
  TARMOPcapClose(&slot_->Source[0]);
}

// A capture of something else than the client asked for is no answer: the
// source stays closed and the analyser is told the compiler's words.
TEST_F(PcapSourceOpen, FilterThatDoesNotCompileIsRefusedWithTheCompilersWords) {
  ASSERT_EQ(Parse("pcap:eth0:bpf=\"udp prt 53\""), ORBA_ST_OK);
  StrBufN<kORBAOsCommPcapBpfStringSize> compiled;
  TARMOPcapClientFilterCat(&compiled.Buf, "udp prt 53", OwnPort(), 1);
  // The fake compares the complete text, so it must be given the filter with its exclusions. Any
  // other text would still compile: had the source fallen back to the default filter, it would
  // open and the test would fail.
  Fake().CompileFailsFor = compiled.c_str();
  TARMOPcapOpen(&slot_->Source[0]);
  EXPECT_EQ(slot_->Source[0].Open, 0u);
  EXPECT_NE(slot_->Source[0].FailTenths, 0u);
  // One entry means one attempt; no second filter was tried after the refusal.
  EXPECT_EQ(Fake().CompiledTexts, (std::vector<std::string>{compiled.c_str()}));
  EXPECT_EQ(Fake().Setfilters, 0);
  EXPECT_EQ(Fake().Closes, 1);
  // The reason quotes the filter as the client wrote it, without the exclusions, which the client
  // did not send. The log below shows the full text that was compiled.
  EXPECT_STREQ(slot_->Source[0].FailReason, "filter \"udp prt 53\": fake error text");
  // The order shows who decides. The port logs the compiler's failure and still reports the device
  // as opened; it is TARMOPcapOpen() that then finds no filter installed and closes it.
  const std::vector<std::string> expected = {
      std::string("ORBAOsCommPcapBpfSet(): pcap_compile(\"") + compiled.c_str() + "\") failed; \"fake error text\"",
      "ORBAOsCommPcapStart(): Pcap device \"eth0\" opened and configured (timeout = 50ms)",
      "TARMOPcapOpen(): No BPF filter installed; Pcap device \"eth0\" closed",
  };
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(CountContaining("default filter"), 0u);
}

TEST_F(PcapSourceOpen, WithoutAnyFilterTheDeviceIsNotServed) {
  // The first text leads to the default filter, the second to a client's. Neither may end in a
  // capture without a filter.
  for (const char* config : {"pcap:eth0", "pcap:eth0:bpf=\"udp prt 53\""}) {
    SCOPED_TRACE(config);
    NewSlot();
    ASSERT_EQ(Parse(config), ORBA_ST_OK);
    // Every text now fails to compile. The flag stays set for the second round, whose Parse()
    // still succeeds, as the filter is compiled at the open and not while parsing.
    Fake().CompileFails = true;
    Fake().Closes = 0;
    LogClear();
    // Zeroed so that a value found after the open can only have been written by it.
    slot_->Source[0].FailTenths = 0;
    TARMOPcapOpen(&slot_->Source[0]);
    EXPECT_EQ(slot_->Source[0].Open, 0u);
    EXPECT_NE(slot_->Source[0].FailTenths, 0u);
    EXPECT_EQ(Fake().Closes, 1);
    EXPECT_EQ(CountMessage("TARMOPcapOpen(): No BPF filter installed; Pcap device \"eth0\" closed", "*ERROR*"), 1u);
    EXPECT_EQ(CountContaining("Used BPF filter string"), 0u);
  }
}

TEST_F(PcapSourceOpen, FilterFromTheNetworkIsLoggedEscaped) {
  ASSERT_EQ(Parse("pcap:eth0:bpf=\"udp\tport 53\""), ORBA_ST_OK);
  TARMOPcapOpen(&slot_->Source[0]);
  ASSERT_EQ(slot_->Source[0].Open, 1u);
  StrBufN<kORBAOsCommPcapBpfStringSize> compiled;
  TARMOPcapClientFilterCat(&compiled.Buf, "udp\tport 53", OwnPort(), 1);
  EXPECT_EQ(Fake().CompiledText, compiled.c_str());  // the filter itself is unchanged
  // The tab goes to the compiler as one character and appears in the log as a backslash and a "t".
  EXPECT_EQ(CountContaining("    Used BPF filter string: \"( udp\\tport 53 ) && not tcp port "), 1u);
  TARMOPcapClose(&slot_->Source[0]);

  NewSlot();
  // A line break followed by text that could pass for a log entry of its own. It must stay within
  // one line, in the log and in the reason told to the client.
  ASSERT_EQ(Parse("pcap:eth0:bpf=\"udp\n[  1.0]-SUCC fake\""), ORBA_ST_OK);
  // The buffer still holds the first filter's text and is emptied before the second is written
  // into it.
  ORBAStrBufReset(&compiled.Buf);
  TARMOPcapClientFilterCat(&compiled.Buf, "udp\n[  1.0]-SUCC fake", OwnPort(), 1);
  Fake().CompileFailsFor = compiled.c_str();
  LogClear();
  TARMOPcapOpen(&slot_->Source[0]);
  EXPECT_EQ(CountContaining("ORBAOsCommPcapBpfSet(): pcap_compile(\"( udp\\n[  1.0]-SUCC fake ) && not tcp port "), 1u);
  EXPECT_EQ(CountContaining("\n"), 0u);
  EXPECT_STREQ(slot_->Source[0].FailReason, "filter \"udp\\n[  1.0]-SUCC fake\": fake error text");
  TARMOPcapClose(&slot_->Source[0]);
}

TEST_F(PcapSourceOpen, FailedStartTellsWhy) {
  struct Case {
    int Activate;
    const char* Reason;
  };
  // Both permission errors give the same words, as the same capability is missing. The other two
  // name the interface, so the client can tell a wrong name from an interface that is down.
  const Case cases[] = {
      {PCAP_ERROR_PERM_DENIED, "capturing needs CAP_NET_RAW"},
      {PCAP_ERROR_PROMISC_PERM_DENIED, "capturing needs CAP_NET_RAW"},
      {PCAP_ERROR_NO_SUCH_DEVICE, "no such interface eth0"},
      {PCAP_ERROR_IFACE_NOT_UP, "the interface eth0 is down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Reason);
    NewSlot();
    ASSERT_EQ(Parse("pcap:eth0"), ORBA_ST_OK);
    Fake().ActivateResult = c.Activate;
    TARMOPcapOpen(&slot_->Source[0]);
    EXPECT_EQ(slot_->Source[0].Open, 0u);
    EXPECT_STREQ(slot_->Source[0].FailReason, c.Reason);
  }
  NewSlot();
  ASSERT_EQ(Parse("pcap:eth0"), ORBA_ST_OK);
  // Activation succeeds again, so that the failure can come from the link type alone. Parse() has
  // passed because the fake's interface lookup still calls eth0 Ethernet; the opened handle says
  // otherwise, and the open has to check that for itself.
  Fake().ActivateResult = 0;
  Fake().Datalink = 12;
  TARMOPcapOpen(&slot_->Source[0]);
  EXPECT_EQ(slot_->Source[0].Open, 0u);
  EXPECT_STREQ(slot_->Source[0].FailReason, "eth0 is not an Ethernet interface");
}

TEST_F(PcapSourceOpen, FailedStartLeavesTheSourceClosedWithItsTime) {
  ASSERT_EQ(Parse("pcap:eth0"), ORBA_ST_OK);
  Fake().CreateFails = true;
  slot_->Source[0].FailTenths = 0;
  TARMOPcapOpen(&slot_->Source[0]);
  EXPECT_EQ(slot_->Source[0].Open, 0u);
  const uint32_t now = ORBAOsWin32TenthsGet();
  // The stamp must lie within ten tenths, one second, of the present time.
  EXPECT_LE(ORBAOsTenthsDiffWOv(now, slot_->Source[0].FailTenths), 10u);
  EXPECT_EQ(CountMessage("TARMOPcapOpen(): ORBAOsCommPcapStart(\"eth0\") failed; -11", "*ERROR*"), 1u);
  EXPECT_EQ(CountContaining("Used BPF filter string"), 0u);
  TARMOPcapClose(&slot_->Source[0]);  // not open: nothing happens
  // The creation failed, so there was never a handle to close, neither by the open that failed nor
  // by the close after it.
  EXPECT_EQ(Fake().Closes, 0);
}

TEST_F(PcapSourceOpen, EachOpenBuildsThePortAnew) {
  ASSERT_EQ(Parse("pcap:eth0:bpf=\"udp\""), ORBA_ST_OK);
  TARMOPcapOpen(&slot_->Source[0]);
  TARMOPcapClose(&slot_->Source[0]);
  EXPECT_EQ(Src().Port.Shared.Class, 0u);  // destructed at close
  // The second open needs no new Parse(): device and filter stay in the source when the port is
  // destructed, and the port is built from them again. Each of the two opens ends in one close of
  // the library's handle.
  TARMOPcapOpen(&slot_->Source[0]);
  EXPECT_EQ(slot_->Source[0].Open, 1u);
  EXPECT_EQ(Src().Port.Shared.Class, ORBAOsCommPortClass_Pcap);
  TARMOPcapClose(&slot_->Source[0]);
  EXPECT_EQ(Fake().Closes, 2);
}

TEST_F(PcapSourceOpen, CloseReportsTheCountersAndReleasesEverything) {
  ASSERT_EQ(Parse("pcap:eth0:bpf=\"udp\""), ORBA_ST_OK);
  TARMOPcapOpen(&slot_->Source[0]);
  // Drops the lines of the open, so that the count at the end covers the close alone.
  LogClear();
  TARMOPcapClose(&slot_->Source[0]);
  EXPECT_EQ(slot_->Source[0].Open, 0u);
  EXPECT_EQ(Fake().Closes, 1);
  EXPECT_EQ(Fake().Freecodes, 1);
  // The numbers 7, 2 and 1 are those the fake's Stats() gives. They have to be read while the
  // handle is still open, as the library cannot be asked after it is closed.
  EXPECT_EQ(CountMessage("TARMOPcapClose(): Pcap device \"eth0\" statistics: 7 packets received, 2 dropped by the "
                         "kernel, 1 dropped by the interface",
                         "INFO   "),
            1u);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(PcapSourceOpen, CloseGoesOnWhenThePortRefuses) {
  ASSERT_EQ(Parse("pcap:eth0"), ORBA_ST_OK);
  TARMOPcapOpen(&slot_->Source[0]);
  // A port already shut down and destructed behind the source's back.
  ASSERT_EQ(ORBAOsCommPcapShutdown(&Src().Port), ORBA_ST_OK);
  // The close now finds a port that refuses both steps. A failed shutdown must not keep it from
  // trying the destruct, so each gives its own warning, and the source ends closed in spite of
  // them.
  ASSERT_EQ(ORBAOsCommPcapDestruct(&Src().Port), ORBA_ST_OK);
  LogClear();
  TARMOPcapClose(&slot_->Source[0]);
  EXPECT_EQ(slot_->Source[0].Open, 0u);
  EXPECT_EQ(CountMessage("TARMOPcapClose(): ORBAOsCommPcapShutdown() failed; -10", "WARNING"), 1u);
  EXPECT_EQ(CountMessage("TARMOPcapClose(): ORBAOsCommPcapDestruct() failed; -29", "WARNING"), 1u);
}

class PcapSourceRead : public PcapSourceTest {
 protected:
  void SetUp() override {
    PcapSourceTest::SetUp();
    ASSERT_EQ(Parse("pcap:eth0:bpf=\"udp\""), ORBA_ST_OK);
    TARMOPcapOpen(&slot_->Source[0]);
    ASSERT_EQ(slot_->Source[0].Open, 1u);
  }
  void TearDown() override {
    // Before the base class, which frees the slot this source lies in. After a test that closed
    // nothing itself, this is also what releases the handle.
    TARMOPcapClose(&slot_->Source[0]);
    PcapSourceTest::TearDown();
  }
};

TEST_F(PcapSourceRead, OnePacketBecomesOneKindTwoFrame) {
  std::vector<uint8_t> packet(60);
  for (size_t i = 0; i < packet.size(); ++i) {
    packet[i] = static_cast<uint8_t>(0xA0 + i);
  }
  // 250999 microseconds become 250 milliseconds: the rest is cut off, not rounded up to 251.
  Fake().Packets.push_back(FakePacket{1, packet, 0x12345678, 250999});
  ASSERT_EQ(TARMOPcapRead(slot_.get(), 0), ORBA_ST_OK);
  const TARMOSource& s = slot_->Source[0];
  EXPECT_EQ(s.Count, 60u);
  EXPECT_EQ(std::memcmp(s.Data, packet.data(), packet.size()), 0);
  EXPECT_EQ(s.Seconds, 0x12345678u);
  // The seconds fit in 32 bits, so the upper part stays 0.
  EXPECT_EQ(s.SecondsHigh, 0u);
  EXPECT_EQ(s.Milliseconds, 250u);

  // The length byte counts what follows it: 9 bytes of head and 60 of packet make 69, and the
  // whole frame has 71. The seconds go out with the highest byte first, then the milliseconds in
  // two bytes and the kind, 2.
  std::vector<uint8_t> expected = {0x68, 60 + 9, 0x10, 0x80, 0x12, 0x34, 0x56, 0x78, 0x00, 250, 0x02};
  expected.insert(expected.end(), packet.begin(), packet.end());
  EXPECT_EQ(Received(), expected);
}

TEST_F(PcapSourceRead, NothingAndFailuresAreReported) {
  // With no packet queued the fake's next_ex returns 0, which is a quiet interface and not a
  // failure, so no reason is set either.
  EXPECT_EQ(TARMOPcapRead(slot_.get(), 0), ORBA_ST_NOTHING);
  Fake().Packets.push_back(FakePacket{1, {}, 1, 0});  // an empty packet counts as nothing
  EXPECT_EQ(TARMOPcapRead(slot_.get(), 0), ORBA_ST_NOTHING);
  EXPECT_STREQ(slot_->Source[0].FailReason, "");
  Fake().Packets.push_back(FakePacket{PCAP_ERROR, {}, 0, 0});
  // A negative result of next_ex ends the capture. The reason below takes in the library's own
  // error text, here the fake's fixed one.
  EXPECT_EQ(TARMOPcapRead(slot_.get(), 0), ORBA_ST_FAILED);
  EXPECT_TRUE(Received().empty());
  // The read pass tells the analyser this reason when the connection ends.
  EXPECT_STREQ(slot_->Source[0].FailReason, "the interface was lost (fake error text)");
}

TEST_F(PcapSourceRead, SendFailureIsReturned) {
  close(fds_[1]);
  fds_[1] = -1;
  // The sender meets the closed connection with the first packet's frame; the
  // read after that fails.
  Fake().Packets.push_back(FakePacket{1, {1, 2, 3}, 1, 0});
  EXPECT_EQ(TARMOPcapRead(slot_.get(), 0), ORBA_ST_OK);
  // The failure is noted on the sender's thread, so the test waits for it, in steps of a
  // millisecond and for 2000 steps at most. Without the wait the second read could still put its
  // frame and succeed.
  for (int waited = 0; !slot_->SendFailed.load() && waited < 2000; ++waited) usleep(1000);
  ASSERT_EQ(slot_->SendFailed, 1);
  Fake().Packets.push_back(FakePacket{1, {4, 5, 6}, 1, 0});
  const StatusCode st = TARMOPcapRead(slot_.get(), 0);
  EXPECT_NE(st, ORBA_ST_OK);
  EXPECT_NE(st, ORBA_ST_NOTHING);
  // The second read fails because of the first frame's failure and must not log it again.
  EXPECT_EQ(CountContaining("TARMOClientBufferSend(): OsCommIpSendRaw() failed; "), 1u);
}

// ---- Start-up listing ------------------------------------------------------

using PcapList = PcapSourceTest;

TEST_F(PcapList, ListsEveryInterfaceWithDetailsAndExamples) {
  Fake().Devices = {
      FakeDevice{"tfake0", "Ethernet card", {FakeAddr{"192.0.2.7"}, FakeAddr{"fe80::1", 2}}},
      FakeDevice{"tfake1", "Other card", {FakeAddr{"192.0.2.8"}}},
      FakeDevice{"tfake2", nullptr, {FakeAddr{"2001:db8::5"}}},
  };
  EXPECT_EQ(TARMOPcapList(), ORBA_ST_OK);
  // A scope is printed after a percent sign, and left out where it is 0, as for 2001:db8::5. A
  // device without description leaves its place empty, hence the two spaces before "has". The
  // examples name the first device of the list.
  const std::vector<std::string> expected = {
      "TARMOPcapList(): 3 network interface(s) found",
      "    pcap:tfake0",
      "         , Ethernet card has IPv4 192.0.2.7, IPv6 fe80::1%2",
      "    pcap:tfake1",
      "         , Other card has IPv4 192.0.2.8",
      "    pcap:tfake2",
      "         ,  has IPv6 2001:db8::5",
      "TARMOPcapList(): Bpf filter string examples",
      "    pcap:tfake0:bpf=\"arp||(ip&&(icmp||igmp))\"",
      "    pcap:tfake0:bpf=\"arp||(ip&&tcp&&tcp port 2404)\"",
  };
  EXPECT_EQ(Messages(), expected);
  for (const tarmo_test::LogLine& l : Lines()) {
    EXPECT_EQ(l.Label, "INFO   ");
    EXPECT_EQ(l.Module, "TARMOServerPcap");
  }
}

// Their frames would reach the analyser as Ethernet frames, which they are not.
TEST_F(PcapList, DevicesThatAreNotEthernetAreNeitherListedNorServed) {
  // A link type of -1 makes the fake's lookup fail, as for something that is no network interface;
  // 12 is a link type other than Ethernet. The lo entry keeps the default, Ethernet, and is
  // listed. Entries left out are not counted either, and the examples name tfake0, the first one
  // that remains.
  Fake().Devices = {
      FakeDevice{"any", "Pseudo-device that captures on all interfaces", {}, false, -1},
      FakeDevice{"nflog", "Linux netfilter log (NFLOG) interface", {}, false, -1},
      FakeDevice{"tfake0", "Ethernet card", {FakeAddr{"192.0.2.7"}}},
      FakeDevice{"dbus-system", "D-Bus system bus", {}, false, -1},
      FakeDevice{"tun0", nullptr, {FakeAddr{"192.0.2.9"}}, false, 12},  // a raw IP link
      FakeDevice{"lo", nullptr, {FakeAddr{"127.0.0.1"}}},
      FakeDevice{"bluetooth-monitor", "Bluetooth Linux Monitor", {}, false, -1},
  };
  EXPECT_EQ(TARMOPcapList(), ORBA_ST_OK);
  const std::vector<std::string> expected = {
      "TARMOPcapList(): 2 network interface(s) found",
      "    pcap:tfake0",
      "         , Ethernet card has IPv4 192.0.2.7",
      "    pcap:lo",
      "         ,  has IPv4 127.0.0.1",
      "TARMOPcapList(): Bpf filter string examples",
      "    pcap:tfake0:bpf=\"arp||(ip&&(icmp||igmp))\"",
      "    pcap:tfake0:bpf=\"arp||(ip&&tcp&&tcp port 2404)\"",
  };
  EXPECT_EQ(Messages(), expected);
  LogClear();
  for (const char* name : {"any", "nflog", "dbus-system", "tun0", "bluetooth-monitor"}) {
    SCOPED_TRACE(name);
    NewSlot();
    // The parser applies the same choice as the list, so a client cannot get at a device by naming
    // it although it was not shown.
    EXPECT_EQ(Parse(std::string("pcap:") + name), ORBA_ST_NOT_AVAILABLE);  // as an unknown device
    EXPECT_EQ(slot_->SourceCount, 0u);
    EXPECT_TRUE(EndsWith(ReceivedText(), std::string("No Medium opened, nowhere to read from: no such interface ") + name));
  }
  EXPECT_TRUE(Lines().empty());
  // The refusal comes while parsing, before a capture handle is created.
  EXPECT_EQ(Fake().Creates, 0);
}

TEST_F(PcapList, NoInterfaceMeansNoExamples) {
  Fake().Devices.clear();
  // An empty list is a valid answer and not a failure, but it leaves no name to build the examples
  // from.
  EXPECT_EQ(TARMOPcapList(), ORBA_ST_OK);
  EXPECT_EQ(Messages(), std::vector<std::string>{"TARMOPcapList(): 0 network interface(s) found"});
}

TEST_F(PcapList, ReportsAMissingLibraryOrAFailedList) {
  Fake().FindAllDevsFails = true;
  // Both failures return the same status; the log tells them apart, an error for a list that could
  // not be read and a warning for a library that is not there.
  EXPECT_EQ(TARMOPcapList(), ORBA_ST_NOT_AVAILABLE);
  EXPECT_EQ(CountMessage("TARMOPcapList(): ORBAOsCommPcapNetInterfacesGet() failed; -11", "*ERROR*"), 1u);
  LogClear();
  tarmo_test::PcapNoLibraryInstall();
  EXPECT_EQ(TARMOPcapList(), ORBA_ST_NOT_AVAILABLE);
  EXPECT_EQ(Messages(), std::vector<std::string>{"TARMOPcapList(): Pcap not available"});
  EXPECT_EQ(Lines()[0].Label, "WARNING");
}

}  // namespace
