// Threads.h -- threads and binary semaphores with time-outs in tenths, and sleep.
#pragma once

#include <cstdint>

#include "platform/Status.h"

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
