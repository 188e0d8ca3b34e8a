// ORBAOsCommIpSys.h -- the few places where BSD sockets and Winsock 2 differ, for the socket modules only.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/sys/SysSockRaw.h"

// One datagram of a batch receive: where it goes and what came.
struct ORBAOsCommIpSysDatagram {
  uint8_t* Buf;
  uint32_t Capacity;
  uint32_t Size;
  int64_t Sec;    // the kernel's reception time, where Stamped
  uint32_t Nsec;
  bool Stamped;
};

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <sys/types.h>

// Sockets travel as int through the endpoint records: a SOCKET, like every
// kernel handle, has only 32 significant bits, and INVALID_SOCKET becomes -1.
inline SOCKET ORBAOsCommIpSysSock(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }
inline int ORBAOsCommIpSysFd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<intptr_t>(s)); }

using sa_family_t = ADDRESS_FAMILY;

inline int ORBAOsCommIpSysErrorGet() { return WSAGetLastError(); }

// Starts the socket layer asking for version 2.0. 0 (with the version the
// layer offers: low byte major, high byte minor) or the layer's error number.
inline int ORBAOsCommIpSysLayerStart(uint16_t* version) {
  WSADATA data{};
  const int err = ::WSAStartup(MAKEWORD(2, 0), &data);
  if (err != 0) return err;
  *version = data.wVersion;
  return 0;
}
inline void ORBAOsCommIpSysLayerStop() { ::WSACleanup(); }
// Winsock calls are never cut short by a signal.
inline bool ORBAOsCommIpSysInterrupted() { return false; }
constexpr int kORBAOsCommIpSysErrNotSock = WSAENOTSOCK;
constexpr int kORBAOsCommIpSysErrInvalid = WSAEINVAL;

inline bool ORBAOsCommIpSysErrorIsNotSock(int err) { return err == WSAENOTSOCK; }
inline bool ORBAOsCommIpSysErrorIsNotConn(int err) { return err == WSAENOTCONN; }
inline bool ORBAOsCommIpSysErrorIsMsgSize(int err) { return err == WSAEMSGSIZE; }
inline bool ORBAOsCommIpSysErrorIsWouldBlock(int err) { return err == WSAEWOULDBLOCK; }

// Errors of accept() that belong to the one connection that vanished before
// it was taken, not to the listening socket.
inline bool ORBAOsCommIpSysErrorIsAcceptTransient(int err) {
  switch (err) {
    case WSAEWOULDBLOCK:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Sends raise no signal on Windows.
constexpr int kORBAOsCommIpSysSendFlags = 0;
constexpr int kORBAOsCommIpSysShutBoth = SD_BOTH;
constexpr int kORBAOsCommIpSysShutSend = SD_SEND;
// Winsock has no urgent-data poll event; out-of-band data shows as a band read.
constexpr short kORBAOsCommIpSysPollExcept = POLLRDBAND;
// 0, the Windows default: with 1 a second listener of this or another program
// could bind the port beside this one.
constexpr int kORBAOsCommIpSysReuseAddr = 0;

inline int ORBAOsCommIpSysSetOpt(int fd, int level, int name, const void* value, int size) {
  return ::setsockopt(ORBAOsCommIpSysSock(fd), level, name, static_cast<const char*>(value), size);
}

// A socket that no program this process starts inherits; a listening one
// that never blocks in accept().
inline int ORBAOsCommIpSysSocket(int family, int type, bool nonBlocking) {
  SOCKET s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Windows 7 before its first service pack knows no such flag.
    s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) return -1;
  u_long on = nonBlocking ? 1 : 0;
  if (nonBlocking && ::ioctlsocket(s, FIONBIO, &on) != 0) {
    const int err = WSAGetLastError();
    ::closesocket(s);
    WSASetLastError(err);
    return -1;
  }
  return ORBAOsCommIpSysFd(s);
}

// accept() hands out a socket with the listener's properties; a connection
// socket blocks (its sends are bounded by the send time-out).
inline int ORBAOsCommIpSysAccept(int listenFd, sockaddr* sa, socklen_t* len) {
  const SOCKET s = ::accept(ORBAOsCommIpSysSock(listenFd), sa, len);
  if (s == INVALID_SOCKET) return -1;
  u_long off = 0;
  if (::ioctlsocket(s, FIONBIO, &off) != 0) {
    const int err = WSAGetLastError();
    ::closesocket(s);
    WSASetLastError(err);
    return -1;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return ORBAOsCommIpSysFd(s);
}

inline int ORBAOsCommIpSysBind(int fd, const sockaddr* sa, socklen_t len) {
  return ::bind(ORBAOsCommIpSysSock(fd), sa, len);
}
inline int ORBAOsCommIpSysListen(int fd, int backlog) { return ::listen(ORBAOsCommIpSysSock(fd), backlog); }
inline int ORBAOsCommIpSysShutdown(int fd, int how) { return ::shutdown(ORBAOsCommIpSysSock(fd), how); }

inline int ORBAOsCommIpSysClose(int fd) {
  SysSockRawRingRelease(fd);
  return ::closesocket(ORBAOsCommIpSysSock(fd));
}

// Keep-alive in one control call, times in milliseconds. Winsock has no user
// time-out; a send that the peer never takes ends with the send time-out.
inline int ORBAOsCommIpSysKeepAliveSet(int fd, bool on, uint32_t idleSeconds, uint32_t intervalSeconds,
                                       uint32_t /*userTimeoutMs*/) {
  tcp_keepalive ka{};
  ka.onoff = on ? 1 : 0;
  ka.keepalivetime = idleSeconds * 1000u;
  ka.keepaliveinterval = intervalSeconds * 1000u;
  DWORD got = 0;
  return ::WSAIoctl(ORBAOsCommIpSysSock(fd), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr,
                    nullptr) == 0
             ? 0
             : -1;
}

inline int ORBAOsCommIpSysSendTimeoutSet(int fd, uint32_t milliseconds) {
  const DWORD ms = milliseconds;
  return ORBAOsCommIpSysSetOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &ms, sizeof ms);
}

// Sends a header and its payload with one call; as send().
inline ssize_t ORBAOsCommIpSysSend2(int fd, const uint8_t* hdr, uint32_t hdrLen, const uint8_t* payload,
                                    uint32_t payloadLen) {
  WSABUF b[2]{};
  b[0].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(hdr));
  b[0].len = hdrLen;
  b[1].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(payload));
  b[1].len = payloadLen;
  DWORD sent = 0;
  if (::WSASend(ORBAOsCommIpSysSock(fd), b, payloadLen != 0 ? 2 : 1, &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<ssize_t>(sent);
}

inline ssize_t ORBAOsCommIpSysRecv(int fd, uint8_t* buf, uint32_t size) {
  const int n = ::recv(ORBAOsCommIpSysSock(fd), reinterpret_cast<char*>(buf), static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

inline int ORBAOsCommIpSysPendingGet(int fd, uint32_t* count) {
  u_long n = 0;
  const int r = ::ioctlsocket(ORBAOsCommIpSysSock(fd), FIONREAD, &n);
  *count = r == 0 ? static_cast<uint32_t>(n) : 0;
  return r;
}

inline uint64_t ORBAOsCommIpSysMonotonicMs() { return GetTickCount64(); }

// One poll of one socket; as poll().
inline int ORBAOsCommIpSysPollRaw(pollfd* pfd, int waitMs) {
  const int r = ::WSAPoll(pfd, 1, waitMs);
  return r == SOCKET_ERROR ? -1 : r;
}
inline pollfd ORBAOsCommIpSysPollFd(int fd, short events) {
  pollfd p{};
  p.fd = ORBAOsCommIpSysSock(fd);
  p.events = events;
  return p;
}

// Takes what has arrived without waiting for more; as recv(). A socket
// blocks here, so it is asked first whether a receive would wait.
inline ssize_t ORBAOsCommIpSysRecvNoWait(int fd, uint8_t* buf, size_t size) {
  pollfd p = ORBAOsCommIpSysPollFd(fd, POLLIN);
  const int r = ::WSAPoll(&p, 1, 0);
  if (r == SOCKET_ERROR) return -1;
  if (r == 0) {
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  return ORBAOsCommIpSysRecv(fd, buf, static_cast<uint32_t>(size));
}
// A receive that found nothing yet: try again.
inline bool ORBAOsCommIpSysErrorIsRetry(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR; }

// Takes up to count queued datagrams, never waiting for more than are there.
// Returns the number taken, or -1 with the error set as recv() does. Windows
// has no reception stamps on sockets: the caller stamps them.
inline int ORBAOsCommIpSysRecvBatch(int fd, ORBAOsCommIpSysDatagram* d, uint32_t count) {
  // A monitoring socket hands its datagrams over through the raw-socket services.
  if (int taken = 0; SysSockRawRingTake(fd, d, count, &taken)) return taken;
  int n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ssize_t got = ORBAOsCommIpSysRecvNoWait(fd, d[i].Buf, d[i].Capacity);
    if (got < 0) {
      if (n > 0 && WSAGetLastError() == WSAEWOULDBLOCK) break;
      return n > 0 ? n : -1;
    }
    d[i].Size = static_cast<uint32_t>(got);
    d[i].Stamped = false;
    ++n;
  }
  return n;
}

#else  // the BSD sockets of Linux

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

inline bool ORBAOsCommIpSysInterrupted() { return errno == EINTR; }
// The socket layer needs no start on Linux.
inline int ORBAOsCommIpSysLayerStart(uint16_t* version) {
  *version = 0x0002;
  return 0;
}
inline void ORBAOsCommIpSysLayerStop() {}
constexpr int kORBAOsCommIpSysErrNotSock = EBADF;
constexpr int kORBAOsCommIpSysErrInvalid = EINVAL;
constexpr int kORBAOsCommIpSysShutBoth = SHUT_RDWR;
constexpr int kORBAOsCommIpSysShutSend = SHUT_WR;
constexpr short kORBAOsCommIpSysPollExcept = POLLPRI;
// On Linux address reuse only lets a restart bind over connections in
// TIME_WAIT; a second listener on the port is still refused.
constexpr int kORBAOsCommIpSysReuseAddr = 1;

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
  SysSockRawRingRelease(fd);
  return ::close(fd);
}

// Takes up to count queued datagrams with one call, never waiting for more
// than are there. Returns the number taken, or -1 with errno as recv() does.
inline int ORBAOsCommIpSysRecvBatch(int fd, ORBAOsCommIpSysDatagram* d, uint32_t count) {
  constexpr uint32_t kMax = 64;
  if (count > kMax) count = kMax;
  // A packet socket with a receive ring hands its datagrams over there.
  if (int taken = 0; SysSockRawRingTake(fd, d, count, &taken)) return taken;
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

inline int ORBAOsCommIpSysPollRaw(pollfd* pfd, int waitMs) { return ::poll(pfd, 1, waitMs); }

inline int ORBAOsCommIpSysSetOpt(int fd, int level, int name, const void* value, int size) {
  return ::setsockopt(fd, level, name, value, static_cast<socklen_t>(size));
}
// Sockets are not inherited by programs this process might start.
inline int ORBAOsCommIpSysSocket(int family, int type, bool nonBlocking) {
  return ::socket(family, type | kORBAOsCommIpSysSocketFlags | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}
inline int ORBAOsCommIpSysAccept(int listenFd, sockaddr* sa, socklen_t* len) {
  return ::accept4(listenFd, sa, len, kORBAOsCommIpSysSocketFlags);
}
inline int ORBAOsCommIpSysBind(int fd, const sockaddr* sa, socklen_t len) { return ::bind(fd, sa, len); }
inline int ORBAOsCommIpSysListen(int fd, int backlog) { return ::listen(fd, backlog); }
inline int ORBAOsCommIpSysShutdown(int fd, int how) { return ::shutdown(fd, how); }

// Keep-alive probes are never sent while data waits for its acknowledgement;
// the user time-out also ends a connection whose peer vanished mid-stream.
inline int ORBAOsCommIpSysKeepAliveSet(int fd, bool on, uint32_t idleSeconds, uint32_t intervalSeconds,
                                       uint32_t userTimeoutMs) {
  const int enable = on ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &enable, sizeof enable) != 0) return -1;
  if (!on) return 0;
  const int idle = static_cast<int>(idleSeconds);
  const int interval = static_cast<int>(intervalSeconds);
  const unsigned int userTimeout = userTimeoutMs;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) != 0) {
    return -1;
  }
  return 0;
}

inline int ORBAOsCommIpSysSendTimeoutSet(int fd, uint32_t milliseconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000u);
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000u) * 1000u);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends a header and its payload with one call; as sendmsg().
inline ssize_t ORBAOsCommIpSysSend2(int fd, const uint8_t* hdr, uint32_t hdrLen, const uint8_t* payload,
                                    uint32_t payloadLen) {
  iovec iov[2]{};
  iov[0].iov_base = const_cast<uint8_t*>(hdr);
  iov[0].iov_len = hdrLen;
  iov[1].iov_base = const_cast<uint8_t*>(payload);
  iov[1].iov_len = payloadLen;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = payloadLen != 0 ? 2 : 1;
  return ::sendmsg(fd, &msg, kORBAOsCommIpSysSendFlags);
}

inline ssize_t ORBAOsCommIpSysRecv(int fd, uint8_t* buf, uint32_t size) { return ::recv(fd, buf, size, 0); }

inline pollfd ORBAOsCommIpSysPollFd(int fd, short events) { return pollfd{fd, events, 0}; }

#endif

// poll() for one socket, interrupted waits resumed with the time left.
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
    const int r = ORBAOsCommIpSysPollRaw(pfd, waitMs);
    if (r < 0 && ORBAOsCommIpSysInterrupted()) continue;
    if (r == 0 && !forever && ORBAOsCommIpSysMonotonicMs() < deadline) continue;  // longer than INT_MAX
    return r;
  }
}
