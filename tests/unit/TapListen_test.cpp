// TapListen_test.cpp -- the listener of --listen on loopback: a dial-in taken with its peer, none within the wait, a second caller turned away, families kept to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TapListen.h"
#include "TapSys.h"

namespace {

// A caller of 127.0.0.1:port, as a dialling server.
struct Caller {
  int Fd = -1;
  bool Dial(uint16_t port) {
    std::vector<TapSysAddress> list;
    std::string why;
    int err = 0;
    return TapSysResolve("127.0.0.1", port, 4, &list, &why) == ORBA_ST_OK && !list.empty() &&
           TapSysConnect(list.front(), -1, TapSysNowMs() + 5000, &Fd, &err) == ORBA_ST_OK;
  }
  // True once the other side closed (within waitMs), with nothing sent first.
  bool ClosedByPeer(uint64_t waitMs = 5000) {
    uint8_t b = 0;
    const uint64_t deadline = TapSysNowMs() + waitMs;
    while (TapSysNowMs() < deadline) {
      bool ready = false;
      int err = 0;
      (void)TapSysWait(Fd, -1, 50, &ready, &err);
      size_t n = 0;
      const StatusCode st = TapSysRecv(Fd, &b, 1, &n, &err);
      if (st == ORBA_ST_PEER_CLOSED || (st == ORBA_ST_OS_ERROR && TapSysErrorIsReset(err))) return true;
      if (st == ORBA_ST_OK) return false;
    }
    return false;
  }
  ~Caller() { TapSysSocketClose(Fd); }
};

class TapListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int err = 0;
    ASSERT_EQ(TapSysNetStartup(&err), ORBA_ST_OK);
    std::string why;
    ASSERT_EQ(TapListenOpen(&listener_, "127.0.0.1", 0, 0, &why), ORBA_ST_OK) << why;
    ASSERT_NE(listener_.Port, 0);
    EXPECT_EQ(listener_.Where, "127.0.0.1:" + std::to_string(listener_.Port)) << "the port bound, not 0";
  }
  void TearDown() override { TapListenClose(&listener_); }
  TapListener listener_;
};

TEST_F(TapListenTest, ADialInIsTakenWithItsPeerAndNoneIsNothingAfterTheWait) {
  int fd = -1, err = 0;
  std::string peer;
  const uint64_t before = TapSysNowMs();
  EXPECT_EQ(TapListenTake(&listener_, -1, 100, &fd, &peer, &err), ORBA_ST_NOTHING);
  EXPECT_GE(TapSysNowMs() - before, 90u) << "it waited";
  Caller site;
  ASSERT_TRUE(site.Dial(listener_.Port));
  ASSERT_EQ(TapListenTake(&listener_, -1, 5000, &fd, &peer, &err), ORBA_ST_OK) << TapSysErrorText(err);
  EXPECT_TRUE(peer.starts_with("127.0.0.1:")) << peer;
  const uint8_t hello[] = {0x68, 0x01, 0x01};
  size_t sent = 0;
  ASSERT_EQ(TapSysSend(fd, hello, sizeof hello, 1000, &sent, &err), ORBA_ST_OK);
  bool ready = false;
  ASSERT_EQ(TapSysWait(site.Fd, -1, 5000, &ready, &err), ORBA_ST_OK);
  uint8_t got[3] = {};
  size_t n = 0;
  ASSERT_EQ(TapSysRecv(site.Fd, got, sizeof got, &n, &err), ORBA_ST_OK);
  EXPECT_EQ(n, sizeof got) << "the taken connection carries the session";
  TapSysSocketClose(fd);
}

TEST_F(TapListenTest, CallersWhileOneIsServedAreTurnedAwayAndNamed) {
  Caller served, second, third;
  int fd = -1, err = 0;
  std::string peer;
  ASSERT_TRUE(served.Dial(listener_.Port));
  ASSERT_EQ(TapListenTake(&listener_, -1, 5000, &fd, &peer, &err), ORBA_ST_OK);
  std::vector<std::string> refused;
  TapListenRefuseWaiting(&listener_, &refused);
  EXPECT_TRUE(refused.empty()) << "nobody else called";
  ASSERT_TRUE(second.Dial(listener_.Port));
  ASSERT_TRUE(third.Dial(listener_.Port));
  const uint64_t deadline = TapSysNowMs() + 5000;
  while (refused.size() < 2 && TapSysNowMs() < deadline) TapListenRefuseWaiting(&listener_, &refused);
  ASSERT_EQ(refused.size(), 2u);
  for (const std::string& r : refused) EXPECT_TRUE(r.starts_with("127.0.0.1:")) << r;
  EXPECT_TRUE(second.ClosedByPeer());
  EXPECT_TRUE(third.ClosedByPeer());
  EXPECT_FALSE(served.ClosedByPeer(300)) << "the one served stays";
  TapSysSocketClose(fd);
}

TEST(TapListenOpen, KeepsToTheFamilyAskedForAndNamesWhyItCannotListen) {
  int err = 0;
  ASSERT_EQ(TapSysNetStartup(&err), ORBA_ST_OK);
  TapListener l;
  std::string why;
  EXPECT_EQ(TapListenOpen(&l, "127.0.0.1", 0, 6, &why), ORBA_ST_OS_ERROR) << "an IPv4 address with -6";
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(l.Fd, -1);
  TapListener first, second;
  ASSERT_EQ(TapListenOpen(&first, "127.0.0.1", 0, 4, &why), ORBA_ST_OK) << why;
  EXPECT_EQ(TapListenOpen(&second, "127.0.0.1", first.Port, 4, &why), ORBA_ST_OS_ERROR) << "the port is taken";
  EXPECT_EQ(second.Where, first.Where) << "the message names where it tried";
  TapListenClose(&first);
}

}  // namespace
