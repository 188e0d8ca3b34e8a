// PlatformBase_test.cpp -- error name tables, OS identification, run-once steps, semaphores, threads.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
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
#include "platform/ErrorNames.h"
#include "platform/OsVersion.h"
#include "platform/PlatformInit.h"
#include "platform/Threads.h"
#include "platform/sys/SysThread.h"

namespace {

using tarmo_test::LogCaptureTest;
using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so a result of 300 means that at least 300 ms have passed; lower
// bounds on it are never met early.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What a thread learns about itself, in the system's own terms: its id, its
// name, and its priority (the nice value on Linux, the Windows priority on
// Windows).
#ifdef _WIN32
uint32_t OwnThreadId() { return GetCurrentThreadId(); }
// Fills name with the thread's description, cut to size - 1 characters and always terminated. It
// stays empty when the system lacks the call or the call fails. The size must be at least 1.
void OwnThreadNameGet(char* name, size_t size) {
  using GetFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
  // Looked up at run time, so the test program also loads on a Windows without this function.
  const auto get = reinterpret_cast<GetFn>(GetProcAddress(GetModuleHandleA("kernel32"), "GetThreadDescription"));
#pragma GCC diagnostic pop
  PWSTR wide = nullptr;
  name[0] = '\0';
  if (get != nullptr && SUCCEEDED(get(GetCurrentThread(), &wide)) && wide != nullptr) {
    size_t i = 0;
    // Each wide character is narrowed by a plain cast, which is enough for the ASCII names used
    // here.
    for (; wide[i] != 0 && i + 1 < size; ++i) name[i] = static_cast<char>(wide[i]);
    name[i] = '\0';
    // GetThreadDescription allocates the text and leaves it to the caller to free with LocalFree.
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
// This is the kernel's thread id, not the pthread_t; it is also the id that getpriority takes
// below.
uint32_t OwnThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
// The buffer must hold at least 16 bytes, or glibc refuses with ERANGE and leaves no name.
void OwnThreadNameGet(char* name, size_t size) { pthread_getname_np(pthread_self(), name, size); }
int OwnPriority() {
  errno = 0;
  // Linux keeps a nice value per thread, and PRIO_PROCESS with a thread id reads that thread's own
  // value.
  return getpriority(PRIO_PROCESS, static_cast<id_t>(OwnThreadId()));
}
// The process id is also the main thread's id, so this reads the main thread's nice value.
// Comparing with it rather than with 0 keeps the tests right when the whole run was started under
// nice.
int NormalPriority() { return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())); }
bool ThreadNamesKept() { return true; }
// The lowest nice value is the highest priority.
constexpr int kTimeCriticalPriority = -20;
// Linux keeps 15 characters and a terminator, so "tAVeryLongThreadName" loses its last five.
constexpr const char* kLongNameKept = "tAVeryLongThrea";
#endif

// The platform error texts the thread services report.
#ifdef _WIN32
constexpr const char* kTextNoHandle = "Win32 error: 6|ERROR_INVALID_HANDLE";
// No symbolic name follows the number because 1131 lies in none of the ranges of the Win32 name
// table; 1314 below is the same.
constexpr const char* kTextSelfJoin = "Win32 error: 1131";
// Two different codes count as a refusal of the priority, this one and kErrNoRight. The
// once-per-process test below relies on their being treated alike.
constexpr int kErrRefused = ERROR_ACCESS_DENIED;
constexpr const char* kTextRefused = "Win32 error: 5|ERROR_ACCESS_DENIED";
constexpr int kErrNoRight = ERROR_PRIVILEGE_NOT_HELD;
constexpr const char* kTextNoRight = "Win32 error: 1314";
constexpr const char* kTextBadPriority = "Win32 error: 87|ERROR_INVALID_PARAMETER";
constexpr int kErrCreate = ERROR_NOT_ENOUGH_MEMORY;
constexpr const char* kTextCreate = "Win32 error: 8|ERROR_NOT_ENOUGH_MEMORY";
#else
constexpr const char* kTextNoHandle = "Win32 Unix-compatible error: 9|EBADF";
// The number is the one from the runtime library table, where EDEADLK is 36; Linux itself uses 35,
// which that table leaves unnamed. The other codes here have the same number in both.
constexpr const char* kTextSelfJoin = "Win32 Unix-compatible error: 36|EDEADLK";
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
// Error names

struct NameRange {
  // Both ends are inclusive, so a single number has Low equal to High.
  int64_t Low;
  int64_t High;
  const char* FirstName;
  const char* LastName;
};

// Checks the table from both sides. Each listed number must have a name, with the first and last
// of each range spelled out, and then the names in 0 to 70000 are counted. Since the count equals
// the number listed, no number outside the ranges can have a name there.
TEST(ORBAOsWin32Names, Win32TableHoldsExactlyTheListedRanges) {
  const NameRange ranges[] = {
      {0, 34, "ERROR_SUCCESS", "ERROR_WRONG_DISK"},
      {36, 36, "ERROR_SHARING_BUFFER_EXCEEDED", "ERROR_SHARING_BUFFER_EXCEEDED"},
      {38, 39, "ERROR_HANDLE_EOF", "ERROR_HANDLE_DISK_FULL"},
      {50, 72, "ERROR_NOT_SUPPORTED", "ERROR_REDIR_PAUSED"},
      {80, 80, "ERROR_FILE_EXISTS", "ERROR_FILE_EXISTS"},
      {82, 89, "ERROR_CANNOT_MAKE", "ERROR_NO_PROC_SLOTS"},
      {100, 114, "ERROR_TOO_MANY_SEMAPHORES", "ERROR_INVALID_TARGET_HANDLE"},
      {117, 162, "ERROR_INVALID_CATEGORY", "ERROR_SIGNAL_PENDING"},
      {164, 164, "ERROR_MAX_THRDS_REACHED", "ERROR_MAX_THRDS_REACHED"},
      {167, 167, "ERROR_LOCK_FAILED", "ERROR_LOCK_FAILED"},
      {173, 174, "ERROR_CANCEL_VIOLATION", "ERROR_ATOMIC_LOCKS_NOT_SUPPORTED"},
      {180, 180, "ERROR_INVALID_SEGMENT_NUMBER", "ERROR_INVALID_SEGMENT_NUMBER"},
      {182, 183, "ERROR_INVALID_ORDINAL", "ERROR_ALREADY_EXISTS"},
      {186, 203, "ERROR_INVALID_FLAG_NUMBER", "ERROR_ENVVAR_NOT_FOUND"},
      {205, 210, "ERROR_NO_SIGNAL_SENT", "ERROR_THREAD_1_INACTIVE"},
      {212, 212, "ERROR_LOCKED", "ERROR_LOCKED"},
      {214, 218, "ERROR_TOO_MANY_MODULES", "ERROR_EXE_CANNOT_MODIFY_STRONG_SIGNED_BINARY"},
      {220, 226, "ERROR_FILE_CHECKED_OUT", "ERROR_VIRUS_DELETED"},
      {229, 234, "ERROR_PIPE_LOCAL", "ERROR_MORE_DATA"},
      {240, 240, "ERROR_VC_DISCONNECTED", "ERROR_VC_DISCONNECTED"},
      {254, 255, "ERROR_INVALID_EA_NAME", "ERROR_EA_LIST_INCONSISTENT"},
      {258, 259, "WAIT_TIMEOUT", "ERROR_NO_MORE_ITEMS"},
      {266, 267, "ERROR_CANNOT_COPY", "ERROR_DIRECTORY"},
      {275, 278, "ERROR_EAS_DIDNT_FIT", "ERROR_INVALID_EA_HANDLE"},
      {282, 282, "ERROR_EAS_NOT_SUPPORTED", "ERROR_EAS_NOT_SUPPORTED"},
      {288, 288, "ERROR_NOT_OWNER", "ERROR_NOT_OWNER"},
      {298, 309, "ERROR_TOO_MANY_POSTS", "ERROR_NOTIFICATION_GUID_ALREADY_DEFINED"},
      {317, 318, "ERROR_MR_MID_NOT_FOUND", "ERROR_SCOPE_NOT_FOUND"},
      {350, 353, "ERROR_FAIL_NOACTION_REBOOT", "ERROR_MAX_SESSIONS_REACHED"},
      {400, 403, "ERROR_THREAD_MODE_ALREADY_BACKGROUND", "ERROR_PROCESS_MODE_NOT_BACKGROUND"},
      {487, 487, "ERROR_INVALID_ADDRESS", "ERROR_INVALID_ADDRESS"},
      {995, 997, "WSA_OPERATION_ABORTED", "WSA_IO_PENDING"},
      {10004, 10004, "WSAEINTR", "WSAEINTR"},
      {10009, 10009, "WSAEBADF", "WSAEBADF"},
      {10013, 10014, "WSAEACCES", "WSAEFAULT"},
      {10022, 10022, "WSAEINVAL", "WSAEINVAL"},
      {10024, 10024, "WSAEMFILE", "WSAEMFILE"},
      {10035, 10071, "WSAEWOULDBLOCK", "WSAEREMOTE"},
      {10091, 10093, "WSASYSNOTREADY", "WSANOTINITIALISED"},
      {10101, 10112, "WSAEDISCON", "WSAEREFUSED"},
      {11001, 11004, "WSAHOST_NOT_FOUND", "WSANO_DATA/WSANO_ADDRESS"},
  };
  size_t listed = 0;
  for (const NameRange& r : ranges) {
    SCOPED_TRACE(r.Low);
    // A null pointer here ends the test before the names are compared.
    ASSERT_NE(ORBAOsWin32SymbolicErrorNameGet(static_cast<uint32_t>(r.Low)), nullptr);
    EXPECT_STREQ(ORBAOsWin32SymbolicErrorNameGet(static_cast<uint32_t>(r.Low)), r.FirstName);
    EXPECT_STREQ(ORBAOsWin32SymbolicErrorNameGet(static_cast<uint32_t>(r.High)), r.LastName);
    for (int64_t n = r.Low; n <= r.High; ++n) {
      EXPECT_NE(ORBAOsWin32SymbolicErrorNameGet(static_cast<uint32_t>(n)), nullptr) << n;
    }
    // The range 0 to 34, for example, adds 35.
    listed += static_cast<size_t>(r.High - r.Low + 1);
  }
  // Guards the test's own list: a range dropped or mistyped here changes the sum before the
  // function is blamed for it.
  EXPECT_EQ(listed, 282u);
  size_t named = 0;
  // The limit lies past 65535, so a lookup that kept only the low 16 bits would find names again
  // from 65536 on and raise the count.
  for (uint32_t n = 0; n <= 70000; ++n) {
    named += ORBAOsWin32SymbolicErrorNameGet(n) != nullptr ? 1 : 0;
  }
  EXPECT_EQ(named, 282u) << "a number outside the listed ranges has a name";
}

// Takes numbers at the edges of ranges and in the gaps between them, such as 35 and 37 around 36.
// The large values check that the number is not shortened: the low bits of 0xC0000005 are 5, which
// has a name, yet the whole number must have none.
TEST(ORBAOsWin32Names, Win32EdgeCases) {
  struct Case {
    uint32_t Number;
    const char* Name;
  };
  const Case cases[] = {
      {0, "ERROR_SUCCESS"},
      {5, "ERROR_ACCESS_DENIED"},
      {31, "ERROR_GEN_FAILURE"},
      {35, nullptr},
      {37, nullptr},
      {87, "ERROR_INVALID_PARAMETER"},
      {258, "WAIT_TIMEOUT"},
      {298, "ERROR_TOO_MANY_POSTS"},
      {995, "WSA_OPERATION_ABORTED"},
      {996, "WSA_IO_INCOMPLETE"},
      {997, "WSA_IO_PENDING"},
      {1460, nullptr},
      {10004, "WSAEINTR"},
      {10054, "WSAECONNRESET"},
      {10060, "WSAETIMEDOUT"},
      {10072, nullptr},
      {11004, "WSANO_DATA/WSANO_ADDRESS"},
      {11005, nullptr},
      {0x7FFFFFFFu, nullptr},
      {0x80000000u, nullptr},
      {0xC0000005u, nullptr},
      {0xFFFFFFFFu, nullptr},
  };
  for (const Case& c : cases) {
    const char* name = ORBAOsWin32SymbolicErrorNameGet(c.Number);
    if (c.Name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.Number;
    } else {
      EXPECT_STREQ(name, c.Name) << c.Number;
    }
  }
}

// Works like the Win32 test, but the parameter is signed, so the count also runs through negative
// numbers. The two ends of the int32_t range are tried separately, since the loop stops at 70000
// either way.
TEST(ORBAOsWin32Names, RuntimeLibraryTableHoldsExactlyTheListedRanges) {
  const NameRange ranges[] = {
      {1, 14, "EPERM", "EFAULT"},
      {16, 25, "EBUSY", "ENOTTY"},
      {27, 34, "EFBIG", "ERANGE"},
      {36, 36, "EDEADLK", "EDEADLK"},
      {38, 42, "ENAMETOOLONG", "EILSEQ"},
      {80, 80, "STRUNCATE", "STRUNCATE"},
      {100, 129, "EADDRINUSE", "ENOTSUP"},
      {132, 139, "EOVERFLOW", "ETXTBSY"},
  };
  size_t listed = 0;
  for (const NameRange& r : ranges) {
    SCOPED_TRACE(r.Low);
    EXPECT_STREQ(ORBAOsUnixlikeSymbolicErrorNameGet(static_cast<int32_t>(r.Low)), r.FirstName);
    EXPECT_STREQ(ORBAOsUnixlikeSymbolicErrorNameGet(static_cast<int32_t>(r.High)), r.LastName);
    listed += static_cast<size_t>(r.High - r.Low + 1);
  }
  // The ranges add 14 + 10 + 8 + 1 + 5 + 1 + 30 + 8.
  EXPECT_EQ(listed, 77u);
  size_t named = 0;
  for (int32_t n = -70000; n <= 70000; ++n) {
    named += ORBAOsUnixlikeSymbolicErrorNameGet(n) != nullptr ? 1 : 0;
  }
  EXPECT_EQ(named, 77u);
  EXPECT_EQ(ORBAOsUnixlikeSymbolicErrorNameGet(INT32_MIN), nullptr);
  EXPECT_EQ(ORBAOsUnixlikeSymbolicErrorNameGet(INT32_MAX), nullptr);
}

// Zero has no name here, unlike in the Win32 table, where it is ERROR_SUCCESS. The numbers are the
// Windows runtime's: ECONNRESET is 108 and ETIMEDOUT 138, not the Linux values 104 and 110.
TEST(ORBAOsWin32Names, RuntimeLibraryEdgeCases) {
  struct Case {
    int32_t Number;
    const char* Name;
  };
  const Case cases[] = {
      {-1, nullptr},      {0, nullptr},          {11, "EAGAIN"},       {15, nullptr},
      {22, "EINVAL"},     {26, nullptr},         {35, nullptr},        {36, "EDEADLK"},
      {37, nullptr},      {80, "STRUNCATE"},     {100, "EADDRINUSE"},  {108, "ECONNRESET"},
      {129, "ENOTSUP"},   {130, nullptr},        {131, nullptr},       {132, "EOVERFLOW"},
      {138, "ETIMEDOUT"}, {139, "ETXTBSY"},      {140, nullptr},
  };
  for (const Case& c : cases) {
    const char* name = ORBAOsUnixlikeSymbolicErrorNameGet(c.Number);
    if (c.Name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.Number;
    } else {
      EXPECT_STREQ(name, c.Name) << c.Number;
    }
  }
}

// ---------------------------------------------------------------------------
// OS identification

class OsIdentificationTest : public LogCaptureTest {};

// Feeds made-up version numbers to the fill function, so each Windows release can be checked on
// any system. For each row it compares the name, the generation fields, the version flags and the
// log.
TEST_F(OsIdentificationTest, EveryRowAndEveryUnknownCase) {
  // None stands for an unknown combination, for which even IsNt must be 0.
  enum Gen { None, Nt4, Nt5, Nt6, Nt10 };
  struct Case {
    // In Type, 1 is a workstation, while 2 and 3 both give server names. The order is that of the
    // arguments to ORBAOsWin32OsviFill.
    uint32_t Type, Sp, Major, Minor, Build;
    const char* Name;
    Gen Generation;
    int Flag;             // -1: no version flag
    const char* Message;  // the one ERROR line, or null
  };
  // Several rows mark a limit. Workstation builds 19042 and 20000 are Insider builds, but 20001 is
  // unknown. Windows 2000 is known up to service pack 6 and XP up to 3, so the rows with 7 and 4
  // are errors. Version 4 ignores the service pack in its name. A Windows 10 build known for
  // workstations can still be unknown for servers, as 17763 is.
  const Case cases[] = {
      {1, 0, 10, 0, 10240, "Windows 10 version 1507", Nt10, kORBAOsWin10v1507, nullptr},
      {1, 0, 10, 0, 10586, "Windows 10 version 1511", Nt10, kORBAOsWin10v1511, nullptr},
      {1, 0, 10, 0, 14393, "Windows 10 version 1607", Nt10, kORBAOsWin10v1607, nullptr},
      {1, 0, 10, 0, 15063, "Windows 10 version 1703", Nt10, kORBAOsWin10v1703, nullptr},
      {1, 0, 10, 0, 16299, "Windows 10 version 1709", Nt10, kORBAOsWin10v1709, nullptr},
      {1, 0, 10, 0, 17134, "Windows 10 version 1803", Nt10, kORBAOsWin10v1803, nullptr},
      {1, 0, 10, 0, 17763, "Windows 10 version 1809", Nt10, kORBAOsWin10v1809, nullptr},
      {1, 0, 10, 0, 18362, "Windows 10 version 1903", Nt10, kORBAOsWin10v1903, nullptr},
      {1, 0, 10, 0, 18363, "Windows 10 version 1909", Nt10, kORBAOsWin10v1909, nullptr},
      {1, 0, 10, 0, 19041, "Windows 10 version 2004", Nt10, kORBAOsWin10v2004, nullptr},
      {1, 0, 10, 0, 19042, "Windows 10 Insider", Nt10, -1, nullptr},
      {1, 0, 10, 0, 20000, "Windows 10 Insider", Nt10, -1, nullptr},
      {2, 0, 10, 0, 14393, "Windows Server 2016 version 1607", Nt10, kORBAOsWin10v1607, nullptr},
      {3, 0, 10, 0, 14393, "Windows Server 2016 version 1607", Nt10, kORBAOsWin10v1607, nullptr},
      {1, 0, 6, 0, 6000, "Windows Vista", Nt6, kORBAOsWinVista, nullptr},
      {1, 2, 6, 0, 6002, "Windows Vista SP2", Nt6, kORBAOsWinVista, nullptr},
      {3, 1, 6, 0, 6001, "Windows Server 2008 SP1", Nt6, kORBAOsWinServer2008, nullptr},
      {1, 1, 6, 1, 7601, "Windows 7 SP1", Nt6, kORBAOsWin7, nullptr},
      {1, 0, 6, 1, 7600, "Windows 7", Nt6, kORBAOsWin7, nullptr},
      {2, 0, 6, 1, 7600, "Windows Server 2008 R2", Nt6, kORBAOsWinServer2008R2, nullptr},
      {1, 0, 6, 2, 9200, "Windows 8", Nt6, kORBAOsWin8, nullptr},
      {2, 0, 6, 2, 9200, "Windows Server 2012", Nt6, kORBAOsWinServer2012, nullptr},
      {1, 0, 6, 3, 9600, "Windows 8.1", Nt6, kORBAOsWin81, nullptr},
      {3, 0, 6, 3, 9600, "Windows Server 2012 R2", Nt6, kORBAOsWinServer2012R2, nullptr},
      {1, 0, 5, 0, 2195, "Windows 2000", Nt5, kORBAOsWin2000, nullptr},
      {2, 4, 5, 0, 2195, "Windows 2000 SP4", Nt5, kORBAOsWin2000, nullptr},
      {1, 6, 5, 0, 2195, "Windows 2000 SP6", Nt5, kORBAOsWin2000, nullptr},
      {1, 3, 5, 1, 2600, "Windows XP SP3", Nt5, kORBAOsWinXP, nullptr},
      {2, 2, 5, 2, 3790,
       "Windows XP x64/Windows Server 2003/Windows Server 2003 R2/Windows Home Server", Nt5,
       kORBAOsWinXP64Server2003, nullptr},
      {1, 6, 4, 0, 1381, "Windows NT4", Nt4, -1, nullptr},
      {2, 0, 4, 1, 1381, "Windows NT4", Nt4, -1, nullptr},
      // Unknown combinations: one ERROR line, no flag.
      {1, 0, 10, 0, 22000, "<Unexpected NT10.0, type 1, SP 0, build 22000>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT10.0, WORKSTATION ServicePackMajor 0, BuildNumber 22000"},
      {1, 0, 10, 0, 20001, "<Unexpected NT10.0, type 1, SP 0, build 20001>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT10.0, WORKSTATION ServicePackMajor 0, BuildNumber 20001"},
      {1, 1, 10, 0, 19041, "<Unexpected NT10.0, type 1, SP 1, build 19041>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT10.0, WORKSTATION ServicePackMajor 1, BuildNumber 19041"},
      {2, 0, 10, 0, 17763, "<Unexpected NT10.0, type 2, SP 0, build 17763>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT10.0, SERVER ServicePackMajor 0, BuildNumber 17763"},
      {4, 0, 10, 0, 19041, "<Unexpected NT10.0, type 4, SP 0, build 19041>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT10.0 ProductType 4, BuildNumber 19041"},
      {1, 0, 10, 1, 19041, "<Unexpected NT10.1, type 1, SP 0, build 19041>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT10, MinorVersion 1, ProductType 1,BuildNumber 19041"},
      {1, 3, 6, 0, 6003, "<Unexpected NT6.0, type 1, SP 3, build 6003>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT6.0 ProductType 1"},
      {2, 2, 6, 1, 7602, "<Unexpected NT6.1, type 2, SP 2, build 7602>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT6.1 ProductType 2"},
      {1, 1, 6, 2, 9200, "<Unexpected NT6.2, type 1, SP 1, build 9200>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT6.2 ProductType 1"},
      {0, 0, 6, 3, 9600, "<Unexpected NT6.3, type 0, SP 0, build 9600>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT6.3 ProductType 0"},
      {1, 0, 6, 4, 9841, "<Unexpected NT6.4, type 1, SP 0, build 9841>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT6, MinorVersion 4, ProductType 1, BuildNumber 9841"},
      {1, 7, 5, 0, 2195, "<Unexpected NT5.0, type 1, SP 7, build 2195>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT5.0 ServicePackMajor 7"},
      {1, 4, 5, 1, 2600, "<Unexpected NT5.1, type 1, SP 4, build 2600>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT5.1 ServicePackMajor 4"},
      {2, 0, 5, 3, 4000, "<Unexpected NT5.3, type 2, SP 0, build 4000>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown NT5, MinorVersion 3, ProductType 2, BuildNumber 4000"},
      {1, 5, 3, 51, 1057, "<Unexpected NT3.51, type 1, SP 5, build 1057>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown MajorVersion 3, MinorVersion 51,ProductType 1, BuildNumber 1057"},
      {1, 0, 11, 0, 22000, "<Unexpected NT11.0, type 1, SP 0, build 22000>", None, -1,
       "ORBAOsWin32OsviFill(): Unknown MajorVersion 11, MinorVersion 0,ProductType 1, BuildNumber 22000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LogClear();
    StrBufN<200> name;
    // Old text in the name buffer shows whether the fill replaces the name or adds to it.
    ORBAStrBufCStrCpy(&name.Buf, "stale");
    // Leftovers from an earlier fill must not survive.
    ORBAOsWin32OsInfo info{1, 1, 1, 1, 1, {}, &name.Buf};
    // With all flags set beforehand, a fill that only sets the matching flag and clears none would
    // fail below.
    for (uint8_t& f : info.VersionFlags) {
      f = 1;
    }
    ORBAOsWin32OsviFill(&info, c.Type, c.Sp, c.Major, c.Minor, c.Build);
    EXPECT_STREQ(name.c_str(), c.Name);
    EXPECT_EQ(info.IsNt, c.Generation != None ? 1 : 0);
    EXPECT_EQ(info.IsNt4, c.Generation == Nt4 ? 1 : 0);
    EXPECT_EQ(info.IsNt5, c.Generation == Nt5 ? 1 : 0);
    EXPECT_EQ(info.IsNt6, c.Generation == Nt6 ? 1 : 0);
    EXPECT_EQ(info.IsNt10, c.Generation == Nt10 ? 1 : 0);
    for (int f = 0; f < kORBAOsVersionFlagCount; ++f) {
      // A Flag of -1 equals no index, so such rows require all flags to be 0; the other rows
      // require exactly one to be set.
      EXPECT_EQ(info.VersionFlags[f], f == c.Flag ? 1 : 0) << "flag " << f;
    }
    // A known system logs nothing, and an unknown one logs a single line, so the message text can
    // be compared whole.
    auto lines = Lines();
    if (c.Message == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].Label, "*ERROR*");
      EXPECT_EQ(lines[0].Module, "ORBAOsWin32");
      EXPECT_EQ(lines[0].Message, c.Message);
    }
  }
}

#ifndef _WIN32
// Builds the expected name from its own uname call, in the order system, release, machine. The
// true record must carry that name, while the reported record keeps an empty one, and neither may
// claim to be any Windows generation.
TEST_F(OsIdentificationTest, LinuxFillNamesTheSystemAndSetsNoWindowsFlag) {
  ORBAOsWin32OsVersionInfoFill();
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  std::string expected = std::string(u.sysname) + " " + u.release + " " + u.machine;
  ASSERT_NE(ORBAOsWin32OsInfoTrue.VersionName, nullptr);
  EXPECT_EQ(ORBAStrBufCStr(ORBAOsWin32OsInfoTrue.VersionName), expected);
  EXPECT_EQ(expected.rfind("Linux ", 0), 0u);
  const ORBAOsWin32OsInfo* records[] = {&ORBAOsWin32OsInfoTrue, &ORBAOsWin32OsInfoReported};
  for (const ORBAOsWin32OsInfo* r : records) {
    // The sum is enough to check five fields at once because a set field adds 1.
    EXPECT_EQ(r->IsNt + r->IsNt4 + r->IsNt5 + r->IsNt6 + r->IsNt10, 0);
    for (uint8_t f : r->VersionFlags) {
      EXPECT_EQ(f, 0);
    }
  }
  ASSERT_NE(ORBAOsWin32OsInfoReported.VersionName, nullptr);
  EXPECT_STREQ(ORBAStrBufCStr(ORBAOsWin32OsInfoReported.VersionName), "");
  EXPECT_EQ(ORBAOsWin32OsInfoTrue.VersionName->Size, 200u);
  EXPECT_TRUE(Lines().empty());

  ORBAOsWin32IsWow64Check();
  EXPECT_FALSE(ORBAOsWin32IsWow64);
  // Winsock start-up has nothing to do on Linux but must still report success, so callers need no
  // platform check.
  EXPECT_EQ(ORBAOsCommWin32WsaInit(), ORBA_ST_OK);
}
#endif  // the Windows identification: tests/win32/Win32System_test.cpp

// Runs both steps, plants a marker where each has written its text, and triggers them again. A
// step that ran twice would overwrite its marker. The first calls work whether or not an earlier
// test has already triggered the steps, because only the finished state is checked.
TEST_F(OsIdentificationTest, RunOnceStepsRunOnce) {
  EXPECT_EQ(ORBAOsWin32RunOnceDo(), ORBA_ST_OK);
  EXPECT_TRUE(ORBAOsWin32RunOnceDone());
  ORBAOsRunOnceDo();
  EXPECT_TRUE(ORBAOsRunOnceDone());
  EXPECT_STREQ(ORBAStrBufCStr(&ORBAOsReleaseText), "X.4.20.3");
  EXPECT_EQ(ORBAOsReleaseText.Size, 20u);

  // A second trigger of either step fills nothing again.
  std::string trueName = ORBAStrBufCStr(ORBAOsWin32OsInfoTrue.VersionName);
  ORBAStrBufCStrCpy(ORBAOsWin32OsInfoTrue.VersionName, "marker");
  ORBAStrBufCStrCpy(&ORBAOsReleaseText, "marker");
  EXPECT_EQ(ORBAOsWin32RunOnceDo(), ORBA_ST_OK);
  ORBAOsRunOnceDo();
  EXPECT_STREQ(ORBAStrBufCStr(ORBAOsWin32OsInfoTrue.VersionName), "marker");
  EXPECT_STREQ(ORBAStrBufCStr(&ORBAOsReleaseText), "marker");
  // The records are global to the process and the steps will not fill them again, so the test has
  // to put the real texts back itself.
  ORBAStrBufCStrCpy(ORBAOsWin32OsInfoTrue.VersionName, trueName.c_str());
  ORBAStrBufCStrCpy(&ORBAOsReleaseText, "X.4.20.3");
  EXPECT_TRUE(Lines().empty());
}

// ---------------------------------------------------------------------------
// Semaphores

class SemTest : public LogCaptureTest {
 protected:
  // Runs for each test, including those that never created a semaphore or have already deleted it,
  // so the delete has to accept a null handle. It comes before the base class's TearDown, while
  // log capture is still in place.
  void TearDown() override {
    ORBAOsWin32SemDelete(&Sem);
    LogCaptureTest::TearDown();
  }
  // A null handle means that there is no semaphore; deleting one brings the record back to this
  // state.
  ORBAOsSem Sem{nullptr};
};

// Only 0 (taken) and 1 (given) are used as initial states. A refused create leaves the handle
// null, so there is nothing to release.
TEST_F(SemTest, BadInitialStateIsRefused) {
  EXPECT_EQ(ORBAOsWin32SemBinCreate(&Sem, 2), ORBA_ST_INVALID);
  EXPECT_EQ(Sem.Handle, nullptr);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].Label, "*ERROR*");
  EXPECT_EQ(Lines()[0].Message, "ORBAOsWin32SemBinCreate(): Bad initialstate");
}

// The semaphore is binary: a second give on a full one succeeds but is not counted. The first take
// therefore empties it, and the second times out.
TEST_F(SemTest, GivingTwiceIsNoErrorAndGivesOnce) {
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&Sem, 0), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemGive(&Sem), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemGive(&Sem), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 0), ORBA_ST_OK);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 0), ORBA_ST_TIMEOUT);
  EXPECT_LT(MsSince(start), 1000);  // "at once": far below any real wait
  EXPECT_TRUE(Lines().empty());
}

// Also shows that a record can be used again after a delete: the second create starts from its own
// initial state, not from what the first one left.
TEST_F(SemTest, InitialStateGivenAndTaken) {
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&Sem, 1), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 0), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 0), ORBA_ST_TIMEOUT);
  ORBAOsWin32SemDelete(&Sem);
  EXPECT_EQ(Sem.Handle, nullptr);
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&Sem, 0), ORBA_ST_OK);
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 0), ORBA_ST_TIMEOUT);
}

// The timeout is given in tenths of a second, so 3 means 300 ms. Only the lower bound is checked,
// as a busy machine may wake the thread late.
TEST_F(SemTest, TimedTakeWaitsItsTenths) {
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&Sem, 0), ORBA_ST_OK);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(ORBAOsWin32SemTake(&Sem, 3), ORBA_ST_TIMEOUT);
  EXPECT_GE(MsSince(start), 300);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SemTest, TakesWakeOnGive) {
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&Sem, 0), ORBA_ST_OK);
  // A timeout of -1 waits without limit. 50 is 5 seconds, far longer than the giver's 100 ms, so
  // an ORBA_ST_OK can only come from the give.
  for (int32_t timeout : {-1, 50}) {
    SCOPED_TRACE(timeout);
    std::thread giver([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(ORBAOsWin32SemGive(&Sem), ORBA_ST_OK);
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ORBAOsWin32SemTake(&Sem, timeout), ORBA_ST_OK);
    // The bound is 90 and not 100 because the clock starts after the giver thread does, so part of
    // its sleep may already be over.
    EXPECT_GE(MsSince(start), 90);
    // Joined within the round, so that a late give cannot reach the next one.
    giver.join();
  }
}

// Uses the semaphore as a lock around a plain counter. Four threads add 2000 each; if two of them
// were ever inside together, both could read the same value, one step would be lost and the total
// could fall below 8000.
TEST_F(SemTest, GuardsWorkAcrossThreads) {
  ASSERT_EQ(ORBAOsWin32SemBinCreate(&Sem, 1), ORBA_ST_OK);
  int counter = 0;  // deliberately unsynchronised apart from the semaphore
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([this, &counter] {
      for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(ORBAOsWin32SemTake(&Sem, -1), ORBA_ST_OK);
        // Reading and writing in separate steps leaves room for another thread in between, so a
        // broken lock is more likely to show.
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

// The fixture's handle is still null here. Give and take must both return an error and log it. The
// messages name the Windows calls on both platforms; only the error text at the end differs.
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
    // A refused priority is logged once per process. Without rearming that report, the tests that
    // expect the line would depend on which test ran before them.
    ORBAOsWin32PriorityRefusalReportRearm();
  }
  ORBAOsThread Thread{};
  // Tests replace entries of gSysThreadSvc and do not put them back themselves. As a fixture
  // member, the guard is built before each test body and destroyed after it.
  tarmo_test::SvcGuard<SysThreadServices> threads_{gSysThreadSvc};
};

// Carries settings into ProbeEntry and observations out of it. The test fills Record, Code,
// SleepMs and the two switches before the start; the thread writes the rest, which the test reads
// after the join.
struct Probe {
  ORBAOsThread* Record = nullptr;
  // Atomic because one test polls it while the thread is still running; the plain fields rely on
  // the join for their ordering.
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

// Records what the thread sees of itself and of its record, then ends in the way the test chose.
// It must wait for the start semaphore first: before that the starter may still be filling in the
// handle, the id or the priority.
uint32_t ProbeEntry(void* arg) {
  Probe* p = static_cast<Probe*>(arg);
  // The record is complete once the start semaphore is given.
  EXPECT_EQ(ORBAOsWin32SemTake(&p->Record->StartSem, -1), ORBA_ST_OK);
  // Copied now, because the join clears the handle and changes the state before the test can look.
  p->StateSeen = p->Record->ThreadState;
  p->HandleSeen = p->Record->ThreadHandle;
  p->IdSeen = p->Record->ThreadId;
  p->OwnId = OwnThreadId();
  OwnThreadNameGet(p->Name, sizeof p->Name);
  p->Nice = OwnPriority();
  if (p->TrySelfJoin) {
    // Runs on the very thread it tries to join, so it must return an error instead of waiting. The
    // result is kept for the test to check after the real join.
    p->SelfJoin = ORBAOsWin32ThreadJoin(p->Record);
  }
  if (p->SleepMs != 0) {
    ORBAOsWin32Sleep(p->SleepMs);
  }
  // Set after all observations but before the thread ends, so a test that sees it true may still
  // find the thread running.
  p->Ran = true;
  if (p->UseExit) {
    // The other way to end: the code goes through ORBAOsWin32ThreadExit instead of the return
    // value. Join has to deliver the same code for both.
    ORBAOsWin32ThreadExit(p->Record, p->Code);
  }
  return p->Code;
}

// Follows one thread through its whole life. The record shows a started state with a handle and an
// id while the thread runs; after the join it shows the joined state and the exit code, with the
// handle and start semaphore released.
TEST_F(ThreadTest, StartRunsNamedThreadAndJoinCollectsItsCode) {
  Probe p;
  p.Record = &Thread;
  p.Code = 7;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTARMOServer", kORBAThreadPriorityNormal, ProbeEntry, &p),
            ORBA_ST_OK);
  EXPECT_NE(Thread.ThreadHandle, 0u);
  EXPECT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
  EXPECT_TRUE(p.Ran);
  EXPECT_EQ(p.StateSeen, kORBAThreadStarted);
  EXPECT_NE(p.HandleSeen, 0u);
  // Compares the id stored by the starter with the one the thread got from the system.
  EXPECT_EQ(p.IdSeen, p.OwnId);
  if (ThreadNamesKept()) {
    EXPECT_STREQ(p.Name, "tTARMOServer");
  }
  EXPECT_EQ(p.Nice, NormalPriority());
  EXPECT_EQ(Thread.ExitCode, 7u);
  EXPECT_EQ(Thread.ThreadState, kORBAThreadJoined);
  // Released by the join.
  EXPECT_EQ(Thread.ThreadHandle, 0u);
  EXPECT_EQ(Thread.StartSem.Handle, nullptr);
  EXPECT_TRUE(Lines().empty());
}

// Looks at the state between the thread's end and the join: exited first, joined only after
// someone has collected the code.
TEST_F(ThreadTest, ThreadExitEndsTheThreadWithItsCode) {
  Probe p;
  p.Record = &Thread;
  p.Code = 42;
  p.UseExit = true;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTrmClnt0001", kORBAThreadPriorityNormal, ProbeEntry, &p),
            ORBA_ST_OK);
  while (!p.Ran) {
    ORBAOsWin32Sleep(1);
  }
  // Ran is set just before the exit call, so the thread needs a moment more to mark its record as
  // exited.
  ORBAOsWin32Sleep(20);
  EXPECT_EQ(Thread.ThreadState, kORBAThreadExited);
  EXPECT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
  EXPECT_EQ(Thread.ExitCode, 42u);
  EXPECT_EQ(Thread.ThreadState, kORBAThreadJoined);
  if (ThreadNamesKept()) {
    EXPECT_STREQ(p.Name, "tTrmClnt0001");
  }
}

// A name that is too long must not make the start fail; it is shortened and the thread runs as
// usual.
TEST_F(ThreadTest, LongNamesAreCutToWhatTheSystemKeeps) {
  Probe p;
  p.Record = &Thread;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tAVeryLongThreadName", 0, ProbeEntry, &p), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
  if (ThreadNamesKept()) {
    EXPECT_STREQ(p.Name, kLongNameKept);
  }
}

// The thread sleeps for 2500 ms, long enough for one warning. The join does not give up after it:
// it goes on waiting, returns ORBA_ST_OK and logs nothing else.
TEST_F(ThreadTest, JoinOfASlowThreadWarnsOncePerLateSecond) {
  Probe p;
  p.Record = &Thread;
  p.SleepMs = 2500;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTrmClnt0002", 0, ProbeEntry, &p), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
  EXPECT_TRUE(p.Ran);
  EXPECT_EQ(CountMessage("ORBAOsWin32ThreadJoin(): WaitForSingleObject() timed out", "WARNING"), 1u);
  EXPECT_EQ(Lines().size(), 1u);
}

// The result depends on the user's rights on Linux: root gets nice -20, while others normally may
// not raise a priority at all.
TEST_F(ThreadTest, TimeCriticalIsTheHighestNice) {
  Probe p;
  p.Record = &Thread;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTrmClnt0003", kORBAThreadPriorityTimeCritical, ProbeEntry, &p),
            ORBA_ST_OK);
  ASSERT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
  EXPECT_TRUE(p.Ran);
#ifndef _WIN32
  if (geteuid() != 0) {
    // Without the right to raise it the refusal is logged and the thread runs on.
    EXPECT_EQ(CountContaining("ORBAOsWin32ThreadStart(),\"tTrmClnt0003\": SetThreadPriority() failed; "), 1u);
    // The priority was not raised, so the checks below do not apply.
    return;
  }
#endif
  // The probe read its priority after taking the start semaphore, which
  // the start gives only once the priority is set.
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(p.Nice, kTimeCriticalPriority);
}

// Takes the place of the system call and refuses each time, so the test gives the same result for
// root and for other users.
int RefuseNice(uint32_t, int) { return kErrRefused; }

// A priority that cannot be set must not cost the caller the thread: the start still returns
// ORBA_ST_OK, the entry runs and its exit code arrives. The only trace is one error line.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Priority);
    // Set anew in each round; otherwise the refusing function from the first row would also answer
    // the second, which needs the real call to reject the value 7.
    gSysThreadSvc.NiceSet = c.NiceSet != nullptr ? c.NiceSet : kSysThreadSvcDefault.NiceSet;
    LogClear();
    Probe p;
    p.Record = &Thread;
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

// Separates a refusal for lack of rights, logged once for the whole process, from a bad value,
// logged each time. After the six starts the running count is 1, 1, 1, 2, 3, 3. The last row shows
// that the errors in between do not make the refusal new again.
TEST_F(ThreadTest, RefusedPriorityIsReportedOncePerProcessOtherFailuresEachTime) {
  struct Start {
    int32_t Priority;
    int (*NiceSet)(uint32_t, int);  // null: the system's own call
    size_t NewLines;                // priority lines this start adds
  };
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
    // The log is not cleared between rounds, so the count is compared with the running sum.
    EXPECT_EQ(CountContaining("SetThreadPriority() failed; "), expected);
  }
  // The refusal with this code came up in three of the starts, but only the first was logged.
  EXPECT_EQ(CountContaining(std::string("SetThreadPriority() failed; ") + kTextNoRight), 1u);
}

// Replaces thread creation with a failure by returning the error code directly, without starting
// anything.
int RefuseCreate(void*, void* (*)(void*), void*) { return kErrCreate; }

// After a failed creation the record must look unused: state 0, no handle and no start semaphore.
// The caller then has nothing to join or release.
TEST_F(ThreadTest, FailedCreationReturnsThreadFailedAndKeepsNothing) {
  gSysThreadSvc.Create = RefuseCreate;
  Probe p;
  p.Record = &Thread;
  EXPECT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTrmClnt0006", 0, ProbeEntry, &p), ORBA_ST_THREAD_FAILED);
  EXPECT_FALSE(p.Ran);
  EXPECT_EQ(Thread.ThreadState, 0u);
  EXPECT_EQ(Thread.ThreadHandle, 0u);
  EXPECT_EQ(Thread.StartSem.Handle, nullptr);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            Failed("ORBAOsWin32ThreadStart(),\"tTrmClnt0006\": CreateThread() failed; ", kTextCreate)});
}

TEST_F(ThreadTest, JoinThatCannotSucceedEndsWithAnError) {
  // A record without a thread.
  Clock::time_point start = Clock::now();
  // A record that never had a thread fails at once with the text for an invalid handle.
  EXPECT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OS_ERROR);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            Failed("ORBAOsWin32ThreadJoin(): WaitForSingleObject() failed; ", kTextNoHandle)});

  // A thread that joins itself would wait for ever.
  LogClear();
  Probe p;
  p.Record = &Thread;
  // The thread now calls join on its own record from inside ProbeEntry.
  p.TrySelfJoin = true;
  ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tSelf", 0, ProbeEntry, &p), ORBA_ST_OK);
  // The failed self-join must leave the record intact, or this join from outside could no longer
  // collect the thread.
  ASSERT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
  EXPECT_EQ(p.SelfJoin, ORBA_ST_OS_ERROR);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            Failed("ORBAOsWin32ThreadJoin(): WaitForSingleObject() failed; ", kTextSelfJoin)});
  // A second join of a joined record is refused the same way.
  EXPECT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OS_ERROR);
}

#ifdef _WIN32
// Windows returns the threads of the whole system in this snapshot, so they are filtered by the
// owning process. Returns -1 when no snapshot could be taken.
int ThreadCountOfProcess() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    return -1;
  }
  int n = 0;
  THREADENTRY32 e{};
  // Has to be set before Thread32First, which fails if the size is missing.
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    n += e.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
  }
  CloseHandle(snap);
  return n;
}
#else
// Reads the kernel's own count from the "Threads:" line, or returns -1 if there is none.
int ThreadCountOfProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      // Skips the 8 characters of "Threads:"; stoi then passes over the white space before the
      // number.
      return std::stoi(line.substr(8));
    }
  }
  return -1;
}
#endif

// The shortest possible thread: it waits until its record is complete and exits with 5. There is
// no return statement because control does not come back from ORBAOsWin32ThreadExit.
uint32_t QuickEntry(void* arg) {
  ORBAOsThread* self = static_cast<ORBAOsThread*>(arg);
  (void)ORBAOsWin32SemTake(&self->StartSem, -1);
  ORBAOsWin32ThreadExit(self, 5);
}

// Starts and joins 2000 threads on the same record. A leftover thread would raise the process's
// thread count, and a start semaphore that was not released would show as a handle that is still
// set after the join.
TEST_F(ThreadTest, RestartingOneRecordLeavesNothingBehind) {
  int before = ThreadCountOfProcess();
  for (int i = 0; i < 2000; ++i) {
    // Time-critical priority sends each start through the step that sets it, including its refusal
    // when the user lacks the right.
    ASSERT_EQ(ORBAOsWin32ThreadStart(&Thread, "tTrmClnt0005", kORBAThreadPriorityTimeCritical, QuickEntry,
                                     &Thread),
              ORBA_ST_OK);
    ASSERT_EQ(ORBAOsWin32ThreadJoin(&Thread), ORBA_ST_OK);
    ASSERT_EQ(Thread.ExitCode, 5u);
    ASSERT_EQ(Thread.StartSem.Handle, nullptr);
  }
  EXPECT_EQ(ThreadCountOfProcess(), before);
}

// Only the lower bound is checked, as the system may wake the thread later than asked.
TEST_F(ThreadTest, SleepLastsAtLeastItsTime) {
  Clock::time_point start = Clock::now();
  ORBAOsWin32Sleep(50);
  EXPECT_GE(MsSince(start), 50);
}

}  // namespace
