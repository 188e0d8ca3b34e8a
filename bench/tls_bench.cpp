// tls_bench.cpp -- a serial line served over TLS beside the same line served in clear, in one run: throughput, the server's CPU per MB, a quiet line's byte delay.
//
// Usage: bench_tls_bench [--server PATH] [MiB, default 8] [rounds, default 3]
// Each round starts the server afresh with its plain and its TLS listener (a
// CA made for the run) and, one after the other, taps a pseudo-terminal at
// full speed over the plain port, then over the TLS port, then sends single
// bytes on a quiet line (one every 10 ms) over each. Columns per round and
// transport: MB/s, the server's CPU seconds per MB, the median and 99th
// percentile of the delay from a quiet byte's write to its frame's arrival.
// The summary gives the medians over the rounds as TLS over plain: throughput
// (goal >= 0.7), CPU per MB (goal <= 1.5), and the median quiet-byte delay
// difference (goal <= 0.2 ms).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "e2e/ServerProcess.h"
#include "e2e/TlsClient.h"
#include "unit/TlsTestCa.h"

namespace {

using tarmo_e2e::Clock;
using namespace std::chrono_literals;

constexpr size_t kChunk = 256;
constexpr int kQuietBytes = 300;
constexpr auto kQuietGap = 10ms;


// One analyser connection, plain or inside TLS.
struct Analyser {
  bool Tls = false;
  tarmo_e2e::VtqClient Plain;
  tarmo_e2e::TlsVtqClient Secure;
  std::optional<tarmo_e2e::VtqFrame> Read(std::chrono::milliseconds t) {
    return Tls ? Secure.ReadFrame(t) : Plain.ReadFrame(t);
  }
  bool Closed() const { return Tls ? Secure.PeerClosed() : Plain.PeerClosed(); }
};

struct Figures {
  double MBps = 0;
  double CpuPerMB = 0;
  double QuietP50Us = 0;
  double QuietP99Us = 0;
  bool Ok = false;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

bool Connect(tarmo_e2e::ServerProcess& server, uint16_t tlsPort, const tarmo_tls_test::TestCa& ca, Analyser* a,
             const tarmo_bench::Pty& pty) {
  const std::string config = "srl:" + pty.Name + ",921600,8n1";
  const size_t mark = server.LineCount();
  bool ok = false;
  if (a->Tls) {
    ok = a->Secure.Connect(tlsPort, ca.Pem("good"), ca.Key("good"), ca.Pem("ca")) == ORBA_ST_OK &&
         a->Secure.Open(config);
  } else {
    ok = a->Plain.Open(server.Port(), config);
  }
  return ok && server.WaitForLine("Port \"/dev/" + pty.Name + "\" opened", 5s, mark) !=
                   tarmo_e2e::ServerProcess::kNotFound;
}

// The stream at full speed: bytes that arrived in order, and how long it took.
bool FullSpeed(const tarmo_bench::Pty& pty, Analyser* a, size_t bytes, pid_t server, Figures* f) {
  std::string stream(bytes, '\0');
  std::mt19937 rng(7);
  for (char& c : stream) c = static_cast<char>(rng());
  std::this_thread::sleep_for(200ms);
  const double cpuBefore = tarmo_bench::CpuSeconds(server);
  const int64_t start = tarmo_bench::NowNs();
  std::thread writer([&] {
    for (size_t off = 0; off < stream.size(); off += kChunk) {
      if (!pty.Write(stream.data() + off, std::min(kChunk, stream.size() - off))) return;
    }
  });
  size_t got = 0;
  bool inOrder = true;
  int64_t last = start;
  auto lastProgress = Clock::now();
  while (got < stream.size() && Clock::now() - lastProgress < 3s) {
    std::optional<tarmo_e2e::VtqFrame> fr = a->Read(100ms);
    if (!fr) {
      if (a->Closed()) break;
      continue;
    }
    if (!fr->IsData()) continue;
    const std::string d = fr->Data();
    inOrder = inOrder && got + d.size() <= stream.size() && stream.compare(got, d.size(), d) == 0;
    got += d.size();
    last = tarmo_bench::NowNs();
    lastProgress = Clock::now();
  }
  writer.join();
  const double cpu = tarmo_bench::CpuSeconds(server) - cpuBefore;
  const double secs = static_cast<double>(last - start) / 1e9;
  f->MBps = secs > 0 ? static_cast<double>(got) / secs / 1e6 : 0;
  f->CpuPerMB = got > 0 ? cpu / (static_cast<double>(got) / 1e6) : 0;
  return got == stream.size() && inOrder;
}

// Single bytes on a quiet line: the delay of each from its write to its frame.
bool Quiet(const tarmo_bench::Pty& pty, Analyser* a, Figures* f) {
  std::vector<double> delays;
  for (int i = 0; i < kQuietBytes; ++i) {
    std::this_thread::sleep_for(kQuietGap);
    const char b = static_cast<char>('a' + i % 26);
    const int64_t w = tarmo_bench::NowNs();
    if (!pty.Write(&b, 1)) return false;
    std::optional<tarmo_e2e::VtqFrame> fr;
    do {
      fr = a->Read(2s);
    } while (fr && !fr->IsData());
    if (!fr || fr->Data() != std::string(1, b)) return false;
    delays.push_back(static_cast<double>(tarmo_bench::NowNs() - w) / 1000.0);
  }
  f->QuietP50Us = Percentile(delays, 0.5);
  f->QuietP99Us = Percentile(delays, 0.99);
  return true;
}

bool Round(const std::string& serverPath, const tarmo_tls_test::TestCa& ca, size_t bytes, Figures out[2]) {
  tarmo_e2e::ServerProcess server;
  server.ProgramSet(serverPath);
  const uint16_t tlsPort = tarmo_e2e::FreeTcpPort();
  if (!server.StartWith({"--tls-port", std::to_string(tlsPort), "--tls-cert", ca.Pem("server"), "--tls-key",
                         ca.Key("server"), "--tls-ca", ca.Pem("ca")})) {
    std::fprintf(stderr, "server did not start\n%s", server.Transcript().c_str());
    return false;
  }
  for (int t = 0; t < 2; ++t) {
    tarmo_bench::Pty pty;
    Analyser a;
    a.Tls = t == 1;
    if (!pty.Open() || !Connect(server, tlsPort, ca, &a, pty)) {
      std::fprintf(stderr, "connection did not open\n%s", server.Transcript().c_str());
      return false;
    }
    out[t].Ok = FullSpeed(pty, &a, bytes, server.Pid(), &out[t]) && Quiet(pty, &a, &out[t]);
  }
  return true;
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<tarmo_bench::ServerBuild> builds = tarmo_bench::ServerBuildsTake(argc, argv);
  const size_t mib = argc > 1 ? std::max<size_t>(1, std::strtoul(argv[1], nullptr, 10)) : 8;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  signal(SIGPIPE, SIG_IGN);
  tarmo_tls_test::TestCa ca;
  if (const std::string failed = ca.Make(); !failed.empty()) {
    std::fprintf(stderr, "making the CA failed:\n%s", failed.c_str());
    return 2;
  }
  std::printf("tls_bench: %zu MiB at full speed, %d quiet bytes %lld ms apart, %d round(s)\n", mib, kQuietBytes,
              static_cast<long long>(kQuietGap.count()), rounds);
  std::printf("server: %s\nload average at start: %s\n", builds[0].Path.c_str(), tarmo_bench::LoadAverage().c_str());
  std::printf("%-6s %-6s %8s %9s %9s %9s %s\n", "round", "relay", "MB/s", "cpu s/MB", "quiet p50", "quiet p99",
              "(us)");
  std::vector<double> rate, cpu, delay;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    Figures f[2];
    if (!Round(builds[0].Path, ca, mib << 20, f)) return 2;
    for (int t = 0; t < 2; ++t) {
      std::printf("%-6d %-6s %8.2f %9.4f %9.0f %9.0f %s\n", r + 1, t == 0 ? "plain" : "tls", f[t].MBps,
                  f[t].CpuPerMB, f[t].QuietP50Us, f[t].QuietP99Us, f[t].Ok ? "" : "LOST OR CORRUPTED");
      ok = ok && f[t].Ok;
    }
    if (f[0].MBps > 0) rate.push_back(f[1].MBps / f[0].MBps);
    if (f[0].CpuPerMB > 0) cpu.push_back(f[1].CpuPerMB / f[0].CpuPerMB);
    delay.push_back((f[1].QuietP50Us - f[0].QuietP50Us) / 1000.0);
    std::fflush(stdout);
  }
  std::printf("TLS over plain (median of rounds): throughput %.2fx (goal >= 0.70), CPU per MB %.2fx (goal <= 1.50), "
              "quiet byte %+.3f ms (goal <= 0.200)\n",
              Median(rate), Median(cpu), Median(delay));
  std::printf("load average at end: %s\n", tarmo_bench::LoadAverage().c_str());
  return ok ? 0 : 1;
}
