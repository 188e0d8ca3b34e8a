// Win32Serial.cpp -- the Win32 calls behind the serial port driver: overlapped COM port I/O, comm state, the registry's port list.
//
// How a line is received. A one-byte overlapped ReadFile is kept pending on
// the port, with no read time-out at all (0, 0, 0): it completes when the
// first byte arrives, and its event is what the connection's wait watches.
// Once it has completed, the byte it holds and everything ClearCommError
// counts in the input queue are taken with one more ReadFile of that count,
// which completes at once. So a batch is stamped when its first byte was seen,
// nothing is read twice or left behind, and the order of arrival is kept.
// The same form works on Windows and under wine: WaitCommEvent fails there
// with 995 on every call on a pseudo-terminal, and a pending read with an
// interval or total time-out (MAXDWORD, MAXDWORD, n) never completes; on
// Windows a character wait would add nothing that the one-byte read does not
// give, so there is one receive path and it is the one the tests run.
#include "platform/win32/Win32Serial.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

const int kSysSerialErrIo = ERROR_GEN_FAILURE;
const int kSysSerialErrBadFd = ERROR_INVALID_HANDLE;
const int kSysSerialErrAccess = ERROR_ACCESS_DENIED;
const int kSysSerialErrNoTty = ERROR_NOT_SUPPORTED;
const int kSysSerialErrBusy = ERROR_ACCESS_DENIED;  // what Windows answers for a port in use
const int kSysSerialErrNoEnt = ERROR_FILE_NOT_FOUND;

namespace {

constexpr const char* kListKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr SysSerialRoots kSystemRoots{"\\\\.\\", kListKey, "", ""};

// What SysSerialSaved::Opaque holds on Windows.
struct SavedState {
  DCB Dcb;
  COMMTIMEOUTS Timeouts;
};
static_assert(sizeof(SavedState) <= sizeof(SysSerialSaved::Opaque),
              "the saved settings hold a whole DCB and the time-outs");

}  // namespace

const char* const kSysSerialClassDir = kListKey;
constexpr char kSysSerialDevicePrefix[] = "\\\\.\\";
static_assert(sizeof kSysSerialDevicePrefix - 1 <= kSysSerialDevicePrefixMax);
constinit const SysSerialRoots kSysSerialRootsDefault = kSystemRoots;
constinit SysSerialRoots gSysSerialRoots = kSystemRoots;

// The line settings' codes are the DCB's own.
static_assert(NOPARITY == 0 && ODDPARITY == 1 && EVENPARITY == 2);
static_assert(ONESTOPBIT == 0 && TWOSTOPBITS == 2);
static_assert(kSysSerialRtsDisable == RTS_CONTROL_DISABLE && kSysSerialRtsEnable == RTS_CONTROL_ENABLE &&
              kSysSerialRtsToggle == RTS_CONTROL_TOGGLE);
static_assert(kSysSerialDtrDisable == DTR_CONTROL_DISABLE && kSysSerialDtrEnable == DTR_CONTROL_ENABLE);

void Win32SerialDcbBuild(const SysSerialLineSettings* s, DCB* dcb) {
  *dcb = DCB{};
  dcb->DCBlength = sizeof(DCB);
  dcb->BaudRate = s->BaudRate;
  dcb->ByteSize = s->ByteSize;
  dcb->Parity = s->Parity;
  dcb->StopBits = s->StopBits;
  // Windows has binary transfers only and documents the flag as required.
  dcb->fBinary = TRUE;
  dcb->fRtsControl = s->RtsControl;
  dcb->fOutxCtsFlow = s->OutxCtsFlow != 0 ? TRUE : FALSE;
  dcb->fDtrControl = s->DtrControl;
  dcb->fOutxDsrFlow = s->OutxDsrFlow != 0 ? TRUE : FALSE;
  dcb->fDsrSensitivity = s->DsrSensitivity != 0 ? TRUE : FALSE;
  // Serial drivers refuse equal XON and XOFF characters even with XON/XOFF
  // flow control off: the usual ones, which do nothing while it is off.
  dcb->XonChar = 0x11;
  dcb->XoffChar = 0x13;
  // Everything else stays 0: no parity check, no XON/XOFF flow control, no
  // error or event characters, and no abort on a line error, so a read never
  // fails because of one.
}

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Port names compare as Windows compares them: without regard to case.
bool SameName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (Upper(*a) != Upper(*b)) {
      return false;
    }
  }
  return *a == *b;
}

}  // namespace

bool Win32SerialIsPlainComName(const char* name) {
  if (Upper(name[0]) != 'C' || Upper(name[1]) != 'O' || Upper(name[2]) != 'M') {
    return false;
  }
  const char* digits = name + 3;
  size_t n = 0;
  while (digits[n] >= '0' && digits[n] <= '9') {
    ++n;
  }
  return n >= 1 && n <= 3 && digits[n] == '\0' && digits[0] != '0';
}

int Win32SerialNameCheck(const char* name, bool listed) {
  // Windows resolves "/", "..", a device behind "\" (GLOBALROOT) or a colon
  // before it opens anything: such a name could lead to another device.
  if (name[0] == '\0' || std::strstr(name, "..") != nullptr) {
    return ERROR_INVALID_NAME;
  }
  for (const char* p = name; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '/' || c == ':') {
      return ERROR_INVALID_NAME;
    }
  }
  return listed || Win32SerialIsPlainComName(name) ? 0 : ERROR_FILE_NOT_FOUND;
}

void Win32SerialCountersAdd(SysSerialCounters* counters, DWORD errors) {
  struct Flag {
    DWORD Error;
    uint32_t SysSerialCounters::*Counter;
  };
  constexpr std::array<Flag, 5> kFlags{{
      {CE_FRAME, &SysSerialCounters::Frame},
      {CE_RXPARITY, &SysSerialCounters::Parity},
      {CE_BREAK, &SysSerialCounters::Brk},
      {CE_OVERRUN, &SysSerialCounters::Overrun},
      {CE_RXOVER, &SysSerialCounters::BufOverrun},
  }};
  for (const Flag& f : kFlags) {
    if ((errors & f.Error) != 0) {
      ++(counters->*f.Counter);
    }
  }
}

namespace {

// A failed call whose error reads 0 is still a failure.
int LastError() {
  const DWORD e = GetLastError();
  return e != 0 ? static_cast<int>(e) : ERROR_GEN_FAILURE;
}

bool IsUnsupported(int err) {
  return err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION || err == ERROR_CALL_NOT_IMPLEMENTED;
}

// ---- The open ports: the driver's descriptor is an index into this table
// with a generation above it, so a stale descriptor is refused.

constexpr uint32_t kPortsMax = 32;  // four connections of two lines, and lines still closing
constexpr int kIndexBits = 5;
static_assert((1u << kIndexBits) == kPortsMax);
constexpr uint32_t kGenerationMask = 0x3ffffff;  // keeps the descriptor a positive int
constexpr size_t kPathMax = kSysSerialDevicePrefixMax + 64;
// The read of what ClearCommError counted completes at once; the bound only
// keeps a driver whose count was wrong from holding the connection.
constexpr DWORD kBulkWaitMs = 1000;
// How long a close waits for the cancelled one-byte read to be given back.
constexpr DWORD kCancelWaitMs = 1000;

// No time-out: a read ends when it has every byte it asked for.
constexpr COMMTIMEOUTS kTappedTimeouts{0, 0, 0, 0, 0};

struct Port {
  bool Used;
  uint32_t Generation;
  HANDLE Device;
  char Path[kPathMax];
  OVERLAPPED Arm;     // the pending one-byte read; manual-reset event, so a look does not take its signal
  OVERLAPPED Bulk;    // the read of what is queued behind that byte
  uint8_t ArmByte;
  bool Armed;         // the one-byte read is pending
  bool Held;          // ArmByte holds a received byte not yet handed out
  int ArmError;       // the one-byte read could not be issued; reported by the next call
  SysSerialCounters Counters;  // the line errors ClearCommError has reported since the open
};

std::mutex gPortsLock;  // opening and closing; each open port is used by one thread
std::array<Port, kPortsMax> gPorts{};

int FdOf(uint32_t index, uint32_t generation) {
  return static_cast<int>(((generation & kGenerationMask) << kIndexBits) | index);
}

Port* PortGet(int fd) {
  if (fd < 0) {
    return nullptr;
  }
  const uint32_t index = static_cast<uint32_t>(fd) & (kPortsMax - 1);
  Port& p = gPorts[index];
  return p.Used && FdOf(index, p.Generation) == fd ? &p : nullptr;
}

void OverlappedReset(OVERLAPPED* ov) {
  HANDLE event = ov->hEvent;
  *ov = OVERLAPPED{};
  ov->hEvent = event;
  ResetEvent(event);
}

// Issues the one-byte read unless one is pending or its byte is still held.
void Arm(Port* p) {
  if (p->Armed || p->Held || p->ArmError != 0) {
    return;
  }
  OverlappedReset(&p->Arm);
  if (ReadFile(p->Device, &p->ArmByte, 1, nullptr, &p->Arm)) {
    DWORD n = 0;
    p->Held = GetOverlappedResult(p->Device, &p->Arm, &n, FALSE) && n == 1;
    SetEvent(p->Arm.hEvent);
    return;
  }
  const int e = LastError();
  if (e == ERROR_IO_PENDING) {
    p->Armed = true;
    return;
  }
  // Signalled, so the connection's wait goes to the read that reports it.
  p->ArmError = e;
  SetEvent(p->Arm.hEvent);
}

// Takes the one-byte read's result once it has completed. Returns the error
// it ended with (the line went away), else 0.
int Collect(Port* p) {
  if (p->ArmError != 0) {
    const int e = p->ArmError;
    p->ArmError = 0;
    return e;
  }
  if (!p->Armed) {
    return 0;
  }
  DWORD n = 0;
  if (GetOverlappedResult(p->Device, &p->Arm, &n, FALSE)) {
    p->Armed = false;
    p->Held = n == 1;
    return 0;
  }
  const int e = LastError();
  if (e == ERROR_IO_INCOMPLETE) {
    return 0;
  }
  p->Armed = false;
  return e;
}

// Cancels a pending one-byte read and waits until the system has given its
// record back. False when it did not within the bound.
bool ArmCancel(Port* p) {
  p->Held = false;
  p->ArmError = 0;
  if (!p->Armed) {
    return true;
  }
  CancelIoEx(p->Device, &p->Arm);
  DWORD n = 0;
  const bool done = WaitForSingleObject(p->Arm.hEvent, kCancelWaitMs) == WAIT_OBJECT_0;
  (void)GetOverlappedResult(p->Device, &p->Arm, &n, FALSE);
  p->Armed = !done;
  return done;
}

// The queue count and the line errors since the last query.
int Queued(Port* p, DWORD* count) {
  DWORD errors = 0;
  COMSTAT stat{};
  *count = 0;
  if (!ClearCommError(p->Device, &errors, &stat)) {
    return LastError();
  }
  Win32SerialCountersAdd(&p->Counters, errors);
  *count = stat.cbInQue;
  return 0;
}

// Reads want bytes that the input queue holds already.
int BulkRead(Port* p, uint8_t* buffer, DWORD want, DWORD* got) {
  *got = 0;
  OverlappedReset(&p->Bulk);
  if (!ReadFile(p->Device, buffer, want, nullptr, &p->Bulk)) {
    const int e = LastError();
    if (e != ERROR_IO_PENDING) {
      return e;
    }
    if (WaitForSingleObject(p->Bulk.hEvent, kBulkWaitMs) != WAIT_OBJECT_0) {
      CancelIoEx(p->Device, &p->Bulk);
    }
  }
  if (!GetOverlappedResult(p->Device, &p->Bulk, got, TRUE)) {
    const int e = LastError();
    return e == ERROR_OPERATION_ABORTED ? 0 : e;  // cancelled: what it read is kept
  }
  return 0;
}

// Windows names ports in a namespace of its own, without links a user could
// plant: the name checked is the name opened.
int SysOpen(SysSerialChecked* checked, int* fd) {
  const char* path = checked->Path;
  *fd = -1;
  if (std::strlen(path) >= kPathMax) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  std::lock_guard<std::mutex> lock(gPortsLock);
  // Windows refuses a second open of a port; wine does not, so a port this
  // process holds is refused here, with the error Windows gives.
  Port* slot = nullptr;
  uint32_t index = 0;
  for (uint32_t i = 0; i < kPortsMax; ++i) {
    if (gPorts[i].Used && SameName(gPorts[i].Path, path)) {
      return ERROR_ACCESS_DENIED;
    }
    if (!gPorts[i].Used && slot == nullptr) {
      slot = &gPorts[i];
      index = i;
    }
  }
  if (slot == nullptr) {
    return ERROR_TOO_MANY_OPEN_FILES;
  }
  // No sharing: the port is this process's alone until it is closed.
  HANDLE device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                              nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    return LastError();
  }
  // Some USB and virtual port drivers register as an unknown device type:
  // such a device is a port when it answers with its line settings.
  DCB probe{};
  probe.DCBlength = sizeof probe;
  const DWORD type = GetFileType(device);
  if (type != FILE_TYPE_CHAR && !(type == FILE_TYPE_UNKNOWN && GetCommState(device, &probe))) {
    CloseHandle(device);
    return kSysSerialErrNoTty;
  }
  HANDLE armEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE bulkEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (armEvent == nullptr || bulkEvent == nullptr) {
    const int e = LastError();
    if (armEvent != nullptr) CloseHandle(armEvent);
    if (bulkEvent != nullptr) CloseHandle(bulkEvent);
    CloseHandle(device);
    return e;
  }
  const uint32_t generation = slot->Generation + 1;
  *slot = Port{};
  slot->Generation = generation;
  slot->Device = device;
  std::memcpy(slot->Path, path, std::strlen(path) + 1);
  slot->Arm.hEvent = armEvent;
  slot->Bulk.hEvent = bulkEvent;
  slot->Used = true;
  *fd = FdOf(index, generation);
  return 0;
}

int SysClose(int fd) {
  Port* p = PortGet(fd);
  if (p == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  bool released = ArmCancel(p);
  const int err = CloseHandle(p->Device) ? 0 : LastError();
  // Closing the device ends a read the cancel did not reach.
  released = released || WaitForSingleObject(p->Arm.hEvent, kCancelWaitMs) == WAIT_OBJECT_0;
  std::lock_guard<std::mutex> lock(gPortsLock);
  p->Path[0] = '\0';
  ++p->Generation;  // the descriptor is stale from now on
  if (released) {
    CloseHandle(p->Arm.hEvent);
    CloseHandle(p->Bulk.hEvent);
    p->Used = false;
  }
  // Otherwise the system still owns the read's record: the slot is never reused.
  return err;
}

int ModemGet(int fd, uint32_t* lines, uint8_t* supported) {
  *lines = 0;
  *supported = 0;
  Port* p = PortGet(fd);
  if (p == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  DWORD status = 0;
  if (!GetCommModemStatus(p->Device, &status)) {
    // A port without modem lines (a pseudo-terminal under wine): lines off.
    const int e = LastError();
    return IsUnsupported(e) ? 0 : e;
  }
  *supported = 1;
  constexpr std::array<std::array<uint32_t, 2>, 4> kMap{{
      {MS_CTS_ON, kSysSerialModemCts},
      {MS_DSR_ON, kSysSerialModemDsr},
      {MS_RING_ON, kSysSerialModemRing},
      {MS_RLSD_ON, kSysSerialModemCd},
  }};
  for (const auto& m : kMap) {
    if ((status & m[0]) != 0) {
      *lines |= m[1];
    }
  }
  return 0;
}

int SysSettingsGet(int fd, SysSerialSaved* saved) {
  Port* p = PortGet(fd);
  if (p == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  SavedState state{};
  state.Dcb.DCBlength = sizeof(DCB);
  if (!GetCommState(p->Device, &state.Dcb) || !GetCommTimeouts(p->Device, &state.Timeouts)) {
    return LastError();
  }
  std::memset(saved->Opaque, 0, sizeof saved->Opaque);
  std::memcpy(saved->Opaque, &state, sizeof state);
  uint32_t lines = 0;
  return ModemGet(fd, &lines, &saved->HasModemLines);
}

// The settings, and the time-outs the receive relies on: whatever time-outs
// the port had before would make the one-byte read return early or never.
int SysSettingsApply(int fd, const SysSerialLineSettings* s) {
  Port* p = PortGet(fd);
  if (p == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  DCB dcb{};
  Win32SerialDcbBuild(s, &dcb);
  COMMTIMEOUTS timeouts = kTappedTimeouts;
  if (!SetCommState(p->Device, &dcb) || !SetCommTimeouts(p->Device, &timeouts)) {
    return LastError();
  }
  return 0;
}

int SysSettingsRestore(int fd, const SysSerialSaved* saved) {
  Port* p = PortGet(fd);
  if (p == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  SavedState state{};
  std::memcpy(&state, saved->Opaque, sizeof state);
  const int timeoutsErr = SetCommTimeouts(p->Device, &state.Timeouts) ? 0 : LastError();
  const int stateErr = SetCommState(p->Device, &state.Dcb) ? 0 : LastError();
  return timeoutsErr != 0 ? timeoutsErr : stateErr;
}

// Input already read by the pending byte read is discarded with the rest.
int SysInputFlush(int fd) {
  Port* p = PortGet(fd);
  if (p == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  (void)ArmCancel(p);
  return PurgeComm(p->Device, PURGE_RXABORT | PURGE_RXCLEAR) ? 0 : LastError();
}

int SysWait(int fd, int32_t timeoutMs, uint32_t* events) {
  *events = 0;
  Port* p = PortGet(fd);
  if (p == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  int e = Collect(p);
  if (e != 0) {
    return e;
  }
  Arm(p);
  if (!p->Held && p->ArmError == 0) {
    const DWORD r = WaitForSingleObject(p->Arm.hEvent, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (r == WAIT_FAILED) {
      return LastError();
    }
  }
  e = Collect(p);
  if (e != 0) {
    return e;
  }
  if (p->Held) {
    *events = kSysSerialWaitReadable;
  }
  return 0;
}

int SysInputQueued(int fd, uint32_t* count) {
  *count = 0;
  Port* p = PortGet(fd);
  if (p == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  int e = Collect(p);
  DWORD queued = 0;
  if (e == 0) {
    e = Queued(p, &queued);
  }
  *count = static_cast<uint32_t>(queued) + (p->Held ? 1 : 0);
  return e;
}

int SysCountersGet(int fd, SysSerialCounters* counters, uint8_t* supported) {
  *counters = SysSerialCounters{};
  *supported = 0;
  Port* p = PortGet(fd);
  if (p == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  DWORD queued = 0;
  const int e = Queued(p, &queued);
  if (e != 0) {
    return e;
  }
  *counters = p->Counters;
  *supported = 1;
  return 0;
}

int SysRead(int fd, uint8_t* buffer, uint32_t want, uint32_t* got) {
  *got = 0;
  Port* p = PortGet(fd);
  if (p == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  if (want == 0) {
    return 0;
  }
  int e = Collect(p);
  if (e != 0) {
    return e;
  }
  uint32_t n = 0;
  if (p->Held) {
    buffer[0] = p->ArmByte;
    p->Held = false;
    n = 1;
  }
  DWORD queued = 0;
  if (n < want) {
    e = Queued(p, &queued);
  }
  if (e == 0 && queued > 0) {
    DWORD bulk = 0;
    e = BulkRead(p, buffer + n, std::min<DWORD>(want - n, queued), &bulk);
    n += static_cast<uint32_t>(bulk);
  }
  Arm(p);
  *got = n;
  // Bytes in hand go out; a line that failed behind them fails the next call.
  return n > 0 ? 0 : e;
}

// ---- The registry's port list

constexpr uint32_t kNamesMax = 64;
constexpr DWORD kValueNameSize = 256;
constexpr DWORD kNameSize = 64;  // a port name; the driver keeps 16 characters of it

int SysPortsScan(const char* classDir, void (*found)(const char* name, void* context), void* context) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, classDir, 0, KEY_READ, &key);
  if (r != ERROR_SUCCESS) {
    return static_cast<int>(r);
  }
  std::array<std::array<char, kNameSize>, kNamesMax> names;
  uint32_t count = 0;
  for (DWORD i = 0;; ++i) {
    char valueName[kValueNameSize];
    DWORD valueNameLen = sizeof valueName;
    r = RegEnumValueA(key, i, valueName, &valueNameLen, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) {
      r = ERROR_SUCCESS;
      break;
    }
    if (r == ERROR_MORE_DATA) {
      continue;  // a value name too long for any serial driver's
    }
    if (r != ERROR_SUCCESS) {
      break;
    }
    char data[kNameSize];
    DWORD type = 0;
    DWORD dataLen = sizeof data - 1;
    r = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataLen);
    if (r == ERROR_MORE_DATA || r == ERROR_FILE_NOT_FOUND || (r == ERROR_SUCCESS && type != REG_SZ)) {
      r = ERROR_SUCCESS;
      continue;  // no port name, or the value went away meanwhile
    }
    if (r != ERROR_SUCCESS) {
      break;
    }
    data[dataLen] = '\0';  // the registry need not keep the terminating NUL
    if (data[0] == '\0') {
      continue;
    }
    if (count < kNamesMax) {
      std::memcpy(names[count++].data(), data, dataLen + 1);
    } else {
      found(data, context);  // more than any listing keeps: only counted there
    }
  }
  RegCloseKey(key);
  // The registry lists its values in the order of the drivers' device names.
  std::sort(names.begin(), names.begin() + count, [](const auto& a, const auto& b) {
    return std::strcmp(a.data(), b.data()) < 0;
  });
  for (uint32_t i = 0; i < count; ++i) {
    found(names[i].data(), context);
  }
  return static_cast<int>(r);
}

struct ListedLook {
  const char* Name;
  bool Found;
};

// 0 for a name the registry lists (SERIALCOMM) or a plain COMn, never for a
// name that holds a path.
int SysLineCheck(const char* path, SysSerialChecked* checked) {
  checked->Path[0] = '\0';
  checked->Device = 0;
  checked->Refusal = SysSerialRefusal::None;
  const char* prefix = gSysSerialRoots.Dev;
  const size_t prefixLen = std::strlen(prefix);
  if (path == nullptr || std::strncmp(path, prefix, prefixLen) != 0) {
    checked->Refusal = SysSerialRefusal::BadName;
    return ERROR_ACCESS_DENIED;
  }
  if (std::strlen(path) >= sizeof checked->Path) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  ListedLook look{path + prefixLen, false};
  (void)SysPortsScan(
      gSysSerialRoots.ClassDir,
      [](const char* name, void* context) {
        auto* l = static_cast<ListedLook*>(context);
        l->Found = l->Found || SameName(name, l->Name);
      },
      &look);
  const int err = Win32SerialNameCheck(look.Name, look.Found);
  if (err == ERROR_INVALID_NAME) {
    checked->Refusal = SysSerialRefusal::BadName;
  } else if (err == 0) {
    std::memcpy(checked->Path, path, std::strlen(path) + 1);
  }
  return err;
}

int SysLowLatencyGet(int, uint8_t* on) {
  *on = 0;
  return ERROR_NOT_SUPPORTED;
}

int SysLowLatencySet(int, uint8_t) { return ERROR_NOT_SUPPORTED; }

int SysLatencyTimerGet(const char*, const char*, uint32_t* ms) {
  *ms = 0;
  return ERROR_FILE_NOT_FOUND;
}

int SysLatencyTimerSet(const char*, const char*, uint32_t) { return ERROR_FILE_NOT_FOUND; }

// The pending one-byte read's event. Handles have 32 significant bits
// (documented for 32/64-bit interoperation), so the value passes as it is.
SysWaitHandle SysWaitHandleGet(int fd) {
  Port* p = PortGet(fd);
  if (p == nullptr) {
    return kSysWaitNoHandle;
  }
  Arm(p);
  return static_cast<SysWaitHandle>(reinterpret_cast<intptr_t>(p->Arm.hEvent));
}

constexpr SysSerialOps kSystemOps{
    &SysOpen,      &SysClose,       &SysSettingsGet, &SysSettingsApply, &SysSettingsRestore,
    &SysInputFlush, &ModemGet,      &SysWait,        &SysInputQueued,   &SysCountersGet,
    &SysRead,      &SysPortsScan,   &SysLowLatencyGet, &SysLowLatencySet, &SysLatencyTimerGet,
    &SysLatencyTimerSet, &SysLineCheck, &SysWaitHandleGet,
};

// The errors after which a port cannot be used again: the handle is gone,
// the device was removed, or the other end of the line went away (a
// pseudo-terminal's master closed: ERROR_BROKEN_PIPE, ERROR_NOT_READY).
constexpr std::array<int, 11> kFinalErrors{
    ERROR_INVALID_HANDLE,    ERROR_ACCESS_DENIED,        ERROR_NOT_READY,      ERROR_BAD_COMMAND,
    ERROR_GEN_FAILURE,       ERROR_HANDLE_EOF,           ERROR_BROKEN_PIPE,    ERROR_DEV_NOT_EXIST, 
    ERROR_OPERATION_ABORTED, ERROR_DEVICE_NOT_CONNECTED, ERROR_DEVICE_REMOVED,
};

}  // namespace

constinit const SysSerialOps kSysSerialSvcDefault = kSystemOps;
constinit SysSerialOps gSysSerialSvc = kSystemOps;

bool SysSerialErrorIsFinal(int err) {
  return std::find(kFinalErrors.begin(), kFinalErrors.end(), err) != kFinalErrors.end();
}

bool SysSerialErrorIsUnsupported(int err) { return IsUnsupported(err) || err == ERROR_FILE_NOT_FOUND; }

namespace {
constexpr std::array<SysSerialErrorWord, 6> kErrorWords{{
    {ERROR_GEN_FAILURE, "I/O error"},
    {ERROR_BROKEN_PIPE, "the other end closed"},
    {ERROR_OPERATION_ABORTED, "I/O aborted"},
    {ERROR_DEVICE_REMOVED, "the device is gone"},
    {ERROR_DEVICE_NOT_CONNECTED, "the device is gone"},
    {ERROR_INVALID_HANDLE, "its handle is gone"},
}};
}  // namespace

constinit const std::span<const SysSerialErrorWord> kSysSerialErrorWords{kErrorWords};
