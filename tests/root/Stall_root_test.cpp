// Stall_root_test.cpp -- an analyser that pauses while a busy interface streams gets every frame in order; one that never reads is ended alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServerProcess.h"
#include "root/Netns.h"

using namespace std::chrono_literals;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kPort = 40021;
constexpr uint32_t kRate = 50000;  // datagrams per second

// A private network namespace with a veth pair whose B end the server
// captures; datagrams go from A to B's address.
class StallRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    TARMO_SKIP_UNLESS_ROOT("stall tests need root (network namespaces, packet capture)");
    std::string failed;
    ASSERT_TRUE(ns_.Enter(&failed)) << failed;
    const std::string tag = std::to_string(getpid() % 100000);
    ASSERT_TRUE(pair_.Make("tsa" + tag, "tsb" + tag, "10.203.0", &failed)) << failed;
    // The system's buffers of a TCP connection in this namespace stay small,
    // so that a pause of the analyser is borne by the server's queue.
    ASSERT_TRUE(tarmo_test::Shell("sysctl -qw net.ipv4.tcp_wmem='4096 16384 262144'"));
    ASSERT_TRUE(tarmo_test::Shell("sysctl -qw net.ipv4.tcp_rmem='4096 131072 262144'"));
    ASSERT_TRUE(Server.Start()) << Server.Transcript();
  }
  void TearDown() override {
    Server.Stop();
    if (HasFailure()) std::printf("%s", Server.Transcript().c_str());
    std::string failed;
    EXPECT_TRUE(ns_.Leave(&failed)) << failed;
  }

  // An analyser of B's datagrams to kPort. Its receive buffer is kept to a
  // few segments, so that what it does not read waits in the server rather
  // than in its own socket.
  bool Open(VtqClient* c) {
    const size_t mark = Server.LineCount();
    if (!c->Connect(Server.Port())) return false;
    const int small = 256 * 1024;
    if (setsockopt(c->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0) return false;
    if (!c->Handshake("pcap:" + pair_.B + ":bpf=\"udp port " + std::to_string(kPort) + "\"")) return false;
    const std::optional<VtqFrame> ack = c->ReadFrame(5s);
    const std::optional<VtqFrame> date = c->ReadFrame(5s);
    if (!ack || !ack->IsAck() || !date || !date->IsDateTime()) return false;
    return Server.WaitForLine("Used BPF filter string", 5s, mark) != ServerProcess::kNotFound;
  }

  // Sends count datagrams of payload bytes to B at kRate, each beginning with
  // its number; returns when the last has left.
  static void SendPaced(uint32_t count, size_t payload) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, "10.203.0.2", &to.sin_addr);
    std::string d(payload, 'z');
    const auto start = Clock::now();
    for (uint32_t n = 0; n < count; ++n) {
      while (Clock::now() < start + std::chrono::microseconds(uint64_t{n} * 1000000 / kRate)) {
      }
      const uint32_t be = htonl(n);
      std::memcpy(d.data(), &be, 4);
      ASSERT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(d.size()));
    }
    close(s);
  }

  // Reads the connection until want data frames came or nothing came for a
  // while, and returns the numbers they carry (Ethernet, IPv4, UDP, then the
  // number), in the order they came; a frame of another kind is skipped.
  // The frames are taken straight from large reads, so the analyser keeps
  // up with a busy stream.
  static std::vector<uint32_t> Numbers(int fd, uint32_t want) {
    std::vector<uint32_t> out;
    std::vector<uint8_t> buf(4 << 20);
    size_t have = 0;
    pollfd p{fd, POLLIN, 0};
    while (out.size() < want && poll(&p, 1, 1500) > 0) {
      const ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      size_t at = 0;
      while (have - at >= 2) {
        EXPECT_EQ(buf[at], 0x68) << "not a frame";
        if (buf[at] != 0x68) return out;
        const uint8_t b0 = buf[at + 1];
        const size_t field = b0 < 0x80 ? 1 : b0 < 0xC0 ? 2 : b0 < 0xE0 ? 3 : 4;
        if (have - at < 1 + field) break;
        uint32_t len = b0 & (field == 1 ? 0x7F : field == 2 ? 0x3F : field == 3 ? 0x1F : 0x0F);
        for (size_t i = 1; i < field; ++i) len = len << 8 | buf[at + 1 + i];
        if (have - at < 1 + field + len) break;
        const uint8_t* f = &buf[at + 1 + field];
        // A data frame of version 4: function, channel, seconds, milliseconds, kind, data.
        if (len >= 9 + 14 + 20 + 8 + 4 && f[0] == 0x10) {
          uint32_t be;
          std::memcpy(&be, f + 9 + 14 + 20 + 8, 4);
          out.push_back(ntohl(be));
        }
        at += 1 + field + len;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
    return out;
  }

  ServerProcess Server;
  tarmo_test::PrivateNetns ns_;
  tarmo_test::VethPair pair_;
};

// An analyser that stops reading for 300 ms while 50,000 datagrams a second
// stream gets every one of them afterwards, in the order they came.
TEST_F(StallRoot, AnalyserThatPausesGetsEveryFrameInOrder) {
  VtqClient c;
  ASSERT_TRUE(Open(&c)) << Server.Transcript();
  std::this_thread::sleep_for(300ms);  // the first read pass opens the device
  constexpr uint32_t kCount = 30000;   // 0.6 s: the pause lies within the stream
  std::thread sender([] { SendPaced(kCount, 200); });
  std::this_thread::sleep_for(300ms);
  const std::vector<uint32_t> numbers = Numbers(c.Fd(), kCount);
  sender.join();
  ASSERT_EQ(numbers.size(), kCount) << Server.Transcript();
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(numbers[i], i) << "frame " << i;
  c.Close();
  ASSERT_NE(Server.WaitForLine("TARMOPcapClose(): Pcap device \"" + pair_.B + "\" statistics: ", 5s),
            ServerProcess::kNotFound);
  EXPECT_EQ(Server.CountLines("dropped by the kernel"), Server.CountLines("0 dropped by the kernel"));
  EXPECT_EQ(Server.CountLines(" behind; connection closed"), 0u);
}

// An analyser that never reads while the interface streams is ended once its
// queue is full, with the WARNING that says how far behind it was; another
// analyser of the same interface gets every frame, in order.
TEST_F(StallRoot, AnalyserThatNeverReadsIsEndedAloneWhenItsQueueIsFull) {
  VtqClient stuck, reader;
  ASSERT_TRUE(Open(&stuck)) << Server.Transcript();
  ASSERT_TRUE(Open(&reader)) << Server.Transcript();
  std::this_thread::sleep_for(300ms);
  constexpr uint32_t kCount = 50000;  // 1 s of 500-byte datagrams: 27 MB, far beyond the queue
  std::thread sender([] { SendPaced(kCount, 500); });
  const std::vector<uint32_t> numbers = Numbers(reader.Fd(), kCount);
  sender.join();
  ASSERT_EQ(numbers.size(), kCount) << Server.Transcript();
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(numbers[i], i) << "frame " << i;
  const size_t warning = Server.WaitForLine(" behind; connection closed", 5s);
  ASSERT_NE(warning, ServerProcess::kNotFound) << Server.Transcript();
  EXPECT_NE(Server.Line(warning).find("WARNING"), std::string::npos) << Server.Line(warning);
  EXPECT_EQ(Server.CountLines(" behind; connection closed"), 1u);
  std::vector<VtqFrame> rest;
  EXPECT_TRUE(stuck.WaitClosed(10s, &rest));
  EXPECT_FALSE(reader.PeerClosed());
}

}  // namespace
