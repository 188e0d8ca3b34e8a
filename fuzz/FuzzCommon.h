// FuzzCommon.h -- shared set-up of the fuzz targets: muted logging and a client slot on a socket pair.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/Log.h"
#include "protocol/VarNum.h"
#include "platform/Threads.h"
#include "platform/comm/IpEndpoint.h"
#include "server/OutQueue.h"
#include "server/Server.h"

namespace tarmo_fuzz {

// Stops the fuzzer with a report when an invariant does not hold.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

inline void NoConsole(const char*) {}
inline uint32_t NoEvent(const char*, uint32_t) { return 0; }

// Log lines cost more than the code under test; nothing is printed.
inline void LoggingMute() { ORBALogSinksSet(NoConsole, NoEvent); }

// A client slot whose connection is one end of a socket pair; the fuzzer plays
// the analyser on the other end. The slot is large, so it lives on the heap and
// is made once per process; Reset gives it a fresh connection.
class SlotOnSocketPair {
 public:
  SlotOnSocketPair() : server_(new ServerState{}), slot_(new ClientSlot{}) {
    if (ORBAOsWin32SemBinCreate(&slot_->SendSem, 1) != ORBA_ST_OK) std::abort();
    // A server of its own whose slots are all free, so the slot is admitted
    // once its handshake is valid.
    slot_->Server = server_.get();
  }
  ~SlotOnSocketPair() {
    Close();
    ORBAOsWin32SemDelete(&slot_->SendSem);
  }

  // A new connection and an empty receive area; the rest of the slot keeps
  // whatever the last input left there, as a reused slot does. Without a
  // queue for a target that runs the client service, which makes its own.
  void Reset(bool withQueue = true) {
    Close();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    if (ORBAOsCommIpInit(&slot_->Endpoint) != ORBA_ST_OK) std::abort();
    slot_->Endpoint.Fd = sv[0];
    slot_->Endpoint.State = kORBAOsCommIpStateConnected;
    slot_->Endpoint.Protocol = kORBAOsCommIpProtocolTcp;
    slot_->Endpoint.TimeoutMs = 1;
    slot_->RxCount = 0;
    slot_->EvictRequested = 0;
    slot_->SendFailed = 0;
    peer_ = sv[1];
    if (withQueue && TARMOOutQueueStart(slot_.get()) != ORBA_ST_OK) std::abort();
  }

  void Close() {
    // The peer goes first: a sender blocked on a full socket then fails at once.
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
    TARMOOutQueueStop(slot_.get(), 0);
    if (slot_->Endpoint.Fd >= 0) close(slot_->Endpoint.Fd);
    slot_->Endpoint.Fd = -1;
  }

  // Writes as much of bytes as the socket takes without blocking; the count written.
  size_t PeerWrite(const uint8_t* bytes, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t w = send(peer_, bytes + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    return done;
  }
  void PeerShutdownWrite() { shutdown(peer_, SHUT_WR); }
  void PeerClose() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

  // Everything the server side has sent so far, appended to out.
  void PeerDrain(std::vector<uint8_t>* out, int waitMs = 0) {
    // The sender hands frames over on its own thread: what was put is sent first.
    (void)TARMOOutQueueSentWait(slot_.get(), 1000);
    uint8_t buf[65536];
    for (;;) {
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) return;
      const ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      if (out != nullptr) out->insert(out->end(), buf, buf + n);
    }
  }

  int Peer() const { return peer_; }
  ClientSlot* Slot() { return slot_.get(); }

 private:
  std::unique_ptr<ServerState> server_;
  std::unique_ptr<ClientSlot> slot_;
  int peer_ = -1;
};

// Checks that bytes hold only whole, well-formed frames as the server sends
// them (start byte, shortest length field, a function code); returns their count.
inline size_t ServerFramesCheck(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* codes = nullptr) {
  size_t at = 0, frames = 0;
  while (at < bytes.size()) {
    FUZZ_CHECK(bytes[at] == 0x68);
    FUZZ_CHECK(at + 1 < bytes.size());
    uint32_t size = 0, value = 0;
    FUZZ_CHECK(RScNumDecode(&size, &value, &bytes[at + 1], static_cast<uint32_t>(bytes.size() - at - 1)) ==
               ORBA_ST_COMPLETE);
    FUZZ_CHECK(size == RScNumSizeOf(value));
    FUZZ_CHECK(value >= 1);
    FUZZ_CHECK(at + 1 + size + value <= bytes.size());
    if (codes != nullptr) codes->push_back(bytes[at + 1 + size]);
    at += 1 + size + value;
    ++frames;
  }
  return frames;
}

}  // namespace tarmo_fuzz
