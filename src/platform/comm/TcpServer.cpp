// TcpServer.cpp -- the TCP server over BSD sockets: start, accept test, fork, reject, shutdown.
#include "platform/comm/TcpServer.h"

#include <cstring>

#include "platform/Log.h"
#include "platform/PlatformInit.h"
#include "platform/TextUtil.h"
#include "platform/StrBuf.h"
#include "platform/comm/ORBAOsCommIpSys.h"

namespace {

constexpr const char* kLogModule = "ORBAOsCommIpServer";

void CloseLogged(int fd, const char* name) {
  if (ORBAOsCommIpSysClose(fd) != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_WARNING, name, ORBAOsCommIpSysErrorGet(), "closesocket()");
  }
}

// Records the error, logs "<call> failed", closes the new socket.
StatusCode StartFailed(IpEndpoint* ep, int fd, const char* call, StatusCode result) {
  constexpr const char* kFn = "ORBAOsCommIpServerStart()";
  const int err = ORBAOsCommIpSysErrorGet();
  ep->LastError = static_cast<uint32_t>(err);
  ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "%s", call);
  if (fd >= 0) CloseLogged(fd, kFn);
  return result;
}

}  // namespace

StatusCode ORBAOsCommIpServerStart(IpEndpoint* ep) {
  constexpr const char* kFn = "ORBAOsCommIpServerStart()";
  if (!ORBAOsRunOnceDone()) ORBAOsRunOnceDo();

  const int family = ep->Class == ORBAOsCommPortClass_Ipv4   ? AF_INET
                     : ep->Class == ORBAOsCommPortClass_Ipv6 ? AF_INET6
                                                             : 0;
  const bool tcp = ep->Protocol != kORBAOsCommIpProtocolUdp;
  // The listening socket never blocks in accept(): a connection that vanished
  // between the wait and the accept must not hold up the listener.
  const int fd = ORBAOsCommIpSysSocket(family, tcp ? SOCK_STREAM : SOCK_DGRAM, tcp);
  if (fd < 0) return StartFailed(ep, -1, "socket()", ORBA_ST_SOCKET);

  const int reuse = kORBAOsCommIpSysReuseAddr;
  if (ORBAOsCommIpSysSetOpt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    return StartFailed(ep, fd, "setsockopt(SO_REUSEADDR) for listening socket", ORBA_ST_OS_ERROR);
  }

  ORBAOsSockAddr bindAddr{};
  socklen_t bindLen;
  if (family == AF_INET6) {
    const int v6only = ep->Ipv6Only ? 1 : 0;
    if (ORBAOsCommIpSysSetOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return StartFailed(ep, fd, "setsockopt(IPV6_V6ONLY) for listening socket", ORBA_ST_OS_ERROR);
    }
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = ep->Port;
    if (ep->AddrGiven) std::memcpy(&s6.sin6_addr, ep->Addr, sizeof s6.sin6_addr);
    std::memcpy(&bindAddr, &s6, sizeof s6);
    bindLen = sizeof s6;
  } else {
    sockaddr_in s4{};
    s4.sin_family = static_cast<sa_family_t>(family);
    s4.sin_port = ep->Port;
    if (ep->AddrGiven) std::memcpy(&s4.sin_addr, ep->Addr, sizeof s4.sin_addr);
    std::memcpy(&bindAddr, &s4, sizeof s4);
    bindLen = sizeof s4;
  }

  sockaddr_storage ss{};
  std::memcpy(&ss, &bindAddr, bindLen);
  if (ORBAOsCommIpSysBind(fd, reinterpret_cast<const sockaddr*>(&ss), bindLen) != 0) {
    const int err = ORBAOsCommIpSysErrorGet();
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
  if (ORBAOsCommIpSysListen(fd, kORBAOsCommIpServerBacklog) != 0) {
    return StartFailed(ep, fd, "listen()", ORBA_ST_LISTEN);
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
  sockaddr_storage ss{};
  socklen_t len = sizeof(sockaddr_in6);
  int fd;
  do {
    len = sizeof(sockaddr_in6);
    fd = ORBAOsCommIpSysAccept(ep->ListenFd, reinterpret_cast<sockaddr*>(&ss), &len);
  } while (fd < 0 && ORBAOsCommIpSysInterrupted());
  if (fd < 0) {
    const int err = ORBAOsCommIpSysErrorGet();
    // A connection that was reset before it could be taken is that client's
    // loss, not the listener's: report it and go on as if none had come.
    if (ORBAOsCommIpSysErrorIsAcceptTransient(err)) {
      if (!ORBAOsCommIpSysErrorIsWouldBlock(err)) {
        ORBA_LOG_FAILED(ORBA_LOG_WARNING, kFn, err, "accept()");
      }
      return ORBA_ST_NOTHING;
    }
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "accept()");
    return ORBA_ST_ACCEPT;
  }
  const size_t got = static_cast<size_t>(len);
  std::memcpy(&ep->Peer, &ss, got < sizeof ep->Peer ? got : sizeof ep->Peer);
  ep->Fd = fd;
  static_cast<void>(ORBAOsCommIpLingerSet(ep, 0, 0));
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpServerClientFork(IpEndpoint* listener, IpEndpoint* client) {
  static_cast<void>(ORBAOsMemcpy_s(client, sizeof *client, listener, sizeof *listener));
  client->ListenFd = kORBAOsNoSocket;
  client->State = kORBAOsCommIpStateConnected;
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
