// IpEndpoint.h -- the IP endpoint: one socket, its addresses and texts, raw send and receive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Status.h"
#include "platform/StrBuf.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysSocket.h"
#include "platform/sys/SysTls.h"

// Class tags; the tag also selects the address family.
constexpr uint32_t ORBAOsCommPortClass_Ipv4 = 0x34A1B2C3;
constexpr uint32_t ORBAOsCommPortClass_Ipv6 = 0x56C3D4E5;

// Protocol of an endpoint.
constexpr uint32_t kORBAOsCommIpProtocolTcp = 1;
constexpr uint32_t kORBAOsCommIpProtocolUdp = 2;
constexpr uint32_t kORBAOsCommIpProtocolRaw = 3;

// State of an endpoint.
constexpr uint32_t kORBAOsCommIpStateClosed = 0;
constexpr uint32_t kORBAOsCommIpStateListening = 2;
constexpr uint32_t kORBAOsCommIpStateConnected = 3;
constexpr uint32_t kORBAOsCommIpStateListeningConnected = 4;
constexpr uint32_t kORBAOsCommIpStateRawMonitor = 5;

// Readiness events of ORBAOsSingleFdEventWaitBySelect.
constexpr uint32_t kORBAOsFdEventRead = 1u << 0;
constexpr uint32_t kORBAOsFdEventWrite = 1u << 1;
constexpr uint32_t kORBAOsFdEventExcept = 1u << 2;
constexpr uint32_t kORBAOsWaitForever = 0xFFFFFFFFu;

// A socket handle; -1 when none.
using ORBAOsSocket = int32_t;
constexpr ORBAOsSocket kORBAOsNoSocket = -1;

// A socket address of either family, laid out as the system's IPv6 socket
// address: family, port (network order), then the IPv4 address, or IPv6 flow
// information (4 bytes), address (16 bytes) and scope (4 bytes).
using ORBAOsSockAddr = SysSockAddr;

// Plain value: the TCP server copies a listening endpoint into a client
// endpoint, so nothing here points into the record itself.
struct IpEndpoint {
  uint32_t Class;
  const char* ClassName;      // "ORBAOsCommIp"
  uint32_t Reserved[2];
  uint32_t Protocol;
  uint8_t Addr[16];           // own address; IPv4 in the first 4 bytes, network order
  uint16_t Port;              // own port, network order
  uint8_t AddrGiven;          // bind to Addr instead of the wildcard address
  uint8_t Ipv6Only;           // an IPv6 listener refuses IPv4 peers
  uint32_t TimeoutMs;         // longest readability wait of receive and accept test
  uint32_t State;
  ORBAOsSocket ListenFd;
  ORBAOsSocket Fd;            // read by the listener from another thread: use ORBAOsCommIpFdGet
  uint32_t LastError;         // system error of the last failed call
  ORBAOsSockAddr Peer;
  // Set on a connection inside TLS: receive, send and shutdown go through the
  // session (owned by the endpoint, closed by ORBAOsCommIpShutdown).
  SysTlsSession* Tls;
  uint32_t SendTimeoutMs;     // as set by ORBAOsCommIpSendTimeoutSet; the bound of a send inside TLS
};

// Life cycle.
[[nodiscard]] StatusCode ORBAOsCommIpInit(IpEndpoint* ep);
[[nodiscard]] StatusCode ORBAOsCommIpDestruct(IpEndpoint* ep);  // -29 for another class

// Own port in host order (the record keeps network order).
void ORBAOsCommIpPortSet(IpEndpoint* ep, uint16_t hostPort);
[[nodiscard]] uint16_t ORBAOsCommIpPortGet(const IpEndpoint* ep);
// Fd read and written whole, for the one cross-thread access.
[[nodiscard]] ORBAOsSocket ORBAOsCommIpFdGet(const IpEndpoint* ep);
void ORBAOsCommIpFdStore(IpEndpoint* ep, ORBAOsSocket fd);

// Socket options on Fd; -11 with LastError set on failure.
[[nodiscard]] StatusCode ORBAOsCommIpLingerSet(IpEndpoint* ep, uint8_t on, uint16_t seconds);
// Switching keep-alive on also bounds how long sent data may stay
// unacknowledged (kORBAOsCommIpUserTimeoutMs): a peer that is gone is dropped
// even while the connection streams to it.
[[nodiscard]] StatusCode ORBAOsCommIpKeepAliveSet(IpEndpoint* ep, uint8_t on, uint32_t reserved,
                                                  uint32_t idleSeconds, uint32_t intervalSeconds);
constexpr uint32_t kORBAOsCommIpUserTimeoutMs = 30000;
[[nodiscard]] StatusCode ORBAOsCommIpSendTimeoutSet(IpEndpoint* ep, uint32_t milliseconds);
[[nodiscard]] StatusCode ORBAOsCommIpNoDelaySet(IpEndpoint* ep, uint8_t on);
[[nodiscard]] uint32_t ORBAOsCommIpNBytesPendingGet(IpEndpoint* ep);  // 0 on failure

// Readiness wait: 0 ready, -3 time-out, -10 not a socket, -11 other failure.
[[nodiscard]] StatusCode ORBAOsSingleFdEventWaitBySelect(uint32_t* errorSlot, ORBAOsSocket fd,
                                                         uint32_t events, uint32_t timeoutMs);

// Receive and send. size: in the capacity (or the count wanted), out the count received.
[[nodiscard]] StatusCode ORBAOsCommIpRecvRaw(IpEndpoint* ep, uint32_t* size, uint8_t* buf);
// One datagram of a batch receive.
struct ORBAOsCommIpDatagram {
  uint8_t* Buf;
  uint32_t Capacity;
  uint32_t Size;      // bytes received
  ORBATimComb Stamp;  // reception time: the kernel's where the socket records it, else the receive's
};
// Receives up to count queued datagrams with one call (at most 64), after a
// wait of at most TimeoutMs for the first; *got tells how many came. Results
// and messages as RecvRaw.
[[nodiscard]] StatusCode ORBAOsCommIpRecvBatch(IpEndpoint* ep, ORBAOsCommIpDatagram* datagrams, uint32_t count,
                                               uint32_t* got);
[[nodiscard]] StatusCode ORBAOsCommIpRecvRawBlocking(IpEndpoint* ep, uint32_t* size, uint8_t* buf);
// True while received bytes wait inside the endpoint (decrypted TLS records)
// where a wait on its socket would not see them: read before waiting.
[[nodiscard]] bool ORBAOsCommIpRecvPending(IpEndpoint* ep);
[[nodiscard]] StatusCode ORBAOsCommIpSendRaw(IpEndpoint* ep, const uint8_t* data, uint32_t len);
// Header and payload in one gather send, without copying; reports as ORBAOsCommIpSendRaw.
[[nodiscard]] StatusCode ORBAOsCommIpSendRaw2(IpEndpoint* ep, const uint8_t* hdr, uint32_t hdrLen,
                                              const uint8_t* payload, uint32_t payloadLen);

// Closing; both always 0. A connected TCP endpoint is closed gracefully: its
// sending direction ends first, and what the peer still sends is read and
// dropped for up to 200 ms, so that no reset follows the last frame.
[[nodiscard]] StatusCode ORBAOsCommIpShutdown(IpEndpoint* ep);
[[nodiscard]] StatusCode ORBAOsCommIpSocketClose(uint8_t withShutdown, uint8_t tolerateNotConnected,
                                                 ORBAOsSocket fd, const char* srcFile, uint32_t line,
                                                 const char* functionName);

// Addresses and their texts (bare addresses: no brackets, no port).
[[nodiscard]] StatusCode ORBAOsCommIpv4InaddrCStrCpy(char* dst, size_t size, const uint8_t* addr4);
[[nodiscard]] StatusCode ORBAOsCommIpv6InaddrCStrCpy(char* dst, size_t size, const uint8_t* addr16);
[[nodiscard]] StatusCode ORBAOsCommIpv4InaddrStrBufCat(StrBuf* b, const uint8_t* addr4);
[[nodiscard]] StatusCode ORBAOsCommIpv6InaddrStrBufCat(StrBuf* b, const uint8_t* addr16);
[[nodiscard]] StatusCode ORBAOsCommIpv4InaddrConv(uint8_t* addr4, const char* text);
[[nodiscard]] bool ORBAOsCommIpv4InaddrIsAny(const uint8_t* addr4);
void ORBAOsCommIpProtocolStrBufCat(StrBuf* b, uint32_t protocol);
// Endpoint texts: TCP:192.0.2.7:1793, TCP:[::]:1793; the port in host order.
void ORBAOsCommIpv4EndpointStrBufCat(StrBuf* b, const uint8_t* addr4, uint32_t protocol, uint16_t hostPort);
void ORBAOsCommIpv6EndpointStrBufCat(StrBuf* b, const uint8_t* addr16, uint32_t protocol, uint16_t hostPort);
void ORBAOsCommIpSockaddrStrBufCat(StrBuf* b, const ORBAOsSockAddr* sa, uint32_t protocol);
void ORBAOsCommIpFdStrBufCat(StrBuf* b, ORBAOsSocket fd);  // "0x" + 8 lower-case hex digits
// The endpoint's own address and port (IPv6 form for the IPv6 class), and its peer.
void ORBAOsCommIpOwnEndpointStrBufCat(StrBuf* b, const IpEndpoint* ep);
void ORBAOsCommIpPeerStrBufCat(StrBuf* b, const IpEndpoint* ep);
// Family of a socket address.
[[nodiscard]] bool ORBAOsCommIpSockaddrIsIpv6(const ORBAOsSockAddr* sa);
