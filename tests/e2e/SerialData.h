// SerialData.h -- end-to-end check that a served serial line delivers what is written to its pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"

namespace tarmo_e2e {

// Waits for the server to have the line open (a log line after `from`: pty
// names are reused); input that arrives before the open is discarded by it.
inline void LineOpenedWait(ServerProcess& server, const Pty& pty, size_t from = 0) {
  using namespace std::chrono_literals;
  ASSERT_NE(server.WaitForLine("Port \"" + pty.Path() + "\" opened with", 5s, from), ServerProcess::kNotFound)
      << server.Transcript();
}

// Waits for the line to be open, then checks that written bytes arrive as data frames.
inline void ExpectSerialData(ServerProcess& server, VtqClient& client, Pty& pty, const std::string& bytes,
                             size_t from = 0) {
  using namespace std::chrono_literals;
  LineOpenedWait(server, pty, from);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(pty.Write(bytes));
  std::string got;
  while (got.size() < bytes.size()) {
    std::optional<VtqFrame> f = client.ReadFrame(3s);
    ASSERT_TRUE(f.has_value()) << server.Transcript();
    ASSERT_TRUE(f->IsData());
    got += f->Data();
  }
  EXPECT_EQ(got, bytes);
}

}  // namespace tarmo_e2e
