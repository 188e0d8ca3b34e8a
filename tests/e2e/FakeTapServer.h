// FakeTapServer.h -- a scripted stand-in server for tarmo-tap tests: handshake, version refusal, NACK or ACK, frames, right, wrong or late answers; the script runs on any link (plain here).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServerProcess.h"
#include "protocol/FrameScanner.h"
#include "protocol/VTQFrames.h"

namespace tarmo_e2e {

enum class FakeAnswers {
  Right,        // the answer a genuine server gives
  Wrong,        // one bit flipped
  None,         // challenges are ignored
  Short,        // an answer frame of 31 bytes
  Unsolicited,  // an answer before the ACK, before any challenge
};

struct FakeScript {
  bool CloseAtOnce = false;    // accept, read nothing, close
  std::string Banner;          // not empty: sent at once on accept (as another service would), then silence
  std::string Nack;            // not empty: NACK with this text instead of ACK
  uint8_t RefuseAbove = 0;     // not 0: a higher version gets the server's "VTQ version N not supported"
  bool DateTime = true;        // date/time frame after the ACK
  int32_t UtcOffset = -18000;  // in that frame
  FakeAnswers Answers = FakeAnswers::Right;
  std::vector<std::vector<uint8_t>> Frames;  // sent after ACK and date/time
  bool CloseAfterFirstAnswer = false;
  std::vector<uint8_t> StrayAfterFirstAnswer;  // bytes sent behind the first answer, then silence
  std::chrono::milliseconds AnswerDelay{0};    // each answer this much after its challenge
};

inline std::vector<uint8_t> DataFrame(uint8_t channel, uint8_t kind, uint32_t seconds, uint16_t ms,
                                      const std::vector<uint8_t>& data) {
  VTQHeader h{};
  if (VTQDataHeaderBuild(&h, channel, kind, seconds, ms, static_cast<uint32_t>(data.size())) != ORBA_ST_OK) return {};
  std::vector<uint8_t> out(h.Bytes, h.Bytes + h.Size);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A data frame of protocol version 5: microseconds within the second.
inline std::vector<uint8_t> DataFrameUs(uint8_t channel, uint8_t kind, uint32_t seconds, uint32_t us,
                                        const std::vector<uint8_t>& data) {
  VTQHeader h{};
  if (VTQDataHeaderBuildUs(&h, channel, kind, seconds, us, static_cast<uint32_t>(data.size())) != ORBA_ST_OK) {
    return {};
  }
  std::vector<uint8_t> out(h.Bytes, h.Bytes + h.Size);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// An IPv4/UDP datagram from 10.1.2.3:srcPort to 10.1.2.4:dstPort.
inline std::vector<uint8_t> UdpDatagram(uint16_t srcPort, uint16_t dstPort, const std::string& payload) {
  const uint16_t total = static_cast<uint16_t>(20 + 8 + payload.size());
  std::vector<uint8_t> ip = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 1, 0x40, 0,
                             64, 17, 0, 0, 10, 1, 2, 3, 10, 1, 2, 4};
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
  const uint16_t udpLength = static_cast<uint16_t>(8 + payload.size());
  const uint8_t udp[8] = {static_cast<uint8_t>(srcPort >> 8), static_cast<uint8_t>(srcPort),
                          static_cast<uint8_t>(dstPort >> 8), static_cast<uint8_t>(dstPort),
                          static_cast<uint8_t>(udpLength >> 8), static_cast<uint8_t>(udpLength), 0, 0};
  ip.insert(ip.end(), udp, udp + 8);
  ip.insert(ip.end(), payload.begin(), payload.end());
  return ip;
}

// The byte stream a scripted session runs on: a plain socket here; a TLS
// session derives from it (FakeTlsLink.h).
class FakeLink {
 public:
  explicit FakeLink(int fd) : fd_(fd) {}
  virtual ~FakeLink() = default;
  FakeLink(const FakeLink&) = delete;
  FakeLink& operator=(const FakeLink&) = delete;
  // All of the bytes, or false.
  virtual bool Send(const std::vector<uint8_t>& b) {
    return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // Waits at most timeoutMs: the count read (> 0), 0 when the peer closed or
  // the link failed, -1 when nothing came.
  virtual ssize_t Recv(uint8_t* out, size_t n, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return -1;
    const ssize_t r = recv(fd_, out, n, 0);
    return r < 0 ? 0 : r;
  }
  int Fd() const { return fd_; }

 protected:
  int fd_;
};

// Makes the link of one connection (plain by default); null: it could not
// be made (a failed handshake), and the connection is closed.
using FakeLinkMaker = std::function<std::unique_ptr<FakeLink>(int fd)>;

// What the sessions of one double saw, read by the test while they run.
struct FakeTapRecord {
  std::atomic<int> Challenges{0};
  mutable std::mutex Mutex;
  std::vector<std::vector<uint8_t>> Openings;  // identification, pair and configuration of each connection

  std::vector<uint8_t> FirstOpening() const {
    std::lock_guard<std::mutex> lock(Mutex);
    return Openings.empty() ? std::vector<uint8_t>{} : Openings.front();
  }
  // The protocol version each connection asked for, in order.
  std::vector<int> VersionsAsked() const {
    std::lock_guard<std::mutex> lock(Mutex);
    std::vector<int> out;
    for (const auto& o : Openings) out.push_back((o[6] - '0') * 10 + (o[7] - '0'));
    return out;
  }
};

// One connection along the script, until the client closes, the script ends
// it or stop is set.
class FakeTapSession {
 public:
  FakeTapSession(const FakeScript& script, FakeLink& link, const std::atomic<bool>& stop, FakeTapRecord& record)
      : script_(script), link_(link), stop_(stop), record_(record) {}

  void Run() {
    if (script_.CloseAtOnce) return;
    if (!script_.Banner.empty()) {
      link_.Send(std::vector<uint8_t>(script_.Banner.begin(), script_.Banner.end()));
      Silence();
      return;
    }
    if (!OpeningRead()) return;
    const std::vector<uint8_t> opening = Last();
    // As the server does: the version is judged once the configuration is in.
    const int version = (opening[6] - '0') * 10 + (opening[7] - '0');
    if (script_.RefuseAbove != 0 && version > script_.RefuseAbove) {
      NackSend("VTQ version " + std::to_string(version) + " not supported");
      return;
    }
    if (!script_.Nack.empty()) {
      NackSend(script_.Nack);
      return;
    }
    // Before the ACK, so that no challenge can be pending yet.
    if (script_.Answers == FakeAnswers::Unsolicited) link_.Send(AnswerFrame(std::vector<uint8_t>(32, 0)));
    link_.Send({0x68, 0x01, 0x01});
    if (script_.DateTime) {
      VTQHeader h{};
      if (VTQDateNTimeBuild(&h, 1714564800, 500, script_.UtcOffset) == ORBA_ST_OK) {
        link_.Send(std::vector<uint8_t>(h.Bytes, h.Bytes + h.Size));
      }
    }
    for (const auto& f : script_.Frames) link_.Send(f);
    Serve();
  }

 private:
  std::vector<uint8_t> Last() const {
    std::lock_guard<std::mutex> lock(record_.Mutex);
    return record_.Openings.back();
  }
  // Reads exactly n bytes, giving up when the client closes or the test ends.
  bool ReadExactly(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n && !stop_) {
      const ssize_t r = link_.Recv(out + got, n - got, 100);
      if (r == 0) return false;
      if (r > 0) got += static_cast<size_t>(r);
    }
    return got == n;
  }
  static std::vector<uint8_t> AnswerFrame(const std::vector<uint8_t>& answer) {
    std::vector<uint8_t> out = {0x68, static_cast<uint8_t>(answer.size() + 1), 0x03};
    out.insert(out.end(), answer.begin(), answer.end());
    return out;
  }
  bool NackSend(const std::string& text) {
    VTQHeader h{};
    if (VTQNackHeaderBuild(&h, static_cast<uint32_t>(text.size())) != ORBA_ST_OK) return false;
    std::vector<uint8_t> nack(h.Bytes, h.Bytes + h.Size);
    nack.insert(nack.end(), text.begin(), text.end());
    return link_.Send(nack);
  }
  // Waits without answering until the client closes or the test ends.
  void Silence() {
    uint8_t chunk[4096];
    while (!stop_) {
      if (link_.Recv(chunk, sizeof chunk, 100) == 0) return;
    }
  }
  // Identification, application pair and configuration message, kept in the record.
  bool OpeningRead() {
    uint8_t head[11];
    if (!ReadExactly(head, sizeof head)) return false;  // identification, pair, first length byte
    uint32_t size = 0, length = 0;
    std::vector<uint8_t> field(head + 10, head + 11);
    field.resize(RScNumSizeFromLead(head[10]));
    if (field.size() > 1 && !ReadExactly(field.data() + 1, field.size() - 1)) return false;
    if (RScNumDecode(&size, &length, field.data(), static_cast<uint32_t>(field.size())) != ORBA_ST_COMPLETE) {
      return false;
    }
    std::vector<uint8_t> text(length);
    if (!ReadExactly(text.data(), text.size())) return false;
    std::lock_guard<std::mutex> lock(record_.Mutex);
    std::vector<uint8_t> opening(head, head + 10);
    opening.insert(opening.end(), field.begin(), field.end());
    opening.insert(opening.end(), text.begin(), text.end());
    record_.Openings.push_back(std::move(opening));
    return true;
  }
  // Answers challenges along the script; false when the session is to end.
  bool ChallengeAnswer(const std::vector<uint8_t>& rx) {
    const int challenges = ++record_.Challenges;
    std::array<uint8_t, kChallengeSize> c{};
    std::copy(rx.begin() + 3, rx.begin() + 3 + kChallengeSize, c.begin());
    const auto right = ExpectedAnswer(c);
    std::vector<uint8_t> answer(right.begin(), right.end());
    switch (script_.Answers) {
      case FakeAnswers::Right:
      case FakeAnswers::Unsolicited:
        break;
      case FakeAnswers::Wrong:
        answer[17] ^= 0x10;
        break;
      case FakeAnswers::Short:
        answer.pop_back();
        break;
      case FakeAnswers::None:
        answer.clear();
        break;
    }
    const auto due = std::chrono::steady_clock::now() + script_.AnswerDelay;
    while (!stop_ && std::chrono::steady_clock::now() < due) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!answer.empty()) link_.Send(AnswerFrame(answer));
    if (script_.CloseAfterFirstAnswer) return false;
    if (!script_.StrayAfterFirstAnswer.empty() && challenges == 1) {
      link_.Send(script_.StrayAfterFirstAnswer);
      Silence();
      return false;
    }
    return true;
  }
  void Serve() {
    std::vector<uint8_t> rx;
    while (!stop_) {
      uint8_t chunk[4096];
      const ssize_t r = link_.Recv(chunk, sizeof chunk, 100);
      if (r == 0) return;
      if (r < 0) continue;
      rx.insert(rx.end(), chunk, chunk + r);
      uint32_t consumed = 0;
      while (RVTQContainsFrm(&consumed, rx.data(), static_cast<uint32_t>(rx.size())) == ORBA_ST_COMPLETE) {
        if (consumed == 3 + kChallengeSize && rx[2] == 0x83 && !ChallengeAnswer(rx)) return;
        rx.erase(rx.begin(), rx.begin() + consumed);
      }
    }
  }

  const FakeScript& script_;
  FakeLink& link_;
  const std::atomic<bool>& stop_;
  FakeTapRecord& record_;
};

// One connection at a time on 127.0.0.1, served by a thread along the
// script; the next one is served after it ends.
class FakeTapServer {
 public:
  explicit FakeTapServer(FakeScript script, FakeLinkMaker maker = nullptr)
      : script_(std::move(script)), maker_(std::move(maker)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeTapServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  FakeTapServer(const FakeTapServer&) = delete;
  FakeTapServer& operator=(const FakeTapServer&) = delete;

  uint16_t Port() const { return port_; }
  int Challenges() const { return record_.Challenges; }
  // Connections accepted.
  int Connections() const { return connections_; }
  // The opening messages of the first connection.
  std::vector<uint8_t> Opening() const { return record_.FirstOpening(); }
  // The protocol version each connection asked for, in order.
  std::vector<int> VersionsAsked() const { return record_.VersionsAsked(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      {
        std::unique_ptr<FakeLink> link = maker_ ? maker_(fd) : std::make_unique<FakeLink>(fd);
        if (link != nullptr) FakeTapSession(script_, *link, stop_, record_).Run();
      }
      close(fd);
    }
  }

  FakeScript script_;
  FakeLinkMaker maker_;
  std::atomic<int> connections_{0};
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  FakeTapRecord record_;
};

}  // namespace tarmo_e2e
