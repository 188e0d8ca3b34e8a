// IpEndpoint.cpp -- the IP endpoint over BSD sockets: waits, raw receive and send, options, address texts.
#include "platform/comm/IpEndpoint.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "platform/Log.h"
#include "platform/PlatformInit.h"
#include "platform/TextUtil.h"
#include "platform/StrBuf.h"
#include "platform/comm/ORBAOsCommIpSys.h"

namespace {

constexpr const char* kLogModule = "ORBAOsCommIp";
constexpr const char* kClassName = "ORBAOsCommIp";
constexpr const char* kBadValue = "<Bad value>";

// The socket address record must hold either system address whole.
static_assert(sizeof(sockaddr_in6) == sizeof(ORBAOsSockAddr), "IPv6 socket address is 28 bytes");
static_assert(sizeof(sockaddr_in) <= sizeof(ORBAOsSockAddr), "IPv4 socket address fits");
static_assert(offsetof(sockaddr_in6, sin6_port) == offsetof(ORBAOsSockAddr, Port), "port after family");
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(ORBAOsSockAddr, Port), "port after family");
static_assert(sizeof(sa_family_t) == sizeof(uint16_t), "family is a 16-bit word");
static_assert(sizeof(ORBAOsSocket) == sizeof(int), "socket handle is the system's descriptor");
static_assert(std::atomic_ref<ORBAOsSocket>::is_always_lock_free, "Fd is read and written whole");

// Longest IPv6 text with an embedded IPv4 address, plus terminator.
constexpr size_t kAddrTextCapacity = INET6_ADDRSTRLEN + 1;

struct ProtocolText {
  uint32_t Protocol;
  const char* Text;
};
constexpr ProtocolText kProtocolTexts[] = {
    {kORBAOsCommIpProtocolTcp, "TCP"},
    {kORBAOsCommIpProtocolUdp, "UDP"},
    {kORBAOsCommIpProtocolRaw, "Raw"},
};

// inet_ntop into dst bounded by size: 0, -41 when cut, -11 when the system refused.
StatusCode InaddrCStrCpy(const char* name, int family, char* dst, size_t size, const void* addr) {
  char text[kAddrTextCapacity];
  if (::inet_ntop(family, addr, text, sizeof text) == nullptr) {
    const int err = ORBAOsCommIpSysErrorGet();
    if (size > 0) ORBAOsStrlcpy(dst, kBadValue, size);
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, name, err, "WSAAddressToString()");
    return ORBA_ST_OS_ERROR;
  }
  if (size == 0) return ORBA_ST_NO_SPACE;
  return ORBAOsStrlcpy(dst, text, size) >= size ? ORBA_ST_NO_SPACE : ORBA_ST_OK;
}

// The same into the free room of a StrBuf; on failure its length stays.
StatusCode InaddrStrBufCat(const char* name, int family, StrBuf* b, const void* addr) {
  const size_t room = b->Size - b->Len;
  const StatusCode st = InaddrCStrCpy(name, family, b->Storage + b->Len, room + 1, addr);
  if (st == ORBA_ST_OK) {
    b->Len += static_cast<uint32_t>(std::strlen(b->Storage + b->Len));
  } else {
    b->Storage[b->Len] = '\0';
  }
  return st;
}

void EndpointStrBufCat(StrBuf* b, int family, const void* addr, uint32_t protocol, uint16_t hostPort) {
  ORBAOsCommIpProtocolStrBufCat(b, protocol);
  ORBAStrBufCharCat(b, ':');
  if (family == AF_INET6) {
    ORBAStrBufCharCat(b, '[');
    static_cast<void>(InaddrStrBufCat("ORBAOsCommIpv6EndpointStrBufCat()", AF_INET6, b, addr));
    ORBAStrBufCharCat(b, ']');
  } else {
    static_cast<void>(InaddrStrBufCat("ORBAOsCommIpv4EndpointStrBufCat()", AF_INET, b, addr));
  }
  ORBAStrBufCharCat(b, ':');
  ORBAStrBufUDecCat(b, hostPort);
}

// "<call> to remote port <peer> failed; <error>" for the receive and send reports.
void TransferFailureText(StrBuf* b, const char* call, const IpEndpoint* ep, int err) {
  ORBAStrBufCStrCat(b, call);
  ORBAStrBufCStrCat(b, " to remote port ");
  ORBAOsCommIpSockaddrStrBufCat(b, &ep->Peer, ep->Protocol);
  ORBAStrBufCStrCat(b, " failed; ");
  ORBAStrBufPlatformErrorCat(b, err);
}

StatusCode OptionFailed(IpEndpoint* ep, const char* name, const char* call, int err) {
  ep->LastError = static_cast<uint32_t>(err);
  ORBA_LOG_FAILED(ORBA_LOG_ERROR, name, err, "%s", call);
  return ORBA_ST_OS_ERROR;
}

}  // namespace

StatusCode ORBAOsCommIpInit(IpEndpoint* ep) {
  if (!ORBAOsRunOnceDone()) ORBAOsRunOnceDo();
  std::memset(ep, 0, sizeof *ep);
  ep->Class = ORBAOsCommPortClass_Ipv4;
  ep->ClassName = kClassName;
  ep->Protocol = kORBAOsCommIpProtocolTcp;
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(ep->Addr, &loopback, sizeof loopback);
  ep->Port = htons(80);
  ep->AddrGiven = 0;
  ep->Ipv6Only = 0;
  ep->TimeoutMs = 50;
  ep->State = kORBAOsCommIpStateClosed;
  ep->ListenFd = kORBAOsNoSocket;
  ep->Fd = kORBAOsNoSocket;
  ep->LastError = 0;
  ep->Peer.Family = AF_INET;
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpDestruct(IpEndpoint* ep) {
  if (ep->Class != ORBAOsCommPortClass_Ipv4 && ep->Class != ORBAOsCommPortClass_Ipv6) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Class!=ORBAOsCommPortClass_Ipv4/6", "ORBAOsCommIpDestruct()");
    return ORBA_ST_WRONG_CLASS;
  }
  ep->Class = 0;
  return ORBA_ST_OK;
}

void ORBAOsCommIpPortSet(IpEndpoint* ep, uint16_t hostPort) { ep->Port = htons(hostPort); }
uint16_t ORBAOsCommIpPortGet(const IpEndpoint* ep) { return ntohs(ep->Port); }

ORBAOsSocket ORBAOsCommIpFdGet(const IpEndpoint* ep) {
  return std::atomic_ref<ORBAOsSocket>(const_cast<ORBAOsSocket&>(ep->Fd)).load(std::memory_order_acquire);
}
void ORBAOsCommIpFdStore(IpEndpoint* ep, ORBAOsSocket fd) {
  std::atomic_ref<ORBAOsSocket>(ep->Fd).store(fd, std::memory_order_release);
}

StatusCode ORBAOsCommIpLingerSet(IpEndpoint* ep, uint8_t on, uint16_t seconds) {
  const linger lg{on, seconds};
  if (ORBAOsCommIpSysSetOpt(ep->Fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
    return OptionFailed(ep, "ORBAOsCommIpLingerSet()", "setsockopt(SO_LINGER)", ORBAOsCommIpSysErrorGet());
  }
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpKeepAliveSet(IpEndpoint* ep, uint8_t on, uint32_t /*reserved*/, uint32_t idleSeconds,
                                    uint32_t intervalSeconds) {
  // One report for the whole setting, as the system's single control call gives.
  constexpr const char* kFn = "ORBAOsCommIpKeepAliveSet()";
  constexpr const char* kCall = "WSAIoctl(SIO_KEEPALIVE_VALS)";
  // The system takes whole seconds of at least 1.
  const uint32_t idle = idleSeconds < 1 ? 1 : (idleSeconds > 32767 ? 32767 : idleSeconds);
  const uint32_t interval = intervalSeconds < 1 ? 1 : (intervalSeconds > 32767 ? 32767 : intervalSeconds);
  if (ORBAOsCommIpSysKeepAliveSet(ep->Fd, on != 0, idle, interval, kORBAOsCommIpUserTimeoutMs) != 0) {
    return OptionFailed(ep, kFn, kCall, ORBAOsCommIpSysErrorGet());
  }
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpSendTimeoutSet(IpEndpoint* ep, uint32_t milliseconds) {
  if (ORBAOsCommIpSysSendTimeoutSet(ep->Fd, milliseconds) != 0) {
    return OptionFailed(ep, "ORBAOsCommIpSendTimeoutSet()", "setsockopt(SO_SNDTIMEO)",
                        ORBAOsCommIpSysErrorGet());
  }
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpNoDelaySet(IpEndpoint* ep, uint8_t on) {
  const int v = on ? 1 : 0;
  if (ORBAOsCommIpSysSetOpt(ep->Fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return OptionFailed(ep, "ORBAOsCommIpNoDelaySet()", "setsockopt(TCP_NODELAY)", ORBAOsCommIpSysErrorGet());
  }
  return ORBA_ST_OK;
}

uint32_t ORBAOsCommIpNBytesPendingGet(IpEndpoint* ep) {
  uint32_t count = 0;
  if (ORBAOsCommIpSysPendingGet(ep->Fd, &count) != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, "ORBAOsCommIpNBytesPendingGet()", ORBAOsCommIpSysErrorGet(), "ioctl()");
    return 0;
  }
  return count;
}

StatusCode ORBAOsSingleFdEventWaitBySelect(uint32_t* errorSlot, ORBAOsSocket fd, uint32_t events,
                                           uint32_t timeoutMs) {
  // The wait belongs to the OS utilities; its report names them.
  constexpr const char* kLogModule = "ORBAOs";
  constexpr const char* kFn = "ORBAOsSingleFdEventWaitBySelect()";
  int err = 0;
  if (fd < 0) {
    err = kORBAOsCommIpSysErrNotSock;  // poll() would skip the entry and just sleep
  } else {
    short want = 0;
    if (events & kORBAOsFdEventRead) want |= POLLIN;
    if (events & kORBAOsFdEventWrite) want |= POLLOUT;
    if (events & kORBAOsFdEventExcept) want |= kORBAOsCommIpSysPollExcept;
    pollfd pfd = ORBAOsCommIpSysPollFd(fd, want);
    const int r = ORBAOsCommIpSysPollOne(&pfd, timeoutMs);
    if (r == 0) return ORBA_ST_NOTHING;
    if (r > 0 && !(pfd.revents & POLLNVAL)) return ORBA_ST_OK;  // errors and hang-ups read as ready
    err = r < 0 ? ORBAOsCommIpSysErrorGet() : kORBAOsCommIpSysErrNotSock;
  }
  ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "select()");
  if (ORBAOsCommIpSysErrorIsNotSock(err)) return ORBA_ST_BAD_HANDLE;
  if (errorSlot != nullptr) *errorSlot = static_cast<uint32_t>(err);
  return ORBA_ST_OS_ERROR;
}

namespace {

// A failed receive: its message names the call and the endpoint.
StatusCode RecvFailure(IpEndpoint* ep, int err) {
  if (ep->State == kORBAOsCommIpStateRawMonitor && ORBAOsCommIpSysErrorIsMsgSize(err)) return ORBA_ST_NOTHING;
  ep->LastError = static_cast<uint32_t>(err);
  StrBufN<200> tb;
  TransferFailureText(&tb.Buf, "recv()/recvfrom()", ep, err);
  ORBA_LOG(ORBA_LOG_ERROR, "%s: %s", "ORBAOsCommIpRecvRaw()", tb.c_str());
  return ORBA_ST_RECV;
}

}  // namespace

StatusCode ORBAOsCommIpRecvRaw(IpEndpoint* ep, uint32_t* size, uint8_t* buf) {
  const uint32_t capacity = *size;
  *size = 0;
  const StatusCode w = ORBAOsSingleFdEventWaitBySelect(&ep->LastError, ep->Fd, kORBAOsFdEventRead, ep->TimeoutMs);
  if (w != ORBA_ST_OK) return w;
  // (No unsupported system generation can be identified on this platform.)
  ssize_t n;
  do {
    n = ORBAOsCommIpSysRecv(ep->Fd, buf, capacity);
  } while (n < 0 && ORBAOsCommIpSysInterrupted());
  if (n < 0) return RecvFailure(ep, ORBAOsCommIpSysErrorGet());
  if (n == 0) return ep->Protocol == kORBAOsCommIpProtocolTcp ? ORBA_ST_PEER_CLOSED : ORBA_ST_OK;
  *size = static_cast<uint32_t>(n);
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpRecvBatch(IpEndpoint* ep, ORBAOsCommIpDatagram* datagrams, uint32_t count, uint32_t* got) {
  *got = 0;
  const StatusCode w = ORBAOsSingleFdEventWaitBySelect(&ep->LastError, ep->Fd, kORBAOsFdEventRead, ep->TimeoutMs);
  if (w != ORBA_ST_OK) return w;
  constexpr uint32_t kMax = 64;
  ORBAOsCommIpSysDatagram d[kMax];
  if (count > kMax) count = kMax;
  for (uint32_t i = 0; i < count; ++i) {
    d[i] = ORBAOsCommIpSysDatagram{datagrams[i].Buf, datagrams[i].Capacity, 0, 0, 0, false};
  }
  int n;
  do {
    n = ORBAOsCommIpSysRecvBatch(ep->Fd, d, count);
  } while (n < 0 && ORBAOsCommIpSysInterrupted());
  if (n < 0) {
    const int err = ORBAOsCommIpSysErrorGet();
    // Readable, yet taken by nobody else: nothing is queued after all.
    if (ORBAOsCommIpSysErrorIsWouldBlock(err)) return ORBA_ST_NOTHING;
    return RecvFailure(ep, err);
  }
  const ORBATimComb now = ORBATimCombGet(0);
  for (int i = 0; i < n; ++i) {
    datagrams[i].Size = d[i].Size;
    datagrams[i].Stamp = now;
    if (d[i].Stamped) {
      datagrams[i].Stamp.Rtc.Sec = d[i].Sec;
      datagrams[i].Stamp.Rtc.MSec = (d[i].Nsec / 1000000u) & 0x3FFu;
    }
  }
  *got = static_cast<uint32_t>(n);
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpRecvRawBlocking(IpEndpoint* ep, uint32_t* size, uint8_t* buf) {
  uint32_t remaining = *size;
  uint32_t received = 0;
  while (remaining != 0) {
    const StatusCode w =
        ORBAOsSingleFdEventWaitBySelect(&ep->LastError, ep->Fd, kORBAOsFdEventRead, kORBAOsWaitForever);
    if (w != ORBA_ST_OK && w != ORBA_ST_NOTHING) return w;
    if (w == ORBA_ST_NOTHING) continue;
    const uint32_t pending = ORBAOsCommIpNBytesPendingGet(ep);
    if (pending == 0) {
      *size = 0;
      return ORBA_ST_PEER_CLOSED;
    }
    uint32_t n = pending < remaining ? pending : remaining;
    const StatusCode r = ORBAOsCommIpRecvRaw(ep, &n, buf + received);
    if (r != ORBA_ST_OK && r != ORBA_ST_NOTHING) return r;
    received += n;
    remaining -= n;
  }
  *size = received;
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpSendRaw2(IpEndpoint* ep, const uint8_t* hdr, uint32_t hdrLen, const uint8_t* payload,
                                uint32_t payloadLen) {
  constexpr const char* kFn = "ORBAOsCommIpSendRaw()";
  ssize_t n;
  do {
    n = ORBAOsCommIpSysSend2(ep->Fd, hdr, hdrLen, payload, payloadLen);
  } while (n < 0 && ORBAOsCommIpSysInterrupted());
  if (n < 0) {
    // Also the end of the send time-out with nothing taken: a failure, never retried.
    const int err = ORBAOsCommIpSysErrorGet();
    ep->LastError = static_cast<uint32_t>(err);
    StrBufN<200> tb;
    TransferFailureText(&tb.Buf, "send()/sendto()", ep, err);
    ORBA_LOG(ORBA_LOG_ERROR, "%s: %s", kFn, tb.c_str());
    return ORBAOsCommIpSysErrorIsNotSock(err) ? ORBA_ST_BAD_HANDLE : ORBA_ST_OS_ERROR;
  }
  const size_t want = static_cast<size_t>(hdrLen) + payloadLen;
  if (static_cast<size_t>(n) < want) {
    StrBufN<24> wb;
    ORBAStrBufSize_tCat(&wb.Buf, want);
    ORBA_LOG(ORBA_LOG_ERROR, "%s: send()/sendto() should send %s but sent %u", kFn, wb.c_str(),
             static_cast<unsigned>(n));
    return ORBA_ST_SHORT_SEND;
  }
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpSendRaw(IpEndpoint* ep, const uint8_t* data, uint32_t len) {
  return ORBAOsCommIpSendRaw2(ep, data, len, nullptr, 0);
}

StatusCode ORBAOsCommIpSocketClose(uint8_t withShutdown, uint8_t tolerateNotConnected, ORBAOsSocket fd,
                                   const char* srcFile, uint32_t line, const char* functionName) {
  if (withShutdown) {
    if (ORBAOsCommIpSysShutdown(fd, kORBAOsCommIpSysShutBoth) != 0) {
      const int err = ORBAOsCommIpSysErrorGet();
      if (!(tolerateNotConnected && ORBAOsCommIpSysErrorIsNotConn(err))) {
        ORBALogFailedError(ORBA_LOG_WARNING, srcFile, line, functionName, err, "shutdown()");
      }
      if (ORBAOsCommIpSysErrorIsNotSock(err)) return ORBA_ST_OK;  // nothing that could be closed
    }
  }
  // Not retried on EINTR: the descriptor is released either way.
  if (ORBAOsCommIpSysClose(fd) != 0) {
    ORBALogFailedError(ORBA_LOG_WARNING, srcFile, line, functionName, ORBAOsCommIpSysErrorGet(), "closesocket()");
  }
  return ORBA_ST_OK;
}

namespace {

// How long a closing connection still takes in what its peer sends.
constexpr uint32_t kCloseDrainMs = 200;

// Ends the sending direction after the last frame, then reads and drops what
// the peer still sends until it closes too, for a short bounded time: a close
// with unread bytes would answer with a reset, and a peer may throw away the
// frames it has not read yet when one arrives. False when the sending
// direction could not be shut down (the peer has gone): nothing was done.
bool SendEndNDrain(ORBAOsSocket fd) {
  if (ORBAOsCommIpSysShutdown(fd, kORBAOsCommIpSysShutSend) != 0) return false;
  const uint64_t deadline = ORBAOsCommIpSysMonotonicMs() + kCloseDrainMs;
  for (;;) {
    const uint64_t now = ORBAOsCommIpSysMonotonicMs();
    if (now >= deadline) return true;
    pollfd p = ORBAOsCommIpSysPollFd(fd, POLLIN);
    if (ORBAOsCommIpSysPollOne(&p, static_cast<uint32_t>(deadline - now)) <= 0) return true;
    uint8_t scratch[4096];
    const ssize_t n = ORBAOsCommIpSysRecvNoWait(fd, scratch, sizeof scratch);
    if (n == 0) return true;  // the peer has closed its side
    if (n < 0 && !ORBAOsCommIpSysErrorIsRetry(ORBAOsCommIpSysErrorGet())) return true;
  }
}

}  // namespace

StatusCode ORBAOsCommIpShutdown(IpEndpoint* ep) {
  const ORBAOsSocket fd = ep->Fd;
  const bool tcp = ep->Protocol == kORBAOsCommIpProtocolTcp;
  // The handle is given up first: whoever waits for the endpoint to be free
  // (a listener with a newcomer) must not take it for busy while it drains.
  ORBAOsCommIpFdStore(ep, kORBAOsNoSocket);
  const bool drained = tcp && ep->State == kORBAOsCommIpStateConnected && fd != kORBAOsNoSocket && SendEndNDrain(fd);
  static_cast<void>(ORBAOsCommIpSocketClose(tcp && !drained, 0, fd, kLogModule, __LINE__, "ORBAOsCommIpShutdown()"));
  ep->State = (ep->State == kORBAOsCommIpStateListeningConnected || ep->State == kORBAOsCommIpStateListening)
                  ? kORBAOsCommIpStateListening
                  : kORBAOsCommIpStateClosed;
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpv4InaddrCStrCpy(char* dst, size_t size, const uint8_t* addr4) {
  return InaddrCStrCpy("ORBAOsCommIpv4InaddrCStrCpy()", AF_INET, dst, size, addr4);
}
StatusCode ORBAOsCommIpv6InaddrCStrCpy(char* dst, size_t size, const uint8_t* addr16) {
  return InaddrCStrCpy("ORBAOsCommIpv6InaddrCStrCpy()", AF_INET6, dst, size, addr16);
}
StatusCode ORBAOsCommIpv4InaddrStrBufCat(StrBuf* b, const uint8_t* addr4) {
  return InaddrStrBufCat("ORBAOsCommIpv4InaddrStrBufCat()", AF_INET, b, addr4);
}
StatusCode ORBAOsCommIpv6InaddrStrBufCat(StrBuf* b, const uint8_t* addr16) {
  return InaddrStrBufCat("ORBAOsCommIpv6InaddrStrBufCat()", AF_INET6, b, addr16);
}

StatusCode ORBAOsCommIpv4InaddrConv(uint8_t* addr4, const char* text) {
  constexpr const char* kFn = "ORBAOsCommIpv4InaddrConv()";
  in_addr a{};
  if (text == nullptr || ::inet_pton(AF_INET, text, &a) != 1) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, kORBAOsCommIpSysErrInvalid, "WSAAddressToString(\"%s\")", text ? text : "");
    return ORBA_ST_INVALID;
  }
  if (a.s_addr == htonl(INADDR_NONE)) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Result is INADDR_NONE", kFn);
    return ORBA_ST_INVALID;
  }
  std::memcpy(addr4, &a, sizeof a);
  return ORBA_ST_OK;
}

bool ORBAOsCommIpv4InaddrIsAny(const uint8_t* addr4) {
  return addr4[0] == 0 && addr4[1] == 0 && addr4[2] == 0 && addr4[3] == 0;
}

void ORBAOsCommIpProtocolStrBufCat(StrBuf* b, uint32_t protocol) {
  for (const ProtocolText& p : kProtocolTexts) {
    if (p.Protocol == protocol) {
      ORBAStrBufCStrCat(b, p.Text);
      return;
    }
  }
  ORBA_LOG(ORBA_LOG_ERROR, "%s: Bad IP protocol %u", "ORBAOsCommIpProtocolStrBufCat()", protocol);
  ORBAStrBufCStrCat(b, "<Bad>");
}

void ORBAOsCommIpv4EndpointStrBufCat(StrBuf* b, const uint8_t* addr4, uint32_t protocol, uint16_t hostPort) {
  EndpointStrBufCat(b, AF_INET, addr4, protocol, hostPort);
}
void ORBAOsCommIpv6EndpointStrBufCat(StrBuf* b, const uint8_t* addr16, uint32_t protocol, uint16_t hostPort) {
  EndpointStrBufCat(b, AF_INET6, addr16, protocol, hostPort);
}

void ORBAOsCommIpSockaddrStrBufCat(StrBuf* b, const ORBAOsSockAddr* sa, uint32_t protocol) {
  if (ORBAOsCommIpSockaddrIsIpv6(sa)) {
    sockaddr_in6 s6;
    std::memcpy(&s6, sa, sizeof s6);
    EndpointStrBufCat(b, AF_INET6, &s6.sin6_addr, protocol, ntohs(s6.sin6_port));
  } else {
    sockaddr_in s4;
    std::memcpy(&s4, sa, sizeof s4);
    EndpointStrBufCat(b, AF_INET, &s4.sin_addr, protocol, ntohs(s4.sin_port));
  }
}

void ORBAOsCommIpFdStrBufCat(StrBuf* b, ORBAOsSocket fd) {
  ORBAStrBufCStrCat(b, "0x");
  ORBAStrBufHexCat(b, static_cast<uint32_t>(fd), 8);
}

void ORBAOsCommIpOwnEndpointStrBufCat(StrBuf* b, const IpEndpoint* ep) {
  EndpointStrBufCat(b, ep->Class == ORBAOsCommPortClass_Ipv6 ? AF_INET6 : AF_INET, ep->Addr, ep->Protocol,
                    ntohs(ep->Port));
}

void ORBAOsCommIpPeerStrBufCat(StrBuf* b, const IpEndpoint* ep) {
  ORBAOsCommIpSockaddrStrBufCat(b, &ep->Peer, ep->Protocol);
}

bool ORBAOsCommIpSockaddrIsIpv6(const ORBAOsSockAddr* sa) { return sa->Family == AF_INET6; }
