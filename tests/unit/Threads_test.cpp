// Threads_test.cpp -- binary semaphores, threads (names, priorities, exit codes, joins) and sleep.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "SvcGuard.h"
#include "platform/Threads.h"
#include "platform/sys/SysThread.h"

namespace {

using tarmo_test::LogCaptureTest;
using Clock = std::chrono::steady_clock;

// Uses a clock that is not moved by time changes. The result is cut to whole milliseconds, so
// 299.9 ms counts as 299 and a lower bound is met only when the full time has passed.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What a thread learns about itself, in the system's own terms: its id, its
// name, and its priority (the nice value on Linux, the Windows priority on
// Windows).
#ifdef _WIN32
uint32_t OwnThreadId() { return GetCurrentThreadId(); }
// Looks the function up at run time because older systems lack it, and leaves an empty name if it
// is missing or fails.
void OwnThreadNameGet(char* name, size_t size) {
  using GetFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
  // The cast from GetProcAddress's general pointer type is what would raise the warning switched
  // off around this line.
  const auto get = reinterpret_cast<GetFn>(GetProcAddress(GetModuleHandleA("kernel32"), "GetThreadDescription"));
#pragma GCC diagnostic pop
  PWSTR wide = nullptr;
  name[0] = '\0';
  if (get != nullptr && SUCCEEDED(get(GetCurrentThread(), &wide)) && wide != nullptr) {
    size_t i = 0;
    // Leaves one byte for the terminator. Each wide character is narrowed by itself, which is
    // exact only for ASCII names like those used here.
    for (; wide[i] != 0 && i + 1 < size; ++i) name[i] = static_cast<char>(wide[i]);
    name[i] = '\0';
    // The system allocates the returned name, and the caller has to release it.
    LocalFree(wide);
  }
}
int OwnPriority() { return GetThreadPriority(GetCurrentThread()); }
// Thread names exist from Windows 10 version 1607 on.
bool ThreadNamesKept() { return GetProcAddress(GetModuleHandleA("kernel32"), "GetThreadDescription") != nullptr; }
// Threads start at the normal priority and a time-critical one runs at 15.
int NormalPriority() { return THREAD_PRIORITY_NORMAL; }
constexpr int kTimeCriticalPriority = THREAD_PRIORITY_TIME_CRITICAL;
// Windows threads keep the whole name.
constexpr const char* kLongNameKept = "tAVeryLongThreadName";
#else
// This is the kernel's thread id rather than the pthread_t, because the priority calls below take
// it.
uint32_t OwnThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
void OwnThreadNameGet(char* name, size_t size) { pthread_getname_np(pthread_self(), name, size); }
// On Linux, PRIO_PROCESS with a thread id reads the nice value of that thread alone.
int OwnPriority() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(OwnThreadId()));
}
// The process id is also the main thread's id. The value is read, not assumed to be 0, because the
// tests may themselves run under a changed nice value that new threads inherit.
int NormalPriority() { return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())); }
bool ThreadNamesKept() { return true; }
// The lowest nice value, which is the highest priority.
constexpr int kTimeCriticalPriority = -20;
// Linux keeps 15 characters and the terminator of a thread name.
constexpr const char* kLongNameKept = "tAVeryLongThrea";
#endif

// The platform error texts the thread services report.
#ifdef _WIN32
constexpr const char* kTextNoHandle = "Win32 error: 6|ERROR_INVALID_HANDLE";
constexpr const char* kTextSelfJoin = "Win32 error: 1131";
constexpr int kErrRefused = ERROR_ACCESS_DENIED;
constexpr const char* kTextRefused = "Win32 error: 5|ERROR_ACCESS_DENIED";
constexpr int kErrNoRight = ERROR_PRIVILEGE_NOT_HELD;
constexpr const char* kTextNoRight = "Win32 error: 1314";
constexpr const char* kTextBadPriority = "Win32 error: 87|ERROR_INVALID_PARAMETER";
constexpr int kErrCreate = ERROR_NOT_ENOUGH_MEMORY;
constexpr const char* kTextCreate = "Win32 error: 8|ERROR_NOT_ENOUGH_MEMORY";
#else
constexpr const char* kTextNoHandle = "Win32 Unix-compatible error: 9|EBADF";
// The number is 36 as in the Windows C runtime, while Linux's own EDEADLK is 35, so the reported
// text does not simply print errno.
constexpr const char* kTextSelfJoin = "Win32 Unix-compatible error: 36|EDEADLK";
// The kErr values are what the fake services below return; the kText values are what the log must
// then show for them.
constexpr int kErrRefused = EPERM;
constexpr const char* kTextRefused = "Win32 Unix-compatible error: 1|EPERM";
constexpr int kErrNoRight = EACCES;
constexpr const char* kTextNoRight = "Win32 Unix-compatible error: 13|EACCES";
constexpr const char* kTextBadPriority = "Win32 Unix-compatible error: 22|EINVAL";
constexpr int kErrCreate = EAGAIN;
constexpr const char* kTextCreate = "Win32 Unix-compatible error: 11|EAGAIN";
#endif

std::string Failed(const std::string& head, const char* text) { return head + text; }

// ---------------------------------------------------------------------------
// Semaphores

class SemTest : public LogCaptureTest {
 protected:
  // Deletes before the base class shuts down. Some tests end with a null handle, so the delete
  // also runs on a semaphore that was not created.
  void TearDown() override {
    ORBAOsWin32SemDelete(&Sem);
    LogCaptureTest::TearDown();
  }
  ORBAOsSem Sem{nullptr};
};

TEST_F(SemTest, BadInitialStateIsRefused) {
  // Only 0 (taken) and 1 (given) are valid states; the refusal must leave the handle null.
  EXPECT_EQ(ORBAOsWin32SemBinCreate(&Sem, 2), ORBA_ST_INVALID);
  EXPECT_EQ(Sem.Handle, nullptr);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].Label, "*ERROR*");
  EXPECT_EQ(Lines()[0].Message, "ORBAOsWin32SemBinCreate(): Bad initialstate");
}

TEST_F(SemTest, GivingTwiceIsNoErrorAndGivesOnce) {
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&Sem, 0), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemGive(&Sem), ORBA_ST_OK);
  // The semaphore is binary, so a give on a semaphore already given succeeds but adds nothing: one
  // take gets it and the next times out.
  EXPECT_EQ(ORBAOsWin32SemGive(&Sem), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 0), ORBA_ST_OK);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 0), ORBA_ST_TIMEOUT);
  EXPECT_LT(MsSince(start), 1000);  // "at once": far below any real wait
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SemTest, InitialStateGivenAndTaken) {
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&Sem, 1), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 0), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 0), ORBA_ST_TIMEOUT);
  // Deleting clears the handle, and the same record can then be created again with the other
  // state.
  ORBAOsWin32SemDelete(&Sem);
  EXPECT_EQ(Sem.Handle, nullptr);
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&Sem, 0), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 0), ORBA_ST_TIMEOUT);
}

TEST_F(SemTest, TimedTakeWaitsItsTenths) {
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&Sem, 0), ORBA_ST_OK);
  Clock::time_point start = Clock::now();
  // The timeout is in tenths of a second, so 3 means 300 ms.
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 3), ORBA_ST_TIMEOUT);
  EXPECT_GE(MsSince(start), 300);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SemTest, TakesWakeOnGive) {
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&Sem, 0), ORBA_ST_OK);
  // A negative timeout waits without limit, and 50 is 5 s, far longer than the 100 ms until the
  // give. Both have to be woken by the give itself.
  for (int32_t timeout : {-1, 50}) {
    SCOPED_TRACE(timeout);
    std::thread giver([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(ORBAOsWin32SemGive(&Sem), ORBA_ST_OK);
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ORBAOsWin32SemTake(&Sem, timeout), ORBA_ST_OK);
    // The giver starts before the clock is read, so a little of its 100 ms may already be gone; 10
    // ms are allowed for that.
    EXPECT_GE(MsSince(start), 90);
    // The giver uses the shared semaphore, and a std::thread destroyed while still joinable ends
    // the program, so it is joined in every round.
    giver.join();
  }
}

TEST_F(SemTest, GuardsWorkAcrossThreads) {
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&Sem, 1), ORBA_ST_OK);
  int counter = 0;  // deliberately unsynchronised apart from the semaphore
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([this, &counter] {
      for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(ORBAOsWin32SemTake(&Sem, -1), ORBA_ST_OK);
        // Reading and writing in two steps widens the window for a lost update: if two threads got
        // in at once, the total would fall short of 4 * 2000.
        int seen = counter;
        counter = seen + 1;
        ASSERT_EQ(ORBAOsWin32SemGive(&Sem), ORBA_ST_OK);
      }
    });
  }
  for (std::thread& w : workers) {
    w.join();
  }
  EXPECT_EQ(counter, 8000);
}

// Both calls on a null handle report an OS error and log it, and the take must not sit out its
// half second.
TEST_F(SemTest, MissingSemaphoreIsReported) {
  EXPECT_EQ(ORBAOsWin32SemGive(&Sem), ORBA_ST_OS_ERROR);
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 5), ORBA_ST_OS_ERROR);
  std::vector<std::string> expected = {
      Failed("ORBAOsWin32SemGive(): ReleaseSemaphore() failed; ", kTextNoHandle),
      Failed("ORBAOsWin32SemTake(): WaitForSingleObject() failed; ", kTextNoHandle),
  };
  EXPECT_EQ(Messages(), expected);
}

// ---------------------------------------------------------------------------
// Threads

class ThreadTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    // A priority refusal is reported once per process, so without this a test's result would
    // depend on which tests ran before it.
    ORBAOsWin32PriorityRefusalReportRearm();
  }
  ORBAOsThread Thread{};
  // Tests replace entries of gSysThreadSvc and do not put them back themselves.
  tarmo_test::SvcGuard<SysThreadServices> threads_{gSysThreadSvc};
};

// Carries the settings into the thread and what it saw back out. Record has to be set before the
// start. The test reads the plain fields after the join, which orders them after the thread's
// writes.
struct Probe {
  ORBAOsThread* Record = nullptr;
  // Atomic because one test polls it while the thread is still running.
  std::atomic<bool> Ran{false};
  uint32_t StateSeen = 0;
  uintptr_t HandleSeen = 0;
  uint32_t IdSeen = 0;
  uint32_t OwnId = 0;
  char Name[32] = {};
  int Nice = 0;
  uint32_t SleepMs = 0;
  uint32_t Code = 0;
  bool UseExit = false;
  StatusCode SelfJoin = ORBA_ST_OK;
  bool TrySelfJoin = false;
};

uint32_t ProbeEntry(void* arg) {
  Probe* p = static_cast<Probe*>(arg);
  // The record is complete once the start semaphore is given.
  EXPECT_EQ(ORBAOsWin32SemTake(&p->Record->StartSem, -1), ORBA_ST_OK);
  // These may be read only after the take above; before it the starting thread may still be
  // filling in the record.
  p->StateSeen = p->Record->ThreadState;
  p->HandleSeen = p->Record->ThreadHandle;
  p->IdSeen = p->Record->ThreadId;
  p->OwnId = OwnThreadId();
  OwnThreadNameGet(p->Name, sizeof p->Name);
  p->Nice = OwnPriority();
  if (p->TrySelfJoin) {
    // Joins its own record from inside the thread; the call has to return an error, since waiting
    // would never end.
    p->SelfJoin = ORBAOsWin32ThreadJoin(p->Record);
  }
  if (p->SleepMs != 0) {
    ORBAOsWin32Sleep(p->SleepMs);
  }
  // Set after all the observations, so a test that sees it true can rely on them.
  p->Ran = true;
  if (p->UseExit) {
    // Ends the thread here. The return below is the other way out, and both hand over the same
    // code for the join to collect.
    ORBAOsWin32ThreadExit(p->Record, p->Code);
  }
  return p->Code;
}

TEST_F(ThreadTest, StartRunsNamedThreadAndJoinCollectsItsCode) {
  Probe p;
  p.Record = &Thread;
  p.Code = 7;
  // p lives on this test's stack, so the join below must come before the end of the test.
  ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTARMOServer", kORBAThreadPriorityNormal, ProbeEntry, &p),
            ORBA_ST_OK);
  EXPECT_NE(Thread.ThreadHandle, 0u);
  EXPECT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
  EXPECT_TRUE(p.Ran);
  EXPECT_EQ(p.StateSeen, kORBAThreadStarted);
  EXPECT_NE(p.HandleSeen, 0u);
  // The id stored by the start must be the one the system gives the thread itself.
  EXPECT_EQ(p.IdSeen, p.OwnId);
  if (ThreadNamesKept()) {
    EXPECT_STREQ(p.Name, "tTARMOServer");
  }
  EXPECT_EQ(p.Nice, NormalPriority());
  // The probe returned 7 from its entry function without calling the exit service, so a plain
  // return must set the exit code too.
  EXPECT_EQ(Thread.ExitCode, 7u);
  EXPECT_EQ(Thread.ThreadState, kORBAThreadJoined);
  // Released by the join.
  EXPECT_EQ(Thread.ThreadHandle, 0u);
  EXPECT_EQ(Thread.StartSem.Handle, nullptr);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ThreadTest, ThreadExitEndsTheThreadWithItsCode) {
  Probe p;
  p.Record = &Thread;
  p.Code = 42;
  p.UseExit = true;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTrmClnt0001", kORBAThreadPriorityNormal, ProbeEntry, &p),
            ORBA_ST_OK);
  // Waits for the probe before joining, because the Exited state can be seen only between the
  // thread's end and the join.
  while (!p.Ran) {
    ORBAOsWin32Sleep(1);
  }
  // Ran is set just before the exit call, so the thread gets 20 ms to finish that call and update
  // its state.
  ORBAOsWin32Sleep(20);
  EXPECT_EQ(Thread.ThreadState, kORBAThreadExited);
  EXPECT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
  EXPECT_EQ(Thread.ExitCode, 42u);
  EXPECT_EQ(Thread.ThreadState, kORBAThreadJoined);
  if (ThreadNamesKept()) {
    EXPECT_STREQ(p.Name, "tTrmClnt0001");
  }
}

TEST_F(ThreadTest, LongNamesAreCutToWhatTheSystemKeeps) {
  Probe p;
  p.Record = &Thread;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tAVeryLongThreadName", 0, ProbeEntry, &p), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
  if (ThreadNamesKept()) {
    EXPECT_STREQ(p.Name, kLongNameKept);
  }
}

TEST_F(ThreadTest, JoinOfASlowThreadWarnsOncePerLateSecond) {
  Probe p;
  p.Record = &Thread;
  // Long enough for the join to time out once. It must then warn, keep waiting and still return OK
  // when the thread ends.
  p.SleepMs = 2500;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTrmClnt0002", 0, ProbeEntry, &p), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
  EXPECT_TRUE(p.Ran);
  EXPECT_EQ(CountMessage("ORBAOsWin32ThreadJoin(): WaitForSingleObject() timed out", "WARNING"), 1u);
  // One line in total, so the delay caused no other report.
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(ThreadTest, TimeCriticalIsTheHighestNice) {
  Probe p;
  p.Record = &Thread;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTrmClnt0003", kORBAThreadPriorityTimeCritical, ProbeEntry, &p),
            ORBA_ST_OK);
  ASSERT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
  EXPECT_TRUE(p.Ran);
#ifndef _WIN32
  // Raising the priority normally needs a privilege, so the expected result depends on the user.
  // The early return skips the checks that hold only where the priority was really set.
  if (geteuid() != 0) {
    // Without the right to raise it the refusal is logged and the thread runs on.
    EXPECT_EQ(CountContaining("ORBAOsWin32ThreadStart(),\"tTrmClnt0003\": SetThreadPriority() failed; "), 1u);
    return;
  }
#endif
  // The probe read its priority after taking the start semaphore, which
  // the start gives only once the priority is set.
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(p.Nice, kTimeCriticalPriority);
}

// Takes the place of the priority service; it ignores the thread and the value and returns the
// error code directly.
int RefuseNice(uint32_t, int) { return kErrRefused; }

TEST_F(ThreadTest, RefusedPriorityIsLoggedAndTheThreadRuns) {
  struct Case {
    int32_t Priority;
    int (*NiceSet)(uint32_t, int);  // null: the system's own call
    std::string Message;
  };
  const std::string head = "ORBAOsWin32ThreadStart(),\"tTrmClnt00ff\": SetThreadPriority() failed; ";
  const Case cases[] = {
      {kORBAThreadPriorityTimeCritical, RefuseNice, head + kTextRefused},
      // A value Windows refuses as well.
      {7, nullptr, head + kTextBadPriority},
  };
  // Both rows start the thread on the same record, which the join has released for reuse, and a
  // failed priority must not make the start itself fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Priority);
    // The first row leaves its fake in the table, so a null entry has to restore the system's own
    // call explicitly.
    gSysThreadSvc.NiceSet = c.NiceSet != nullptr ? c.NiceSet : kSysThreadSvcDefault.NiceSet;
    LogClear();
    Probe p;
    p.Record = &Thread;
    // A code other than 0 shows that the thread really ran to its end despite the error.
    p.Code = 3;
    EXPECT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTrmClnt00ff", c.Priority, ProbeEntry, &p), ORBA_ST_OK);
    ASSERT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
    EXPECT_TRUE(p.Ran);
    EXPECT_EQ(Thread.ExitCode, 3u);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0].Label, "*ERROR*");
    EXPECT_EQ(Lines()[0].Message, c.Message);
  }
}

int RefuseNiceNoRight(uint32_t, int) { return kErrNoRight; }

TEST_F(ThreadTest, RefusedPriorityIsReportedOncePerProcessOtherFailuresEachTime) {
  struct Start {
    int32_t Priority;
    int (*NiceSet)(uint32_t, int);  // null: the system's own call
    size_t NewLines;                // priority lines this start adds
  };
  // The running totals are 1, 1, 1, 2, 3, 3. The two refusal codes share one report, while a bad
  // value is logged each time and does not bring the refusal report back.
  const Start starts[] = {
      {kORBAThreadPriorityTimeCritical, RefuseNiceNoRight, 1},
      {kORBAThreadPriorityTimeCritical, RefuseNiceNoRight, 0},
      {kORBAThreadPriorityTimeCritical, RefuseNice, 0},  // the other refusal code is the same refusal
      {7, nullptr, 1},                                   // a bad value is no refusal: each time
      {7, nullptr, 1},
      {kORBAThreadPriorityTimeCritical, RefuseNiceNoRight, 0},
  };
  size_t expected = 0;
  for (size_t i = 0; i < sizeof starts / sizeof starts[0]; ++i) {
    SCOPED_TRACE(i);
    gSysThreadSvc.NiceSet = starts[i].NiceSet != nullptr ? starts[i].NiceSet : kSysThreadSvcDefault.NiceSet;
    Probe p;
    p.Record = &Thread;
    EXPECT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTrmClnt00fe", starts[i].Priority, ProbeEntry, &p), ORBA_ST_OK);
    ASSERT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
    EXPECT_TRUE(p.Ran);
    expected += starts[i].NewLines;
    // Checked against the running total after every start, so a wrong line is pinned to the round
    // that caused it.
    EXPECT_EQ(CountContaining("SetThreadPriority() failed; "), expected);
  }
  // Three starts fail with this code, but only the first may show in the log.
  EXPECT_EQ(CountContaining(std::string("SetThreadPriority() failed; ") + kTextNoRight), 1u);
}

// Fails before any thread exists, so the entry function must not be reached.
int RefuseCreate(void*, void* (*)(void*), void*) { return kErrCreate; }

TEST_F(ThreadTest, FailedCreationReturnsThreadFailedAndKeepsNothing) {
  gSysThreadSvc.Create = RefuseCreate;
  Probe p;
  p.Record = &Thread;
  EXPECT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTrmClnt0006", 0, ProbeEntry, &p), ORBA_ST_THREAD_FAILED);
  EXPECT_FALSE(p.Ran);
  // The record must look as if it had not been started: no state, no handle, and the start
  // semaphore released again.
  EXPECT_EQ(Thread.ThreadState, 0u);
  EXPECT_EQ(Thread.ThreadHandle, 0u);
  EXPECT_EQ(Thread.StartSem.Handle, nullptr);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            Failed("ORBAOsWin32ThreadStart(),\"tTrmClnt0006\": CreateThread() failed; ", kTextCreate)});
}

TEST_F(ThreadTest, JoinThatCannotSucceedEndsWithAnError) {
  // A record without a thread.
  Clock::time_point start = Clock::now();
  // A zeroed record holds no thread, so the join must give up at once rather than go through its
  // timed waits.
  EXPECT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OS_ERROR);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            Failed("ORBAOsWin32ThreadJoin(): WaitForSingleObject() failed; ", kTextNoHandle)});

  // A thread that joins itself would wait for ever.
  LogClear();
  Probe p;
  p.Record = &Thread;
  p.TrySelfJoin = true;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tSelf", 0, ProbeEntry, &p), ORBA_ST_OK);
  // The failed join from inside must not mark or release the record, or this outer join could not
  // collect the thread.
  ASSERT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
  EXPECT_EQ(p.SelfJoin, ORBA_ST_OS_ERROR);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            Failed("ORBAOsWin32ThreadJoin(): WaitForSingleObject() failed; ", kTextSelfJoin)});
  // A second join of a joined record is refused the same way.
  EXPECT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OS_ERROR);
}

#ifdef _WIN32
int ThreadCountOfProcess() {
  // The snapshot takes in the threads of all processes, whatever id is passed, so the loop has to
  // pick out its own by owner.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    return -1;
  }
  int n = 0;
  THREADENTRY32 e{};
  // Thread32First fails unless the size is filled in first.
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    n += e.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
  }
  CloseHandle(snap);
  return n;
}
#else
// Counts through the kernel's status file, and gives -1 if the file or the line is missing.
int ThreadCountOfProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      // Skips the eight characters of the label; std::stoi passes over the blanks that follow.
      return std::stoi(line.substr(8));
    }
  }
  return -1;
}
#endif

// The shortest legal thread body: it takes the start semaphore first, so the record is complete
// before the exit call writes to it.
uint32_t QuickEntry(void* arg) {
  ORBAOsThread* self = static_cast<ORBAOsThread*>(arg);
  (void)ORBAOsWin32SemTake(&self->StartSem, -1);
  // Does not return, which is why the function has no return statement.
  ORBAOsWin32ThreadExit(self, 5);
}

TEST_F(ThreadTest, RestartingOneRecordLeavesNothingBehind) {
  int before = ThreadCountOfProcess();
  // Many rounds on one record, so that a thread or handle left behind in each would add up to a
  // clear difference.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTrmClnt0005", kORBAThreadPriorityTimeCritical, QuickEntry,
                                     &Thread),
              ORBA_ST_OK);
    ASSERT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
    ASSERT_EQ(Thread.ExitCode, 5u);
    // The start creates this semaphore anew each time, so the join has to release it or every
    // round would lose one.
    ASSERT_EQ(Thread.StartSem.Handle, nullptr);
  }
  // Compared with the count taken beforehand, since the process may have other threads of its own.
  EXPECT_EQ(ThreadCountOfProcess(), before);
}

TEST_F(ThreadTest, SleepLastsAtLeastItsTime) {
  Clock::time_point start = Clock::now();
  ORBAOsWin32Sleep(50);
  // Only the lower limit is checked; a busy system may wake the thread much later.
  EXPECT_GE(MsSince(start), 50);
}

}  // namespace
