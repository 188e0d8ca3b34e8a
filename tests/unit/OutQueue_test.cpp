// OutQueue_test.cpp -- the outgoing queue: order from several threads, a client that pauses, one that never reads, held frames, the drain at the end, the counts.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ClientSlotFixture.h"
#include "server/OutQueue.h"
#include "server/Server.h"

using tarmo_test::Bytes;
using tarmo_test::SlotTest;

namespace {

// A frame that names its writer and its number within the writer's frames.
Bytes NumberedFrame(uint8_t writer, uint32_t n, uint32_t size) {
  Bytes f(size, static_cast<uint8_t>(n * 7 + writer));
  f[0] = writer;
  f[1] = static_cast<uint8_t>(n >> 24);
  f[2] = static_cast<uint8_t>(n >> 16);
  f[3] = static_cast<uint8_t>(n >> 8);
  f[4] = static_cast<uint8_t>(n);
  return f;
}

StatusCode Put(ClientSlot* c, const Bytes& f, bool data = true, bool hold = false) {
  return TARMOOutQueuePut(c, TARMOOutFrame{"TARMOClientBufferSend()", f.data(), 5, f.data() + 5,
                                           static_cast<uint32_t>(f.size() - 5), data, hold});
}

class OutQueueTest : public SlotTest {
 protected:
  // Reads until want bytes came or nothing came for timeoutMs.
  Bytes ReadAll(size_t want, int timeoutMs = 3000) {
    Bytes out;
    pollfd p{peer_, POLLIN, 0};
    while (out.size() < want && poll(&p, 1, timeoutMs) > 0) {
      uint8_t buf[65536];
      const ssize_t n = read(peer_, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

// Frames put by several threads at once arrive whole, each thread's in its order.
TEST_F(OutQueueTest, FramesOfSeveralThreadsArriveWholeAndEachInItsOrder) {
  constexpr uint8_t kWriters = 4;
  constexpr uint32_t kFrames = 20000;
  constexpr uint32_t kSize = 40;
  std::vector<std::thread> writers;
  std::atomic<uint32_t> failed{0};
  for (uint8_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (uint32_t n = 0; n < kFrames; ++n) {
        if (Put(slot_.get(), NumberedFrame(w, n, kSize)) != ORBA_ST_OK) ++failed;
      }
    });
  }
  const Bytes got = ReadAll(size_t{kWriters} * kFrames * kSize);
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0u);
  ASSERT_EQ(got.size(), size_t{kWriters} * kFrames * kSize);
  uint32_t next[kWriters] = {};
  for (size_t at = 0; at < got.size(); at += kSize) {
    const uint8_t w = got[at];
    ASSERT_LT(w, kWriters);
    const Bytes frame(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + kSize));
    ASSERT_EQ(frame, NumberedFrame(w, next[w], kSize)) << "at " << at;
    ++next[w];
  }
  const TARMOOutQueueCounts counts = TARMOOutQueueCountsGet(slot_.get());
  EXPECT_EQ(counts.BytesSent, got.size());
  EXPECT_EQ(counts.DataFramesSent, uint64_t{kWriters} * kFrames);
  EXPECT_EQ(counts.Queued, 0u);
}

// A client that stops reading for a while holds up neither the putting thread
// nor its frames: they wait, and leave in order when it reads again.
TEST_F(OutQueueTest, AClientThatPausesGetsEveryFrameInOrderAndThePutsDoNotWait) {
  constexpr uint32_t kFrames = 25000;  // 2.5 MB: well beyond the socket's own buffer
  constexpr uint32_t kSize = 100;
  Bytes expected;
  for (uint32_t n = 0; n < kFrames; ++n) {
    const Bytes f = NumberedFrame(1, n, kSize);
    ASSERT_EQ(Put(slot_.get(), f), ORBA_ST_OK) << n;
    expected.insert(expected.end(), f.begin(), f.end());
  }
  // Every put is done while the client has read nothing yet.
  EXPECT_GT(TARMOOutQueueCountsGet(slot_.get()).Queued, 0u);
  EXPECT_FALSE(slot_->SendFailed.load());
  usleep(300 * 1000);
  EXPECT_EQ(ReadAll(expected.size()), expected);
  EXPECT_TRUE(Lines().empty());
}

// A client that never reads is ended once its queue is full, with one WARNING
// that says how far behind it was; every later frame is refused.
TEST_F(OutQueueTest, AClientThatNeverReadsIsEndedAtTheBoundWithOneWarning) {
  const Bytes f = NumberedFrame(1, 0, 1000);
  uint64_t put = 0;
  StatusCode st = ORBA_ST_OK;
  while (st == ORBA_ST_OK && put < 3 * uint64_t{kTARMOOutQueueBytes}) {
    st = Put(slot_.get(), f);
    if (st == ORBA_ST_OK) put += f.size();
  }
  EXPECT_EQ(st, ORBA_ST_FAILED);
  EXPECT_GT(put + f.size(), uint64_t{kTARMOOutQueueBytes});  // the queue was full, whatever the socket took
  EXPECT_EQ(slot_->SendFailed, 1);
  EXPECT_NE(Put(slot_.get(), f), ORBA_ST_OK);
  EXPECT_NE(TARMOClientAckSend(slot_.get()), ORBA_ST_OK);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].Label, "WARNING");
  const std::string m = Messages()[0];
  EXPECT_NE(m.find("TARMOClientServe(): Connection "), std::string::npos) << m;
  EXPECT_NE(m.find(" bytes ("), std::string::npos) << m;
  EXPECT_NE(m.find(" ms) behind; connection closed"), std::string::npos) << m;
  // The bytes it names are those waiting: more than the queue less one frame.
  const size_t num = m.find(" is ") + 4;
  const uint64_t behind = std::stoull(m.substr(num));
  EXPECT_GT(behind + f.size(), uint64_t{kTARMOOutQueueBytes});
  EXPECT_LE(behind, uint64_t{kTARMOOutQueueBytes});
}

// Frames put to wait leave once released, or once enough of them wait.
TEST_F(OutQueueTest, HeldFramesLeaveAtTheirReleaseOrAtTheMark) {
  const Bytes small = NumberedFrame(2, 1, 50);
  ASSERT_EQ(Put(slot_.get(), small, true, true), ORBA_ST_OK);
  pollfd p{peer_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);
  EXPECT_EQ(TARMOOutQueueHeld(slot_.get()), small.size());
  ASSERT_EQ(TARMOOutQueueRelease(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(ReadAll(small.size()), small);
  EXPECT_EQ(TARMOOutQueueHeld(slot_.get()), 0u);

  Bytes expected;
  const Bytes big = NumberedFrame(2, 2, 1000);
  while (expected.size() < kTARMOOutQueueWakeAt) {
    ASSERT_EQ(Put(slot_.get(), big, true, true), ORBA_ST_OK);
    expected.insert(expected.end(), big.begin(), big.end());
  }
  EXPECT_EQ(ReadAll(expected.size()), expected);
}

// What is queued when the connection ends leaves before its sender stops.
TEST_F(OutQueueTest, StopLetsTheQueuedFramesLeaveFirst) {
  Bytes expected;
  for (uint32_t n = 0; n < 3000; ++n) {
    const Bytes f = NumberedFrame(3, n, 200);  // 600 KB: more than the socket holds
    ASSERT_EQ(Put(slot_.get(), f), ORBA_ST_OK);
    expected.insert(expected.end(), f.begin(), f.end());
  }
  Bytes got;
  std::thread reader([&] { got = ReadAll(expected.size()); });
  TARMOOutQueueStop(slot_.get(), kTARMOOutQueueDrainMs);
  reader.join();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(slot_->Out, nullptr);
  EXPECT_NE(Put(slot_.get(), expected), ORBA_ST_OK);  // no queue, no frame
}

}  // namespace
