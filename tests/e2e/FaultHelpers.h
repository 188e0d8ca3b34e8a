// FaultHelpers.h -- fault tests and soak: an analyser that streams counters from its own pseudo-terminal(s), misbehaving clients, the closing lines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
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

// An analyser tapping its own pseudo-terminal (or a pair of them, "dblsrl:")
// while a writer thread feeds each line with counter lines and a reader
// thread collects the data frames and checks challenge answers. It proves
// that its connection is served completely while others fail around it.
class StreamingWitness {
 public:
  static constexpr int kMaxLines = 2;

  explicit StreamingWitness(int lines = 1) : lineCount_(lines < 1 ? 1 : lines > kMaxLines ? kMaxLines : lines) {
    for (int i = 0; i < lineCount_; ++i) ptys_[i] = std::make_unique<Pty>();
  }
  StreamingWitness(const StreamingWitness&) = delete;
  StreamingWitness& operator=(const StreamingWitness&) = delete;
  ~StreamingWitness() { Stop(); }

  std::string Config() const {
    if (lineCount_ == 1) return "srl:" + ptys_[0]->Name() + ",115200,8n1";
    return "dblsrl:" + ptys_[0]->Name() + ",115200,8n1;" + ptys_[1]->Name() + ",115200,8n1";
  }

  // Connects and is served (ACK, date/time); nothing streams yet.
  bool Open(ServerProcess& server, std::string* why) {
    for (int i = 0; i < lineCount_; ++i) {
      if (!ptys_[i]->Ok()) {
        *why = "no pseudo-terminal";
        return false;
      }
    }
    VtqFrame refusal;
    if (!client_.Open(server.Port(), Config(), &refusal)) {
      *why = "not served: \"" + refusal.NackText() + "\"";
      return false;
    }
    return true;
  }

  // Waits until the server has the lines open (log lines from `mark` on: pty
  // names are reused), then starts streaming. linesPerWrite sets the pace:
  // one write per line every 2 ms.
  bool BeginStreaming(ServerProcess& server, size_t mark, std::string* why, size_t linesPerWrite = 20) {
    for (int i = 0; i < lineCount_; ++i) {
      if (server.WaitForLine("Port \"" + ptys_[i]->Path() + "\" opened with", std::chrono::seconds(5), mark) ==
          ServerProcess::kNotFound) {
        *why = "line " + ptys_[i]->Path() + " not opened";
        return false;
      }
      const int flags = fcntl(ptys_[i]->Master(), F_GETFL);
      if (flags < 0 || fcntl(ptys_[i]->Master(), F_SETFL, flags | O_NONBLOCK) != 0) {
        *why = "line cannot be made non-blocking";
        return false;
      }
    }
    linesPerWrite_ = linesPerWrite;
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
    std::string Other;        // the first frame that was neither data nor an expected answer
    std::string Received;     // first line
    std::string Written;
    std::string Received2;    // second line of a pair
    std::string Written2;
    uint32_t AnswersGood = 0;
    uint32_t AnswersBad = 0;
    size_t AnswersOwed = 0;   // challenges not answered yet
  };
  Result Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Result{ended_,      other_,       received_[0], written_[0],           received_[1],
                  written_[1], answersGood_, answersBad_,  expectedAnswers_.size()};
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

  // The writer closes the first line's master side after its next write,
  // while data flows: the server sees the line hang up.
  void HangUpWhileStreaming() { hangUp_ = true; }

  // Sends an authentication challenge made from seed; the reader checks the answer.
  bool Challenge(uint32_t seed) {
    std::array<uint8_t, kChallengeSize> c{};
    for (size_t i = 0; i < c.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      c[i] = static_cast<uint8_t>(seed >> 16);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      expectedAnswers_.push_back(ExpectedAnswer(c));
    }
    return client_.Send(ChallengeFrame(c));
  }

  size_t Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_[0].size() + received_[1].size();
  }

  // Waits until more than `count` bytes have arrived.
  bool WaitReceivedMoreThan(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto more = [&] { return received_[0].size() + received_[1].size() > count; };
    cv_.wait_for(lock, timeout, [&] { return more() || ended_; });
    return more();
  }

  // Stops writing, waits for the rest and the owed answers to arrive, and
  // checks that everything written came, in order, on a connection that
  // stayed up. False with the reason in *why otherwise.
  bool Finish(std::string* why, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    StopWriter();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, timeout, [&] { return AllArrived() || ended_; });
    }
    StopReader();
    std::lock_guard<std::mutex> lock(mutex_);
    return Verdict(why);
  }

  // Finish, then the client closes its sending side and reads on until the
  // server has closed the connection: an orderly end in which nothing that
  // was written to the lines may go missing.
  bool FinishAndClose(std::string* why, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    StopWriter();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, timeout, [&] { return AllArrived() || ended_; });
    }
    shutdown(client_.Fd(), SHUT_WR);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, timeout, [&] { return ended_; });
    }
    StopReader();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) {
      *why = "the server did not close the connection";
      return false;
    }
    ended_ = false;  // the end was asked for
    return Verdict(why);
  }

  void Stop() {
    StopWriter();
    StopReader();
  }

  const Pty& Line(int i = 0) const { return *ptys_[i]; }

 private:
  // Caller holds mutex_.
  bool AllArrived() const {
    for (int i = 0; i < lineCount_; ++i) {
      if (received_[i].size() < written_[i].size()) return false;
    }
    return expectedAnswers_.empty();
  }

  // Caller holds mutex_.
  bool Verdict(std::string* why) const {
    if (ended_) {
      *why = "connection ended: " + endReason_;
      return false;
    }
    if (!other_.empty()) {
      *why = "a frame other than data: " + other_;
      return false;
    }
    for (int i = 0; i < lineCount_; ++i) {
      if (received_[i] != written_[i]) {
        *why = "line " + std::to_string(i) + " stream has a gap " + FirstDifference(received_[i], written_[i]);
        return false;
      }
      if (written_[i].empty()) {
        *why = "nothing written";
        return false;
      }
    }
    if (answersBad_ != 0 || !expectedAnswers_.empty()) {
      *why = std::to_string(answersBad_) + " wrong answers, " + std::to_string(expectedAnswers_.size()) +
             " challenges unanswered";
      return false;
    }
    return true;
  }

  void WriteLoop() {
    uint64_t next = 0;
    while (!stopWriting_) {
      for (int i = 0; i < lineCount_ && !stopWriting_; ++i) {
        // Each line its own numbers, so data on the wrong channel shows.
        const std::string chunk = CounterLines(next + static_cast<uint64_t>(i) * 9000000000ull, linesPerWrite_);
        const size_t done = WriteSome(*ptys_[i], chunk);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          written_[i].append(chunk, 0, done);
        }
        if (done < chunk.size()) return;
      }
      next += linesPerWrite_;
      if (hangUp_) {
        ptys_[0]->CloseMaster();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Writes chunk to the master, waiting while the line is full; stops early
  // when told to stop, since a line nobody reads stays full. Returns the count written.
  size_t WriteSome(Pty& pty, const std::string& chunk) {
    size_t done = 0;
    while (done < chunk.size() && !stopWriting_) {
      const ssize_t n = write(pty.Master(), chunk.data() + done, chunk.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) break;
      pollfd p{pty.Master(), POLLOUT, 0};
      (void)poll(&p, 1, 50);
    }
    return done;
  }

  // Caller holds mutex_.
  void Note(const VtqFrame& f) {
    if (f.IsData() && f.Kind() == 0 && (f.Channel() == 0x80 || (lineCount_ == 2 && f.Channel() == 0x40))) {
      received_[f.Channel() == 0x80 ? 0 : 1] += f.Data();
    } else if (f.IsAnswer() && !expectedAnswers_.empty()) {
      const std::array<uint8_t, kAnswerSize> want = expectedAnswers_.front();
      expectedAnswers_.pop_front();
      const bool good = std::equal(want.begin(), want.end(), f.Payload.begin());
      (good ? answersGood_ : answersBad_) += 1;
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

  const int lineCount_;
  std::unique_ptr<Pty> ptys_[kMaxLines];
  VtqClient client_;
  size_t linesPerWrite_ = 20;
  std::thread writer_;
  std::thread reader_;
  std::atomic<bool> stopWriting_{false};
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> hangUp_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string written_[kMaxLines];
  std::string received_[kMaxLines];
  std::deque<std::array<uint8_t, kAnswerSize>> expectedAnswers_;
  uint32_t answersGood_ = 0;
  uint32_t answersBad_ = 0;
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

// The lines a connection's end leaves in the log, in this order.
inline constexpr const char* kClosingMedium = "TARMOClientServe(): Closing Medium ...";
inline constexpr const char* kClosingConnection = "TARMOClientServe(): Closing connection & exit ...";

// The lines appear in the server's log from `mark` on, each after the one
// before it, each within timeout of the one before.
inline ::testing::AssertionResult LinesInOrder(ServerProcess& server, const std::vector<std::string>& texts,
                                               size_t mark, std::chrono::milliseconds timeout) {
  size_t at = mark;
  for (const std::string& t : texts) {
    const size_t found = server.WaitForLine(t, timeout, at);
    if (found == ServerProcess::kNotFound) {
      return ::testing::AssertionFailure() << "no line \"" << t << "\" after line " << at << ":\n"
                                           << server.Transcript(mark);
    }
    at = found + 1;
  }
  return ::testing::AssertionSuccess();
}

// The witness's stream arrived complete and in order on a connection that stayed up.
inline ::testing::AssertionResult Finished(StreamingWitness& w) {
  std::string why;
  if (w.Finish(&why)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "witness: " << why;
}

}  // namespace tarmo_e2e
