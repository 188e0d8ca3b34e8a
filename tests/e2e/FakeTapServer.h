// FakeTapServer.h -- a scripted stand-in server for tarmo-tap tests: handshake, version refusal, NACK or ACK, frames, right, wrong or late answers.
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

// One connection at a time on 127.0.0.1, served by a thread along the
// script; the next one is served after it ends.
class FakeTapServer {
 public:
  explicit FakeTapServer(FakeScript script) : script_(std::move(script)) {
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
  int Challenges() const { return challenges_; }
  // The opening messages of the first connection.
  std::vector<uint8_t> Opening() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openings_.empty() ? std::vector<uint8_t>{} : openings_.front();
  }
  // The protocol version each connection asked for, in order.
  std::vector<int> VersionsAsked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (const auto& o : openings_) out.push_back((o[6] - '0') * 10 + (o[7] - '0'));
    return out;
  }

 private:
  // Reads exactly n bytes, giving up when the client closes or the test ends.
  bool ReadExactly(int fd, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return got == n;
  }
  bool Send(int fd, const std::vector<uint8_t>& b) {
    return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  static std::vector<uint8_t> AnswerFrame(const std::vector<uint8_t>& answer) {
    std::vector<uint8_t> out = {0x68, static_cast<uint8_t>(answer.size() + 1), 0x03};
    out.insert(out.end(), answer.begin(), answer.end());
    return out;
  }

  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Session(fd);
      close(fd);
    }
  }

  bool NackSend(int fd, const std::string& text) {
    VTQHeader h{};
    if (VTQNackHeaderBuild(&h, static_cast<uint32_t>(text.size())) != ORBA_ST_OK) return false;
    std::vector<uint8_t> nack(h.Bytes, h.Bytes + h.Size);
    nack.insert(nack.end(), text.begin(), text.end());
    return Send(fd, nack);
  }

  // Waits without answering until the client closes or the test ends.
  void Silence(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t chunk[4096];
      if (recv(fd, chunk, sizeof chunk, 0) <= 0) return;
    }
  }

  void Session(int fd) {
    if (script_.CloseAtOnce) return;
    if (!script_.Banner.empty()) {
      Send(fd, std::vector<uint8_t>(script_.Banner.begin(), script_.Banner.end()));
      Silence(fd);
      return;
    }
    uint8_t head[11];
    if (!ReadExactly(fd, head, sizeof head)) return;  // identification, pair, first length byte
    uint32_t size = 0, length = 0;
    std::vector<uint8_t> field(head + 10, head + 11);
    field.resize(RScNumSizeFromLead(head[10]));
    if (field.size() > 1 && !ReadExactly(fd, field.data() + 1, field.size() - 1)) return;
    if (RScNumDecode(&size, &length, field.data(), static_cast<uint32_t>(field.size())) != ORBA_ST_COMPLETE) return;
    std::vector<uint8_t> text(length);
    if (!ReadExactly(fd, text.data(), text.size())) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<uint8_t> opening(head, head + 10);
      opening.insert(opening.end(), field.begin(), field.end());
      opening.insert(opening.end(), text.begin(), text.end());
      openings_.push_back(std::move(opening));
    }
    // As the server does: the version is judged once the configuration is in.
    const int version = (head[6] - '0') * 10 + (head[7] - '0');
    if (script_.RefuseAbove != 0 && version > script_.RefuseAbove) {
      NackSend(fd, "VTQ version " + std::to_string(version) + " not supported");
      return;
    }
    if (!script_.Nack.empty()) {
      NackSend(fd, script_.Nack);
      return;
    }
    // Before the ACK, so that no challenge can be pending yet.
    if (script_.Answers == FakeAnswers::Unsolicited) Send(fd, AnswerFrame(std::vector<uint8_t>(32, 0)));
    Send(fd, {0x68, 0x01, 0x01});
    if (script_.DateTime) {
      VTQHeader h{};
      if (VTQDateNTimeBuild(&h, 1714564800, 500, script_.UtcOffset) == ORBA_ST_OK) {
        Send(fd, std::vector<uint8_t>(h.Bytes, h.Bytes + h.Size));
      }
    }
    for (const auto& f : script_.Frames) Send(fd, f);

    std::vector<uint8_t> rx;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t chunk[4096];
      const ssize_t r = recv(fd, chunk, sizeof chunk, 0);
      if (r <= 0) return;
      rx.insert(rx.end(), chunk, chunk + r);
      uint32_t consumed = 0;
      while (RVTQContainsFrm(&consumed, rx.data(), static_cast<uint32_t>(rx.size())) == ORBA_ST_COMPLETE) {
        if (consumed == 3 + kChallengeSize && rx[2] == 0x83) {
          ++challenges_;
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
          if (!answer.empty()) Send(fd, AnswerFrame(answer));
          if (script_.CloseAfterFirstAnswer) return;
          if (!script_.StrayAfterFirstAnswer.empty() && challenges_ == 1) {
            Send(fd, script_.StrayAfterFirstAnswer);
            Silence(fd);
            return;
          }
        }
        rx.erase(rx.begin(), rx.begin() + consumed);
      }
    }
  }

  FakeScript script_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> challenges_{0};
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> openings_;
};

}  // namespace tarmo_e2e
