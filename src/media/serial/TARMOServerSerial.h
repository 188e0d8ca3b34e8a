// TARMOServerSerial.h -- serial source: "srl:"/"dblsrl:" configurations, open, read, close.
#pragma once

#include <cstdint>

#include "platform/ORBAStatus.h"

struct ClientSlot;
struct TARMOSource;

// Per-source state of a serial line (lives inside TARMOSource).
struct TARMOSerialSourceState {
  uint32_t Placeholder;  // filled in by the serial medium
};

// Contract with the read pass: open reports its own failure and sets Open or
// FailTenths; read sends data frames and returns 0, -3, or a failure; close
// closes only an open source. ConfigParse fills the sources without opening.
[[nodiscard]] StatusCode TARMOSerialConfigParse(ClientSlot* slot, uint32_t length, const char** cursor,
                                                uint32_t lineCount);
void TARMOSerialOpen(TARMOSource* source);
[[nodiscard]] StatusCode TARMOSerialRead(ClientSlot* slot, uint32_t index);
void TARMOSerialClose(TARMOSource* source);
void TARMOSerialList();  // start-up listing of the serial ports
