// serial_bench.cpp -- throughput, loss and write-to-frame delay of serial taps over pseudo-terminals.
//
// Usage: bench_serial_bench [MiB per connection, default 8]
// Starts the real server, opens one and then four connections, each tapping its
// own pseudo-terminal, writes a pseudo-random stream into every terminal as fast
// as it takes it, and checks what arrives in data frames byte by byte. A third
// run writes at a steady 115200 baud pace, where the delay is not queueing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServerProcess.h"

namespace {

using tarmo_e2e::Clock;
using namespace std::chrono_literals;

constexpr size_t kChunk = 256;  // write size; the delay is measured per chunk

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Only the master is held: the server refuses a line another process has open.
struct Pty {
  int Master = -1;
  std::string Name;  // pts/N
  bool Open() {
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return false;
    char name[64];
    if (ptsname_r(Master, name, sizeof name) != 0) return false;
    Name = std::string(name).substr(5);
    return true;
  }
  ~Pty() {
    if (Master >= 0) close(Master);
  }
};

struct Line {
  Pty Terminal;
  tarmo_e2e::VtqClient Client;
  std::string Stream;                          // what is written
  std::vector<std::atomic<int64_t>> WriteNs;   // per chunk: time before its write
  std::vector<double> DelaysUs;                // per chunk: write to frame arrival
  size_t Received = 0;
  size_t Frames = 0;
  bool Mismatch = false;
  int64_t LastFrameNs = 0;
};

struct Result {
  double Seconds = 0;
  size_t Bytes = 0;
  size_t Lost = 0;
  size_t Frames = 0;
  bool Mismatch = false;
  std::vector<double> DelaysUs;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void Writer(Line* line, int64_t paceNsPerChunk) {
  const int64_t start = NowNs();
  for (size_t off = 0, k = 0; off < line->Stream.size(); off += kChunk, ++k) {
    if (paceNsPerChunk > 0) {
      const int64_t due = start + static_cast<int64_t>(k) * paceNsPerChunk;
      while (NowNs() < due) std::this_thread::sleep_for(std::chrono::nanoseconds(due - NowNs()));
    }
    const size_t n = std::min(kChunk, line->Stream.size() - off);
    line->WriteNs[k].store(NowNs(), std::memory_order_release);
    size_t done = 0;
    while (done < n) {
      const ssize_t w = write(line->Terminal.Master, line->Stream.data() + off + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }
}

void Reader(Line* line, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (line->Received < line->Stream.size() && Clock::now() < deadline) {
    std::optional<tarmo_e2e::VtqFrame> f = line->Client.ReadFrame(500ms);
    if (!f) {
      if (line->Client.PeerClosed()) break;
      continue;
    }
    if (!f->IsData()) continue;
    const int64_t now = NowNs();
    const std::string data = f->Data();
    ++line->Frames;
    for (size_t i = 0; i < data.size(); ++i) {
      const size_t at = line->Received + i;
      if (at >= line->Stream.size() || data[i] != line->Stream[at]) {
        line->Mismatch = true;
        break;
      }
      if (at % kChunk == 0) {
        const int64_t w = line->WriteNs[at / kChunk].load(std::memory_order_acquire);
        line->DelaysUs.push_back(static_cast<double>(now - w) / 1000.0);
      }
    }
    line->Received += data.size();
    line->LastFrameNs = now;
  }
}

bool Run(int connections, size_t bytesPerLine, int64_t paceNsPerChunk, Result* out) {
  tarmo_e2e::ServerProcess server;
  if (!server.Start()) {
    std::fprintf(stderr, "server did not start\n%s", server.Transcript().c_str());
    return false;
  }
  std::vector<std::unique_ptr<Line>> lines;
  std::mt19937 rng(static_cast<unsigned>(connections * 7919 + static_cast<int>(paceNsPerChunk % 1000)));
  for (int i = 0; i < connections; ++i) {
    auto line = std::make_unique<Line>();
    if (!line->Terminal.Open()) return false;
    line->Stream.resize(bytesPerLine);
    for (char& c : line->Stream) c = static_cast<char>(rng());
    line->WriteNs = std::vector<std::atomic<int64_t>>((bytesPerLine + kChunk - 1) / kChunk);
    const size_t mark = server.LineCount();
    if (!line->Client.Open(server.Port(), "srl:" + line->Terminal.Name + ",921600,8n1") ||
        server.WaitForLine("Port \"/dev/" + line->Terminal.Name + "\" opened", 5s, mark) ==
            tarmo_e2e::ServerProcess::kNotFound) {
      std::fprintf(stderr, "connection %d did not open\n%s", i, server.Transcript().c_str());
      return false;
    }
    lines.push_back(std::move(line));
  }

  const int64_t start = NowNs();
  std::vector<std::thread> threads;
  for (auto& l : lines) {
    threads.emplace_back(Reader, l.get(), std::chrono::seconds(120));
    threads.emplace_back(Writer, l.get(), paceNsPerChunk);
  }
  for (std::thread& t : threads) t.join();

  int64_t end = start;
  *out = Result{};
  for (auto& l : lines) {
    end = std::max(end, l->LastFrameNs);
    out->Bytes += std::min(l->Received, l->Stream.size());
    out->Lost += l->Stream.size() - std::min(l->Received, l->Stream.size());
    out->Frames += l->Frames;
    out->Mismatch = out->Mismatch || l->Mismatch;
    out->DelaysUs.insert(out->DelaysUs.end(), l->DelaysUs.begin(), l->DelaysUs.end());
  }
  out->Seconds = static_cast<double>(end - start) / 1e9;
  return true;
}

void Report(const char* what, int connections, Result& r) {
  const double p50 = Percentile(r.DelaysUs, 0.50);
  const double p99 = Percentile(r.DelaysUs, 0.99);
  std::printf("%-12s connections=%d bytes=%zu frames=%zu time=%.3fs rate=%.2f MB/s (%.2f MB/s per line) "
              "lost=%zu %s delay p50=%.0fus p99=%.0fus\n",
              what, connections, r.Bytes, r.Frames, r.Seconds, static_cast<double>(r.Bytes) / r.Seconds / 1e6,
              static_cast<double>(r.Bytes) / r.Seconds / 1e6 / connections, r.Lost,
              r.Mismatch ? "CORRUPTED" : "in-order", p50, p99);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 8;
  const size_t bytes = std::max<size_t>(1, mib) << 20;
  bool ok = true;
  for (int connections : {1, 4}) {
    Result r;
    if (!Run(connections, bytes, 0, &r)) return 2;
    Report("full-speed", connections, r);
    ok = ok && r.Lost == 0 && !r.Mismatch;
  }
  // 115200 baud carries 11,520 bytes/s: one 256-byte chunk every 22.2 ms.
  Result paced;
  if (!Run(1, 256 * 200, 22222222, &paced)) return 2;
  Report("115200-paced", 1, paced);
  ok = ok && paced.Lost == 0 && !paced.Mismatch;
  return ok ? 0 : 1;
}
