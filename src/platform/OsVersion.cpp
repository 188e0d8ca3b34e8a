// OsVersion.cpp -- identification of the running system: the Windows version table and the true and reported records.
#include "platform/OsVersion.h"

#include <atomic>
#include <cstddef>
#include <iterator>

#include "platform/Log.h"
#include "platform/sys/SysSystem.h"

namespace {
// Identifies the running system and keeps the result in two global records, one for the true
// version and one for the version reported to the program. The entry point clears both records,
// asks the system layer for the numbers and hands them to a table lookup that sets the generation
// and version flags and builds a readable name. Numbers that fit no table row are logged through a
// second table of message formats and still produce a name that spells them out. On a system other
// than Windows only the name of the true record is filled. A separate check stores whether the
// process runs under WOW64.
constexpr const char* kLogModule = "ORBAOsWin32";
}  // namespace

// ---------------------------------------------------------------------------
// OS identification

namespace {

enum class Product : uint8_t { Workstation, Server, Any };
enum class Generation : uint8_t { Nt4, Nt5, Nt6, Nt10 };

// Wildcard for minor version and service pack, and for the major version in the unknown rows. As
// an upper build bound it needs no special test, since no uint32_t exceeds it. The major version
// of a recognised row has no wildcard test and is compared literally.
constexpr uint32_t kAny = UINT32_MAX;
constexpr int kNoFlag = -1;

// One recognised Windows version. Minor kAny matches every minor version.
struct OsVersionRow {
  uint32_t Major;
  uint32_t Minor;
  Product ProductType;
  // Highest service pack accepted, inclusive. With 0, a version reporting any service pack falls
  // through to the unknown rows.
  uint32_t ServicePackMax;
  // The build range is inclusive at both ends, so equal bounds pin one exact build and 0 to kAny
  // accepts every build.
  uint32_t BuildLow;
  uint32_t BuildHigh;
  const char* Name;
  Generation Gen;
  // Index into VersionFlags, or kNoFlag for a version that has a name and a generation but no flag
  // of its own. It must stay below kORBAOsVersionFlagCount, because the lookup uses it without a
  // bounds check.
  int Flag;
  // Whether a non-zero service pack is appended to the name. The 5.2 row accepts every service
  // pack but leaves it out of the name.
  bool ServicePackSuffix;
};

// No two rows accept the same input, so their order does not affect the result at present; a new
// row that overlaps another has to come before it to win. Workstation and server rows may share a
// flag, as both 1607 rows do.
constexpr OsVersionRow kOsVersionRows[] = {
    {10, 0, Product::Workstation, 0, 10240, 10240, "Windows 10 version 1507", Generation::Nt10, kORBAOsWin10v1507, false},
    {10, 0, Product::Workstation, 0, 10586, 10586, "Windows 10 version 1511", Generation::Nt10, kORBAOsWin10v1511, false},
    {10, 0, Product::Workstation, 0, 14393, 14393, "Windows 10 version 1607", Generation::Nt10, kORBAOsWin10v1607, false},
    {10, 0, Product::Workstation, 0, 15063, 15063, "Windows 10 version 1703", Generation::Nt10, kORBAOsWin10v1703, false},
    {10, 0, Product::Workstation, 0, 16299, 16299, "Windows 10 version 1709", Generation::Nt10, kORBAOsWin10v1709, false},
    {10, 0, Product::Workstation, 0, 17134, 17134, "Windows 10 version 1803", Generation::Nt10, kORBAOsWin10v1803, false},
    {10, 0, Product::Workstation, 0, 17763, 17763, "Windows 10 version 1809", Generation::Nt10, kORBAOsWin10v1809, false},
    {10, 0, Product::Workstation, 0, 18362, 18362, "Windows 10 version 1903", Generation::Nt10, kORBAOsWin10v1903, false},
    {10, 0, Product::Workstation, 0, 18363, 18363, "Windows 10 version 1909", Generation::Nt10, kORBAOsWin10v1909, false},
    {10, 0, Product::Workstation, 0, 19041, 19041, "Windows 10 version 2004", Generation::Nt10, kORBAOsWin10v2004, false},
    {10, 0, Product::Workstation, 0, 19042, 20000, "Windows 10 Insider", Generation::Nt10, kNoFlag, false},
    {10, 0, Product::Server, 0, 14393, 14393, "Windows Server 2016 version 1607", Generation::Nt10, kORBAOsWin10v1607, false},
    {6, 0, Product::Workstation, 2, 0, kAny, "Windows Vista", Generation::Nt6, kORBAOsWinVista, true},
    {6, 0, Product::Server, 2, 0, kAny, "Windows Server 2008", Generation::Nt6, kORBAOsWinServer2008, true},
    {6, 1, Product::Workstation, 1, 0, kAny, "Windows 7", Generation::Nt6, kORBAOsWin7, true},
    {6, 1, Product::Server, 1, 0, kAny, "Windows Server 2008 R2", Generation::Nt6, kORBAOsWinServer2008R2, true},
    {6, 2, Product::Workstation, 0, 0, kAny, "Windows 8", Generation::Nt6, kORBAOsWin8, false},
    {6, 2, Product::Server, 0, 0, kAny, "Windows Server 2012", Generation::Nt6, kORBAOsWinServer2012, false},
    {6, 3, Product::Workstation, 0, 0, kAny, "Windows 8.1", Generation::Nt6, kORBAOsWin81, false},
    {6, 3, Product::Server, 0, 0, kAny, "Windows Server 2012 R2", Generation::Nt6, kORBAOsWinServer2012R2, false},
    {5, 0, Product::Any, 6, 0, kAny, "Windows 2000", Generation::Nt5, kORBAOsWin2000, true},
    {5, 1, Product::Any, 3, 0, kAny, "Windows XP", Generation::Nt5, kORBAOsWinXP, true},
    {5, 2, Product::Any, kAny, 0, kAny,
     "Windows XP x64/Windows Server 2003/Windows Server 2003 R2/Windows Home Server", Generation::Nt5,
     kORBAOsWinXP64Server2003, false},
    {4, kAny, Product::Any, kAny, 0, kAny, "Windows NT4", Generation::Nt4, kNoFlag, false},
};

// What an unrecognised version reports. Rows are tried in order; Minor kAny
// and ProductType Other match what the rows before left over.
enum class ProductMatch : uint8_t { Workstation, Server, Other, Any };
enum class OsField : uint8_t { None, Major, Minor, Type, ServicePack, Build };

struct OsUnknownRow {
  // Here kAny in Major or Minor means whatever the earlier rows did not take, so specific rows
  // must stand before general ones.
  uint32_t Major;  // kAny: every other major version
  uint32_t Minor;
  ProductMatch ProductType;
  // The first %s receives the function name, and each %u after it takes the next entry of Args.
  // The two must agree in number and order.
  const char* Format;
  // Entries left out of a row's initialiser become OsField::None, because None is the enumerator
  // with value zero.
  OsField Args[4];
};

// The last row matches everything, so every unrecognised version yields exactly one log line.
// Major 4 and version 5.2 need no rows here, since the version table accepts them with any product
// type, service pack and build.
constexpr OsUnknownRow kOsUnknownRows[] = {
    {10, 0, ProductMatch::Workstation, "%s: Unknown NT10.0, WORKSTATION ServicePackMajor %u, BuildNumber %u",
     {OsField::ServicePack, OsField::Build}},
    {10, 0, ProductMatch::Server, "%s: Unknown NT10.0, SERVER ServicePackMajor %u, BuildNumber %u",
     {OsField::ServicePack, OsField::Build}},
    {10, 0, ProductMatch::Other, "%s: Unknown NT10.0 ProductType %u, BuildNumber %u",
     {OsField::Type, OsField::Build}},
    {10, kAny, ProductMatch::Any, "%s: Unknown NT10, MinorVersion %u, ProductType %u,BuildNumber %u",
     {OsField::Minor, OsField::Type, OsField::Build}},
    {6, 0, ProductMatch::Any, "%s: Unknown NT6.0 ProductType %u", {OsField::Type}},
    {6, 1, ProductMatch::Any, "%s: Unknown NT6.1 ProductType %u", {OsField::Type}},
    {6, 2, ProductMatch::Any, "%s: Unknown NT6.2 ProductType %u", {OsField::Type}},
    {6, 3, ProductMatch::Any, "%s: Unknown NT6.3 ProductType %u", {OsField::Type}},
    {6, kAny, ProductMatch::Any, "%s: Unknown NT6, MinorVersion %u, ProductType %u, BuildNumber %u",
     {OsField::Minor, OsField::Type, OsField::Build}},
    {5, 0, ProductMatch::Any, "%s: Unknown NT5.0 ServicePackMajor %u", {OsField::ServicePack}},
    {5, 1, ProductMatch::Any, "%s: Unknown NT5.1 ServicePackMajor %u", {OsField::ServicePack}},
    {5, kAny, ProductMatch::Any, "%s: Unknown NT5, MinorVersion %u, ProductType %u, BuildNumber %u",
     {OsField::Minor, OsField::Type, OsField::Build}},
    {kAny, kAny, ProductMatch::Any, "%s: Unknown MajorVersion %u, MinorVersion %u,ProductType %u, BuildNumber %u",
     {OsField::Major, OsField::Minor, OsField::Type, OsField::Build}},
};

constexpr uint32_t kProductWorkstation = 1;

// Product types 2 and 3 both count as server; 1 is the workstation, and any other value, such as
// 0, matches only Other or Any.
bool ProductIsServer(uint32_t productType) { return productType == 2 || productType == 3; }

bool ProductMatches(Product p, uint32_t productType) {
  switch (p) {
    case Product::Workstation:
      return productType == kProductWorkstation;
    case Product::Server:
      return ProductIsServer(productType);
    case Product::Any:
      return true;
  }
  return false;
}

bool ProductMatches(ProductMatch p, uint32_t productType) {
  switch (p) {
    case ProductMatch::Workstation:
      return productType == kProductWorkstation;
    case ProductMatch::Server:
      return ProductIsServer(productType);
    case ProductMatch::Other:
      return productType != kProductWorkstation && !ProductIsServer(productType);
    case ProductMatch::Any:
      return true;
  }
  // Reached only if p holds a value outside the enumerators; such a row then matches nothing.
  return false;
}

// VersionName is left alone, so the buffer stays attached and its text has to be reset separately.
void OsInfoFlagsClear(ORBAOsWin32OsInfo* info) {
  info->IsNt = 0;
  info->IsNt4 = 0;
  info->IsNt5 = 0;
  info->IsNt6 = 0;
  info->IsNt10 = 0;
  for (uint8_t& f : info->VersionFlags) {
    f = 0;
  }
}

// Static storage of the two version names, attached before any identification.
constexpr uint32_t kVersionNameSize = 200;
// The array is one byte longer than the size given to its StrBuf below; change the size only
// through kVersionNameSize so that both stay in step.
char gTrueNameStorage[kVersionNameSize + 1];
char gReportedNameStorage[kVersionNameSize + 1];
StrBuf gTrueName{kVersionNameSize, 0, gTrueNameStorage};
StrBuf gReportedName{kVersionNameSize, 0, gReportedNameStorage};

}  // namespace

ORBAOsWin32OsInfo ORBAOsWin32OsInfoTrue{0, 0, 0, 0, 0, {}, &gTrueName};
ORBAOsWin32OsInfo ORBAOsWin32OsInfoReported{0, 0, 0, 0, 0, {}, &gReportedName};
bool ORBAOsWin32IsWow64 = false;

// Fills one record from plain version numbers, without querying the system, so any combination can
// be passed in. VersionName may be null, in which case the flags are still set and no text is
// written. For major 5, minor 1, service pack 2, the XP row matches: IsNt, IsNt5 and
// VersionFlags[kORBAOsWinXP] become 1 and the name reads "Windows XP SP2".
void ORBAOsWin32OsviFill(ORBAOsWin32OsInfo* info, uint32_t productType, uint32_t servicePackMajor,
                         uint32_t major, uint32_t minor, uint32_t build) {
  OsInfoFlagsClear(info);
  StrBuf* name = info->VersionName;
  if (name != nullptr) {
    ORBAStrBufReset(name);
  }
  for (const OsVersionRow& row : kOsVersionRows) {
    // A row is skipped as soon as one criterion fails. Windows 7 with service pack 2 exceeds the
    // row's maximum of 1, so it ends up in the unknown rows although major, minor and product type
    // fit.
    if (row.Major != major || (row.Minor != kAny && row.Minor != minor) ||
        !ProductMatches(row.ProductType, productType) ||
        (row.ServicePackMax != kAny && servicePackMajor > row.ServicePackMax) || build < row.BuildLow ||
        build > row.BuildHigh) {
      continue;
    }
    info->IsNt = 1;
    info->IsNt4 = row.Gen == Generation::Nt4 ? 1 : 0;
    info->IsNt5 = row.Gen == Generation::Nt5 ? 1 : 0;
    info->IsNt6 = row.Gen == Generation::Nt6 ? 1 : 0;
    info->IsNt10 = row.Gen == Generation::Nt10 ? 1 : 0;
    if (row.Flag != kNoFlag) {
      info->VersionFlags[row.Flag] = 1;
    }
    if (name != nullptr) {
      ORBAStrBufCStrCat(name, row.Name);
      if (row.ServicePackSuffix && servicePackMajor > 0) {
        ORBAStrBufCStrCat(name, " SP");
        ORBAStrBufUDecCat(name, servicePackMajor);
      }
    }
    // Leaving here keeps a recognised version away from the error log and the "<Unexpected NT"
    // text below.
    return;
  }

  // From here on all flags stay 0, IsNt included, even when the major version is a known one; only
  // the log and the name tell what was found.
  for (const OsUnknownRow& row : kOsUnknownRows) {
    if ((row.Major != kAny && row.Major != major) || (row.Minor != kAny && row.Minor != minor) ||
        !ProductMatches(row.ProductType, productType)) {
      continue;
    }
    // Collects the values in the order the row's format prints them. For the 10.0 workstation row
    // that is service pack, then build, with the last two slots 0.
    uint32_t args[4] = {};
    for (int i = 0; i < 4; ++i) {
      switch (row.Args[i]) {
        case OsField::None: args[i] = 0; break;
        case OsField::Major: args[i] = major; break;
        case OsField::Minor: args[i] = minor; break;
        case OsField::Type: args[i] = productType; break;
        case OsField::ServicePack: args[i] = servicePackMajor; break;
        case OsField::Build: args[i] = build; break;
      }
    }
    // The format takes as many of the four as it names; printf ignores the rest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    ORBA_LOG(ORBA_LOG_ERROR, row.Format, "ORBAOsWin32OsviFill()", args[0], args[1], args[2], args[3]);
#pragma GCC diagnostic pop
    // Only the first matching row may log, because the general rows after it would match as well.
    break;
  }
  // The name carries all five numbers whichever row logged. Version 10.0, product type 1, service
  // pack 0, build 22000 lies above the last workstation range and gives "<Unexpected NT10.0, type
  // 1, SP 0, build 22000>".
  if (name != nullptr) {
    ORBAStrBufCStrCat(name, "<Unexpected NT");
    ORBAStrBufUDecCat(name, major);
    ORBAStrBufCharCat(name, '.');
    ORBAStrBufUDecCat(name, minor);
    ORBAStrBufCStrCat(name, ", type ");
    ORBAStrBufUDecCat(name, productType);
    ORBAStrBufCStrCat(name, ", SP ");
    ORBAStrBufUDecCat(name, servicePackMajor);
    ORBAStrBufCStrCat(name, ", build ");
    ORBAStrBufUDecCat(name, build);
    ORBAStrBufCharCat(name, '>');
  }
}

namespace {

constexpr uint32_t kPlatformNt = 2;
constexpr uint32_t kPlatformWin9x = 1;
constexpr const char* kNameUnexpected = "<Unexpected>";

// A failed step of a query through a system library, as the call it stands for.
void QueryFailedLog(const char* fn, SysSystemQueryStep step, int err, const char* callName) {
  switch (step) {
    case SysSystemQueryStep::Load:
      ORBA_LOG_FAILED(ORBA_LOG_ERROR, fn, err, "LoadLibraryA()");
      return;
    case SysSystemQueryStep::Lookup:
      ORBA_LOG_FAILED(ORBA_LOG_ERROR, fn, err, "GetProcAddress()");
      return;
    case SysSystemQueryStep::Call:
      ORBA_LOG_FAILED(ORBA_LOG_ERROR, fn, err, "%s", callName);
      return;
  }
}

// One record from a version the system gave, by its platform.
void OsInfoFromVersionFill(ORBAOsWin32OsInfo* info, const SysSystemVersion& v) {
  if (v.PlatformId == kPlatformNt) {
    ORBAOsWin32OsviFill(info, v.ProductType, v.ServicePackMajor, v.Major, v.Minor, v.Build);
  } else if (v.PlatformId == kPlatformWin9x) {
    ORBAStrBufCStrCpy(info->VersionName, "Windows 95/98/ME");
  } else {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Unknown PlatformId %u", "ORBAOsWin32OsVersionInfoFill()", v.PlatformId);
    ORBAStrBufCStrCpy(info->VersionName, kNameUnexpected);
  }
}

// PlatformId is not compared; the five numbers compared are exactly those the table lookup works
// from.
bool VersionsEqual(const SysSystemVersion& a, const SysSystemVersion& b) {
  return a.Major == b.Major && a.Minor == b.Minor && a.ProductType == b.ProductType &&
         a.ServicePackMajor == b.ServicePackMajor && a.Build == b.Build;
}

// Another system than Windows: the true record names it (its name, release and machine)
// and sets no Windows flag; the reported record stays empty, since nothing
// reports another version than the true one.
void OsNameFill() {
  SysSystemName system;
  int err = SysSystemNameGet(&system);
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, "ORBAOsWin32OsVersionInfoFill()", err, "uname()");
    ORBAStrBufCStrCpy(&gTrueName, kNameUnexpected);
    return;
  }
  // The parts are appended, so the caller must have reset gTrueName. A system name "Linux",
  // release "6.1.0" and machine "x86_64" give "Linux 6.1.0 x86_64".
  ORBAStrBufCStrCat(&gTrueName, system.SysName);
  ORBAStrBufCharCat(&gTrueName, ' ');
  ORBAStrBufCStrCat(&gTrueName, system.Release);
  ORBAStrBufCharCat(&gTrueName, ' ');
  ORBAStrBufCStrCat(&gTrueName, system.Machine);
}

}  // namespace

// Can be called again, since each run starts from cleared records. The records are rewritten in
// place without a lock and are briefly empty, so no other thread should read them meanwhile. An
// empty reported name afterwards means that no differing version was recorded; a failed query of
// the reported version leaves "<Unexpected>" there instead.
void ORBAOsWin32OsVersionInfoFill() {
  constexpr const char* kFn = "ORBAOsWin32OsVersionInfoFill()";
  ORBAOsWin32OsInfo* records[] = {&ORBAOsWin32OsInfoTrue, &ORBAOsWin32OsInfoReported};
  StrBuf* names[] = {&gTrueName, &gReportedName};
  for (int i = 0; i < 2; ++i) {
    OsInfoFlagsClear(records[i]);
    // Attaches the static buffers again, so a VersionName that was changed or set to null does not
    // affect the code below, which writes through it.
    records[i]->VersionName = names[i];
    ORBAStrBufReset(names[i]);
  }
  if (!SysSystemIsWindows()) {
    OsNameFill();
    return;
  }
  SysSystemVersion trueVersion{};
  SysSystemQueryStep step = SysSystemQueryStep::Load;
  int err = SysSystemVersionTrueGet(&trueVersion, &step);
  if (err != 0) {
    // The Call step is handled here because err is then not an error number that the failure log
    // could translate; the other two steps do carry one.
    if (step == SysSystemQueryStep::Call) {
      ORBA_LOG(ORBA_LOG_ERROR, "%s: RtlGetVersion() failed", kFn);  // an NTSTATUS, no error text
    } else {
      QueryFailedLog(kFn, step, err, "RtlGetVersion()");
    }
    ORBAStrBufCStrCpy(&gTrueName, kNameUnexpected);
    return;
  }
  OsInfoFromVersionFill(&ORBAOsWin32OsInfoTrue, trueVersion);
  // The reported version is compared only for an NT system; for any other platform the reported
  // record stays empty.
  if (trueVersion.PlatformId != kPlatformNt) {
    return;
  }
  // What the program is told may be older than the truth (compatibility settings).
  SysSystemVersion reported{};
  err = SysSystemVersionReportedGet(&reported);
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "GetVersionEx()");
    ORBAStrBufCStrCpy(&gReportedName, kNameUnexpected);
    return;
  }
  // Equal versions leave the reported record empty, so a filled one signals a difference. If the
  // truth is 10.0 and the program is told 6.2, the true record describes Windows 10 and the
  // reported one Windows 8 or its server counterpart.
  if (!VersionsEqual(reported, trueVersion)) {
    OsInfoFromVersionFill(&ORBAOsWin32OsInfoReported, reported);
  }
}

void ORBAOsWin32IsWow64Check() {
  bool isWow64 = false;
  SysSystemQueryStep step = SysSystemQueryStep::Load;
  const int err = SysSystemIsWow64Get(&isWow64, &step);
  if (err != 0) {
    QueryFailedLog("ORBAOsWin32IsWow64Check()", step, err, "IsWow64Process()");
  }
  // A failed query counts as not WOW64, whatever isWow64 holds by then, and also overwrites the
  // result of an earlier call.
  ORBAOsWin32IsWow64 = err == 0 && isWow64;
}
