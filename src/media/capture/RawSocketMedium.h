// RawSocketMedium.h -- raw-socket source: "sockraw:" configurations, open, read, close.
#pragma once

#include <cstdint>

#include "platform/Status.h"
#include "platform/comm/IpEndpoint.h"
#include "platform/sys/SysWait.h"

struct ClientSlot;
struct TARMOSource;
struct TARMOMedium;

// Bytes of zeros in front of each datagram: an Ethernet header without addresses or type.
constexpr uint32_t kTARMOSockRawHeaderSize = 14;

// Per-source state of a raw-socket source (lives inside TARMOSource).
constexpr uint32_t kTARMOSockRawBatch = 16;          // datagrams taken with one receive call
constexpr uint32_t kTARMOSockRawFrameArea = 65600;   // a frame's data area, as a source's Data
constexpr uint32_t kTARMOSockRawOwnPortsMax = 10;    // the server's own ports a capture leaves out

struct TARMOSockRawSourceState {
  char Device[64];        // the chosen adapter's IPv4 address text
  // The TCP ports of the server's own connections (host order), fixed at open.
  uint16_t OwnPorts[kTARMOSockRawOwnPortsMax];
  uint32_t OwnPortCount;
  IpEndpoint Endpoint;    // carries the monitoring socket
  // One receive call fills these, each a frame's data area: the datagram
  // behind room for the zero header.
  uint8_t Batch[kTARMOSockRawBatch][kTARMOSockRawFrameArea];
};

// The descriptor of "sockraw:"; the functions below keep the contract of TARMOMedium.
extern const TARMOMedium kTARMOSockRawMedium;

[[nodiscard]] StatusCode TARMOSockRawConfigParse(ClientSlot* slot, uint32_t length, const char** cursor);
void TARMOSockRawOpen(TARMOSource* source);
[[nodiscard]] StatusCode TARMOSockRawRead(ClientSlot* slot, uint32_t index);
[[nodiscard]] SysWaitHandle TARMOSockRawWaitHandle(const TARMOSource* source);  // the monitoring socket
void TARMOSockRawClose(TARMOSource* source);
[[nodiscard]] StatusCode TARMOSockRawList();  // start-up listing of the raw-socket adapters; -38: none

// The fixed choice of traffic: ICMP, IGMP, UDP, and TCP that is not to or from
// any of the portCount ownPorts (the server's own connections). frame holds
// the zero header and the datagram, length bytes in all.
[[nodiscard]] bool TARMOSockRawFrameKeep(const uint8_t* frame, uint32_t length, const uint16_t* ownPorts,
                                         uint32_t portCount);
