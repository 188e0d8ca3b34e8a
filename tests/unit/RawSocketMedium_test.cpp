// RawSocketMedium_test.cpp -- raw-socket source: the fixed filter, read into frames, parse, list, open.
#include "media/capture/RawSocketMedium.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "SvcGuard.h"
#include "platform/Threads.h"
#include "platform/sys/SysSockRaw.h"
#include "server/DialOut.h"
#include "server/OutQueue.h"
#include "server/Server.h"

namespace {

using tarmo_test::LogCaptureTest;
using Bytes = std::vector<uint8_t>;

// Hand-built IPv4 datagrams and fed adapter lists drive the raw-socket source through its filter,
// its read, its configuration parse and listing, and its open and close. One table of datagrams
// serves both the filter test and the read test, so a row's verdict has to hold for the bare
// function and for bytes that travel through sockets. The read fixture puts socket pairs into a
// client slot by hand, feeds one end and inspects what leaves on the client's stream. The
// configuration fixture replaces entries of gSysSockRawSvc with fakes steered by globals; those
// globals outlive a test, so they must be set before the code under test runs.
constexpr uint16_t kServerPort = 1793;

// An IPv4 datagram 127.0.0.1 -> 127.0.0.2: header of ihl words, then the
// payload; the total length field says totalLength (0: the real length).
Bytes Datagram(uint8_t protocol, size_t payloadLen, uint8_t ihl = 5, uint16_t totalLength = 0) {
  // Sizes the header from ihl in 32-bit words, so 5 gives 20 bytes and 6 gives 24 with four zero
  // option bytes. ihl must be at least 5, because the addresses are written up to byte 19 whatever
  // the payload is.
  Bytes d(ihl * 4u + payloadLen, 0);
  // Version 4 sits in the high half of the byte and the header length in the low half: ihl 5 gives
  // 0x45.
  d[0] = static_cast<uint8_t>(0x40 | ihl);
  const uint16_t total = totalLength != 0 ? totalLength : static_cast<uint16_t>(d.size());
  d[2] = static_cast<uint8_t>(total >> 8);
  d[3] = static_cast<uint8_t>(total);
  d[8] = 64;
  d[9] = protocol;
  const uint8_t addrs[8] = {127, 0, 0, 1, 127, 0, 0, 2};
  std::memcpy(&d[12], addrs, 8);
  // The filler depends on the position, so bytes that arrive shifted or mixed up do not compare
  // equal. With a 20-byte header the payload starts at 0xB4.
  for (size_t i = ihl * 4u; i < d.size(); ++i) {
    d[i] = static_cast<uint8_t>(0xA0 + i);
  }
  return d;
}

// The payload stands for the TCP header, and its default of 20 bytes is the smallest legal one
// with no data behind it. Ports go in network order right after the IPv4 header, options included:
// 1793 becomes the bytes 7 and 1. payloadLen must be at least 4 to hold both ports.
Bytes Tcp(uint16_t srcPort, uint16_t dstPort, uint8_t ihl = 5, size_t payloadLen = 20) {
  Bytes d = Datagram(6, payloadLen, ihl);
  const size_t at = ihl * 4u;
  d[at] = static_cast<uint8_t>(srcPort >> 8);
  d[at + 1] = static_cast<uint8_t>(srcPort);
  d[at + 2] = static_cast<uint8_t>(dstPort >> 8);
  d[at + 3] = static_cast<uint8_t>(dstPort);
  return d;
}

// The frame as the source holds it: 14 zero bytes, then the datagram.
Bytes Framed(const Bytes& datagram) {
  Bytes f(kTARMOSockRawHeaderSize, 0);
  f.insert(f.end(), datagram.begin(), datagram.end());
  return f;
}

// One row of the shared table. The datagram is stored bare; the filter test adds the 14 bytes
// itself, while in the read test the source has to add them.
struct FilterCase {
  const char* What;
  Bytes Datagram;
  bool Kept;
};

std::vector<FilterCase> FilterCases() {
  // 40 bytes arrive but the header claims 39, which leaves TCP one byte less than its smallest
  // header. The ports are harmless, so the length alone decides this row.
  Bytes tcpShortTotal = Tcp(5000, 80);
  tcpShortTotal[2] = 0;
  tcpShortTotal[3] = 39;  // 20-byte IPv4 header + 19 bytes
  Bytes tcpTotalBelowHeader = Tcp(5000, 80);
  tcpTotalBelowHeader[3] = 10;  // 10 - 20 wraps around: judged by what arrived
  tcpTotalBelowHeader[2] = 0;
  // The ports at bytes 20 to 23 survive the cut, so the row is dropped for the ten TCP bytes that
  // remain and not for its ports.
  Bytes tcpCutShort = Tcp(5000, 80, 5, 20);
  tcpCutShort.resize(30);  // the total length says 40, only 30 bytes came
  // Six header words move the ports to byte 24. A filter that looked for them at a fixed offset of
  // 20 would find 1793 in the options and wrongly drop the datagram.
  Bytes tcpServerInOptions = Tcp(5000, 80, 6);
  tcpServerInOptions[20] = kServerPort >> 8;  // option bytes, not ports
  tcpServerInOptions[21] = kServerPort & 0xFF;
  // UDP is kept otherwise, so the drop shows that the length is checked before the protocol is
  // believed. 19 is one byte below the smallest IPv4 header.
  Bytes tooShort = Datagram(17, 8);
  tooShort.resize(19);
  Bytes tcpHeaderLengthBelowMinimum = Tcp(5000, 80);
  // Version 4 with a header length of 4 words, which is 16 bytes and less than the 20 that IPv4
  // requires.
  tcpHeaderLengthBelowMinimum[0] = 0x44;
  // Several rows sit right beside a limit: port 1794 next to 1793, a TCP header of 20 bytes next
  // to 19, and an IPv4 datagram of 20 bytes next to 19. Keep such pairs together when a rule
  // changes, since they show on which side the limit falls.
  return {
      {"UDP of 28 bytes", Datagram(17, 8), true},
      {"ICMP", Datagram(1, 8), true},
      {"IGMP", Datagram(2, 8), true},
      {"TCP from the server port", Tcp(kServerPort, 40000), false},
      {"TCP to the server port", Tcp(40000, kServerPort), false},
      {"TCP on other ports", Tcp(40000, 1794), true},
      {"TCP with options, ports behind them", Tcp(40000, kServerPort, 6), false},
      {"TCP with options that hold the server port", tcpServerInOptions, true},
      {"TCP with exactly a 20-byte header", Tcp(40000, 80, 5, 20), true},
      {"TCP total length leaves 19 bytes", tcpShortTotal, false},
      {"TCP total length below the IPv4 header", tcpTotalBelowHeader, true},
      {"TCP cut short before its header ends", tcpCutShort, false},
      {"TCP with an IPv4 header length below 20", tcpHeaderLengthBelowMinimum, false},
      {"GRE (47)", Datagram(47, 8), false},
      {"ESP (50)", Datagram(50, 8), false},
      {"IPv6-in-IPv4 (41)", Datagram(41, 40), false},
      {"shorter than an IPv4 header", tooShort, false},
      {"exactly an IPv4 header of UDP", Datagram(17, 0), true},
  };
}

bool Keep(const Bytes& datagram, const std::vector<uint16_t>& ports) {
  const Bytes f = Framed(datagram);
  return TARMOSockRawFrameKeep(f.data(), static_cast<uint32_t>(f.size()), ports.data(),
                               static_cast<uint32_t>(ports.size()));
}

TEST(SockRawFilter, KeepsIcmpIgmpUdpAndTcpExceptTheServersOwn) {
  for (const FilterCase& c : FilterCases()) {
    EXPECT_EQ(Keep(c.Datagram, {kServerPort}), c.Kept) << c.What;
  }
}

TEST(SockRawFilter, TheServerPortIsTheOneGiven) {
  EXPECT_FALSE(Keep(Tcp(40000, 1793), {1793}));
  EXPECT_TRUE(Keep(Tcp(40000, 1793), {2000}));
  EXPECT_TRUE(Keep(Tcp(40000, 1793), {}));
}

// A TLS listener and dialled collectors are the server's own connections
// too: a segment to or from any own port is dropped, every other one kept.
TEST(SockRawFilter, LeavesOutEveryOwnPort) {
  const std::vector<uint16_t> own = {1793, 1794, 4000, 6514};
  struct Case {
    const char* What;
    Bytes Datagram;
    bool Kept;
  };
  std::vector<Case> cases;
  for (uint16_t p : own) {
    cases.push_back({"TCP from an own port", Tcp(p, 40000), false});
    cases.push_back({"TCP to an own port", Tcp(40000, p), false});
    cases.push_back({"TCP past options to an own port", Tcp(40000, p, 6), false});
    cases.push_back({"UDP is no connection of the server's", Datagram(17, 8), true});
  }
  cases.push_back({"TCP between two ports next to own ones", Tcp(1792, 4001), true});
  cases.push_back({"TCP on ports of no own connection", Tcp(40000, 80), true});
  cases.push_back({"TCP between two own ports", Tcp(1794, 6514), false});
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Keep(cases[i].Datagram, own), cases[i].Kept) << cases[i].What << " (case " << i << ")";
  }
}

// The read on real sockets: datagrams come from one end of a datagram socket
// pair, frames leave on the client's stream socket pair.
class SockRawReadTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    slot_.reset(new ClientSlot());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, dgram_), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream_), 0);
    ASSERT_EQ(ORBAOsCommIpInit(&slot_->Endpoint), ORBA_ST_OK);
    slot_->Endpoint.State = kORBAOsCommIpStateConnected;
    ORBAOsCommIpFdStore(&slot_->Endpoint, stream_[0]);
    ASSERT_EQ(ORBAOsWin32SemBinCreate(&slot_->SendSem, 1), ORBA_ST_OK);
    ASSERT_EQ(TARMOOutQueueStart(slot_.get()), ORBA_ST_OK);
    slot_->Medium = kTARMOMediumNetwork;
    slot_->Format = kTARMOFormatSockRaw;
    slot_->SourceCount = 1;
    TARMOSource& src = slot_->Source[0];
    src.Open = 1;
    IpEndpoint& ep = src.Medium.SockRaw.Endpoint;
    ASSERT_EQ(ORBAOsCommIpInit(&ep), ORBA_ST_OK);
    ep.Protocol = kORBAOsCommIpProtocolRaw;
    ep.State = kORBAOsCommIpStateRawMonitor;
    ORBAOsCommIpFdStore(&ep, dgram_[0]);
    src.Medium.SockRaw.OwnPorts[0] = kServerPort;
    src.Medium.SockRaw.OwnPortCount = 1;
  }
  void TearDown() override {
    // The peer goes first: a sender blocked on a full socket then fails at once.
    if (stream_[1] >= 0) close(stream_[1]);
    stream_[1] = -1;
    TARMOOutQueueStop(slot_.get(), 0);
    ORBAOsWin32SemDelete(&slot_->SendSem);
    for (int fd : {dgram_[0], dgram_[1], stream_[0], stream_[1]}) {
      if (fd >= 0) close(fd);
    }
    LogCaptureTest::TearDown();
  }
  void Feed(const Bytes& d) { ASSERT_EQ(send(dgram_[1], d.data(), d.size(), 0), static_cast<ssize_t>(d.size())); }
  // Everything the client would have received so far.
  Bytes ClientBytes() {
    (void)TARMOOutQueueSentWait(slot_.get(), 2000);
    Bytes out;
    uint8_t buf[70000];
    for (;;) {
      const ssize_t n = recv(stream_[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  std::unique_ptr<ClientSlot> slot_;
  int dgram_[2] = {-1, -1};
  int stream_[2] = {-1, -1};
};

TEST_F(SockRawReadTest, UdpOf28BytesGoesOutAsA42ByteFrameBehind14ZeroBytes) {
  // Stale bytes in the header area must not leak into the frame.
  std::memset(slot_->Source[0].Data, 0xEE, kTARMOSockRawHeaderSize);
  const Bytes udp = Datagram(17, 8);
  ASSERT_EQ(udp.size(), 28u);
  // The stamp may be the kernel's reception time, so the window opens before
  // the datagram is sent; time() lags by a tick, the precise clock does not.
  const int64_t before = static_cast<int64_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  Feed(udp);
  ASSERT_EQ(TARMOSockRawRead(slot_.get(), 0), ORBA_ST_OK);
  const int64_t after = static_cast<int64_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  const TARMOSource& src = slot_->Source[0];
  // Count covers the 14 leading zero bytes as well: 14 + 28 = 42.
  EXPECT_EQ(src.Count, 42u);

  const Bytes wire = ClientBytes();
  // 0x68, length 42 + 9, 0x10, channel 0x80, seconds, milliseconds, kind 2, data.
  ASSERT_EQ(wire.size(), 2u + 9u + 42u);
  EXPECT_EQ(wire[0], 0x68);
  EXPECT_EQ(wire[1], 51);
  EXPECT_EQ(wire[2], 0x10);
  EXPECT_EQ(wire[3], 0x80);
  // Seconds and milliseconds travel with the high byte first. They are rebuilt here without the
  // source's help, then compared with the stamp it kept.
  const uint32_t sec = (uint32_t{wire[4]} << 24) | (uint32_t{wire[5]} << 16) | (uint32_t{wire[6]} << 8) | wire[7];
  const uint32_t ms = (uint32_t{wire[8]} << 8) | wire[9];
  EXPECT_GE(sec, static_cast<uint32_t>(before));
  EXPECT_LE(sec, static_cast<uint32_t>(after));
  EXPECT_EQ(sec, src.Seconds);
  EXPECT_EQ(ms, src.Milliseconds);
  EXPECT_LT(ms, 1000u);
  EXPECT_EQ(wire[10], 2);
  // Skips the 2 + 9 bytes in front of the data. Comparing with Framed() also proves that the 0xEE
  // bytes were overwritten.
  EXPECT_EQ(Bytes(wire.begin() + 11, wire.end()), Framed(udp));
}

// All rows pass through one slot, so a dropped datagram must leave nothing behind that would spoil
// the next frame. Each round drains the client's stream before the next datagram is fed.
TEST_F(SockRawReadTest, EachDatagramIsOneFrameOrNothingAsTheFilterSays) {
  for (const FilterCase& c : FilterCases()) {
    SCOPED_TRACE(c.What);
    Feed(c.Datagram);
    const StatusCode st = TARMOSockRawRead(slot_.get(), 0);
    const Bytes wire = ClientBytes();
    if (c.Kept) {
      EXPECT_EQ(st, ORBA_ST_OK);
      // Stops the test when the record is too short, because begin() + 11 on a shorter vector is
      // undefined.
      ASSERT_GE(wire.size(), 11u);
      EXPECT_EQ(Bytes(wire.begin() + 11, wire.end()), Framed(c.Datagram));
    } else {
      EXPECT_EQ(st, ORBA_ST_NOTHING);
      EXPECT_TRUE(wire.empty());
    }
  }
  // Dropping is silent.
  EXPECT_TRUE(Lines().empty());
}

// Three datagrams to be dropped are queued ahead of two to be kept. A read that gave up at the
// first dropped one would report nothing although data was waiting.
TEST_F(SockRawReadTest, DroppedDatagramsDoNotHideTheOnesBehindThemAndOneReadTakesAllQueued) {
  const Bytes keptFirst = Datagram(17, 8);
  Bytes keptSecond = Datagram(1, 12);
  Feed(Tcp(kServerPort, 40000));
  Feed(Datagram(47, 8));
  Feed(Tcp(40000, kServerPort));
  Feed(keptFirst);
  Feed(keptSecond);
  const uint32_t waitMs = slot_->Source[0].Medium.SockRaw.Endpoint.TimeoutMs;
  ASSERT_EQ(TARMOSockRawRead(slot_.get(), 0), ORBA_ST_OK);
  // Both kept datagrams, each its own frame, in the order they came.
  const Bytes wire = ClientBytes();
  // 11 bytes of record header, 14 zero bytes and 28 of datagram put the second record at 53. That
  // record is 11 + 14 + 32 = 57 bytes long, so 110 must arrive in all.
  const size_t first = 11u + 14u + keptFirst.size();
  ASSERT_EQ(wire.size(), first + 11u + 14u + keptSecond.size());
  EXPECT_EQ(Bytes(wire.begin() + 11, wire.begin() + first), Framed(keptFirst));
  EXPECT_EQ(Bytes(wire.begin() + first + 11, wire.end()), Framed(keptSecond));
  // Nothing is left for a second read, which proves that the first one emptied the queue instead
  // of stopping after a frame.
  EXPECT_EQ(TARMOSockRawRead(slot_.get(), 0), ORBA_ST_NOTHING);
  // The endpoint keeps its own wait for the next read.
  EXPECT_EQ(slot_->Source[0].Medium.SockRaw.Endpoint.TimeoutMs, waitMs);
  // The fixture does not assign TimeoutMs, so 50 is what the endpoint's set-up calls leave. The
  // comparison above would also pass for a wait that was zero throughout.
  EXPECT_EQ(waitMs, 50u);
}

// Reads the real-time clock, which is also the clock of the kernel's reception stamps, and cuts to
// whole milliseconds: 1.9 ms counts as 1.
int64_t WallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// More datagrams than one receive call takes are all taken in the same visit,
// each stamped with the time the kernel received it, not with the read's.
TEST_F(SockRawReadTest, MoreThanOneBatchIsTakenInOneVisitWithTheKernelsStamps) {
  // A UDP pair on loop-back queues more datagrams than a local datagram pair.
  close(dgram_[0]);
  // The new sockets go into the same array, so Feed() and TearDown use them without a change.
  close(dgram_[1]);
  dgram_[0] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  dgram_[1] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind() picks a free one. getsockname() then has to read it back before
  // the sender can connect to it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const int on = 1;
  // The monitor start does not run in this fixture, so the receiving socket is asked for its
  // stamps here.
  ASSERT_EQ(setsockopt(dgram_[0], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
  ASSERT_EQ(bind(dgram_[0], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(dgram_[0], reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Connecting fixes the destination, which lets Feed() use send() without an address.
  ASSERT_EQ(connect(dgram_[1], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The endpoint still holds the number of a descriptor closed above and must be given the new one
  // before the read.
  ORBAOsCommIpFdStore(&slot_->Source[0].Medium.SockRaw.Endpoint, dgram_[0]);
  // The system turns reception stamps on a moment after the first socket asks
  // for them; a datagram received before that is stamped when it is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<Bytes> fed;
  const int64_t fedFrom = WallMs();
  // Two full batches and three more, so the read has to come back twice and cope with a batch that
  // is not full.
  for (uint32_t i = 0; i < kTARMOSockRawBatch * 2 + 3; ++i) {
    // Lengths run from 28 to 32 bytes in turn, so neighbours differ and a frame given the length
    // of another slot is caught.
    fed.push_back(Datagram(17, 8 + i % 5));
    Feed(fed.back());
  }
  const int64_t fedUntil = WallMs();
  // Puts the read more than a second after the last datagram. Stamps taken at read time would then
  // lie well beyond fedUntil.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_EQ(TARMOSockRawRead(slot_.get(), 0), ORBA_ST_OK);
  const Bytes wire = ClientBytes();
  size_t at = 0;
  for (const Bytes& d : fed) {
    // The records have no separator, so the known length of each datagram finds the next one: 28
    // bytes of datagram make a record of 53. The bound is asserted before the bytes are touched.
    const size_t end = at + 11 + 14 + d.size();
    ASSERT_LE(end, wire.size());
    EXPECT_EQ(Bytes(wire.begin() + static_cast<long>(at) + 11, wire.begin() + static_cast<long>(end)), Framed(d));
    const int64_t sec = (int64_t{wire[at + 4]} << 24) | (int64_t{wire[at + 5]} << 16) | (int64_t{wire[at + 6]} << 8) |
                        wire[at + 7];
    const int64_t stamp = sec * 1000 + ((wire[at + 8] << 8) | wire[at + 9]);
    EXPECT_GE(stamp, fedFrom - 1);
    EXPECT_LE(stamp, fedUntil);  // long before the read
    at = end;
  }
  // No bytes may follow the last expected record, so a duplicated frame fails here.
  EXPECT_EQ(at, wire.size());
}

TEST_F(SockRawReadTest, NothingToReadIsNothingSent) {
  EXPECT_EQ(TARMOSockRawRead(slot_.get(), 0), ORBA_ST_NOTHING);
  EXPECT_TRUE(ClientBytes().empty());
}

TEST_F(SockRawReadTest, AReceiveFailureEndsTheConnectionQuietlyHere) {
  // A pipe is readable but no socket: the receive itself fails and reports.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  // The pipe's descriptors are closed by the test itself; the datagram pair stays in its array for
  // TearDown.
  ORBAOsCommIpFdStore(&slot_->Source[0].Medium.SockRaw.Endpoint, p[0]);
  EXPECT_EQ(TARMOSockRawRead(slot_.get(), 0), ORBA_ST_FAILED);
  close(p[0]);
  close(p[1]);
  // The failure is logged once by the receive function, and the source adds no line of its own but
  // stores the reason as text.
  EXPECT_EQ(CountContaining("ORBAOsCommIpRecvRaw()"), 1u);
  EXPECT_EQ(CountContaining("TARMOSockRaw"), 0u);
  EXPECT_TRUE(ClientBytes().empty());
  // The read pass tells the analyser this reason when the connection ends.
  EXPECT_STREQ(slot_->Source[0].FailReason, "the interface was lost (ENOTSOCK)");
}

TEST_F(SockRawReadTest, AFailedSendIsReturned) {
  close(stream_[1]);
  stream_[1] = -1;
  // The sender meets the closed connection with the first datagram's frame;
  // the read after that fails.
  Feed(Datagram(17, 8));
  EXPECT_EQ(TARMOSockRawRead(slot_.get(), 0), ORBA_ST_OK);
  for (int waited = 0; !slot_->SendFailed.load() && waited < 2000; ++waited) usleep(1000);
  ASSERT_EQ(slot_->SendFailed, 1);
  Feed(Datagram(17, 8));
  const StatusCode st = TARMOSockRawRead(slot_.get(), 0);
  EXPECT_NE(st, ORBA_ST_OK);
  EXPECT_NE(st, ORBA_ST_NOTHING);
}

// Parse and list over a fed adapter list.
struct FakeIface {
  const char* Name;
  uint8_t Ipv4[4];
};
std::vector<FakeIface> gFakeList;
// An errno value that makes the fake list fail; zero lets it succeed.
int gFakeListError = 0;

// total counts the whole list while count stops at capacity, so the caller can tell that entries
// were left out. Both are zero when the list fails.
int FakeIfaceListGet(SysNetIfaceEntry* entries, uint32_t capacity, uint32_t* count, uint32_t* total) {
  *count = 0;
  *total = 0;
  if (gFakeListError != 0) return gFakeListError;
  for (const FakeIface& f : gFakeList) {
    ++*total;
    if (*count < capacity) {
      SysNetIfaceEntry& e = entries[(*count)++];
      std::memset(&e, 0, sizeof e);
      std::snprintf(e.Name, sizeof e.Name, "%s", f.Name);
      e.HasIpv4 = 1;
      std::memcpy(e.Ipv4, f.Ipv4, 4);
    }
  }
  return 0;
}
void FakeDescriptionGet(const char* name, uint8_t, char* out, size_t size) {
  std::snprintf(out, size, "%s", std::strcmp(name, "lo") == 0 ? "loopback" : "veth");
}
// The empty alias of lo produces the listing line that begins with a comma after its indentation.
void FakeAliasGet(const char* name, char* out, size_t size) {
  std::snprintf(out, size, "%s", std::strcmp(name, "lo") == 0 ? "" : "lab side");
}
int gProbeError = 0;
int FakeProbe() { return gProbeError; }

class SockRawConfigTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    gFakeList = {{"lo", {127, 0, 0, 1}}, {"veth-lab0", {10, 77, 0, 1}}};
    gFakeListError = 0;
    gSysSockRawSvc.IfaceListGet = &FakeIfaceListGet;
    gSysSockRawSvc.IfaceDescriptionGet = &FakeDescriptionGet;
    gSysSockRawSvc.IfaceAliasGet = &FakeAliasGet;
    gSysSockRawSvc.MonitorProbe = &FakeProbe;
    gProbeError = 0;
    slot_.reset(new ClientSlot());
    // Connected to a socket pair, as the client service hands it over: a
    // refusal is told to the analyser.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_), 0);
    ASSERT_EQ(ORBAOsCommIpInit(&slot_->Endpoint), ORBA_ST_OK);
    slot_->Endpoint.Fd = client_[0];
    slot_->Endpoint.State = kORBAOsCommIpStateConnected;
    ASSERT_EQ(ORBAOsWin32SemBinCreate(&slot_->SendSem, 1), ORBA_ST_OK);
    ASSERT_EQ(TARMOOutQueueStart(slot_.get()), ORBA_ST_OK);
  }
  void TearDown() override {
    close(client_[1]);
    TARMOOutQueueStop(slot_.get(), 0);
    ORBAOsWin32SemDelete(&slot_->SendSem);
    close(client_[0]);
    LogCaptureTest::TearDown();
  }
  // What the analyser received since the last call, as text: a NACK's text is its end.
  std::string ClientText() {
    (void)TARMOOutQueueSentWait(slot_.get(), 2000);
    std::string out(70000, '\0');
    const ssize_t n = recv(client_[1], out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  static bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  }
  int client_[2] = {-1, -1};
  // The text as the client service hands it over: after its prefix. A text
  // without the prefix goes to the parser whole.
  StatusCode Parse(const std::string& text, const char** cursorOut = nullptr) {
    text_ = text;
    const size_t skip = text_.rfind("sockraw:", 0) == 0 ? 8 : 0;
    start_ = text_.c_str() + skip;
    const char* cursor = start_;
    const StatusCode st = TARMOSockRawConfigParse(slot_.get(), static_cast<uint32_t>(text_.size() - skip), &cursor);
    if (cursorOut != nullptr) *cursorOut = cursor;
    return st;
  }
  std::unique_ptr<ClientSlot> slot_;
  std::string text_;
  const char* start_ = nullptr;  // where the last Parse started
  tarmo_test::SvcGuard<SysSockRawServices> sockRaw_{gSysSockRawSvc};
};

TEST_F(SockRawConfigTest, AListedNameSelectsItsAddress) {
  const char* cursor = nullptr;
  ASSERT_EQ(Parse("sockraw:veth-lab0", &cursor), ORBA_ST_OK);
  EXPECT_EQ(slot_->Medium, kTARMOMediumNetwork);
  EXPECT_EQ(slot_->Format, kTARMOFormatSockRaw);
  EXPECT_EQ(slot_->SourceCount, 1u);
  // The source stores the address as text and not the adapter's name; the open later works from
  // this text.
  EXPECT_STREQ(slot_->Source[0].Medium.SockRaw.Device, "10.77.0.1");
  EXPECT_EQ(cursor, text_.c_str() + text_.size());
  EXPECT_TRUE(Lines().empty());
}

// The log says nothing of a name that is not listed; the analyser is told.
TEST_F(SockRawConfigTest, AnythingButAWholeListedNameIsRefusedWithoutALogLineAndTheAnalyserIsTold) {
  struct Case {
    std::string Text;
    std::string Reason;
  };
  const std::string long80(80, 'n');
  // Near misses of a listed name: longer, shorter, other case, trailing space. The row with the
  // NUL gives its length of 12, or the string would end after "lo" and match. The last row shows
  // that the reason quotes at most 64 characters of the name.
  const Case refused[] = {
      {"sockraw:veth-lab0x", "no interface veth-lab0x with an IPv4 address"},
      {"sockraw:veth-lab", "no interface veth-lab with an IPv4 address"},
      {"sockraw:VETH-LAB0", "no interface VETH-LAB0 with an IPv4 address"},
      {"sockraw:", "no interface  with an IPv4 address"},
      {"sockraw:lo ", "no interface lo  with an IPv4 address"},
      {" sockraw:lo" /* no name */, "no interface  sockraw:lo with an IPv4 address"},
      {"sockraw:eth9", "no interface eth9 with an IPv4 address"},
      {std::string("sockraw:lo\0x", 12), "no interface lo\\x00x with an IPv4 address"},
      {"sockraw:" + long80, "no interface " + std::string(64, 'n') + " with an IPv4 address"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.Text);
    slot_->Medium = 0;
    const char* cursor = nullptr;
    EXPECT_EQ(Parse(c.Text, &cursor), ORBA_ST_NOT_AVAILABLE);
    // A refusal consumes nothing: the cursor stays where the parse began, whereas success moves it
    // to the end of the text.
    EXPECT_EQ(cursor, start_);
    EXPECT_EQ(slot_->Medium, 0u);
    const std::string received = ClientText();
    EXPECT_TRUE(EndsWith(received, "No Medium opened, nowhere to read from: " + c.Reason)) << received;
  }
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SockRawConfigTest, AFailedAdapterListRefusesWithItsMessage) {
  gFakeListError = ENOMEM;
  EXPECT_EQ(Parse("sockraw:lo"), ORBA_ST_NOT_AVAILABLE);
  // ENOMEM here and EIO in the start-up listing both come out as -11, so the message carries the
  // status and not the errno.
  EXPECT_EQ(CountMessage("TARMOSockRawConfigParse(): ORBAOsCommIpNetInterfacesGet() failed; -11", "*ERROR*"), 1u);
  EXPECT_TRUE(EndsWith(ClientText(), "No Medium opened, nowhere to read from: the network interfaces cannot be listed"));
}

TEST_F(SockRawConfigTest, StartUpListingShowsEachAdapterWithItsConfiguration) {
  EXPECT_EQ(TARMOSockRawList(), ORBA_ST_OK);
  const std::vector<std::string> expected = {
      "TARMOSockRawList(): 2 network interface(s) found",
      "    sockraw:lo",
      "         , loopback has IPv4 127.0.0.1",
      "    sockraw:veth-lab0",
      "         lab side, veth has IPv4 10.77.0.1",
  };
  EXPECT_EQ(Messages(), expected);
  for (const auto& l : Lines()) {
    EXPECT_EQ(l.Module, "TARMOServerSockRaw");
    EXPECT_EQ(l.Label, "INFO   ");
  }
}

TEST_F(SockRawConfigTest, StartUpListingOfAFailedList) {
  gFakeListError = EIO;
  EXPECT_EQ(TARMOSockRawList(), ORBA_ST_NOT_AVAILABLE);
  EXPECT_EQ(CountMessage("TARMOSockRawList(): ORBAOsCommIpNetInterfacesGet() failed; -11", "*ERROR*"), 1u);
}

// Open and close over the services, so no right to monitor is needed.
int gOpenError = 0;
int gBindError = 0;
int gClosed = 0;
uint8_t gBoundAddr[4];
int FakeSocketOpen(int* fd) {
  *fd = gOpenError != 0 ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
  return gOpenError;
}
int FakeBind(int, const uint8_t* addr4, int* ifIndex, uint8_t* isLoopback) {
  std::memcpy(gBoundAddr, addr4, 4);
  *ifIndex = 3;
  *isLoopback = 0;
  return gBindError;
}
std::vector<uint16_t> gIgnoredPorts;
int FakeStart(int, int, const uint8_t*, uint8_t, const uint16_t* ignoredTcpPorts, uint32_t ignoredCount) {
  gIgnoredPorts.assign(ignoredTcpPorts, ignoredTcpPorts + ignoredCount);
  return 0;
}
int FakeClose(int fd) {
  ++gClosed;
  return close(fd) == 0 ? 0 : errno;
}

TEST_F(SockRawConfigTest, OpenStartsTheMonitorOnTheChosenAddressAndCloseEndsIt) {
  gOpenError = gBindError = gClosed = 0;
  gSysSockRawSvc.MonitorSocketOpen = &FakeSocketOpen;
  gSysSockRawSvc.MonitorBind = &FakeBind;
  gSysSockRawSvc.MonitorStart = &FakeStart;
  gSysSockRawSvc.Close = &FakeClose;
  ASSERT_EQ(Parse("sockraw:veth-lab0"), ORBA_ST_OK);
  TARMOSource* src = &slot_->Source[0];
  TARMOSockRawOpen(src);
  ASSERT_EQ(src->Open, 1);
  const uint8_t want[4] = {10, 77, 0, 1};
  EXPECT_EQ(std::memcmp(gBoundAddr, want, 4), 0);
  EXPECT_EQ(src->Medium.SockRaw.Endpoint.State, kORBAOsCommIpStateRawMonitor);
  EXPECT_EQ(src->Medium.SockRaw.Endpoint.Protocol, kORBAOsCommIpProtocolRaw);
  const std::vector<uint16_t> own = {TARMOServerPortGet()};
  EXPECT_EQ(std::vector<uint16_t>(src->Medium.SockRaw.OwnPorts,
                                  src->Medium.SockRaw.OwnPorts + src->Medium.SockRaw.OwnPortCount),
            own);
  EXPECT_EQ(gIgnoredPorts, own);
  TARMOSockRawClose(src);
  EXPECT_EQ(src->Open, 0);
  EXPECT_EQ(src->Medium.SockRaw.Endpoint.Fd, -1);
  EXPECT_EQ(src->Medium.SockRaw.Endpoint.Class, 0u);
  TARMOSockRawClose(src);  // a closed source is left alone
  EXPECT_EQ(CountContaining("failed"), 0u);
}

// With a TLS listener and a collector dialled, the system and the read leave
// out their ports as well, the listening port first.
TEST_F(SockRawConfigTest, OpenLeavesOutTheTlsPortAndTheCollectorsPorts) {
  gOpenError = gBindError = gClosed = 0;
  gSysSockRawSvc.MonitorSocketOpen = &FakeSocketOpen;
  gSysSockRawSvc.MonitorBind = &FakeBind;
  gSysSockRawSvc.MonitorStart = &FakeStart;
  gSysSockRawSvc.Close = &FakeClose;
  const uint16_t plain = TARMOServerPortGet();
  const uint16_t tls = static_cast<uint16_t>(plain + 1);
  TARMODialTarget targets[2] = {{0, "192.0.2.7", 4000}, {0, "192.0.2.8", plain}};
  TARMOServerListenersSet(true, tls);
  ASSERT_EQ(TARMODialOutSet(targets, 2), ORBA_ST_OK);
  ASSERT_EQ(Parse("sockraw:veth-lab0"), ORBA_ST_OK);
  TARMOSource* src = &slot_->Source[0];
  TARMOSockRawOpen(src);
  TARMOServerListenersSet(true, 0);
  ASSERT_EQ(TARMODialOutSet(nullptr, 0), ORBA_ST_OK);
  ASSERT_EQ(src->Open, 1);
  const std::vector<uint16_t> own = {plain, tls, 4000};
  EXPECT_EQ(gIgnoredPorts, own);
  const TARMOSockRawSourceState& s = src->Medium.SockRaw;
  EXPECT_EQ(std::vector<uint16_t>(s.OwnPorts, s.OwnPorts + s.OwnPortCount), own);
  for (uint16_t p : own) {
    EXPECT_FALSE(TARMOSockRawFrameKeep(Framed(Tcp(p, 40000)).data(), 54, s.OwnPorts, s.OwnPortCount)) << p;
    EXPECT_FALSE(TARMOSockRawFrameKeep(Framed(Tcp(40000, p)).data(), 54, s.OwnPorts, s.OwnPortCount)) << p;
  }
  EXPECT_TRUE(TARMOSockRawFrameKeep(Framed(Tcp(40000, 4001)).data(), 54, s.OwnPorts, s.OwnPortCount));
  TARMOSockRawClose(src);
  EXPECT_EQ(CountContaining("failed"), 0u);
}

TEST_F(SockRawConfigTest, AFailedStartLeavesTheSourceClosedWithItsTimeAndAddress) {
  gOpenError = 0;
  // The socket opens and the bind then fails, so a descriptor exists that has to be given back,
  // hence the one close expected below. MonitorStart is not replaced because the attempt ends
  // before it.
  gBindError = EADDRNOTAVAIL;
  gClosed = 0;
  gSysSockRawSvc.MonitorSocketOpen = &FakeSocketOpen;
  gSysSockRawSvc.MonitorBind = &FakeBind;
  gSysSockRawSvc.Close = &FakeClose;
  ASSERT_EQ(Parse("sockraw:veth-lab0"), ORBA_ST_OK);
  TARMOSource* src = &slot_->Source[0];
  src->FailTenths = 0;
  // Reading the clock on both sides of the open brackets the failure time without assuming how
  // long the open takes.
  const uint32_t before = ORBAOsWin32TenthsGet();
  TARMOSockRawOpen(src);
  const uint32_t after = ORBAOsWin32TenthsGet();
  EXPECT_EQ(src->Open, 0);
  EXPECT_GE(src->FailTenths, before);
  EXPECT_LE(src->FailTenths, after);
  EXPECT_EQ(gClosed, 1);
  EXPECT_EQ(CountMessage("TARMOSockRawOpen(): ORBAOsCommIpSockRawStart(\"10.77.0.1\") failed; -23", "*ERROR*"), 1u);
  EXPECT_STREQ(src->FailReason, "cannot bind to 10.77.0.1 (EADDRNOTAVAIL)");
  // Closing a source that did not open must add no line to the log.
  const size_t before_close = Lines().size();
  TARMOSockRawClose(src);
  EXPECT_EQ(Lines().size(), before_close);
}

TEST_F(SockRawConfigTest, WithoutTheRightToMonitorTheNameIsTakenAndTheOpenSaysWhy) {
  // The start-up listing shows nothing a client could monitor ...
  gProbeError = EPERM;
  // An empty listing is still a success; the missing right shows as a count of zero and not as an
  // error.
  EXPECT_EQ(TARMOSockRawList(), ORBA_ST_OK);
  EXPECT_EQ(Messages(), std::vector<std::string>{"TARMOSockRawList(): 0 network interface(s) found"});
  // ... yet a configuration naming an adapter is taken, so that the open
  // reports the refusal and the connection ends with the NACK of a failed medium.
  LogClear();
  gOpenError = EPERM;
  gSysSockRawSvc.MonitorSocketOpen = &FakeSocketOpen;
  ASSERT_EQ(Parse("sockraw:lo"), ORBA_ST_OK);
  EXPECT_STREQ(slot_->Source[0].Medium.SockRaw.Device, "127.0.0.1");
  TARMOSource* src = &slot_->Source[0];
  TARMOSockRawOpen(src);
  EXPECT_EQ(src->Open, 0);
  EXPECT_NE(src->FailTenths, 0u);
  const std::vector<std::string> expected = {
      "ORBAOsCommIpSockRawStart(): socket() failed; Win32 Unix-compatible error: 1|EPERM",
      "TARMOSockRawOpen(): ORBAOsCommIpSockRawStart(\"127.0.0.1\") failed; -22",
  };
  EXPECT_EQ(Messages(), expected);
  EXPECT_STREQ(src->FailReason, "capturing needs CAP_NET_RAW");
  // SetUp does not reset this global, so the test puts it back for those that follow.
  gOpenError = 0;
}

}  // namespace
