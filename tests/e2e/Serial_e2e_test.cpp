// Serial_e2e_test.cpp -- the real server taps pseudo-terminals for analysers over TCP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/SerialData.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

constexpr const char* kNoMedium = "No Medium opened, nowhere to read from";

class SerialE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Server.Start()) << Server.Transcript(); }

  // Waits until the server has the port open: input that arrives earlier is
  // discarded by the start.
  void WaitOpened(const Pty& pty, size_t from = 0) {
    tarmo_e2e::LineOpenedWait(Server, pty, from);
  }

  // Data frames until `bytes` bytes came (or the time-out), per channel.
  struct Collected {
    std::string First;   // channel 0x80
    std::string Second;  // channel 0x40
    std::vector<VtqFrame> Frames;
    bool Other = false;  // a frame that is not a serial data frame
  };
  Collected Collect(VtqClient& client, size_t bytes, std::chrono::milliseconds timeout) {
    Collected c;
    const auto deadline = tarmo_e2e::Clock::now() + timeout;
    while (c.First.size() + c.Second.size() < bytes && tarmo_e2e::Clock::now() < deadline) {
      std::optional<VtqFrame> f = client.ReadFrame(200ms);
      if (!f) {
        if (client.PeerClosed()) break;
        continue;
      }
      if (!f->IsData() || f->Kind() != 0 || (f->Channel() != 0x80 && f->Channel() != 0x40)) {
        c.Other = true;
        continue;
      }
      (f->Channel() == 0x80 ? c.First : c.Second) += f->Data();
      c.Frames.push_back(*f);
    }
    return c;
  }

  ServerProcess Server;
};

TEST_F(SerialE2e, ThreeBytesGiveOneFrameWithTheBatchTime) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), "srl:" + pty.Name() + ",9600,8n1")) << Server.Transcript();
  WaitOpened(pty);
  const time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());  // time() lags by a tick
  ASSERT_TRUE(pty.Write("abc"));
  std::optional<VtqFrame> f = client.ReadFrame(5s);
  const time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ASSERT_TRUE(f.has_value()) << Server.Transcript();
  ASSERT_TRUE(f->IsData());
  EXPECT_EQ(f->Channel(), 0x80);
  EXPECT_EQ(f->Kind(), 0);
  EXPECT_EQ(f->Data(), "abc");
  EXPECT_GE(f->Seconds(), static_cast<uint32_t>(before));
  EXPECT_LE(f->Seconds(), static_cast<uint32_t>(after));
  EXPECT_LT(f->Milliseconds(), 1000);
  // Nothing else follows for a quiet line.
  EXPECT_FALSE(client.ReadFrame(400ms).has_value());
  EXPECT_FALSE(client.PeerClosed());
}

TEST_F(SerialE2e, SecondLineOfAPairIsChannel40) {
  Pty a;
  Pty b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), "dblsrl:" + a.Name() + ",19200,8e1;" + b.Name() + ",19200,8e1:RAW"))
      << Server.Transcript();
  WaitOpened(a);
  WaitOpened(b);
  ASSERT_TRUE(a.Write("request"));
  ASSERT_TRUE(b.Write("response"));
  const Collected c = Collect(client, 15, 5s);
  EXPECT_EQ(c.First, "request");
  EXPECT_EQ(c.Second, "response");
  EXPECT_FALSE(c.Other);
}

TEST_F(SerialE2e, OneMissingLineOfTwoKeepsTheConnectionOnTheOther) {
  Pty a;
  ASSERT_TRUE(a.Ok());
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), "dblsrl:tarmo-missing-port,9600,8n1;" + a.Name() + ",9600,8n1"))
      << Server.Transcript();
  WaitOpened(a);
  EXPECT_NE(Server.WaitForLine("CreateFile() for \"/dev/tarmo-missing-port\" failed;", 2s), ServerProcess::kNotFound);
  for (const std::string chunk : {"one", "two", "three"}) {
    ASSERT_TRUE(a.Write(chunk));
    const Collected c = Collect(client, chunk.size(), 5s);
    EXPECT_EQ(c.Second, chunk);
    EXPECT_TRUE(c.First.empty());
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_FALSE(client.PeerClosed());
}

TEST_F(SerialE2e, BurstOf64KiBArrivesCompleteAndInOrder) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), "srl:" + pty.Name() + ",115200,8n1")) << Server.Transcript();
  WaitOpened(pty);
  std::string burst(65536, '\0');
  std::mt19937 rng(1793);
  for (char& ch : burst) ch = static_cast<char>(rng());
  std::thread writer([&] { EXPECT_TRUE(pty.Write(burst)); });
  const Collected c = Collect(client, burst.size(), 30s);
  writer.join();
  EXPECT_FALSE(c.Other);
  ASSERT_EQ(c.First.size(), burst.size());
  EXPECT_TRUE(c.First == burst);
  for (const VtqFrame& f : c.Frames) {
    EXPECT_LE(f.Data().size(), 240u);
  }
}

bool SameSettings(const termios& x, const termios& y) {
  return x.c_iflag == y.c_iflag && x.c_oflag == y.c_oflag && x.c_cflag == y.c_cflag && x.c_lflag == y.c_lflag &&
         std::memcmp(x.c_cc, y.c_cc, sizeof x.c_cc) == 0 && cfgetispeed(&x) == cfgetispeed(&y) &&
         cfgetospeed(&x) == cfgetospeed(&y);
}

TEST_F(SerialE2e, LineSettingsAreRestoredWhenTheConnectionEnds) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  termios original{};
  ASSERT_EQ(tcgetattr(pty.Master(), &original), 0);
  cfsetispeed(&original, B4800);
  cfsetospeed(&original, B4800);
  original.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(tcsetattr(pty.Master(), TCSANOW, &original), 0);
  ASSERT_EQ(tcgetattr(pty.Master(), &original), 0);

  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), "srl:" + pty.Name() + ",57600,8n2")) << Server.Transcript();
  WaitOpened(pty);
  termios during{};
  ASSERT_EQ(tcgetattr(pty.Master(), &during), 0);
  EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B57600));
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(during.c_cflag & CSTOPB, 0u);

  const size_t mark = Server.LineCount();
  client.Close();
  ASSERT_NE(Server.WaitForLine("Port \"" + pty.Path() + "\" closed", 5s, mark), ServerProcess::kNotFound)
      << Server.Transcript(mark);
  termios after{};
  ASSERT_EQ(tcgetattr(pty.Master(), &after), 0);
  EXPECT_TRUE(SameSettings(after, original));
}

TEST_F(SerialE2e, MissingPortEndsTheConnectionWithNoMedium) {
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), "srl:tarmo-no-such-port,9600,8n1")) << Server.Transcript();
  std::vector<VtqFrame> frames;
  ASSERT_TRUE(client.WaitClosed(5s, &frames)) << Server.Transcript();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].IsNack());
  EXPECT_EQ(frames[0].NackCode(), 1);
  EXPECT_EQ(frames[0].NackText(), std::string(kNoMedium) + ": no such port tarmo-no-such-port");
  EXPECT_GE(Server.CountLines("CreateFile() for \"/dev/tarmo-no-such-port\" failed;"), 1u);
}

TEST_F(SerialE2e, BadConfigurationIsRefusedWithItsReason) {
  struct Case {
    std::string Config;
    std::string Nack;
  };
  const Case cases[] = {
      {"srl:ttyS0,9600,8m1", "Error parsing Configuration String at \"ttyS0,9600,8m1\"; Serial Port configuration"},
      {"srl:ttyS0,0,8n1", "Error parsing Configuration String at \"ttyS0,0,8n1\"; Serial Port configuration"},
      {"srl:ttyS0,9600,8n1:raw", "Unknown Format \"raw\""},
      {"dblsrl:ttyS0,9600,8n1", "Error parsing Configuration String; '' found, ';' expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Config);
    VtqClient client;
    ASSERT_TRUE(client.Connect(Server.Port()));
    ASSERT_TRUE(client.Handshake(c.Config));
    std::vector<VtqFrame> frames;
    ASSERT_TRUE(client.WaitClosed(5s, &frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].NackText(), c.Nack);
  }
}

TEST_F(SerialE2e, PortsOutsideDevOrInUseAreNotOpened) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient first;
  ASSERT_TRUE(first.Open(Server.Port(), "srl:" + pty.Name() + ",9600,8n1")) << Server.Transcript();
  WaitOpened(pty);

  // The same port at other settings: refused at the configuration.
  {
    VtqClient second;
    VtqFrame refusal;
    EXPECT_FALSE(second.Open(Server.Port(), "srl:" + pty.Name() + ",19200,8n1", &refusal));
    EXPECT_EQ(refusal.NackText(), "Serial port in use with other settings");
    EXPECT_TRUE(second.WaitClosed(5s));
  }
  // Another name of the port, or no port: never the first one's bytes.
  const std::pair<std::string, std::string> otherPaths[] = {
      {"pts/../" + pty.Name(), "pts/../" + pty.Name() + " is not a port name"},
      {"null", "null is not a terminal"},
  };
  for (const auto& [name, reason] : otherPaths) {
    SCOPED_TRACE(name);
    VtqClient second;
    ASSERT_TRUE(second.Open(Server.Port(), "srl:" + name + ",9600,8n1"));
    std::vector<VtqFrame> frames;
    ASSERT_TRUE(second.WaitClosed(5s, &frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].NackText(), std::string(kNoMedium) + ": " + reason);
    EXPECT_GE(Server.CountLines("CreateFile() for \"/dev/" + name + "\" failed;"), 1u);
  }
  ASSERT_TRUE(pty.Write("still mine"));
  const Collected c = Collect(first, 10, 5s);
  EXPECT_EQ(c.First, "still mine");
}

// A terminal program has the line open at its own settings: the analyser is
// refused, and the program keeps its settings and its unread input.
TEST_F(SerialE2e, LineHeldByAnotherProgramIsRefusedAndUntouched) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  const int app = open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(app, 0);
  termios mine{};
  ASSERT_EQ(tcgetattr(app, &mine), 0);
  cfsetispeed(&mine, B19200);
  cfsetospeed(&mine, B19200);
  mine.c_lflag |= ICANON;
  ASSERT_EQ(tcsetattr(app, TCSANOW, &mine), 0);
  ASSERT_EQ(tcgetattr(app, &mine), 0);
  ASSERT_TRUE(pty.Write("for the application\n"));

  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), "srl:" + pty.Name() + ",9600,8n1")) << Server.Transcript();
  std::vector<VtqFrame> frames;
  ASSERT_TRUE(client.WaitClosed(5s, &frames)) << Server.Transcript();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].NackText(), std::string(kNoMedium) + ": " + pty.Name() + " is in use by another program");
  EXPECT_GE(Server.CountLinesWithAll({"CreateFile() for \"" + pty.Path() + "\" failed;", "EBUSY"}), 1u)
      << Server.Transcript();
  EXPECT_EQ(Server.CountLines("Port \"" + pty.Path() + "\" opened"), 0u);

  termios now{};
  ASSERT_EQ(tcgetattr(app, &now), 0);
  EXPECT_TRUE(SameSettings(now, mine));
  char got[64] = {};
  EXPECT_EQ(read(app, got, sizeof got), 20);
  EXPECT_STREQ(got, "for the application\n");
  close(app);

  // Once the program has let go, the line is served.
  VtqClient later;
  ASSERT_TRUE(later.Open(Server.Port(), "srl:" + pty.Name() + ",9600,8n1")) << Server.Transcript();
  WaitOpened(pty);
  ASSERT_TRUE(pty.Write("now mine"));
  EXPECT_EQ(Collect(later, 8, 5s).First, "now mine");
}

TEST_F(SerialE2e, AuthenticationIsAnsweredWhileDataFlows) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), "srl:" + pty.Name() + ",115200,8n1")) << Server.Transcript();
  WaitOpened(pty);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      if (!pty.Write(std::string(64, 'd'))) break;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::mt19937 rng(42);
  size_t dataFrames = 0;
  for (int round = 0; round < 3; ++round) {
    // Each challenge goes out while data frames are arriving.
    const size_t before = dataFrames;
    const auto flowing = tarmo_e2e::Clock::now() + 5s;
    while (dataFrames == before && tarmo_e2e::Clock::now() < flowing) {
      std::optional<VtqFrame> f = client.ReadFrame(500ms);
      if (f && f->IsData()) ++dataFrames;
    }
    ASSERT_GT(dataFrames, before) << Server.Transcript();
    std::array<uint8_t, tarmo_e2e::kChallengeSize> challenge{};
    for (uint8_t& b : challenge) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(client.Send(tarmo_e2e::ChallengeFrame(challenge)));
    std::optional<VtqFrame> answer;
    const auto deadline = tarmo_e2e::Clock::now() + 5s;
    while (!answer && tarmo_e2e::Clock::now() < deadline) {
      std::optional<VtqFrame> f = client.ReadFrame(500ms);
      if (!f) continue;
      if (f->IsData()) {
        ++dataFrames;
      } else {
        answer = f;
      }
    }
    ASSERT_TRUE(answer.has_value()) << Server.Transcript();
    ASSERT_TRUE(answer->IsAnswer());
    const auto expected = tarmo_e2e::ExpectedAnswer(challenge);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), answer->Payload.begin()));
  }
  stop = true;
  writer.join();
  EXPECT_GT(dataFrames, 0u);
  EXPECT_FALSE(client.PeerClosed());
}

TEST_F(SerialE2e, HungUpLineIsReportedOnceAndEndsASingleLineConnection) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), "srl:" + pty.Name() + ",9600,8n1")) << Server.Transcript();
  WaitOpened(pty);
  const size_t mark = Server.LineCount();
  pty.CloseMaster();
  std::vector<VtqFrame> frames;
  ASSERT_TRUE(client.WaitClosed(5s, &frames)) << Server.Transcript(mark);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().NackText(), std::string(kNoMedium) + ": the line was lost (I/O error)");
  EXPECT_EQ(Server.CountLinesWithAll({"*ERROR*", "ORBAOsCommWin32SerialRecvRaw()"}, mark), 1u) << Server.Transcript(mark);
  EXPECT_EQ(Server.CountLines("Port \"" + pty.Path() + "\" closed", mark), 1u);
}

TEST_F(SerialE2e, HungUpLineOfAPairLeavesTheOtherRunning) {
  Pty a;
  Pty b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), "dblsrl:" + a.Name() + ",9600,8n1;" + b.Name() + ",9600,8n1"))
      << Server.Transcript();
  WaitOpened(a);
  WaitOpened(b);
  const size_t mark = Server.LineCount();
  b.CloseMaster();
  ASSERT_NE(Server.WaitForLine("Port \"" + b.Path() + "\" closed", 5s, mark), ServerProcess::kNotFound)
      << Server.Transcript(mark);
  // The other line goes on; the lost one is neither spun on nor reported again and again.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(a.Write("tick"));
    const Collected c = Collect(client, 4, 5s);
    EXPECT_EQ(c.First, "tick");
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_FALSE(client.PeerClosed());
  EXPECT_EQ(Server.CountLinesWithAll({"*ERROR*", "ORBAOsCommWin32SerialRecvRaw()"}, mark), 1u) << Server.Transcript(mark);
  EXPECT_LE(Server.CountLines("*ERROR*", mark), 2u) << Server.Transcript(mark);
}

}  // namespace
