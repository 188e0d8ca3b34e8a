// SysSocket.h -- the platform's stream and datagram sockets: start-up, open, bind, accept, options, send, receive, the wait on one socket, address texts.
#pragma once

#include <cstddef>
#include <cstdint>

// Sockets travel as int (a kernel handle has only 32 significant bits); -1 is
// none. Every call returns 0 or the platform's error number and logs nothing;
// a call cut short by a signal is made again inside, except where said.

// A socket address of either family, in the layout every system this builds
// for gives its own records: family (the system's number), port (network
// order), then the IPv4 address, or IPv6 flow information (4 bytes), address
// (16 bytes) and scope (4 bytes). Each backend asserts its records against it.
struct SysSockAddr {
  uint16_t Family;
  uint16_t Port;
  uint8_t Rest[24];
};
static_assert(sizeof(SysSockAddr) == 28, "socket address of either family, 28 bytes");

// Where the parts of each family lie from the record's start, and its length.
constexpr size_t kSysSockAddrIpv4At = 4;
constexpr size_t kSysSockAddrIpv4Size = 16;
constexpr size_t kSysSockAddrIpv6At = 8;
constexpr size_t kSysSockAddrIpv6ScopeAt = 24;
constexpr size_t kSysSockAddrIpv6Size = 28;

// True when a system's IPv4 and IPv6 socket address records lie as above;
// each backend asserts it of its own.
template <typename In4, typename In6>
constexpr bool SysSockAddrLayoutHolds() {
  return sizeof(In4) == kSysSockAddrIpv4Size && sizeof(In6) == kSysSockAddrIpv6Size &&
         sizeof(In4::sin_family) == sizeof(uint16_t) && offsetof(In4, sin_port) == offsetof(SysSockAddr, Port) &&
         offsetof(In6, sin6_port) == offsetof(SysSockAddr, Port) && offsetof(In4, sin_addr) == kSysSockAddrIpv4At &&
         offsetof(In6, sin6_addr) == kSysSockAddrIpv6At && offsetof(In6, sin6_scope_id) == kSysSockAddrIpv6ScopeAt;
}

// The system's numbers of the two families, as Family holds them (they differ
// between systems).
extern const uint16_t kSysSockFamilyIpv4;
extern const uint16_t kSysSockFamilyIpv6;

// Room for the longest address text of any system, terminator included, and
// the system's own bound on an address text (terminator included).
constexpr size_t kSysSockAddrTextRoom = 66;
extern const size_t kSysSockAddrTextMax;

// The text of a bare address of that family (4 or 16 bytes, network order).
[[nodiscard]] int SysSockAddrToText(uint16_t family, const uint8_t* addr, char* text, size_t size);
// True when text is an address of that family; addr then holds its 4 or 16 bytes.
[[nodiscard]] bool SysSockAddrFromText(uint16_t family, const char* text, uint8_t* addr);

// What the portable code tells apart among the error numbers.
enum class SysSocketError : uint8_t {
  Other,
  NotSock,      // the handle is no open socket (never opened, closed, or a file)
  NotConn,      // the socket is not connected
  MsgSize,      // a datagram longer than the buffer
  WouldBlock,   // nothing there yet, or the call would have to wait
  Interrupted,  // cut short by a signal
  ConnLost,     // a connection (or its network) that went away before accept took it
  Resources,    // the process or the system is out of descriptors or memory for now
};
[[nodiscard]] SysSocketError SysSocketErrorOf(int err);

// A backend's table of its error numbers' kinds, and the lookup in it.
struct SysSocketErrorRow {
  int Err;
  SysSocketError Kind;
};
template <size_t N>
constexpr SysSocketError SysSocketErrorFind(const SysSocketErrorRow (&rows)[N], int err) {
  for (const SysSocketErrorRow& r : rows) {
    if (r.Err == err) return r.Kind;
  }
  return SysSocketError::Other;
}
// The error numbers the portable code hands on itself: no socket, a bad argument.
extern const int kSysSocketErrNotSock;
extern const int kSysSocketErrInvalid;

// Starts the socket layer of the process asking for version 2.0; *version the
// version the layer offers (low byte major, high byte minor), 0x0002 where the
// system has no such layer to start.
[[nodiscard]] int SysSocketLayerStart(uint16_t* version);
void SysSocketLayerStop();

// The clock the socket waits measure their deadlines by, in milliseconds.
[[nodiscard]] uint64_t SysSocketClockMs();

enum class SysSocketKind : uint8_t { Stream, Datagram };

// A socket that no program this process starts inherits; nonBlocking for a
// listener, whose accept must never wait. A family the system does not know
// (0) is refused by the system.
[[nodiscard]] int SysSocketOpen(uint16_t family, SysSocketKind kind, bool nonBlocking, int* fd);
// The address's length follows from its family.
[[nodiscard]] int SysSocketBind(int fd, const SysSockAddr* addr);
[[nodiscard]] int SysSocketListen(int fd, int backlog);
// A connection socket that blocks (its sends are bounded by the send
// time-out) and is not inherited; peer gets as much of the peer's address as
// the record holds and is left alone on failure.
[[nodiscard]] int SysSocketAccept(int listenFd, int* fd, SysSockAddr* peer);

// Connects a blocking stream socket to addr, waiting at most waitMs for the
// peer's answer (kSysSocketErrTimedOut when none came); the socket blocks
// again afterwards, failed or not. A signal does not cut the wait short.
[[nodiscard]] int SysSocketConnect(int fd, const SysSockAddr* addr, uint32_t waitMs);
extern const int kSysSocketErrTimedOut;
// The stream addresses of a host (a name or an address text) with that port
// (host order), of both families in the resolver's order, at most max of
// them; *count 0 when the name is unknown, which is no failure of the call.
[[nodiscard]] int SysSocketResolve(const char* host, uint16_t port, SysSockAddr* addrs, uint32_t max,
                                   uint32_t* count);

enum class SysSocketShut : uint8_t { Both, Send };
[[nodiscard]] int SysSocketShutdown(int fd, SysSocketShut how);
// Gives up fd even when it fails (never made again); a monitoring socket's
// receive ring is given back first.
[[nodiscard]] int SysSocketClose(int fd);

// Address reuse for a listener as this system needs it: a restart binds over
// connections still closing, a second listener on the port is refused.
[[nodiscard]] int SysSocketReuseAddrSet(int fd);
[[nodiscard]] int SysSocketV6OnlySet(int fd, bool on);
[[nodiscard]] int SysSocketLingerSet(int fd, bool on, uint16_t seconds);
[[nodiscard]] int SysSocketNoDelaySet(int fd, bool on);
// Keep-alive probes after idleSeconds of silence, every intervalSeconds; with
// it on, sent data that stays unacknowledged for userTimeoutMs also ends the
// connection where the system has such a bound (elsewhere the send time-out
// ends such a send).
[[nodiscard]] int SysSocketKeepAliveSet(int fd, bool on, uint32_t idleSeconds, uint32_t intervalSeconds,
                                        uint32_t userTimeoutMs);
[[nodiscard]] int SysSocketSendTimeoutSet(int fd, uint32_t milliseconds);
// The bytes queued for receiving; *count 0 on failure.
[[nodiscard]] int SysSocketPendingGet(int fd, uint32_t* count);

// Readiness events: asked for and reported. Gone (hung up or in error) and
// Invalid (no open socket) are only reported.
constexpr uint32_t kSysSocketPollIn = 1u << 0;
constexpr uint32_t kSysSocketPollOut = 1u << 1;
constexpr uint32_t kSysSocketPollExcept = 1u << 2;  // urgent (out-of-band) data
constexpr uint32_t kSysSocketPollGone = 1u << 3;
constexpr uint32_t kSysSocketPollInvalid = 1u << 4;
// A backend's tables between these bits and its own poll bits, and the
// translation in either direction.
struct SysSocketPollRow {
  int16_t Sys;
  uint32_t Bit;
};
template <size_t N>
constexpr int16_t SysSocketPollToSys(const SysSocketPollRow (&rows)[N], uint32_t bits) {
  int16_t sys = 0;
  for (const SysSocketPollRow& r : rows) {
    if ((bits & r.Bit) != 0) sys = static_cast<int16_t>(sys | r.Sys);
  }
  return sys;
}
template <size_t N>
constexpr uint32_t SysSocketPollFromSys(const SysSocketPollRow (&rows)[N], int16_t sys) {
  uint32_t bits = 0;
  for (const SysSocketPollRow& r : rows) {
    if ((sys & r.Sys) != 0) bits |= r.Bit;
  }
  return bits;
}
// One wait on one socket, at most waitMs (< 0: without end); *revents 0 on
// time-out. Not made again when a signal cuts it short: its caller resumes it
// with the time left.
[[nodiscard]] int SysSocketPoll(int fd, uint32_t events, int32_t waitMs, uint32_t* revents);

// Sends a header and its payload (payloadLen may be 0) with one call;
// *sent the bytes taken, which may be fewer after the send time-out.
[[nodiscard]] int SysSocketSend2(int fd, const uint8_t* hdr, uint32_t hdrLen, const uint8_t* payload,
                                 uint32_t payloadLen, size_t* sent);
// Receives what there is, waiting for it where the socket blocks; *got 0 when
// the peer has closed.
[[nodiscard]] int SysSocketRecv(int fd, uint8_t* buf, uint32_t size, uint32_t* got);
// Takes what has arrived without waiting (WouldBlock when nothing has); not
// made again after a signal.
[[nodiscard]] int SysSocketRecvNoWait(int fd, uint8_t* buf, uint32_t size, uint32_t* got);

// One datagram of a batch receive: where it goes and what came.
struct SysSocketDatagram {
  uint8_t* Buf;
  uint32_t Capacity;
  uint32_t Size;
  int64_t Sec;    // the kernel's reception time, where Stamped
  uint32_t Nsec;
  bool Stamped;
};
// At most this many datagrams are taken by one batch receive.
constexpr uint32_t kSysSocketBatchMax = 64;
// Takes up to count queued datagrams (at most kSysSocketBatchMax), never
// waiting for more than are there; *got how many came (WouldBlock when none).
// A monitoring socket hands its datagrams over through the raw-socket
// services (SysSockRawRingTake). Where the system gives no reception time,
// Stamped is false and the caller stamps them.
[[nodiscard]] int SysSocketRecvBatch(int fd, SysSocketDatagram* d, uint32_t count, uint32_t* got);
