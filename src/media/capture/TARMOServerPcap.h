// TARMOServerPcap.h -- pcap source: "pcap:" configurations, open, read, close.
#pragma once

#include <cstdint>

#include "platform/ORBAStatus.h"

struct ClientSlot;
struct TARMOSource;

// Per-source state of a capture source (lives inside TARMOSource).
struct TARMOPcapSourceState {
  uint32_t Placeholder;  // filled in by the capture medium
};

[[nodiscard]] StatusCode TARMOPcapConfigParse(ClientSlot* slot, uint32_t length, const char** cursor);
void TARMOPcapOpen(TARMOSource* source);
[[nodiscard]] StatusCode TARMOPcapRead(ClientSlot* slot, uint32_t index);
void TARMOPcapClose(TARMOSource* source);
void TARMOPcapList();  // start-up listing of the capture interfaces
