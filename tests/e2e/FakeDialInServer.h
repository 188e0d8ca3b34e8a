// FakeDialInServer.h -- a scripted server that dials tarmo-tap --listen, as a site's TARMOServer with --connect does: again after each session.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "e2e/FakeTapServer.h"

namespace tarmo_e2e {

// Dials 127.0.0.1:port until it answers (every 100 ms), runs the script on
// the connection, hangs up, and dials again, dials times in all.
class FakeDialInServer {
 public:
  FakeDialInServer(uint16_t port, FakeScript script, int dials = 1, FakeLinkMaker maker = nullptr)
      : port_(port), script_(std::move(script)), dials_(dials), maker_(std::move(maker)) {
    thread_ = std::thread([this] { Dial(); });
  }
  ~FakeDialInServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  FakeDialInServer(const FakeDialInServer&) = delete;
  FakeDialInServer& operator=(const FakeDialInServer&) = delete;

  int Challenges() const { return record_.Challenges; }
  std::vector<uint8_t> Opening() const { return record_.FirstOpening(); }
  std::vector<int> VersionsAsked() const { return record_.VersionsAsked(); }
  // Connections made (the tap answered).
  int Connected() const { return connected_; }
  // The local port of the last connection made (what the tap calls its peer).
  uint16_t LastLocalPort() const { return localPort_; }

 private:
  int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      sockaddr_in own{};
      socklen_t len = sizeof own;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0) localPort_ = ntohs(own.sin_port);
      return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
  }

  void Dial() {
    for (int done = 0; done < dials_ && !stop_;) {
      const int fd = Connect();
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ++connected_;
      ++done;
      {
        std::unique_ptr<FakeLink> link = maker_ ? maker_(fd) : std::make_unique<FakeLink>(fd);
        if (link != nullptr) FakeTapSession(script_, *link, stop_, record_).Run();
      }
      close(fd);
    }
  }

  uint16_t port_;
  FakeScript script_;
  int dials_;
  FakeLinkMaker maker_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0};
  std::atomic<uint16_t> localPort_{0};
  FakeTapRecord record_;
};

}  // namespace tarmo_e2e
