// sockraw_bench.cpp -- taps of the loopback address, where the server's own connection crosses the tapped traffic.
//
// Usage: bench_sockraw_bench [seconds per run, default 2] [medium ...]
// Needs root. Starts the real server and, for each medium (default "sockraw:lo"
// and "pcap:lo") and each offered rate, opens one connection, sends numbered UDP
// datagrams 127.0.0.1 -> 127.0.0.1 at that pace and counts which of them come
// back in data frames: delivered per second, lost, and seen more than once.
// Each frame sent makes TCP traffic on the tapped address itself, which the
// medium must leave out; bench_capture_bench measures the media on a veth pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServerProcess.h"

namespace {

using tarmo_e2e::Clock;
using namespace std::chrono_literals;

constexpr size_t kPayload = 64;  // UDP payload bytes: magic, run, sequence, padding
constexpr uint32_t kMagic = 0x54534252;  // "TSBR"

struct Rate {
  const char* Name;
  uint32_t PacketsPerSecond;  // 0: as fast as the sender goes
};

constexpr Rate kRates[] = {{"1k/s", 1000}, {"10k/s", 10000}, {"50k/s", 50000}, {"100k/s", 100000}, {"max", 0}};

struct Result {
  uint64_t Sent = 0;
  uint64_t Unique = 0;
  uint64_t Duplicates = 0;
  double SendSeconds = 0;
  bool Ok = false;
};

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

// The sequence number when the frame is one of this run's datagrams, else -1.
int64_t SequenceOf(const tarmo_e2e::VtqFrame& f, uint32_t run) {
  if (!f.IsData() || f.Kind() != 2) return -1;
  const std::string data = f.Data();
  if (data.size() < 14 + 20 + 8 + 12) return -1;
  const auto* ip = reinterpret_cast<const uint8_t*>(data.data() + 14);
  const size_t ihl = 4u * (ip[0] & 0x0F);
  if (ip[9] != 17 || data.size() < 14 + ihl + 8 + 12) return -1;
  const uint8_t* p = ip + ihl + 8;
  if (Load32(p) != kMagic || Load32(p + 4) != run) return -1;
  return Load32(p + 8);
}

Result RunOne(tarmo_e2e::ServerProcess& server, const std::string& medium, const Rate& rate, double seconds) {
  Result r;
  tarmo_e2e::VtqClient client;
  const size_t mark = server.LineCount();
  if (!client.Open(server.Port(), medium)) {
    std::fprintf(stderr, "%s refused:\n%s", medium.c_str(), server.Transcript(mark).c_str());
    return r;
  }
  // Give the first read pass time to open the medium.
  (void)server.WaitForAnyLine({"Monitoring socket created", "Used BPF filter string", "failed"}, 3s, mark);
  std::this_thread::sleep_for(300ms);

  std::random_device rd;
  const uint32_t run = rd();
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(tx);
    close(rx);
    return r;
  }

  // Reader: every frame of this run, until the tap has been quiet a while.
  std::vector<uint8_t> seen;
  std::atomic<bool> sending{true};
  std::thread reader([&] {
    for (;;) {
      std::optional<tarmo_e2e::VtqFrame> f = client.ReadFrame(sending ? 2000ms : 1000ms);
      if (!f) {
        if (!sending) break;
        continue;
      }
      const int64_t seq = SequenceOf(*f, run);
      if (seq < 0) continue;
      if (static_cast<size_t>(seq) >= seen.size()) seen.resize(static_cast<size_t>(seq) + 1, 0);
      if (seen[static_cast<size_t>(seq)] < 255) ++seen[static_cast<size_t>(seq)];
    }
  });

  // A drain for the receiving socket keeps it from filling (the tap is before it anyway).
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    char buf[2048];
    while (draining) {
      if (recv(rx, buf, sizeof buf, MSG_DONTWAIT) < 0) std::this_thread::sleep_for(1ms);
    }
  });

  uint8_t payload[kPayload] = {};
  const uint32_t magicBe = htonl(kMagic), runBe = htonl(run);
  std::memcpy(payload, &magicBe, 4);
  std::memcpy(payload + 4, &runBe, 4);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t seq = 0;
  for (auto now = start; now < end; now = Clock::now()) {
    if (rate.PacketsPerSecond != 0) {
      const double due = std::chrono::duration<double>(now - start).count() * rate.PacketsPerSecond;
      if (static_cast<double>(seq) >= due) {
        std::this_thread::sleep_for(50us);
        continue;
      }
    }
    const uint32_t seqBe = htonl(static_cast<uint32_t>(seq));
    std::memcpy(payload + 8, &seqBe, 4);
    if (sendto(tx, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
        static_cast<ssize_t>(sizeof payload)) {
      ++seq;
    }
  }
  r.SendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.Sent = seq;
  sending = false;
  reader.join();
  draining = false;
  drain.join();
  close(tx);
  close(rx);

  for (size_t i = 0; i < seen.size() && i < r.Sent; ++i) {
    if (seen[i] > 0) ++r.Unique;
    if (seen[i] > 1) r.Duplicates += seen[i] - 1u;
  }
  r.Ok = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root (packet sockets and capture)\n");
    return 1;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::vector<std::string> media;
  for (int i = 2; i < argc; ++i) media.emplace_back(argv[i]);
  if (media.empty()) media = {"sockraw:lo", "pcap:lo"};

  tarmo_e2e::ServerProcess server;
  if (!server.Start()) {
    std::fprintf(stderr, "server did not start:\n%s", server.Transcript().c_str());
    return 1;
  }
  std::printf("UDP %zu-byte payload, 127.0.0.1 -> 127.0.0.1, %.1f s per run, one connection\n", kPayload, seconds);
  std::printf("%-12s %-7s %12s %14s %10s %8s %6s\n", "medium", "offered", "sent/s", "delivered/s", "lost", "loss%",
              "dups");
  for (const std::string& m : media) {
    for (const Rate& rate : kRates) {
      const Result r = RunOne(server, m, rate, seconds);
      if (!r.Ok) {
        std::printf("%-12s %-7s  (not run)\n", m.c_str(), rate.Name);
        continue;
      }
      const uint64_t lost = r.Sent - r.Unique;
      std::printf("%-12s %-7s %12.0f %14.0f %10llu %7.2f%% %6llu\n", m.c_str(), rate.Name,
                  static_cast<double>(r.Sent) / r.SendSeconds, static_cast<double>(r.Unique) / r.SendSeconds,
                  static_cast<unsigned long long>(lost),
                  r.Sent != 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(r.Sent) : 0.0,
                  static_cast<unsigned long long>(r.Duplicates));
      std::fflush(stdout);
    }
  }
  return 0;
}
