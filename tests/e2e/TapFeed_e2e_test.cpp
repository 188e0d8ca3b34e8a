// TapFeed_e2e_test.cpp -- tarmo-tap as a feed: pcap-over-ip consumers, Exported PDU decoded by tshark, pair interfaces, protocol framing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"
#include "e2e/TapProcess.h"
#include "unit/PcapngTestRead.h"

namespace {

using namespace std::chrono_literals;
using namespace tarmo_e2e;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Data bytes of the serial packets in a file written so far (RTAC header off).
uint64_t SerialBytesIn(const std::string& path) {
  // The file is read afresh on each call, so a caller can poll while tarmo-tap is still writing to
  // it.
  const pcapng_test::Bytes b = FileBytes(path);
  uint64_t n = 0;
  size_t at = 0;
  // A pcapng block takes at least 12 bytes: its type, its total length, and the length again at
  // the end.
  while (at + 12 <= b.size()) {
    const uint32_t total = pcapng_test::Get32(b, at + 4);
    // A length of 0 would keep the walk on the same spot for ever, and a block reaching past the
    // end is still being written. Both end the walk with the sum so far.
    if (total < 12 || at + total > b.size()) break;
    // Type 6 is an enhanced packet block. Its captured length stands at offset 20, after type,
    // length, interface and timestamp, and includes the 12 header bytes: a captured length of 20
    // adds 8. The subtraction needs a captured length of at least 12.
    if (pcapng_test::Get32(b, at) == 6) n += pcapng_test::Get32(b, at + 20) - 12;
    at += total;
  }
  return n;
}

// GoogleTest builds a new fixture for each test, so each one talks to a server of its own.
class TapFeed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Server.Start()) << Server.Transcript(); }
  std::string Port() const { return std::to_string(Server.Port()); }
  // A failed assertion returns from this helper alone. The calling test is marked as failed but
  // runs on.
  void WaitOpened(const Pty& pty) {
    ASSERT_NE(Server.WaitForLine("Port \"" + pty.Path() + "\" opened with", 5s), ServerProcess::kNotFound)
        << Server.Transcript();
  }
  // Until tarmo-tap's standard error holds the text that many times.
  static bool WaitErr(ChildProcess* tap, const std::string& text, size_t times = 1,
                      std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // ErrSoFar() empties both pipes a little on each round, so the tap does not block on a full
      // pipe while the test waits here.
      if (Count(tap->ErrSoFar(), text) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  ServerProcess Server;
};

// Arguments for a tshark that reads the live feed. It ends by itself after count packets, so
// Wait() needs no signal, and -l flushes its output packet by packet. Each packet gives one line
// of hex digits, the form Hex() makes.
std::vector<std::string> TsharkLive(const std::string& feed, int count) {
  return {"tshark", "-n", "-l", "-i", "TCP@" + feed, "-c", std::to_string(count), "-T", "fields", "-e", "data.data"};
}

TEST_F(TapFeed, TwoTsharkConsumersReadTheSamePacketsAndOneMayLeave) {
  Pty a;
  ASSERT_TRUE(a.Ok());
  TempDir dir;
  const std::string file = dir.File("feed.pcapng");
  const std::string feed = "127.0.0.1:" + std::to_string(FreeTcpPort());
  ChildProcess tap;
  ASSERT_TRUE(tap.Start(TapArgs({"--pcap-over-ip", feed, "-w", file, "-p", Port(), "127.0.0.1",
                                 "srl:" + a.Name() + ",9600,8n1"})));
  // The listener must be up before tshark starts, or its connection would be refused.
  ASSERT_TRUE(WaitErr(&tap, "tarmo-tap: pcap-over-ip on " + feed)) << tap.ErrSoFar();
  WaitOpened(a);
  ChildProcess stays, leaves;
  ASSERT_TRUE(stays.Start(TsharkLive(feed, 4)));
  ASSERT_TRUE(leaves.Start(TsharkLive(feed, 2)));
  // Both consumers have to be connected before the first telegram, since both are expected to show
  // it.
  ASSERT_TRUE(WaitErr(&tap, " connected", 2)) << tap.ErrSoFar();
  const std::string telegrams[] = {"one", "two", "three", "four"};
  // The pause after each write keeps the telegrams apart, so that each becomes a packet of its
  // own.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(a.Write(telegrams[i]));
    std::this_thread::sleep_for(300ms);
  }
  // This tshark ends on its own with the second packet, its -c count.
  const ProgramResult gone = leaves.Wait(30s);
  ASSERT_EQ(gone.Exit, 0) << gone.Err;
  // The next telegrams wait until the tap has noticed the departure, so they show that the feed
  // goes on for the consumer that stays.
  ASSERT_TRUE(WaitErr(&tap, " left")) << tap.ErrSoFar();
  for (int i = 2; i < 4; ++i) {
    ASSERT_TRUE(a.Write(telegrams[i]));
    std::this_thread::sleep_for(300ms);
  }
  const ProgramResult kept = stays.Wait(30s);
  ASSERT_EQ(kept.Exit, 0) << kept.Err;
  std::vector<std::string> all;
  for (const std::string& t : telegrams) all.push_back(Hex(t));
  // The telegrams are compared as hex: "one" is 6f6e65.
  EXPECT_EQ(LinesOf(kept.Out), all);
  EXPECT_EQ(LinesOf(gone.Out), std::vector<std::string>(all.begin(), all.begin() + 2));
  // The file may lag behind the feed, so it gets up to 5 s (50 times 100 ms) to show the four
  // packets.
  for (int i = 0; i < 50 && PacketsIn(file) < 4; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(PacketsIn(file), 4u) << "the file goes on beside the feed";
  tap.Signal(SIGINT);
  const ProgramResult r = tap.Wait(10s);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 4 telegrams from ")) << r.Err;
}

TEST_F(TapFeed, AConsumerThatStopsReadingIsDroppedWithoutSlowingTheCapture) {
  Pty a;
  ASSERT_TRUE(a.Ok());
  TempDir dir;
  const std::string file = dir.File("stall.pcapng");
  // A bare port number is passed below, and the expected message shows that it is then served on
  // 127.0.0.1.
  const uint16_t feedPort = FreeTcpPort();
  ChildProcess tap;
  ASSERT_TRUE(tap.Start(TapArgs({"--pcap-over-ip", std::to_string(feedPort), "--gap", "0", "-w", file, "-p", Port(),
                                 "127.0.0.1", "srl:" + a.Name() + ",115200,8n1"})));
  ASSERT_TRUE(WaitErr(&tap, "tarmo-tap: pcap-over-ip on 127.0.0.1:" + std::to_string(feedPort))) << tap.ErrSoFar();
  WaitOpened(a);
  // A consumer with a small window that takes the file header and no more.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  const int small = 4096;
  // The small buffer is set before connect(), because the window offered to the sender is settled
  // from the handshake on. With little room here, unread data soon piles up on the tap's side.
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(feedPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  uint8_t header[24];
  // TCP may deliver the header in pieces; MSG_WAITALL waits until all 24 bytes are there.
  ASSERT_EQ(recv(s, header, sizeof header, MSG_WAITALL), 24);
  // The feed is classic pcap, unlike the pcapng file: the magic number comes first and the link
  // type stands in the last four bytes, at offset 20. Link type 250 is RTAC serial.
  EXPECT_EQ(pcapng_test::Get32(pcapng_test::Bytes(header, header + 24), 0), 0xA1B2C3D4u);
  EXPECT_EQ(pcapng_test::Get32(pcapng_test::Bytes(header, header + 24), 20), 250u);

  // The total is a whole multiple of the chunk (256 times 8192 is 2097152), so the loop sends
  // exactly this many bytes and the equality below can hold.
  const uint64_t total = 2u * 1024u * 1024u;
  const std::string chunk(8192, 'x');
  for (uint64_t sent = 0; sent < total; sent += chunk.size()) ASSERT_TRUE(a.Write(chunk));
  EXPECT_TRUE(WaitErr(&tap, "dropped: it does not keep up with the capture", 1, 30s)) << tap.ErrSoFar();
  // Everything the line carried reaches the file, though the consumer never read.
  for (int i = 0; i < 300 && SerialBytesIn(file) < total; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(SerialBytesIn(file), total);
  // The socket stays open until here. Closed earlier, it would be a consumer that left, not one
  // that was dropped.
  close(s);
  tap.Signal(SIGINT);
  const ProgramResult r = tap.Wait(10s);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(Contains(r.Err, " frames, " + std::to_string(total) + " bytes, ")) << r.Err;
}

TEST_F(TapFeed, DecodeMbrtuIsDecodedByTsharkWithoutDecodeAsAndThePairHasTwoNamedInterfaces) {
  Pty a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  TempDir dir;
  const std::string file = dir.File("mbrtu.pcapng");
  // The order matters: the first line, a, is expected as interface 0 and the second, b, as
  // interface 1.
  const std::string config = "dblsrl:" + a.Name() + ",9600,8n1;" + b.Name() + ",9600,8n1";
  ChildProcess tap;
  // With -c 2 the tap ends by itself after the second packet, so Wait() needs no signal.
  ASSERT_TRUE(tap.Start(TapArgs({"--decode", "mbrtu", "-c", "2", "-p", Port(), "-w", file, "127.0.0.1", config})));
  WaitOpened(a);
  WaitOpened(b);
  // A Modbus request: unit 1, function 3, two registers from address 0, then the CRC. The length
  // is given because the bytes contain zeros; without it the string would end after two bytes.
  ASSERT_TRUE(a.Write(std::string("\x01\x03\x00\x00\x00\x02\xc4\x0b", 8)));
  // The pause puts the answer clearly after the request, so the packets stand in that order in the
  // file.
  std::this_thread::sleep_for(300ms);
  // The answer carries four data bytes, the registers 1 and 2, which tshark shows as "1,2".
  ASSERT_TRUE(b.Write(std::string("\x01\x03\x04\x00\x01\x00\x02\x2a\x32", 9)));
  const ProgramResult r = tap.Wait(20s);
  ASSERT_EQ(r.Exit, 0) << r.Err << Server.Transcript();
  // No Decode As option is passed, so tshark has to find the Modbus dissector from the packet
  // itself.
  const ProgramResult t = TsharkFields(file, {"frame.interface_id", "frame.interface_name",
                                              "frame.packet_flags_direction", "frame.p2p_dir", "mbrtu.unit_id",
                                              "modbus.func_code", "modbus.regval_uint16"});
  ASSERT_EQ(t.Exit, 0) << t.Err;
  // In the pcapng flags 2 means outbound and 1 inbound, while p2p_dir has 0 for sent and 1 for
  // received. The request carries no register values, so its last field is empty.
  const std::vector<std::string> expected = {
      "0|" + a.Name() + "|0x00000002|0|1|3|",
      "1|" + b.Name() + "|0x00000001|1|1|3|1,2",
  };
  EXPECT_EQ(LinesOf(t.Out), expected);
  const ProgramResult info = TsharkFields(file, {"_ws.col.Info"});
  const std::vector<std::string> lines = LinesOf(info.Out);
  ASSERT_EQ(lines.size(), 2u) << info.Out;
  // The Info column shows that the direction reached the dissector: a request and an answer both
  // have function code 3.
  EXPECT_TRUE(Contains(lines[0], "Query")) << lines[0];
  EXPECT_TRUE(Contains(lines[1], "Response")) << lines[1];
}

TEST_F(TapFeed, FramingKeepsProtocolFramesWholeAndApart) {
  struct Case {
    const char* What;
    // Put in front of the arguments that all cases share.
    std::vector<std::string> Options;
    std::vector<std::string> Writes;  // with a pause after each
    // The expected packets as hex. Their number also goes to -c, so the tap ends once that many
    // have been captured.
    std::vector<std::string> Packets;
    std::vector<std::string> Comments;  // a part of each packet's comment; empty: none
  };
  const std::string request("\x01\x03\x00\x00\x00\x02\xc4\x0b", 8);
  const std::string answer("\x01\x03\x04\x00\x01\x00\x02\x2a\x32", 9);
  // The length 9 stands twice between the two 68 bytes, then come nine bytes, a checksum and the
  // closing 16: 9 + 6 = 15 bytes. The checksum is the low byte of the sum of the nine, here e1.
  const std::string iec("\x68\x09\x09\x68\x73\x01\x64\x01\x06\x01\x00\x01\x00\xe1\x16", 15);
  // The times in the expected comments follow from 9600 baud and ten bits a character (8n1): 1.5 *
  // 10 / 9600 s is 1.563 ms, and 3.5 * 10 / 9600 s is 3.646 ms.
  const Case cases[] = {
      {"a pause inside a Modbus frame splits it without framing", {"--gap", "1"},
       {request.substr(0, 4), request.substr(4)}, {Hex(request.substr(0, 4)), Hex(request.substr(4))}, {"", ""}},
      {"with --framing modbus it stays one packet, the pause flagged", {"--gap", "1", "--framing", "modbus"},
       {request.substr(0, 4), request.substr(4)}, {Hex(request)},
       {"inside the frame, longer than t1.5 (1.563 ms)"}},
      {"an IEC 101 variable frame with a pause stays one", {"--gap", "1", "--framing", "iec101"},
       {iec.substr(0, 6), iec.substr(6)}, {Hex(iec)}, {""}},
      {"two Modbus frames back to back become two, the second flagged", {"--framing", "modbus"}, {request + answer},
       {Hex(request), Hex(answer)},
       {"", "Modbus RTU: 0.000 ms after the line's previous frame, shorter than t3.5 (3.646 ms)"}},
  };
  // A line for each case, all open at once: a name used again would find the
  // server's line about an earlier opening.
  Pty lines[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Pty& a = lines[i];
    ASSERT_TRUE(a.Ok());
    // A folder for each case, removed when the round ends, so no case reads the file of another.
    TempDir dir;
    const std::string file = dir.File("framing.pcapng");
    std::vector<std::string> args = c.Options;
    const std::vector<std::string> rest = {"-c", std::to_string(c.Packets.size()), "-p", Port(), "-w", file,
                                           "127.0.0.1", "srl:" + a.Name() + ",9600,8n1"};
    args.insert(args.end(), rest.begin(), rest.end());
    ChildProcess tap;
    ASSERT_TRUE(tap.Start(TapArgs(args)));
    WaitOpened(a);
    for (const std::string& w : c.Writes) {
      ASSERT_TRUE(a.Write(w));
      // 100 ms is far above the 1 ms of --gap and above t1.5, so a write split in two counts as a
      // pause inside the frame.
      std::this_thread::sleep_for(100ms);
    }
    // If framing gave fewer packets than expected, the tap would still be waiting for more; Wait()
    // then kills it and the exit code is -2.
    const ProgramResult r = tap.Wait(20s);
    ASSERT_EQ(r.Exit, 0) << c.What << "\n" << r.Err;
    const ProgramResult t = TsharkFields(file, {"data.data"});
    ASSERT_EQ(t.Exit, 0) << t.Err;
    EXPECT_EQ(LinesOf(t.Out), c.Packets) << c.What;
    const ProgramResult n = TsharkFields(file, {"frame.comment"});
    const std::vector<std::string> comments = LinesOf(n.Out);
    // A packet without a comment still gives an empty line, which LinesOf() keeps, so line k
    // belongs to packet k.
    ASSERT_EQ(comments.size(), c.Comments.size()) << c.What << "\n" << n.Out;
    for (size_t k = 0; k < comments.size(); ++k) {
      // The empty case needs its own check: Contains() with an empty part is true for any text.
      if (c.Comments[k].empty()) {
        EXPECT_EQ(comments[k], "") << c.What;
      } else {
        EXPECT_TRUE(Contains(comments[k], c.Comments[k])) << c.What << ": " << comments[k];
      }
    }
  }
}

// ------------------------------------------------------------------ tarmo-tap.exe under wine

// tarmo-tap.exe with these arguments, run under wine.
[[maybe_unused]] std::vector<std::string> WinTapArgs(const std::vector<std::string>& args) {
  // Without TARMO_WIN_TAP_PATH the result is just the arguments, with no program in front. The one
  // caller is compiled out in that case, hence maybe_unused.
  std::vector<std::string> argv;
#ifdef TARMO_WIN_TAP_PATH
  argv = {TARMO_WINE_RUN, TARMO_WINE_DIR, TARMO_WIN_TAP_PATH};
#endif
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST_F(TapFeed, WindowsToolServesTsharkOverTcpWithExportedPdu) {
#ifndef TARMO_WIN_TAP_PATH
  GTEST_SKIP() << "no Windows build configured (-DTARMO_WINDOWS_BUILD=FOLDER)";
#else
  Pty a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  const std::string feed = "127.0.0.1:" + std::to_string(FreeTcpPort());
  const std::string config = "dblsrl:" + a.Name() + ",9600,8n1;" + b.Name() + ",9600,8n1";
  // Taken before the tap starts, so the wait below looks at lines logged from here on.
  const size_t logged = Server.LineCount();
  ChildProcess tap;
  ASSERT_TRUE(tap.Start(WinTapArgs({"--pcap-over-ip", feed, "--decode", "mbrtu", "-p", Port(), "127.0.0.1", config})));
  ASSERT_TRUE(WaitErr(&tap, "tarmo-tap: pcap-over-ip on " + feed, 1, 60s)) << tap.ErrSoFar();
  ASSERT_NE(Server.WaitForLine("Port \"" + b.Path() + "\" opened with", 30s, logged), ServerProcess::kNotFound)
      << Server.Transcript();
  ChildProcess reader;
  ASSERT_TRUE(reader.Start({"tshark", "-n", "-l", "-i", "TCP@" + feed, "-c", "2", "-T", "fields", "-E", "separator=|",
                            "-e", "exported_pdu.p2p_dir", "-e", "modbus.func_code", "-e", "_ws.col.Info"}));
  // The reader must be connected before the first write, because its first packet is expected to
  // be the query.
  ASSERT_TRUE(WaitErr(&tap, " connected", 1, 30s)) << tap.ErrSoFar();
  ASSERT_TRUE(a.Write(std::string("\x01\x03\x00\x00\x00\x02\xc4\x0b", 8)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(b.Write(std::string("\x01\x03\x04\x00\x01\x00\x02\x2a\x32", 9)));
  const ProgramResult r = reader.Wait(60s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const std::vector<std::string> lines = LinesOf(r.Out);
  ASSERT_EQ(lines.size(), 2u) << r.Out;
  // Direction, function code and Info are split by '|', so a sent request with function 3 begins
  // with "0|3|".
  EXPECT_TRUE(lines[0].starts_with("0|3|")) << lines[0];
  EXPECT_TRUE(Contains(lines[0], "Query")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("1|3|")) << lines[1];
  EXPECT_TRUE(Contains(lines[1], "Response")) << lines[1];
  // This tap was given no -c count and would go on capturing, so it is stopped here. Its exit code
  // is not checked.
  tap.Signal(SIGINT);
  (void)tap.Wait(30s);
#endif
}

}  // namespace
