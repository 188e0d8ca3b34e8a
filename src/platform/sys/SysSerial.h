// SysSerial.h -- the platform's serial line services: settings, modem lines, counters, wait, port list, the check before open.
#pragma once

#include <cstdint>
#include <span>

#include "platform/sys/SysWait.h"

// Line settings as the driver applies them (the stand-in of the device control block).
struct SysSerialLineSettings {
  uint32_t BaudRate;
  uint8_t ByteSize;        // 5..8
  uint8_t Parity;          // 0 none, 1 odd, 2 even
  uint8_t StopBits;        // 0 one, 2 two
  uint8_t RtsControl;      // kSysSerialRts*
  uint8_t OutxCtsFlow;     // 1: CTS output flow control
  uint8_t DtrControl;      // kSysSerialDtr*
  uint8_t OutxDsrFlow;     // 1: DSR output flow control, where the system has it
  uint8_t DsrSensitivity;
};

constexpr uint8_t kSysSerialRtsDisable = 0;
constexpr uint8_t kSysSerialRtsEnable = 1;
constexpr uint8_t kSysSerialRtsToggle = 3;
constexpr uint8_t kSysSerialDtrDisable = 0;
constexpr uint8_t kSysSerialDtrEnable = 1;

// The settings a port had when it was opened, restored when it is closed. The
// platform keeps them in its own form (its line settings, time-outs and modem
// lines); only HasModemLines is for the driver to read.
struct SysSerialSaved {
  alignas(8) uint8_t Opaque[72];
  uint8_t HasModemLines;  // 0: the device has no modem lines (a pseudo-terminal)
};

// Modem line bits, as reported by ModemLinesGet.
constexpr uint32_t kSysSerialModemCts = 0x01;
constexpr uint32_t kSysSerialModemDsr = 0x02;
constexpr uint32_t kSysSerialModemRing = 0x04;
constexpr uint32_t kSysSerialModemCd = 0x08;
constexpr uint32_t kSysSerialModemRts = 0x10;
constexpr uint32_t kSysSerialModemDtr = 0x20;

// The line error counters of the device since it was opened by the system.
struct SysSerialCounters {
  uint32_t Frame;
  uint32_t Parity;
  uint32_t Brk;
  uint32_t Overrun;
  uint32_t BufOverrun;
};

// Wait results.
constexpr uint32_t kSysSerialWaitReadable = 0x1;
constexpr uint32_t kSysSerialWaitHangUp = 0x2;   // the line went away
constexpr uint32_t kSysSerialWaitError = 0x4;    // the line reports an error
constexpr uint32_t kSysSerialWaitInvalid = 0x8;  // not an open handle

// Error numbers the portable driver needs to tell apart.
extern const int kSysSerialErrIo;        // EIO: the device failed or went away
extern const int kSysSerialErrBadFd;     // EBADF
extern const int kSysSerialErrAccess;    // EACCES: a path the driver refuses to open
extern const int kSysSerialErrNoTty;     // ENOTTY
extern const int kSysSerialErrBusy;      // EBUSY: a line in use
extern const int kSysSerialErrNoEnt;     // ENOENT: no such device

// Why the check or the open refused a line where the error number alone does
// not tell; the error returned with it is kSysSerialErrAccess or
// kSysSerialErrNoTty.
enum class SysSerialRefusal : uint8_t {
  None,          // the error number tells
  BadName,       // the name holds a path or characters no port name has
  NotListed,     // a terminal, but no serial line the system lists
  OwnTerminal,   // the server's own terminal or one of its standard streams
  UnsafeFolder,  // the path goes through a folder anyone may write to
  Changed,       // what was opened is not the device that was checked
};

// What LineCheck found, for Open to hold the device to: the path that names
// it without links, its device number, and why it was refused.
constexpr uint32_t kSysSerialCheckedPathMax = 512;
struct SysSerialChecked {
  char Path[kSysSerialCheckedPathMax];
  uint64_t Device;
  SysSerialRefusal Refusal;
};

// Short plain words for the errors that end a line ("I/O error"), the
// backend's table; an error it does not hold has none.
struct SysSerialErrorWord {
  int Err;
  const char* Words;
};
extern const std::span<const SysSerialErrorWord> kSysSerialErrorWords;

// True for the errors after which the device cannot be used again (it hung up,
// was removed, or the descriptor is gone); it must be closed and reopened.
bool SysSerialErrorIsFinal(int err);

// Every call returns 0 or the platform's error number. A table, so tests can
// stand in for the device (a refused open, EIO from read, a failed wait...).
struct SysSerialOps {
  // Opens the line LineCheck let through (checked) for reading and writing
  // without becoming its controlling terminal; refuses a non-terminal
  // (ENOTTY), a port already in use (EBUSY) and a device other than the one
  // checked (kSysSerialErrAccess, Refusal Changed), and holds the port for
  // this process alone until Close.
  int (*Open)(SysSerialChecked* checked, int* fd);
  int (*Close)(int fd);
  // Saved settings: the line settings and, where the device has them, the modem lines.
  int (*SettingsGet)(int fd, SysSerialSaved* saved);
  int (*SettingsApply)(int fd, const SysSerialLineSettings* settings);
  int (*SettingsRestore)(int fd, const SysSerialSaved* saved);
  int (*InputFlush)(int fd);
  // *supported = 0 and *lines = 0 when the device has no modem lines.
  int (*ModemLinesGet)(int fd, uint32_t* lines, uint8_t* supported);
  // Waits at most timeoutMs for input; *events = 0 on time-out.
  int (*Wait)(int fd, int32_t timeoutMs, uint32_t* events);
  int (*InputQueued)(int fd, uint32_t* count);
  // *supported = 0 when the device keeps no counters.
  int (*CountersGet)(int fd, SysSerialCounters* counters, uint8_t* supported);
  // Reads up to want bytes; *got = 0 when nothing is there; EIO at end of file.
  int (*Read)(int fd, uint8_t* buffer, uint32_t want, uint32_t* got);
  // Calls found(name, context) for each serial port the system lists, in
  // ascending name order. Returns 0 or the error number of the scan.
  int (*PortsScan)(const char* classDir, void (*found)(const char* name, void* context), void* context);
  // The driver's low-latency flag. ENOTTY or EINVAL where the driver has no
  // such setting (a pseudo-terminal).
  int (*LowLatencyGet)(int fd, uint8_t* on);
  int (*LowLatencySet)(int fd, uint8_t on);
  // The latency timer in ms of the USB-serial adapter behind the line "name",
  // found under the class folder; ENOENT when it has none.
  int (*LatencyTimerGet)(const char* classDir, const char* name, uint32_t* ms);
  int (*LatencyTimerSet)(const char* classDir, const char* name, uint32_t ms);
  // Looks at the line's device path (kSysSerialDevicePrefix + NAME) without
  // opening it, since opening some devices acts (a watchdog arms itself): 0
  // for a serial line the system lists that is free to take, never for a
  // name that holds a path; else ENOENT (no such device), ENOTTY (not such a
  // line) or EBUSY (in use), with checked->Refusal saying more where the
  // error does not. What counts as listed and as free is the backend's; what
  // it fills in checked is what Open opens.
  int (*LineCheck)(const char* path, SysSerialChecked* checked);
  // What the connection's wait watches for the open line: a handle that is
  // ready once input (or the end of the line) is there and stays so until
  // Read has taken it.
  SysWaitHandle (*WaitHandle)(int fd);
};

extern SysSerialOps gSysSerialSvc;                // the table in use
extern const SysSerialOps kSysSerialSvcDefault;  // the system's calls

// Where the system lists its serial lines (the system's list of serial ports,
// named as the backend names it).
extern const char* const kSysSerialClassDir;

// What a line's name is put behind to make its device path; at most
// kSysSerialDevicePrefixMax characters.
extern const char kSysSerialDevicePrefix[];
constexpr uint32_t kSysSerialDevicePrefixMax = 5;

// True for the errors that say a device has no such setting at all.
[[nodiscard]] bool SysSerialErrorIsUnsupported(int err);
// The folders LineCheck looks into, where the system has such folders; tests
// point them at trees of their own. A device path is looked up below Dev.
struct SysSerialRoots {
  const char* Dev;          // the device nodes
  const char* ClassDir;     // the system's list of serial lines, also where the latency timers are
  const char* Proc;         // where the open handles of other processes show
  const char* LockDir;      // the lock files of lines in use
};
extern SysSerialRoots gSysSerialRoots;                // the folders in use
extern const SysSerialRoots kSysSerialRootsDefault;  // the system's
