// ServerCore_e2e_test.cpp -- the Linux server as an analyser sees it: a client that stops reading, the UTC offset.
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

// Runs the real server as a child process and drives it from both ends, with a pty as the serial
// line and a VtqClient as the analyser. The fixture starts a fresh server for its test, and a
// failed start skips the test body. The time zone test starts its own server instead, because TZ
// must be in the environment before the spawn.
class ServerCoreE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Server.Start()) << Server.Transcript(); }

  std::string SerialConfig(const Pty& pty) { return "srl:" + pty.Name() + ",9600,8n1"; }

  void ExpectData(VtqClient& client, Pty& pty, const std::string& bytes, size_t from = 0) {
    tarmo_e2e::ExpectSerialData(Server, client, pty, bytes, from);
  }

  ServerProcess Server;
};

// Handshake, refusals, challenges and slots run against every server build in
// Platform_core_e2e_test.cpp.

TEST_F(ServerCoreE2e, ClientThatStopsReadingIsDroppedAndItsSlotReused) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  VtqClient stuck;
  ASSERT_TRUE(stuck.Connect(Server.Port()));
  const int small = 4096;
  // Set before the handshake, so that little data fits on the client side and the server's sends
  // back up soon.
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
    // The short wait also paces the writes; a full pty makes the non-blocking write fail at once,
    // so the deadline still holds.
    dropped = Server.WaitForLine("Closing connection & exit", 10ms);
  }
  ASSERT_NE(dropped, ServerProcess::kNotFound) << Server.Transcript();
  EXPECT_NE(Server.WaitForLine("OsCommIpSendRaw() failed", 1s), ServerProcess::kNotFound);
  // Its slot and its line serve the next analyser.
  VtqClient next;
  // stuck still has its socket open here, so the slot can only have come free through the server's
  // own close.
  ASSERT_TRUE(next.Open(Server.Port(), SerialConfig(pty))) << Server.Transcript();
}

TEST(ServerCoreTz, DateTimeCarriesTheServersUtcOffset) {
  const char* saved = std::getenv("TZ");
  // Copied, since setenv may invalidate the pointer from getenv.
  const std::string savedTz = saved != nullptr ? saved : "";
  setenv("TZ", "EST5", 1);
  ServerProcess server;
  const bool started = server.Start();
  // Restored before the assertion, which would leave the test early and leak EST5 into later
  // tests.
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
  // EST5 is five hours behind UTC: -5 * 3600 = -18000, which in 24-bit two's complement is
  // 0x1000000 - 18000 = 0xFFB9B0, high byte first.
  EXPECT_EQ(std::vector<uint8_t>(f->Payload.begin() + 6, f->Payload.end()), (std::vector<uint8_t>{0xFF, 0xB9, 0xB0}));
  EXPECT_EQ(f->UtcOffset(), -18000);
}

}  // namespace
