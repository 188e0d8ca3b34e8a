// SysThread.h -- the platform's threads, binary semaphores and sleep, as the Windows-shaped thread module uses them.
#pragma once

#include <cstddef>
#include <cstdint>

// All operations return 0 or the platform's error number; none logs.

// What a wait that ran out of time returns.
extern const int kSysTimedOut;

// Binary semaphore, its timed take measured on the monotonic clock. The
// handle is made here
// and released by SysSemDestroy.
int SysSemCreate(void** handle, bool given);
void SysSemDestroy(void* handle);
int SysSemGive(void* handle);  // giving a given semaphore is no error
// timeoutMs < 0 waits for ever, 0 does not wait. kSysTimedOut when not taken.
int SysSemTake(void* handle, int64_t timeoutMs);

using SysThreadEntry = uint32_t (*)(void* arg);

// Starts a joinable thread running entry(arg) at once, named where the system
// names threads (cut to what it keeps). Returns when the thread's id is known.
int SysThreadCreate(uintptr_t* handle, uint32_t* threadId, const char* name,
                    SysThreadEntry entry, void* arg);
// Sets a Windows thread priority on one thread; a system of other priorities
// maps it onto its own: 0 is the process's own priority, 15 (time-critical)
// the highest that is not real-time. kSysErrInvalid for values that Windows
// refuses too.
int SysThreadPrioritySet(uint32_t threadId, int32_t priority);
// The process may not raise priorities (it lacks the right): every later
// thread meets the same refusal.
[[nodiscard]] bool SysThreadPriorityErrorIsRefusal(int err);
// Waits up to timeoutMs for the thread to end. 0: it ended, *exitCode holds its
// code and the handle is released. kSysTimedOut: still running, the handle
// stays. The platform's bad-handle error for no handle, its deadlock error for
// the calling thread's own handle.
int SysThreadJoinWait(uintptr_t handle, uint32_t timeoutMs, uint32_t* exitCode);
// Ends the calling thread (started by SysThreadCreate) with exitCode.
[[noreturn]] void SysThreadExit(uint32_t exitCode);
// The calling thread's id, as SysThreadCreate reports it.
uint32_t SysThreadSelfId();

// Sleeps at least the given time; a signal does not cut it short.
void SysSleepMs(uint32_t milliseconds);

// The system calls under the thread services, so tests can make them fail.
// Where threads have Windows priorities, the "nice" value is that priority
// itself.
struct SysThreadServices {
  int (*NiceSet)(uint32_t threadId, int nice);   // 0 or the error number
  int (*NiceGet)(uint32_t threadId, int* nice);  // 0 or the error number
  // Creates a thread with default attributes; thread points to the system's
  // thread record (the system's own, or a record that receives the thread's
  // handle and id).
  int (*Create)(void* thread, void* (*start)(void*), void* arg);
};
extern SysThreadServices gSysThreadSvc;                // the table in use
extern const SysThreadServices kSysThreadSvcDefault;  // the system's calls
