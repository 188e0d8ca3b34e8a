// Win32Socket.cpp -- the socket services over Winsock 2: WSAStartup, WSAPoll, WSASend, SIO_KEEPALIVE_VALS, send time-outs in ms, sockets no child inherits.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/sys/SysSocket.h"
#include "platform/sys/SysSockRaw.h"

static_assert(SysSockAddrLayoutHolds<SOCKADDR_IN, SOCKADDR_IN6>(), "the Winsock records lie as the neutral one");
static_assert(INET6_ADDRSTRLEN <= kSysSockAddrTextRoom, "every address text fits the room");

constinit const uint16_t kSysSockFamilyIpv4 = AF_INET;
constinit const uint16_t kSysSockFamilyIpv6 = AF_INET6;
constinit const size_t kSysSockAddrTextMax = INET6_ADDRSTRLEN;
constinit const int kSysSocketErrNotSock = WSAENOTSOCK;
constinit const int kSysSocketErrInvalid = WSAEINVAL;
constinit const int kSysSocketErrTimedOut = WSAETIMEDOUT;

namespace {

// A SOCKET, like every kernel handle, has only 32 significant bits;
// INVALID_SOCKET becomes -1.
SOCKET Sock(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }
int FdOf(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<intptr_t>(s)); }

int LastError() { return WSAGetLastError(); }

// The ConnLost rows are the errors of accept() that belong to the one
// connection that vanished before it was taken, not to the listening socket.
constexpr SysSocketErrorRow kErrorKinds[] = {
    {WSAENOTSOCK, SysSocketError::NotSock},        {WSAENOTCONN, SysSocketError::NotConn},
    {WSAEMSGSIZE, SysSocketError::MsgSize},        {WSAEWOULDBLOCK, SysSocketError::WouldBlock},
    {WSAEINTR, SysSocketError::Interrupted},       {WSAECONNABORTED, SysSocketError::ConnLost},
    {WSAECONNRESET, SysSocketError::ConnLost},     {WSAENETDOWN, SysSocketError::ConnLost},
    {WSAEHOSTDOWN, SysSocketError::ConnLost},      {WSAEHOSTUNREACH, SysSocketError::ConnLost},
    {WSAENETUNREACH, SysSocketError::ConnLost},    {WSAEMFILE, SysSocketError::Resources},
    {WSAENOBUFS, SysSocketError::Resources},
};

// Winsock has no urgent-data poll event (it refuses POLLPRI); out-of-band
// data shows as a band read.
constexpr SysSocketPollRow kPollAsked[] = {
    {POLLIN, kSysSocketPollIn}, {POLLOUT, kSysSocketPollOut}, {POLLRDBAND, kSysSocketPollExcept}};
constexpr SysSocketPollRow kPollReported[] = {
    {POLLRDNORM, kSysSocketPollIn},  {POLLWRNORM, kSysSocketPollOut}, {POLLRDBAND, kSysSocketPollExcept},
    {POLLHUP, kSysSocketPollGone},   {POLLERR, kSysSocketPollGone},   {POLLNVAL, kSysSocketPollInvalid},
};

int SetOpt(int fd, int level, int name, const void* value, int size) {
  return ::setsockopt(Sock(fd), level, name, static_cast<const char*>(value), size) == 0 ? 0 : LastError();
}

int IntOptSet(int fd, int level, int name, int value) { return SetOpt(fd, level, name, &value, sizeof value); }

// Gives the socket back after a failed step, the step's error kept.
int Abandon(SOCKET s) {
  const int err = LastError();
  ::closesocket(s);
  return err;
}

}  // namespace

SysSocketError SysSocketErrorOf(int err) { return SysSocketErrorFind(kErrorKinds, err); }

int SysSockAddrToText(uint16_t family, const uint8_t* addr, char* text, size_t size) {
  return ::inet_ntop(family, addr, text, size) != nullptr ? 0 : LastError();
}

bool SysSockAddrFromText(uint16_t family, const char* text, uint8_t* addr) {
  return ::inet_pton(family, text, addr) == 1;
}

int SysSocketLayerStart(uint16_t* version) {
  WSADATA data{};
  const int err = ::WSAStartup(MAKEWORD(2, 0), &data);
  if (err != 0) return err;
  *version = data.wVersion;
  return 0;
}
void SysSocketLayerStop() { ::WSACleanup(); }

uint64_t SysSocketClockMs() { return GetTickCount64(); }

int SysSocketOpen(uint16_t family, SysSocketKind kind, bool nonBlocking, int* fd) {
  *fd = -1;
  const int type = kind == SysSocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
  SOCKET s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && LastError() == WSAEINVAL) {
    // Windows 7 before its first service pack knows no such flag.
    s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) return LastError();
  u_long on = nonBlocking ? 1 : 0;
  if (nonBlocking && ::ioctlsocket(s, FIONBIO, &on) != 0) return Abandon(s);
  *fd = FdOf(s);
  return 0;
}

int SysSocketBind(int fd, const SysSockAddr* addr) {
  sockaddr_storage ss{};
  const int len = addr->Family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(&ss, addr, static_cast<size_t>(len));
  return ::bind(Sock(fd), reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : LastError();
}

int SysSocketListen(int fd, int backlog) { return ::listen(Sock(fd), backlog) == 0 ? 0 : LastError(); }

// accept() hands out a socket with the listener's properties: a connection
// socket is made blocking again.
int SysSocketAccept(int listenFd, int* fd, SysSockAddr* peer) {
  *fd = -1;
  sockaddr_storage ss{};
  int len = sizeof(sockaddr_in6);
  const SOCKET s = ::accept(Sock(listenFd), reinterpret_cast<sockaddr*>(&ss), &len);
  if (s == INVALID_SOCKET) return LastError();
  u_long off = 0;
  if (::ioctlsocket(s, FIONBIO, &off) != 0) return Abandon(s);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  const size_t got = static_cast<size_t>(len);
  std::memcpy(peer, &ss, got < sizeof *peer ? got : sizeof *peer);
  *fd = FdOf(s);
  return 0;
}

namespace {

// The rest of a connect under way. select, not WSAPoll: older WSAPoll reports
// no failed connect.
int ConnectWait(int fd, uint32_t waitMs) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(Sock(fd), &writable);
  FD_SET(Sock(fd), &failed);
  timeval tv{static_cast<long>(waitMs / 1000), static_cast<long>(waitMs % 1000) * 1000};
  const int n = ::select(0, nullptr, &writable, &failed, &tv);
  if (n == SOCKET_ERROR) return LastError();
  if (n == 0) return WSAETIMEDOUT;
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(Sock(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return LastError();
  return FD_ISSET(Sock(fd), &failed) && err == 0 ? WSAECONNREFUSED : err;
}

}  // namespace

int SysSocketConnect(int fd, const SysSockAddr* addr, uint32_t waitMs) {
  u_long on = 1;
  if (::ioctlsocket(Sock(fd), FIONBIO, &on) != 0) return LastError();
  sockaddr_storage ss{};
  const int len = addr->Family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(&ss, addr, static_cast<size_t>(len));
  int err = ::connect(Sock(fd), reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : LastError();
  if (err == WSAEWOULDBLOCK) err = ConnectWait(fd, waitMs);
  u_long off = 0;
  if (::ioctlsocket(Sock(fd), FIONBIO, &off) != 0 && err == 0) err = LastError();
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
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSAEAFNOSUPPORT) return 0;
  if (rc != 0) return rc;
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
  return ::shutdown(Sock(fd), how == SysSocketShut::Both ? SD_BOTH : SD_SEND) == 0 ? 0 : LastError();
}

int SysSocketClose(int fd) {
  SysSockRawRingRelease(fd);
  return ::closesocket(Sock(fd)) == 0 ? 0 : LastError();
}

// 0, the Windows default: with 1 a second listener of this or another program
// could bind the port beside this one.
int SysSocketReuseAddrSet(int fd) { return IntOptSet(fd, SOL_SOCKET, SO_REUSEADDR, 0); }

int SysSocketV6OnlySet(int fd, bool on) { return IntOptSet(fd, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0); }

int SysSocketLingerSet(int fd, bool on, uint16_t seconds) {
  const linger lg{static_cast<u_short>(on ? 1 : 0), seconds};
  return SetOpt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

int SysSocketNoDelaySet(int fd, bool on) { return IntOptSet(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

// Keep-alive in one control call, times in milliseconds. Winsock has no user
// time-out; a send that the peer never takes ends with the send time-out.
int SysSocketKeepAliveSet(int fd, bool on, uint32_t idleSeconds, uint32_t intervalSeconds,
                          uint32_t /*userTimeoutMs*/) {
  tcp_keepalive ka{};
  ka.onoff = on ? 1 : 0;
  ka.keepalivetime = idleSeconds * 1000u;
  ka.keepaliveinterval = intervalSeconds * 1000u;
  DWORD got = 0;
  return ::WSAIoctl(Sock(fd), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr) == 0
             ? 0
             : LastError();
}

int SysSocketSendTimeoutSet(int fd, uint32_t milliseconds) {
  const DWORD ms = milliseconds;
  return SetOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &ms, sizeof ms);
}

int SysSocketPendingGet(int fd, uint32_t* count) {
  u_long n = 0;
  const int r = ::ioctlsocket(Sock(fd), FIONREAD, &n);
  *count = r == 0 ? static_cast<uint32_t>(n) : 0;
  return r == 0 ? 0 : LastError();
}

// Winsock calls are never cut short by a signal.
int SysSocketPoll(int fd, uint32_t events, int32_t waitMs, uint32_t* revents) {
  WSAPOLLFD p{};
  p.fd = Sock(fd);
  p.events = SysSocketPollToSys(kPollAsked, events);
  const bool failed = ::WSAPoll(&p, 1, waitMs) == SOCKET_ERROR;
  *revents = failed ? 0 : SysSocketPollFromSys(kPollReported, p.revents);
  return failed ? LastError() : 0;
}

int SysSocketSend2(int fd, const uint8_t* hdr, uint32_t hdrLen, const uint8_t* payload, uint32_t payloadLen,
                   size_t* sent) {
  WSABUF b[2]{};
  b[0].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(hdr));
  b[0].len = hdrLen;
  b[1].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(payload));
  b[1].len = payloadLen;
  DWORD n = 0;
  *sent = 0;
  if (::WSASend(Sock(fd), b, payloadLen != 0 ? 2 : 1, &n, 0, nullptr, nullptr) != 0) return LastError();
  *sent = n;
  return 0;
}

int SysSocketRecv(int fd, uint8_t* buf, uint32_t size, uint32_t* got) {
  const int n = ::recv(Sock(fd), reinterpret_cast<char*>(buf), static_cast<int>(size), 0);
  *got = n == SOCKET_ERROR ? 0 : static_cast<uint32_t>(n);
  return n == SOCKET_ERROR ? LastError() : 0;
}

// A connection socket blocks, so it is asked first whether a receive would wait.
int SysSocketRecvNoWait(int fd, uint8_t* buf, uint32_t size, uint32_t* got) {
  *got = 0;
  WSAPOLLFD p{};
  p.fd = Sock(fd);
  p.events = POLLIN;
  const int r = ::WSAPoll(&p, 1, 0);
  if (r == SOCKET_ERROR) return LastError();
  if (r == 0) return WSAEWOULDBLOCK;
  return SysSocketRecv(fd, buf, size, got);
}

// Windows has no reception stamps on sockets: the caller stamps the datagrams.
int SysSocketRecvBatch(int fd, SysSocketDatagram* d, uint32_t count, uint32_t* got) {
  *got = 0;
  if (count > kSysSocketBatchMax) count = kSysSocketBatchMax;
  // A monitoring socket hands its datagrams over through the raw-socket services.
  if (int taken = 0; SysSockRawRingTake(fd, d, count, &taken)) {
    if (taken < 0) return LastError();
    *got = static_cast<uint32_t>(taken);
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0;
    if (const int err = SysSocketRecvNoWait(fd, d[i].Buf, d[i].Capacity, &size); err != 0) {
      return *got > 0 ? 0 : err;  // what came is handed over first
    }
    d[i].Size = size;
    d[i].Stamped = false;
    ++*got;
  }
  return 0;
}
