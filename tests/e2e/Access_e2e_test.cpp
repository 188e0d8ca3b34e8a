// Access_e2e_test.cpp -- who may connect: --allow refuses other peers before they take a slot, --listen binds one address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/SerialData.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::ExpectSerialData;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

// Starts a real server process in each test and checks who gets in from both ends: what the client
// sees on its connection, and which lines the server logs. Clients pick their source or target
// among loopback addresses, so one machine can play both allowed and foreign peers. An accepted
// client names a pty as its serial source and must receive data from it; one refused by --allow
// must be closed without a frame. The server has to be up before its port is asked for, and log
// lines are waited for because they come from another process.
const in_addr_t kLoopback2 = htonl(0x7F000002);  // 127.0.0.2

std::string SerialConfig(const Pty& pty) { return "srl:" + pty.Name() + ",9600,8n1"; }

// A connection the server takes at the TCP level and then closes without
// having sent one byte, although the analyser asked for a medium.
void ExpectClosedWithoutAByte(ServerProcess& server, VtqClient& client, const std::string& config) {
  (void)client.Handshake(config);  // may already meet a closed connection
  std::vector<VtqFrame> frames;
  EXPECT_TRUE(client.WaitClosed(5s, &frames)) << server.Transcript();
  // Neither an ACK nor a NACK may arrive: a refused peer gets no protocol answer, only the close.
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(client.SawGarbage());
}

// Ends before the count, so that a test can wait for any refusal of this peer or append the exact
// " (N time(s))" it expects.
const char kRefusal127001[] = "TARMOServerSetupNListen(): Connection from 127.0.0.1 refused: address not allowed";

// Fills every slot with allowed clients first, because only then would a wrongly admitted peer
// have to push somebody out.
TEST(AccessE2e, RefusedPeerIsClosedBeforeItTakesOrDisplacesASlot) {
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--allow", "127.0.0.2/32"})) << server.Transcript();
  // It follows the listening line.
  ASSERT_NE(server.WaitForLine("Accepted addresses:", 2s), ServerProcess::kNotFound) << server.Transcript();
  EXPECT_EQ(server.CountLinesWithAll({"]-INFO ", "TARMOServerSetupNListen(): Accepted addresses: 127.0.0.2/32"}), 1u)
      << server.Transcript();

  // Four analysers from the allowed address are served at the same time.
  std::vector<std::unique_ptr<Pty>> ptys;
  std::vector<std::unique_ptr<VtqClient>> clients;
  // Four equals kTARMOClientSlots, so no slot is free after this loop. Each client gets its own
  // pty, which lets the data check below tell the connections apart.
  for (int i = 0; i < 4; ++i) {
    ptys.push_back(std::make_unique<Pty>());
    ASSERT_TRUE(ptys.back()->Ok());
    clients.push_back(std::make_unique<VtqClient>());
    clients.back()->Ipv4SourceSet(kLoopback2);
    ASSERT_TRUE(clients.back()->Open(server.Port(), SerialConfig(*ptys.back()))) << i << "\n" << server.Transcript();
  }

  // A fifth from elsewhere, several times: each is closed at once and takes
  // nobody's place; the log names the peer once.
  Pty spare;
  ASSERT_TRUE(spare.Ok());
  // Log position before the refusals: the waits and counts that take it ignore everything the four
  // set-ups wrote.
  const size_t before = server.LineCount();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    VtqClient refused;
    // Connecting succeeds even for a refused peer, since the address is judged only after the TCP
    // connection is accepted.
    ASSERT_TRUE(refused.Connect(server.Port()));
    ExpectClosedWithoutAByte(server, refused, SerialConfig(spare));
  }
  ASSERT_NE(server.WaitForLine(kRefusal127001, 2s, before), ServerProcess::kNotFound) << server.Transcript();
  // Three refusals, but one line with count 1: the first is reported at once, the other two fall
  // into the ten seconds after it and are only counted.
  EXPECT_EQ(server.CountLinesWithAll({"]-WARNING ", std::string(kRefusal127001) + " (1 time(s))"}, before), 1u)
      << server.Transcript(before);
  EXPECT_EQ(server.CountLines("refused", before), 1u) << server.Transcript(before);

  // An open connection alone is not enough, so each client must also still receive fresh data from
  // its own pty.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(clients[i]->PeerClosed()) << i;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ExpectSerialData(server, *clients[i], *ptys[i], "still served " + std::to_string(i));
  }
  EXPECT_EQ(server.CountLines("Oldest connection closed"), 0u);
  EXPECT_EQ(server.CountLines("Could not shutdown"), 0u);
  // Four set-ups for seven connections: the three refused ones never got that far.
  EXPECT_EQ(server.CountLines("Connection successfully setup"), 4u);
}

TEST(AccessE2e, RepeatedRefusalsAreReportedOnceInTenSecondsWithTheirCount) {
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--allow", "127.0.0.2"})) << server.Transcript();
  // Taken before the first refusal, so the server's ten seconds begin slightly later than this
  // moment. The sleep to 10.5 s leaves half a second for that gap.
  const auto first = tarmo_e2e::Clock::now();
  for (int i = 0; i < 3; ++i) {
    VtqClient refused;
    ASSERT_TRUE(refused.Connect(server.Port()));
    // Waiting for the close makes sure the server has dealt with this refusal before the next one
    // begins.
    ASSERT_TRUE(refused.WaitClosed(5s));
  }
  ASSERT_NE(server.WaitForLine(std::string(kRefusal127001) + " (1 time(s))", 2s), ServerProcess::kNotFound)
      << server.Transcript();
  // Once the ten seconds are over, the next refusal reports the two counted
  // since and itself.
  std::this_thread::sleep_until(first + 10500ms);
  VtqClient refused;
  ASSERT_TRUE(refused.Connect(server.Port()));
  ASSERT_TRUE(refused.WaitClosed(5s));
  // The count covers refusals since the last report: the second and third from the loop plus this
  // one make 3.
  ASSERT_NE(server.WaitForLine(std::string(kRefusal127001) + " (3 time(s))", 2s), ServerProcess::kNotFound)
      << server.Transcript();
  // Four refusals in all, reported in two lines: 1 and 3.
  EXPECT_EQ(server.CountLines("refused"), 2u) << server.Transcript();
}

// A list that holds only an IPv6 prefix shuts out IPv4 peers, although the listener takes both
// families.
TEST(AccessE2e, Ipv6LoopbackIsAllowedByItsHostPrefix) {
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--allow", "::1/128"})) << server.Transcript();
  EXPECT_NE(server.WaitForLine("Accepted addresses: ::1/128", 2s), ServerProcess::kNotFound) << server.Transcript();
  Pty pty;
  ASSERT_TRUE(pty.Ok());

  VtqClient v4;
  ASSERT_TRUE(v4.Connect(server.Port()));
  ExpectClosedWithoutAByte(server, v4, SerialConfig(pty));
  // The IPv4 peer is logged in dotted form, not as an IPv4-mapped IPv6 address.
  EXPECT_NE(server.WaitForLine(kRefusal127001, 2s), ServerProcess::kNotFound) << server.Transcript();

  VtqClient v6;
  // The second argument selects IPv6, so this client arrives from ::1.
  ASSERT_TRUE(v6.Connect(server.Port(), true));
  ASSERT_TRUE(v6.Handshake(SerialConfig(pty)));
  std::optional<VtqFrame> f = v6.ReadFrame(5s);
  ASSERT_TRUE(f.has_value()) << server.Transcript();
  // The order is fixed: the ACK comes first, then the date and time, and only then serial data.
  EXPECT_TRUE(f->IsAck());
  f = v6.ReadFrame(5s);
  ASSERT_TRUE(f.has_value() && f->IsDateTime()) << server.Transcript();
  ExpectSerialData(server, v6, pty, "over ::1");
  EXPECT_EQ(server.CountLines("Connection from ::1 refused"), 0u);
}

TEST(AccessE2e, WithoutAllowEveryAddressIsAcceptedAndSaidSo) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Transcript();
  ASSERT_NE(server.WaitForLine("Accepted addresses:", 2s), ServerProcess::kNotFound) << server.Transcript();
  EXPECT_EQ(server.CountLinesWithAll({"]-INFO ", "TARMOServerSetupNListen(): Accepted addresses: any address"}), 1u)
      << server.Transcript();
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient client;
  client.Ipv4SourceSet(kLoopback2);
  ASSERT_TRUE(client.Open(server.Port(), SerialConfig(pty))) << server.Transcript();
  VtqClient v6;
  ASSERT_TRUE(v6.Connect(server.Port(), true));
  EXPECT_EQ(server.CountLines("refused"), 0u);
}

TEST(AccessE2e, ListenAddressIsTheOnlyWayIn) {
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--listen", "127.0.0.2"})) << server.Transcript();
  EXPECT_EQ(server.CountLines("Started (Listening on TCP:127.0.0.2:" + std::to_string(server.Port()) + ")"), 1u)
      << server.Transcript();

  VtqClient other;
  // Here the connect itself fails because nothing listens on these addresses. That differs from
  // --allow, where the connect succeeds and the close follows.
  EXPECT_FALSE(other.Connect(server.Port()));        // 127.0.0.1
  EXPECT_FALSE(other.Connect(server.Port(), true));  // ::1

  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient client;
  // Sets where the client connects to, not where it comes from as Ipv4SourceSet does.
  client.Ipv4TargetSet(kLoopback2);
  ASSERT_TRUE(client.Open(server.Port(), SerialConfig(pty))) << server.Transcript();
  ExpectSerialData(server, client, pty, "via 127.0.0.2");
}

TEST(AccessE2e, Ipv6ListenAddressTakesNoIpv4) {
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--listen", "::1"})) << server.Transcript();
  // The IPv6 address is logged in brackets, which keeps its colons apart from the one before the
  // port.
  EXPECT_EQ(server.CountLines("Started (Listening on TCP:[::1]:" + std::to_string(server.Port()) + ")"), 1u)
      << server.Transcript();
  VtqClient v4;
  EXPECT_FALSE(v4.Connect(server.Port()));
  VtqClient v6;
  EXPECT_TRUE(v6.Connect(server.Port(), true));
}

TEST(AccessE2e, ForeignListenAddressIsTheListenersBindFailure) {
  // 198.51.100.1 (documentation range) is no address of this machine.
  ServerProcess server;
  // The port is chosen here and passed along, as this server never reports one it listens on; the
  // test waits for the failure line instead.
  ASSERT_TRUE(server.Spawn({"--portno", std::to_string(tarmo_e2e::FreeTcpPort()), "--listen", "198.51.100.1"}));
  ASSERT_NE(server.WaitForLine("OsCommIpServerStart() failed; -23", 10s), ServerProcess::kNotFound)
      << server.Transcript();
  EXPECT_EQ(server.CountLinesWithAll({"]-*ERROR* ", "ORBAOsCommIpServerStart(): bind() failed; "}), 1u)
      << server.Transcript();
  EXPECT_EQ(server.CountLinesWithAll({"  Server IP address TCP:198.51.100.1:"}), 1u) << server.Transcript();
  // A failed bind must not be followed by a listening line, which would announce a server nobody
  // can reach.
  EXPECT_EQ(server.CountLines("Started (Listening on"), 0u);
}

}  // namespace
