// FakeTlsLink.h -- the scripted test servers' link over TLS (tarmo_tls, either role), and a site CA with the certificates the tap's TLS tests use.
#pragma once

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/FakeTapServer.h"
#include "platform/sys/SysTls.h"
#include "unit/TlsTestCa.h"

namespace tarmo_e2e {

class FakeTlsLink : public FakeLink {
 public:
  FakeTlsLink(int fd, SysTlsSession* session) : FakeLink(fd), session_(session) {}
  ~FakeTlsLink() override { SysTlsClose(session_); }

  bool Send(const std::vector<uint8_t>& b) override {
    int err = 0;
    return SysTlsSend(session_, b.data(), static_cast<uint32_t>(b.size()), nullptr, 0, 5000, &err) == ORBA_ST_OK;
  }
  ssize_t Recv(uint8_t* out, size_t n, int timeoutMs) override {
    if (!SysTlsPending(session_)) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return -1;
    }
    uint32_t got = 0;
    int err = 0;
    const StatusCode st = SysTlsRecv(session_, out, static_cast<uint32_t>(n), &got, &err);
    if (st == ORBA_ST_OK) return static_cast<ssize_t>(got);
    return st == ORBA_ST_NOTHING ? -1 : 0;
  }

 private:
  SysTlsSession* session_;
};

// A TLS context of the test double's side, with what its handshakes said.
class FakeTlsSide {
 public:
  // Server role: serves cert to the tap that connects; client role: dials
  // the tap's --listen and checks that its certificate names expectedName.
  FakeTlsSide(SysTlsRole role, const std::string& cert, const std::string& key, const std::string& ca,
              std::string expectedName = "")
      : expected_(std::move(expectedName)) {
    const SysTlsConfig c{role, cert.c_str(), key.c_str(), ca.c_str(), nullptr};
    char text[kSysTlsTextSize] = "";
    if (SysTlsContextCreate(&c, &context_, text, sizeof text) != ORBA_ST_OK) error_ = text;
  }
  ~FakeTlsSide() {
    if (context_ != nullptr) SysTlsContextRelease(context_);
  }
  FakeTlsSide(const FakeTlsSide&) = delete;
  FakeTlsSide& operator=(const FakeTlsSide&) = delete;

  bool Ok() const { return context_ != nullptr; }
  const std::string& Error() const { return error_; }
  // The reasons of the handshakes that failed, in order.
  std::vector<std::string> Refusals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
  }
  int Handshakes() const { return handshakes_; }

  // The maker for FakeTapServer and FakeDialInServer; this object must outlive them.
  FakeLinkMaker Maker() {
    return [this](int fd) -> std::unique_ptr<FakeLink> {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      SysTlsSession* session = nullptr;
      char text[kSysTlsTextSize] = "";
      const char* name = expected_.empty() ? nullptr : expected_.c_str();
      if (SysTlsHandshake(context_, fd, name, 10000, &session, text, sizeof text) != ORBA_ST_OK) {
        std::lock_guard<std::mutex> lock(mutex_);
        refusals_.emplace_back(text);
        return nullptr;
      }
      ++handshakes_;
      return std::make_unique<FakeTlsLink>(fd, session);
    };
  }

 private:
  SysTlsContext* context_ = nullptr;
  std::string expected_;
  std::string error_;
  std::atomic<int> handshakes_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> refusals_;
};

// The test CA (unit/TlsTestCa.h) and, beside its certificates, "site": a
// site server's certificate for both uses (it serves analysers and dials its
// collector), naming localhost and 127.0.0.1, CN site-a.
class TapTestCa : public tarmo_tls_test::TestCa {
 public:
  std::string MakeAll() {
    const std::string made = Make();
    if (!made.empty()) return made;
    const std::string cmd = "cd '" + Dir + "' && sh -c '" + kSite + "' > site.log 2>&1";
    return std::system(cmd.c_str()) == 0 ? std::string() : "the site certificate could not be made";
  }

 private:
  static constexpr const char* kSite =
      "set -e; printf \"[site]\\nbasicConstraints = CA:FALSE\\nkeyUsage = critical, digitalSignature\\n"
      "extendedKeyUsage = serverAuth, clientAuth\\nsubjectAltName = DNS:localhost, IP:127.0.0.1\\n\" > site.ext; "
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -config ca/ca.cnf "
      "-subj /CN=site-a -keyout site.key -out site.csr; "
      "openssl ca -batch -notext -config ca/ca.cnf -extfile site.ext -extensions site -in site.csr -out site.pem";
};

}  // namespace tarmo_e2e
