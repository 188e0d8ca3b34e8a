// System_test.cpp -- the Windows identification: the true version from RtlGetVersion through the generation table, the reported one, 32-bit emulation.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "LogCapture.h"
#include "platform/OsVersion.h"
#include "platform/PlatformInit.h"
#include "platform/sys/SysSystem.h"

namespace {

using tarmo_test::LogCaptureTest;

// The version as the test reads it itself.
OSVERSIONINFOEXW RtlVersion() {
  using Fn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
  const auto fn = reinterpret_cast<Fn>(GetProcAddress(GetModuleHandleA("ntdll"), "RtlGetVersion"));
#pragma GCC diagnostic pop
  OSVERSIONINFOEXW v{};
  // The size has to be set before the call: it tells RtlGetVersion that the longer structure is
  // passed, the one with wProductType and wServicePackMajor, which the tests compare.
  v.dwOSVersionInfoSize = sizeof v;
  // RtlGetVersion returns an NTSTATUS, 0 for success. An ASSERT cannot be used in a function that
  // returns a value, so a failure is recorded and the caller goes on with a version that may be
  // all zeros.
  if (fn == nullptr || fn(&v) != 0) {
    ADD_FAILURE() << "RtlGetVersion not callable";
  }
  return v;
}

// What the identification table makes of a version.
std::string TableName(ORBAOsWin32OsInfo* scratch, uint32_t type, uint32_t sp, uint32_t major, uint32_t minor,
                      uint32_t build) {
  // The fill also leaves its flags in scratch, which callers compare after this returns. The name
  // is returned as a std::string of its own, so it survives the next fill.
  ORBAOsWin32OsviFill(scratch, type, sp, major, minor, build);
  return ORBAStrBufCStr(scratch->VersionName);
}

class Win32SystemTest : public LogCaptureTest {
 protected:
  // Holds the characters of the version name that scratch_ points to, so it must be declared
  // before scratch_: members are constructed in order of declaration and destroyed in reverse.
  StrBufN<200> name_;
  ORBAOsWin32OsInfo scratch_{0, 0, 0, 0, 0, {}, &name_.Buf};
};

TEST_F(Win32SystemTest, TrueVersionIsWhatRtlGetVersionSays) {
  const OSVERSIONINFOEXW v = RtlVersion();
  ASSERT_TRUE(SysSystemIsWindows());
  SysSystemVersion got{};
  SysSystemQueryStep step = SysSystemQueryStep::Load;
  ASSERT_EQ(SysSystemVersionTrueGet(&got, &step), 0);
  EXPECT_EQ(got.PlatformId, v.dwPlatformId);
  EXPECT_EQ(got.Major, v.dwMajorVersion);
  EXPECT_EQ(got.Minor, v.dwMinorVersion);
  EXPECT_EQ(got.Build, v.dwBuildNumber);
  EXPECT_EQ(got.ProductType, v.wProductType);
  EXPECT_EQ(got.ServicePackMajor, v.wServicePackMajor);
  EXPECT_EQ(got.PlatformId, 2u);  // every Windows this program runs on is an NT
  EXPECT_GE(got.Major, 6u);
}

TEST_F(Win32SystemTest, SystemNameIsWindowsWithItsVersionAndMachine) {
  const OSVERSIONINFOEXW v = RtlVersion();
  SysSystemName name{};
  ASSERT_EQ(SysSystemNameGet(&name), 0);
  EXPECT_STREQ(name.SysName, "Windows");
  // Release is major.minor.build without the service pack: 10, 0 and 19045 give "10.0.19045".
  EXPECT_EQ(std::string(name.Release), std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) +
                                           "." + std::to_string(v.dwBuildNumber));
  EXPECT_STREQ(name.Machine, "x86_64");
}

TEST_F(Win32SystemTest, TrueRecordIsTheTablesAnswerForTheRunningWindows) {
  const OSVERSIONINFOEXW v = RtlVersion();
  // Computed before the real fill, because it also puts the expected flags into scratch_ for the
  // comparisons below.
  const std::string expected =
      TableName(&scratch_, v.wProductType, v.wServicePackMajor, v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
  LogClear();  // an unknown version logs its line in the fill as well

  ORBAOsWin32OsVersionInfoFill();
  ASSERT_NE(ORBAOsWin32OsInfoTrue.VersionName, nullptr);
  const std::string name = ORBAStrBufCStr(ORBAOsWin32OsInfoTrue.VersionName);
  // Puts the name into the test report, so a result shows which Windows it came from.
  RecordProperty("WindowsVersion", name);
  EXPECT_EQ(name, expected);
  EXPECT_EQ(ORBAOsWin32OsInfoTrue.IsNt, scratch_.IsNt);
  EXPECT_EQ(ORBAOsWin32OsInfoTrue.IsNt6, scratch_.IsNt6);
  EXPECT_EQ(ORBAOsWin32OsInfoTrue.IsNt10, scratch_.IsNt10);
  for (int i = 0; i < kORBAOsVersionFlagCount; ++i) {
    EXPECT_EQ(ORBAOsWin32OsInfoTrue.VersionFlags[i], scratch_.VersionFlags[i]) << i;
  }
  // A known Windows logs nothing; an unknown one its one ERROR line.
  EXPECT_EQ(Lines().size(), scratch_.IsNt ? 0u : 1u);
  // rfind with position 0 can match only at the start, so this asks whether the name begins with
  // "Linux".
  EXPECT_EQ(name.rfind("Linux", 0), std::string::npos);
}

TEST_F(Win32SystemTest, ReportedRecordIsFilledOnlyWhenGetVersionExDiffers) {
  // Windows 8.1 and later answer GetVersionEx according to the program's manifest, so a program
  // that declares no support for them is told 6.2. That is how the reported version can differ
  // from the true one.
  OSVERSIONINFOEXA r{};
  r.dwOSVersionInfoSize = sizeof r;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&r)));
#pragma GCC diagnostic pop
  const OSVERSIONINFOEXW v = RtlVersion();
  // All five values must agree for the two versions to count as the same. With 10.0 true and 6.2
  // reported, the expected name is the table's for 6.2; with equal versions it is empty and IsNt
  // stays 0.
  const bool same = r.dwMajorVersion == v.dwMajorVersion && r.dwMinorVersion == v.dwMinorVersion &&
                    r.dwBuildNumber == v.dwBuildNumber && r.wProductType == v.wProductType &&
                    r.wServicePackMajor == v.wServicePackMajor;
  const std::string expected =
      same ? "" : TableName(&scratch_, r.wProductType, r.wServicePackMajor, r.dwMajorVersion, r.dwMinorVersion,
                            r.dwBuildNumber);

  ORBAOsWin32OsVersionInfoFill();
  ASSERT_NE(ORBAOsWin32OsInfoReported.VersionName, nullptr);
  EXPECT_EQ(std::string(ORBAStrBufCStr(ORBAOsWin32OsInfoReported.VersionName)), expected);
  if (same) {
    EXPECT_EQ(ORBAOsWin32OsInfoReported.IsNt, 0);
  }
}

TEST_F(Win32SystemTest, SixtyFourBitProgramIsNoEmulatedOne) {
  BOOL wow = TRUE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
  // Starts with the wrong answer, so a check that never wrote the variable would fail the test.
  ORBAOsWin32IsWow64 = true;
  ORBAOsWin32IsWow64Check();
  EXPECT_EQ(ORBAOsWin32IsWow64, wow != FALSE);
  EXPECT_FALSE(ORBAOsWin32IsWow64);  // built for x86_64 only
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Win32SystemTest, NoSignalToIgnore) {
  // Windows has no SIGPIPE, so the call has nothing to do but must still report success, and the
  // wrapper must not log an error.
  EXPECT_EQ(SysSystemBrokenPipeIgnore(), 0);
  ORBAOsWin32BrokenPipeIgnore();
  EXPECT_TRUE(Lines().empty());
}

// Windows has no reload signal: the raised request is what the main loop sees,
// once; no request, nothing.
TEST(Win32SystemRequests, ARaisedReloadRequestIsSeenOnce) {
  ASSERT_EQ(SysSystemReloadCatch(), 0);
  EXPECT_EQ(SysSystemRequestWait(10), SysSystemRequest::None);
  // Raised before anyone waits, on the same thread, so the request has to be kept until the next
  // wait asks for it. The last wait then shows that it was used up.
  ASSERT_EQ(SysSystemReloadRaise(), 0);
  EXPECT_EQ(SysSystemRequestWait(1000), SysSystemRequest::Reload);
  EXPECT_EQ(SysSystemRequestWait(10), SysSystemRequest::None);
}

}  // namespace
