// TapSys_test.cpp -- tarmo-tap's system services on this platform: connections, waits, gathering writes, files, time.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <fcntl.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "TapSys.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The other end of the tool's connections: a loopback listener of the test's own.
class Listener {
 public:
  // Binds to loopback with port 0 and asks getsockname which port the system chose. It does not
  // listen yet, so a test can also have a port that refuses. If binding fails, the port stays 0,
  // which the tests check.
  Listener() {
    int err = 0;
    // Must come before socket(), because Winsock refuses socket calls until it has been started.
    EXPECT_EQ(TapSysNetStartup(&err), ORBA_ST_OK) << TapSysErrorText(err);
    fd_ = static_cast<intptr_t>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(Sock(fd_), reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(Sock(fd_), reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    CloseOne(peer_);
    CloseOne(fd_);
  }
  uint16_t Port() const { return port_; }
  bool Listen() { return listen(Sock(fd_), 4) == 0; }
  // Blocks until a connection is there. One peer is held at a time, so close it before accepting
  // another.
  bool Accept() {
    peer_ = static_cast<intptr_t>(accept(Sock(fd_), nullptr, nullptr));
    return peer_ >= 0;
  }
  // A partial send counts as failure; the short texts used here are expected to go out in one
  // piece.
  bool Send(const std::string& bytes) {
    return send(Sock(peer_), bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
  }
  // Blocks until n bytes have come or the connection ends. It may return more than n, since each
  // read takes whatever has arrived, which lets a comparison notice surplus bytes.
  std::string Receive(size_t n) {
    std::string got;
    char buf[256];
    while (got.size() < n) {
      const int r = static_cast<int>(recv(Sock(peer_), buf, sizeof buf, 0));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  void ClosePeer() { CloseOne(peer_); }

 private:
#ifdef _WIN32
  // The handle is kept as intptr_t on both platforms; Winsock's invalid socket turns into -1
  // there, so one test for a negative value serves both.
  static SOCKET Sock(intptr_t fd) { return static_cast<SOCKET>(fd); }
  // Takes the handle by reference to mark it closed, so the destructor does nothing more after
  // ClosePeer.
  static void CloseOne(intptr_t& fd) {
    if (fd >= 0) closesocket(Sock(fd));
    fd = -1;
  }
#else
  static int Sock(intptr_t fd) { return static_cast<int>(fd); }
  static void CloseOne(intptr_t& fd) {
    if (fd >= 0) close(Sock(fd));
    fd = -1;
  }
#endif
  intptr_t fd_ = -1;
  intptr_t peer_ = -1;
  uint16_t port_ = 0;
};

// A failed lookup is recorded but does not stop the test; the caller then gets an empty address.
TapSysAddress Loopback(uint16_t port) {
  std::vector<TapSysAddress> list;
  std::string why;
  EXPECT_EQ(TapSysResolve("127.0.0.1", port, 4, &list, &why), ORBA_ST_OK) << why;
  return list.empty() ? TapSysAddress{} : list.front();
}

TEST(TapSys, AConnectionCarriesBytesBothWaysAndReportsItsEnd) {
  Listener l;
  ASSERT_NE(l.Port(), 0);
  ASSERT_TRUE(l.Listen());
  int fd = -1, err = 0;
  // Succeeds before Accept is called, because the system completes the connection for a listening
  // socket on its own. That lets one thread play both ends.
  ASSERT_EQ(TapSysConnect(Loopback(l.Port()), -1, TapSysNowMs() + 5000, &fd, &err), ORBA_ST_OK)
      << TapSysErrorText(err);
  ASSERT_TRUE(l.Accept());

  uint8_t buf[64];
  size_t n = 0;
  bool ready = true;
  EXPECT_EQ(TapSysRecv(fd, buf, sizeof buf, &n, &err), ORBA_ST_NOTHING) << "nothing sent yet: no wait";
  ASSERT_EQ(TapSysWait(fd, -1, 50, &ready, &err), ORBA_ST_OK);
  EXPECT_FALSE(ready) << "the wait ends with its time-out";

  const std::string out = "\x68\x04\x01\x00\x00\x00";
  size_t sent = 0;
  ASSERT_EQ(TapSysSend(fd, reinterpret_cast<const uint8_t*>(out.data()), out.size(), 1000, &sent, &err), ORBA_ST_OK);
  EXPECT_EQ(sent, out.size());
  EXPECT_EQ(l.Receive(out.size()), out);

  ASSERT_TRUE(l.Send("answer"));
  ASSERT_EQ(TapSysWait(fd, -1, 5000, &ready, &err), ORBA_ST_OK);
  EXPECT_TRUE(ready);
  std::string got;
  // A stream may deliver the six bytes in several pieces, so reading goes on until they are all
  // there or a receive fails.
  while (got.size() < 6 && TapSysRecv(fd, buf, sizeof buf, &n, &err) == ORBA_ST_OK) {
    got.append(reinterpret_cast<const char*>(buf), n);
  }
  EXPECT_EQ(got, "answer");

  l.ClosePeer();
  ASSERT_EQ(TapSysWait(fd, -1, 5000, &ready, &err), ORBA_ST_OK);
  EXPECT_TRUE(ready) << "the end of the stream wakes the wait";
  // The end of the stream has its own status, distinct from ORBA_ST_NOTHING; a caller that mixed
  // them up would wait on a dead connection.
  EXPECT_EQ(TapSysRecv(fd, buf, sizeof buf, &n, &err), ORBA_ST_PEER_CLOSED);
  TapSysSocketClose(fd);
}

TEST(TapSys, AClosedPortIsRefusedAndAnUnknownHostHasAReason) {
  uint16_t port = 0;
  {
    Listener l;  // bound, never listening, then gone: nobody takes the port
    port = l.Port();
  }
  ASSERT_NE(port, 0);
  int fd = -1, err = 0;
  EXPECT_EQ(TapSysConnect(Loopback(port), -1, TapSysNowMs() + 10000, &fd, &err), ORBA_ST_OS_ERROR);
  EXPECT_EQ(err, TapSysErrorConnectionRefused()) << TapSysErrorText(err);
  // A failed connect must leave no descriptor behind for the caller to close.
  EXPECT_EQ(fd, -1);
  const std::string text = TapSysErrorText(err);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n') << "a message goes on after the text";

  std::vector<TapSysAddress> list;
  std::string why;
  // Names under .invalid are reserved and never resolve. Family 0 accepts either address family.
  EXPECT_EQ(TapSysResolve("host.invalid", 1793, 0, &list, &why), ORBA_ST_OS_ERROR);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(TapSysResolve("::1", 1793, 4, &list, &why), ORBA_ST_OS_ERROR) << "an IPv6 address is no IPv4 host";
  ASSERT_EQ(TapSysResolve("::1", 1793, 6, &list, &why), ORBA_ST_OK) << why;
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().Family, AF_INET6);
}

// Pieces arrive in order and whole, empty ones included, in a file opened as
// the tool opens its output; the file is truncated when opened again.
TEST(TapSys, GatheredPiecesLandInOrderInAFileThatIsMadeAfresh) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tarmo-tap-sys-" + std::to_string(TapSysNowMs()) + ".bin");
  {
    // The old content is longer than what is written later, so any of the 100 letters left over
    // would show in the comparison.
    std::ofstream old(path, std::ios::binary);
    old << std::string(100, 'x');
  }
  int fd = -1, err = 0;
  bool regular = false;
  ASSERT_EQ(TapSysOutputOpen(path.string(), true, &fd, &regular, &err), ORBA_ST_OK) << TapSysErrorText(err);
  EXPECT_TRUE(regular);
  // 0x0a and 0x0d 0x0a bytes pass unchanged: the output is binary.
  const uint8_t a[] = {0x0a, 0x0d, 0x0a, 0x1a};
  const uint8_t c[] = {0x00, 0xff};
  // The empty piece has a null pointer and sits in the middle: it must neither fail nor end the
  // write early. The total is 4 + 0 + 2 = 6 bytes.
  const TapSysIoVec pieces[] = {{a, sizeof a}, {nullptr, 0}, {c, sizeof c}};
  size_t written = 0;
  ASSERT_EQ(TapSysWriteGather(fd, pieces, 3, &written, &err), ORBA_ST_OK) << TapSysErrorText(err);
  EXPECT_EQ(written, sizeof a + sizeof c);
  TapSysOutputClose(fd);

  std::ifstream in(path, std::ios::binary);
  const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Closed before the removal, since Windows does not delete a file that is still open this way.
  in.close();
  EXPECT_EQ(got, (Bytes{0x0a, 0x0d, 0x0a, 0x1a, 0x00, 0xff}));

  TapSysFileRemove(path.string());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The file has just been removed, so an open that may not create it has to fail.
  EXPECT_EQ(TapSysOutputOpen(path.string(), false, &fd, &regular, &err), ORBA_ST_OS_ERROR)
      << "without create, only what exists is opened";
  EXPECT_FALSE(TapSysErrorText(err).empty());
}

// A reader that went away is told apart from other write failures: the
// capture then ends as if stopped.
TEST(TapSys, AWriteToAPipeWithoutReaderSaysTheReaderIsGone) {
  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
  _close(fds[0]);
#else
  // The tool ignores SIGPIPE (TapSysStopSetup); so does this test, for the write.
  struct sigaction ignore {}, old {};
  // Without this the write would raise SIGPIPE, whose default action ends the whole test program
  // before an error could be returned.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
#endif
  const uint8_t b[] = {1, 2, 3};
  const TapSysIoVec piece{b, sizeof b};
  size_t written = 0;
  int err = 0;
  EXPECT_EQ(TapSysWriteGather(fds[1], &piece, 1, &written, &err), ORBA_ST_OS_ERROR);
  EXPECT_TRUE(TapSysErrorIsReaderGone(err)) << err << " " << TapSysErrorText(err);
  // The counter-check: a different connection error must not be taken for a reader that left.
  EXPECT_FALSE(TapSysErrorIsReaderGone(TapSysErrorConnectionRefused()));
#ifdef _WIN32
  _close(fds[1]);
#else
  close(fds[1]);
  // The signal setting belongs to the whole process, so it is put back for the tests that follow.
  sigaction(SIGPIPE, &old, nullptr);
#endif
}

TEST(TapSys, UtcTimesOfTheWholeStampRange) {
  struct Case {
    time_t T;
    // Month and day as people write them, but the weekday as in struct tm, from Sunday as 0: 1
    // January 1970 was a Thursday, 4.
    int Year, Month, Day, Hour, Minute, Second, WeekDay;
  };
  constexpr Case kCases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4},
      {951782400, 2000, 2, 29, 0, 0, 0, 2},
      {1714564800, 2024, 5, 1, 12, 0, 0, 3},
      {4294967295, 2106, 2, 7, 6, 28, 15, 0},  // the largest 32-bit stamp of a frame
  };
  for (const Case& c : kCases) {
    struct tm tm {};
    ASSERT_EQ(TapSysUtcTime(c.T, &tm), ORBA_ST_OK) << c.T;
    EXPECT_EQ(tm.tm_year + 1900, c.Year) << c.T;
    EXPECT_EQ(tm.tm_mon + 1, c.Month) << c.T;
    EXPECT_EQ(tm.tm_mday, c.Day) << c.T;
    // The time of day is compared as one number of seconds: 06:28:15 is 21600 + 1680 + 15 = 23295.
    EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, c.Hour * 3600 + c.Minute * 60 + c.Second) << c.T;
    EXPECT_EQ(tm.tm_wday, c.WeekDay) << c.T;
  }
  EXPECT_EQ(TapSysUtcTime(0, nullptr), ORBA_ST_BAD_PARAMETER);
}

TEST(TapSys, TheClockNeverRunsBehindASleep) {
  const uint64_t a = TapSysNowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t b = TapSysNowMs();
  // sleep_for lasts at least the time asked, so a smaller difference would mean that the clock
  // lags and time-outs built on it run long.
  EXPECT_GE(b - a, 50u);
}

}  // namespace
