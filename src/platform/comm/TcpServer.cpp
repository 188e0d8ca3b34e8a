// TcpServer.cpp -- the TCP server over the platform's sockets: start, accept test, fork, reject, shutdown.
#include "platform/comm/TcpServer.h"

#include <cstring>

#include "platform/Log.h"
#include "platform/PlatformInit.h"
#include "platform/TextUtil.h"
#include "platform/StrBuf.h"
#include "platform/sys/SysSocket.h"

namespace {

constexpr const char* kLogModule = "ORBAOsCommIpServer";

void CloseLogged(int fd, const char* name) {
  if (const int err = SysSocketClose(fd); err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_WARNING, name, err, "closesocket()");
  }
}

// Records the error, logs "<call> failed", closes the new socket.
StatusCode StartFailed(IpEndpoint* ep, int fd, int err, const char* call, StatusCode result) {
  constexpr const char* kFn = "ORBAOsCommIpServerStart()";
  ep->LastError = static_cast<uint32_t>(err);
  ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "%s", call);
  if (fd >= 0) CloseLogged(fd, kFn);
  return result;
}

// The address a listener binds: Addr when AddrGiven is set, else the wildcard
// address of the family; IPv6 flow information and scope 0.
ORBAOsSockAddr BindAddrOf(const IpEndpoint* ep, uint16_t family) {
  ORBAOsSockAddr a{};
  a.Family = family;
  a.Port = ep->Port;
  const bool v6 = family == kSysSockFamilyIpv6;
  if (ep->AddrGiven) {
    std::memcpy(reinterpret_cast<uint8_t*>(&a) + (v6 ? kSysSockAddrIpv6At : kSysSockAddrIpv4At), ep->Addr, v6 ? 16 : 4);
  }
  return a;
}

}  // namespace

StatusCode ORBAOsCommIpServerStart(IpEndpoint* ep) {
  constexpr const char* kFn = "ORBAOsCommIpServerStart()";
  if (!ORBAOsRunOnceDone()) ORBAOsRunOnceDo();

  // 0, a family the system refuses, for a class that is neither.
  const uint16_t family = ep->Class == ORBAOsCommPortClass_Ipv4   ? kSysSockFamilyIpv4
                          : ep->Class == ORBAOsCommPortClass_Ipv6 ? kSysSockFamilyIpv6
                                                                  : 0;
  const bool tcp = ep->Protocol != kORBAOsCommIpProtocolUdp;
  // The listening socket never blocks in accept(): a connection that vanished
  // between the wait and the accept must not hold up the listener.
  int fd = -1;
  if (const int err = SysSocketOpen(family, tcp ? SysSocketKind::Stream : SysSocketKind::Datagram, tcp, &fd);
      err != 0) {
    return StartFailed(ep, -1, err, "socket()", ORBA_ST_SOCKET);
  }
  if (const int err = SysSocketReuseAddrSet(fd); err != 0) {
    return StartFailed(ep, fd, err, "setsockopt(SO_REUSEADDR) for listening socket", ORBA_ST_OS_ERROR);
  }
  if (family == kSysSockFamilyIpv6) {
    if (const int err = SysSocketV6OnlySet(fd, ep->Ipv6Only != 0); err != 0) {
      return StartFailed(ep, fd, err, "setsockopt(IPV6_V6ONLY) for listening socket", ORBA_ST_OS_ERROR);
    }
  }

  const ORBAOsSockAddr bindAddr = BindAddrOf(ep, family);
  if (const int err = SysSocketBind(fd, &bindAddr); err != 0) {
    ep->LastError = static_cast<uint32_t>(err);
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "bind()");
    StrBufN<200> tb;
    ORBAStrBufCStrCat(&tb.Buf, "  Server IP address ");
    ORBAOsCommIpSockaddrStrBufCat(&tb.Buf, &bindAddr, ep->Protocol);
    ORBAStrBufCStrCat(&tb.Buf, ", fd = ");
    ORBAOsCommIpFdStrBufCat(&tb.Buf, fd);
    ORBA_LOG_TEXT(ORBA_LOG_ERROR, tb.c_str());
    CloseLogged(fd, kFn);
    return ORBA_ST_BIND;
  }

  if (!tcp) {
    ep->Fd = fd;
    ep->State = kORBAOsCommIpStateConnected;
    return ORBA_ST_OK;
  }
  if (const int err = SysSocketListen(fd, kORBAOsCommIpServerBacklog); err != 0) {
    return StartFailed(ep, fd, err, "listen()", ORBA_ST_LISTEN);
  }
  ep->ListenFd = fd;
  ep->State = kORBAOsCommIpStateListening;
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpServerForClientTest(IpEndpoint* ep) {
  constexpr const char* kFn = "ORBAOsCommIpServerForClientTest()";
  const StatusCode w = ORBAOsSingleFdEventWaitBySelect(&ep->LastError, ep->ListenFd, kORBAOsFdEventRead,
                                                       ep->TimeoutMs);
  if (w != ORBA_ST_OK) return w;

  std::memset(&ep->Peer, 0, sizeof ep->Peer);
  int fd = -1;
  if (const int err = SysSocketAccept(ep->ListenFd, &fd, &ep->Peer); err != 0) {
    // A connection that was reset before it could be taken is that client's
    // loss, not the listener's: report it and go on as if none had come.
    const SysSocketError kind = SysSocketErrorOf(err);
    if (kind == SysSocketError::WouldBlock) return ORBA_ST_NOTHING;
    if (kind == SysSocketError::ConnLost) {
      ORBA_LOG_FAILED(ORBA_LOG_WARNING, kFn, err, "accept()");
      return ORBA_ST_NOTHING;
    }
    // Out of descriptors or memory: the connection waits in the queue; the
    // caller tries again later and reports it at its own rate.
    if (kind == SysSocketError::Resources) {
      ep->LastError = static_cast<uint32_t>(err);
      return ORBA_ST_NO_SPACE;
    }
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "accept()");
    return ORBA_ST_ACCEPT;
  }
  ep->Fd = fd;
  static_cast<void>(ORBAOsCommIpLingerSet(ep, 0, 0));
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpServerClientFork(IpEndpoint* listener, IpEndpoint* client) {
  static_cast<void>(ORBAOsMemcpy_s(client, sizeof *client, listener, sizeof *listener));
  client->ListenFd = kORBAOsNoSocket;
  client->State = kORBAOsCommIpStateConnected;
  client->Tls = nullptr;  // a TLS session is begun on the connection's own thread
  listener->Fd = kORBAOsNoSocket;
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpServerClientReject(IpEndpoint* listener) {
  const ORBAOsSocket fd = listener->Fd;
  listener->Fd = kORBAOsNoSocket;
  static_cast<void>(ORBAOsCommIpSocketClose(listener->Protocol == kORBAOsCommIpProtocolTcp, 0, fd, kLogModule,
                                            __LINE__, "ORBAOsCommIpServerClientReject()"));
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpServerShutdown(IpEndpoint* listener) {
  const ORBAOsSocket fd = listener->ListenFd;
  listener->ListenFd = kORBAOsNoSocket;
  CloseLogged(fd, "ORBAOsCommIpServerShutdown()");
  listener->State = listener->State == kORBAOsCommIpStateListeningConnected ? kORBAOsCommIpStateConnected
                                                                            : kORBAOsCommIpStateClosed;
  return ORBA_ST_OK;
}
