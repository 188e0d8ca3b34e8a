// SerialPort.h -- serial port driver: port record, start/shutdown, port list, receive.
#pragma once

#include <cstdint>

#include "platform/Status.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysSerial.h"

constexpr uint32_t ORBAOsCommPortClass_Serial = 0x12b2c3d4;

constexpr uint32_t kORBASerialBatchMax = 240;       // characters handed out per batch
constexpr uint32_t kORBASerialReadMax = 4096;       // characters fetched from the device per read
constexpr uint32_t kORBASerialQuietWaitMs = 100;    // comm-event wait without line-idle detection
constexpr uint32_t kORBASerialModesStandard = 0x101;  // RTS on, DTR on, no flow control
constexpr uint32_t kORBASerialStartNonOverlapped = 0x1;
constexpr int kORBASerialHandleInvalid = -1;

// Parity and stop-bit codes.
constexpr uint8_t kORBASerialParityNone = 0;
constexpr uint8_t kORBASerialParityOdd = 1;
constexpr uint8_t kORBASerialParityEven = 2;
constexpr uint8_t kORBASerialStopOne = 0;
constexpr uint8_t kORBASerialStopTwo = 2;

// IoFlags bits.
constexpr uint32_t kORBASerialIoWaitIssued = 0x1;
constexpr uint32_t kORBASerialIoWaitPending = 0x2;

// Event mask bit of a wait that saw characters.
constexpr uint32_t kORBASerialEvRxChar = 0x0001;

// Character word bits.
constexpr uint32_t kORBASerialWordChar = 0xff;
constexpr uint32_t kORBASerialWordParity = 0x1000;
constexpr uint32_t kORBASerialWordFrame = 0x2000;
constexpr uint32_t kORBASerialWordBreak = 0x4000;
constexpr uint32_t kORBASerialWordIdle = 0x8000;
constexpr uint32_t kORBASerialWordCts = 0x20000;
constexpr uint32_t kORBASerialWordDsr = 0x80000;
constexpr uint32_t kORBASerialWordDcd = 0x100000;
constexpr uint32_t kORBASerialWordRing = 0x200000;
constexpr uint32_t kORBASerialWordStatusOnly = 0x1000000;
constexpr uint32_t kORBASerialWordTxFull = 0x2000000;
constexpr uint32_t kORBASerialWordOverrun = 0x4000000;

struct ORBAOsCommSerialTiming {
  uint8_t BitsPerChar;
  uint32_t CharTimeInUSec;
};

struct ORBAOsCommLineIdleDetectProfile {
  bool Enabled;
  uint32_t TimeoutInMSec;
  uint32_t EventWaitTimeoutInMSec;
};

struct ORBAOsCommLineIdleDetect {
  ORBAOsCommLineIdleDetectProfile Profile;
  bool IsMarked;
  ORBATimMc LastCharTime;
  int32_t IdleTimeout;
};

// One serial line. The caller zero-fills it before ORBAOsCommSerialInit.
struct SerialPort {
  struct {
    uint32_t Class;          // ORBAOsCommPortClass_Serial while initialised
    const char* ClassName;   // the device path, kept by pointer
  } Shared;
  uint32_t Baud;
  uint8_t DataBits;
  uint8_t ParityCode;
  uint8_t StopBitsCode;
  ORBAOsCommSerialTiming Timing;
  ORBAOsCommLineIdleDetect LineIdleDetect;
  bool CallTimeoutWarn;
  bool HasLastCall;
  uint32_t IoFlags;
  uint32_t Modes;
  uint32_t StartOptions;
  int Handle;                    // open descriptor; kORBASerialHandleInvalid when closed
  SysSerialLineSettings Dcb;     // settings applied at the start
  SysSerialSaved SavedDcb;       // settings (line settings and modem lines) found at the start
  uint32_t LastError;            // platform error number of the last failed system call
  SysSerialRefusal Refusal;      // why the last start was refused, where LastError does not tell
  uint32_t EventMask;
  SysSerialCounters Counters;    // line error counters at the last query
  uint8_t HasCounters;           // 0: the device keeps no counters
  uint8_t HasModemLines;         // 0: the device has no modem lines
  bool LineGone;                 // the device hung up or failed for good
  uint32_t Buffer[kORBASerialBatchMax];
  uint32_t BufferPos;
  uint32_t Bufferlen;
  ORBATimComb LastBatchTime;
  ORBATimMc LastCallTime;
  // How long a receive waits for characters by itself; 0 when the caller has
  // waited already (a connection's one wait over all its sources).
  uint32_t EventWaitMs;
  // Set by a caller whose wait saw the line readable: the next receive takes
  // the characters without a wait of its own and stamps them with ReadyTime.
  bool ReadyKnown;
  ORBATimComb ReadyTime;
  // Low-latency settings changed at the start, restored at the shutdown.
  uint8_t LowLatencyChanged;
  uint8_t LowLatencySaved;
  uint8_t LatencyTimerChanged;
  uint32_t LatencyTimerSaved;
  // The "limited to" warning of a busy line: first time, then at most every 10 s.
  bool LimitWarned;
  uint32_t LimitWarnTenths;
  uint32_t LimitWarnCount;  // batches limited since the last warning
  // What one read fetched beyond the batch handed out: the next batches, each
  // with the time and flags of that read, without asking the device again.
  uint8_t Raw[kORBASerialReadMax];
  uint32_t RawPos;
  uint32_t RawLen;
  uint32_t RawFlags;
  ORBATimComb RawTime;
};

constexpr uint32_t kORBASerialLatencyTimerMs = 1;       // USB-serial latency timer while tapped
constexpr uint32_t kORBASerialLimitWarnTenths = 100;    // repeats of the "limited to" warning

// One name of the system's port list; empty (Name[0] == 0) when unused.
constexpr uint32_t kORBASerialPortNameMax = 16;
struct ORBAOsCommSerialPortName {
  char Name[kORBASerialPortNameMax + 1];
};

[[nodiscard]] StatusCode ORBAOsCommWin32SerialInitEx(SerialPort* port, const char* devicePath, uint32_t baud,
                                                     uint8_t dataBits, uint8_t parityCode,
                                                     uint8_t stopBitsCode, uint32_t modes);
[[nodiscard]] StatusCode ORBAOsCommSerialInit(SerialPort* port, const char* devicePath, uint32_t baud,
                                              uint8_t dataBits, uint8_t parityCode, uint8_t stopBitsCode);
void ORBAOsCommSerialTimingNLineIdleDetectCalc(ORBAOsCommSerialTiming* timing,
                                               ORBAOsCommLineIdleDetect* lineIdle, uint32_t baud,
                                               uint8_t dataBits, uint8_t parityCode, uint8_t stopBitsCode);
[[nodiscard]] StatusCode ORBAOsCommWin32SerialStartEx(SerialPort* port, uint32_t options);
[[nodiscard]] StatusCode ORBAOsCommSerialStart(SerialPort* port);
[[nodiscard]] StatusCode ORBAOsCommSerialShutdown(SerialPort* port);
[[nodiscard]] StatusCode ORBAOsCommSerialDestruct(SerialPort* port);
// Fills the slots from the first one with the names the system lists; the rest are emptied.
[[nodiscard]] StatusCode ORBAOsCommSerialCommportList(ORBAOsCommSerialPortName* slots, uint32_t count);

// Receive.
[[nodiscard]] StatusCode ORBAOsCommWin32SerialRecv(SerialPort* port, uint32_t* words, uint32_t* count,
                                                   ORBATimComb* time, uint32_t capacity);
[[nodiscard]] StatusCode ORBAOsCommWin32SerialRecvRaw(SerialPort* port, uint32_t* words, uint32_t* count,
                                                      ORBATimComb* time, uint32_t wanted);
// True while characters fetched by an earlier read wait to be handed out.
[[nodiscard]] bool ORBAOsCommSerialRxPending(const SerialPort* port);
[[nodiscard]] StatusCode ORBAOsCommWin32WaitCommEventStart(SerialPort* port, uint32_t* errorPlace);
[[nodiscard]] uint32_t ORBAOsCommLineIdleDetectMark(ORBAOsCommLineIdleDetect* lineIdle);
