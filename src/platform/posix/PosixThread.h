// PosixThread.h -- pthread stand-ins for the Windows threads, semaphores and sleep.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

// All operations return 0 or a system error number (errno value); none logs.

// What a wait that ran out of time returns.
constexpr int kPosixTimedOut = ETIMEDOUT;

// Binary semaphore: mutex + condition variable on the monotonic clock. The
// handle is allocated here and released by PosixSemDestroy.
int PosixSemCreate(void** handle, bool given);
void PosixSemDestroy(void* handle);
int PosixSemGive(void* handle);  // giving a given semaphore is no error
// timeoutMs < 0 waits for ever, 0 does not wait. ETIMEDOUT when not taken.
int PosixSemTake(void* handle, int64_t timeoutMs);

using PosixThreadEntry = uint32_t (*)(void* arg);

// Starts a joinable thread running entry(arg) at once, named (cut to the 15
// characters the system keeps). Returns when the thread's id is known.
int PosixThreadCreate(uintptr_t* handle, uint32_t* threadId, const char* name,
                      PosixThreadEntry entry, void* arg);
// Maps a Windows thread priority onto the nice value of one thread: 0 is the
// process's own nice value, 15 (time-critical) is nice -20. EINVAL for values
// that Windows refuses too.
int PosixThreadPrioritySet(uint32_t threadId, int32_t priority);
// The process may not raise priorities (no CAP_SYS_NICE): every later thread
// meets the same refusal.
[[nodiscard]] inline bool PosixThreadPriorityErrorIsRefusal(int err) { return err == EPERM || err == EACCES; }
// Waits up to timeoutMs for the thread to end. 0: it ended, *exitCode holds its
// code and the handle is released. ETIMEDOUT: still running, the handle stays.
// EBADF for no handle, EDEADLK for the calling thread's own handle.
int PosixThreadJoinWait(uintptr_t handle, uint32_t timeoutMs, uint32_t* exitCode);
// Ends the calling thread (started by PosixThreadCreate) with exitCode.
[[noreturn]] void PosixThreadExit(uint32_t exitCode);
// The calling thread's id, as PosixThreadCreate reports it.
uint32_t PosixThreadSelfId();

// Sleeps at least the given time; a signal does not cut it short.
void PosixSleepMs(uint32_t milliseconds);

// Calls that tests replace to make them fail.
struct PosixThreadServices {
  int (*NiceSet)(uint32_t threadId, int nice);   // 0 or errno
  int (*NiceGet)(uint32_t threadId, int* nice);  // 0 or errno
  // pthread_create with default attributes; thread points to a pthread_t.
  int (*Create)(void* thread, void* (*start)(void*), void* arg);
};
extern PosixThreadServices gPosixThreadServices;
PosixThreadServices PosixThreadServicesDefault();
