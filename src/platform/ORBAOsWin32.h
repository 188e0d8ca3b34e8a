// ORBAOsWin32.h -- threads, binary semaphores, OS identification, error names.
#pragma once

#include <cstdint>

#include "platform/ORBAStatus.h"
#include "platform/ORBAStrBuf.h"

// A binary semaphore: the platform's handle, stored by value in its owner.
struct ORBAOsSem {
  void* Handle;
};

using ORBAOsThreadEntry = uint32_t (*)(void* arg);

constexpr uint32_t kORBAThreadStarted = 0x24B3C2D1;
constexpr uint32_t kORBAThreadExited = 0x51A4B3C2;
constexpr uint32_t kORBAThreadJoined = 0x66F4A4B3;

struct ORBAOsThread {
  uint32_t ThreadState;
  uintptr_t ThreadHandle;
  uint32_t ThreadId;
  ORBAOsSem StartSem;
  uint32_t ExitCode;
};

constexpr int32_t kORBAThreadPriorityNormal = 0;
constexpr int32_t kORBAThreadPriorityTimeCritical = 15;

[[nodiscard]] StatusCode ORBAOsWin32SemBinCreate(ORBAOsSem* sem, uint32_t initialState);
[[nodiscard]] StatusCode ORBAOsWin32SemGive(ORBAOsSem* sem);
// timeoutTenths: 0 do not wait, -1 wait for ever.
[[nodiscard]] StatusCode ORBAOsWin32SemTake(ORBAOsSem* sem, int32_t timeoutTenths);
void ORBAOsWin32SemDelete(ORBAOsSem* sem);

[[nodiscard]] StatusCode ORBAOsWin32ThreadStart(ORBAOsThread* thread, const char* name, int32_t priority,
                                                ORBAOsThreadEntry entry, void* arg);
[[noreturn]] void ORBAOsWin32ThreadExit(ORBAOsThread* thread, uint32_t exitCode);
[[nodiscard]] StatusCode ORBAOsWin32ThreadJoin(ORBAOsThread* thread);
// A priority the process may not set is reported at the first thread only;
// tests call this to have the next refusal reported again.
void ORBAOsWin32PriorityRefusalReportRearm();
void ORBAOsWin32Sleep(uint32_t milliseconds);

// Error names (null when the number has no name).
const char* ORBAOsWin32SymbolicErrorNameGet(uint32_t errorNumber);
const char* ORBAOsUnixlikeSymbolicErrorNameGet(int32_t errorNumber);

// OS identification.
constexpr int kORBAOsVersionFlagCount = 21;
struct ORBAOsWin32OsInfo {
  uint8_t IsNt;
  uint8_t IsNt4;
  uint8_t IsNt5;
  uint8_t IsNt6;
  uint8_t IsNt10;
  uint8_t VersionFlags[kORBAOsVersionFlagCount];  // "Windows 2000" .. "Windows 10 version 2004"
  StrBuf* VersionName;
};

// Indices into VersionFlags, in the order of the versions' appearance.
enum ORBAOsVersionFlag : int {
  kORBAOsWin2000 = 0,
  kORBAOsWinXP,
  kORBAOsWinXP64Server2003,  // XP x64, Server 2003 (R2), Home Server
  kORBAOsWinVista,
  kORBAOsWinServer2008,
  kORBAOsWin7,
  kORBAOsWinServer2008R2,
  kORBAOsWin8,
  kORBAOsWinServer2012,
  kORBAOsWin81,
  kORBAOsWinServer2012R2,
  kORBAOsWin10v1507,
  kORBAOsWin10v1511,
  kORBAOsWin10v1607,  // also Windows Server 2016 version 1607
  kORBAOsWin10v1703,
  kORBAOsWin10v1709,
  kORBAOsWin10v1803,
  kORBAOsWin10v1809,
  kORBAOsWin10v1903,
  kORBAOsWin10v1909,
  kORBAOsWin10v2004,
};
static_assert(kORBAOsWin10v2004 + 1 == kORBAOsVersionFlagCount, "one flag per named version");

extern ORBAOsWin32OsInfo ORBAOsWin32OsInfoTrue;
extern ORBAOsWin32OsInfo ORBAOsWin32OsInfoReported;

void ORBAOsWin32OsviFill(ORBAOsWin32OsInfo* info, uint32_t productType, uint32_t servicePackMajor,
                         uint32_t major, uint32_t minor, uint32_t build);
void ORBAOsWin32OsVersionInfoFill();
void ORBAOsWin32IsWow64Check();
extern bool ORBAOsWin32IsWow64;  // set by ORBAOsWin32IsWow64Check; never on Linux
[[nodiscard]] StatusCode ORBAOsCommWin32WsaInit();
// A closed standard output or other pipe must not end the process: writes to
// it fail and are dropped (on Windows there is nothing to do).
void ORBAOsWin32BrokenPipeIgnore();
StatusCode ORBAOsWin32RunOnceDo();
bool ORBAOsWin32RunOnceDone();
