// Microseconds_root_test.cpp -- version 5 capture and raw-socket frames carry the kernel's stamp to the microsecond.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServerProcess.h"
#include "root/Netns.h"

namespace {

using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;
using namespace std::chrono_literals;

constexpr const char* kNeedsRoot = "needs root: capture and packet sockets on the loopback; skipped here";

int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t StampUs(const VtqFrame& f) { return static_cast<int64_t>(f.Seconds()) * 1000000 + f.Microseconds(); }

// A UDP pair on 127.0.0.1; the receiver's port names the test's datagrams.
struct UdpPair {
  int Tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int Rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t Port = 0;
  UdpPair() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(Rx, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(Rx, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      Port = ntohs(a.sin_port);
    }
  }
  ~UdpPair() {
    close(Tx);
    close(Rx);
  }
  bool Send(const std::string& payload) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(Port);
    return sendto(Tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(payload.size());
  }
};

struct Sent {
  std::string Tag;
  int64_t Before;  // wall clock just before the send
  int64_t After;   // and just after it
};

// Sends count datagrams a little apart and collects the data frames whose
// payload holds a tag of theirs, in order of arrival.
void SendAndCollect(VtqClient& client, const UdpPair& udp, int count, std::vector<Sent>* sent,
                    std::vector<VtqFrame>* frames) {
  for (int i = 0; i < count; ++i) {
    Sent s{"v5-" + std::to_string(getpid()) + "-" + std::to_string(i), WallUs(), 0};
    ASSERT_TRUE(udp.Send(s.Tag));
    s.After = WallUs();
    sent->push_back(s);
    std::this_thread::sleep_for(std::chrono::microseconds(1700 + 331 * i));
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (frames->size() < sent->size() && std::chrono::steady_clock::now() < deadline) {
    std::optional<VtqFrame> f = client.ReadFrame(1s);
    if (!f) break;
    if (!f->IsData()) continue;
    const std::string data = f->Data();
    for (const Sent& s : *sent) {
      if (data.size() >= s.Tag.size() && data.compare(data.size() - s.Tag.size(), s.Tag.size(), s.Tag) == 0) {
        frames->push_back(*f);
      }
    }
  }
}

// Each stamp lies within its send's window, the frames keep the order of the
// sends, and the stamps are finer than milliseconds (not every one of them a
// whole millisecond, which a millisecond stamp would always be).
void ExpectMicrosecondStamps(const std::vector<Sent>& sent, const std::vector<VtqFrame>& frames) {
  ASSERT_EQ(frames.size(), sent.size());
  bool finer = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    EXPECT_EQ(frames[i].Channel(), 0x80);
    EXPECT_EQ(frames[i].Kind(), 2);
    EXPECT_LT(frames[i].Microseconds(), 1000000u);
    const std::string data = frames[i].Data();
    EXPECT_EQ(data.substr(data.size() - sent[i].Tag.size()), sent[i].Tag);
    EXPECT_GE(StampUs(frames[i]), sent[i].Before);
    EXPECT_LE(StampUs(frames[i]), sent[i].After);
    if (i > 0) {
      EXPECT_GT(StampUs(frames[i]), StampUs(frames[i - 1]));
    }
    finer = finer || frames[i].Microseconds() % 1000 != 0;
  }
  EXPECT_TRUE(finer) << "every stamp was a whole millisecond";
}

TEST(MicrosecondsRoot, PcapFramesOfVersionFiveCarryTheCapturesMicroseconds) {
  TARMO_SKIP_UNLESS_ROOT(kNeedsRoot);
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Transcript();
  UdpPair udp;
  ASSERT_NE(udp.Port, 0);
  const std::string filter = "udp port " + std::to_string(udp.Port);
  VtqClient client;
  ASSERT_TRUE(client.Open(server.Port(), "pcap:lo:bpf=\"" + filter + "\"", nullptr, 5)) << server.Transcript();
  ASSERT_NE(server.WaitForLine("    Used BPF filter string: \"( " + filter + " ) && not tcp port ", 10s), ServerProcess::kNotFound)
      << server.Transcript();
  std::this_thread::sleep_for(300ms);  // the first read pass opens the device
  std::vector<Sent> sent;
  std::vector<VtqFrame> frames;
  ASSERT_NO_FATAL_FAILURE(SendAndCollect(client, udp, 12, &sent, &frames));
  ExpectMicrosecondStamps(sent, frames);
}

TEST(MicrosecondsRoot, RawSocketFramesOfVersionFiveCarryTheKernelsMicroseconds) {
  TARMO_SKIP_UNLESS_ROOT(kNeedsRoot);
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Transcript();
  UdpPair udp;
  ASSERT_NE(udp.Port, 0);
  const size_t mark = server.LineCount();
  VtqClient client;
  ASSERT_TRUE(client.Open(server.Port(), "sockraw:lo", nullptr, 5)) << server.Transcript();
  ASSERT_NE(server.WaitForLine("Monitoring socket created, bound and set to rcvall", 5s, mark),
            ServerProcess::kNotFound)
      << server.Transcript(mark);
  std::vector<Sent> sent;
  std::vector<VtqFrame> frames;
  ASSERT_NO_FATAL_FAILURE(SendAndCollect(client, udp, 12, &sent, &frames));
  ExpectMicrosecondStamps(sent, frames);
}

}  // namespace
