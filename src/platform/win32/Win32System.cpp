// Win32System.cpp -- identification of the running Windows (RtlGetVersion, GetVersionEx, IsWow64Process), the console's stop events and the reload request.
#include <windows.h>

#include <cstdio>

#include "platform/sys/SysSystem.h"

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, BOOL*);

// A function of a system library, looked up by name: the library need not
// offer it (RtlGetVersion has no import library entry, IsWow64Process is
// missing before XP SP2).
template <typename Fn>
Fn ProcLookup(HMODULE module, const char* name) {
  // GetProcAddress hands every function out as FARPROC; the caller names the real type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
#pragma GCC diagnostic pop
}

}  // namespace

int SysSystemNameGet(SysSystemName* out) {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  const char* machine = "unknown";
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: machine = "x86_64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: machine = "x86"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: machine = "aarch64"; break;
    default: break;
  }
  SysSystemVersion v{};
  SysSystemQueryStep step = SysSystemQueryStep::Load;
  const int err = SysSystemVersionTrueGet(&v, &step);
  if (err != 0) {
    return err;
  }
  std::snprintf(out->SysName, sizeof out->SysName, "%s", "Windows");
  std::snprintf(out->Release, sizeof out->Release, "%u.%u.%u", static_cast<unsigned>(v.Major),
                static_cast<unsigned>(v.Minor), static_cast<unsigned>(v.Build));
  std::snprintf(out->Machine, sizeof out->Machine, "%s", machine);
  return 0;
}

bool SysSystemIsWindows() { return true; }

int SysSystemVersionTrueGet(SysSystemVersion* out, SysSystemQueryStep* failedStep) {
  HMODULE ntdll = LoadLibraryA("NTDLL");
  if (ntdll == nullptr) {
    *failedStep = SysSystemQueryStep::Load;
    return static_cast<int>(GetLastError());
  }
  const auto rtlGetVersion = ProcLookup<RtlGetVersionFn>(ntdll, "RtlGetVersion");
  if (rtlGetVersion == nullptr) {
    const int err = static_cast<int>(GetLastError());
    FreeLibrary(ntdll);
    *failedStep = SysSystemQueryStep::Lookup;
    return err;
  }
  // Unlike GetVersionEx, it tells the truth whatever the program's manifest says.
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  const LONG status = rtlGetVersion(&v);
  FreeLibrary(ntdll);
  if (status != 0) {
    *failedStep = SysSystemQueryStep::Call;
    return static_cast<int>(status);
  }
  *out = SysSystemVersion{v.dwPlatformId, v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber,
                          v.wProductType, v.wServicePackMajor};
  return 0;
}

int SysSystemVersionReportedGet(SysSystemVersion* out) {
  OSVERSIONINFOEXA v{};
  v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&v))) {
    return static_cast<int>(GetLastError());
  }
#pragma GCC diagnostic pop
  *out = SysSystemVersion{v.dwPlatformId, v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber,
                          v.wProductType, v.wServicePackMajor};
  return 0;
}

int SysSystemIsWow64Get(bool* isWow64, SysSystemQueryStep* failedStep) {
  *isWow64 = false;
  HMODULE kernel32 = LoadLibraryA("kernel32");
  if (kernel32 == nullptr) {
    *failedStep = SysSystemQueryStep::Load;
    return static_cast<int>(GetLastError());
  }
  const auto isWow64Process = ProcLookup<IsWow64ProcessFn>(kernel32, "IsWow64Process");
  int err = 0;
  BOOL answer = FALSE;
  if (isWow64Process == nullptr) {
    *failedStep = SysSystemQueryStep::Lookup;
    err = static_cast<int>(GetLastError());
  } else if (!isWow64Process(GetCurrentProcess(), &answer)) {
    *failedStep = SysSystemQueryStep::Call;
    err = static_cast<int>(GetLastError());
  }
  FreeLibrary(kernel32);
  *isWow64 = err == 0 && answer != FALSE;
  return err;
}

// Windows has no SIGPIPE: a write to a closed pipe fails with ERROR_NO_DATA
// (the runtime's EPIPE) and the process goes on.
int SysSystemBrokenPipeIgnore() { return 0; }

namespace {

HANDLE gStopEvent = nullptr;  // set by the console's handler, waited for by the main thread

BOOL WINAPI StopHandler(DWORD event) {
  SetEvent(gStopEvent);
  // The process ends when the handler of a close or shut-down event returns:
  // give the main thread time to end the connections first.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(2000);
  return TRUE;
}

}  // namespace

int SysSystemStopCatch() {
  gStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (gStopEvent == nullptr) return static_cast<int>(GetLastError());
  return SetConsoleCtrlHandler(StopHandler, TRUE) ? 0 : static_cast<int>(GetLastError());
}

bool SysSystemStopWait(uint32_t timeoutMs) {
  if (gStopEvent == nullptr) {
    Sleep(timeoutMs);
    return false;
  }
  return WaitForSingleObject(gStopEvent, timeoutMs) == WAIT_OBJECT_0;
}

namespace {

// Windows has no reload signal; SysSystemReloadRaise sets this one (a
// service's control handler would, for SERVICE_CONTROL_PARAMCHANGE).
HANDLE gReloadEvent = nullptr;

}  // namespace

int SysSystemReloadCatch() {
  gReloadEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto-reset: each request is seen once
  return gReloadEvent == nullptr ? static_cast<int>(GetLastError()) : 0;
}

int SysSystemReloadRaise() {
  if (gReloadEvent == nullptr) return ERROR_INVALID_HANDLE;
  return SetEvent(gReloadEvent) ? 0 : static_cast<int>(GetLastError());
}

SysSystemRequest SysSystemRequestWait(uint32_t timeoutMs) {
  HANDLE events[2];
  DWORD count = 0;
  if (gStopEvent != nullptr) events[count++] = gStopEvent;
  if (gReloadEvent != nullptr) events[count++] = gReloadEvent;
  if (count == 0) {
    Sleep(timeoutMs);
    return SysSystemRequest::None;
  }
  const DWORD r = WaitForMultipleObjects(count, events, FALSE, timeoutMs);
  if (r >= WAIT_OBJECT_0 + count) return SysSystemRequest::None;  // the time-out or a failed wait
  return events[r - WAIT_OBJECT_0] == gStopEvent ? SysSystemRequest::Stop : SysSystemRequest::Reload;
}
