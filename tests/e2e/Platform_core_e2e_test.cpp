// Platform_core_e2e_test.cpp -- the analyser's view of either server build: handshake, refusals, challenges, slots.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "e2e/Platforms.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::TestLine;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

class CoreE2e : public tarmo_e2e::PlatformServerE2e {
 protected:
  void ExpectData(VtqClient& client, TestLine& line, const std::string& bytes, size_t from = 0) {
    tarmo_e2e::ExpectLineData(Server, client, line, bytes, from);
  }
};

TEST_P(CoreE2e, VersionsFourAndFiveGetAckThenDateTimeVersionThreeAckOnly) {
  for (int version : {5, 4, 3, 2}) {
    auto line = OkLine();
    ASSERT_TRUE(line->Ok());
    VtqClient client;
    const size_t from = Server.LineCount();
    ASSERT_TRUE(client.Connect(Server.Port()));
    ASSERT_TRUE(client.Handshake(line->Config(), version));
    std::optional<VtqFrame> f = client.ReadFrame(5s);
    ASSERT_TRUE(f && f->IsAck()) << "version " << version << "\n" << Server.Transcript();
    if (version >= 4) {
      f = client.ReadFrame(5s);
      ASSERT_TRUE(f && f->IsDateTime());
    }
    // The next frame is data, not a date/time frame.
    ExpectData(client, *line, "v" + std::to_string(version), from);
  }
  EXPECT_EQ(Server.CountLines("TARMOClientServe(): Connection successfully setup"), 4u);
}

TEST_P(CoreE2e, RefusalsCarryTheirReason) {
  struct Case {
    int Version;
    std::string Config;
    std::string Reason;
  };
  const std::string longText = "nosuch:" + std::string(200, 'x');  // a 2-byte length field
  const Case cases[] = {
      {1, "srl:pts/0,9600,8n1", "VTQ version 1 not supported"},
      {6, "srl:pts/0,9600,8n1", "VTQ version 6 not supported"},
      {99, "srl:pts/0,9600,8n1", "VTQ version 99 not supported"},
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

TEST_P(CoreE2e, ApplicationPairNeedsOneSideToBeOne) {
  struct Case {
    uint8_t App, Sub;
    bool Accepted;
  };
  const Case cases[] = {{1, 7, true}, {7, 1, true}, {0, 0, false}, {2, 2, false}};
  for (const Case& c : cases) {
    auto line = OkLine();
    ASSERT_TRUE(line->Ok());
    VtqClient client;
    ASSERT_TRUE(client.Connect(Server.Port()));
    ASSERT_TRUE(client.Handshake(line->Config(), 3, c.App, c.Sub));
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

TEST_P(CoreE2e, ChallengesAreAnsweredOthersDroppedConnectionKept) {
  auto line = OkLine();
  ASSERT_TRUE(line->Ok());
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), line->Config())) << Server.Transcript();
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
  ExpectData(client, *line, "still here");
}

TEST_P(CoreE2e, GarbageFromTheClientEndsItsConnection) {
  auto line = OkLine();
  ASSERT_TRUE(line->Ok());
  VtqClient client;
  ASSERT_TRUE(client.Open(Server.Port(), line->Config())) << Server.Transcript();
  ASSERT_TRUE(client.Send({0x00, 0x68, 0x01, 0x05}));
  EXPECT_TRUE(client.WaitClosed(5s));
  EXPECT_NE(Server.WaitForLine("TARMOClientMessageReceive(): Bad VTQ Frame received", 2s), ServerProcess::kNotFound);
  EXPECT_NE(Server.WaitForLine("Port \"" + line->LogPath() + "\" closed", 2s), ServerProcess::kNotFound)
      << Server.Transcript();
}

TEST_P(CoreE2e, FifthConnectionDisplacesTheOldest) {
  std::vector<std::unique_ptr<TestLine>> lines;
  std::vector<std::unique_ptr<VtqClient>> clients;
  for (int i = 0; i < 5; ++i) {
    lines.push_back(OkLine());
    ASSERT_TRUE(lines.back()->Ok());
    clients.push_back(std::make_unique<VtqClient>());
    ASSERT_TRUE(clients.back()->Open(Server.Port(), lines.back()->Config())) << i << "\n" << Server.Transcript();
  }
  std::vector<VtqFrame> last;
  ASSERT_TRUE(clients[0]->WaitClosed(6s, &last)) << Server.Transcript();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().NackText(), "Oldest connection closed");
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(clients[i]->PeerClosed()) << i;
  ExpectData(*clients[4], *lines[4], "newest");
  ExpectData(*clients[1], *lines[1], "second");
  EXPECT_EQ(Server.CountLines("Could not shutdown"), 0u);
}

TARMO_INSTANTIATE_PLATFORMS(CoreE2e);

}  // namespace
