// SerialPort.cpp -- serial port driver: settings, timing, open/close, port list, receive.
#include "media/serial/SerialPort.h"

#include <array>
#include <cstring>

#include "platform/Log.h"
#include "platform/PlatformInit.h"
#include "platform/StrBuf.h"

constexpr const char* kLogModule = "ORBAOsWin32Serial";

namespace {

constexpr const char* kInitName = "ORBAOsCommWin32SerialInitEx()";
constexpr const char* kStartName = "ORBAOsCommWin32SerialStartEx()";
constexpr const char* kShutdownName = "ORBAOsCommSerialShutdown()";
constexpr const char* kListName = "ORBAOsCommSerialCommportList()";
constexpr const char* kRecvName = "ORBAOsCommWin32SerialRecv()";
constexpr const char* kRecvRawName = "ORBAOsCommWin32SerialRecvRaw()";
constexpr const char* kWaitStartName = "ORBAOsCommWin32WaitCommEventStart()";
constexpr const char* kListKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* kDevicePrefix = kSysSerialDevicePrefix;
constexpr uint32_t kTextSize = 120;
constexpr uint32_t kErrTextSize = 80;
constexpr uint32_t kShownPathSize = ORBAStrBufEscapedSize(64);  // the prefix and a name of 59
constexpr int32_t kIdleTimeoutMax = 2147483647;

// One nibble of the handshake mode word: its accepted codes and what they set.
struct ModeNibble {
  const char* Name;
  uint8_t CodeCount;   // codes 0 .. CodeCount-1 are accepted
  uint8_t Fallback;    // code used for any other value
  void (*Apply)(SysSerialLineSettings* dcb, uint8_t code);
};

constexpr std::array<ModeNibble, 6> kModeNibbles{{
    {"RTSMode", 3, 1,
     [](SysSerialLineSettings* d, uint8_t c) {
       constexpr std::array<uint8_t, 3> kRts{kSysSerialRtsDisable, kSysSerialRtsEnable,
                                             kSysSerialRtsToggle};
       d->RtsControl = kRts[c];
     }},
    {"CTSMode", 2, 0, [](SysSerialLineSettings* d, uint8_t c) { d->OutxCtsFlow = c; }},
    {"DTRMode", 2, 1,
     [](SysSerialLineSettings* d, uint8_t c) {
       d->DtrControl = c != 0 ? kSysSerialDtrEnable : kSysSerialDtrDisable;
     }},
    {"DSRMode", 2, 0,
     [](SysSerialLineSettings* d, uint8_t c) {
       d->OutxDsrFlow = c;
       d->DsrSensitivity = c;
     }},
    {"DCDMode", 1, 0, [](SysSerialLineSettings*, uint8_t) {}},
    {"RIMode", 1, 0, [](SysSerialLineSettings*, uint8_t) {}},
}};

struct ModemBit {
  uint32_t Line;
  uint32_t Word;
};
constexpr std::array<ModemBit, 4> kModemBits{{
    {kSysSerialModemCts, kORBASerialWordCts},
    {kSysSerialModemDsr, kORBASerialWordDsr},
    {kSysSerialModemRing, kORBASerialWordRing},
    {kSysSerialModemCd, kORBASerialWordDcd},
}};

const char* ErrText(StrBuf* b, uint32_t err) {
  return ORBAStrBufPlatformErrorCStr(b, static_cast<int>(err));
}

// Stores a failed call's error and remembers when the line cannot come back.
void ErrorStore(SerialPort* port, int err) {
  port->LastError = static_cast<uint32_t>(err);
  if (SysSerialErrorIsFinal(err)) {
    port->LineGone = true;
  }
}

StatusCode HandleStatus(int err) {
  return err == kSysSerialErrBadFd ? ORBA_ST_BAD_HANDLE : ORBA_ST_OS_ERROR;
}

// Only the device prefix + name, and no ".." component that could leave its folder.
bool DevicePathAllowed(const char* path) {
  const size_t prefixLen = std::strlen(kDevicePrefix);
  if (path == nullptr || std::strncmp(path, kDevicePrefix, prefixLen) != 0) {
    return false;
  }
  const char* p = path + prefixLen;
  while (*p != '\0') {
    const char* end = std::strchr(p, '/');
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      return false;
    }
    p += len;
    if (*p == '/') {
      ++p;
    }
  }
  return true;
}

void SettingsTextBuild(StrBuf* b, const SysSerialLineSettings* dcb) {
  ORBAStrBufCStrCpy(b, "baud=");
  ORBAStrBufUDecCat(b, dcb->BaudRate);
  ORBAStrBufCStrCat(b, " data=");
  ORBAStrBufUDecCat(b, dcb->ByteSize);
  ORBAStrBufCStrCat(b, " parity=");
  ORBAStrBufCharCat(b, dcb->Parity == kORBASerialParityEven  ? 'E'
                       : dcb->Parity == kORBASerialParityOdd ? 'O'
                                                             : 'N');
  ORBAStrBufCStrCat(b, " stop=");
  ORBAStrBufCharCat(b, dcb->StopBits == kORBASerialStopOne ? '1' : '2');
}

void ProfileTextBuild(StrBuf* b, const ORBAOsCommLineIdleDetectProfile* profile) {
  ORBAStrBufCStrCpy(b, "LineIdleDetect.Profile.Enabled=");
  if (profile->Enabled) {
    ORBAStrBufCStrCat(b, "true, .TimeoutInMSec=");
    ORBAStrBufUDecCat(b, profile->TimeoutInMSec);
    ORBAStrBufCStrCat(b, ", .EventWaitTimeoutInMSec=");
    ORBAStrBufUDecCat(b, profile->EventWaitTimeoutInMSec);
  } else {
    ORBAStrBufCStrCat(b, "false");
  }
}

// Closes a descriptor that a failed start leaves behind, with the settings the
// port had before (they may already have been changed).
void StartAbandon(SerialPort* port, int fd, bool restore) {
  const SysSerialOps* ops = &gSysSerialSvc;
  if (restore) {
    (void)ops->SettingsRestore(fd, &port->SavedDcb);
  }
  (void)ops->Close(fd);
}

// The line's name behind the device prefix ("ttyUSB0"), as the system's port list names it.
const char* LineName(const char* path) {
  const size_t prefixLen = std::strlen(kDevicePrefix);
  return std::strncmp(path, kDevicePrefix, prefixLen) == 0 ? path + prefixLen : path;
}

// Asks the driver to hand over characters at once. A device without such
// settings (a pseudo-terminal) is left as it is without a word; a real port
// that refuses gets one INFO line and is tapped all the same.
// device is the path as given, shown the path as the log may show it.
void LowLatencyEnable(SerialPort* port, int fd, const char* device, const char* shown) {
  const SysSerialOps* ops = &gSysSerialSvc;
  port->LowLatencyChanged = 0;
  port->LatencyTimerChanged = 0;
  int refused = 0;
  const char* what = nullptr;
  uint8_t on = 0;
  int e = ops->LowLatencyGet(fd, &on);
  if (e == 0 && on == 0) {
    e = ops->LowLatencySet(fd, 1);
    if (e == 0) {
      port->LowLatencyChanged = 1;
      port->LowLatencySaved = on;
    } else {
      refused = e;
      what = "ASYNC_LOW_LATENCY";
    }
  } else if (e != 0 && !SysSerialErrorIsUnsupported(e)) {
    refused = e;
    what = "ASYNC_LOW_LATENCY";
  }
  const char* root = gSysSerialRoots.ClassDir;
  const char* name = LineName(device);
  uint32_t ms = 0;
  e = ops->LatencyTimerGet(root, name, &ms);
  if (e == 0 && ms != kORBASerialLatencyTimerMs) {
    e = ops->LatencyTimerSet(root, name, kORBASerialLatencyTimerMs);
    if (e == 0) {
      port->LatencyTimerChanged = 1;
      port->LatencyTimerSaved = ms;
    } else if (refused == 0) {
      refused = e;
      what = "latency_timer";
    }
  } else if (e != 0 && !SysSerialErrorIsUnsupported(e) && refused == 0) {
    refused = e;
    what = "latency_timer";
  }
  if (refused != 0) {
    StrBufN<kErrTextSize> err;
    ORBA_LOG(ORBA_LOG_INFO, "%s: Low latency (%s) for \"%s\" not set; %s", kStartName, what, shown,
             ErrText(&err.Buf, static_cast<uint32_t>(refused)));
  }
}

// Puts back what LowLatencyEnable changed.
void LowLatencyRestore(SerialPort* port, int fd, const char* device) {
  const SysSerialOps* ops = &gSysSerialSvc;
  if (port->LowLatencyChanged != 0) {
    (void)ops->LowLatencySet(fd, port->LowLatencySaved);
  }
  if (port->LatencyTimerChanged != 0) {
    (void)ops->LatencyTimerSet(gSysSerialRoots.ClassDir, LineName(device), port->LatencyTimerSaved);
  }
  port->LowLatencyChanged = 0;
  port->LatencyTimerChanged = 0;
}

// A busy line fills every batch: say so the first time, then at most every
// 10 s with the number of batches the line stands for.
void LimitWarn(SerialPort* port, uint32_t available, uint32_t limit) {
  const uint32_t now = ORBAOsWin32TenthsGet();
  if (port->LimitWarned && now - port->LimitWarnTenths < kORBASerialLimitWarnTenths) {
    ++port->LimitWarnCount;
    return;
  }
  if (!port->LimitWarned) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: %d char available; limited to %d", kRecvRawName, static_cast<int>(available),
             static_cast<int>(limit));
  } else {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: %d char available; limited to %d (%u times since the last message)",
             kRecvRawName, static_cast<int>(available), static_cast<int>(limit), port->LimitWarnCount + 1);
  }
  port->LimitWarned = true;
  port->LimitWarnTenths = now;
  port->LimitWarnCount = 0;
}

}  // namespace

void ORBAOsCommSerialTimingNLineIdleDetectCalc(ORBAOsCommSerialTiming* timing,
                                               ORBAOsCommLineIdleDetect* lineIdle, uint32_t baud,
                                               uint8_t dataBits, uint8_t parityCode, uint8_t stopBitsCode) {
  uint32_t bits = 1;
  bits += dataBits == 6 ? 6u : dataBits == 7 ? 7u : 8u;
  bits += stopBitsCode == kORBASerialStopTwo ? 2u : 1u;
  bits += parityCode != kORBASerialParityNone ? 1u : 0u;
  timing->BitsPerChar = static_cast<uint8_t>(bits);
  // A baud rate of 0 has no character time; the parser refuses it, and here
  // it counts as the slowest line rather than a division by zero.
  const uint32_t rate = baud != 0 ? baud : 1;
  timing->CharTimeInUSec = bits * 1000000u / rate;
  // At most 12 bits at 1 baud: 12,000,000 us, so ten character times fit 32 bits.
  uint32_t tenChars = timing->CharTimeInUSec * 10u / 1000u;
  if (tenChars < 1) {
    tenChars = 1;
  }
  lineIdle->Profile.TimeoutInMSec = tenChars;
  lineIdle->Profile.EventWaitTimeoutInMSec = timing->CharTimeInUSec > 1000u ? 10u : tenChars;
}

StatusCode ORBAOsCommWin32SerialInitEx(SerialPort* port, const char* devicePath, uint32_t baud,
                                       uint8_t dataBits, uint8_t parityCode, uint8_t stopBitsCode,
                                       uint32_t modes) {
  port->Shared.ClassName = devicePath;
  port->Shared.Class = ORBAOsCommPortClass_Serial;
  port->Baud = baud;
  port->DataBits = dataBits;
  port->ParityCode = parityCode;
  port->StopBitsCode = stopBitsCode;
  port->CallTimeoutWarn = true;
  port->LineIdleDetect.Profile.Enabled = false;

  SysSerialLineSettings& dcb = port->Dcb;
  dcb = SysSerialLineSettings{};
  dcb.BaudRate = baud;
  dcb.ByteSize = dataBits;
  if (parityCode <= kORBASerialParityEven) {
    dcb.Parity = parityCode;
  } else {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Bad parity code %u", kInitName, static_cast<unsigned>(parityCode));
    dcb.Parity = kORBASerialParityEven;
  }
  if (stopBitsCode == kORBASerialStopOne || stopBitsCode == kORBASerialStopTwo) {
    dcb.StopBits = stopBitsCode;
  } else {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Bad stopbits code %u", kInitName, static_cast<unsigned>(stopBitsCode));
    dcb.StopBits = kORBASerialStopOne;
  }
  port->Modes = modes;
  for (size_t i = 0; i < kModeNibbles.size(); ++i) {
    const ModeNibble& n = kModeNibbles[i];
    uint8_t code = static_cast<uint8_t>((modes >> (4 * i)) & 0xf);
    if (code >= n.CodeCount) {
      ORBA_LOG(ORBA_LOG_ERROR, "%s: Bad %s code %u", kInitName, n.Name, static_cast<unsigned>(code));
      code = n.Fallback;
    }
    n.Apply(&dcb, code);
  }

  port->Handle = kORBASerialHandleInvalid;
  port->EventWaitMs = kORBASerialQuietWaitMs;
  port->ReadyKnown = false;
  port->HasLastCall = false;
  port->LineIdleDetect.IsMarked = false;
  port->LastBatchTime.Mc = ORBATimMc{};
  port->LineIdleDetect.LastCharTime = ORBATimCombGet(0).Mc;
  ORBAOsCommSerialTimingNLineIdleDetectCalc(&port->Timing, &port->LineIdleDetect, baud, dataBits, parityCode,
                                            stopBitsCode);
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommSerialInit(SerialPort* port, const char* devicePath, uint32_t baud, uint8_t dataBits,
                                uint8_t parityCode, uint8_t stopBitsCode) {
  return ORBAOsCommWin32SerialInitEx(port, devicePath, baud, dataBits, parityCode, stopBitsCode,
                                     kORBASerialModesStandard);
}

namespace {

// A failed step of the start: its error is stored and logged with the line's name.
[[nodiscard]] StatusCode StartFail(SerialPort* port, int err, const char* call, const char* path) {
  port->LastError = static_cast<uint32_t>(err);
  ORBA_LOG_FAILED(ORBA_LOG_ERROR, kStartName, static_cast<int>(port->LastError), "%s for \"%s\"", call, path);
  return ORBA_ST_OS_ERROR;
}

// The state of a port whose line has just been opened on fd and set up.
void StartedStateSet(SerialPort* port, int fd) {
  const SysSerialOps* ops = &gSysSerialSvc;
  port->LimitWarned = false;
  port->LimitWarnCount = 0;
  port->ReadyKnown = false;

  // The comm-event wait is a poll() per receive call; it needs no events.
  port->HasModemLines = port->SavedDcb.HasModemLines;
  port->Counters = SysSerialCounters{};
  port->HasCounters = 0;
  if (ops->CountersGet(fd, &port->Counters, &port->HasCounters) != 0) {
    port->HasCounters = 0;  // counted as a device without counters
  }
  port->LineGone = false;
  port->IoFlags &= ~(kORBASerialIoWaitIssued | kORBASerialIoWaitPending);
  port->Handle = fd;
  port->BufferPos = 0;
  port->Bufferlen = 0;
  port->RawPos = 0;
  port->RawLen = 0;
  port->LastBatchTime.Mc = ORBATimMc{};
  port->LineIdleDetect.LastCharTime = ORBATimCombGet(0).Mc;
}

}  // namespace

StatusCode ORBAOsCommWin32SerialStartEx(SerialPort* port, uint32_t options) {
  if (!ORBAOsWin32RunOnceDone()) {
    (void)ORBAOsWin32RunOnceDo();
  }
  const uint32_t timeout = port->LineIdleDetect.Profile.TimeoutInMSec;
  port->LineIdleDetect.IdleTimeout =
      timeout > static_cast<uint32_t>(kIdleTimeoutMax) ? kIdleTimeoutMax : static_cast<int32_t>(timeout);
  port->StartOptions = options;

  const SysSerialOps* ops = &gSysSerialSvc;
  const char* raw = port->Shared.ClassName != nullptr ? port->Shared.ClassName : "";
  StrBufN<kShownPathSize> shown;
  const char* path = ORBAStrBufEscapedCStr(&shown.Buf, raw);  // the name came from the network
  int fd = kORBASerialHandleInvalid;
  // Nothing is opened before it is known to be a free terminal line, and
  // then only the device the check found.
  SysSerialChecked checked{};
  checked.Refusal = SysSerialRefusal::BadName;
  int e = DevicePathAllowed(raw) ? ops->LineCheck(raw, &checked) : kSysSerialErrAccess;
  if (e == 0) {
    e = ops->Open(&checked, &fd);
  }
  port->Refusal = e != 0 ? checked.Refusal : SysSerialRefusal::None;
  if (e != 0) {
    return StartFail(port, e, "CreateFile()", path);
  }
  e = ops->SettingsGet(fd, &port->SavedDcb);
  if (e != 0) {
    StartAbandon(port, fd, false);
    return StartFail(port, e, "GetCommState()", path);
  }
  e = ops->SettingsApply(fd, &port->Dcb);
  if (e != 0) {
    StartAbandon(port, fd, true);
    return StartFail(port, e, "SetCommState()", path);
  }
  // The read time-outs are part of the terminal settings saved above.
  e = ops->InputFlush(fd);
  if (e != 0) {
    (void)StartFail(port, e, "PurgeComm()", path);  // the line is tapped all the same
  }
  if ((options & kORBASerialStartNonOverlapped) != 0) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Non-overlapped I/O not supported", kStartName);
    StartAbandon(port, fd, true);
    return ORBA_ST_NOT_SUPPORTED;
  }

  LowLatencyEnable(port, fd, raw, path);
  StartedStateSet(port, fd);

  StrBufN<kTextSize> text;
  SettingsTextBuild(&text.Buf, &port->Dcb);
  ORBA_LOG(ORBA_LOG_SUCC, "%s: Port \"%s\" opened with \"%s\",", kStartName, path, text.c_str());
  ProfileTextBuild(&text.Buf, &port->LineIdleDetect.Profile);
  ORBA_LOG(ORBA_LOG_SUCC, "%s: %s", kStartName, text.c_str());
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommSerialStart(SerialPort* port) { return ORBAOsCommWin32SerialStartEx(port, 0); }

StatusCode ORBAOsCommSerialShutdown(SerialPort* port) {
  const int fd = port->Handle;
  port->Handle = kORBASerialHandleInvalid;
  StrBufN<kShownPathSize> shown;
  const char* path = ORBAStrBufEscapedCStr(&shown.Buf, port->Shared.ClassName != nullptr ? port->Shared.ClassName : "");
  const SysSerialOps* ops = &gSysSerialSvc;
  if (fd != kORBASerialHandleInvalid) {
    // A line that hung up has no settings left to restore.
    if (!port->LineGone) {
      LowLatencyRestore(port, fd, port->Shared.ClassName != nullptr ? port->Shared.ClassName : "");
      const int e = ops->SettingsRestore(fd, &port->SavedDcb);
      if (e != 0) {
        port->LastError = static_cast<uint32_t>(e);
        ORBA_LOG_FAILED(ORBA_LOG_WARNING, kShutdownName, static_cast<int>(port->LastError), "SetCommState() for \"%s\"", path);
      }
    }
    const int e = ops->Close(fd);
    if (e != 0) {
      port->LastError = static_cast<uint32_t>(e);
      ORBA_LOG_FAILED(ORBA_LOG_ERROR, kShutdownName, static_cast<int>(port->LastError), "CloseHandle()");
    }
  }
  port->IoFlags &= ~(kORBASerialIoWaitIssued | kORBASerialIoWaitPending);
  ORBA_LOG(ORBA_LOG_SUCC, "%s: Port \"%s\" closed", kShutdownName, path);
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommSerialDestruct(SerialPort* port) {
  port->Shared.Class = 0;
  return ORBA_ST_OK;
}

namespace {

struct ListFill {
  ORBAOsCommSerialPortName* Slots;
  uint32_t Count;
  uint32_t Filled;
  uint32_t Dropped;
};

void ListFound(const char* name, void* context) {
  ListFill* fill = static_cast<ListFill*>(context);
  if (fill->Filled >= fill->Count) {
    ++fill->Dropped;
    return;
  }
  StrBufN<kORBASerialPortNameMax> text;
  ORBAStrBufCStrCpy(&text.Buf, name);
  std::memcpy(fill->Slots[fill->Filled].Name, text.c_str(), text.Buf.Len + 1);
  ++fill->Filled;
}

}  // namespace

StatusCode ORBAOsCommSerialCommportList(ORBAOsCommSerialPortName* slots, uint32_t count) {
  ListFill fill{slots, count, 0, 0};
  const int e = gSysSerialSvc.PortsScan(kSysSerialClassDir, &ListFound, &fill);
  if (e != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kListName, e, "RegOpenKeyExA(\"HKEY_LOCAL_MACHINE\\%s\")", kListKey);
  }
  if (fill.Dropped > 0) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: %u more serial port(s) not listed", kListName, fill.Dropped);
  }
  for (uint32_t i = fill.Filled; i < count; ++i) {
    slots[i].Name[0] = '\0';
  }
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommWin32WaitCommEventStart(SerialPort* port, uint32_t* errorPlace) {
  port->EventMask = 0;
  if (port->Handle == kORBASerialHandleInvalid) {
    port->IoFlags &= ~kORBASerialIoWaitPending;
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kWaitStartName, kSysSerialErrBadFd, "WaitCommEvent()");
    return ORBA_ST_BAD_HANDLE;
  }
  (void)errorPlace;
  // The wait itself is the poll() of the receive call: it is always pending.
  port->IoFlags |= kORBASerialIoWaitIssued | kORBASerialIoWaitPending;
  return ORBA_ST_OK;
}

uint32_t ORBAOsCommLineIdleDetectMark(ORBAOsCommLineIdleDetect* lineIdle) {
  if (lineIdle->IsMarked) {
    return kORBASerialWordIdle;
  }
  const ORBATimMc now = ORBATimCombGet(0).Mc;
  const int32_t d = ORBATimMcDiff(0, &now, &lineIdle->LastCharTime);
  if (d <= lineIdle->IdleTimeout) {
    return 0;
  }
  lineIdle->IsMarked = true;
  return kORBASerialWordIdle;
}

namespace {

StatusCode StatusOnly(SerialPort* port, uint32_t flags, const ORBATimComb& t, uint32_t* words, uint32_t* count,
                      ORBATimComb* time) {
  *time = t;
  uint32_t word = flags | kORBASerialWordStatusOnly;
  if (port->LineIdleDetect.Profile.Enabled) {
    word |= ORBAOsCommLineIdleDetectMark(&port->LineIdleDetect);
  }
  words[0] = word;
  *count = 1;
  port->LastCallTime = t.Mc;
  return ORBA_ST_OK;
}

// The counters only grow; a difference tells whether the batch saw the error.
uint32_t CounterFlags(const SysSerialCounters& now, const SysSerialCounters& before) {
  uint32_t flags = 0;
  if (now.Parity != before.Parity) {
    flags |= kORBASerialWordParity;
  }
  if (now.Frame != before.Frame) {
    flags |= kORBASerialWordFrame;
  }
  if (now.Brk != before.Brk) {
    flags |= kORBASerialWordBreak;
  }
  if (now.Overrun != before.Overrun || now.BufOverrun != before.BufOverrun) {
    flags |= kORBASerialWordOverrun;
  }
  return flags;
}

}  // namespace

bool ORBAOsCommSerialRxPending(const SerialPort* port) {
  return port->RawPos < port->RawLen || port->BufferPos < port->Bufferlen;
}

namespace {

// The next batch of what the last read fetched.
StatusCode RawHandOut(SerialPort* port, uint32_t* words, uint32_t* count, ORBATimComb* time, uint32_t wanted) {
  uint32_t n = port->RawLen - port->RawPos;
  const uint32_t limit = wanted < kORBASerialBatchMax ? wanted : kORBASerialBatchMax;
  if (n > limit) {
    n = limit;
  }
  for (uint32_t i = 0; i < n; ++i) {
    words[i] = port->Raw[port->RawPos + i] | port->RawFlags;
  }
  port->RawPos += n;
  *count = n;
  *time = port->RawTime;
  port->LastBatchTime = port->RawTime;
  return ORBA_ST_OK;
}

// A failed call of the receive: its error is stored and logged, result returned.
[[nodiscard]] StatusCode SerialFail(SerialPort* port, int err, const char* call,
                                    StatusCode result = ORBA_ST_OS_ERROR) {
  ErrorStore(port, err);
  ORBA_LOG_FAILED(ORBA_LOG_ERROR, kRecvRawName, static_cast<int>(port->LastError), "%s", call);
  return result;
}

// A caller that waited longer than the idle time-out between two calls has
// missed the line's idle moments: the idle clock starts again now.
void CallGapCheck(SerialPort* port, const ORBATimComb& now) {
  ORBAOsCommLineIdleDetect& idle = port->LineIdleDetect;
  if (idle.Profile.Enabled && port->HasLastCall) {
    const int32_t d = ORBATimMcDiff(0, &now.Mc, &port->LastCallTime);
    if (d > idle.IdleTimeout) {
      if (port->CallTimeoutWarn) {
        ORBA_LOG(ORBA_LOG_WARNING, "%s: Function call timeout; Called after %dms > %d", kRecvRawName, d,
                 idle.IdleTimeout);
      }
      idle.LastCharTime = now.Mc;
      idle.IsMarked = false;
    }
  }
  port->LastCallTime = now.Mc;
  port->HasLastCall = true;
}

// The modem lines as status word bits (none for a device without modem
// lines); 0, or the platform error of the query.
int ModemFlagsGet(const SerialPort* port, uint32_t* flags) {
  *flags = 0;
  if (port->HasModemLines == 0) {
    return 0;
  }
  uint32_t lines = 0;
  uint8_t supported = 0;
  const int e = gSysSerialSvc.ModemLinesGet(port->Handle, &lines, &supported);
  if (e != 0) {
    return e;
  }
  for (const ModemBit& m : kModemBits) {
    if ((lines & m.Line) != 0) {
      *flags |= m.Word;
    }
  }
  return 0;
}

// Whether characters have arrived: the caller's readiness when it saw the line
// readable, else a wait of the port's own. ORBA_ST_NOTHING when none came.
[[nodiscard]] StatusCode RxEventWait(SerialPort* port, bool readyKnown) {
  if ((port->IoFlags & kORBASerialIoWaitPending) != 0) {
    if (!readyKnown) {
      const ORBAOsCommLineIdleDetect& idle = port->LineIdleDetect;
      const uint32_t waitMs =
          idle.Profile.Enabled && !idle.IsMarked ? idle.Profile.EventWaitTimeoutInMSec : port->EventWaitMs;
      uint32_t events = 0;
      int e = gSysSerialSvc.Wait(port->Handle, static_cast<int32_t>(waitMs), &events);
      if (e == 0 && (events & (kSysSerialWaitHangUp | kSysSerialWaitError | kSysSerialWaitInvalid)) != 0) {
        // The line hung up or the device went away; it stays that way.
        e = (events & kSysSerialWaitInvalid) != 0 ? kSysSerialErrBadFd : kSysSerialErrIo;
      }
      if (e != 0) {
        return SerialFail(port, e, "WaitForSingleObject()");
      }
      if (events == 0) {
        return ORBA_ST_NOTHING;
      }
    }
    port->EventMask = kORBASerialEvRxChar;
    port->IoFlags &= ~kORBASerialIoWaitIssued;
  }
  return port->EventMask == 0 ? ORBA_ST_NOTHING : ORBA_ST_OK;
}

// How many characters the line holds, with the error flags its counters have
// gained since the last call added to flags; 0, or the platform error.
int QueueAndErrorsGet(SerialPort* port, uint32_t* queued, uint32_t* flags) {
  *queued = 0;
  int e = gSysSerialSvc.InputQueued(port->Handle, queued);
  if (e == 0 && port->HasCounters != 0) {
    SysSerialCounters counters{};
    uint8_t supported = 0;
    e = gSysSerialSvc.CountersGet(port->Handle, &counters, &supported);
    if (e == 0) {
      *flags |= CounterFlags(counters, port->Counters);
      port->Counters = counters;
    }
  }
  return e;
}

// What a read of queued characters may take: warns when the caller's room or
// a batch is smaller than what is there.
uint32_t ReadSizeLimit(SerialPort* port, uint32_t queued, uint32_t wanted) {
  if (queued > wanted) {
    LimitWarn(port, queued, wanted);
  }
  const uint32_t limited = queued < wanted ? queued : wanted;
  if (limited > kORBASerialBatchMax) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: %d char available; limited to rawbffr size of %d", kRecvRawName,
             static_cast<int>(limited), static_cast<int>(kORBASerialBatchMax));
  }
  // One read takes what the line holds (up to the read area); it is handed
  // out in batches, so a busy line costs a few calls per read, not per batch.
  return wanted == 0 ? 0 : queued < kORBASerialReadMax ? queued : kORBASerialReadMax;
}

// Keeps what a read fetched for handing out, stamped with the batch's time.
void RawKeep(SerialPort* port, uint32_t got, uint32_t flags, const ORBATimComb& batchTime) {
  port->RawPos = 0;
  port->RawLen = got;
  port->RawFlags = flags;
  port->RawTime = batchTime;
  port->LineIdleDetect.LastCharTime = batchTime.Mc;
  port->LastCallTime = batchTime.Mc;
  port->LineIdleDetect.IsMarked = false;
}

}  // namespace

StatusCode ORBAOsCommWin32SerialRecvRaw(SerialPort* port, uint32_t* words, uint32_t* count, ORBATimComb* time,
                                        uint32_t wanted) {
  *count = 0;
  if (port->RawPos < port->RawLen && wanted > 0) {
    return RawHandOut(port, words, count, time, wanted);
  }
  CallGapCheck(port, ORBATimCombGet(0));
  if ((port->IoFlags & kORBASerialIoWaitIssued) == 0) {
    const StatusCode st = ORBAOsCommWin32WaitCommEventStart(port, &port->LastError);
    if (st != ORBA_ST_OK) {
      return st;
    }
  }
  uint32_t flags = 0;
  int e = ModemFlagsGet(port, &flags);
  if (e != 0) {
    return SerialFail(port, e, "GetCommModemStatus()", HandleStatus(e));
  }

  // A caller that has seen the line readable has stamped that moment already.
  const bool readyKnown = port->ReadyKnown;
  port->ReadyKnown = false;
  const StatusCode arrived = RxEventWait(port, readyKnown);
  if (arrived == ORBA_ST_NOTHING) {
    return StatusOnly(port, flags, ORBATimCombGet(0), words, count, time);
  }
  if (arrived != ORBA_ST_OK) {
    return arrived;
  }

  const ORBATimComb batchTime = readyKnown ? port->ReadyTime : ORBATimCombGet(0);
  uint32_t queued = 0;
  e = QueueAndErrorsGet(port, &queued, &flags);
  if (e != 0) {
    return SerialFail(port, e, "ClearCommError()", HandleStatus(e));
  }
  const uint32_t n = ReadSizeLimit(port, queued, wanted);
  uint32_t got = 0;
  if (n > 0) {
    e = gSysSerialSvc.Read(port->Handle, port->Raw, n, &got);
    if (e != 0) {
      return SerialFail(port, e, "ReadFile()");
    }
  }
  if ((port->IoFlags & kORBASerialIoWaitIssued) == 0) {
    uint32_t unused = 0;
    (void)ORBAOsCommWin32WaitCommEventStart(port, &unused);
  }
  if (got > 0 && wanted > 0) {
    RawKeep(port, got, flags, batchTime);
    return RawHandOut(port, words, count, time, wanted);
  }
  return StatusOnly(port, flags, batchTime, words, count, time);
}

StatusCode ORBAOsCommWin32SerialRecv(SerialPort* port, uint32_t* words, uint32_t* count, ORBATimComb* time,
                                     uint32_t capacity) {
  *count = 0;
  if (capacity < 1) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: Bufferlen < 1", kRecvName);
    return ORBA_ST_TOO_LONG;
  }
  if (port->Bufferlen > kORBASerialBatchMax) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: SerialPort.Bufferlen>ORBA_DIMOF(SerialPort.Buffer)", kRecvName);
    port->Bufferlen = 0;
  }
  if (port->Bufferlen <= port->BufferPos) {
    port->BufferPos = 0;
    ORBATimComb t{};
    const StatusCode st = ORBAOsCommWin32SerialRecvRaw(port, port->Buffer, &port->Bufferlen, &t, kORBASerialBatchMax);
    if (st != ORBA_ST_OK) {
      port->Bufferlen = 0;
      return st;
    }
    port->LastBatchTime = t;
  }
  const uint32_t left = port->Bufferlen - port->BufferPos;
  const uint32_t n = capacity < left ? capacity : left;
  std::memcpy(words, port->Buffer + port->BufferPos, n * sizeof(uint32_t));
  port->BufferPos += n;
  *count = n;
  *time = port->LastBatchTime;
  return ORBA_ST_OK;
}
