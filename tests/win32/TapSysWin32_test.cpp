// TapSysWin32_test.cpp -- tarmo-tap's Windows output paths: the named pipe Wireshark hands an extcap tool, written in binary.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "TapSys.h"

namespace {

// A named pipe's server end, as Wireshark makes it for --fifo.
class PipeServer {
 public:
  explicit PipeServer(const std::string& name) {
    h_ = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  }
  ~PipeServer() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  bool Ok() const { return h_ != INVALID_HANDLE_VALUE; }
  // Once a client opened it.
  bool Connected() { return ConnectNamedPipe(h_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED; }
  // What the client wrote until it closed.
  std::string ReadAll() {
    std::string got;
    char buf[512];
    DWORD n = 0;
    while (ReadFile(h_, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
    return got;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Both ways the tool opens its output reach an existing pipe: --fifo opens
// it; -w would create a file, but a device name is opened as it is.
TEST(TapSysWin32, ANamedPipeTakesTheOutputUnchanged) {
  for (const bool create : {false, true}) {
    const std::string name =
        "\\\\.\\pipe\\tarmo-tap-test-" + std::to_string(GetCurrentProcessId()) + (create ? "-w" : "-fifo");
    PipeServer server(name);
    ASSERT_TRUE(server.Ok()) << GetLastError();
    int fd = -1, err = 0;
    bool regular = true;
    ASSERT_EQ(TapSysOutputOpen(name, create, &fd, &regular, &err), ORBA_ST_OK) << name << ": " << TapSysErrorText(err);
    EXPECT_FALSE(regular) << "a pipe is no file to remove when it stays empty";
    ASSERT_TRUE(server.Connected()) << GetLastError();
    // Less than the pipe holds: the write does not wait for the reader.
    const char block[] = "\x0a\x0d\x0d\x0a\x1a\n";
    const TapSysIoVec pieces[] = {{block, 3}, {block + 3, 3}};
    size_t written = 0;
    EXPECT_EQ(TapSysWriteGather(fd, pieces, 2, &written, &err), ORBA_ST_OK) << TapSysErrorText(err);
    EXPECT_EQ(written, 6u);
    TapSysOutputClose(fd);
    EXPECT_EQ(server.ReadAll(), std::string("\x0a\x0d\x0d\x0a\x1a\n", 6)) << (create ? "-w" : "--fifo");
  }
}

TEST(TapSysWin32, SystemTextsHaveNoLineEndAndUnknownCodesAreNamed) {
  const std::string refused = TapSysErrorText(WSAECONNREFUSED);
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(refused.find_first_of("\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.back(), '.') << refused;
  EXPECT_EQ(TapSysErrorText(0x2badf00d), "error " + std::to_string(0x2badf00d));
}

}  // namespace
