// OsVersion_test.cpp -- the OS identification table and the identification of the running system.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <cstdint>
#include <string>

#include "LogCapture.h"
#include "platform/OsVersion.h"
#include "platform/PlatformInit.h"

namespace {

using tarmo_test::LogCaptureTest;

// Checks how version numbers become a name, generation fields and version flags, and what gets
// logged when they match nothing known. One test hands chosen numbers straight to the fill
// function, so it needs no particular Windows and runs on every platform. The other, built only
// off Windows, runs the fill for the current system and compares the global records with what
// uname() reports. Both rely on the log capture fixture to tell a silent success from a reported
// unknown.
class OsIdentificationTest : public LogCaptureTest {};

// Runs each row through ORBAOsWin32OsviFill() and checks the whole record, not only the expected
// field, so a value set by mistake fails as surely as a missing one.
TEST_F(OsIdentificationTest, EveryRowAndEveryUnknownCase) {
  enum Gen { None, Nt4, Nt5, Nt6, Nt10 };
  struct Case {
    // In the order ORBAOsWin32OsviFill() takes them. The messages below show Type 1 as WORKSTATION
    // and Type 2 as SERVER; rows with Type 3 expect server names too.
    uint32_t Type, Sp, Major, Minor, Build;
    const char* Name;
    // None marks an unrecognised combination: all five generation fields, IsNt included, must then
    // be 0.
    Gen Generation;
    // A known system can have no flag as well: the Insider and NT4 rows set a generation but use
    // -1.
    int Flag;             // -1: no version flag
    const char* Message;  // the one ERROR line, or null
  };
  // Many rows sit on either side of a limit. Workstation build 20000 is still an Insider name
  // while 20001 is unknown; Windows 2000 accepts SP 6 but not SP 7, and XP accepts SP 3 but not SP
  // 4. The product type matters too: 10.0 build 17763 is known for type 1 and unknown for type 2.
  // A new build or service pack needs a row here, and may turn one of the unknown rows into a
  // known one.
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
    // Adds the row's expected name to a failure message, since all rows share the same assertion
    // lines.
    SCOPED_TRACE(c.Name);
    // Without this, the error line of one unknown row would be counted against the next row.
    LogClear();
    // Room for the longest name in the table, the 77 characters of the XP x64/Server 2003 row.
    StrBufN<200> name;
    ORBAStrBufCStrCpy(&name.Buf, "stale");
    // Leftovers from an earlier fill must not survive.
    ORBAOsWin32OsInfo info{1, 1, 1, 1, 1, {}, &name.Buf};
    // The initialiser above leaves the flags at 0, so they are set to 1 here; otherwise a fill
    // that forgot to clear them would pass.
    for (uint8_t& f : info.VersionFlags) {
      f = 1;
    }
    ORBAOsWin32OsviFill(&info, c.Type, c.Sp, c.Major, c.Minor, c.Build);
    EXPECT_STREQ(name.c_str(), c.Name);
    // IsNt accompanies every recognised generation, so a Windows 7 row expects both IsNt and IsNt6
    // to be 1 and the other three to be 0.
    EXPECT_EQ(info.IsNt, c.Generation != None ? 1 : 0);
    EXPECT_EQ(info.IsNt4, c.Generation == Nt4 ? 1 : 0);
    EXPECT_EQ(info.IsNt5, c.Generation == Nt5 ? 1 : 0);
    EXPECT_EQ(info.IsNt6, c.Generation == Nt6 ? 1 : 0);
    EXPECT_EQ(info.IsNt10, c.Generation == Nt10 ? 1 : 0);
    // Compares every flag, so a second flag set beside the right one is caught. With Flag -1 no
    // index matches and all must be 0.
    for (int f = 0; f < kORBAOsVersionFlagCount; ++f) {
      EXPECT_EQ(info.VersionFlags[f], f == c.Flag ? 1 : 0) << "flag " << f;
    }
    auto lines = Lines();
    if (c.Message == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Must be an ASSERT: lines[0] is read next and would be out of range on an empty list. A
      // failure here ends the test and skips the remaining rows.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].Label, "*ERROR*");
      EXPECT_EQ(lines[0].Module, "ORBAOsWin32");
      // Exact text, including the missing space in "ProductType 1,BuildNumber"; changing a
      // message's punctuation means changing its row.
      EXPECT_EQ(lines[0].Message, c.Message);
    }
  }
}

#ifndef _WIN32
// Off Windows only the true record gets a name; the reported one keeps an empty one.
TEST_F(OsIdentificationTest, LinuxFillNamesTheSystemAndSetsNoWindowsFlag) {
  ORBAOsWin32OsVersionInfoFill();
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  // Built separately from uname() as system, release and machine joined by single spaces, the form
  // the fill must produce.
  std::string expected = std::string(u.sysname) + " " + u.release + " " + u.machine;
  ASSERT_NE(ORBAOsWin32OsInfoTrue.VersionName, nullptr);
  EXPECT_EQ(ORBAStrBufCStr(ORBAOsWin32OsInfoTrue.VersionName), expected);
  // rfind() with position 0 is a prefix test, so this passes only on a Linux kernel, though the
  // surrounding guard admits any non-Windows system.
  EXPECT_EQ(expected.rfind("Linux ", 0), 0u);
  const ORBAOsWin32OsInfo* records[] = {&ORBAOsWin32OsInfoTrue, &ORBAOsWin32OsInfoReported};
  for (const ORBAOsWin32OsInfo* r : records) {
    EXPECT_EQ(r->IsNt + r->IsNt4 + r->IsNt5 + r->IsNt6 + r->IsNt10, 0);
    for (uint8_t f : r->VersionFlags) {
      EXPECT_EQ(f, 0);
    }
  }
  // The empty name must still have a buffer behind it, so readers can use VersionName without a
  // null check after the fill.
  ASSERT_NE(ORBAOsWin32OsInfoReported.VersionName, nullptr);
  EXPECT_STREQ(ORBAStrBufCStr(ORBAOsWin32OsInfoReported.VersionName), "");
  EXPECT_EQ(ORBAOsWin32OsInfoTrue.VersionName->Size, 200u);
  // Checked before the calls below, so it covers the log output of the fill alone.
  EXPECT_TRUE(Lines().empty());

  // The flag is read only after its check has run, so the test sees the check's result.
  ORBAOsWin32IsWow64Check();
  EXPECT_FALSE(ORBAOsWin32IsWow64);
  EXPECT_EQ(ORBAOsCommWin32WsaInit(), ORBA_ST_OK);
}
#endif  // the Windows identification: tests/win32/System_test.cpp

}  // namespace
