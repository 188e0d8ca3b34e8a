// Platforms.h -- the servers an end-to-end case runs against: this build's, and the Windows build's under wine.
//
// A case written against PlatformE2e runs once per server build; the analyser
// side (the test) is the same for both. A serial line is a pseudo-terminal;
// the Windows server reaches it as a COM port whose link in the wine folder
// points at the pseudo-terminal (scripts/wine-run.sh maps COM2..COM16 to those
// links in the prefix).
#pragma once

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"

namespace tarmo_e2e {

struct ServerBuild {
  std::string Name;                   // test name suffix: Linux, Windows
  std::vector<std::string> Launcher;  // what runs the program (wine for Windows)
  std::string Program;
  bool Windows = false;
};

// How a test's name shows the build (gtest prints the record's bytes otherwise).
inline void PrintTo(const ServerBuild& b, std::ostream* os) { *os << b.Name; }

inline std::vector<ServerBuild> ServerBuilds() {
  std::vector<ServerBuild> builds{{"Linux", {}, TARMO_SERVER_PATH, false}};
#ifdef TARMO_WIN_SERVER_PATH
  builds.push_back({"Windows", {TARMO_WINE_RUN, TARMO_WINE_DIR}, TARMO_WIN_SERVER_PATH, true});
#endif
  return builds;
}

// One COM port of the wine prefix, held by this process until it goes (a lock
// file per port, so that parallel tests never share one), its link pointed at
// a pseudo-terminal's slave.
class ComPortLease {
 public:
  ComPortLease() = default;
  ComPortLease(const ComPortLease&) = delete;
  ComPortLease& operator=(const ComPortLease&) = delete;
  ~ComPortLease() {
    if (lock_ >= 0) close(lock_);
  }

  // Takes a free port and points it at devicePath. False when all are taken.
  bool Take(const std::string& wineDir, const std::string& devicePath) {
    for (int n = 2; n <= 16; ++n) {
      const std::string link = wineDir + "/com/COM" + std::to_string(n);
      const int fd = open((link + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        continue;
      }
      // Replaced in one step, so wine never finds the link missing.
      const std::string next = link + ".next." + std::to_string(getpid());
      unlink(next.c_str());
      if (symlink(devicePath.c_str(), next.c_str()) != 0 || rename(next.c_str(), link.c_str()) != 0) {
        close(fd);
        return false;
      }
      lock_ = fd;
      name_ = "COM" + std::to_string(n);
      return true;
    }
    return false;
  }
  const std::string& Name() const { return name_; }

 private:
  int lock_ = -1;
  std::string name_;
};

// A serial line for the server under test: the pseudo-terminal the test
// writes, and the name the server opens it by (pts/N, or COMn under wine).
class TestLine {
 public:
  explicit TestLine(const ServerBuild& build) {
    if (!pty_.Ok()) return;
    if (!build.Windows) {
      name_ = pty_.Name();
      return;
    }
#ifdef TARMO_WINE_DIR
    if (lease_.Take(TARMO_WINE_DIR, pty_.Path())) name_ = lease_.Name();
#endif
  }
  bool Ok() const { return !name_.empty(); }
  const std::string& Name() const { return name_; }  // as the analyser names it
  // The port as the server's log names it.
  std::string LogPath() const { return name_.rfind("COM", 0) == 0 ? "\\\\.\\" + name_ : pty_.Path(); }
  std::string Config(const std::string& settings = "9600,8n1") const { return "srl:" + name_ + "," + settings; }
  Pty& Line() { return pty_; }

 private:
  Pty pty_;
  ComPortLease lease_;
  std::string name_;
};

// The fixture of a case that runs against every server build.
class PlatformE2e : public ::testing::TestWithParam<ServerBuild> {
 protected:
  void SetUp() override {
    const ServerBuild& b = GetParam();
    struct stat st{};
    ASSERT_EQ(stat(b.Program.c_str(), &st), 0) << b.Name << " server not built: " << b.Program;
    Server.LauncherSet(b.Launcher, b.Program);
  }
  bool Windows() const { return GetParam().Windows; }
  std::unique_ptr<TestLine> NewLine() { return std::make_unique<TestLine>(GetParam()); }
  // A line for the server under test; the case fails when none can be had.
  std::unique_ptr<TestLine> OkLine() {
    std::unique_ptr<TestLine> line = NewLine();
    EXPECT_TRUE(line->Ok()) << "no pseudo-terminal or COM port for the " << GetParam().Name << " server";
    return line;
  }

  ServerProcess Server;
};

// The same, with the server started on a free port before each case.
class PlatformServerE2e : public PlatformE2e {
 protected:
  void SetUp() override {
    PlatformE2e::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Server.Start()) << Server.Transcript();
  }
};

// Waits for the server to have the line open (a log line after `from`), then
// checks that the bytes written to it arrive as data frames.
inline void ExpectLineData(ServerProcess& server, VtqClient& client, TestLine& line, const std::string& bytes,
                           size_t from = 0) {
  using namespace std::chrono_literals;
  ASSERT_NE(server.WaitForLine("Port \"" + line.LogPath() + "\" opened with", 5s, from), ServerProcess::kNotFound)
      << server.Transcript();
  ASSERT_TRUE(line.Line().Write(bytes));
  std::string got;
  while (got.size() < bytes.size()) {
    std::optional<VtqFrame> f = client.ReadFrame(3s);
    ASSERT_TRUE(f.has_value()) << "got \"" << got << "\"\n" << server.Transcript();
    ASSERT_TRUE(f->IsData());
    got += f->Data();
  }
  EXPECT_EQ(got, bytes);
}

inline std::string ServerBuildName(const ::testing::TestParamInfo<ServerBuild>& info) { return info.param.Name; }

}  // namespace tarmo_e2e

// Runs every case of the suite once per server build: Suite.Case/Linux, Suite.Case/Windows.
#define TARMO_INSTANTIATE_PLATFORMS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Server, Suite, ::testing::ValuesIn(tarmo_e2e::ServerBuilds()), tarmo_e2e::ServerBuildName)
