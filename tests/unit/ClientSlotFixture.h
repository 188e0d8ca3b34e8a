// ClientSlotFixture.h -- a client slot over a socket pair, a slot configured for one medium, and the challenge as an analyser builds and answers it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "LogCapture.h"
#include "server/OutQueue.h"
#include "server/Server.h"

namespace tarmo_test {

using Bytes = std::vector<uint8_t>;

// A client slot whose connection is one end of a socket pair; the test holds the other.
class SlotTest : public tarmo_test::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    slot_ = std::make_unique<ClientSlot>();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(ORBAOsCommIpInit(&slot_->Endpoint), ORBA_ST_OK);
    slot_->Endpoint.Fd = sv[0];
    slot_->Endpoint.State = kORBAOsCommIpStateConnected;
    slot_->Endpoint.TimeoutMs = 1;
    peer_ = sv[1];
    ASSERT_EQ(ORBAOsWin32SemBinCreate(&slot_->SendSem, 1), ORBA_ST_OK);
    ASSERT_EQ(TARMOOutQueueStart(slot_.get()), ORBA_ST_OK);
  }
  void TearDown() override {
    TARMOSourceMediaSet(nullptr, 0);
    // The peer goes first: a sender blocked on a full socket then fails at once.
    if (peer_ >= 0) close(peer_);
    TARMOOutQueueStop(slot_.get(), 0);
    if (slot_->Endpoint.Fd >= 0) close(slot_->Endpoint.Fd);
    ORBAOsWin32SemDelete(&slot_->SendSem);
    LogCaptureTest::TearDown();
  }

  void PeerSend(const Bytes& b) { ASSERT_EQ(write(peer_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  // Everything the server side sent, waiting up to 200 ms for the first byte.
  Bytes PeerReceive() {
    Bytes out;
    pollfd p{peer_, POLLIN, 0};
    int wait = 200;
    while (poll(&p, 1, wait) > 0) {
      uint8_t buf[70000];
      ssize_t n = read(peer_, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
      wait = 20;
    }
    return out;
  }

  // Whether the connection's stream broke within ms: its sender reports a
  // failed send on its own thread.
  bool SendFailedWithin(int ms) {
    for (int waited = 0; !slot_->SendFailed.load() && waited < ms; ++waited) usleep(1000);
    return slot_->SendFailed.load() != 0;
  }

  std::unique_ptr<ClientSlot> slot_;
  int peer_ = -1;
};

// The answer as an analyser computes it: the challenge's bits without the eight
// removed ones, in received order.
inline Bytes ExpectedAnswer(const Bytes& challenge) {
  const uint32_t removed[] = {3, 41, 77, 120, 158, 199, 230, 262};
  std::vector<bool> bits;
  for (uint32_t n = 0; n < 264; ++n) {
    bool drop = false;
    for (uint32_t r : removed) drop = drop || r == n;
    if (!drop) bits.push_back((challenge[n / 8] >> (n % 8)) & 1);
  }
  Bytes out(32, 0);
  for (uint32_t n = 0; n < 256; ++n) out[n / 8] |= static_cast<uint8_t>(bits[n] << (n % 8));
  return out;
}

inline Bytes ChallengeFrame(uint8_t code, const Bytes& challenge) {
  Bytes f = {0x68, static_cast<uint8_t>(challenge.size() + 1), code};
  f.insert(f.end(), challenge.begin(), challenge.end());
  return f;
}

// A slot configured for the one medium of a table of its own.
template <const TARMOMedium* Medium>
class OneMediumTest : public SlotTest {
 protected:
  void SetUp() override {
    SlotTest::SetUp();
    TARMOSourceMediaSet(&medium_, 1);
    slot_->Medium = Medium->Medium;
    slot_->Format = Medium->Format;
    slot_->Descriptor = Medium;
    slot_->NextSource = 0;
  }
  const TARMOMedium* medium_ = Medium;
};

}  // namespace tarmo_test
