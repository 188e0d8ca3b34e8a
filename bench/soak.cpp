// soak.cpp -- long run of the real server: analysers connect, stream, challenge and disconnect on every medium while its descriptors, threads and memory are sampled.
//
// Usage: bench_soak [--seconds N] (default 600)
// Serial lines are pseudo-terminals fed with counter lines: every byte offered
// must be delivered. As root, pcap:lo and sockraw:lo are tapped too, with UDP
// datagrams of this run sent over loop-back; their loss is reported with the
// counters the server logs when it closes a capture.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/FaultHelpers.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::Clock;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::StreamingWitness;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

// ---------------------------------------------------------------- figures

struct Range {
  // Both stay -1 until a reading is added, so a window that caught no sample prints as -1.
  long Min = -1;
  long Max = -1;
  // Drops negative readings, which is how EntriesIn and RssKiB report failure; without this a
  // failed read would pass for a minimum. Adding 5, -1 and 3 leaves Min 3 and Max 5.
  void Add(long v) {
    if (v < 0) return;
    Min = Min < 0 ? v : std::min(Min, v);
    Max = std::max(Max, v);
  }
};

// Serves both as the result of a single connection, with Connections at 1, and as the running
// total of a medium in gTally.
struct MediumTally {
  uint64_t Connections = 0;
  uint64_t Failed = 0;            // connections whose check failed
  uint64_t Offered = 0;           // bytes (serial) or datagrams (capture)
  uint64_t Delivered = 0;
  uint64_t ChallengesGood = 0;
  uint64_t ChallengesBad = 0;     // wrong or missing answers
  uint64_t KernelReceived = 0;    // capture: the counters of the close line
  uint64_t KernelDropped = 0;
  uint64_t InterfaceDropped = 0;
  std::vector<std::string> Problems;
};

// Guards gTally, which the worker threads fill through Record and the main thread reads for the
// report and the verdict.
std::mutex gTallyMutex;
std::map<std::string, MediumTally> gTally;

// Adds one connection's figures to its medium's total, creating the entry on first use. Two
// workers may share a medium, as the serial ones do when not run as root, so the whole addition
// happens under the lock.
void Record(const std::string& medium, const MediumTally& one) {
  std::lock_guard<std::mutex> lock(gTallyMutex);
  MediumTally& t = gTally[medium];
  t.Connections += one.Connections;
  t.Failed += one.Failed;
  t.Offered += one.Offered;
  t.Delivered += one.Delivered;
  t.ChallengesGood += one.ChallengesGood;
  t.ChallengesBad += one.ChallengesBad;
  t.KernelReceived += one.KernelReceived;
  t.KernelDropped += one.KernelDropped;
  t.InterfaceDropped += one.InterfaceDropped;
  for (const std::string& p : one.Problems) {
    // Keeps the first ten texts per medium so that a lasting fault cannot grow the report without
    // end; Failed still counts the later ones.
    if (t.Problems.size() < 10) t.Problems.push_back(p);
  }
}

// ---------------------------------------------------------------- sampling /proc

long EntriesIn(const std::string& dir) {
  // Returns -1 when the directory cannot be opened, for instance because the process is gone,
  // which keeps that case apart from an empty directory.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    // Leaves out "." and "..", so that /proc/PID/fd yields the open descriptors and /proc/PID/task
    // the threads.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Scans the status file for its VmRSS line and returns the resident memory in KiB, or -1 if the
// file or the line is not there.
long RssKiB(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

struct Sample {
  double At;  // seconds since the start
  long Fds, Threads, Rss;
};

// ---------------------------------------------------------------- serial worker

void SerialWorker(ServerProcess& server, int lines, Clock::time_point end, uint32_t seed) {
  // Runs one connection after another until the end time, each with a fresh witness. The time is
  // checked only between rounds and inside the streaming loop, so the last round may finish after
  // `end`.
  const std::string medium = lines == 1 ? "srl" : "dblsrl";
  std::mt19937 rng(seed);
  while (Clock::now() < end) {
    MediumTally one;
    one.Connections = 1;
    StreamingWitness w(lines);
    std::string why;
    // The last argument varies from 10 to 39 between rounds; the fixed seed makes the sequence of
    // random draws repeatable.
    bool ok = w.Start(server, &why, 10 + rng() % 30);
    if (ok) {
      // Stream for 1 to 4 s, with a challenge every half second.
      const auto until = Clock::now() + std::chrono::milliseconds(1000 + rng() % 3000);
      while (ok && Clock::now() < until) {
        std::this_thread::sleep_for(500ms);
        ok = w.Challenge(static_cast<uint32_t>(rng()));
        if (!ok) why = "challenge could not be sent";
      }
      // The orderly finish is tried only while all went well, so that `why` keeps the text of the
      // first failure.
      if (ok) ok = w.FinishAndClose(&why);
    }
    // Taken after failures too, so the bytes and answers of a broken round still enter the totals.
    const StreamingWitness::Result r = w.Snapshot();
    one.Offered = r.Written.size() + r.Written2.size();
    one.Delivered = r.Received.size() + r.Received2.size();
    one.ChallengesGood = r.AnswersGood;
    // Challenges still waiting for an answer at the end count as bad, just like wrong answers.
    one.ChallengesBad = r.AnswersBad + r.AnswersOwed;
    if (!ok) {
      one.Failed = 1;
      one.Problems.push_back(why);
    }
    Record(medium, one);
    // Slows the retries down, so that a server that refuses every connection is not hammered in a
    // tight loop.
    if (!ok) std::this_thread::sleep_for(1s);
  }
}

// ---------------------------------------------------------------- capture worker

constexpr char kMagic[] = "TARMOSOAK";

// Datagrams over loop-back to a socket that takes them in and never reads
// (nothing answers with ICMP), each with this run's magic, the worker and a
// sequence number.
class DatagramSender {
 public:
  // The sink is bound to port 0, which lets the kernel pick a free port; getsockname then reads
  // that port into to_ as the destination. Two senders can thus run side by side without agreeing
  // on a port.
  DatagramSender(uint32_t worker) : worker_(worker) {
    sink_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof to_;
    getsockname(sink_, reinterpret_cast<sockaddr*>(&to_), &len);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~DatagramSender() {
    // The thread must have ended before the sockets close, since it still sends on fd_.
    Stop();
    close(fd_);
    close(sink_);
  }
  void Start() {
    thread_ = std::thread([this] {
      char payload[128];
      while (!stop_) {
        // Only this thread writes sent_, so a plain load here and a store below are enough; the
        // atomic is for readers in other threads.
        const uint32_t seq = sent_;
        // The dots are mere padding: OwnSequence reads the four fields before them and ignores the
        // rest.
        const int n = std::snprintf(payload, sizeof payload, "%s %d %u %u %s", kMagic, static_cast<int>(getpid()),
                                    worker_, seq, "................................................");
        if (sendto(fd_, payload, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_) == n) {
          // The number moves on only after a complete send, so a failed one is tried again under
          // the same number. After Stop, Sent() is therefore the count of datagrams sent, numbered
          // 0 to Sent() - 1 without gaps.
          sent_ = seq + 1;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // May be called twice, as the worker and then the destructor do. The flag is not reset, so a
  // sender cannot be started again afterwards.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint32_t Sent() const { return sent_; }

 private:
  uint32_t worker_;
  int fd_ = -1;
  int sink_ = -1;
  sockaddr_in to_{};
  std::atomic<uint32_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The sequence number of one of this worker's datagrams in a captured packet, or -1.
long OwnSequence(const std::string& packet, uint32_t worker) {
  // Room for an Ethernet header (14 bytes), the shortest IPv4 header (20) and a UDP header (8);
  // this makes the fixed offsets read below valid.
  if (packet.size() < 14 + 20 + 8) return -1;
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data()) + 14;
  // Accepts only IP version 4 carrying protocol 17, which is UDP.
  if ((p[0] >> 4) != 4 || p[9] != 17) return -1;
  // The low four bits give the header length in 32-bit words: a first byte of 0x45 means 5 * 4 =
  // 20 bytes, so the payload starts at 14 + 20 + 8 = 42. With IP options the header is longer,
  // hence the second size check.
  const size_t ihl = 4u * (p[0] & 0x0F);
  if (packet.size() < 14 + ihl + 8) return -1;
  const std::string payload = packet.substr(14 + ihl + 8);
  int pid = 0;
  unsigned w = 0, seq = 0;
  char magic[16] = "";
  if (std::sscanf(payload.c_str(), "%15s %d %u %u", magic, &pid, &w, &seq) != 4) return -1;
  // Both capture workers listen on the same loop-back interface and see each other's datagrams, so
  // the worker number must match as well; the process id shuts out another soak running at the
  // same time.
  if (std::strcmp(magic, kMagic) != 0 || pid != static_cast<int>(getpid()) || w != worker) return -1;
  return static_cast<long>(seq);
}

// The counters of the close line "... statistics: R packets received, K dropped by the kernel, I dropped by the interface".
bool StatisticsParse(const std::string& line, uint64_t* received, uint64_t* kernel, uint64_t* iface) {
  // Writes the outputs only when all three numbers were read. For example "statistics: 120 packets
  // received, 3 dropped by the kernel, 0 dropped by the interface" gives 120, 3 and 0.
  const size_t at = line.find("statistics: ");
  unsigned long long r = 0, k = 0, i = 0;
  if (at == std::string::npos ||
      std::sscanf(line.c_str() + at, "statistics: %llu packets received, %llu dropped by the kernel, %llu dropped",
                  &r, &k, &i) != 3) {
    return false;
  }
  *received = r;
  *kernel = k;
  *iface = i;
  return true;
}

// Each round opens a capture, sends numbered datagrams and challenges while a reader thread ticks
// off what comes back, then half-closes the connection and waits for the server to close its side.
// `worker` seeds the random numbers and also marks the datagrams.
void CaptureWorker(ServerProcess& server, const std::string& medium, Clock::time_point end, uint32_t worker) {
  const bool pcap = medium == "pcap";
  const std::string config = pcap ? "pcap:lo" : "sockraw:lo";
  const std::string openedText = pcap ? "Pcap device \"lo\" opened and configured" : "Monitoring socket created";
  std::mt19937 rng(worker);
  while (Clock::now() < end) {
    MediumTally one;
    one.Connections = 1;
    // Sets Failed rather than counting it up: a connection that breaks several checks is one
    // failed connection with several problem texts. Only this thread may call it, as it takes no
    // lock.
    auto fail = [&](const std::string& why) {
      one.Failed = 1;
      one.Problems.push_back(why);
    };
    // Noted before connecting, so that the wait below neither misses a line logged at once nor
    // takes one from an earlier round.
    const size_t mark = server.LineCount();
    VtqClient client;
    VtqFrame refusal;
    if (!client.Open(server.Port(), config, &refusal)) {
      fail("not served: \"" + refusal.NackText() + "\"");
      Record(medium, one);
      std::this_thread::sleep_for(1s);
      continue;
    }
    if (server.WaitForLine(openedText, 5s, mark) == ServerProcess::kNotFound) fail("capture not opened");

    // Reader: our datagrams by sequence number; answers against the challenges.
    std::vector<bool> seen;
    // Expected answers in the order their challenges went out; the reader compares each answer
    // with the front one.
    std::deque<std::array<uint8_t, tarmo_e2e::kAnswerSize>> owed;
    // Guards seen, owed and other between the two threads. The two challenge counts are touched by
    // the reader alone until it is joined.
    std::mutex m;
    std::atomic<bool> stopReading{false};
    std::atomic<bool> readerDone{false};
    std::string other;
    std::thread reader([&] {
      while (!stopReading) {
        // The short timeout lets the loop look at stopReading again even when the server sends
        // nothing.
        std::optional<VtqFrame> f = client.ReadFrame(50ms);
        if (!f) {
          if (client.PeerClosed() || client.SawGarbage()) break;
          continue;
        }
        std::lock_guard<std::mutex> lock(m);
        if (f->IsData() && f->Kind() == 2) {
          const long seq = OwnSequence(f->Data(), worker);
          if (seq >= 0) {
            // Grows the list up to the number just seen and leaves skipped ones false, so losses
            // stay visible as gaps. A datagram captured twice sets the same flag and counts once.
            if (static_cast<size_t>(seq) >= seen.size()) seen.resize(static_cast<size_t>(seq) + 1, false);
            seen[static_cast<size_t>(seq)] = true;
          }
        } else if (f->IsAnswer() && !owed.empty()) {
          const bool good = std::equal(owed.front().begin(), owed.front().end(), f->Payload.begin());
          // Removed whether the answer was right or wrong, otherwise every later answer would be
          // compared with the wrong challenge.
          owed.pop_front();
          (good ? one.ChallengesGood : one.ChallengesBad) += 1;
        } else if (other.empty()) {
          // Only the first unexpected frame is kept. An answer that arrives while none is owed
          // ends up here too.
          other = f->IsNack() ? "NACK \"" + f->NackText() + "\"" : "function " + std::to_string(f->Function);
        }
      }
      readerDone = true;
    });

    DatagramSender sender(worker);
    sender.Start();
    const auto until = Clock::now() + std::chrono::milliseconds(2000 + rng() % 3000);
    while (Clock::now() < until) {
      std::this_thread::sleep_for(500ms);
      std::array<uint8_t, tarmo_e2e::kChallengeSize> c{};
      for (uint8_t& b : c) b = static_cast<uint8_t>(rng());
      {
        std::lock_guard<std::mutex> lock(m);
        // Queued before the challenge is sent; the other way round, a quick answer could reach the
        // reader while nothing is owed and be reported as a stray frame.
        owed.push_back(tarmo_e2e::ExpectedAnswer(c));
      }
      if (!client.Send(tarmo_e2e::ChallengeFrame(c))) fail("challenge could not be sent");
    }
    sender.Stop();
    std::this_thread::sleep_for(300ms);  // the last datagrams reach the analyser
    const size_t closeMark = server.LineCount();
    // Closes only the sending direction: the server sees the end of the connection, while the
    // reader can still take frames until the server closes its side.
    shutdown(client.Fd(), SHUT_WR);
    const auto closeBy = Clock::now() + 10s;
    while (!readerDone && Clock::now() < closeBy) std::this_thread::sleep_for(20ms);
    // Ends the reader if the server has not closed within the 10 s; after a normal close it has
    // already left its loop. The join must come before the client and the shared variables go out
    // of scope.
    stopReading = true;
    reader.join();
    if (!client.PeerClosed()) fail("the server did not close the connection");

    std::lock_guard<std::mutex> lock(m);
    one.Offered = sender.Sent();
    // Counts distinct sequence numbers, so this cannot exceed the datagrams sent.
    one.Delivered = static_cast<uint64_t>(std::count(seen.begin(), seen.end(), true));
    one.ChallengesBad += owed.size();
    if (!other.empty()) fail("a frame other than data: " + other);
    if (pcap) {
      const size_t at = server.WaitForLine("TARMOPcapClose(): Pcap device \"lo\" statistics:", 5s, closeMark);
      // The order matters: a line is fetched and parsed only once its index is known to be valid.
      if (at == ServerProcess::kNotFound ||
          !StatisticsParse(server.Line(at), &one.KernelReceived, &one.KernelDropped, &one.InterfaceDropped)) {
        fail("no statistics line at close");
      }
    }
    Record(medium, one);
  }
}

// ---------------------------------------------------------------- report

void PrintTally() {
  std::lock_guard<std::mutex> lock(gTallyMutex);
  for (const auto& [medium, t] : gTally) {
    const bool serial = medium == "srl" || medium == "dblsrl";
    std::printf("  %-8s connections %" PRIu64 " (failed %" PRIu64 "), %s offered %" PRIu64 ", delivered %" PRIu64
                " (%.4f%%), challenges answered %" PRIu64 ", wrong or missing %" PRIu64 "\n",
                medium.c_str(), t.Connections, t.Failed, serial ? "bytes" : "datagrams", t.Offered, t.Delivered,
                t.Offered ? 100.0 * static_cast<double>(t.Delivered) / static_cast<double>(t.Offered) : 0.0,
                t.ChallengesGood, t.ChallengesBad);
    if (medium == "pcap") {
      std::printf("           libpcap at close: %" PRIu64 " packets received, %" PRIu64 " dropped by the kernel, %" PRIu64
                  " dropped by the interface\n",
                  t.KernelReceived, t.KernelDropped, t.InterfaceDropped);
    }
    for (const std::string& p : t.Problems) std::printf("           problem: %s\n", p.c_str());
  }
}

}  // namespace

// Exit status: 0 for a clean run, 1 if the server did not start or a check failed, 2 for wrong
// arguments.
int main(int argc, char** argv) {
  long seconds = 600;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  // Also catches text that is not a number, which strtol turns into 0.
  if (seconds < 1) seconds = 1;

  ServerProcess server;
  if (!server.Start()) {
    std::fprintf(stderr, "soak: the server did not start\n%s", server.Transcript().c_str());
    return 1;
  }
  const pid_t pid = server.Pid();
  const bool root = geteuid() == 0;
  // Log lines before this index belong to the start-up and are left out of the error count.
  const size_t startLines = server.LineCount();
  std::printf("soak: server pid %d on port %u for %ld s; media: srl, dblsrl%s\n", static_cast<int>(pid),
              server.Port(), seconds, root ? ", pcap:lo, sockraw:lo" : " (not root: no capture)");
  std::fflush(stdout);

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  workers.emplace_back(SerialWorker, std::ref(server), 1, end, 1u);
  workers.emplace_back(SerialWorker, std::ref(server), 2, end, 2u);
  if (root) {
    workers.emplace_back(CaptureWorker, std::ref(server), "pcap", end, 3u);
    workers.emplace_back(CaptureWorker, std::ref(server), "sockraw", end, 4u);
  } else {
    // Without root two more serial workers take the place of the captures, so four connections run
    // at a time either way.
    workers.emplace_back(SerialWorker, std::ref(server), 1, end, 3u);
    workers.emplace_back(SerialWorker, std::ref(server), 2, end, 4u);
  }

  // One sample a second; the first 10 s are the warm-up (every medium has
  // connected once), the rest must stay level.
  std::vector<Sample> samples;
  const std::string proc = "/proc/" + std::to_string(pid);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    samples.push_back({at, EntriesIn(proc + "/fd"), EntriesIn(proc + "/task"), RssKiB(pid)});
    if (samples.size() % 60 == 0) {
      const Sample& s = samples.back();
      std::printf("soak: %4.0f s  fds %ld  threads %ld  rss %ld KiB\n", s.At, s.Fds, s.Threads, s.Rss);
      std::fflush(stdout);
    }
  }
  // Workers finish their current round first; they hold a reference to the server, so they must
  // end before it does.
  for (std::thread& t : workers) t.join();
  // Gives the server time to release the last connections. The sample that follows shows it idle,
  // so descriptors or threads left behind stand out.
  std::this_thread::sleep_for(1s);
  const double at = std::chrono::duration<double>(Clock::now() - start).count();
  samples.push_back({at, EntriesIn(proc + "/fd"), EntriesIn(proc + "/task"), RssKiB(pid)});

  Range fds, threads, rss, fdsLate, threadsLate, rssLate, rssEarly;
  for (const Sample& s : samples) {
    fds.Add(s.Fds);
    threads.Add(s.Threads);
    rss.Add(s.Rss);
    // The minute after the warm-up, as a baseline for the last minute: resident memory that climbs
    // from one to the other hints at a leak.
    if (s.At >= 10 && s.At < 70) rssEarly.Add(s.Rss);
    // For 600 s this covers everything from 540 s on, including the idle sample after the run. In
    // runs of a minute or less it covers all samples.
    if (s.At >= static_cast<double>(seconds) - 60) {
      fdsLate.Add(s.Fds);
      threadsLate.Add(s.Threads);
      rssLate.Add(s.Rss);
    }
  }
  const Sample& last = samples.back();
  std::printf("\nsoak: %ld s, %zu samples\n", seconds, samples.size());
  std::printf("  open fds      min %ld  max %ld  (last minute %ld..%ld, after the run %ld)\n", fds.Min, fds.Max,
              fdsLate.Min, fdsLate.Max, last.Fds);
  std::printf("  threads       min %ld  max %ld  (last minute %ld..%ld, after the run %ld)\n", threads.Min,
              threads.Max, threadsLate.Min, threadsLate.Max, last.Threads);
  std::printf("  rss KiB       min %ld  max %ld  (second minute %ld..%ld, last minute %ld..%ld, after the run %ld)\n",
              rss.Min, rss.Max, rssEarly.Min, rssEarly.Max, rssLate.Min, rssLate.Max, last.Rss);
  PrintTally();
  const size_t errors = server.CountLines("-*ERROR*", startLines);
  std::printf("  server ERROR lines after start-up: %zu\n", errors);
  std::map<std::string, size_t> kinds;
  const std::vector<std::string> lines = server.Lines();
  for (size_t i = startLines; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const size_t e = l.find("-*ERROR*");
    // Groups errors by up to 70 characters of the text after the marker, so messages that differ
    // only further on share one count.
    if (e != std::string::npos) ++kinds[l.substr(e + 9, 70)];
  }
  for (const auto& [text, count] : kinds) std::printf("    %5zu x %s\n", count, text.c_str());

  // Any failed connection or bad challenge spoils the verdict, and so does a serial byte count
  // that does not match. Lost datagrams and server ERROR lines are printed but do not change it.
  bool clean = true;
  {
    std::lock_guard<std::mutex> lock(gTallyMutex);
    for (const auto& [medium, t] : gTally) {
      const bool serial = medium == "srl" || medium == "dblsrl";
      clean = clean && t.Failed == 0 && t.ChallengesBad == 0 && (!serial || t.Delivered == t.Offered);
    }
  }
  std::printf("soak: %s\n", clean ? "clean" : "PROBLEMS (see above)");
  return clean ? 0 : 1;
}
