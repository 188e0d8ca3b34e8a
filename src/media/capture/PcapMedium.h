// PcapMedium.h -- pcap source: "pcap:" configurations, open, read, close.
#pragma once

#include <cstdint>

#include "media/capture/PcapPort.h"
#include "platform/Status.h"
#include "platform/StrBuf.h"
#include "platform/sys/SysWait.h"

struct ClientSlot;
struct TARMOSource;
struct TARMOMedium;

constexpr uint32_t kTARMOPcapDeviceSize = 64;      // device names of up to 64 characters
constexpr uint32_t kTARMOPcapFormatSize = 260;     // formats of up to 259 characters
constexpr uint32_t kTARMOPcapFilterSize = 250;     // filters of up to 249 characters
constexpr uint32_t kTARMOPcapCapacity = 65600;     // bytes one read offers the port
constexpr uint32_t kTARMOPcapPacketsPerRead = 64;  // at most this many packets per visit of the read pass
// A busy interface's packets wait up to this long to be read and sent
// together (each keeps the capture's stamp of its reception); one that comes
// alone is sent at once.
constexpr uint32_t kTARMOPcapGatherUs = 500;

// Per-source state of a capture source (lives inside TARMOSource).
struct TARMOPcapSourceState {
  char Device[kTARMOPcapDeviceSize];  // Name of the chosen interface
  PcapPort Port;                      // built anew at every open
  char Filter[kTARMOPcapFilterSize];  // the client's filter; empty: the default filter
};

// The descriptor of "pcap:"; the functions below keep the contract of TARMOMedium.
extern const TARMOMedium kTARMOPcapMedium;

[[nodiscard]] StatusCode TARMOPcapConfigParse(ClientSlot* slot, uint32_t length, const char** cursor);
void TARMOPcapOpen(TARMOSource* source);
[[nodiscard]] StatusCode TARMOPcapRead(ClientSlot* slot, uint32_t index);
void TARMOPcapClose(TARMOSource* source);
[[nodiscard]] SysWaitHandle TARMOPcapWaitHandle(const TARMOSource* source);  // the capture handle
[[nodiscard]] StatusCode TARMOPcapList();  // start-up listing of the capture interfaces; -38: none

// The filter used when the client names none: ARP, GOOSE, ICMP, IGMP, ICMPv6,
// UDP and TCP over IPv4 and IPv6, untagged or VLAN-tagged, but the server's own
// TCP connections on the ports given (host order; the first is the listening
// port, more follow for a TLS listener and dialled collectors).
void TARMOPcapDefaultFilterCat(StrBuf* out, const uint16_t* ownPorts, uint32_t count);
// A client's filter as it is compiled: the server's own connections on those
// ports, untagged or tagged, are left out whatever the filter says.
void TARMOPcapClientFilterCat(StrBuf* out, const char* filter, const uint16_t* ownPorts, uint32_t count);
