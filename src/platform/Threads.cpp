// Threads.cpp -- threads, binary semaphores and sleep over the platform's thread services.
#include "platform/Threads.h"

#include <atomic>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/sys/SysThread.h"

namespace {
constexpr const char* kLogModule = "ORBAOsWin32";
}  // namespace

// ---------------------------------------------------------------------------
// Binary semaphores

StatusCode ORBAOsWin32SemBinCreate(ORBAOsSem* sem, uint32_t initialState) {
  if (initialState != 0 && initialState != 1) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Bad initialstate", "ORBAOsWin32SemBinCreate()");
    return ORBA_ST_INVALID;
  }
  void* handle = nullptr;
  int err = SysSemCreate(&handle, initialState == 1);
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, "ORBAOsWin32SemBinCreate()", err, "CreateSemaphore()");
    return ORBA_ST_OS_ERROR;
  }
  sem->Handle = handle;
  return ORBA_ST_OK;
}

StatusCode ORBAOsWin32SemGive(ORBAOsSem* sem) {
  int err = SysSemGive(sem != nullptr ? sem->Handle : nullptr);
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, "ORBAOsWin32SemGive()", err, "ReleaseSemaphore()");
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

StatusCode ORBAOsWin32SemTake(ORBAOsSem* sem, int32_t timeoutTenths) {
  // Any negative time-out waits for ever.
  int64_t timeoutMs = timeoutTenths < 0 ? -1 : static_cast<int64_t>(timeoutTenths) * 100;
  int err = SysSemTake(sem != nullptr ? sem->Handle : nullptr, timeoutMs);
  if (err == 0) {
    return ORBA_ST_OK;
  }
  if (err == kSysTimedOut) {
    return ORBA_ST_TIMEOUT;
  }
  ORBA_LOG_FAILED(ORBA_LOG_ERROR, "ORBAOsWin32SemTake()", err, "WaitForSingleObject()");
  return ORBA_ST_OS_ERROR;
}

void ORBAOsWin32SemDelete(ORBAOsSem* sem) {
  if (sem == nullptr) {
    return;
  }
  SysSemDestroy(sem->Handle);
  sem->Handle = nullptr;
}

// ---------------------------------------------------------------------------
// Threads

namespace {
std::atomic<bool> gPriorityRefusalReported{false};
}  // namespace

void ORBAOsWin32PriorityRefusalReportRearm() { gPriorityRefusalReported.store(false); }

StatusCode ORBAOsWin32ThreadStart(ORBAOsThread* thread, const char* name, int32_t priority,
                                  ORBAOsThreadEntry entry, void* arg) {
  constexpr const char* kFn = "ORBAOsWin32ThreadStart()";
  StatusCode st = ORBAOsWin32SemBinCreate(&thread->StartSem, 0);
  if (st != ORBA_ST_OK) {
    ORBALogCallFailedStatus(ORBA_LOG_ERROR, -1, nullptr, kLogModule, __LINE__, kFn,
                            "ORBAOS_SEMBINCREATE()", st);
    return st;
  }
  uintptr_t handle = 0;
  uint32_t threadId = 0;
  int err = SysThreadCreate(&handle, &threadId, name, entry, arg);
  // The reporting name carries the thread's: "ORBAOsWin32ThreadStart(),"tTrmClnt1234"".
  StrBufN<96> who;
  ORBAStrBufCStrCpy(&who.Buf, kFn);
  ORBAStrBufCStrCat(&who.Buf, ",\"");
  ORBAStrBufCStrCat(&who.Buf, name);
  ORBAStrBufCharCat(&who.Buf, '"');
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, who.c_str(), err, "CreateThread()");
    // No join will follow a failed start, so nothing else would release it.
    ORBAOsWin32SemDelete(&thread->StartSem);
    return ORBA_ST_THREAD_FAILED;
  }
  thread->ThreadHandle = handle;
  thread->ThreadId = threadId;
  thread->ThreadState = kORBAThreadStarted;

  err = SysThreadPrioritySet(threadId, priority);
  // A process without the right to raise priorities would report the same
  // refusal at every connection: once is enough, the threads run on anyway.
  if (err != 0 && (!SysThreadPriorityErrorIsRefusal(err) || !gPriorityRefusalReported.exchange(true))) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, who.c_str(), err, "SetThreadPriority()");
  }

  st = ORBAOsWin32SemGive(&thread->StartSem);
  if (st != ORBA_ST_OK) {
    ORBALogCallFailedStatus(ORBA_LOG_ERROR, -1, nullptr, kLogModule, __LINE__, kFn,
                            "ORBAOS_SEMGIVE()", st);
    return st;
  }
  return ORBA_ST_OK;
}

void ORBAOsWin32ThreadExit(ORBAOsThread* thread, uint32_t exitCode) {
  thread->ThreadState = kORBAThreadExited;
  SysThreadExit(exitCode);
}

StatusCode ORBAOsWin32ThreadJoin(ORBAOsThread* thread) {
  constexpr const char* kFn = "ORBAOsWin32ThreadJoin()";
  constexpr uint32_t kWaitMs = 1000;
  uint32_t exitCode = 0;
  for (uint32_t waits = 1;; ++waits) {
    int err = SysThreadJoinWait(thread->ThreadHandle, kWaitMs, &exitCode);
    if (err == 0) {
      break;
    }
    if (err != kSysTimedOut) {
      // A wait that cannot succeed (no thread, the caller's own thread) ends
      // the join instead of holding the listener for ever.
      ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "WaitForSingleObject()");
      return ORBA_ST_OS_ERROR;
    }
    if (waits > 1) {
      ORBA_LOG(ORBA_LOG_WARNING, "%s: WaitForSingleObject() timed out", kFn);
    }
  }
  // The thread is gone: its handle and its start semaphore are of no more use,
  // and a slot reused for months must not leave one of each behind per client.
  thread->ThreadHandle = 0;
  ORBAOsWin32SemDelete(&thread->StartSem);
  thread->ExitCode = exitCode;
  thread->ThreadState = kORBAThreadJoined;
  return ORBA_ST_OK;
}

void ORBAOsWin32Sleep(uint32_t milliseconds) { SysSleepMs(milliseconds); }
