// OsVersion.h -- identification of the running system: OS flags and the version name.
#pragma once

#include <cstdint>

#include "platform/StrBuf.h"

// OS identification.
constexpr int kORBAOsVersionFlagCount = 21;
struct ORBAOsWin32OsInfo {
  uint8_t IsNt;
  uint8_t IsNt4;
  uint8_t IsNt5;
  uint8_t IsNt6;
  uint8_t IsNt10;
  uint8_t VersionFlags[kORBAOsVersionFlagCount];  // "Windows 2000" .. "Windows 10 version 2004"
  StrBuf* VersionName;
};

// Indices into VersionFlags, in the order of the versions' appearance.
enum ORBAOsVersionFlag : int {
  kORBAOsWin2000 = 0,
  kORBAOsWinXP,
  kORBAOsWinXP64Server2003,  // XP x64, Server 2003 (R2), Home Server
  kORBAOsWinVista,
  kORBAOsWinServer2008,
  kORBAOsWin7,
  kORBAOsWinServer2008R2,
  kORBAOsWin8,
  kORBAOsWinServer2012,
  kORBAOsWin81,
  kORBAOsWinServer2012R2,
  kORBAOsWin10v1507,
  kORBAOsWin10v1511,
  kORBAOsWin10v1607,  // also Windows Server 2016 version 1607
  kORBAOsWin10v1703,
  kORBAOsWin10v1709,
  kORBAOsWin10v1803,
  kORBAOsWin10v1809,
  kORBAOsWin10v1903,
  kORBAOsWin10v1909,
  kORBAOsWin10v2004,
};
static_assert(kORBAOsWin10v2004 + 1 == kORBAOsVersionFlagCount, "one flag per named version");

extern ORBAOsWin32OsInfo ORBAOsWin32OsInfoTrue;
extern ORBAOsWin32OsInfo ORBAOsWin32OsInfoReported;

void ORBAOsWin32OsviFill(ORBAOsWin32OsInfo* info, uint32_t productType, uint32_t servicePackMajor,
                         uint32_t major, uint32_t minor, uint32_t build);
void ORBAOsWin32OsVersionInfoFill();
void ORBAOsWin32IsWow64Check();
extern bool ORBAOsWin32IsWow64;  // set by ORBAOsWin32IsWow64Check; never outside Windows
