// Serial_test.cpp -- the Windows serial service: DCB from line settings, the names it opens, the registry's port list, its port table.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SvcGuard.h"
#include "platform/sys/SysSerial.h"
#include "platform/win32/Win32Serial.h"

namespace {

using tarmo_test::SvcGuard;

// ---- DCB

struct DcbCase {
  const char* Name;
  SysSerialLineSettings Settings;
  // Rts, Cts, Dtr and Dsr hold what the DCB's bit fields must read, written with the Windows
  // constants, so the expectation is not derived from the kSysSerial values put in.
  DWORD Rts;
  DWORD Cts;
  DWORD Dtr;
  // Compared with two fields of the DCB, fOutxDsrFlow and fDsrSensitivity: a case cannot ask for
  // one of them without the other.
  DWORD Dsr;
};

TEST(Win32SerialDcb, FollowsTheLineSettingsAndLeavesEveryOtherFeatureOff) {
  // The settings use the Windows numbering for parity and stop bits, and both are expected in the
  // DCB unchanged: "7o2" is ByteSize 7, Parity 1 (odd), StopBits 2 (two), while the 0 in "8e1"
  // means one stop bit. 250000 has no CBR_ constant, so a build that looked rates up in a table
  // would fail on it.
  const DcbCase cases[] = {
      {"9600 8n1, RTS and DTR on", {9600, 8, 0, 0, kSysSerialRtsEnable, 0, kSysSerialDtrEnable, 0, 0},
       RTS_CONTROL_ENABLE, 0, DTR_CONTROL_ENABLE, 0},
      {"19200 7o2, both off", {19200, 7, 1, 2, kSysSerialRtsDisable, 0, kSysSerialDtrDisable, 0, 0},
       RTS_CONTROL_DISABLE, 0, DTR_CONTROL_DISABLE, 0},
      {"115200 8e1, RTS toggle, CTS and DSR flow", {115200, 8, 2, 0, kSysSerialRtsToggle, 1, kSysSerialDtrEnable, 1, 1},
       RTS_CONTROL_TOGGLE, 1, DTR_CONTROL_ENABLE, 1},
      {"a rate without a constant", {250000, 8, 0, 0, kSysSerialRtsEnable, 0, kSysSerialDtrEnable, 0, 0},
       RTS_CONTROL_ENABLE, 0, DTR_CONTROL_ENABLE, 0},
  };
  for (const DcbCase& c : cases) {
    SCOPED_TRACE(c.Name);
    DCB d;
    // A field the build forgot would show the pattern: XonLim, for one, would read 0xA5A5 and not
    // 0.
    std::memset(&d, 0xA5, sizeof d);  // nothing of what was there may remain
    Win32SerialDcbBuild(&c.Settings, &d);
    // The size of a DCB on Windows; the system takes the structure's version from this field, so
    // it has to be filled in before the block is used.
    EXPECT_EQ(d.DCBlength, 28u);
    EXPECT_EQ(d.BaudRate, c.Settings.BaudRate);
    EXPECT_EQ(d.ByteSize, c.Settings.ByteSize);
    EXPECT_EQ(d.Parity, c.Settings.Parity);
    EXPECT_EQ(d.StopBits, c.Settings.StopBits);
    EXPECT_EQ(d.fRtsControl, c.Rts);
    EXPECT_EQ(d.fOutxCtsFlow, c.Cts);
    EXPECT_EQ(d.fDtrControl, c.Dtr);
    EXPECT_EQ(d.fOutxDsrFlow, c.Dsr);
    // With DSR sensitivity on, the driver throws away bytes received while DSR is low, so it may
    // be on only where DSR flow was asked for.
    EXPECT_EQ(d.fDsrSensitivity, c.Dsr);
    // Windows supports binary mode only, which is why this bit is 1 whatever the settings say.
    EXPECT_EQ(d.fBinary, 1u);
    // No parity check, no XON/XOFF flow, no abort on errors, no error or event characters.
    EXPECT_EQ(d.fParity, 0u);
    EXPECT_EQ(d.fOutX, 0u);
    EXPECT_EQ(d.fInX, 0u);
    EXPECT_EQ(d.fErrorChar, 0u);
    EXPECT_EQ(d.fNull, 0u);
    EXPECT_EQ(d.fAbortOnError, 0u);
    EXPECT_EQ(d.fTXContinueOnXoff, 0u);
    EXPECT_EQ(d.XonLim, 0u);
    EXPECT_EQ(d.XoffLim, 0u);
    // Distinct, or the driver refuses the whole block.
    EXPECT_EQ(d.XonChar, 0x11);
    EXPECT_EQ(d.XoffChar, 0x13);
    EXPECT_EQ(d.ErrorChar, 0);
    EXPECT_EQ(d.EofChar, 0);
    EXPECT_EQ(d.EvtChar, 0);
  }
}

// ---- The names a line may have

TEST(Win32SerialNames, OnlyListedNamesAndPlainComPortsAreOpenedNeverAPath) {
  struct Case {
    const char* Name;
    // Whether the port list is taken to hold the name. It is passed in as an argument, so these
    // cases need no registry key.
    bool Listed;
    int Result;
  };
  // Two refusals are told apart. A name that is neither listed nor COM with a plain number gives
  // ERROR_FILE_NOT_FOUND; COM0, the leading zero of COM05 and the four digits of COM1000 count as
  // no plain number. An empty name, or one with a slash, backslash, colon, tab or "..", gives
  // ERROR_INVALID_NAME, and being listed does not help it: "COM5:" is refused although Listed is
  // true.
  const Case cases[] = {
      {"COM5", false, 0},
      {"com12", false, 0},
      {"COM256", false, 0},
      {"CNCA0", true, 0},  // a virtual port its driver names itself
      {"CNCA0", false, ERROR_FILE_NOT_FOUND},
      {"COM0", false, ERROR_FILE_NOT_FOUND},
      {"COM05", false, ERROR_FILE_NOT_FOUND},
      {"COM1000", false, ERROR_FILE_NOT_FOUND},
      {"COM", false, ERROR_FILE_NOT_FOUND},
      {"COM5 ", false, ERROR_FILE_NOT_FOUND},
      {"NUL", false, ERROR_FILE_NOT_FOUND},
      {"PhysicalDrive0", false, ERROR_FILE_NOT_FOUND},
      {"", true, ERROR_INVALID_NAME},
      {"COM5\\..\\PhysicalDrive0", false, ERROR_INVALID_NAME},
      {"COM5/../PhysicalDrive0", false, ERROR_INVALID_NAME},
      {"GLOBALROOT\\Device\\Harddisk0", true, ERROR_INVALID_NAME},
      {"..", true, ERROR_INVALID_NAME},
      {"C:", true, ERROR_INVALID_NAME},
      {"COM5:", true, ERROR_INVALID_NAME},
      {"COM5\t", true, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    // The quotes make the empty name and the trailing space of "COM5 " visible in a failure
    // message.
    SCOPED_TRACE(std::string("\"") + c.Name + "\" listed " + (c.Listed ? "yes" : "no"));
    EXPECT_EQ(Win32SerialNameCheck(c.Name, c.Listed), c.Result);
  }
}

// ---- Line errors

TEST(Win32SerialCounters, EachReportedErrorCountsOnceAndOthersNotAtAll) {
  SysSerialCounters c{};
  Win32SerialCountersAdd(&c, CE_FRAME | CE_BREAK);
  Win32SerialCountersAdd(&c, CE_FRAME | CE_RXPARITY | CE_OVERRUN | CE_RXOVER);
  // Neither of these two is a reception error, so this call must leave the five counters as they
  // are.
  Win32SerialCountersAdd(&c, CE_MODE | CE_TXFULL);
  // Two, because CE_FRAME was set in two calls; the flags sharing a call with it are counted
  // separately.
  EXPECT_EQ(c.Frame, 2u);
  EXPECT_EQ(c.Brk, 1u);
  EXPECT_EQ(c.Parity, 1u);
  EXPECT_EQ(c.Overrun, 1u);
  // CE_RXOVER, the overflow of the driver's input buffer, has a counter apart from CE_OVERRUN,
  // which goes to Overrun.
  EXPECT_EQ(c.BufOverrun, 1u);
}

// ---- The registry's port list

std::vector<std::string> Scan(const char* key, int* err) {
  // The callback captures nothing and reaches this vector through the context pointer. It copies
  // each name into a std::string at once, so the scan's own buffer may change after the call.
  std::vector<std::string> names;
  *err = kSysSerialSvcDefault.PortsScan(
      key, [](const char* name, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(name); },
      &names);
  return names;
}

// Wine's ntdll exports this function and that of Windows does not. The address is only compared
// with null, never called.
bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

// A list key of the test's own, with values in the order the drivers' device
// names give (not the order of the port names).
class Win32SerialList : public ::testing::Test {
 protected:
  // The process id in the key's name keeps test programs running side by side apart. Creating a
  // key under HKEY_LOCAL_MACHINE needs the right to write there; without it the assertion fails
  // and the test body does not run.
  void SetUp() override {
    std::snprintf(key_, sizeof key_, "Software\\TarmoSerialTest-%lu", GetCurrentProcessId());
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const std::pair<const char*, const char*> ports[] = {
        {"\\Device\\Serial0", "COM1"}, {"\\Device\\Serial1", "COM2"}, {"\\Device\\Serial10", "COM11"},
        {"\\Device\\VCP0", "CNCA0"},   {"\\Device\\Empty", ""},
    };
    for (const auto& [value, port] : ports) {
      // The size of a REG_SZ value includes the terminating null, hence the + 1: "COM1" is stored
      // as 5 bytes.
      ASSERT_EQ(RegSetValueExA(k, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(port),
                               static_cast<DWORD>(std::strlen(port) + 1)),
                ERROR_SUCCESS);
    }
    const DWORD number = 3;
    // A value of another type than string. With it and the empty port name the key holds six
    // values, of which a scan may report four.
    ASSERT_EQ(RegSetValueExA(k, "NotAPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // RegDeleteKeyA removes a key with its values but refuses one that has subkeys, so a test must
  // not leave a subkey below key_.
  void TearDown() override { RegDeleteKeyA(HKEY_LOCAL_MACHINE, key_); }

  char key_[64] = {};
};

TEST_F(Win32SerialList, NamesComeInAscendingOrderWithoutValuesThatNameNoPort) {
  int err = -1;
  const std::vector<std::string> names = Scan(key_, &err);
  EXPECT_EQ(err, 0);
  // Ascending means by character, not by port number: COM11 comes before COM2 because '1' is less
  // than '2'.
  EXPECT_EQ(names, (std::vector<std::string>{"CNCA0", "COM1", "COM11", "COM2"}));
}

TEST_F(Win32SerialList, MissingKeyIsReportedWithNothingListed) {
  // Starts at 0, so a scan that reported nothing would fail the check of the code below.
  int err = 0;
  const std::string missing = std::string(key_) + "\\Missing";
  EXPECT_TRUE(Scan(missing.c_str(), &err).empty());
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32SerialList, LineCheckLetsThroughListedNamesAndComPortsOnly) {
  SvcGuard<SysSerialRoots> roots{gSysSerialRoots};
  // LineCheck has no parameter for the key, so the list it consults is chosen through this global.
  // The pointer leads into the fixture and must not be used after the test.
  gSysSerialRoots.ClassDir = key_;
  struct Case {
    const char* Path;
    int Result;
    // Separates a path that is unacceptable from a port that is merely absent: CNCB0 fails with
    // ERROR_FILE_NOT_FOUND, yet its refusal stays None.
    SysSerialRefusal Refusal;
  };
  const Case cases[] = {
      {"\\\\.\\CNCA0", 0, SysSerialRefusal::None},
      {"\\\\.\\cnca0", 0, SysSerialRefusal::None},
      {"\\\\.\\CNCB0", ERROR_FILE_NOT_FOUND, SysSerialRefusal::None},
      {"\\\\.\\COM7", 0, SysSerialRefusal::None},
      {"\\\\.\\COM7\\..\\PhysicalDrive0", ERROR_INVALID_NAME, SysSerialRefusal::BadName},
      {"\\\\?\\COM7", ERROR_ACCESS_DENIED, SysSerialRefusal::BadName},
      {"/dev/ttyS0", ERROR_ACCESS_DENIED, SysSerialRefusal::BadName},
      {"COM7", ERROR_ACCESS_DENIED, SysSerialRefusal::BadName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    SysSerialChecked checked{};
    EXPECT_EQ(kSysSerialSvcDefault.LineCheck(c.Path, &checked), c.Result);
    EXPECT_EQ(checked.Refusal, c.Refusal);
    // What passes is opened by the name it was checked by.
    EXPECT_EQ(std::string(checked.Path), c.Result == 0 ? std::string(c.Path) : std::string());
  }
}

TEST(Win32SerialSystemList, IsInAscendingOrder) {
  int err = -1;
  const std::vector<std::string> names = Scan(kSysSerialClassDir, &err);
  // A machine that has no serial port may lack the key altogether; that is accepted, but only with
  // an empty list.
  EXPECT_TRUE(err == 0 || (err == ERROR_FILE_NOT_FOUND && names.empty())) << err;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  if (UnderWine()) {
    // The test prefix maps COM2..COM16; the registry lists them by device name.
    EXPECT_NE(std::find(names.begin(), names.end(), "COM2"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "COM16"), names.end());
  }
}

// ---- The port table

// A check's result naming path, as Open takes it.
SysSerialChecked Checked(const char* path) {
  // Fills the result by hand without LineCheck, so Open can be given paths that the check would
  // refuse, such as NUL or a file.
  SysSerialChecked c{};
  std::snprintf(c.Path, sizeof c.Path, "%s", path);
  return c;
}

TEST(Win32SerialPorts, APortHeldIsRefusedAndAClosedDescriptorIsStale) {
  const SysSerialOps& ops = kSysSerialSvcDefault;
  // NUL exists on every Windows and needs no serial hardware. The system lets it be opened many
  // times at once, so the refusals below come from the port table.
  SysSerialChecked nul = Checked("\\\\.\\NUL");
  SysSerialChecked nulLower = Checked("\\\\.\\nul");
  int fd = -1;
  ASSERT_EQ(ops.Open(&nul, &fd), 0);
  EXPECT_GE(fd, 0);
  int other = -1;
  EXPECT_EQ(ops.Open(&nul, &other), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ops.Open(&nulLower, &other), ERROR_ACCESS_DENIED);
  // A refused Open leaves the caller's descriptor untouched.
  EXPECT_EQ(other, -1);
  EXPECT_NE(ops.WaitHandle(fd), kSysWaitNoHandle);
  EXPECT_EQ(ops.Close(fd), 0);

  uint32_t queued = 0;
  EXPECT_EQ(ops.Close(fd), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ops.InputQueued(fd, &queued), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ops.WaitHandle(fd), kSysWaitNoHandle);
  int again = -1;
  ASSERT_EQ(ops.Open(&nul, &again), 0);
  // The number just closed is not handed out again at once, so a caller still holding the old one
  // does not reach the new port.
  EXPECT_NE(again, fd);
  EXPECT_EQ(ops.Close(again), 0);
}

TEST(Win32SerialPorts, AFileIsNoLine) {
  char dir[MAX_PATH];
  char path[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
  // With 0 as its number the function also creates the file, so Open finds something there and
  // must refuse it for its kind, not for its absence.
  ASSERT_NE(GetTempFileNameA(dir, "tsl", 0, path), 0u);
  int fd = -1;
  SysSerialChecked file = Checked(path);
  EXPECT_EQ(kSysSerialSvcDefault.Open(&file, &fd), kSysSerialErrNoTty);
  EXPECT_EQ(fd, -1);
  DeleteFileA(path);
}

}  // namespace
