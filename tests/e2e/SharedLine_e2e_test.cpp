// SharedLine_e2e_test.cpp -- several analysers tap one pseudo-terminal through the real server: the same bytes and stamps for each, other settings refused, a stuck one ended alone, the line restored after the last.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/Platforms.h"
#include "e2e/Pty.h"
#include "e2e/SerialData.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::Clock;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

constexpr const char* kOtherSettings = "Serial port in use with other settings";

int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t StampUs(const VtqFrame& f) { return static_cast<int64_t>(f.Seconds()) * 1000000 + f.Microseconds(); }

// What a connection got on one channel: the bytes, and each frame's bytes with its stamp.
struct Got {
  std::string Bytes;
  std::vector<std::tuple<std::string, int64_t>> Frames;
};

Got Collect(VtqClient& client, uint8_t channel, size_t bytes, std::chrono::milliseconds timeout) {
  Got g;
  const auto deadline = Clock::now() + timeout;
  while (g.Bytes.size() < bytes && Clock::now() < deadline) {
    std::optional<VtqFrame> f = client.ReadFrame(200ms);
    if (!f) {
      if (client.PeerClosed()) break;
      continue;
    }
    if (!f->IsData() || f->Channel() != channel) continue;
    g.Bytes += f->Data();
    g.Frames.emplace_back(f->Data(), StampUs(*f));
  }
  return g;
}

class SharedLineE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Server.Start()) << Server.Transcript(); }

  // Opens a connection (version 5: stamps to the microsecond) and waits until
  // the server taps each of its lines: opened, or joined as the n-th tap.
  void Tap(VtqClient& client, const std::string& config, const std::vector<std::pair<const Pty*, int>>& lines) {
    const size_t from = Server.LineCount();
    ASSERT_TRUE(client.Open(Server.Port(), config, nullptr, 5)) << Server.Transcript();
    for (const auto& [pty, taps] : lines) {
      const std::string line = taps == 1 ? "Port \"" + pty->Path() + "\" opened with"
                                         : "Port \"" + pty->Path() + "\" tapped by " + std::to_string(taps) +
                                               " connections";
      ASSERT_NE(Server.WaitForLine(line, 5s, from), ServerProcess::kNotFound) << Server.Transcript(from);
    }
  }
  static std::string Line(const Pty& pty, const char* settings = ",9600,8n1") { return pty.Name() + settings; }

  ServerProcess Server;
};

// Each connection names line A somewhere: alone, or as the first or second line of a pair.
struct ShareCase {
  const char* name;
  std::vector<std::string> configs;  // "A" and "B" stand for the two lines
  std::vector<uint8_t> channels;     // line A's channel in each connection
  std::vector<std::vector<int>> taps;  // per connection: the tap count A and B reach when it joins (0: not named)
};

TEST_F(SharedLineE2e, EveryTapGetsTheSameBytesWithTheSameStamps) {
  const ShareCase cases[] = {
      {"srl+srl", {"srl:A", "srl:A"}, {0x80, 0x80}, {{1, 0}, {2, 0}}},
      {"dblsrl+srl on its second line", {"dblsrl:B;A", "srl:A"}, {0x40, 0x80}, {{1, 1}, {2, 0}}},
      {"three connections", {"srl:A", "dblsrl:A;B", "dblsrl:B;A"}, {0x80, 0x80, 0x40}, {{1, 0}, {2, 1}, {3, 2}}},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pty a;
    Pty b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    std::vector<std::unique_ptr<VtqClient>> clients;
    for (size_t i = 0; i < c.configs.size(); ++i) {
      std::string config = c.configs[i];
      for (auto [letter, pty] : {std::pair{'A', &a}, std::pair{'B', &b}}) {
        const size_t at = config.find(letter, config.find(':'));
        if (at != std::string::npos) config.replace(at, 1, Line(*pty));
      }
      std::vector<std::pair<const Pty*, int>> lines;
      if (c.taps[i][0] != 0) lines.emplace_back(&a, c.taps[i][0]);
      if (c.taps[i][1] != 0) lines.emplace_back(&b, c.taps[i][1]);
      clients.push_back(std::make_unique<VtqClient>());
      ASSERT_NO_FATAL_FAILURE(Tap(*clients.back(), config, lines));
    }
    std::string written;
    for (int round = 0; round < 20; ++round) {
      const std::string chunk = "round " + std::to_string(round) + ";";
      ASSERT_TRUE(a.Write(chunk));
      written += chunk;
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + round % 4));
    }
    std::vector<Got> got;
    for (size_t i = 0; i < clients.size(); ++i) got.push_back(Collect(*clients[i], c.channels[i], written.size(), 5s));
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      EXPECT_EQ(got[i].Bytes, written) << Server.Transcript();
      EXPECT_EQ(got[i].Frames, got[0].Frames) << "every tap gets the same frames with the same stamps";
    }
  }
}

TEST_F(SharedLineE2e, OtherSettingsAreRefusedWhileTheLineServesOn) {
  Pty a;
  Pty b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  VtqClient first;
  ASSERT_NO_FATAL_FAILURE(Tap(first, "srl:" + Line(a), {{&a, 1}}));
  const std::string refused[] = {
      "srl:" + Line(a, ",19200,8n1"),
      "srl:" + Line(a, ",9600,7n1"),
      "srl:" + Line(a, ",9600,8e1"),
      "srl:" + Line(a, ",9600,8n2"),
      "dblsrl:" + Line(b) + ";" + Line(a, ",4800,8n1"),
  };
  for (const std::string& config : refused) {
    SCOPED_TRACE(config);
    const size_t mark = Server.LineCount();
    VtqClient other;
    VtqFrame refusal;
    EXPECT_FALSE(other.Open(Server.Port(), config, &refusal, 5));
    EXPECT_TRUE(refusal.IsNack());
    EXPECT_EQ(refusal.NackText(), kOtherSettings);
    EXPECT_TRUE(other.WaitClosed(5s)) << "refused, the connection is closed";
    EXPECT_EQ(Server.CountLinesWithAll({"*ERROR*", kOtherSettings}, mark), 1u) << Server.Transcript(mark);
    ASSERT_TRUE(a.Write("served on"));
    EXPECT_EQ(Collect(first, 0x80, 9, 5s).Bytes, "served on") << Server.Transcript(mark);
  }
  EXPECT_EQ(Server.CountLines("Port \"" + b.Path() + "\" opened with"), 0u) << "a refused pair opens neither line";
}

// 16 MB through one line while one of three analysers reads nothing: the two
// others get every byte in order, the stuck one is ended with its WARNING.
TEST_F(SharedLineE2e, AnAnalyserThatStopsReadingIsEndedAloneAndTheOthersGetEveryByte) {
  Pty a;
  ASSERT_TRUE(a.Ok());
  VtqClient readers[2];
  ASSERT_NO_FATAL_FAILURE(Tap(readers[0], "srl:" + Line(a, ",115200,8n1"), {{&a, 1}}));
  const size_t mark = Server.LineCount();
  VtqClient stuck;
  ASSERT_TRUE(stuck.Connect(Server.Port()));
  const int small = 4096;
  ASSERT_EQ(setsockopt(stuck.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(stuck.Handshake("srl:" + Line(a, ",115200,8n1"), 5));
  ASSERT_NE(Server.WaitForLine("Port \"" + a.Path() + "\" tapped by 2 connections", 5s, mark),
            ServerProcess::kNotFound)
      << Server.Transcript(mark);
  ASSERT_NO_FATAL_FAILURE(Tap(readers[1], "srl:" + Line(a, ",115200,8n1"), {{&a, 3}}));

  constexpr size_t kTotal = 16u << 20;
  std::string pattern(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) pattern[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  // The writer keeps within 1 MiB of the slower reader, so only the stuck
  // connection falls behind by its queue, however slow the machine.
  std::atomic<size_t> received[2] = {0, 0};
  std::atomic<bool> written{false};
  std::thread writer([&] {
    constexpr size_t kLead = 1u << 20;
    for (size_t at = 0; at < kTotal; at += 4096) {
      const auto until = Clock::now() + 60s;
      while (at > std::min(received[0].load(), received[1].load()) + kLead && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(a.Write(pattern.substr(at, 4096)));
    }
    written = true;
  });
  Got got[2];
  auto read = [&](int i) {
    const auto deadline = Clock::now() + 180s;
    while (got[i].Bytes.size() < kTotal && Clock::now() < deadline) {
      std::optional<VtqFrame> f = readers[i].ReadFrame(200ms);
      if (!f) {
        if (readers[i].PeerClosed()) break;
        continue;
      }
      if (f->IsData() && f->Channel() == 0x80) got[i].Bytes += f->Data();
      received[i] = got[i].Bytes.size();
    }
  };
  std::thread second(read, 1);
  read(0);
  second.join();
  writer.join();
  EXPECT_TRUE(written.load());
  for (const Got& g : got) {
    EXPECT_EQ(g.Bytes.size(), kTotal);
    EXPECT_TRUE(g.Bytes == pattern) << "bytes lost or out of order";
  }
  EXPECT_EQ(Server.CountLinesWithAll({"-WARNING", "behind; connection closed"}, mark), 1u) << Server.Transcript(mark);
  // The stuck connection's thread ends and closes it; the two others are served on.
  const size_t warned = Server.WaitForLine("behind; connection closed", 1s, mark);
  ASSERT_NE(warned, ServerProcess::kNotFound);
  EXPECT_NE(Server.WaitForLine("Closing connection & exit", 15s, warned), ServerProcess::kNotFound)
      << Server.Transcript(mark);
  EXPECT_FALSE(readers[0].PeerClosed());
  EXPECT_FALSE(readers[1].PeerClosed());
}

bool SameSettings(const termios& x, const termios& y) {
  return x.c_iflag == y.c_iflag && x.c_oflag == y.c_oflag && x.c_cflag == y.c_cflag && x.c_lflag == y.c_lflag &&
         std::memcmp(x.c_cc, y.c_cc, sizeof x.c_cc) == 0 && cfgetispeed(&x) == cfgetispeed(&y) &&
         cfgetospeed(&x) == cfgetospeed(&y);
}

TEST_F(SharedLineE2e, TheLineKeepsItsSettingsUntilTheLastTapEndsAndGetsItsOwnBackThen) {
  Pty a;
  ASSERT_TRUE(a.Ok());
  termios original{};
  ASSERT_EQ(tcgetattr(a.Master(), &original), 0);
  cfsetispeed(&original, B4800);
  cfsetospeed(&original, B4800);
  original.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(tcsetattr(a.Master(), TCSANOW, &original), 0);
  ASSERT_EQ(tcgetattr(a.Master(), &original), 0);

  VtqClient first;
  VtqClient second;
  ASSERT_NO_FATAL_FAILURE(Tap(first, "srl:" + Line(a, ",57600,8n2"), {{&a, 1}}));
  ASSERT_NO_FATAL_FAILURE(Tap(second, "srl:" + Line(a, ",57600,8n2"), {{&a, 2}}));
  size_t mark = Server.LineCount();
  first.Close();
  ASSERT_NE(Server.WaitForLine("Closing connection & exit", 5s, mark), ServerProcess::kNotFound)
      << Server.Transcript(mark);
  termios during{};
  ASSERT_EQ(tcgetattr(a.Master(), &during), 0);
  EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B57600)) << "the line serves on at its settings";
  EXPECT_EQ(Server.CountLines("Port \"" + a.Path() + "\" closed", mark), 0u);
  ASSERT_TRUE(a.Write("still here"));
  EXPECT_EQ(Collect(second, 0x80, 10, 5s).Bytes, "still here");

  mark = Server.LineCount();
  second.Close();
  ASSERT_NE(Server.WaitForLine("Port \"" + a.Path() + "\" closed", 5s, mark), ServerProcess::kNotFound)
      << Server.Transcript(mark);
  termios after{};
  ASSERT_EQ(tcgetattr(a.Master(), &after), 0);
  EXPECT_TRUE(SameSettings(after, original));
}

// A request on A and its answer 0.4 ms later on B reach every tap of the
// pair in that order, each stamped after its write; a tap of B alone gets
// B's stamp.
TEST_F(SharedLineE2e, APairSharedByTwoConnectionsKeepsTheOrderAndStampsOfItsLines) {
  Pty a;
  Pty b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  VtqClient pairs[2];
  VtqClient single;
  const std::string pair = "dblsrl:" + Line(a) + ";" + Line(b);
  ASSERT_NO_FATAL_FAILURE(Tap(pairs[0], pair, {{&a, 1}, {&b, 1}}));
  ASSERT_NO_FATAL_FAILURE(Tap(pairs[1], pair, {{&a, 2}, {&b, 2}}));
  ASSERT_NO_FATAL_FAILURE(Tap(single, "srl:" + Line(b), {{&b, 3}}));
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 13 * round % 70));
    const int64_t beforeA = WallUs();
    ASSERT_TRUE(a.Write("A"));
    while (WallUs() < beforeA + 400) {
    }
    const int64_t beforeB = WallUs();
    ASSERT_TRUE(b.Write("B"));
    int64_t stampB = 0;
    for (VtqClient& client : pairs) {
      std::optional<VtqFrame> first = client.ReadFrame(5s);
      while (first && first->IsDateTime()) first = client.ReadFrame(5s);
      std::optional<VtqFrame> second = client.ReadFrame(5s);
      ASSERT_TRUE(first && second && first->IsData() && second->IsData()) << "round " << round << Server.Transcript();
      EXPECT_EQ(first->Channel(), 0x80) << "round " << round << ": the answer arrived before the request";
      EXPECT_EQ(first->Data(), "A");
      EXPECT_EQ(second->Channel(), 0x40);
      EXPECT_EQ(second->Data(), "B");
      EXPECT_GE(StampUs(*first), beforeA) << "round " << round;
      EXPECT_GE(StampUs(*second), beforeB) << "round " << round;
      EXPECT_LE(StampUs(*first), StampUs(*second)) << "round " << round;
      stampB = StampUs(*second);
    }
    std::optional<VtqFrame> f = single.ReadFrame(5s);
    while (f && f->IsDateTime()) f = single.ReadFrame(5s);
    ASSERT_TRUE(f && f->IsData()) << Server.Transcript();
    EXPECT_EQ(f->Data(), "B");
    EXPECT_EQ(StampUs(*f), stampB) << "round " << round;
  }
}

}  // namespace

namespace {

// A pair one of whose lines another connection shares: the pair's two lines
// still reach it in the order they arrived, B's stamp the same for both.
TEST_F(SharedLineE2e, APairWithOneSharedLineKeepsTheOrderOfItsTwoLines) {
  Pty a;
  Pty b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  VtqClient pair;
  VtqClient single;
  ASSERT_NO_FATAL_FAILURE(Tap(pair, "dblsrl:" + Line(a) + ";" + Line(b), {{&a, 1}, {&b, 1}}));
  ASSERT_NO_FATAL_FAILURE(Tap(single, "srl:" + Line(b), {{&b, 2}}));
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 17 * round % 60));
    const int64_t beforeA = WallUs();
    ASSERT_TRUE(a.Write("A"));
    while (WallUs() < beforeA + 400) {
    }
    ASSERT_TRUE(b.Write("B"));
    std::optional<VtqFrame> first = pair.ReadFrame(5s);
    while (first && first->IsDateTime()) first = pair.ReadFrame(5s);
    std::optional<VtqFrame> second = pair.ReadFrame(5s);
    ASSERT_TRUE(first && second && first->IsData() && second->IsData()) << "round " << round << Server.Transcript();
    EXPECT_EQ(first->Channel(), 0x80) << "round " << round << ": the answer arrived before the request";
    EXPECT_EQ(second->Channel(), 0x40) << "round " << round;
    EXPECT_LE(StampUs(*first), StampUs(*second)) << "round " << round;
    std::optional<VtqFrame> f = single.ReadFrame(5s);
    while (f && f->IsDateTime()) f = single.ReadFrame(5s);
    ASSERT_TRUE(f && f->IsData()) << Server.Transcript();
    EXPECT_EQ(StampUs(*f), StampUs(*second)) << "round " << round;
  }
}

// Each server build lets two analysers tap one line: the same bytes and stamps for both.
class SharedLinePlatform : public tarmo_e2e::PlatformServerE2e {};

TEST_P(SharedLinePlatform, TwoAnalysersOnOneLineGetTheSameBytesAndStamps) {
  std::unique_ptr<tarmo_e2e::TestLine> line = OkLine();
  ASSERT_TRUE(line->Ok());
  VtqClient first;
  VtqClient second;
  size_t mark = Server.LineCount();
  ASSERT_TRUE(first.Open(Server.Port(), line->Config(), nullptr, 5)) << Server.Transcript();
  ASSERT_NE(Server.WaitForLine("Port \"" + line->LogPath() + "\" opened with", 10s, mark), ServerProcess::kNotFound)
      << Server.Transcript(mark);
  mark = Server.LineCount();
  ASSERT_TRUE(second.Open(Server.Port(), line->Config(), nullptr, 5)) << Server.Transcript();
  ASSERT_NE(Server.WaitForLine("tapped by 2 connections", 10s, mark), ServerProcess::kNotFound)
      << Server.Transcript(mark);
  const std::string bytes = "one line, two analysers";
  ASSERT_TRUE(line->Line().Write(bytes));
  const Got a = Collect(first, 0x80, bytes.size(), 10s);
  const Got b = Collect(second, 0x80, bytes.size(), 10s);
  EXPECT_EQ(a.Bytes, bytes) << Server.Transcript();
  EXPECT_EQ(b.Frames, a.Frames);
  VtqClient other;
  VtqFrame refusal;
  EXPECT_FALSE(other.Open(Server.Port(), line->Config("19200,8n1"), &refusal));
  EXPECT_EQ(refusal.NackText(), kOtherSettings);
}

TARMO_INSTANTIATE_PLATFORMS(SharedLinePlatform);

}  // namespace
