// TlsClient.h -- end-to-end helper: an analyser that talks VTQ to the server inside TLS, through the TLS library's client role (or the server role, as a collector the server dials).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/ServerProcess.h"
#include "platform/sys/SysTls.h"

namespace tarmo_e2e {

class TlsVtqClient {
 public:
  TlsVtqClient() = default;
  TlsVtqClient(const TlsVtqClient&) = delete;
  TlsVtqClient& operator=(const TlsVtqClient&) = delete;
  ~TlsVtqClient() { Close(); }

  // Connects to the loopback and runs the TLS handshake with this certificate
  // and CA, checking that the server's certificate names `name`. The status
  // of the handshake; its reason in Text().
  StatusCode Connect(uint16_t port, const std::string& cert, const std::string& key, const std::string& ca,
                     const char* name = "localhost") {
    Close();
    const SysTlsConfig config{SysTlsRole::Client, cert.c_str(), key.c_str(), ca.c_str(), nullptr};
    char text[kSysTlsTextSize] = "";
    SysTlsContext* context = nullptr;
    StatusCode st = SysTlsContextCreate(&config, &context, text, sizeof text);
    text_ = text;
    if (st != ORBA_ST_OK) return st;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = source_;
    if (fd_ >= 0 && source_ != htonl(INADDR_ANY)) static_cast<void>(bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      SysTlsContextRelease(context);
      text_ = "connect failed";
      return ORBA_ST_SOCKET;
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    st = SysTlsHandshake(context, fd_, name, 5000, &session_, text, sizeof text);
    SysTlsContextRelease(context);
    text_ = text;
    return st;
  }

  // Takes a connection the test accepted (a server that dialled in) and runs
  // the handshake in the server role with this certificate and CA: the
  // dialler must show a certificate of ca for client authentication. The
  // status of the handshake; its reason in Text().
  StatusCode Adopt(int fd, const std::string& cert, const std::string& key, const std::string& ca) {
    Close();
    fd_ = fd;
    const SysTlsConfig config{SysTlsRole::Server, cert.c_str(), key.c_str(), ca.c_str(), nullptr};
    char text[kSysTlsTextSize] = "";
    SysTlsContext* context = nullptr;
    StatusCode st = SysTlsContextCreate(&config, &context, text, sizeof text);
    text_ = text;
    if (st != ORBA_ST_OK) return st;
    st = SysTlsHandshake(context, fd_, nullptr, 10000, &session_, text, sizeof text);
    SysTlsContextRelease(context);
    text_ = text;
    return st;
  }

  // The local address a connection comes from (network order); any 127.x.y.z
  // will do on the loopback, so that refusals of several peers can be told apart.
  void SourceSet(in_addr_t address) { source_ = address; }

  const std::string& Text() const { return text_; }
  // The server's certificate as the session saw it.
  SysTlsPeer Peer() const {
    SysTlsPeer peer{};
    if (session_ != nullptr) SysTlsPeerGet(session_, &peer);
    return peer;
  }
  int Fd() const { return fd_; }
  bool PeerClosed() const { return closed_; }

  void Close() {
    SysTlsClose(session_);
    session_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    closed_ = false;
    bad_ = false;
    buf_.clear();
  }

  bool Send(const std::vector<uint8_t>& bytes) {
    int err = 0;
    return session_ != nullptr &&
           SysTlsSend(session_, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0, 5000, &err) ==
               ORBA_ST_OK;
  }

  bool Handshake(const std::string& config, int version = 4) {
    version_ = version;
    std::vector<uint8_t> out = IdentificationMessage(version);
    out.push_back(1);
    out.push_back(1);
    const std::vector<uint8_t> cfg = ConfigurationMessage(config);
    out.insert(out.end(), cfg.begin(), cfg.end());
    return Send(out);
  }

  // The ACK and the date/time frame; false with what came instead in *refusal.
  bool Open(const std::string& config, VtqFrame* refusal = nullptr) {
    if (!Handshake(config)) return false;
    std::optional<VtqFrame> f = ReadFrame(std::chrono::seconds(5));
    if (!f || !f->IsAck()) {
      if (f && refusal != nullptr) *refusal = *f;
      return false;
    }
    f = ReadFrame(std::chrono::seconds(5));
    return f && f->IsDateTime();
  }

  // Bytes of the session received so far and not yet taken as frames, or
  // after a failure; counts every byte the server let through.
  size_t Received() const { return received_; }

  // The next whole frame; nothing after the time-out, the server's close or
  // the session's failure (PeerClosed() tells).
  std::optional<VtqFrame> ReadFrame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (std::optional<VtqFrame> f = TakeFrame()) return f;
      if (bad_ || closed_ || session_ == nullptr) return std::nullopt;
      uint8_t chunk[16384];
      uint32_t n = 0;
      int err = 0;
      const StatusCode st = SysTlsRecv(session_, chunk, sizeof chunk, &n, &err);
      if (st == ORBA_ST_OK) {
        received_ += n;
        buf_.insert(buf_.end(), chunk, chunk + n);
        continue;
      }
      if (st != ORBA_ST_NOTHING) {
        closed_ = true;
        continue;
      }
      if (SysTlsPending(session_)) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) == 0) return std::nullopt;
    }
  }

  // Reads until the server ends the session; false after the time-out.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      static_cast<void>(ReadFrame(left));
      if (bad_) return false;
    }
    return true;
  }

 private:
  std::optional<VtqFrame> TakeFrame() { return VtqFrameTake(&buf_, version_, &bad_); }

  int fd_ = -1;
  in_addr_t source_ = htonl(INADDR_ANY);
  SysTlsSession* session_ = nullptr;
  std::string text_;
  bool closed_ = false;
  bool bad_ = false;
  int version_ = 4;
  size_t received_ = 0;
  std::vector<uint8_t> buf_;
};

}  // namespace tarmo_e2e
