// IpEndpoint.cpp -- the IP endpoint over the platform's sockets: waits, raw receive and send, options, address texts.
#include "platform/comm/IpEndpoint.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/Log.h"
#include "platform/PlatformInit.h"
#include "platform/TextUtil.h"
#include "platform/StrBuf.h"
#include "platform/sys/SysSocket.h"
#include "platform/sys/SysTls.h"

namespace {

constexpr const char* kLogModule = "ORBAOsCommIp";
constexpr const char* kClassName = "ORBAOsCommIp";
constexpr const char* kBadValue = "<Bad value>";

static_assert(sizeof(ORBAOsSocket) == sizeof(int), "socket handle is the socket services' handle");
static_assert(std::atomic_ref<ORBAOsSocket>::is_always_lock_free, "Fd is read and written whole");
// The readiness events are the socket services' own bits.
static_assert(kORBAOsFdEventRead == kSysSocketPollIn && kORBAOsFdEventWrite == kSysSocketPollOut &&
                  kORBAOsFdEventExcept == kSysSocketPollExcept,
              "the wait's events are the socket wait's");
constexpr uint32_t kFdEvents = kORBAOsFdEventRead | kORBAOsFdEventWrite | kORBAOsFdEventExcept;

// Ports are kept in network order: the most significant byte first.
uint16_t NetOrder16(uint16_t host) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
  uint16_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}
uint16_t HostOrder16(uint16_t net) {
  uint8_t bytes[2];
  std::memcpy(bytes, &net, sizeof bytes);
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

struct ProtocolText {
  uint32_t Protocol;
  const char* Text;
};
constexpr ProtocolText kProtocolTexts[] = {
    {kORBAOsCommIpProtocolTcp, "TCP"},
    {kORBAOsCommIpProtocolUdp, "UDP"},
    {kORBAOsCommIpProtocolRaw, "Raw"},
};

// The address text into dst bounded by size: 0, -41 when cut, -11 when the system refused.
StatusCode InaddrCStrCpy(const char* name, uint16_t family, char* dst, size_t size, const uint8_t* addr) {
  char text[kSysSockAddrTextRoom];
  if (const int err = SysSockAddrToText(family, addr, text, sizeof text); err != 0) {
    if (size > 0) ORBAOsStrlcpy(dst, kBadValue, size);
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, name, err, "WSAAddressToString()");
    return ORBA_ST_OS_ERROR;
  }
  if (size == 0) return ORBA_ST_NO_SPACE;
  return ORBAOsStrlcpy(dst, text, size) >= size ? ORBA_ST_NO_SPACE : ORBA_ST_OK;
}

// The same into the free room of a StrBuf; on failure its length stays.
StatusCode InaddrStrBufCat(const char* name, uint16_t family, StrBuf* b, const uint8_t* addr) {
  const size_t room = b->Size - b->Len;
  const StatusCode st = InaddrCStrCpy(name, family, b->Storage + b->Len, room + 1, addr);
  if (st == ORBA_ST_OK) {
    b->Len += static_cast<uint32_t>(std::strlen(b->Storage + b->Len));
  } else {
    b->Storage[b->Len] = '\0';
  }
  return st;
}

void EndpointStrBufCat(StrBuf* b, bool v6, const uint8_t* addr, uint32_t protocol, uint16_t hostPort) {
  ORBAOsCommIpProtocolStrBufCat(b, protocol);
  ORBAStrBufCharCat(b, ':');
  if (v6) {
    ORBAStrBufCharCat(b, '[');
    static_cast<void>(InaddrStrBufCat("ORBAOsCommIpv6EndpointStrBufCat()", kSysSockFamilyIpv6, b, addr));
    ORBAStrBufCharCat(b, ']');
  } else {
    static_cast<void>(InaddrStrBufCat("ORBAOsCommIpv4EndpointStrBufCat()", kSysSockFamilyIpv4, b, addr));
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
  constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};
  std::memcpy(ep->Addr, kLoopback, sizeof kLoopback);
  ep->Port = NetOrder16(80);
  ep->AddrGiven = 0;
  ep->Ipv6Only = 0;
  ep->TimeoutMs = 50;
  ep->State = kORBAOsCommIpStateClosed;
  ep->ListenFd = kORBAOsNoSocket;
  ep->Fd = kORBAOsNoSocket;
  ep->LastError = 0;
  ep->Peer.Family = kSysSockFamilyIpv4;
  ep->Tls = nullptr;
  ep->SendTimeoutMs = 0;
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

void ORBAOsCommIpPortSet(IpEndpoint* ep, uint16_t hostPort) { ep->Port = NetOrder16(hostPort); }
uint16_t ORBAOsCommIpPortGet(const IpEndpoint* ep) { return HostOrder16(ep->Port); }

ORBAOsSocket ORBAOsCommIpFdGet(const IpEndpoint* ep) {
  return std::atomic_ref<ORBAOsSocket>(const_cast<ORBAOsSocket&>(ep->Fd)).load(std::memory_order_acquire);
}
void ORBAOsCommIpFdStore(IpEndpoint* ep, ORBAOsSocket fd) {
  std::atomic_ref<ORBAOsSocket>(ep->Fd).store(fd, std::memory_order_release);
}

StatusCode ORBAOsCommIpLingerSet(IpEndpoint* ep, uint8_t on, uint16_t seconds) {
  if (const int err = SysSocketLingerSet(ep->Fd, on != 0, seconds); err != 0) {
    return OptionFailed(ep, "ORBAOsCommIpLingerSet()", "setsockopt(SO_LINGER)", err);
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
  if (const int err = SysSocketKeepAliveSet(ep->Fd, on != 0, idle, interval, kORBAOsCommIpUserTimeoutMs); err != 0) {
    return OptionFailed(ep, kFn, kCall, err);
  }
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpSendTimeoutSet(IpEndpoint* ep, uint32_t milliseconds) {
  if (const int err = SysSocketSendTimeoutSet(ep->Fd, milliseconds); err != 0) {
    return OptionFailed(ep, "ORBAOsCommIpSendTimeoutSet()", "setsockopt(SO_SNDTIMEO)", err);
  }
  ep->SendTimeoutMs = milliseconds;
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpNoDelaySet(IpEndpoint* ep, uint8_t on) {
  if (const int err = SysSocketNoDelaySet(ep->Fd, on != 0); err != 0) {
    return OptionFailed(ep, "ORBAOsCommIpNoDelaySet()", "setsockopt(TCP_NODELAY)", err);
  }
  return ORBA_ST_OK;
}

uint32_t ORBAOsCommIpNBytesPendingGet(IpEndpoint* ep) {
  uint32_t count = 0;
  if (const int err = SysSocketPendingGet(ep->Fd, &count); err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, "ORBAOsCommIpNBytesPendingGet()", err, "ioctl()");
    return 0;
  }
  return count;
}

namespace {

bool ErrorIs(int err, SysSocketError kind) { return SysSocketErrorOf(err) == kind; }

// The wait on one socket, interrupted waits resumed with the time left;
// kORBAOsWaitForever waits without end. 0 with *revents (0 on time-out), or
// the error.
int PollOne(ORBAOsSocket fd, uint32_t events, uint32_t timeoutMs, uint32_t* revents) {
  const bool forever = timeoutMs == kORBAOsWaitForever;
  const uint64_t deadline = SysSocketClockMs() + timeoutMs;
  for (;;) {
    int32_t waitMs = -1;
    if (!forever) {
      const uint64_t now = SysSocketClockMs();
      const uint64_t left = now < deadline ? deadline - now : 0;
      waitMs = left > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(left);
    }
    const int err = SysSocketPoll(fd, events, waitMs, revents);
    if (err != 0 && ErrorIs(err, SysSocketError::Interrupted)) continue;
    // A wait longer than one call can make.
    if (err == 0 && *revents == 0 && !forever && SysSocketClockMs() < deadline) continue;
    return err;
  }
}

}  // namespace

StatusCode ORBAOsSingleFdEventWaitBySelect(uint32_t* errorSlot, ORBAOsSocket fd, uint32_t events,
                                           uint32_t timeoutMs) {
  // The wait belongs to the OS utilities; its report names them.
  constexpr const char* kLogModule = "ORBAOs";
  constexpr const char* kFn = "ORBAOsSingleFdEventWaitBySelect()";
  int err = kSysSocketErrNotSock;  // a wait on no socket would only sleep
  if (fd >= 0) {
    uint32_t revents = 0;
    err = PollOne(fd, events & kFdEvents, timeoutMs, &revents);
    if (err == 0 && revents == 0) return ORBA_ST_NOTHING;
    // Errors and hang-ups read as ready.
    if (err == 0 && (revents & kSysSocketPollInvalid) == 0) return ORBA_ST_OK;
    if (err == 0) err = kSysSocketErrNotSock;
  }
  ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "select()");
  if (ErrorIs(err, SysSocketError::NotSock)) return ORBA_ST_BAD_HANDLE;
  if (errorSlot != nullptr) *errorSlot = static_cast<uint32_t>(err);
  return ORBA_ST_OS_ERROR;
}

namespace {

// A failed receive: its message names the call and the endpoint.
StatusCode RecvFailure(IpEndpoint* ep, int err) {
  if (ep->State == kORBAOsCommIpStateRawMonitor && ErrorIs(err, SysSocketError::MsgSize)) return ORBA_ST_NOTHING;
  ep->LastError = static_cast<uint32_t>(err);
  StrBufN<200> tb;
  TransferFailureText(&tb.Buf, "recv()/recvfrom()", ep, err);
  ORBA_LOG(ORBA_LOG_ERROR, "%s: %s", "ORBAOsCommIpRecvRaw()", tb.c_str());
  return ORBA_ST_RECV;
}

// A receive inside TLS: what the session holds first, then (nothing there)
// one wait of at most TimeoutMs for the socket and one more try. A record
// that has come only in part is nothing yet.
StatusCode TlsRecv(IpEndpoint* ep, uint32_t capacity, uint32_t* size, uint8_t* buf) {
  for (int attempt = 0;; ++attempt) {
    uint32_t n = 0;
    int err = 0;
    const StatusCode st = SysTlsRecv(ep->Tls, buf, capacity, &n, &err);
    if (st == ORBA_ST_OK) {
      *size = n;
      return ORBA_ST_OK;
    }
    if (st == ORBA_ST_PEER_CLOSED) return st;
    if (st != ORBA_ST_NOTHING) {
      if (err != 0) return RecvFailure(ep, err);
      ep->LastError = 0;
      StrBufN<200> tb;
      ORBAStrBufCStrCat(&tb.Buf, "TLS receive from remote port ");
      ORBAOsCommIpSockaddrStrBufCat(&tb.Buf, &ep->Peer, ep->Protocol);
      ORBAStrBufCStrCat(&tb.Buf, " failed; the stream is not valid TLS");
      ORBA_LOG(ORBA_LOG_ERROR, "%s: %s", "ORBAOsCommIpRecvRaw()", tb.c_str());
      return ORBA_ST_RECV;
    }
    if (attempt > 0 || ep->TimeoutMs == 0) return ORBA_ST_NOTHING;
    const StatusCode w = ORBAOsSingleFdEventWaitBySelect(&ep->LastError, ep->Fd, kORBAOsFdEventRead, ep->TimeoutMs);
    if (w != ORBA_ST_OK) return w;
  }
}

}  // namespace

bool ORBAOsCommIpRecvPending(IpEndpoint* ep) { return ep->Tls != nullptr && SysTlsPending(ep->Tls); }

StatusCode ORBAOsCommIpRecvRaw(IpEndpoint* ep, uint32_t* size, uint8_t* buf) {
  const uint32_t capacity = *size;
  *size = 0;
  if (ep->Tls != nullptr) return TlsRecv(ep, capacity, size, buf);
  const StatusCode w = ORBAOsSingleFdEventWaitBySelect(&ep->LastError, ep->Fd, kORBAOsFdEventRead, ep->TimeoutMs);
  if (w != ORBA_ST_OK) return w;
  // (No unsupported system generation can be identified on this platform.)
  uint32_t n = 0;
  if (const int err = SysSocketRecv(ep->Fd, buf, capacity, &n); err != 0) return RecvFailure(ep, err);
  if (n == 0) return ep->Protocol == kORBAOsCommIpProtocolTcp ? ORBA_ST_PEER_CLOSED : ORBA_ST_OK;
  *size = n;
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpRecvBatch(IpEndpoint* ep, ORBAOsCommIpDatagram* datagrams, uint32_t count, uint32_t* got) {
  *got = 0;
  const StatusCode w = ORBAOsSingleFdEventWaitBySelect(&ep->LastError, ep->Fd, kORBAOsFdEventRead, ep->TimeoutMs);
  if (w != ORBA_ST_OK) return w;
  SysSocketDatagram d[kSysSocketBatchMax];
  if (count > kSysSocketBatchMax) count = kSysSocketBatchMax;
  for (uint32_t i = 0; i < count; ++i) {
    d[i] = SysSocketDatagram{datagrams[i].Buf, datagrams[i].Capacity, 0, 0, 0, false};
  }
  uint32_t n = 0;
  if (const int err = SysSocketRecvBatch(ep->Fd, d, count, &n); err != 0) {
    // Readable, yet taken by nobody else: nothing is queued after all.
    if (ErrorIs(err, SysSocketError::WouldBlock)) return ORBA_ST_NOTHING;
    return RecvFailure(ep, err);
  }
  const ORBATimComb now = ORBATimCombGet(0);
  for (uint32_t i = 0; i < n; ++i) {
    datagrams[i].Size = d[i].Size;
    datagrams[i].Stamp = now;
    if (d[i].Stamped) {
      datagrams[i].Stamp.Rtc.Sec = d[i].Sec;
      datagrams[i].Stamp.Rtc.MSec = (d[i].Nsec / 1000000u) & 0x3FFu;
      datagrams[i].Stamp.Rtc.USec = d[i].Nsec / 1000u;
    }
  }
  *got = n;
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpRecvRawBlocking(IpEndpoint* ep, uint32_t* size, uint8_t* buf) {
  uint32_t remaining = *size;
  uint32_t received = 0;
  // Inside TLS the socket's queued bytes are not the stream's: receive as they come.
  while (ep->Tls != nullptr && remaining != 0) {
    uint32_t n = remaining;
    const StatusCode r = ORBAOsCommIpRecvRaw(ep, &n, buf + received);
    if (r != ORBA_ST_OK && r != ORBA_ST_NOTHING) return r;
    received += n;
    remaining -= n;
  }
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

namespace {

// A send inside TLS, bounded by the send time-out as a plain send is; a
// time-out is the short send of the plain socket.
StatusCode TlsSend(IpEndpoint* ep, const uint8_t* hdr, uint32_t hdrLen, const uint8_t* payload, uint32_t payloadLen) {
  constexpr const char* kFn = "ORBAOsCommIpSendRaw()";
  constexpr uint32_t kNoBoundMs = 0x7FFFFFFFu;
  int err = 0;
  const uint32_t bound = ep->SendTimeoutMs != 0 ? ep->SendTimeoutMs : kNoBoundMs;
  const StatusCode st = SysTlsSend(ep->Tls, hdr, hdrLen, payload, payloadLen, bound, &err);
  if (st == ORBA_ST_OK) return ORBA_ST_OK;
  ep->LastError = static_cast<uint32_t>(err);
  if (st == ORBA_ST_TIMEOUT) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: TLS send to remote port not done within %u ms", kFn, static_cast<unsigned>(bound));
    return ORBA_ST_SHORT_SEND;
  }
  StrBufN<200> tb;
  TransferFailureText(&tb.Buf, "TLS send", ep, err);
  ORBA_LOG(ORBA_LOG_ERROR, "%s: %s", kFn, tb.c_str());
  return ORBA_ST_OS_ERROR;
}

}  // namespace

StatusCode ORBAOsCommIpSendRaw2(IpEndpoint* ep, const uint8_t* hdr, uint32_t hdrLen, const uint8_t* payload,
                                uint32_t payloadLen) {
  constexpr const char* kFn = "ORBAOsCommIpSendRaw()";
  if (ep->Tls != nullptr) return TlsSend(ep, hdr, hdrLen, payload, payloadLen);
  size_t n = 0;
  if (const int err = SysSocketSend2(ep->Fd, hdr, hdrLen, payload, payloadLen, &n); err != 0) {
    // Also the end of the send time-out with nothing taken: a failure, never retried.
    ep->LastError = static_cast<uint32_t>(err);
    StrBufN<200> tb;
    TransferFailureText(&tb.Buf, "send()/sendto()", ep, err);
    ORBA_LOG(ORBA_LOG_ERROR, "%s: %s", kFn, tb.c_str());
    return ErrorIs(err, SysSocketError::NotSock) ? ORBA_ST_BAD_HANDLE : ORBA_ST_OS_ERROR;
  }
  const size_t want = static_cast<size_t>(hdrLen) + payloadLen;
  if (n < want) {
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
    if (const int err = SysSocketShutdown(fd, SysSocketShut::Both); err != 0) {
      if (!(tolerateNotConnected && ErrorIs(err, SysSocketError::NotConn))) {
        ORBALogFailedError(ORBA_LOG_WARNING, srcFile, line, functionName, err, "shutdown()");
      }
      if (ErrorIs(err, SysSocketError::NotSock)) return ORBA_ST_OK;  // nothing that could be closed
    }
  }
  // The handle is released even when the close reports a failure.
  if (const int err = SysSocketClose(fd); err != 0) {
    ORBALogFailedError(ORBA_LOG_WARNING, srcFile, line, functionName, err, "closesocket()");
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
  if (SysSocketShutdown(fd, SysSocketShut::Send) != 0) return false;
  const uint64_t deadline = SysSocketClockMs() + kCloseDrainMs;
  for (;;) {
    const uint64_t now = SysSocketClockMs();
    if (now >= deadline) return true;
    uint32_t revents = 0;
    if (PollOne(fd, kSysSocketPollIn, static_cast<uint32_t>(deadline - now), &revents) != 0 || revents == 0) {
      return true;
    }
    uint8_t scratch[4096];
    uint32_t n = 0;
    const int err = SysSocketRecvNoWait(fd, scratch, sizeof scratch, &n);
    if (err == 0 && n == 0) return true;  // the peer has closed its side
    // Nothing there yet, or cut short: looked at again.
    if (err != 0 && !ErrorIs(err, SysSocketError::WouldBlock) && !ErrorIs(err, SysSocketError::Interrupted)) {
      return true;
    }
  }
}

}  // namespace

StatusCode ORBAOsCommIpShutdown(IpEndpoint* ep) {
  // The closing alert goes before the socket's own end.
  if (ep->Tls != nullptr) {
    SysTlsClose(ep->Tls);
    ep->Tls = nullptr;
  }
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
  return InaddrCStrCpy("ORBAOsCommIpv4InaddrCStrCpy()", kSysSockFamilyIpv4, dst, size, addr4);
}
StatusCode ORBAOsCommIpv6InaddrCStrCpy(char* dst, size_t size, const uint8_t* addr16) {
  return InaddrCStrCpy("ORBAOsCommIpv6InaddrCStrCpy()", kSysSockFamilyIpv6, dst, size, addr16);
}
StatusCode ORBAOsCommIpv4InaddrStrBufCat(StrBuf* b, const uint8_t* addr4) {
  return InaddrStrBufCat("ORBAOsCommIpv4InaddrStrBufCat()", kSysSockFamilyIpv4, b, addr4);
}
StatusCode ORBAOsCommIpv6InaddrStrBufCat(StrBuf* b, const uint8_t* addr16) {
  return InaddrStrBufCat("ORBAOsCommIpv6InaddrStrBufCat()", kSysSockFamilyIpv6, b, addr16);
}

StatusCode ORBAOsCommIpv4InaddrConv(uint8_t* addr4, const char* text) {
  constexpr const char* kFn = "ORBAOsCommIpv4InaddrConv()";
  uint8_t a[4] = {};
  if (text == nullptr || !SysSockAddrFromText(kSysSockFamilyIpv4, text, a)) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, kSysSocketErrInvalid, "WSAAddressToString(\"%s\")", text ? text : "");
    return ORBA_ST_INVALID;
  }
  constexpr uint8_t kNone[4] = {0xFF, 0xFF, 0xFF, 0xFF};  // INADDR_NONE
  if (std::memcmp(a, kNone, sizeof a) == 0) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Result is INADDR_NONE", kFn);
    return ORBA_ST_INVALID;
  }
  std::memcpy(addr4, a, sizeof a);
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
  EndpointStrBufCat(b, false, addr4, protocol, hostPort);
}
void ORBAOsCommIpv6EndpointStrBufCat(StrBuf* b, const uint8_t* addr16, uint32_t protocol, uint16_t hostPort) {
  EndpointStrBufCat(b, true, addr16, protocol, hostPort);
}

void ORBAOsCommIpSockaddrStrBufCat(StrBuf* b, const ORBAOsSockAddr* sa, uint32_t protocol) {
  const bool v6 = ORBAOsCommIpSockaddrIsIpv6(sa);
  const auto* bytes = reinterpret_cast<const uint8_t*>(sa);
  EndpointStrBufCat(b, v6, bytes + (v6 ? kSysSockAddrIpv6At : kSysSockAddrIpv4At), protocol, HostOrder16(sa->Port));
}

void ORBAOsCommIpFdStrBufCat(StrBuf* b, ORBAOsSocket fd) {
  ORBAStrBufCStrCat(b, "0x");
  ORBAStrBufHexCat(b, static_cast<uint32_t>(fd), 8);
}

void ORBAOsCommIpOwnEndpointStrBufCat(StrBuf* b, const IpEndpoint* ep) {
  EndpointStrBufCat(b, ep->Class == ORBAOsCommPortClass_Ipv6, ep->Addr, ep->Protocol, HostOrder16(ep->Port));
}

void ORBAOsCommIpPeerStrBufCat(StrBuf* b, const IpEndpoint* ep) {
  ORBAOsCommIpSockaddrStrBufCat(b, &ep->Peer, ep->Protocol);
}

bool ORBAOsCommIpSockaddrIsIpv6(const ORBAOsSockAddr* sa) { return sa->Family == kSysSockFamilyIpv6; }
