// ServerCore_e2e_test.cpp -- the real server as an analyser sees it: handshake, refusals, requests, slots.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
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

class ServerCoreE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Server.Start()) << Server.Transcript(); }

  std::string SerialConfig(const Pty& pty) { return "srl:" + pty.Name() + ",9600,8n1"; }

  void ExpectData(VtqClient& client, Pty& pty, const std::string& bytes, size_t from = 0) {
    tarmo_e2e::ExpectSerialData(Server, client, pty, bytes, from);
  }

  ServerProcess Server;
};

TEST_F(ServerCoreE2e, VersionFourGetsAckThenDateTimeVersionThreeAckOnly) {
  for (int version : {4, 3, 2}) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    VtqClient client;
    const size_t from = Server.LineCount();
    ASSERT_TRUE(client.Connect(Server.Port()));
    ASSERT_TRUE(client.Handshake(SerialConfig(pty), version));
    std::optional<VtqFrame> f = client.ReadFrame(5s);
    ASSERT_TRUE(f && f->IsAck()) << "version " << version << "\n" << Server.Transcript();
    if (version == 4) {
      f = client.ReadFrame(5s);
      ASSERT_TRUE(f && f->IsDateTime());
    }
    // The next frame is data, not a date/time frame.
    ExpectData(client, pty, "v" + std::to_string(version), from);
  }
  EXPECT_EQ(Server.CountLines("TARMOClientServe(): Connection successfully setup"), 3u);
}

TEST_F(ServerCoreE2e, RefusalsCarryTheirReason) {
  struct Case {
    int Version;
    std::string Config;
    std::string Reason;
  };
  const std::string longText = "nosuch:" + std::string(200, 'x');  // a 2-byte length field
  const Case cases[] = {
      {1, "srl:pts/0,9600,8n1", "VTQ version 1 not supported"},
      {5, "srl:pts/0,9600,8n1", "VTQ version 5 not supported"},
      {4, "pcap", "Unknown configuration \"pcap\""},
      {4, "file:x", "Unknown format \"file:x\""},
      {3, longText, "Unknown configuration \"" + longText + "\""},
  };
  for (const Case& c : cases) {
    VtqClient client;
    ASSERT_TRUE(client.Connect(Server.Port()));
    ASSERT_TRUE(client.Handshake(c.Config, c.Version));
    std::optional<VtqFrame> f = client.ReadFrame(5s);
    ASSERT_TRUE(f && f->IsNack()) << c.Reason << "\n" << Server.Transcript();
    EXPECT_EQ(f->NackCode(), 1);
    EXPECT_EQ(f->NackText(), c.Reason);
    EXPECT_TRUE(client.WaitClosed(5s));
    EXPECT_NE(Server.WaitForLine("*ERROR* TARMOClientServe(): " + c.Reason, 2s), ServerProcess::kNotFound);
  }
}

TEST_F(ServerCoreE2e, ApplicationPairNeedsOneSideToBeOne) {
  struct Case {
    uint8_t App, Sub;
    bool Accepted;
  };
  const Case cases[] = {{1, 7, true}, {7, 1, true}, {0, 0, false}, {2, 2, false}};
  for (const Case& c : cases) {
    Pty pty;
    VtqClient client;
    ASSERT_TRUE(client.Connect(Server.Port()));
    ASSERT_TRUE(client.Handshake(SerialConfig(pty), 3, c.App, c.Sub));
    std::optional<VtqFrame> f = client.ReadFrame(5s);
    if (c.Accepted) {
      EXPECT_TRUE(f && f->IsAck()) << int(c.App) << "/" << int(c.Sub);
    } else {
      EXPECT_FALSE(f.has_value());
      EXPECT_TRUE(client.WaitClosed(5s));
      const std::string msg = "Bad Application/Subapplication " + std::to_string(c.App) + "/" + std::to_string(c.Sub);
      EXPECT_NE(Server.WaitForLine(msg, 2s), ServerProcess::kNotFound) << Server.Transcript();
    }
  }
}

TEST_F(ServerCoreE2e, ChallengesAreAnsweredOthersDroppedConnectionKept) {
  Pty pty;
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), SerialConfig(pty))) << Server.Transcript();
  std::mt19937 rng(42);
  std::array<uint8_t, tarmo_e2e::kChallengeSize> challenge{};
  for (uint8_t fc : {uint8_t{0x83}, uint8_t{0x03}}) {
    for (uint8_t& b : challenge) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(client.Send(tarmo_e2e::ChallengeFrame(challenge, fc)));
    std::optional<VtqFrame> f = client.ReadFrame(3s);
    ASSERT_TRUE(f && f->IsAnswer()) << Server.Transcript();
    const auto expected = tarmo_e2e::ExpectedAnswer(challenge);
    EXPECT_EQ(f->Payload, std::vector<uint8_t>(expected.begin(), expected.end())) << "fc " << int(fc);
  }
  EXPECT_NE(Server.WaitForLine("Obsolete FC03_CTL_AUTH_CHALLENGE used", 1s), ServerProcess::kNotFound);

  // An unknown function code and a challenge of 33 bytes get no answer.
  ASSERT_TRUE(client.Send({0x68, 0x01, 0x05}));
  std::vector<uint8_t> shortChallenge = {0x68, 0x21, 0x83};
  shortChallenge.resize(3 + 32, 0x5A);
  ASSERT_TRUE(client.Send(shortChallenge));
  EXPECT_FALSE(client.ReadFrame(700ms).has_value());
  EXPECT_FALSE(client.PeerClosed());
  EXPECT_NE(Server.WaitForLine("Unknown Functioncode 0x05", 1s), ServerProcess::kNotFound);
  EXPECT_NE(Server.WaitForLine("FC83_CTL_AUTH_CHALLENGE: Bad length 33", 1s), ServerProcess::kNotFound);
  // The connection still serves.
  ExpectData(client, pty, "still here");
}

TEST_F(ServerCoreE2e, GarbageFromTheClientEndsItsConnection) {
  Pty pty;
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), SerialConfig(pty))) << Server.Transcript();
  ASSERT_TRUE(client.Send({0x00, 0x68, 0x01, 0x05}));
  EXPECT_TRUE(client.WaitClosed(5s));
  EXPECT_NE(Server.WaitForLine("TARMOClientMessageReceive(): Bad VTQ Frame received", 2s), ServerProcess::kNotFound);
  EXPECT_NE(Server.WaitForLine("Port \"" + pty.Path() + "\" closed", 2s), ServerProcess::kNotFound);
}

TEST_F(ServerCoreE2e, FifthConnectionDisplacesTheOldest) {
  std::vector<std::unique_ptr<Pty>> ptys;
  std::vector<std::unique_ptr<VtqClient>> clients;
  for (int i = 0; i < 5; ++i) {
    ptys.push_back(std::make_unique<Pty>());
    clients.push_back(std::make_unique<VtqClient>());
    ASSERT_TRUE(clients.back()->Open(Server.Port(), SerialConfig(*ptys.back()))) << i << "\n" << Server.Transcript();
  }
  std::vector<VtqFrame> last;
  ASSERT_TRUE(clients[0]->WaitClosed(6s, &last)) << Server.Transcript();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().NackText(), "Oldest connection closed");
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(clients[i]->PeerClosed()) << i;
  ExpectData(*clients[4], *ptys[4], "newest");
  ExpectData(*clients[1], *ptys[1], "second");
  EXPECT_EQ(Server.CountLines("Could not shutdown"), 0u);
}

TEST_F(ServerCoreE2e, ClientThatStopsReadingIsDroppedAndItsSlotReused) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient stuck;
  ASSERT_TRUE(stuck.Connect(Server.Port()));
  const int small = 4096;
  setsockopt(stuck.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stuck.Handshake(SerialConfig(pty)));
  ASSERT_NE(Server.WaitForLine("Port \"" + pty.Path() + "\" opened with", 5s), ServerProcess::kNotFound);
  // Keep the line busy while the client reads nothing.
  ASSERT_EQ(fcntl(pty.Master(), F_SETFL, fcntl(pty.Master(), F_GETFL) | O_NONBLOCK), 0);
  const std::string chunk(65536, 'z');
  const auto deadline = tarmo_e2e::Clock::now() + 30s;
  size_t dropped = ServerProcess::kNotFound;
  while (tarmo_e2e::Clock::now() < deadline && dropped == ServerProcess::kNotFound) {
    (void)write(pty.Master(), chunk.data(), chunk.size());
    dropped = Server.WaitForLine("Closing connection & exit", 10ms);
  }
  ASSERT_NE(dropped, ServerProcess::kNotFound) << Server.Transcript();
  EXPECT_NE(Server.WaitForLine("OsCommIpSendRaw() failed", 1s), ServerProcess::kNotFound);
  // Its slot and its line serve the next analyser.
  VtqClient next;
  ASSERT_TRUE(next.Open(Server.Port(), SerialConfig(pty))) << Server.Transcript();
}

TEST(ServerCoreTz, DateTimeCarriesTheServersUtcOffset) {
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved != nullptr ? saved : "";
  setenv("TZ", "EST5", 1);
  ServerProcess server;
  const bool started = server.Start();
  if (saved != nullptr) setenv("TZ", savedTz.c_str(), 1); else unsetenv("TZ");
  ASSERT_TRUE(started) << server.Transcript();
  Pty pty;
  VtqClient client;
  ASSERT_TRUE(client.Connect(server.Port()));
  ASSERT_TRUE(client.Handshake("srl:" + pty.Name() + ",9600,8n1"));
  std::optional<VtqFrame> f = client.ReadFrame(5s);
  ASSERT_TRUE(f && f->IsAck());
  f = client.ReadFrame(5s);
  ASSERT_TRUE(f && f->IsDateTime());
  EXPECT_EQ(std::vector<uint8_t>(f->Payload.begin() + 6, f->Payload.end()), (std::vector<uint8_t>{0xFF, 0xB9, 0xB0}));
  EXPECT_EQ(f->UtcOffset(), -18000);
}

}  // namespace
