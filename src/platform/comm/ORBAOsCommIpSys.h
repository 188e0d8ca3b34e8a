// ORBAOsCommIpSys.h -- the few places where BSD sockets and Winsock 2 differ, for the socket modules only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/posix/PosixSockRawRing.h"

// The system's error number of the last failed socket call.
inline int ORBAOsCommIpSysErrorGet() { return errno; }

// A handle that is no socket at all (closed, never opened, or a file): the
// Winsock error WSAENOTSOCK covers both of these.
inline bool ORBAOsCommIpSysErrorIsNotSock(int err) { return err == ENOTSOCK || err == EBADF; }
inline bool ORBAOsCommIpSysErrorIsNotConn(int err) { return err == ENOTCONN; }
inline bool ORBAOsCommIpSysErrorIsMsgSize(int err) { return err == EMSGSIZE; }
inline bool ORBAOsCommIpSysErrorIsWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Errors of accept() that belong to the one connection that vanished before
// it was taken, not to the listening socket.
inline bool ORBAOsCommIpSysErrorIsAcceptTransient(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Sends never raise SIGPIPE on a peer that has gone.
constexpr int kORBAOsCommIpSysSendFlags = MSG_NOSIGNAL;
// Sockets are not inherited by programs this process might start.
constexpr int kORBAOsCommIpSysSocketFlags = SOCK_CLOEXEC;

inline int ORBAOsCommIpSysClose(int fd) {
  PosixSockRawRingRelease(fd);
  return ::close(fd);
}

// One datagram of a batch receive: where it goes and what came.
struct ORBAOsCommIpSysDatagram {
  uint8_t* Buf;
  uint32_t Capacity;
  uint32_t Size;
  int64_t Sec;    // the kernel's reception time, where Stamped
  uint32_t Nsec;
  bool Stamped;
};

// Takes up to count queued datagrams with one call, never waiting for more
// than are there. Returns the number taken, or -1 with errno as recv() does.
inline int ORBAOsCommIpSysRecvBatch(int fd, ORBAOsCommIpSysDatagram* d, uint32_t count) {
  constexpr uint32_t kMax = 64;
  if (count > kMax) count = kMax;
  // A packet socket with a receive ring hands its datagrams over there.
  if (int taken = 0; PosixSockRawRingTake(fd, d, count, &taken)) return taken;
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  alignas(cmsghdr) char control[kMax][CMSG_SPACE(sizeof(timespec))];
  for (uint32_t i = 0; i < count; ++i) {
    iov[i] = iovec{d[i].Buf, d[i].Capacity};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  const int n = ::recvmmsg(fd, msgs, count, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < n; ++i) {
    d[i].Size = msgs[i].msg_len;
    d[i].Stamped = false;
    msghdr* m = &msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        d[i].Sec = static_cast<int64_t>(ts.tv_sec);
        d[i].Nsec = static_cast<uint32_t>(ts.tv_nsec);
        d[i].Stamped = true;
      }
    }
  }
  return n;
}

// Takes what has arrived without waiting for more; as recv().
inline ssize_t ORBAOsCommIpSysRecvNoWait(int fd, uint8_t* buf, size_t size) {
  return ::recv(fd, buf, size, MSG_DONTWAIT);
}
// A receive that found nothing yet or was interrupted: try again.
inline bool ORBAOsCommIpSysErrorIsRetry(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

inline int ORBAOsCommIpSysPendingGet(int fd, uint32_t* count) {
  int n = 0;
  int r = ::ioctl(fd, FIONREAD, &n);
  *count = (r == 0 && n > 0) ? static_cast<uint32_t>(n) : 0;
  return r;
}

inline uint64_t ORBAOsCommIpSysMonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// poll() for one descriptor, interrupted waits resumed with the time left.
// Returns as poll() does; 0xFFFFFFFF ms waits without end.
inline int ORBAOsCommIpSysPollOne(pollfd* pfd, uint32_t timeoutMs) {
  const bool forever = timeoutMs == 0xFFFFFFFFu;
  const uint64_t deadline = ORBAOsCommIpSysMonotonicMs() + timeoutMs;
  for (;;) {
    int waitMs = -1;
    if (!forever) {
      const uint64_t now = ORBAOsCommIpSysMonotonicMs();
      const uint64_t left = now < deadline ? deadline - now : 0;
      waitMs = left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    }
    pfd->revents = 0;
    const int r = ::poll(pfd, 1, waitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && !forever && ORBAOsCommIpSysMonotonicMs() < deadline) continue;  // longer than INT_MAX
    return r;
  }
}
