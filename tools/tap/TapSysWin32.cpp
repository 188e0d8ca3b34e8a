// TapSysWin32.cpp -- tarmo-tap's system services on Windows: Winsock and WSAPoll, a console control handler, WriteFile, BCryptGenRandom.
//
// Sockets travel as int: a SOCKET, like every kernel handle, has only 32
// significant bits (so documented for 32/64-bit interop), so int <-> SOCKET
// through intptr_t loses nothing; INVALID_SOCKET becomes -1.
#include "TapSys.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <winternl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TapResolve.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
// For SDK headers that lack the name; TapSysProgressTerminal needs the flag.
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

// Write end of the stop pair. TapSysStopSetup fills it and the console handler sends on it. The
// stop functions only poll the other end, so the byte stays there and a stop remains requested.
SOCKET gStopWrite = INVALID_SOCKET;

// The step through intptr_t extends the sign: -1 becomes all ones, which is INVALID_SOCKET. A
// direct view as an unsigned 32-bit number would not give that on 64-bit Windows.
SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }
int AsInt(SOCKET s) { return static_cast<int>(static_cast<intptr_t>(s)); }

// Ctrl-C, Ctrl-Break, a closed console window, logoff and shutdown all ask
// the capture to end; it then finishes its file and exits by itself.
BOOL WINAPI OnConsoleControl(DWORD type) {
  // Windows runs this on a thread of its own while the main thread goes on working; the byte sent
  // to the stop socket is the only contact between the two.
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      const char b = 1;
      send(gStopWrite, &b, 1, 0);
      // TRUE means handled; otherwise the default handler would run next and end the process
      // before the output is finished.
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      const char b = 1;
      send(gStopWrite, &b, 1, 0);
      // Returning would end the process at once; the main thread's exit ends
      // it instead (or the system, after its grace period).
      Sleep(INFINITE);
      return TRUE;
    }
    default:
      // Leaves other events to the next handler in the chain.
      return FALSE;
  }
}

// A connected pair of loopback sockets: what a pipe is on Linux, but one
// that WSAPoll can wait for beside the connection.
StatusCode SocketPair(SOCKET* readEnd, SOCKET* writeEnd, int* err) {
  // Builds the pair through a short-lived listener: bind, connect one end, accept the other. One
  // thread can do both sides with blocking sockets, because the connect completes from the
  // listener's queue before accept is called.
  SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET w = INVALID_SOCKET;
  SOCKET r = INVALID_SOCKET;
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  struct sockaddr_in mine {}, peer {};
  int mineLen = sizeof mine, peerLen = sizeof peer;
  // Port 0 from the zeroed struct lets the system choose a free port; getsockname then writes the
  // chosen one back into a, where the connect below finds it.
  bool ok = l != INVALID_SOCKET && bind(l, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
            listen(l, 1) == 0 && getsockname(l, reinterpret_cast<struct sockaddr*>(&a), &len) == 0;
  if (ok) {
    w = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ok = w != INVALID_SOCKET && connect(w, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
         getsockname(w, reinterpret_cast<struct sockaddr*>(&mine), &mineLen) == 0;
  }
  if (ok) {
    r = accept(l, reinterpret_cast<struct sockaddr*>(&peer), &peerLen);
    ok = r != INVALID_SOCKET;
  }
  // The listener must have seen the address that our own end has. If ours is port 50001 and the
  // accepted peer is 50002, the pair is refused.
  if (ok && (peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr)) {
    // Someone else reached the listener first: not our other end.
    ok = false;
    WSASetLastError(WSAECONNREFUSED);
  }
  // Read before the closesocket calls, which may replace the last error.
  if (!ok) *err = WSAGetLastError();
  // The listener has done its work once the pair exists, so it is closed on success too.
  if (l != INVALID_SOCKET) closesocket(l);
  if (ok) {
    *readEnd = r;
    *writeEnd = w;
    return ORBA_ST_OK;
  }
  if (w != INVALID_SOCKET) closesocket(w);
  if (r != INVALID_SOCKET) closesocket(r);
  return ORBA_ST_OS_ERROR;
}

// A zero-timeout WSAPoll for one event on one socket.
bool SocketHas(SOCKET s, short events, short seen) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  // Two masks are needed because WSAPoll reports POLLHUP by itself but does not accept it among
  // the requested events.
  return WSAPoll(&p, 1, 0) > 0 && (p.revents & seen) != 0;
}

}  // namespace

static_assert(sizeof(TapSysAddress::Bytes) >= sizeof(SOCKADDR_STORAGE), "room for any socket address");
static_assert(sizeof(SOCKET) == sizeof(intptr_t), "a SOCKET converts through intptr_t");

std::string TapSysErrorText(int err) {
  char buf[512];
  // IGNORE_INSERTS leaves placeholders such as %1 in the text, as there are no arguments to fill
  // them.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(err), 0, buf, sizeof buf, nullptr);
  // n is 0 when the system has no text for the number; the string is then empty and the fallback
  // below applies.
  std::string text(buf, n);
  // The system's texts end in ".\r\n"; a message line goes on after them.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // An unknown number still tells the user something, such as "error 12345".
  if (text.empty()) text = "error " + std::to_string(err);
  return text;
}

// The C runtime keeps the system's code of its last failure beside errno.
int TapSysLastError() { return _doserrno != 0 ? static_cast<int>(_doserrno) : static_cast<int>(GetLastError()); }
int TapSysErrorConnectionRefused() { return WSAECONNREFUSED; }
int TapSysErrorTimedOut() { return WSAETIMEDOUT; }
// Windows says "being closed" for a pipe without reader; wine, for a Linux
// pipe, says "not connected".
bool TapSysErrorIsReaderGone(int err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA || err == ERROR_PIPE_NOT_CONNECTED;
}
bool TapSysErrorIsReset(int err) { return err == WSAECONNRESET; }

uint64_t TapSysNowMs() {
  // The frequency is fixed while the system runs, so it is asked for once, on the first call.
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const uint64_t ticks = static_cast<uint64_t>(c.QuadPart);
  // Whole seconds and the remainder are scaled apart, because ticks * 1000 could overflow after a
  // long uptime. At 10,000,000 ticks per second, 12,345,678,901 ticks give 1234 * 1000 + 567 =
  // 1234567 ms.
  return ticks / frequency * 1000u + ticks % frequency * 1000u / frequency;
}

StatusCode TapSysUtcTime(time_t t, struct tm* out) {
  if (out == nullptr) return ORBA_ST_BAD_PARAMETER;
  // Microsoft's gmtime_s takes the destination first and returns an error number, so 0 is success;
  // localtime_s below works alike.
  return gmtime_s(out, &t) == 0 ? ORBA_ST_OK : ORBA_ST_INVALID;
}

uint64_t TapSysWallClockUs() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  // The high half must be widened before the shift; shifting a 32-bit value by 32 is undefined.
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpochTicks = 116444736000000000ull;  // 1601 to 1970 in 100 ns ticks
  // Ten ticks make a microsecond, so 25 ticks past 1970 give 2. A clock set before 1970 gives 0
  // instead of a wrapped, huge number.
  return ticks > kEpochTicks ? (ticks - kEpochTicks) / 10u : 0;
}

StatusCode TapSysLocalTime(time_t t, struct tm* out) {
  if (out == nullptr) return ORBA_ST_BAD_PARAMETER;
  return localtime_s(out, &t) == 0 ? ORBA_ST_OK : ORBA_ST_INVALID;
}

StatusCode TapSysRandomFill(uint8_t* out, size_t length, int* err) {
  // ULONG has 32 bits on Windows. Without the length check the cast could shorten a larger
  // request, and the call would succeed with part of the buffer unfilled.
  if (out == nullptr || err == nullptr || length > ULONG_MAX) return ORBA_ST_BAD_PARAMETER;
  // The call fills the whole buffer or fails, so no loop is needed. The flag selects the system's
  // generator and requires the null provider handle.
  const NTSTATUS st = BCryptGenRandom(nullptr, out, static_cast<ULONG>(length), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // Negative NTSTATUS values are errors; they are translated to Win32 codes, which TapSysErrorText
  // can look up.
  if (st < 0) {
    *err = static_cast<int>(RtlNtStatusToDosError(st));
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

StatusCode TapSysStopSetup(int* stopFd, int* err) {
  if (stopFd == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  SOCKET r = INVALID_SOCKET;
  // Fills gStopWrite before the handler is registered, so the handler never finds it unset. It
  // works on sockets, so Winsock must have been started.
  const StatusCode st = SocketPair(&r, &gStopWrite, err);
  if (st != ORBA_ST_OK) return st;
  // Windows has no SIGPIPE, so there is nothing to ignore as on Linux: a closed reader shows up as
  // a WriteFile error.
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    *err = static_cast<int>(GetLastError());
    return ORBA_ST_OS_ERROR;
  }
  *stopFd = AsInt(r);
  return ORBA_ST_OK;
}

bool TapSysStopRequested(int stopFd) {
  return stopFd >= 0 && SocketHas(AsSocket(stopFd), POLLRDNORM, POLLRDNORM | POLLHUP);
}

StatusCode TapSysNetStartup(int* err) {
  if (err == nullptr) return ORBA_ST_BAD_PARAMETER;
  WSADATA d;
  // The error is the return value itself; WSAGetLastError cannot be relied on until the startup
  // has succeeded.
  const int rc = WSAStartup(MAKEWORD(2, 2), &d);
  if (rc != 0) {
    *err = rc;
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

StatusCode TapSysResolve(const std::string& host, uint16_t port, int ipVersion, std::vector<TapSysAddress>* out,
                         std::string* why) {
  // Here getaddrinfo returns Winsock error codes, so the system's message table covers them.
  const auto reason = [](int g) { return TapSysErrorText(g); };
  return TapResolveList<struct addrinfo>(host, port, ipVersion, {AF_INET, AF_INET6, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP},
                                         getaddrinfo, freeaddrinfo, reason, out, why);
}

// The wait for the connect is a select, not WSAPoll: before Windows 10
// 2004, WSAPoll never reports a refused connect and would wait out the
// whole time limit.
StatusCode TapSysConnect(const TapSysAddress& a, int stopFd, uint64_t deadlineMs, int* fd, int* err) {
  if (fd == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  const SOCKET s = socket(a.Family, SOCK_STREAM, a.Protocol);
  if (s == INVALID_SOCKET) {
    *err = WSAGetLastError();
    return ORBA_ST_OS_ERROR;
  }
  u_long nonBlocking = 1;
  // Collects the outcome of each stage; 0 means connected. Any other value leads to the one exit
  // below that closes the socket.
  int e = 0;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    e = WSAGetLastError();
  } else if (connect(s, reinterpret_cast<const struct sockaddr*>(a.Bytes), static_cast<int>(a.Length)) != 0) {
    e = WSAGetLastError();
    // The normal answer of a non-blocking connect under way, where Linux says EINPROGRESS. Other
    // errors are final and skip the wait.
    if (e == WSAEWOULDBLOCK) {
      const SOCKET stop = stopFd >= 0 ? AsSocket(stopFd) : INVALID_SOCKET;
      fd_set readable, writable, failed;
      FD_ZERO(&readable);
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      // Winsock's select reports a finished connect in the write set and a failed one in the
      // except set, so the socket goes into both; with the write set alone, a refusal would look
      // like a time-out.
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      if (stop != INVALID_SOCKET) FD_SET(stop, &readable);
      const uint64_t now = TapSysNowMs();
      const uint64_t wait = now >= deadlineMs ? 0 : deadlineMs - now;
      struct timeval tv {};
      // Splits the remaining milliseconds: 2500 become 2 s and 500,000 us. A passed deadline gives
      // 0 and select only looks.
      tv.tv_sec = static_cast<long>(wait / 1000u);
      tv.tv_usec = static_cast<long>(wait % 1000u * 1000u);
      // Winsock ignores the first argument. There is no retry loop as on Linux, since no signal
      // handler interrupts the call.
      const int n = select(0, &readable, &writable, &failed, &tv);
      if (n == SOCKET_ERROR) {
        e = WSAGetLastError();
      } else if (stop != INVALID_SOCKET && FD_ISSET(stop, &readable)) {
        // Tested before the connection's own result, so a stop wins when both are ready; the
        // half-made connection is dropped.
        closesocket(s);
        return ORBA_ST_NOTHING;
      } else if (n == 0) {
        e = WSAETIMEDOUT;
      } else {
        int soError = 0;
        int len = sizeof soError;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
        e = soError;
        // A socket in the except set has failed even if its error reads 0; without this line it
        // would be returned as connected.
        if (e == 0 && FD_ISSET(s, &failed)) e = WSAECONNREFUSED;
      }
    }
  }
  if (e != 0) {
    *err = e;
    closesocket(s);
    return ORBA_ST_OS_ERROR;
  }
  const BOOL one = TRUE;
  // Sends small messages without waiting for earlier data to be acknowledged.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  *fd = AsInt(s);
  return ORBA_ST_OK;
}

StatusCode TapSysSend(int fd, const uint8_t* data, size_t length, uint32_t timeoutMs, size_t* sent, int* err) {
  if (sent == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  const SOCKET s = AsSocket(fd);
  // Winsock lengths are int. Clipping a larger size is allowed, because the caller must handle
  // partial sends in any case.
  const int chunk = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  for (;;) {
    const int n = send(s, reinterpret_cast<const char*>(data), chunk, 0);
    if (n > 0) {
      *sent = static_cast<size_t>(n);
      return ORBA_ST_OK;
    }
    int e = WSAGetLastError();
    if (n == SOCKET_ERROR && e == WSAEWOULDBLOCK) {
      WSAPOLLFD p{};
      p.fd = s;
      p.events = POLLWRNORM;
      const int r = WSAPoll(&p, 1, static_cast<INT>(timeoutMs));
      // Ready for writing or broken: in both cases the next send tells, with bytes taken or with
      // the real error.
      if (r > 0) continue;
      e = r == 0 ? WSAETIMEDOUT : WSAGetLastError();
    }
    *err = e;
    return ORBA_ST_OS_ERROR;
  }
}

StatusCode TapSysRecv(int fd, uint8_t* buffer, size_t room, size_t* got, int* err) {
  if (got == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  // Clipped to int as in TapSysSend; what does not fit stays in the socket for the next call.
  const int want = room > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(room);
  const int n = recv(AsSocket(fd), reinterpret_cast<char*>(buffer), want, 0);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return ORBA_ST_OK;
  }
  // This marks the end of the stream only if room is above 0, as a zero-length request can return
  // 0 too.
  if (n == 0) return ORBA_ST_PEER_CLOSED;
  const int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINTR) return ORBA_ST_NOTHING;
  *err = e;
  return ORBA_ST_OS_ERROR;
}

// A stop ends the wait with *fdReady still false unless the connection has something too;
// TapSysStopRequested tells a stop from a time-out.
StatusCode TapSysWait(int fd, int stopFd, int timeoutMs, bool* fdReady, int* err) {
  if (fdReady == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  WSAPOLLFD p[2] = {};
  p[0].fd = AsSocket(fd);
  p[0].events = POLLRDNORM;
  p[1].fd = AsSocket(stopFd);
  p[1].events = POLLRDNORM;
  // With stopFd -1 the second entry holds INVALID_SOCKET and is left out by the count of 1.
  const int n = WSAPoll(p, stopFd >= 0 ? 2 : 1, timeoutMs);
  *fdReady = n > 0 && (p[0].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  if (n == SOCKET_ERROR) {
    *err = WSAGetLastError();
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

StatusCode TapSysListen(const TapSysAddress& a, int* fd, int* err) {
  if (fd == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  const SOCKET s = socket(a.Family, SOCK_STREAM, a.Protocol);
  if (s == INVALID_SOCKET) {
    *err = WSAGetLastError();
    return ORBA_ST_OS_ERROR;
  }
  // No other program may bind the same port beside this one.
  const BOOL one = TRUE;
  // Has an effect only if set before bind.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  u_long nonBlocking = 1;
  // The conditions run in this order and stop at the first failure, so WSAGetLastError below
  // belongs to that step.
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
      bind(s, reinterpret_cast<const struct sockaddr*>(a.Bytes), static_cast<int>(a.Length)) != 0 ||
      listen(s, 8) != 0) {
    *err = WSAGetLastError();
    closesocket(s);
    return ORBA_ST_OS_ERROR;
  }
  *fd = AsInt(s);
  return ORBA_ST_OK;
}

StatusCode TapSysBoundPort(int fd, uint16_t* port, int* err) {
  if (port == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  SOCKADDR_STORAGE a {};
  // In and out: first the room offered, then the size of the stored address.
  int length = sizeof a;
  if (getsockname(AsSocket(fd), reinterpret_cast<struct sockaddr*>(&a), &length) != 0) {
    *err = WSAGetLastError();
    return ORBA_ST_OS_ERROR;
  }
  *port = TapBoundPortOf<struct sockaddr_in, struct sockaddr_in6>(a, AF_INET6);
  return ORBA_ST_OK;
}

StatusCode TapSysAccept(int listenFd, uint32_t sendBuffer, int* fd, std::string* peer, int* err) {
  if (fd == nullptr || peer == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  SOCKADDR_STORAGE from {};
  int length = sizeof from;
  const SOCKET s = accept(AsSocket(listenFd), reinterpret_cast<struct sockaddr*>(&from), &length);
  if (s == INVALID_SOCKET) {
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET) return ORBA_ST_NOTHING;
    *err = e;
    return ORBA_ST_OS_ERROR;
  }
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    *err = WSAGetLastError();
    closesocket(s);
    return ORBA_ST_OS_ERROR;
  }
  const int size = static_cast<int>(sendBuffer);
  const BOOL one = TRUE;
  if (sendBuffer != 0) {
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  } else {
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  char host[NI_MAXHOST] = "?";
  char service[NI_MAXSERV] = "?";
  getnameinfo(reinterpret_cast<const struct sockaddr*>(&from), length, host, sizeof host, service, sizeof service,
              NI_NUMERICHOST | NI_NUMERICSERV);
  *peer = from.ss_family == AF_INET6 ? std::string("[") + host + "]:" + service : std::string(host) + ":" + service;
  *fd = AsInt(s);
  return ORBA_ST_OK;
}

StatusCode TapSysSendNow(int fd, const uint8_t* data, size_t length, size_t* sent, int* err) {
  if (sent == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  const int chunk = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  // There is no MSG_DONTWAIT in Winsock: "never waiting" holds only because the socket is
  // non-blocking, as TapSysAccept makes it.
  const int n = send(AsSocket(fd), reinterpret_cast<const char*>(data), chunk, 0);
  if (n >= 0) {
    *sent = static_cast<size_t>(n);
    return ORBA_ST_OK;
  }
  const int e = WSAGetLastError();
  // A full buffer is no error; the caller keeps the data and tries again later.
  if (e == WSAEWOULDBLOCK) {
    *sent = 0;
    return ORBA_ST_OK;
  }
  *err = e;
  return ORBA_ST_OS_ERROR;
}

bool TapSysStopWait(int stopFd, int timeoutMs) {
  if (stopFd < 0) {
    // A negative time must not reach the cast: -1 as a DWORD is INFINITE, and the sleep would
    // never end.
    Sleep(static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs));
    return false;
  }
  WSAPOLLFD p = {};
  p.fd = AsSocket(stopFd);
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, timeoutMs) > 0 && TapSysStopRequested(stopFd);
}

void TapSysSocketClose(int fd) {
  if (fd < 0) return;
  shutdown(AsSocket(fd), SD_BOTH);
  closesocket(AsSocket(fd));
}

StatusCode TapSysOutputOpen(const std::string& path, bool create, int* fd, bool* regularFile, int* err) {
  if (fd == nullptr || regularFile == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  // A device name (\\.\pipe\NAME) is opened as it is, never created.
  const bool device = path.rfind("\\\\.\\", 0) == 0;
  // Sharing lets other programs read, rename or delete the file while it is being written, but a
  // second writer is refused. CREATE_ALWAYS empties an existing file.
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               create && !device ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = static_cast<int>(GetLastError());
    return ORBA_ST_OS_ERROR;
  }
  // On success the descriptor owns the handle, and _close later closes both. _O_BINARY keeps
  // line-end translation out of the packets.
  const int f = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (f < 0) {
    *err = ERROR_TOO_MANY_OPEN_FILES;
    // The failed conversion left the handle with this function, so it must be closed here.
    CloseHandle(h);
    return ORBA_ST_OS_ERROR;
  }
  *regularFile = GetFileType(h) == FILE_TYPE_DISK;
  *fd = f;
  return ORBA_ST_OK;
}

StatusCode TapSysStdoutBinary(int* fd, int* err) {
  if (fd == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  // Text still buffered must leave before the mode changes; otherwise it would lose its
  // translation and could land behind packets written directly to the handle.
  std::fflush(stdout);
  const int f = _fileno(stdout);
  // Text mode would turn every 0x0a of a packet into 0x0d 0x0a.
  if (f < 0 || _get_osfhandle(f) == -1 || _setmode(f, _O_BINARY) == -1) {
    *err = ERROR_INVALID_HANDLE;
    return ORBA_ST_OS_ERROR;
  }
  *fd = f;
  return ORBA_ST_OK;
}

void TapSysOutputClose(int fd) {
  // Closing a descriptor closes its handle too, so standard output is left to the C runtime.
  if (fd >= 0 && fd != _fileno(stdout)) _close(fd);
}

void TapSysFileRemove(const std::string& path) { DeleteFileA(path.c_str()); }

bool TapSysIsTerminal(TapSysStream s) {
  // Only there because the call needs a place to store the mode; the answer is whether the call
  // succeeds, which it does for console handles alone.
  DWORD mode = 0;
  // Not _isatty: that holds for every character device, NUL included.
  return GetConsoleMode(GetStdHandle(s == TapSysStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), &mode) != 0;
}

bool TapSysProgressTerminal() {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // Redirected to a file or pipe, so there is no line to redraw.
  if (GetConsoleMode(h, &mode) == 0) return false;
  // Consoles before Windows 10 know no escape sequences: no progress line there.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// Windows has no gathering write for files and pipes: the pieces go into one
// buffer and one WriteFile, so that a reader never sees half a block.
StatusCode TapSysWriteGather(int fd, const TapSysIoVec* pieces, int count, size_t* written, int* err) {
  // No upper limit on count as on Linux, because the joined buffer grows as needed.
  if (pieces == nullptr || count <= 0 || written == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  const intptr_t os = fd >= 0 ? _get_osfhandle(fd) : -1;
  if (os == -1) {
    *err = ERROR_INVALID_HANDLE;
    return ORBA_ST_OS_ERROR;
  }
  const HANDLE h = reinterpret_cast<HANDLE>(os);
  // Keeps its capacity between calls, which saves an allocation per write; one buffer per thread
  // needs no lock.
  thread_local std::vector<uint8_t> joined;
  // A single piece is written from its own memory, without a copy.
  const void* data = pieces[0].Base;
  size_t length = pieces[0].Length;
  if (count > 1) {
    joined.clear();
    for (int i = 0; i < count; ++i) {
      const uint8_t* p = static_cast<const uint8_t*>(pieces[i].Base);
      joined.insert(joined.end(), p, p + pieces[i].Length);
    }
    data = joined.data();
    length = joined.size();
  }
  // WriteFile takes a 32-bit length. A longer block is refused rather than split, as a split would
  // let a reader see part of it.
  if (length > MAXDWORD) return ORBA_ST_TOO_LONG;
  for (;;) {
    DWORD n = 0;
    if (!WriteFile(h, data, static_cast<DWORD>(length), &n, nullptr)) {
      *err = static_cast<int>(GetLastError());
      return ORBA_ST_OS_ERROR;
    }
    // A zero length has to return here as well, or the loop would repeat forever.
    if (n > 0 || length == 0) {
      *written = n;
      return ORBA_ST_OK;
    }
    Sleep(1);  // a pipe in the old no-wait mode, full: wait as a blocking one would
  }
}
