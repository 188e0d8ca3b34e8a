// Timing_e2e_test.cpp -- stamps at arrival, the true order of a pair's lines, challenges and reconnects answered at once.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "e2e/Pty.h"
#include "e2e/SerialData.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

// Milliseconds since 1970 by the wall clock, the base of the server's stamps.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t StampMs(const VtqFrame& f) { return static_cast<int64_t>(f.Seconds()) * 1000 + f.Milliseconds(); }

int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t StampUs(const VtqFrame& f) { return static_cast<int64_t>(f.Seconds()) * 1000000 + f.Microseconds(); }

class TimingE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Server.Start()) << Server.Transcript(); }

  // Connects client to the configuration and waits until the server has all
  // its lines open.
  void Tap(VtqClient& client, const std::string& config, std::initializer_list<const Pty*> lines, int version = 4) {
    const size_t from = Server.LineCount();
    ASSERT_TRUE(client.Open(Server.Port(), config, nullptr, version)) << Server.Transcript();
    for (const Pty* pty : lines) {
      tarmo_e2e::LineOpenedWait(Server, *pty, from);
    }
  }
  static std::string Line(const Pty& pty) { return pty.Name() + ",9600,8n1"; }

  // The next frame that is not the date/time frame.
  std::optional<VtqFrame> Next(VtqClient& client, std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      std::optional<VtqFrame> f = client.ReadFrame(timeout);
      if (!f || !f->IsDateTime()) return f;
    }
  }

  // A pause of random length, so that writes fall anywhere in the server's cycle.
  void Pause(int fromMs, int toMs) {
    std::uniform_int_distribution<int> d(fromMs, toMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(d(rng_)));
  }

  ServerProcess Server;
  std::mt19937 rng_{12345};
};

// A request on line A and its answer 5 ms later on line B must reach the
// analyser in that order and with stamps in that order.
TEST_F(TimingE2e, PairKeepsTheOrderOfItsTwoLines) {
  Pty a;
  Pty b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  VtqClient client;
  ASSERT_NO_FATAL_FAILURE(Tap(client, "dblsrl:" + Line(a) + ";" + Line(b), {&a, &b}));
  for (int round = 0; round < 20; ++round) {
    Pause(20, 150);
    ASSERT_TRUE(a.Write("A"));
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(b.Write("B"));
    std::optional<VtqFrame> first = Next(client);
    std::optional<VtqFrame> second = Next(client);
    ASSERT_TRUE(first && second && first->IsData() && second->IsData()) << "round " << round << Server.Transcript();
    EXPECT_EQ(first->Channel(), 0x80) << "round " << round << ": the answer arrived before the request";
    EXPECT_EQ(first->Data(), "A") << "round " << round;
    EXPECT_EQ(second->Data(), "B") << "round " << round;
    EXPECT_LE(StampMs(*first), StampMs(*second)) << "round " << round;
  }
}

// A byte written on a quiet line is stamped when it came, not when the server
// next looked: its stamp lies before the next write 25 ms later.
TEST_F(TimingE2e, ByteOnAQuietLineIsStampedWithinItsWriteWindow) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient client;
  ASSERT_NO_FATAL_FAILURE(Tap(client, "srl:" + Line(pty), {&pty}));
  for (int round = 0; round < 10; ++round) {
    Pause(150, 450);
    const int64_t before = WallMs();
    ASSERT_TRUE(pty.Write("x"));
    std::this_thread::sleep_for(25ms);
    const int64_t next = WallMs();
    ASSERT_TRUE(pty.Write("y"));
    std::optional<VtqFrame> f = Next(client);
    ASSERT_TRUE(f && f->IsData()) << Server.Transcript();
    EXPECT_EQ(f->Data(), "x") << "round " << round << ": the byte waited for the next one";
    // The stamps have 1 ms steps: the floor of the write's millisecond is the earliest.
    EXPECT_GE(StampMs(*f), before - 1) << "round " << round;
    EXPECT_LT(StampMs(*f), next) << "round " << round;
    std::optional<VtqFrame> g = Next(client);
    ASSERT_TRUE(g && g->IsData()) << Server.Transcript();
    EXPECT_EQ(g->Data(), "y");
  }
}

// Version 5: a byte is stamped to the microsecond within its write window,
// and the stamps are finer than milliseconds.
TEST_F(TimingE2e, VersionFiveStampsAByteWithinItsWriteWindowToTheMicrosecond) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient client;
  ASSERT_NO_FATAL_FAILURE(Tap(client, "srl:" + Line(pty), {&pty}, 5));
  bool finer = false;
  for (int round = 0; round < 10; ++round) {
    Pause(30, 120);
    const int64_t before = WallUs();
    ASSERT_TRUE(pty.Write("x"));
    std::optional<VtqFrame> f = Next(client);
    const int64_t after = WallUs();
    ASSERT_TRUE(f && f->IsData()) << Server.Transcript();
    EXPECT_EQ(f->Data(), "x");
    EXPECT_LT(f->Microseconds(), 1000000u);
    EXPECT_GE(StampUs(*f), before) << "round " << round;
    EXPECT_LE(StampUs(*f), after) << "round " << round;
    finer = finer || f->Microseconds() % 1000 != 0;
  }
  EXPECT_TRUE(finer) << "every stamp was a whole millisecond";
}

// Version 5: a request and its answer 0.4 ms later on the other line of a
// pair come in that order, each stamped after its own write.
TEST_F(TimingE2e, VersionFivePairKeepsOrderAndGapOfWritesBelowAMillisecond) {
  Pty a;
  Pty b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  VtqClient client;
  ASSERT_NO_FATAL_FAILURE(Tap(client, "dblsrl:" + Line(a) + ";" + Line(b), {&a, &b}, 5));
  for (int round = 0; round < 10; ++round) {
    Pause(20, 100);
    const int64_t beforeA = WallUs();
    ASSERT_TRUE(a.Write("A"));
    while (WallUs() < beforeA + 400) {
    }
    const int64_t beforeB = WallUs();
    ASSERT_TRUE(b.Write("B"));
    std::optional<VtqFrame> first = Next(client);
    std::optional<VtqFrame> second = Next(client);
    const int64_t after = WallUs();
    ASSERT_TRUE(first && second && first->IsData() && second->IsData()) << "round " << round << Server.Transcript();
    EXPECT_EQ(first->Channel(), 0x80) << "round " << round << ": the answer arrived before the request";
    EXPECT_EQ(first->Data(), "A");
    EXPECT_EQ(second->Channel(), 0x40);
    EXPECT_EQ(second->Data(), "B");
    EXPECT_GE(StampUs(*first), beforeA) << "round " << round;
    EXPECT_GE(StampUs(*second), beforeB) << "round " << round;
    EXPECT_LE(StampUs(*first), StampUs(*second)) << "round " << round;
    EXPECT_LE(StampUs(*second), after) << "round " << round;
  }
}

// A challenge is answered as it arrives: before a byte written on the line
// right after it was sent.
TEST_F(TimingE2e, ChallengeOnAQuietLineIsAnsweredBeforeTheNextByte) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient client;
  ASSERT_NO_FATAL_FAILURE(Tap(client, "srl:" + Line(pty), {&pty}));
  for (uint8_t round = 0; round < 5; ++round) {
    Pause(30, 170);
    std::array<uint8_t, tarmo_e2e::kChallengeSize> challenge{};
    for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(round * 31 + i * 7);
    ASSERT_TRUE(client.Send(tarmo_e2e::ChallengeFrame(challenge)));
    ASSERT_TRUE(pty.Write("z"));
    std::optional<VtqFrame> first = Next(client);
    ASSERT_TRUE(first.has_value()) << Server.Transcript();
    ASSERT_TRUE(first->IsAnswer()) << "round " << int{round} << ": the data frame came before the answer";
    const std::array<uint8_t, tarmo_e2e::kAnswerSize> expected = tarmo_e2e::ExpectedAnswer(challenge);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), first->Payload.begin()));
    std::optional<VtqFrame> second = Next(client);
    ASSERT_TRUE(second && second->IsData()) << Server.Transcript();
    EXPECT_EQ(second->Data(), "z");
  }
}

// An analyser that closes and reconnects at once gets its line again: the old
// connection notices the close at once and hands the line over.
TEST_F(TimingE2e, QuickReconnectGetsItsLine) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    VtqClient client;
    ASSERT_NO_FATAL_FAILURE(Tap(client, "srl:" + Line(pty), {&pty}));
    ASSERT_TRUE(pty.Write("r"));
    std::optional<VtqFrame> f = Next(client);
    ASSERT_TRUE(f && f->IsData()) << Server.Transcript();
    EXPECT_EQ(f->Data(), "r");
    client.Close();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Server.CountLines("No Medium opened, nowhere to read from"), 0u) << Server.Transcript();
}

}  // namespace
