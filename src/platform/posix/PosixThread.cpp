// PosixThread.cpp -- pthread stand-ins for the Windows threads, semaphores and sleep.
#include "platform/sys/SysThread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

timespec MonotonicDeadline(int64_t milliseconds) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>(milliseconds / 1000);
  t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// A mutex + condition variable pair whose timed waits use the monotonic clock,
// so a change of the wall clock never stretches or cuts a wait.
struct MonotonicLock {
  pthread_mutex_t Mutex;
  pthread_cond_t Cond;
};

int MonotonicLockInit(MonotonicLock* l) {
  int rc = pthread_mutex_init(&l->Mutex, nullptr);
  if (rc != 0) {
    return rc;
  }
  pthread_condattr_t attr;
  rc = pthread_condattr_init(&attr);
  if (rc == 0) {
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) {
      rc = pthread_cond_init(&l->Cond, &attr);
    }
    pthread_condattr_destroy(&attr);
  }
  if (rc != 0) {
    pthread_mutex_destroy(&l->Mutex);
  }
  return rc;
}

void MonotonicLockDestroy(MonotonicLock* l) {
  pthread_cond_destroy(&l->Cond);
  pthread_mutex_destroy(&l->Mutex);
}

struct PosixSem {
  MonotonicLock Lock;
  bool Given;
};

// One started thread, from its creation until the join has collected it.
struct PosixThreadBlock {
  pthread_t Thread;
  MonotonicLock Lock;
  bool IdKnown;  // the thread has recorded its id
  bool Done;     // the thread has left its entry function (returned or exited)
  uint32_t ThreadId;
  SysThreadEntry Entry;
  void* Arg;
  char Name[16];
};

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// Marks the block done however the thread leaves: by returning, or by
// pthread_exit, whose unwinding runs this destructor.
struct DoneMarker {
  PosixThreadBlock* Block;
  ~DoneMarker() {
    pthread_mutex_lock(&Block->Lock.Mutex);
    Block->Done = true;
    pthread_cond_broadcast(&Block->Lock.Cond);
    pthread_mutex_unlock(&Block->Lock.Mutex);
  }
};

void* ThreadTrampoline(void* raw) {
  PosixThreadBlock* block = static_cast<PosixThreadBlock*>(raw);
  pthread_setname_np(pthread_self(), block->Name);
  pthread_mutex_lock(&block->Lock.Mutex);
  block->ThreadId = CurrentThreadId();
  block->IdKnown = true;
  pthread_cond_broadcast(&block->Lock.Cond);
  pthread_mutex_unlock(&block->Lock.Mutex);

  DoneMarker marker{block};
  uint32_t code = block->Entry(block->Arg);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}

int DefaultNiceSet(uint32_t threadId, int nice) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice) != 0) {
    return errno;
  }
  return 0;
}

int DefaultNiceGet(uint32_t threadId, int* nice) {
  errno = 0;
  int value = getpriority(PRIO_PROCESS, static_cast<id_t>(threadId));
  if (value == -1 && errno != 0) {
    return errno;
  }
  *nice = value;
  return 0;
}

int DefaultCreate(void* thread, void* (*start)(void*), void* arg) {
  return pthread_create(static_cast<pthread_t*>(thread), nullptr, start, arg);
}

// Windows thread priorities and the nice value each stands for; Relative
// values are added to the process's own nice value.
struct PriorityMapping {
  int32_t Priority;
  int Nice;
  bool Relative;
};
constexpr PriorityMapping kPriorityMappings[] = {
    {-15, 19, false},  // idle
    {-2, 10, true},    // lowest
    {-1, 5, true},     // below normal
    {0, 0, true},      // normal
    {1, -5, true},     // above normal
    {2, -10, true},    // highest
    {15, -20, false},  // time-critical: highest non-real-time priority
};

constexpr SysThreadServices kDefaultServices{&DefaultNiceSet, &DefaultNiceGet, &DefaultCreate};

}  // namespace

constinit const SysThreadServices kSysThreadSvcDefault = kDefaultServices;
constinit SysThreadServices gSysThreadSvc = kDefaultServices;

const int kSysTimedOut = ETIMEDOUT;

bool SysThreadPriorityErrorIsRefusal(int err) { return err == EPERM || err == EACCES; }

int SysSemCreate(void** handle, bool given) {
  PosixSem* sem = new (std::nothrow) PosixSem;
  if (sem == nullptr) {
    return ENOMEM;
  }
  int rc = MonotonicLockInit(&sem->Lock);
  if (rc != 0) {
    delete sem;
    return rc;
  }
  sem->Given = given;
  *handle = sem;
  return 0;
}

void SysSemDestroy(void* handle) {
  PosixSem* sem = static_cast<PosixSem*>(handle);
  if (sem == nullptr) {
    return;
  }
  MonotonicLockDestroy(&sem->Lock);
  delete sem;
}

int SysSemGive(void* handle) {
  PosixSem* sem = static_cast<PosixSem*>(handle);
  if (sem == nullptr) {
    return EBADF;
  }
  int rc = pthread_mutex_lock(&sem->Lock.Mutex);
  if (rc != 0) {
    return rc;
  }
  sem->Given = true;
  pthread_cond_signal(&sem->Lock.Cond);
  pthread_mutex_unlock(&sem->Lock.Mutex);
  return 0;
}

int SysSemTake(void* handle, int64_t timeoutMs) {
  PosixSem* sem = static_cast<PosixSem*>(handle);
  if (sem == nullptr) {
    return EBADF;
  }
  timespec deadline{};
  if (timeoutMs > 0) {
    deadline = MonotonicDeadline(timeoutMs);
  }
  int rc = pthread_mutex_lock(&sem->Lock.Mutex);
  if (rc != 0) {
    return rc;
  }
  while (!sem->Given && rc == 0) {
    if (timeoutMs == 0) {
      rc = ETIMEDOUT;
    } else if (timeoutMs < 0) {
      rc = pthread_cond_wait(&sem->Lock.Cond, &sem->Lock.Mutex);
    } else {
      rc = pthread_cond_timedwait(&sem->Lock.Cond, &sem->Lock.Mutex, &deadline);
    }
  }
  if (sem->Given) {
    // A give that raced with the time-out still counts.
    sem->Given = false;
    rc = 0;
  }
  pthread_mutex_unlock(&sem->Lock.Mutex);
  return rc;
}

int SysThreadCreate(uintptr_t* handle, uint32_t* threadId, const char* name,
                    SysThreadEntry entry, void* arg) {
  PosixThreadBlock* block = new (std::nothrow) PosixThreadBlock;
  if (block == nullptr) {
    return ENOMEM;
  }
  int rc = MonotonicLockInit(&block->Lock);
  if (rc != 0) {
    delete block;
    return rc;
  }
  block->IdKnown = false;
  block->Done = false;
  block->ThreadId = 0;
  block->Entry = entry;
  block->Arg = arg;
  std::snprintf(block->Name, sizeof block->Name, "%s", name != nullptr ? name : "");

  rc = gSysThreadSvc.Create(&block->Thread, ThreadTrampoline, block);
  if (rc != 0) {
    MonotonicLockDestroy(&block->Lock);
    delete block;
    return rc;
  }
  pthread_mutex_lock(&block->Lock.Mutex);
  while (!block->IdKnown) {
    pthread_cond_wait(&block->Lock.Cond, &block->Lock.Mutex);
  }
  *threadId = block->ThreadId;
  pthread_mutex_unlock(&block->Lock.Mutex);
  *handle = reinterpret_cast<uintptr_t>(block);
  return 0;
}

int SysThreadPrioritySet(uint32_t threadId, int32_t priority) {
  for (const PriorityMapping& m : kPriorityMappings) {
    if (m.Priority != priority) {
      continue;
    }
    int nice = m.Nice;
    if (m.Relative) {
      int base = 0;
      int rc = gSysThreadSvc.NiceGet(static_cast<uint32_t>(getpid()), &base);
      if (rc != 0) {
        return rc;
      }
      nice += base;
      nice = nice < -20 ? -20 : (nice > 19 ? 19 : nice);
    }
    int current = 0;
    const int got = gSysThreadSvc.NiceGet(threadId, &current);
    // ESRCH: a short-lived thread has already ended; nothing left to set.
    if (got == ESRCH || (got == 0 && current == nice)) {
      return 0;  // already there, asking again could only be refused
    }
    const int rc = gSysThreadSvc.NiceSet(threadId, nice);
    return rc == ESRCH ? 0 : rc;
  }
  return EINVAL;
}

int SysThreadJoinWait(uintptr_t handle, uint32_t timeoutMs, uint32_t* exitCode) {
  PosixThreadBlock* block = reinterpret_cast<PosixThreadBlock*>(handle);
  if (block == nullptr) {
    return EBADF;
  }
  if (pthread_equal(block->Thread, pthread_self())) {
    return EDEADLK;  // a thread never sees its own end
  }
  timespec deadline = MonotonicDeadline(timeoutMs);
  int rc = pthread_mutex_lock(&block->Lock.Mutex);
  if (rc != 0) {
    return rc;
  }
  while (!block->Done && rc == 0) {
    rc = pthread_cond_timedwait(&block->Lock.Cond, &block->Lock.Mutex, &deadline);
  }
  bool done = block->Done;
  pthread_mutex_unlock(&block->Lock.Mutex);
  if (!done) {
    return rc;
  }
  // The thread has left its entry; the join returns as soon as it is gone.
  void* result = nullptr;
  rc = pthread_join(block->Thread, &result);
  if (rc != 0) {
    return rc;
  }
  *exitCode = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
  MonotonicLockDestroy(&block->Lock);
  delete block;
  return 0;
}

void SysThreadExit(uint32_t exitCode) {
  pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(exitCode)));
}

uint32_t SysThreadSelfId() { return CurrentThreadId(); }

void SysSleepMs(uint32_t milliseconds) {
  timespec deadline = MonotonicDeadline(milliseconds);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}
