// FaultHelpers.h -- fault tests: a witness analyser that streams a counter from its own pseudo-terminal, and misbehaving clients.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"

namespace tarmo_e2e {

// Counter lines "0000000000\n", "0000000001\n", ...: any lost, doubled or
// reordered byte shows as a mismatch, whatever its position.
inline std::string CounterLines(uint64_t first, uint64_t count) {
  std::string out;
  out.reserve(count * 11);
  char line[24];
  for (uint64_t i = first; i < first + count; ++i) {
    std::snprintf(line, sizeof line, "%010llu\n", static_cast<unsigned long long>(i));
    out += line;
  }
  return out;
}

// Where got first differs from written, for a failure message.
inline std::string FirstDifference(const std::string& got, const std::string& written) {
  size_t i = 0;
  while (i < got.size() && i < written.size() && got[i] == written[i]) ++i;
  if (i == got.size() && i == written.size()) return "none";
  return "at byte " + std::to_string(i) + " of " + std::to_string(got.size()) + " received / " +
         std::to_string(written.size()) + " written: got \"" + got.substr(i, 22) + "\", written \"" +
         written.substr(i, 22) + "\"";
}

// An analyser tapping its own pseudo-terminal while a writer thread feeds the
// line with counter lines and a reader thread collects the data frames. It
// proves that one connection keeps being served while another one fails.
class StreamingWitness {
 public:
  StreamingWitness() = default;
  StreamingWitness(const StreamingWitness&) = delete;
  StreamingWitness& operator=(const StreamingWitness&) = delete;
  ~StreamingWitness() { Stop(); }

  // Connects and is served (ACK, date/time); nothing streams yet.
  bool Open(ServerProcess& server, std::string* why) {
    if (!pty_.Ok()) {
      *why = "no pseudo-terminal";
      return false;
    }
    VtqFrame refusal;
    if (!client_.Open(server.Port(), "srl:" + pty_.Name() + ",115200,8n1", &refusal)) {
      *why = "not served: \"" + refusal.NackText() + "\"";
      return false;
    }
    return true;
  }

  // Waits until the server has the line open (a log line from `mark` on: pty
  // names are reused), then starts streaming. linesPerWrite sets the pace:
  // one write every 2 ms.
  bool BeginStreaming(ServerProcess& server, size_t mark, std::string* why, size_t linesPerWrite = 20) {
    if (server.WaitForLine("Port \"" + pty_.Path() + "\" opened with", std::chrono::seconds(5), mark) ==
        ServerProcess::kNotFound) {
      *why = "line " + pty_.Path() + " not opened";
      return false;
    }
    linesPerWrite_ = linesPerWrite;
    const int flags = fcntl(pty_.Master(), F_GETFL);
    if (flags < 0 || fcntl(pty_.Master(), F_SETFL, flags | O_NONBLOCK) != 0) {
      *why = "line cannot be made non-blocking";
      return false;
    }
    reader_ = std::thread([this] { ReadLoop(); });
    writer_ = std::thread([this] { WriteLoop(); });
    return true;
  }

  bool Start(ServerProcess& server, std::string* why, size_t linesPerWrite = 20) {
    const size_t mark = server.LineCount();
    return Open(server, why) && BeginStreaming(server, mark, why, linesPerWrite);
  }

  // What happened on the connection so far.
  struct Result {
    bool Ended = false;       // the server closed the connection
    std::string Other;        // the first frame that was not data, e.g. NACK "..."
    std::string Received;
    std::string Written;
  };
  Result Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Result{ended_, other_, received_, written_};
  }

  // Waits until the server has closed the connection. Reads the frames itself
  // when the connection does not stream.
  bool WaitEnded(std::chrono::milliseconds timeout) {
    if (!reader_.joinable()) {
      std::vector<VtqFrame> frames;
      const bool closed = client_.WaitClosed(timeout, &frames);
      std::lock_guard<std::mutex> lock(mutex_);
      for (const VtqFrame& f : frames) Note(f);
      ended_ = ended_ || closed;
      return ended_;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

  // Whether the server closed the connection within `timeout`; only for a
  // connection that does not stream.
  bool EndedWithin(std::chrono::milliseconds timeout) {
    std::optional<VtqFrame> f = client_.ReadFrame(timeout);
    std::lock_guard<std::mutex> lock(mutex_);
    if (f) Note(*f);
    if (client_.PeerClosed()) ended_ = true;
    return ended_;
  }

  // The writer closes the line's master side after its next write, while
  // data flows: the server sees the line hang up.
  void HangUpWhileStreaming() { hangUp_ = true; }

  size_t Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }

  // Waits until more than `count` bytes have arrived.
  bool WaitReceivedMoreThan(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() > count || ended_; }) &&
           received_.size() > count;
  }

  // Stops writing, waits for the rest to arrive, and checks that everything
  // written came, in order, on a connection that stayed up.
  ::testing::AssertionResult Finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    StopWriter();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, timeout, [&] { return received_.size() >= written_.size() || ended_; });
    }
    StopReader();
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return ::testing::AssertionFailure() << "witness connection ended: " << endReason_;
    if (!other_.empty()) return ::testing::AssertionFailure() << "witness got a frame other than data: " << other_;
    if (received_ != written_) {
      return ::testing::AssertionFailure() << "witness stream has a gap " << FirstDifference(received_, written_);
    }
    if (written_.empty()) return ::testing::AssertionFailure() << "witness wrote nothing";
    return ::testing::AssertionSuccess() << written_.size() << " bytes";
  }

  void Stop() {
    StopWriter();
    StopReader();
  }

  const Pty& Line() const { return pty_; }

 private:
  void WriteLoop() {
    uint64_t next = 0;
    while (!stopWriting_) {
      const std::string chunk = CounterLines(next, linesPerWrite_);
      next += linesPerWrite_;
      // The line may be full for a while; the write then waits for the
      // server, but never past a stop: a line nobody reads stays full.
      const size_t done = WriteSome(chunk);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        written_.append(chunk, 0, done);
      }
      if (done < chunk.size()) break;
      if (hangUp_) {
        pty_.CloseMaster();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Writes chunk to the master, waiting while the line is full; stops early
  // when told to stop. Returns the count written.
  size_t WriteSome(const std::string& chunk) {
    size_t done = 0;
    while (done < chunk.size() && !stopWriting_) {
      const ssize_t n = write(pty_.Master(), chunk.data() + done, chunk.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) break;
      pollfd p{pty_.Master(), POLLOUT, 0};
      (void)poll(&p, 1, 50);
    }
    return done;
  }

  // Caller holds mutex_.
  void Note(const VtqFrame& f) {
    if (f.IsData() && f.Channel() == 0x80 && f.Kind() == 0) {
      received_ += f.Data();
    } else if (other_.empty()) {
      other_ = f.IsNack() ? "NACK \"" + f.NackText() + "\"" : "function " + std::to_string(f.Function);
    }
  }

  void ReadLoop() {
    while (!stopReading_) {
      std::optional<VtqFrame> f = client_.ReadFrame(std::chrono::milliseconds(50));
      std::lock_guard<std::mutex> lock(mutex_);
      if (f) {
        Note(*f);
        cv_.notify_all();
      } else if (client_.PeerClosed() || client_.SawGarbage()) {
        ended_ = true;
        endReason_ = client_.SawGarbage() ? "bytes that are not a frame" : "closed by the server";
        cv_.notify_all();
        return;
      }
    }
  }

  void StopWriter() {
    stopWriting_ = true;
    if (writer_.joinable()) writer_.join();
  }
  void StopReader() {
    stopReading_ = true;
    if (reader_.joinable()) reader_.join();
  }

  Pty pty_;
  VtqClient client_;
  size_t linesPerWrite_ = 20;
  std::thread writer_;
  std::thread reader_;
  std::atomic<bool> stopWriting_{false};
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> hangUp_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string written_;
  std::string received_;
  std::string other_;
  bool ended_ = false;
  std::string endReason_;
};

// Closes a connection abortively: the server sees a reset instead of an end of stream.
inline void ResetConnection(VtqClient& client) {
  const linger abort{1, 0};
  setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.Close();
}

// The half of a challenge frame: the start byte, its length field and ten of its 34 bytes.
inline std::vector<uint8_t> HalfChallengeFrame() {
  std::vector<uint8_t> f{0x68, 0x22, 0x83};
  for (uint8_t i = 0; i < 10; ++i) f.push_back(i);
  return f;
}

}  // namespace tarmo_e2e
