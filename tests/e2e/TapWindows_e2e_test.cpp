// TapWindows_e2e_test.cpp -- tarmo-tap.exe under wine against this build's server over a pseudo-terminal: pcapng read back by tshark.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"
#include "e2e/TapProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace tarmo_e2e;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Under wine a program start takes about a second; a whole session a few.
constexpr auto kSessionTime = 60s;

// tarmo-tap.exe with these arguments, run under wine.
std::vector<std::string> WinTapArgs(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
#ifdef TARMO_WIN_TAP_PATH
  argv = {TARMO_WINE_RUN, TARMO_WINE_DIR, TARMO_WIN_TAP_PATH};
#endif
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A Linux path as the Windows program names it (wine's drive Z: is /).
std::string WinPath(const std::string& path) { return "Z:" + path; }

class TapWindows : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TARMO_WIN_TAP_PATH
    GTEST_SKIP() << "no Windows build configured (-DTARMO_WINDOWS_BUILD=FOLDER)";
#else
    struct stat st {};
    ASSERT_EQ(stat(TARMO_WIN_TAP_PATH, &st), 0) << "Windows build configured, but its tool is missing: "
                                                << TARMO_WIN_TAP_PATH;
    ASSERT_TRUE(Server.Start()) << Server.Transcript();
#endif
  }
  std::string Port() const { return std::to_string(Server.Port()); }
  // A line the server opened after its log had `from` lines (a pseudo-terminal's name comes again).
  void WaitOpened(const Pty& pty, size_t from = 0) {
    ASSERT_NE(Server.WaitForLine("Port \"" + pty.Path() + "\" opened with", 30s, from), ServerProcess::kNotFound)
        << Server.Transcript();
  }
  ServerProcess Server;
};

// Two telegrams, the first with the bytes a text-mode output would change
// (0x0a into 0x0d 0x0a), to a file, to standard output and as text lines.
TEST_F(TapWindows, ASerialSessionEndsAfterItsCountWithTheChallengeAnswered) {
  enum class Out { File, Stdout, Text };
  const std::string first("\x0a\x0d\x0a\x1a", 4);
  for (const Out out : {Out::File, Out::Stdout, Out::Text}) {
    const char* what = out == Out::File ? "-w FILE" : out == Out::Stdout ? "-w -" : "text";
    Pty line;
    ASSERT_TRUE(line.Ok());
    TempDir dir;
    const std::string file = dir.File("win.pcapng");
    const std::string config = "srl:" + line.Name() + ",9600,8n1";
    std::vector<std::string> args = {"-c", "2", "-p", Port()};
    if (out == Out::File) args.insert(args.end(), {"-w", WinPath(file)});
    if (out == Out::Stdout) args.insert(args.end(), {"-w", "-"});
    args.insert(args.end(), {"127.0.0.1", config});
    const size_t logged = Server.LineCount();
    ChildProcess tap;
    ASSERT_TRUE(tap.Start(WinTapArgs(args)));
    WaitOpened(line, logged);
    ASSERT_TRUE(line.Write(first));
    std::this_thread::sleep_for(300ms);  // longer than the gap: two telegrams
    ASSERT_TRUE(line.Write("hello"));
    const ProgramResult r = tap.Wait(kSessionTime);

    ASSERT_EQ(r.Exit, 0) << what << "\n" << r.Err << Server.Transcript();
    EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 127.0.0.1 port " + Port() + " accepted \"" + config + "\"")) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "tarmo-tap: server time ")) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 2 telegrams from ")) << r.Err;
    EXPECT_TRUE(Contains(r.Err, " frames, 9 bytes, 1 of 1 challenges answered")) << "the real server's answer: " << r.Err;

    if (out == Out::Text) {
      // Text goes out as Windows text: CR LF line ends.
      const std::vector<std::string> lines = LinesOf(r.Out);
      ASSERT_EQ(lines.size(), 2u) << r.Out;
      EXPECT_TRUE(Contains(lines[0], " ch 0x80 len 4 gap -: 0a 0d 0a 1a\r")) << lines[0];
      EXPECT_TRUE(Contains(lines[1], " ch 0x80 len 5 gap ")) << lines[1];
      EXPECT_TRUE(Contains(lines[1], " ms: 68 65 6c 6c 6f\r")) << lines[1];
      continue;
    }
    if (out == Out::Stdout) {
      std::ofstream(file, std::ios::binary) << r.Out;
    } else {
      EXPECT_TRUE(r.Out.empty()) << r.Out;
    }
    const ProgramResult t = TsharkFields(file, {"frame.interface_id", "rtacser.eventtype", "data.data"});
    ASSERT_EQ(t.Exit, 0) << what << "\n" << t.Err;
    EXPECT_EQ(LinesOf(t.Out), (std::vector<std::string>{"0|0x02|" + Hex(first), "0|0x02|" + Hex("hello")})) << what;
    const ProgramResult info = ProgramRun({"capinfos", file}, 30s);
    EXPECT_TRUE(Contains(info.Out, "configuration: " + config)) << info.Out;
  }
}

// Wine turns SIGINT into the console's Ctrl-C event.
TEST_F(TapWindows, CtrlCEndsTheCaptureCleanlyAndTheFileStaysValid) {
  Pty line;
  ASSERT_TRUE(line.Ok());
  TempDir dir;
  const std::string file = dir.File("ctrlc.pcapng");
  ChildProcess tap;
  ASSERT_TRUE(tap.Start(WinTapArgs({"-p", Port(), "-w", WinPath(file), "127.0.0.1", "srl:" + line.Name() + ",19200,8e1"})));
  WaitOpened(line);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(line.Write("batch" + std::to_string(i)));
    std::this_thread::sleep_for(200ms);
  }
  for (int i = 0; i < 100 && PacketsIn(file) < 3; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(PacketsIn(file), 3u) << tap.ErrSoFar();
  tap.Signal(SIGINT);
  const ProgramResult r = tap.Wait(kSessionTime);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 3 telegrams from ")) << r.Err;
  EXPECT_TRUE(Contains(r.Err, " frames, 18 bytes, ")) << r.Err;
  const ProgramResult t = TsharkFields(file, {"data.data"});
  ASSERT_EQ(t.Exit, 0) << t.Err;
  EXPECT_EQ(LinesOf(t.Out), (std::vector<std::string>{Hex("batch0"), Hex("batch1"), Hex("batch2")}));
}

// A reader of standard output that goes away is a normal end, as on Linux:
// wine reports the Linux pipe as not connected, Windows as being closed.
TEST_F(TapWindows, AReaderThatLeavesEndsTheCaptureWithExitCodeZero) {
  Pty line;
  ASSERT_TRUE(line.Ok());
  std::string command = "set -o pipefail;";
  for (const std::string& a : WinTapArgs({"-p", Port(), "-w", "-", "127.0.0.1", "srl:" + line.Name() + ",9600,8n1"})) {
    command += " '" + a + "'";
  }
  command += " | head -c 1 >/dev/null";
  ChildProcess tap;
  ASSERT_TRUE(tap.Start({"bash", "-c", command}));
  WaitOpened(line);
  for (int i = 0; i < 100 && !Contains(tap.ErrSoFar(), "challenges answered"); ++i) {
    ASSERT_TRUE(line.Write("data" + std::to_string(i)));
    std::this_thread::sleep_for(100ms);
  }
  const ProgramResult r = tap.Wait(kSessionTime);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "challenges answered")) << r.Err;
  EXPECT_FALSE(Contains(r.Err, "cannot write")) << r.Err;
}

TEST_F(TapWindows, RefusalsAndLostConnectionsKeepTheirExitCodes) {
  TempDir dir;
  const std::string file = dir.File("refused.pcapng");
  ProgramResult r = ProgramRun(WinTapArgs({"-p", Port(), "-w", WinPath(file), "127.0.0.1", "nosuch:x"}), kSessionTime);
  EXPECT_EQ(r.Exit, 3) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: 127.0.0.1 port " + Port() +
                                  " refused the configuration: Unknown configuration \"nosuch:x\""))
      << r.Err;
  struct stat st {};
  EXPECT_NE(stat(file.c_str(), &st), 0) << "an empty file is no capture";

  const std::string closed = std::to_string(FreeTcpPort());
  r = ProgramRun(WinTapArgs({"-p", closed, "127.0.0.1", "pcap:lo"}), kSessionTime);
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: cannot connect to 127.0.0.1 port " + closed + ": ")) << r.Err;

  r = ProgramRun(WinTapArgs({"-w", WinPath(dir.File("no/such/dir.pcapng")), "127.0.0.1", "pcap:lo"}), kSessionTime);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "tarmo-tap: cannot open " + WinPath(dir.File("no/such/dir.pcapng")) + ": ")) << r.Err;
}

}  // namespace
