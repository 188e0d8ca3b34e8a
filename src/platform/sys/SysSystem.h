// SysSystem.h -- identification of the running system and the process-wide signal set-up: broken pipes, stop and reload requests.
#pragma once

#include <cstdint>

// What the system calls itself: its name, release and machine.
struct SysSystemName {
  char SysName[65];
  char Release[65];
  char Machine[65];
};

// 0 or the system error number.
int SysSystemNameGet(SysSystemName* out);

// True on Windows, whose version the queries below give and identify; on
// another system SysSystemNameGet alone says what runs.
bool SysSystemIsWindows();

// A Windows version record, as RtlGetVersion and GetVersionEx fill it.
struct SysSystemVersion {
  uint32_t PlatformId;  // 2: Windows NT; 1: Windows 95/98/ME
  uint32_t Major;
  uint32_t Minor;
  uint32_t Build;
  uint32_t ProductType;  // 1 workstation; 2, 3 server
  uint32_t ServicePackMajor;
};

// The step of a query through a system library that failed: loading the
// library, looking up its function, or the function's own call.
enum class SysSystemQueryStep : uint8_t { Load, Lookup, Call };

// The system's true version (RtlGetVersion of NTDLL, loaded for the call).
// 0, or the error number with *failedStep set; a failed Call step has no
// error number of its own (the NTSTATUS is returned). Not on Windows: ENOSYS.
int SysSystemVersionTrueGet(SysSystemVersion* out, SysSystemQueryStep* failedStep);

// The version the system reports to this program (GetVersionEx), which may
// differ from the true one (compatibility settings). 0 or the error number.
int SysSystemVersionReportedGet(SysSystemVersion* out);

// Whether the process runs under 32-bit emulation on 64-bit Windows
// (IsWow64Process of kernel32). 0, or the error number with *failedStep set.
// Elsewhere there is no emulation: 0 with false.
int SysSystemIsWow64Get(bool* isWow64, SysSystemQueryStep* failedStep);

// Makes a write to a closed pipe (standard output read by a program that has
// ended) fail instead of ending the process, for the whole process. 0 or the
// system error number (0 where a closed pipe never ends a process).
int SysSystemBrokenPipeIgnore();

// Stop requests (SIGTERM and SIGINT; on Windows the console's Ctrl+C, Break,
// close and shut-down events) no longer end the process: they are waited for
// with SysSystemStopWait. Called before any thread is started, so that no
// other thread is interrupted by them. 0 or the system error number.
int SysSystemStopCatch();

// Whether a stop request came, waiting up to timeoutMs for one.
[[nodiscard]] bool SysSystemStopWait(uint32_t timeoutMs);

// Reload requests (SIGHUP; Windows has no such signal: there only
// SysSystemReloadRaise makes one) no longer end the process: they are waited
// for with SysSystemRequestWait. Called before any thread is started, like
// SysSystemStopCatch. 0 or the system error number.
int SysSystemReloadCatch();

// Makes a reload request of this process, as a SIGHUP from outside does.
// 0 or the system error number.
int SysSystemReloadRaise();

// What SysSystemRequestWait saw.
enum class SysSystemRequest : uint8_t { None, Stop, Reload };

// Waits up to timeoutMs for a stop or a reload request; each request is
// reported once. None after the time-out.
[[nodiscard]] SysSystemRequest SysSystemRequestWait(uint32_t timeoutMs);
