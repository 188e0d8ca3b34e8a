// SysThread.h -- the platform's threads, binary semaphores and sleep, as the Windows-shaped thread module uses them.
#pragma once

#include <cstddef>
#include <cstdint>

// All operations return 0 or the platform's error number (an errno value on
// Linux, a Win32 error code on Windows); none logs.

// What a wait that ran out of time returns (ETIMEDOUT on Linux, WAIT_TIMEOUT
// on Windows).
extern const int kSysTimedOut;

// Binary semaphore (on Linux mutex + condition variable on the monotonic
// clock, on Windows a semaphore of maximum count 1). The handle is made here
// and released by SysSemDestroy.
int SysSemCreate(void** handle, bool given);
void SysSemDestroy(void* handle);
int SysSemGive(void* handle);  // giving a given semaphore is no error
// timeoutMs < 0 waits for ever, 0 does not wait. kSysTimedOut when not taken.
int SysSemTake(void* handle, int64_t timeoutMs);

using SysThreadEntry = uint32_t (*)(void* arg);

// Starts a joinable thread running entry(arg) at once, named (on Linux cut to
// the 15 characters the system keeps; on Windows from version 1607 on, where
// threads have names). Returns when the thread's id is known.
int SysThreadCreate(uintptr_t* handle, uint32_t* threadId, const char* name,
                    SysThreadEntry entry, void* arg);
// Sets a Windows thread priority on one thread; on Linux mapped onto its nice
// value: 0 is the process's own nice value, 15 (time-critical) is nice -20.
// EINVAL for values that Windows refuses too (there ERROR_INVALID_PARAMETER).
int SysThreadPrioritySet(uint32_t threadId, int32_t priority);
// The process may not raise priorities (on Linux no CAP_SYS_NICE: EPERM or
// EACCES; on Windows ERROR_ACCESS_DENIED or ERROR_PRIVILEGE_NOT_HELD): every
// later thread meets the same refusal.
[[nodiscard]] bool SysThreadPriorityErrorIsRefusal(int err);
// Waits up to timeoutMs for the thread to end. 0: it ended, *exitCode holds its
// code and the handle is released. kSysTimedOut: still running, the handle
// stays. EBADF for no handle, EDEADLK for the calling thread's own handle
// (on Windows ERROR_INVALID_HANDLE and ERROR_POSSIBLE_DEADLOCK).
int SysThreadJoinWait(uintptr_t handle, uint32_t timeoutMs, uint32_t* exitCode);
// Ends the calling thread (started by SysThreadCreate) with exitCode.
[[noreturn]] void SysThreadExit(uint32_t exitCode);
// The calling thread's id, as SysThreadCreate reports it.
uint32_t SysThreadSelfId();

// Sleeps at least the given time; a signal does not cut it short.
void SysSleepMs(uint32_t milliseconds);

// The system calls under the thread services, so tests can make them fail.
// On Windows the "nice" value is the Windows priority itself
// (SetThreadPriority, GetThreadPriority).
struct SysThreadServices {
  int (*NiceSet)(uint32_t threadId, int nice);   // 0 or the error number
  int (*NiceGet)(uint32_t threadId, int* nice);  // 0 or the error number
  // Creates a thread with default attributes; thread points to the system's
  // thread record (a pthread_t on Linux; on Windows a record that receives
  // the thread's handle and id).
  int (*Create)(void* thread, void* (*start)(void*), void* arg);
};
extern SysThreadServices gSysThreadSvc;                // the table in use
extern const SysThreadServices kSysThreadSvcDefault;  // the system's calls
