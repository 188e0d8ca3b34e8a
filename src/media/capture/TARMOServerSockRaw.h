// TARMOServerSockRaw.h -- raw-socket source: "sockraw:" configurations, open, read, close.
#pragma once

#include <cstdint>

#include "platform/ORBAStatus.h"

struct ClientSlot;
struct TARMOSource;

// Per-source state of a raw-socket source (lives inside TARMOSource).
struct TARMOSockRawSourceState {
  uint32_t Placeholder;  // filled in by the raw-socket medium
};

[[nodiscard]] StatusCode TARMOSockRawConfigParse(ClientSlot* slot, uint32_t length, const char** cursor);
void TARMOSockRawOpen(TARMOSource* source);
[[nodiscard]] StatusCode TARMOSockRawRead(ClientSlot* slot, uint32_t index);
void TARMOSockRawClose(TARMOSource* source);
void TARMOSockRawList();  // start-up listing of the raw-socket adapters
