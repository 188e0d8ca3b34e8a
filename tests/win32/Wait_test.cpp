// Wait_test.cpp -- the connection's wait on Windows: sockets and events together, and the sockets' mode after it.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>

#include "platform/sys/SysWait.h"

namespace {

// A connected pair of loop-back TCP sockets.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA d;
    // Winsock counts its startups, so each test's WSAStartup is paired with the WSACleanup in
    // TearDown.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(l, INVALID_SOCKET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so bind picks a free one. getsockname writes it back into a, which connect
    // then uses.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(listen(l, 1), 0);
    Near = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // This can finish on a single thread because the listening socket's backlog completes the
    // connection before accept is called.
    ASSERT_EQ(connect(Near, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Far = accept(l, nullptr, nullptr);
    ASSERT_NE(Far, INVALID_SOCKET);
    closesocket(l);
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp, when either socket may not exist yet.
    if (Near != INVALID_SOCKET) closesocket(Near);
    if (Far != INVALID_SOCKET) closesocket(Far);
    WSACleanup();
  }
  SysWaitHandle NearHandle() const { return SysWaitSocket(static_cast<int64_t>(Near)); }

  SOCKET Near = INVALID_SOCKET;
  SOCKET Far = INVALID_SOCKET;
};

TEST_F(SocketPair, NothingArrivesIsATimeOutWithNoEvents) {
  // Events starts as 0xFF in both items, so the zeros below prove that the wait clears it, even
  // for an item without a handle. A time-out still returns 0, as success.
  SysWaitItem items[2] = {{NearHandle(), 0xFF}, {kSysWaitNoHandle, 0xFF}};
  ASSERT_EQ(SysWaitAny(items, 2, 30), 0);
  EXPECT_EQ(items[0].Events, 0);
  EXPECT_EQ(items[1].Events, 0);
}

TEST_F(SocketPair, BytesFromThePeerEndTheWaitOnTheirSocketOnly) {
  HANDLE quiet = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(send(Far, "x", 1, 0), 1);
  // The silent event comes first, so the result has to land on the second item and not simply on
  // the first.
  SysWaitItem items[2] = {{reinterpret_cast<intptr_t>(quiet), 0}, {NearHandle(), 0}};
  ASSERT_EQ(SysWaitAny(items, 2, 5000), 0);
  EXPECT_EQ(items[0].Events, 0);
  // Masked, because other bits may be set along with readable.
  EXPECT_EQ(items[1].Events & kSysWaitReadable, kSysWaitReadable);
  CloseHandle(quiet);
}

TEST_F(SocketPair, AnEventSignalledDuringTheWaitEndsIt) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* e) -> DWORD {
        // The delay gives the main thread time to enter the wait, and is far below its limit of
        // 5000.
        Sleep(50);
        SetEvent(static_cast<HANDLE>(e));
        return 0;
      },
      ev, 0, nullptr);
  SysWaitItem items[2] = {{NearHandle(), 0}, {reinterpret_cast<intptr_t>(ev), 0}};
  ASSERT_EQ(SysWaitAny(items, 2, 5000), 0);
  EXPECT_EQ(items[0].Events, 0);
  EXPECT_EQ(items[1].Events, kSysWaitReadable);
  // The thread uses ev, so it must have ended before the handle is closed.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(ev);
}

TEST_F(SocketPair, APeerThatClosesIsSeen) {
  closesocket(Far);
  // Keeps TearDown from closing the same socket value a second time.
  Far = INVALID_SOCKET;
  SysWaitItem items[1] = {{NearHandle(), 0}};
  ASSERT_EQ(SysWaitAny(items, 1, 5000), 0);
  EXPECT_NE(items[0].Events, 0);
  char c;
  EXPECT_EQ(recv(Near, &c, 1, 0), 0);  // the read finds out why
}

// Event selection makes a socket non-blocking; the wait must give it back
// blocking, since sends rely on the send time-out of a blocking socket.
TEST_F(SocketPair, TheSocketBlocksAgainAfterTheWait) {
  SysWaitItem items[1] = {{NearHandle(), 0}};
  ASSERT_EQ(SysWaitAny(items, 1, 20), 0);
  const DWORD ms = 50;
  // On Windows SO_RCVTIMEO takes a DWORD in milliseconds. With it a blocking recv gives up after
  // 50 ms instead of hanging the test.
  ASSERT_EQ(setsockopt(Near, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
  char c;
  EXPECT_EQ(recv(Near, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);  // a non-blocking socket answers WSAEWOULDBLOCK
}

TEST(Win32Wait, TooManyItemsAreRefused) {
  SysWaitItem items[kSysWaitItemsMax + 1] = {};
  // No item has a handle, so the count is the only thing left to refuse.
  for (SysWaitItem& i : items) i.Handle = kSysWaitNoHandle;
  EXPECT_NE(SysWaitAny(items, kSysWaitItemsMax + 1, 0), 0);
}

}  // namespace
