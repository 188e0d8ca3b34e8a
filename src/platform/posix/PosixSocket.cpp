// PosixSocket.cpp -- the socket services over BSD sockets: poll(), MSG_NOSIGNAL, TCP keep-alive in seconds, inet_ntop/inet_pton.
#include "platform/sys/SysSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/sys/SysSockRaw.h"

static_assert(SysSockAddrLayoutHolds<sockaddr_in, sockaddr_in6>(), "the BSD records lie as the neutral one");
static_assert(INET6_ADDRSTRLEN <= kSysSockAddrTextRoom, "every address text fits the room");

constinit const size_t kSysSockAddrTextMax = INET6_ADDRSTRLEN;
constinit const uint16_t kSysSockFamilyIpv4 = AF_INET;
constinit const uint16_t kSysSockFamilyIpv6 = AF_INET6;
// A handle that is no socket at all shows as a bad descriptor here.
constinit const int kSysSocketErrNotSock = EBADF;
constinit const int kSysSocketErrInvalid = EINVAL;
constinit const int kSysSocketErrTimedOut = ETIMEDOUT;

namespace {

// Sockets are not inherited by programs this process might start.
constexpr int kSocketFlags = SOCK_CLOEXEC;
// Sends never raise SIGPIPE on a peer that has gone.
constexpr int kSendFlags = MSG_NOSIGNAL;

// ENOTSOCK and EBADF both mean no socket (closed, never opened, or a file).
// The ConnLost row holds the errors of accept() that belong to the one
// connection that vanished before it was taken, not to the listening socket.
constexpr SysSocketErrorRow kErrorKinds[] = {
    {ENOTSOCK, SysSocketError::NotSock},   {EBADF, SysSocketError::NotSock},
    {ENOTCONN, SysSocketError::NotConn},   {EMSGSIZE, SysSocketError::MsgSize},
    {EAGAIN, SysSocketError::WouldBlock},  {EWOULDBLOCK, SysSocketError::WouldBlock},
    {EINTR, SysSocketError::Interrupted},  {ECONNABORTED, SysSocketError::ConnLost},
    {EPROTO, SysSocketError::ConnLost},    {ENETDOWN, SysSocketError::ConnLost},
    {ENOPROTOOPT, SysSocketError::ConnLost}, {EHOSTDOWN, SysSocketError::ConnLost},
    {ENONET, SysSocketError::ConnLost},    {EHOSTUNREACH, SysSocketError::ConnLost},
    {EOPNOTSUPP, SysSocketError::ConnLost}, {ENETUNREACH, SysSocketError::ConnLost},
    {EMFILE, SysSocketError::Resources},   {ENFILE, SysSocketError::Resources},
    {ENOBUFS, SysSocketError::Resources},  {ENOMEM, SysSocketError::Resources},
};

// Urgent data is POLLPRI here.
constexpr SysSocketPollRow kPollBits[] = {
    {POLLIN, kSysSocketPollIn},     {POLLOUT, kSysSocketPollOut},   {POLLPRI, kSysSocketPollExcept},
    {POLLHUP, kSysSocketPollGone},  {POLLERR, kSysSocketPollGone},  {POLLNVAL, kSysSocketPollInvalid},
};

int SetOpt(int fd, int level, int name, const void* value, socklen_t size) {
  return ::setsockopt(fd, level, name, value, size) == 0 ? 0 : errno;
}

int IntOptSet(int fd, int level, int name, int value) { return SetOpt(fd, level, name, &value, sizeof value); }

}  // namespace

int SysSockAddrToText(uint16_t family, const uint8_t* addr, char* text, size_t size) {
  return ::inet_ntop(family, addr, text, static_cast<socklen_t>(size)) != nullptr ? 0 : errno;
}

bool SysSockAddrFromText(uint16_t family, const char* text, uint8_t* addr) {
  return ::inet_pton(family, text, addr) == 1;
}

SysSocketError SysSocketErrorOf(int err) { return SysSocketErrorFind(kErrorKinds, err); }

// The socket layer needs no start here.
int SysSocketLayerStart(uint16_t* version) {
  *version = 0x0002;
  return 0;
}
void SysSocketLayerStop() {}

uint64_t SysSocketClockMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int SysSocketOpen(uint16_t family, SysSocketKind kind, bool nonBlocking, int* fd) {
  const int type = kind == SysSocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
  *fd = ::socket(family, type | kSocketFlags | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  return *fd < 0 ? errno : 0;
}

int SysSocketBind(int fd, const SysSockAddr* addr) {
  sockaddr_storage ss{};
  const socklen_t len = addr->Family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(&ss, addr, len);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : errno;
}

int SysSocketListen(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? 0 : errno; }

int SysSocketAccept(int listenFd, int* fd, SysSockAddr* peer) {
  sockaddr_storage ss{};
  socklen_t len;
  do {
    len = sizeof(sockaddr_in6);
    *fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, kSocketFlags);
  } while (*fd < 0 && errno == EINTR);
  if (*fd < 0) return errno;
  const size_t got = static_cast<size_t>(len);
  std::memcpy(peer, &ss, got < sizeof *peer ? got : sizeof *peer);
  return 0;
}

namespace {

socklen_t AddrLen(const SysSockAddr* addr) {
  return addr->Family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The rest of a connect under way: writable means it ended, SO_ERROR says how.
int ConnectWait(int fd, uint32_t waitMs) {
  const uint64_t deadline = SysSocketClockMs() + waitMs;
  for (;;) {
    const uint64_t now = SysSocketClockMs();
    if (now >= deadline) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(deadline - now));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

}  // namespace

int SysSocketConnect(int fd, const SysSockAddr* addr, uint32_t waitMs) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  sockaddr_storage ss{};
  const socklen_t len = AddrLen(addr);
  std::memcpy(&ss, addr, len);
  int err = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : errno;
  // Cut short by a signal, the connect goes on by itself.
  if (err == EINPROGRESS || err == EINTR) err = ConnectWait(fd, waitMs);
  if (::fcntl(fd, F_SETFL, flags) != 0 && err == 0) err = errno;
  return err;
}

int SysSocketResolve(const char* host, uint16_t port, SysSockAddr* addrs, uint32_t max, uint32_t* count) {
  *count = 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  char service[8];
  (void)std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host, service, &hints, &list);
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAMILY) return 0;
  if (rc == EAI_SYSTEM) return errno;
  if (rc == EAI_MEMORY) return ENOMEM;
  if (rc != 0) return EAGAIN;  // the resolver could not answer now
  for (const addrinfo* a = list; a != nullptr && *count < max; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(SysSockAddr) || (a->ai_family != AF_INET && a->ai_family != AF_INET6)) continue;
    addrs[*count] = SysSockAddr{};
    std::memcpy(&addrs[*count], a->ai_addr, a->ai_addrlen);
    ++*count;
  }
  ::freeaddrinfo(list);
  return 0;
}

int SysSocketShutdown(int fd, SysSocketShut how) {
  return ::shutdown(fd, how == SysSocketShut::Both ? SHUT_RDWR : SHUT_WR) == 0 ? 0 : errno;
}

int SysSocketClose(int fd) {
  SysSockRawRingRelease(fd);
  // No retry: after EINTR the descriptor is already gone here.
  return ::close(fd) == 0 ? 0 : errno;
}

// Address reuse only lets a restart bind over connections in TIME_WAIT; a
// second listener on the port is still refused.
int SysSocketReuseAddrSet(int fd) { return IntOptSet(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int SysSocketV6OnlySet(int fd, bool on) { return IntOptSet(fd, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0); }

int SysSocketLingerSet(int fd, bool on, uint16_t seconds) {
  const linger lg{on ? 1 : 0, seconds};
  return SetOpt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

int SysSocketNoDelaySet(int fd, bool on) { return IntOptSet(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

// Keep-alive probes are never sent while data waits for its acknowledgement;
// the user time-out also ends a connection whose peer vanished mid-stream.
int SysSocketKeepAliveSet(int fd, bool on, uint32_t idleSeconds, uint32_t intervalSeconds,
                          uint32_t userTimeoutMs) {
  if (const int err = IntOptSet(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); err != 0 || !on) return err;
  const unsigned int userTimeout = userTimeoutMs;
  if (const int err = IntOptSet(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idleSeconds)); err != 0) return err;
  if (const int err = IntOptSet(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(intervalSeconds)); err != 0) {
    return err;
  }
  return SetOpt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

int SysSocketSendTimeoutSet(int fd, uint32_t milliseconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000u);
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000u) * 1000u);
  return SetOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int SysSocketPendingGet(int fd, uint32_t* count) {
  int n = 0;
  const int r = ::ioctl(fd, FIONREAD, &n);
  *count = (r == 0 && n > 0) ? static_cast<uint32_t>(n) : 0;
  return r == 0 ? 0 : errno;
}

int SysSocketPoll(int fd, uint32_t events, int32_t waitMs, uint32_t* revents) {
  pollfd p{fd, SysSocketPollToSys(kPollBits, events), 0};
  const int r = ::poll(&p, 1, waitMs);
  *revents = r < 0 ? 0 : SysSocketPollFromSys(kPollBits, p.revents);
  return r < 0 ? errno : 0;
}

int SysSocketSend2(int fd, const uint8_t* hdr, uint32_t hdrLen, const uint8_t* payload, uint32_t payloadLen,
                   size_t* sent) {
  iovec iov[2]{};
  iov[0].iov_base = const_cast<uint8_t*>(hdr);
  iov[0].iov_len = hdrLen;
  iov[1].iov_base = const_cast<uint8_t*>(payload);
  iov[1].iov_len = payloadLen;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = payloadLen != 0 ? 2 : 1;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, kSendFlags);
  } while (n < 0 && errno == EINTR);
  *sent = n < 0 ? 0 : static_cast<size_t>(n);
  return n < 0 ? errno : 0;
}

int SysSocketRecv(int fd, uint8_t* buf, uint32_t size, uint32_t* got) {
  ssize_t n;
  do {
    n = ::recv(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  *got = n < 0 ? 0 : static_cast<uint32_t>(n);
  return n < 0 ? errno : 0;
}

int SysSocketRecvNoWait(int fd, uint8_t* buf, uint32_t size, uint32_t* got) {
  const ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
  *got = n < 0 ? 0 : static_cast<uint32_t>(n);
  return n < 0 ? errno : 0;
}

namespace {

// Takes up to count queued datagrams with one call, with the kernel's
// reception time where the socket records it. As recvmmsg(): the number taken
// or -1 with errno set.
int BatchTake(int fd, SysSocketDatagram* d, uint32_t count) {
  mmsghdr msgs[kSysSocketBatchMax];
  iovec iov[kSysSocketBatchMax];
  alignas(cmsghdr) char control[kSysSocketBatchMax][CMSG_SPACE(sizeof(timespec))];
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

}  // namespace

int SysSocketRecvBatch(int fd, SysSocketDatagram* d, uint32_t count, uint32_t* got) {
  if (count > kSysSocketBatchMax) count = kSysSocketBatchMax;
  int n;
  do {
    // A packet socket with a receive ring hands its datagrams over there.
    if (!SysSockRawRingTake(fd, d, count, &n)) n = BatchTake(fd, d, count);
  } while (n < 0 && errno == EINTR);
  *got = n < 0 ? 0 : static_cast<uint32_t>(n);
  return n < 0 ? errno : 0;
}
