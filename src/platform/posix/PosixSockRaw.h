// PosixSockRaw.h -- Linux services of the raw-socket medium: interface list, packet socket, socket filter.
#pragma once

#include <cstddef>
#include <cstdint>

// One interface as the system lists it.
struct PosixNetIfaceEntry {
  char Name[64];
  uint8_t IsLoopback;
  uint8_t HasIpv4;
  uint8_t Ipv4[4];  // its first IPv4 address, network order; valid when HasIpv4
};

// The calls the raw-socket medium makes; tests replace entries to feed an
// interface list or to make a call fail. Results are 0 or an errno value.
struct PosixSockRawServices {
  // Fills at most capacity entries, one per interface in the system's order;
  // *count gets the number filled, *total the number of interfaces there are.
  int (*IfaceListGet)(PosixNetIfaceEntry* entries, uint32_t capacity, uint32_t* count, uint32_t* total);
  // The driver or kind of an interface ("loopback", "veth", "e1000e"); never fails.
  void (*IfaceDescriptionGet)(const char* name, uint8_t isLoopback, char* out, size_t size);
  // The interface alias; empty when none is set.
  void (*IfaceAliasGet)(const char* name, char* out, size_t size);
  // Opens and closes a monitoring socket: may this process monitor at all?
  int (*MonitorProbe)();
  // A packet socket for IPv4 that receives nothing until started.
  int (*MonitorSocketOpen)(int* fd);
  // Binds the socket to the interface that holds addr (EADDRNOTAVAIL when none
  // does); *ifIndex and *isLoopback describe that interface.
  int (*MonitorBind)(int fd, const uint8_t* addr4, int* ifIndex, uint8_t* isLoopback);
  // Attaches the kernel filter that keeps the IPv4 datagrams from or to addr
  // (with dropOutgoing, only the received copy of each; without the TCP
  // segments to or from ignoredTcpPort unless it is 0), then starts receiving.
  int (*MonitorStart)(int fd, int ifIndex, const uint8_t* addr4, uint8_t dropOutgoing, uint16_t ignoredTcpPort);
  int (*Close)(int fd);
};

extern PosixSockRawServices PosixSockRawSvc;
extern const PosixSockRawServices kPosixSockRawSvcDefault;

// No right to open a packet socket: what a probe failure means for the list.
[[nodiscard]] bool PosixSockRawErrorIsNoRight(int err);
