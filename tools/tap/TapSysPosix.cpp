// TapSysPosix.cpp -- tarmo-tap's system services on Linux: sockets and poll, a self-pipe for signals, writev, getrandom.
#include "TapSys.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TapResolve.h"

namespace {

// Carries out the tool's system services with direct Linux calls, turning each failure into a
// StatusCode plus the errno value in *err. Sockets are opened non-blocking, so a function that has
// to wait does so in poll, with the stop pipe beside the socket where a stop request should cut
// the wait short. gStopWrite is the one piece of shared state: TapSysStopSetup stores the pipe's
// write end there and OnStopSignal writes to it. Set up stops before handing a stopFd to the
// waiting functions; they take -1 as no stop source.
int gStopWrite = -1;

// Runs in signal context, so it makes only the async-signal-safe write call. errno is put back
// because the interrupted code may be about to read it. The pipe is non-blocking, so with a full
// pipe the write fails instead of hanging, and the pipe is readable by then anyway.
void OnStopSignal(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] const ssize_t n = write(gStopWrite, &b, 1);
  errno = saved;
}

// Bounds the iovec array that TapSysWriteGather keeps on the stack; a larger count is refused
// there, not cut down.
constexpr int kMaxPieces = 8;

}  // namespace

static_assert(sizeof(TapSysAddress::Bytes) >= sizeof(struct sockaddr_storage), "room for any socket address");

std::string TapSysErrorText(int err) { return std::strerror(err); }
int TapSysLastError() { return errno; }
int TapSysErrorConnectionRefused() { return ECONNREFUSED; }
int TapSysErrorTimedOut() { return ETIMEDOUT; }
bool TapSysErrorIsReaderGone(int err) { return err == EPIPE; }
bool TapSysErrorIsReset(int err) { return err == ECONNRESET; }

// Whole milliseconds, rounded down: 12 s and 345,678,901 ns give 12,345. The monotonic clock has
// an arbitrary start, so values serve only for differences and deadlines, not as dates.
uint64_t TapSysNowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// gmtime_r fills the caller's struct instead of a shared static one; it returns null when the year
// does not fit the struct, which becomes ORBA_ST_INVALID.
StatusCode TapSysUtcTime(time_t t, struct tm* out) {
  if (out == nullptr) return ORBA_ST_BAD_PARAMETER;
  return gmtime_r(&t, out) != nullptr ? ORBA_ST_OK : ORBA_ST_INVALID;
}

uint64_t TapSysWallClockUs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

StatusCode TapSysLocalTime(time_t t, struct tm* out) {
  if (out == nullptr) return ORBA_ST_BAD_PARAMETER;
  return localtime_r(&t, out) != nullptr ? ORBA_ST_OK : ORBA_ST_INVALID;
}

// getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on from got
// until the buffer is full. On an error the buffer may be partly filled and must not be used.
StatusCode TapSysRandomFill(uint8_t* out, size_t length, int* err) {
  if (out == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  size_t got = 0;
  while (got < length) {
    const ssize_t n = getrandom(out + got, length - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return ORBA_ST_OS_ERROR;
    }
    got += static_cast<size_t>(n);
  }
  return ORBA_ST_OK;
}

// A pipe that becomes readable when SIGINT, SIGTERM or SIGHUP arrives, so the
// capture loop sees the request in its poll without races.
StatusCode TapSysStopSetup(int* stopFd, int* err) {
  if (stopFd == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *err = errno;
    return ORBA_ST_OS_ERROR;
  }
  // Set before the handlers are installed, so that a signal arriving right after sigaction already
  // finds a valid descriptor.
  gStopWrite = fds[1];
  *stopFd = fds[0];
  // The flags stay zero, without SA_RESTART, so a signal can end a blocking call with EINTR; the
  // callers below handle that case.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(sig, &sa, nullptr) != 0) {
      *err = errno;
      return ORBA_ST_OS_ERROR;
    }
  }
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (sigaction(SIGPIPE, &ign, nullptr) != 0) {  // a closed reader shows up as EPIPE
    *err = errno;
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

// Polls with a zero time-out and does not read the byte, so a request stays visible to later
// calls.
bool TapSysStopRequested(int stopFd) {
  if (stopFd < 0) return false;
  struct pollfd p {stopFd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

StatusCode TapSysNetStartup(int* err) { return err != nullptr ? ORBA_ST_OK : ORBA_ST_BAD_PARAMETER; }

StatusCode TapSysResolve(const std::string& host, uint16_t port, int ipVersion, std::vector<TapSysAddress>* out,
                         std::string* why) {
  // For EAI_SYSTEM the resolver's own text says little; the real cause is in errno, which is
  // therefore used instead.
  const auto reason = [](int g) -> std::string { return g == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(g); };
  return TapResolveList<struct addrinfo>(host, port, ipVersion, {AF_INET, AF_INET6, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP},
                                         getaddrinfo, freeaddrinfo, reason, out, why);
}

StatusCode TapSysConnect(const TapSysAddress& a, int stopFd, uint64_t deadlineMs, int* fd, int* err) {
  if (fd == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  const int s = socket(a.Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, a.Protocol);
  if (s < 0) {
    *err = errno;
    return ORBA_ST_OS_ERROR;
  }
  int rc = connect(s, reinterpret_cast<const struct sockaddr*>(a.Bytes), a.Length);
  // A non-blocking connect normally reports EINPROGRESS and finishes in the background. Any other
  // result, immediate success included, skips the wait.
  if (rc != 0 && errno == EINPROGRESS) {
    struct pollfd p[2] = {{s, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      const uint64_t now = TapSysNowMs();
      // Recomputed on each round, so interruptions do not extend the deadline: with deadline 15000
      // and now 14200 the wait is 800 ms. Once the deadline has passed, 0 still gives one last
      // look at the socket.
      const int wait = now >= deadlineMs ? 0 : static_cast<int>(deadlineMs - now);
      const int n = poll(p, stopFd >= 0 ? 2 : 1, wait);
      if (n < 0 && errno == EINTR) continue;
      // Tested before the socket, so a stop wins when both are ready. Without a stop descriptor
      // poll gets one entry and p[1].revents keeps its initial 0.
      if (n > 0 && (p[1].revents & (POLLIN | POLLHUP)) != 0) {
        close(s);
        return ORBA_ST_NOTHING;
      }
      if (n == 0) {
        errno = ETIMEDOUT;
        rc = -1;
      } else {
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
        // otherwise the error number, such as ECONNREFUSED.
        int e = 0;
        socklen_t len = sizeof e;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len);
        errno = e;
        rc = e == 0 ? 0 : -1;
      }
      break;
    }
  }
  if (rc != 0) {
    *err = errno;
    // *err is filled before this call because close may overwrite errno.
    close(s);
    return ORBA_ST_OS_ERROR;
  }
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *fd = s;
  return ORBA_ST_OK;
}

// Tries to send first and polls only when the socket buffer is full. It may take just part of the
// data, so the caller has to continue from *sent. MSG_NOSIGNAL makes a vanished peer an EPIPE
// error instead of a SIGPIPE.
StatusCode TapSysSend(int fd, const uint8_t* data, size_t length, uint32_t timeoutMs, size_t* sent, int* err) {
  if (sent == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  for (;;) {
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n > 0) {
      *sent = static_cast<size_t>(n);
      return ORBA_ST_OK;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p {fd, POLLOUT, 0};
      const int r = poll(&p, 1, static_cast<int>(timeoutMs));
      if (r > 0 || (r < 0 && errno == EINTR)) continue;
      if (r == 0) errno = ETIMEDOUT;
    }
    *err = errno;
    return ORBA_ST_OS_ERROR;
  }
}

// room must be above 0: a zero-length recv returns 0, which would read here as the end of the
// stream. An interrupted call counts as nothing there, leaving the retry to the caller's loop.
StatusCode TapSysRecv(int fd, uint8_t* buffer, size_t room, size_t* got, int* err) {
  if (got == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  const ssize_t n = recv(fd, buffer, room, 0);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return ORBA_ST_OK;
  }
  if (n == 0) return ORBA_ST_PEER_CLOSED;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return ORBA_ST_NOTHING;
  *err = errno;
  return ORBA_ST_OS_ERROR;
}

// A stop request ends the wait but is not reported; the caller asks TapSysStopRequested. POLLHUP
// and POLLERR count as ready so that the next TapSysRecv picks up the end or the error.
StatusCode TapSysWait(int fd, int stopFd, int timeoutMs, bool* fdReady, int* err) {
  if (fdReady == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  struct pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const int n = poll(p, stopFd >= 0 ? 2 : 1, timeoutMs);
  *fdReady = n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  if (n < 0 && errno != EINTR) {
    *err = errno;
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

StatusCode TapSysListen(const TapSysAddress& a, int* fd, int* err) {
  if (fd == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  const int s = socket(a.Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, a.Protocol);
  if (s < 0) {
    *err = errno;
    return ORBA_ST_OS_ERROR;
  }
  const int one = 1;
  // Has to precede bind to take effect; it lets a restarted tool bind a port whose old connections
  // are still in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, reinterpret_cast<const struct sockaddr*>(a.Bytes), a.Length) != 0 || listen(s, 8) != 0) {
    *err = errno;
    close(s);
    return ORBA_ST_OS_ERROR;
  }
  *fd = s;
  return ORBA_ST_OK;
}

StatusCode TapSysBoundPort(int fd, uint16_t* port, int* err) {
  if (port == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  struct sockaddr_storage a {};
  socklen_t length = sizeof a;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &length) != 0) {
    *err = errno;
    return ORBA_ST_OS_ERROR;
  }
  *port = TapBoundPortOf<struct sockaddr_in, struct sockaddr_in6>(a, AF_INET6);
  return ORBA_ST_OK;
}

// On Linux an accepted socket does not inherit the listener's non-blocking mode, so accept4 sets
// it. ECONNABORTED means that the client left before being accepted, which is no failure of the
// listener.
StatusCode TapSysAccept(int listenFd, uint32_t sendBuffer, int* fd, std::string* peer, int* err) {
  if (fd == nullptr || peer == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  struct sockaddr_storage from {};
  socklen_t length = sizeof from;
  const int s = accept4(listenFd, reinterpret_cast<struct sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return ORBA_ST_NOTHING;
    *err = errno;
    return ORBA_ST_OS_ERROR;
  }
  const int size = static_cast<int>(sendBuffer);
  const int one = 1;
  if (sendBuffer != 0) {
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  } else {
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // The size fits the text of either family, and "?" remains if inet_ntop fails.
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  // Brackets keep the colons of an IPv6 address apart from the one before the port. ntohs turns
  // the port from network order: the bytes 9C 41 give 40001.
  if (from.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const struct sockaddr_in6*>(&from);
    inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
    port = ntohs(a6->sin6_port);
    *peer = std::string("[") + host + "]:" + std::to_string(port);
  } else {
    const auto* a4 = reinterpret_cast<const struct sockaddr_in*>(&from);
    inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
    port = ntohs(a4->sin_port);
    *peer = std::string(host) + ":" + std::to_string(port);
  }
  *fd = s;
  return ORBA_ST_OK;
}

// Unlike TapSysSend, a full socket is a success with *sent 0, so one slow reader cannot hold up
// the caller.
StatusCode TapSysSendNow(int fd, const uint8_t* data, size_t length, size_t* sent, int* err) {
  if (sent == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  for (;;) {
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *sent = static_cast<size_t>(n);
      return ORBA_ST_OK;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *sent = 0;
      return ORBA_ST_OK;
    }
    *err = errno;
    return ORBA_ST_OS_ERROR;
  }
}

bool TapSysStopWait(int stopFd, int timeoutMs) {
  // A positive poll result may also stem from an error on the descriptor, so TapSysStopRequested
  // decides.
  struct pollfd p = {stopFd, POLLIN, 0};
  // A negative descriptor is skipped by poll: the wait is a sleep then.
  return poll(&p, 1, timeoutMs) > 0 && TapSysStopRequested(stopFd);
}

void TapSysSocketClose(int fd) {
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

StatusCode TapSysOutputOpen(const std::string& path, bool create, int* fd, bool* regularFile, int* err) {
  if (fd == nullptr || regularFile == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  // Without create, a missing path fails and existing content is not truncated. Opening a FIFO
  // this way blocks until a reader has it open.
  const int flags = create ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC : O_WRONLY | O_CLOEXEC;
  const int f = open(path.c_str(), flags, 0644);
  if (f < 0) {
    *err = errno;
    return ORBA_ST_OS_ERROR;
  }
  struct stat st {};
  *regularFile = fstat(f, &st) == 0 && S_ISREG(st.st_mode);
  *fd = f;
  return ORBA_ST_OK;
}

StatusCode TapSysStdoutBinary(int* fd, int* err) {
  if (fd == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  *fd = STDOUT_FILENO;
  return ORBA_ST_OK;
}

// Standard output belongs to the process and stays open; negative descriptors are ignored.
void TapSysOutputClose(int fd) {
  if (fd >= 0 && fd != STDOUT_FILENO) close(fd);
}

void TapSysFileRemove(const std::string& path) { unlink(path.c_str()); }

bool TapSysIsTerminal(TapSysStream s) { return isatty(s == TapSysStream::Out ? STDOUT_FILENO : STDERR_FILENO) != 0; }

bool TapSysProgressTerminal() { return TapSysIsTerminal(TapSysStream::Err); }

// writev may stop inside a piece: with pieces of 8, 100 and 4 bytes, a *written of 60 means 52
// bytes of the second went out. The caller has to resume from there.
StatusCode TapSysWriteGather(int fd, const TapSysIoVec* pieces, int count, size_t* written, int* err) {
  if (pieces == nullptr || count <= 0 || count > kMaxPieces || written == nullptr || err == nullptr) {
    return ORBA_ST_BAD_PARAMETER;
  }
  struct iovec iov[kMaxPieces];
  // The cast is needed because iovec is shared with readv and has a non-const base; writev only
  // reads from it.
  for (int i = 0; i < count; ++i) iov[i] = {const_cast<void*>(pieces[i].Base), pieces[i].Length};
  for (;;) {
    const ssize_t n = writev(fd, iov, count);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return ORBA_ST_OK;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor (an inherited pipe): wait as a blocking one would.
      struct pollfd p {fd, POLLOUT, 0};
      // The wait has no time limit and does not watch the stop pipe. After an interruption the
      // write is simply tried again.
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    *err = errno;
    return ORBA_ST_OS_ERROR;
  }
}
