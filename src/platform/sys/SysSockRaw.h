// SysSockRaw.h -- the platform's services of the raw-socket medium: interface list, monitoring socket, its filter.
#pragma once

#include <cstddef>
#include <cstdint>

// One interface as the system lists it.
struct SysNetIfaceEntry {
  char Name[64];
  uint8_t IsLoopback;
  uint8_t HasIpv4;
  uint8_t Ipv4[4];  // its first IPv4 address, network order; valid when HasIpv4
};

// The most TCP ports a monitoring socket leaves out: the server's own.
constexpr uint32_t kSysSockRawIgnoredPortsMax = 10;

// The calls the raw-socket medium makes; tests replace entries to feed an
// interface list or to make a call fail. Results are 0 or the platform's error
// number.
struct SysSockRawServices {
  // Fills at most capacity entries, one per interface in the system's order;
  // *count gets the number filled, *total the number of interfaces there are.
  int (*IfaceListGet)(SysNetIfaceEntry* entries, uint32_t capacity, uint32_t* count, uint32_t* total);
  // The driver or kind of an interface ("loopback", "veth", "e1000e"); never fails.
  void (*IfaceDescriptionGet)(const char* name, uint8_t isLoopback, char* out, size_t size);
  // The interface alias; empty when none is set.
  void (*IfaceAliasGet)(const char* name, char* out, size_t size);
  // Opens and closes a monitoring socket: may this process monitor at all?
  int (*MonitorProbe)();
  // A monitoring socket for IPv4 that receives nothing until started.
  int (*MonitorSocketOpen)(int* fd);
  // Binds the socket to the interface that holds addr (EADDRNOTAVAIL when none
  // does); *ifIndex and *isLoopback describe that interface.
  int (*MonitorBind)(int fd, const uint8_t* addr4, int* ifIndex, uint8_t* isLoopback);
  // Attaches the kernel filter that keeps the IPv4 datagrams from or to addr
  // (with dropOutgoing, only the received copy of each; without the TCP
  // segments to or from any of the ignoredCount ports, host order, 0 being
  // none), then starts receiving. EINVAL (or its like) for more ports than
  // kSysSockRawIgnoredPortsMax.
  int (*MonitorStart)(int fd, int ifIndex, const uint8_t* addr4, uint8_t dropOutgoing,
                      const uint16_t* ignoredTcpPorts, uint32_t ignoredCount);
  int (*Close)(int fd);
};

extern SysSockRawServices gSysSockRawSvc;                // the table in use
extern const SysSockRawServices kSysSockRawSvcDefault;  // the system's calls

// No right to open a monitoring socket: what a probe failure means for the list.
[[nodiscard]] bool SysSockRawErrorIsNoRight(int err);
// What a capture (raw socket or capture library) needs that the process
// lacks when it is refused so: "CAP_NET_RAW", "administrator rights".
[[nodiscard]] const char* SysCaptureRightName();

// The monitoring socket's receive ring, where the system granted one when the
// socket was started. Takes up to count datagrams from fd's ring, each copied
// whole into its buffer with the kernel's reception time. False when fd has
// no ring; else *n is the number taken, or -1 with the error number set: none
// ready, or the socket's pending error where it has one.
struct SysSocketDatagram;
[[nodiscard]] bool SysSockRawRingTake(int fd, SysSocketDatagram* d, uint32_t count, int* n);
// Gives fd's ring back, if it has one; before fd is closed.
void SysSockRawRingRelease(int fd);
