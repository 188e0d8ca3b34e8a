// Platform_serial_e2e_test.cpp -- a served serial line and a dblsrl: pair behave alike on every server build.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Platforms.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::TestLine;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

constexpr const char* kNoMedium = "No Medium opened, nowhere to read from";

// Milliseconds since 1970 by the wall clock, the base of the server's stamps.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t StampMs(const VtqFrame& f) { return static_cast<int64_t>(f.Seconds()) * 1000 + f.Milliseconds(); }

std::string Joined(const std::vector<VtqFrame>& frames) {
  std::string s;
  for (const VtqFrame& f : frames) s += f.Data();
  return s;
}

class PlatformSerial : public tarmo_e2e::PlatformServerE2e {
 protected:
  static std::string Config(const TestLine& line, const std::string& format = ",9600,8n1") {
    return line.Name() + format;
  }

  // Waits until the server has the line open (after log line `from`): input
  // that arrives before is discarded by the open.
  void WaitOpened(const TestLine& line, size_t from) {
    ASSERT_NE(Server.WaitForLine("Port \"" + line.LogPath() + "\" opened with", 10s, from), ServerProcess::kNotFound)
        << Server.Transcript(from);
  }
  void WaitClosed(const TestLine& line, size_t from) {
    ASSERT_NE(Server.WaitForLine("Port \"" + line.LogPath() + "\" closed", 10s, from), ServerProcess::kNotFound)
        << Server.Transcript(from);
  }

  // Connects and waits until the server has every line of the configuration open.
  void Tap(VtqClient& client, const std::string& config, const std::vector<const TestLine*>& lines) {
    const size_t from = Server.LineCount();
    ASSERT_TRUE(client.Open(Server.Port(), config)) << Server.Transcript(from);
    for (const TestLine* line : lines) {
      ASSERT_NO_FATAL_FAILURE(WaitOpened(*line, from));
    }
  }

  // The next frame that is not the date/time frame.
  static std::optional<VtqFrame> Next(VtqClient& client, std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      std::optional<VtqFrame> f = client.ReadFrame(timeout);
      if (!f || !f->IsDateTime()) return f;
    }
  }

  // Data frames until `bytes` bytes came; false on a time-out or another frame.
  static bool Collect(VtqClient& client, size_t bytes, std::vector<VtqFrame>* frames) {
    size_t got = 0;
    while (got < bytes) {
      std::optional<VtqFrame> f = Next(client);
      if (!f || !f->IsData() || f->Kind() != 0) return false;
      got += f->Data().size();
      frames->push_back(*f);
    }
    return true;
  }
};

// Each piece is written on a quiet line and read back before the next one:
// its frames hold its bytes in order, at most 240 each, stamped between the
// write and their arrival. The pieces cover every byte value, the flow and
// end-of-file characters among them.
TEST_P(PlatformSerial, LineDeliversEveryByteInOrderStampedWithinTheWriteWindow) {
  std::unique_ptr<TestLine> line = OkLine();
  ASSERT_TRUE(line->Ok());
  VtqClient client;
  ASSERT_NO_FATAL_FAILURE(Tap(client, "srl:" + Config(*line), {line.get()}));
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  std::string long_run;
  for (int i = 0; i < 1000; ++i) long_run += static_cast<char>('a' + i % 26);
  constexpr char kControl[] = "\r\n\x11\x13\x1a\x00\x7f";  // CR LF XON XOFF EOF NUL DEL
  const std::vector<std::string> pieces{"a", "hello", every, std::string(kControl, sizeof kControl - 1), long_run};
  for (size_t k = 0; k < pieces.size(); ++k) {
    SCOPED_TRACE("piece " + std::to_string(k));
    std::this_thread::sleep_for(100ms);
    const int64_t before = WallMs();
    ASSERT_TRUE(line->Line().Write(pieces[k]));
    std::vector<VtqFrame> frames;
    ASSERT_TRUE(Collect(client, pieces[k].size(), &frames)) << Server.Transcript();
    const int64_t after = WallMs();
    for (const VtqFrame& f : frames) {
      EXPECT_EQ(f.Channel(), 0x80);
      EXPECT_LE(f.Data().size(), 240u);
      // The stamps have 1 ms steps: the floor of the write's millisecond is the earliest.
      EXPECT_GE(StampMs(f), before - 1);
      EXPECT_LE(StampMs(f), after);
    }
    EXPECT_EQ(Joined(frames), pieces[k]);
  }
  // Nothing else follows on a quiet line.
  EXPECT_FALSE(Next(client, 400ms).has_value());
  EXPECT_FALSE(client.PeerClosed());
}

// A burst far longer than one read of the device comes complete and in order,
// in frames of at most 240 bytes.
TEST_P(PlatformSerial, BurstArrivesCompleteAndInOrder) {
  std::unique_ptr<TestLine> line = OkLine();
  ASSERT_TRUE(line->Ok());
  VtqClient client;
  ASSERT_NO_FATAL_FAILURE(Tap(client, "srl:" + Config(*line, ",115200,8n1"), {line.get()}));
  std::string burst(32768, '\0');
  std::mt19937 rng(1793);
  for (char& ch : burst) ch = static_cast<char>(rng());
  std::thread writer([&] { EXPECT_TRUE(line->Line().Write(burst)); });
  std::vector<VtqFrame> frames;
  const bool complete = Collect(client, burst.size(), &frames);
  writer.join();
  ASSERT_TRUE(complete) << Server.Transcript();
  for (const VtqFrame& f : frames) {
    EXPECT_LE(f.Data().size(), 240u);
  }
  EXPECT_TRUE(Joined(frames) == burst);
}

// A request on line A and its answer 5 ms later on line B reach the analyser
// in that order, on their own channels, with stamps in that order.
TEST_P(PlatformSerial, PairDeliversBothLinesInTheirTrueOrder) {
  std::unique_ptr<TestLine> a = OkLine();
  std::unique_ptr<TestLine> b = OkLine();
  ASSERT_TRUE(a->Ok() && b->Ok());
  VtqClient client;
  ASSERT_NO_FATAL_FAILURE(Tap(client, "dblsrl:" + Config(*a, ",19200,8e1") + ";" + Config(*b, ",19200,8e1") + ":RAW",
                              {a.get(), b.get()}));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 23 * round % 110));
    ASSERT_TRUE(a->Line().Write("request"));
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(b->Line().Write("response"));
    std::optional<VtqFrame> first = Next(client);
    std::optional<VtqFrame> second = Next(client);
    ASSERT_TRUE(first && second && first->IsData() && second->IsData()) << Server.Transcript();
    EXPECT_EQ(first->Channel(), 0x80) << "the answer arrived before the request";
    EXPECT_EQ(first->Data(), "request");
    EXPECT_EQ(second->Channel(), 0x40);
    EXPECT_EQ(second->Data(), "response");
    EXPECT_LE(StampMs(*first), StampMs(*second));
  }
}

// A second analyser asking for a line tapped at other settings is refused and
// takes nothing from the first one; once the first one goes, the line is given back.
TEST_P(PlatformSerial, LineInUseIsRefusedAndGivenBackWhenItsClientGoes) {
  std::unique_ptr<TestLine> line = OkLine();
  ASSERT_TRUE(line->Ok());
  auto first = std::make_unique<VtqClient>();
  ASSERT_NO_FATAL_FAILURE(Tap(*first, "srl:" + Config(*line), {line.get()}));

  size_t mark = Server.LineCount();
  // The line tapped at other settings: the second analyser is refused at its
  // configuration, the line serves the first unchanged.
  VtqClient second;
  VtqFrame refusal;
  EXPECT_FALSE(second.Open(Server.Port(), "srl:" + Config(*line, ",19200,8e1"), &refusal));
  EXPECT_TRUE(refusal.IsNack());
  EXPECT_EQ(refusal.NackText(), "Serial port in use with other settings");
  std::vector<VtqFrame> frames;
  ASSERT_TRUE(second.WaitClosed(10s, &frames)) << Server.Transcript(mark);
  EXPECT_TRUE(frames.empty());
  ASSERT_TRUE(line->Line().Write("still mine"));
  frames.clear();
  ASSERT_TRUE(Collect(*first, 10, &frames)) << Server.Transcript(mark);
  EXPECT_EQ(Joined(frames), "still mine");

  mark = Server.LineCount();
  first->Close();
  ASSERT_NO_FATAL_FAILURE(WaitClosed(*line, mark));
  VtqClient later;
  ASSERT_NO_FATAL_FAILURE(Tap(later, "srl:" + Config(*line), {line.get()}));
  ASSERT_TRUE(line->Line().Write("now yours"));
  frames.clear();
  ASSERT_TRUE(Collect(later, 9, &frames)) << Server.Transcript(mark);
  EXPECT_EQ(Joined(frames), "now yours");
}

// A line that goes away (its other end closed) is reported once and ends a
// single-line connection with the server's refusal.
TEST_P(PlatformSerial, LineThatGoesAwayEndsASingleLineConnection) {
  std::unique_ptr<TestLine> line = OkLine();
  ASSERT_TRUE(line->Ok());
  VtqClient client;
  ASSERT_NO_FATAL_FAILURE(Tap(client, "srl:" + Config(*line), {line.get()}));
  ASSERT_TRUE(line->Line().Write("last"));
  std::vector<VtqFrame> frames;
  ASSERT_TRUE(Collect(client, 4, &frames)) << Server.Transcript();
  const size_t mark = Server.LineCount();
  line->Line().CloseMaster();
  frames.clear();
  ASSERT_TRUE(client.WaitClosed(10s, &frames)) << Server.Transcript(mark);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().NackText().rfind(std::string(kNoMedium) + ": the line was lost (", 0), 0u)
      << frames.back().NackText();
  EXPECT_EQ(Server.CountLinesWithAll({"*ERROR*", "ORBAOsCommWin32SerialRecvRaw()"}, mark), 1u)
      << Server.Transcript(mark);
  EXPECT_EQ(Server.CountLines("Port \"" + line->LogPath() + "\" closed", mark), 1u) << Server.Transcript(mark);
}

TARMO_INSTANTIATE_PLATFORMS(PlatformSerial);

}  // namespace
