// Capabilities_root_test.cpp -- the server as an unprivileged user: what CAP_NET_RAW, CAP_NET_ADMIN and CAP_SYS_NICE give.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/SerialData.h"
#include "e2e/ServerProcess.h"
#include "root/Netns.h"

namespace {

using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;
using namespace std::chrono_literals;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kUser = "nobody";
constexpr uint64_t kCapNetAdmin = 1ull << 12;
constexpr uint64_t kCapNetRaw = 1ull << 13;
constexpr uint64_t kCapSysNice = 1ull << 23;

// A copy of the server that any user may run, whatever the build tree's
// permissions; removed with the object.
class ServerCopy {
 public:
  ServerCopy() {
    char dir[] = "/tmp/tarmo-caps-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    path_ = dir_ + "/TARMOServer";
    std::ifstream in(TARMO_SERVER_PATH, std::ios::binary);
    std::ofstream out(path_, std::ios::binary);
    out << in.rdbuf();
    out.close();
    ok_ = in.good() && out.good() && chmod(dir_.c_str(), 0755) == 0 && chmod(path_.c_str(), 0755) == 0;
  }
  ~ServerCopy() {
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  bool Ok() const { return ok_; }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  bool ok_ = false;
};

// setpriv as user nobody with exactly these capabilities (names as setpriv
// spells them): ambient, inheritable and bounding set alike.
std::vector<std::string> AsNobodyWith(const std::string& caps, uid_t uid, gid_t gid) {
  const std::string set = caps.empty() ? "-all" : "-all," + caps;
  return {kSetpriv,
          "--reuid=" + std::to_string(uid),
          "--regid=" + std::to_string(gid),
          "--clear-groups",
          "--inh-caps=" + set,
          "--ambient-caps=" + set,
          "--bounding-set=" + set};
}

// One field of /proc/PID/status ("Uid", "CapEff"), its text after the tab.
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      const size_t at = line.find_first_not_of(" \t", name.size() + 1);
      return at == std::string::npos ? std::string() : line.substr(at);
    }
  }
  return "";
}

// The nice values of the server's client threads.
std::vector<int> ClientThreadNices(pid_t pid) {
  std::vector<int> nices;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return nices;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(base + "/" + e->d_name + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (all.substr(open + 1, close - open - 1).rfind("tTrmClnt", 0) != 0) continue;
    // After the name: state is field 3, nice field 19.
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; ++i) {
    }
    nices.push_back(std::stoi(field));
  }
  closedir(d);
  return nices;
}

std::string RunTag() {
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "caps-%d-%08x", static_cast<int>(getpid()), rd());
  return buf;
}

// Sends the tag in UDP datagrams over the loopback, one every 200 ms, until a
// data frame that holds it arrives or the time is up; other traffic of the
// loopback may come in between.
bool TagArrives(VtqClient& client, const std::string& tag) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // discard: nobody needs to listen
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool seen = false;
  const auto deadline = tarmo_e2e::Clock::now() + 10s;
  while (!seen && tarmo_e2e::Clock::now() < deadline) {
    (void)sendto(fd, tag.data(), tag.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const auto next = tarmo_e2e::Clock::now() + 200ms;
    while (!seen && tarmo_e2e::Clock::now() < next) {
      std::optional<VtqFrame> f =
          client.ReadFrame(std::chrono::duration_cast<std::chrono::milliseconds>(next - tarmo_e2e::Clock::now()));
      if (!f) break;
      seen = f->IsData() && f->Data().find(tag) != std::string::npos;
    }
    if (client.PeerClosed()) break;
  }
  close(fd);
  return seen;
}

class CapabilitiesRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    TARMO_SKIP_UNLESS_ROOT("needs root to start the server as another user; skipped here");
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << kSetpriv << " (util-linux) is not installed; skipped here";
    const passwd* pw = getpwnam(kUser);
    if (pw == nullptr) GTEST_SKIP() << "no user " << kUser << " on this machine; skipped here";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ASSERT_TRUE(copy_.Ok());
  }

  // Starts the copy as nobody with these capabilities and checks that the
  // process really runs so.
  void StartWith(const std::string& caps, uint64_t capMask) {
    server_.LauncherSet(AsNobodyWith(caps, uid_, gid_), copy_.Path());
    ASSERT_TRUE(server_.Start()) << server_.Transcript();
    const std::string uid = StatusField(server_.Pid(), "Uid");
    EXPECT_EQ(uid.substr(0, uid.find('\t')), std::to_string(uid_)) << uid;
    EXPECT_EQ(std::stoull(StatusField(server_.Pid(), "CapEff"), nullptr, 16), capMask);
    EXPECT_EQ(std::stoull(StatusField(server_.Pid(), "CapBnd"), nullptr, 16), capMask);
  }

  // The configuration is accepted and the medium then refused: the NACK
  // of a medium that could not be opened, with its reason.
  void ExpectMediumRefused(const std::string& config, const std::string& reason) {
    VtqClient client;
    ASSERT_TRUE(client.Open(server_.Port(), config)) << server_.Transcript();
    std::vector<VtqFrame> frames;
    ASSERT_TRUE(client.WaitClosed(5s, &frames)) << server_.Transcript();
    ASSERT_FALSE(frames.empty()) << server_.Transcript();
    EXPECT_EQ(frames.back().NackText(), "No Medium opened, nowhere to read from: " + reason);
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  ServerCopy copy_;
  ServerProcess server_;
};

TEST_F(CapabilitiesRoot, NetRawAndNetAdminAloneTapPcapAndSockRawOnTheLoopback) {
  StartWith("+net_raw,+net_admin", kCapNetRaw | kCapNetAdmin);
  EXPECT_NE(server_.CountLines("    sockraw:lo"), 0u) << server_.Transcript();
  const std::string tag = RunTag();
  for (const char* config : {"pcap:lo", "sockraw:lo"}) {
    SCOPED_TRACE(config);
    VtqClient client;
    const size_t from = server_.LineCount();
    ASSERT_TRUE(client.Open(server_.Port(), config)) << server_.Transcript();
    ASSERT_NE(server_.WaitForAnyLine({"Pcap device \"lo\" opened", "Monitoring socket created"}, 5s, from),
              ServerProcess::kNotFound)
        << server_.Transcript(from);
    EXPECT_TRUE(TagArrives(client, tag + "-" + config)) << server_.Transcript();
  }
  EXPECT_EQ(server_.CountLines("Start(\"lo\") failed"), 0u) << server_.Transcript();
  EXPECT_EQ(server_.CountLines("Start(\"127.0.0.1\") failed"), 0u) << server_.Transcript();
  // Without CAP_SYS_NICE the client threads run at the normal priority; the
  // refusal is reported for the first connection only.
  EXPECT_EQ(server_.CountLines("SetThreadPriority() failed"), 1u) << server_.Transcript();
}

TEST_F(CapabilitiesRoot, WithoutCapabilitiesTheMediaRefuseWithTheirReasonsAndSerialLinesAreServed) {
  StartWith("", 0);
  EXPECT_EQ(server_.CountLines("TARMOSockRawList(): 0 network interface(s) found"), 1u) << server_.Transcript();
  size_t from = server_.LineCount();
  ExpectMediumRefused("pcap:lo", "capturing needs CAP_NET_RAW");
  EXPECT_NE(server_.WaitForLine("TARMOPcapOpen(): ORBAOsCommPcapStart(\"lo\") failed", 1s, from),
            ServerProcess::kNotFound)
      << server_.Transcript(from);
  EXPECT_NE(server_.WaitForLine("pcap_open_live(\"lo\") failed", 1s, from), ServerProcess::kNotFound);

  from = server_.LineCount();
  ExpectMediumRefused("sockraw:lo", "capturing needs CAP_NET_RAW");
  EXPECT_NE(server_.WaitForLine("ORBAOsCommIpSockRawStart(): socket() failed; Win32 Unix-compatible error: 1|EPERM",
                                1s, from),
            ServerProcess::kNotFound)
      << server_.Transcript(from);
  EXPECT_NE(server_.WaitForLine("TARMOSockRawOpen(): ORBAOsCommIpSockRawStart(\"127.0.0.1\") failed; -22", 1s, from),
            ServerProcess::kNotFound);

  Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_EQ(chown(pty.Path().c_str(), uid_, gid_), 0);
  VtqClient serial;
  from = server_.LineCount();
  ASSERT_TRUE(serial.Open(server_.Port(), "srl:" + pty.Name() + ",9600,8n1")) << server_.Transcript();
  tarmo_e2e::ExpectSerialData(server_, serial, pty, "unprivileged", from);
  // Three connections, one report of the refused priority.
  EXPECT_EQ(server_.CountLines("SetThreadPriority() failed; Win32 Unix-compatible error: 13|EACCES"), 1u)
      << server_.Transcript();
}

TEST_F(CapabilitiesRoot, SysNiceRaisesTheClientThreadsWithoutRoot) {
  StartWith("+net_raw,+net_admin,+sys_nice", kCapNetRaw | kCapNetAdmin | kCapSysNice);
  VtqClient client;
  ASSERT_TRUE(client.Open(server_.Port(), "sockraw:lo")) << server_.Transcript();
  ASSERT_NE(server_.WaitForLine("Monitoring socket created", 5s), ServerProcess::kNotFound) << server_.Transcript();
  EXPECT_EQ(ClientThreadNices(server_.Pid()), std::vector<int>{-20});
  EXPECT_EQ(server_.CountLines("SetThreadPriority() failed"), 0u) << server_.Transcript();
}

}  // namespace
