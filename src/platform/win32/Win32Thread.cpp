// Win32Thread.cpp -- CreateThread, binary semaphores, SetThreadPriority, joins and Sleep for the thread module.
#include <windows.h>

#include <new>

#include "platform/sys/SysThread.h"

namespace {

// The system's thread record that the Create service fills: the handle and
// id of the new thread, and what it runs.
struct Win32ThreadRecord {
  HANDLE Handle;
  DWORD Id;
  void* (*Start)(void*);
  void* Arg;
};

// One started thread, from its creation until the join has collected it.
struct Win32ThreadBlock {
  Win32ThreadRecord Thread;
  SysThreadEntry Entry;
  void* Arg;
  WCHAR Name[64];
};

DWORD WINAPI RecordEntry(LPVOID raw) {
  Win32ThreadRecord* record = static_cast<Win32ThreadRecord*>(raw);
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(record->Start(record->Arg)));
}

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Thread names exist from Windows 10 version 1607 on; before, threads go unnamed.
SetThreadDescriptionFn ThreadDescriptionSetter() {
  HMODULE kernel32 = GetModuleHandleA("kernel32");
  FARPROC setter = kernel32 != nullptr ? GetProcAddress(kernel32, "SetThreadDescription") : nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
  return reinterpret_cast<SetThreadDescriptionFn>(setter);
#pragma GCC diagnostic pop
}

void* ThreadTrampoline(void* raw) {
  Win32ThreadBlock* block = static_cast<Win32ThreadBlock*>(raw);
  static const SetThreadDescriptionFn setName = ThreadDescriptionSetter();
  if (setName != nullptr && block->Name[0] != L'\0') {
    (void)setName(GetCurrentThread(), block->Name);  // the name serves debuggers only
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(block->Entry(block->Arg)));
}

// Thread ids come from CreateThread; the priority calls need a handle of their own.
int ThreadPrioritySetById(uint32_t threadId, int priority) {
  HANDLE h = OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE, threadId);
  if (h == nullptr) {
    return static_cast<int>(GetLastError());
  }
  const int err = SetThreadPriority(h, priority) ? 0 : static_cast<int>(GetLastError());
  CloseHandle(h);
  return err;
}

int ThreadPriorityGetById(uint32_t threadId, int* priority) {
  HANDLE h = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
  if (h == nullptr) {
    return static_cast<int>(GetLastError());
  }
  const int value = GetThreadPriority(h);
  const int err = value == THREAD_PRIORITY_ERROR_RETURN ? static_cast<int>(GetLastError()) : 0;
  CloseHandle(h);
  if (err == 0) {
    *priority = value;
  }
  return err;
}

int ThreadCreateDefault(void* thread, void* (*start)(void*), void* arg) {
  Win32ThreadRecord* record = static_cast<Win32ThreadRecord*>(thread);
  record->Start = start;
  record->Arg = arg;
  record->Handle = CreateThread(nullptr, 0, &RecordEntry, record, 0, &record->Id);
  return record->Handle != nullptr ? 0 : static_cast<int>(GetLastError());
}

constexpr SysThreadServices kDefaultServices{&ThreadPrioritySetById, &ThreadPriorityGetById, &ThreadCreateDefault};

HANDLE SemHandle(void* handle) { return static_cast<HANDLE>(handle); }

int64_t CounterFrequency() {
  LARGE_INTEGER f{};
  QueryPerformanceFrequency(&f);
  return f.QuadPart;
}

int64_t CounterNow() {
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

}  // namespace

constinit const SysThreadServices kSysThreadSvcDefault = kDefaultServices;
constinit SysThreadServices gSysThreadSvc = kDefaultServices;

const int kSysTimedOut = WAIT_TIMEOUT;

bool SysThreadPriorityErrorIsRefusal(int err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_PRIVILEGE_NOT_HELD;
}

int SysSemCreate(void** handle, bool given) {
  // A counting semaphore of at most 1: a binary one.
  HANDLE sem = CreateSemaphoreA(nullptr, given ? 1 : 0, 1, nullptr);
  if (sem == nullptr) {
    return static_cast<int>(GetLastError());
  }
  *handle = sem;
  return 0;
}

void SysSemDestroy(void* handle) {
  if (handle != nullptr) {
    CloseHandle(SemHandle(handle));
  }
}

int SysSemGive(void* handle) {
  if (handle == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  if (ReleaseSemaphore(SemHandle(handle), 1, nullptr)) {
    return 0;
  }
  const DWORD err = GetLastError();
  return err == ERROR_TOO_MANY_POSTS ? 0 : static_cast<int>(err);  // it was given already
}

int SysSemTake(void* handle, int64_t timeoutMs) {
  if (handle == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  if (timeoutMs < 0) {
    return WaitForSingleObject(SemHandle(handle), INFINITE) == WAIT_OBJECT_0 ? 0
                                                                            : static_cast<int>(GetLastError());
  }
  // A wait may end up to a system tick early; the counter says when the whole
  // time has passed.
  const int64_t f = CounterFrequency();
  const int64_t deadline = CounterNow() + timeoutMs * f / 1000;
  DWORD waitMs = timeoutMs >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(timeoutMs);
  for (;;) {
    switch (WaitForSingleObject(SemHandle(handle), waitMs)) {
      case WAIT_OBJECT_0:
        return 0;
      case WAIT_TIMEOUT:
        break;
      default:
        return static_cast<int>(GetLastError());
    }
    const int64_t left = deadline - CounterNow();
    if (left <= 0) {
      return WAIT_TIMEOUT;
    }
    waitMs = static_cast<DWORD>((left * 1000 + f - 1) / f);
  }
}

int SysThreadCreate(uintptr_t* handle, uint32_t* threadId, const char* name,
                    SysThreadEntry entry, void* arg) {
  Win32ThreadBlock* block = new (std::nothrow) Win32ThreadBlock{};
  if (block == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  block->Entry = entry;
  block->Arg = arg;
  // Thread names are ASCII; widen them byte by byte.
  size_t i = 0;
  for (; name != nullptr && name[i] != '\0' && i + 1 < sizeof block->Name / sizeof block->Name[0]; ++i) {
    block->Name[i] = static_cast<WCHAR>(static_cast<unsigned char>(name[i]));
  }
  block->Name[i] = L'\0';

  const int rc = gSysThreadSvc.Create(&block->Thread, ThreadTrampoline, block);
  if (rc != 0) {
    delete block;
    return rc;
  }
  *threadId = block->Thread.Id;
  *handle = reinterpret_cast<uintptr_t>(block);
  return 0;
}

int SysThreadPrioritySet(uint32_t threadId, int32_t priority) {
  // Windows priorities go to SetThreadPriority as they are; it refuses what it
  // does not know (ERROR_INVALID_PARAMETER).
  int current = 0;
  if (gSysThreadSvc.NiceGet(threadId, &current) == 0 && current == priority) {
    return 0;
  }
  return gSysThreadSvc.NiceSet(threadId, priority);
}

int SysThreadJoinWait(uintptr_t handle, uint32_t timeoutMs, uint32_t* exitCode) {
  Win32ThreadBlock* block = reinterpret_cast<Win32ThreadBlock*>(handle);
  if (block == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  if (block->Thread.Id == GetCurrentThreadId()) {
    return ERROR_POSSIBLE_DEADLOCK;  // a thread never sees its own end
  }
  const DWORD r = WaitForSingleObject(block->Thread.Handle, timeoutMs);
  if (r == WAIT_TIMEOUT) {
    return WAIT_TIMEOUT;
  }
  if (r != WAIT_OBJECT_0) {
    return static_cast<int>(GetLastError());
  }
  DWORD code = 0;
  if (!GetExitCodeThread(block->Thread.Handle, &code)) {
    return static_cast<int>(GetLastError());
  }
  CloseHandle(block->Thread.Handle);
  delete block;
  *exitCode = code;
  return 0;
}

void SysThreadExit(uint32_t exitCode) { ExitThread(exitCode); }

uint32_t SysThreadSelfId() { return GetCurrentThreadId(); }

void SysSleepMs(uint32_t milliseconds) {
  // Sleep may end up to a system tick early; the counter says when it is enough.
  const int64_t f = CounterFrequency();
  const int64_t deadline = CounterNow() + static_cast<int64_t>(milliseconds) * f / 1000;
  DWORD wait = milliseconds;
  for (;;) {
    Sleep(wait);
    const int64_t left = deadline - CounterNow();
    if (left <= 0) {
      return;
    }
    wait = static_cast<DWORD>((left * 1000 + f - 1) / f);
  }
}
