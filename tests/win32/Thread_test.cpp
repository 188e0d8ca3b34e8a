// Thread_test.cpp -- threads and semaphores on Windows: real time-outs, exit codes, priority 15, handles released by the join.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "LogCapture.h"
#include "platform/Threads.h"
#include "platform/sys/SysThread.h"

namespace {

using tarmo_test::LogCaptureTest;

int64_t MsSince(int64_t startTicks) {
  LARGE_INTEGER f{};
  LARGE_INTEGER now{};
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&now);
  // Multiplied before dividing, so parts of a second are kept: 3,000,000 ticks at 10 MHz give 300
  // ms. The result is rounded down.
  return (now.QuadPart - startTicks) * 1000 / f.QuadPart;
}

int64_t Ticks() {
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

class Win32SemTest : public LogCaptureTest {
 protected:
  void TearDown() override {
    ORBAOsWin32SemDelete(&sem_);
    LogCaptureTest::TearDown();
  }
  ORBAOsSem sem_{nullptr};
};

TEST_F(Win32SemTest, TimedTakeReturnsTheTimeOutCode) {
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&sem_, 0), ORBA_ST_OK);
  // A time of 0 does not wait: the semaphore was created empty, so the time-out code comes back at
  // once.
  EXPECT_EQ(SysSemTake(sem_.Handle, 0), kSysTimedOut);
  EXPECT_EQ(kSysTimedOut, static_cast<int>(WAIT_TIMEOUT));
  const int64_t start = Ticks();
  // The time is given in tenths of a second, so 3 must last at least the 300 ms checked below.
  EXPECT_EQ(ORBAOsWin32SemTake(&sem_, 3), ORBA_ST_TIMEOUT);
  EXPECT_GE(MsSince(start), 300);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Win32SemTest, IsABinarySemaphoreOfTheSystem) {
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&sem_, 1), ORBA_ST_OK);
  // The record holds the system's own handle, so the test can release and wait on it without going
  // through the service.
  HANDLE h = static_cast<HANDLE>(sem_.Handle);
  // Given once: a release beyond the maximum of 1 is refused by the system...
  EXPECT_FALSE(ReleaseSemaphore(h, 1, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  // ...and is no error for the service.
  EXPECT_EQ(ORBAOsWin32SemGive(&sem_), ORBA_ST_OK);
  // The refused releases added nothing: one wait succeeds and the next finds the count at 0.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(Lines().empty());
}

class Win32ThreadTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    // Done before each test, so the refusal expected in one of them is logged whichever tests ran
    // earlier.
    ORBAOsWin32PriorityRefusalReportRearm();
  }
  ORBAOsThread thread_{};
};

// Passed to the thread, which writes Priority and Id into it. The test reads them only after the
// join, so no lock is needed, but the object must live until then.
struct Seen {
  ORBAOsThread* Record = nullptr;
  // No priority Windows returns, so a thread that never ran would be noticed.
  int Priority = -99;
  DWORD Id = 0;
  uint32_t Code = 0;
  bool Exit = false;
};

uint32_t SeenEntry(void* arg) {
  Seen* s = static_cast<Seen*>(arg);
  (void)ORBAOsWin32SemTake(&s->Record->StartSem, -1);
  // Read after the wait on StartSem, when the starter has let the thread go, so a priority set
  // before that is already in force.
  s->Priority = GetThreadPriority(GetCurrentThread());
  s->Id = GetCurrentThreadId();
  if (s->Exit) {
    // The code leaves by this call in one mode and by the return below in the other; the join must
    // deliver the same number either way.
    ORBAOsWin32ThreadExit(s->Record, s->Code);
  }
  return s->Code;
}

TEST_F(Win32ThreadTest, TimeCriticalPriorityIsSetAndReadBack) {
  Seen s;
  s.Record = &thread_;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&thread_, "tTrmClnt0001", kORBAThreadPriorityTimeCritical, SeenEntry, &s),
            ORBA_ST_OK);
  ASSERT_EQ(ORBAOsWin32ThreadJoin(&thread_), ORBA_ST_OK);
  EXPECT_EQ(s.Priority, THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(s.Id, thread_.ThreadId);
  EXPECT_TRUE(Lines().empty());

  Seen normal;
  // The same record serves a second thread, which is possible because the first was joined.
  normal.Record = &thread_;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&thread_, "tTARMOServer", kORBAThreadPriorityNormal, SeenEntry, &normal),
            ORBA_ST_OK);
  ASSERT_EQ(ORBAOsWin32ThreadJoin(&thread_), ORBA_ST_OK);
  EXPECT_EQ(normal.Priority, THREAD_PRIORITY_NORMAL);
}

TEST_F(Win32ThreadTest, PriorityWindowsRefusesIsLoggedAndTheThreadRuns) {
  Seen s;
  s.Record = &thread_;
  s.Code = 9;
  // Outside the real-time class Windows takes only -15, -2 to 2 and 15, so 7 is refused. The start
  // still succeeds, and exit code 9 shows that the entry ran to its end at normal priority.
  ASSERT_EQ(ORBAOsWin32ThreadStart(&thread_, "tTrmClnt0002", 7, SeenEntry, &s), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsWin32ThreadJoin(&thread_), ORBA_ST_OK);
  EXPECT_EQ(thread_.ExitCode, 9u);
  EXPECT_EQ(s.Priority, THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsWin32ThreadStart(),\"tTrmClnt0002\": SetThreadPriority() "
                                                 "failed; Win32 error: 87|ERROR_INVALID_PARAMETER"});
}

TEST_F(Win32ThreadTest, ExitCodeOfExitThreadIsJoined) {
  // 0xFFFFFFF0 would be negative as a signed number; it has to come back with all 32 bits.
  for (uint32_t code : {0u, 42u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(code);
    Seen s;
    s.Record = &thread_;
    s.Code = code;
    s.Exit = true;
    ASSERT_EQ(ORBAOsWin32ThreadStart(&thread_, "tTrmClnt0003", 0, SeenEntry, &s), ORBA_ST_OK);
    ASSERT_EQ(ORBAOsWin32ThreadJoin(&thread_), ORBA_ST_OK);
    EXPECT_EQ(thread_.ExitCode, code);
    EXPECT_EQ(thread_.ThreadState, kORBAThreadJoined);
  }
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Win32ThreadTest, JoinReleasesTheThreadsHandle) {
  Seen s;
  s.Record = &thread_;
  uintptr_t block = 0;
  uint32_t id = 0;
  ASSERT_EQ(SysThreadCreate(&block, &id, "tTrmClnt0004", SeenEntry, &s), 0);
  thread_.ThreadHandle = block;
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&thread_.StartSem, 1), ORBA_ST_OK);
  // The system's handle of the thread, while it is there.
  HANDLE h = OpenThread(SYNCHRONIZE, FALSE, id);
  ASSERT_NE(h, nullptr);
  // Starts at 1, so the 0 expected below must have been written by the join.
  uint32_t code = 1;
  ASSERT_EQ(SysThreadJoinWait(block, 5000, &code), 0);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  CloseHandle(h);
  ORBAOsWin32SemDelete(&thread_.StartSem);

  // With our own handle closed too, nothing holds the thread object: the id
  // opens no thread any more (or, reused at once, another one).
  HANDLE again = OpenThread(SYNCHRONIZE, FALSE, id);
  if (again != nullptr) {
    EXPECT_NE(WaitForSingleObject(again, 0), WAIT_OBJECT_0) << "the ended thread is still held";
    CloseHandle(again);
  }
}

TEST_F(Win32ThreadTest, JoinsThatCannotSucceed) {
  // No thread at all.
  EXPECT_EQ(ORBAOsWin32ThreadJoin(&thread_), ORBA_ST_OS_ERROR);
  // The record is all zero, so the wait gets a null handle and Windows answers with error 6.
  EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsWin32ThreadJoin(): WaitForSingleObject() failed; "
                                                 "Win32 error: 6|ERROR_INVALID_HANDLE"});
}

TEST(Win32Sleep, LastsAtLeastItsTime) {
  // With the usual timer period of about 15.6 ms, these are less than one period, just over one,
  // and several.
  for (uint32_t ms : {1u, 16u, 50u}) {
    SCOPED_TRACE(ms);
    const int64_t start = Ticks();
    SysSleepMs(ms);
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    // Compared in counter ticks, not whole milliseconds, so a sleep that is short by a fraction is
    // seen: 16 ms at 10 MHz are 160,000 ticks.
    EXPECT_GE(Ticks() - start, static_cast<int64_t>(ms) * f.QuadPart / 1000);
  }
}

}  // namespace
