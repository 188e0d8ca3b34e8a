// SerialMedium.h -- serial source: "srl:"/"dblsrl:" configurations, open, read, close.
#pragma once

#include <cstdint>

#include "media/serial/SerialPort.h"
#include "platform/Status.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysWait.h"

struct ClientSlot;
struct StrBuf;
struct TARMOSource;
struct TARMOMedium;
struct TARMOSharedLine;

constexpr uint32_t kTARMOSerialNameMax = 59;           // characters of a port name
inline const char* const kTARMOSerialDevicePrefix = kSysSerialDevicePrefix;  // the platform's device folder
constexpr uint32_t kTARMOSerialDevicePathSize = kSysSerialDevicePrefixMax + kTARMOSerialNameMax + 1;
constexpr uint32_t kTARMOSerialWordsPerRead = 280;     // more than a batch, so a read takes it whole
constexpr uint32_t kTARMOSerialListMax = 32;
constexpr uint32_t kTARMOSerialMessageSize = 120;
constexpr uint32_t kTARMOSerialHandoverMs = 1000;      // longest wait for a line an ending connection holds

// Per-source state of a serial line (lives inside TARMOSource). The device path
// lives here, beside the port record that points to it.
struct TARMOSerialSourceState {
  SerialPort Port;
  char DevicePath[kTARMOSerialDevicePathSize];
  // The line was lost and has not come back: a failed reopen still says so.
  bool Lost;
  uint32_t LostError;  // the platform error that ended it
  // A line the server's connections share: the tap while the source is open
  // (its own Port then stays unopened), else null.
  TARMOSharedLine* Line;
  ClientSlot* Slot;  // whose source this is, and its index there (set by the parse)
  uint32_t Index;
};

// The descriptors of "srl:" (one line) and "dblsrl:" (both directions of a
// link); the functions below keep the contract of TARMOMedium.
extern const TARMOMedium kTARMOSerialMedium;
extern const TARMOMedium kTARMODoubleSerialMedium;

// The text after the prefix at *cursor: lineCount port specifications.
[[nodiscard]] StatusCode TARMOSerialConfigParse(ClientSlot* slot, uint32_t length, const char** cursor,
                                                uint32_t lineCount);
void TARMOSerialOpen(TARMOSource* source);
[[nodiscard]] StatusCode TARMOSerialRead(ClientSlot* slot, uint32_t index);
void TARMOSerialClose(TARMOSource* source);
[[nodiscard]] SysWaitHandle TARMOSerialWaitHandle(const TARMOSource* source);  // the open line
// The source's line is the one of that device path (its state holds the path).
[[nodiscard]] bool TARMOSerialHoldsLine(const TARMOSource* source, const char* devicePath);
[[nodiscard]] StatusCode TARMOSerialList();  // start-up listing of the serial ports; -38: none

// One port specification "name,baud,8n1" into source index; 0, or -49 on a syntax error.
[[nodiscard]] StatusCode TARMOSerialSingleConfigParse(uint32_t index, ClientSlot* slot, const char** cursor);
// Sends the characters gathered in the source's Data as one data frame.
[[nodiscard]] StatusCode TARMOSerialRawScan(uint32_t index, ClientSlot* slot, ORBATimComb time);

// Plain words for why the port could not be started, after its failed start
// ("no such port ttyZZ9", "pts/2 is in use by another program").
void TARMOSerialRefusalCat(StrBuf* out, const SerialPort* port);
