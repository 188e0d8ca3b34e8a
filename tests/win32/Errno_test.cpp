// Errno_test.cpp -- error numbers on Windows: Win32 codes of real failed calls shown with their names, the runtime's errno values in the table's numbering.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/StrBuf.h"
#include "platform/sys/SysErrno.h"

namespace {

std::string PlatformText(int error) {
  StrBufN<80> buf;
  return ORBAStrBufPlatformErrorCStr(&buf.Buf, error);
}

std::string RuntimeText(int errnoValue) {
  StrBufN<80> buf;
  return ORBAStrBufRuntimeErrorCStr(&buf.Buf, errnoValue);
}

TEST(Win32Errno, ServicesReportWin32Codes) {
  EXPECT_EQ(kSysErrorKind, SysErrorKind::Win32);
  EXPECT_EQ(PlatformText(kSysErrInvalid), "Win32 error: 87|ERROR_INVALID_PARAMETER");
}

// What real calls leave in GetLastError, as the log shows it.
TEST(Win32Errno, FailedCallsShowTheirNumberAndName) {
  SetLastError(0);
  HANDLE f = CreateFileA("C:\\no-such-folder-here\\no-such-file", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_EQ(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(PlatformText(static_cast<int>(GetLastError())), "Win32 error: 3|ERROR_PATH_NOT_FOUND");

  HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  ASSERT_NE(sem, nullptr);
  ASSERT_FALSE(ReleaseSemaphore(sem, 1, nullptr));
  EXPECT_EQ(PlatformText(static_cast<int>(GetLastError())), "Win32 error: 298|ERROR_TOO_MANY_POSTS");
  CloseHandle(sem);

  ASSERT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(PlatformText(static_cast<int>(GetLastError())), "Win32 error: 6|ERROR_INVALID_HANDLE");

  // Socket errors come from the same numbering.
  WSADATA d{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &d), 0);
  char byte = 0;
  ASSERT_EQ(recv(INVALID_SOCKET, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(PlatformText(WSAGetLastError()), "Win32 error: 10038|WSAENOTSOCK");
  WSACleanup();
}

// The runtime's errno values are already the table's numbers; the two names
// it has beyond the table keep their own.
TEST(Win32Errno, RuntimeNumbersAreTheTables) {
  struct Case {
    int Errno;
    int32_t Crt;  // -1: no counterpart in the table
    const char* Name;
  };
  const Case cases[] = {
      {EINVAL, 22, "EINVAL"},         {ERANGE, 34, "ERANGE"},        {EDEADLK, 36, "EDEADLK"},
      {STRUNCATE, 80, "STRUNCATE"},   {ECONNRESET, 108, "ECONNRESET"}, {ETIMEDOUT, 138, "ETIMEDOUT"},
      {EOPNOTSUPP, -1, "EOPNOTSUPP"}, {EWOULDBLOCK, -1, "EWOULDBLOCK"}, {131, -1, nullptr},
      {0, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Errno);
    int32_t crt = -1;
    EXPECT_EQ(SysErrnoToCrt(c.Errno, &crt), c.Crt >= 0);
    if (c.Crt >= 0) {
      EXPECT_EQ(crt, c.Crt);
    }
    if (c.Name == nullptr) {
      EXPECT_EQ(SysErrnoName(c.Errno), nullptr);
    } else {
      EXPECT_STREQ(SysErrnoName(c.Errno), c.Name);
    }
  }
}

// A runtime call's own errno, as the time conversions report theirs.
TEST(Win32Errno, RuntimeCallErrorsShowAsRuntimeErrors) {
  errno = 0;
  (void)std::strtol("99999999999999999999", nullptr, 10);
  EXPECT_EQ(RuntimeText(errno), "Win32 Unix-compatible error: 34|ERANGE");

  const __time64_t beyond = INT64_MAX;
  struct tm out {};
  EXPECT_EQ(RuntimeText(_gmtime64_s(&out, &beyond)), "Win32 Unix-compatible error: 22|EINVAL");
}

}  // namespace
