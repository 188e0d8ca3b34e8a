// SerialPort_test.cpp -- serial port driver: timing, settings, start/shutdown, port list, receive.
#include "media/serial/SerialPort.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "SerialFakeDevice.h"
#include "SvcGuard.h"
#include "platform/StrBuf.h"
#include "platform/posix/PosixSerial.h"
#include "platform/sys/SysTime.h"

using tarmo_test::LogCaptureTest;
using tarmo_test::SerialFake;

namespace {

// Builds the error text that the driver is expected to append to a log message, through the
// formatter call instead of a fixed string, so tests can compare whole messages. The std::string
// return value is made from the buffer's text before the local b is destroyed.
std::string ErrText(int err) {
  StrBufN<80> b;
  return ORBAStrBufPlatformErrorCStr(&b.Buf, err);
}

// ---------------------------------------------------------------- timing

struct TimingCase {
  uint32_t Baud;
  uint8_t DataBits;
  uint8_t Parity;
  uint8_t Stop;
  // Start bit, data bits, an optional parity bit and stop bits together. 8 data bits with even
  // parity and one stop bit give 1 + 8 + 1 + 1 = 11; 6 data bits without parity give 1 + 6 + 0 + 1
  // = 8.
  uint8_t BitsPerChar;
  // Microseconds for one character, rounded down: 10 bits at 1200 baud are 10000000 / 1200 = 8333.
  uint32_t CharTime;
  // Milliseconds of silence that count as idle: ten character times, rounded down, but at least 1.
  // 8333 us gives 83, while 86 us gives 0 and is raised to 1.
  uint32_t Timeout;
  // Milliseconds to wait for an event, which is the time-out capped at 10: 83 becomes 10, 8 stays
  // 8.
  uint32_t EventWait;
};

// Checks the whole chain from line settings to bits, character time, idle time-out and event wait.
// The rows cover the rounding, the lower limit of 1 ms, the cap of 10 ms and a data bit count the
// calculation replaces.
TEST(ORBAOsWin32SerialTiming, TableOfLines) {
  const TimingCase cases[] = {
      {1200, 8, kORBASerialParityNone, kORBASerialStopOne, 10, 8333, 83, 10},
      {9600, 8, kORBASerialParityEven, kORBASerialStopOne, 11, 1145, 11, 10},
      {19200, 8, kORBASerialParityOdd, kORBASerialStopOne, 11, 572, 5, 5},
      {115200, 8, kORBASerialParityNone, kORBASerialStopOne, 10, 86, 1, 1},
      {9600, 8, kORBASerialParityNone, kORBASerialStopOne, 10, 1041, 10, 10},
      {9600, 7, kORBASerialParityOdd, kORBASerialStopTwo, 11, 1145, 11, 10},
      {9600, 5, kORBASerialParityNone, kORBASerialStopOne, 10, 1041, 10, 10},  // 5 counts as 8
      {9600, 6, kORBASerialParityNone, kORBASerialStopOne, 8, 833, 8, 8},
      {1000000, 8, kORBASerialParityNone, kORBASerialStopOne, 10, 10, 1, 1},
  };
  for (const TimingCase& c : cases) {
    // Both records start zeroed for each row, so a value the calculation fails to write shows as 0
    // and not as the result of the row before.
    ORBAOsCommSerialTiming t{};
    ORBAOsCommLineIdleDetect idle{};
    ORBAOsCommSerialTimingNLineIdleDetectCalc(&t, &idle, c.Baud, c.DataBits, c.Parity, c.Stop);
    SCOPED_TRACE(std::to_string(c.Baud) + " baud, " + std::to_string(c.DataBits) + " data bits");
    EXPECT_EQ(t.BitsPerChar, c.BitsPerChar);
    EXPECT_EQ(t.CharTimeInUSec, c.CharTime);
    EXPECT_EQ(idle.Profile.TimeoutInMSec, c.Timeout);
    EXPECT_EQ(idle.Profile.EventWaitTimeoutInMSec, c.EventWait);
  }
}

// Baud 0 is calculated as if it were 1: 10 bits take 10000000 us, ten characters take 100000 ms,
// and the event wait still stops at its cap of 10 ms. Parity and stop code 0 mean no parity and
// one stop bit.
TEST(ORBAOsWin32SerialTiming, BaudZeroDoesNotDivideByZero) {
  ORBAOsCommSerialTiming t{};
  ORBAOsCommLineIdleDetect idle{};
  ORBAOsCommSerialTimingNLineIdleDetectCalc(&t, &idle, 0, 8, 0, 0);
  EXPECT_EQ(t.CharTimeInUSec, 10000000u);
  EXPECT_EQ(idle.Profile.TimeoutInMSec, 100000u);
  EXPECT_EQ(idle.Profile.EventWaitTimeoutInMSec, 10u);
}

// ---------------------------------------------------------------- initialisation

class SerialInitTest : public LogCaptureTest {};

// Checks what a plain init leaves in the record before a line is opened: the name, an invalid
// handle, default modes and the settings block that a later start applies. Init touches no device
// here, so no fake is installed.
TEST_F(SerialInitTest, StandardInitSetsRecordAndSettings) {
  SerialPort port{};
  ASSERT_EQ(ORBAOsCommSerialInit(&port, "/dev/ttyS0", 9600, 8, kORBASerialParityNone, kORBASerialStopOne), 0);
  EXPECT_EQ(port.Shared.Class, ORBAOsCommPortClass_Serial);
  EXPECT_STREQ(port.Shared.ClassName, "/dev/ttyS0");
  EXPECT_EQ(port.Handle, kORBASerialHandleInvalid);
  // The mode word holds one code per hex digit. 0x101 has a 1 in the lowest digit, RTS, and a 1 in
  // the third, DTR, which is why both outputs are expected enabled below while CTS and DSR flow
  // control stay 0.
  EXPECT_EQ(port.Modes, 0x101u);
  EXPECT_TRUE(port.CallTimeoutWarn);
  EXPECT_FALSE(port.LineIdleDetect.Profile.Enabled);
  // Init already sets the reference time for idle detection, so a line on which nothing has
  // arrived yet still has a moment to measure from.
  EXPECT_TRUE(port.LineIdleDetect.LastCharTime.IsSet);
  EXPECT_EQ(port.Dcb.BaudRate, 9600u);
  EXPECT_EQ(port.Dcb.ByteSize, 8);
  EXPECT_EQ(port.Dcb.RtsControl, kSysSerialRtsEnable);
  EXPECT_EQ(port.Dcb.DtrControl, kSysSerialDtrEnable);
  EXPECT_EQ(port.Dcb.OutxCtsFlow, 0);
  EXPECT_EQ(port.Dcb.OutxDsrFlow, 0);
  EXPECT_EQ(port.Timing.BitsPerChar, 10);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(ORBAOsCommSerialDestruct(&port), 0);
  // Destruct clears the class, so the record no longer counts as an initialised serial port.
  EXPECT_EQ(port.Shared.Class, 0u);
}

struct ModeCase {
  // One code per hex digit, from the lowest: RTS, CTS, DTR, DSR, DCD, RI. In 0x900 the third digit
  // is 9, which is why the message names DTRMode.
  uint32_t Modes;
  uint8_t Parity;
  uint8_t Stop;
  // The error messages expected, in the order in which init checks the codes; empty when each code
  // is accepted.
  std::vector<std::string> Messages;
  // What must end up in the settings block after a bad code has been replaced by its fallback.
  uint8_t Rts, Cts, Dtr, Dsr, DcbParity, DcbStop;
};

// A bad code is reported but does not fail the init: the call returns 0 and a fallback goes into
// the settings. A bad RTS or DTR code falls back to enabled, a bad CTS or DSR code to no flow
// control, parity code 3 to 2 and stop code 1 to 0.
TEST_F(SerialInitTest, ModeWordAndCodeChecks) {
  const std::string fn = "ORBAOsCommWin32SerialInitEx(): ";
  const ModeCase cases[] = {
      {0x20, 0, 0, {fn + "Bad CTSMode code 2"}, kSysSerialRtsDisable, 0, kSysSerialDtrDisable, 0, 0, 0},
      {0x2, 0, 0, {}, kSysSerialRtsToggle, 0, kSysSerialDtrDisable, 0, 0, 0},
      {0x1111, 0, 0, {}, kSysSerialRtsEnable, 1, kSysSerialDtrEnable, 1, 0, 0},
      {0x5, 0, 0, {fn + "Bad RTSMode code 5"}, kSysSerialRtsEnable, 0, kSysSerialDtrDisable, 0, 0, 0},
      {0x900, 0, 0, {fn + "Bad DTRMode code 9"}, kSysSerialRtsDisable, 0, kSysSerialDtrEnable, 0, 0, 0},
      {0xF000, 0, 0, {fn + "Bad DSRMode code 15"}, kSysSerialRtsDisable, 0, kSysSerialDtrDisable, 0, 0, 0},
      {0x110101, 0, 0, {fn + "Bad DCDMode code 1", fn + "Bad RIMode code 1"}, kSysSerialRtsEnable, 0,
       kSysSerialDtrEnable, 0, 0, 0},
      {0x101, 3, 0, {fn + "Bad parity code 3"}, kSysSerialRtsEnable, 0, kSysSerialDtrEnable, 0, 2, 0},
      {0x101, 0, 1, {fn + "Bad stopbits code 1"}, kSysSerialRtsEnable, 0, kSysSerialDtrEnable, 0, 0, 0},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE("modes 0x" + std::to_string(c.Modes));
    LogClear();
    SerialPort port{};
    ASSERT_EQ(ORBAOsCommWin32SerialInitEx(&port, "/dev/ttyS1", 9600, 8, c.Parity, c.Stop, c.Modes), 0);
    std::vector<std::string> errors;
    for (const auto& l : Lines()) {
      EXPECT_EQ(l.Label, "*ERROR*");
      EXPECT_EQ(l.Module, "ORBAOsWin32Serial");
      errors.push_back(l.Message);
    }
    // Comparing the full list checks order and number too, so an extra message fails the row just
    // as a missing one does. The row 0x110101 needs both its messages, DCD before RI.
    EXPECT_EQ(errors, c.Messages);
    EXPECT_EQ(port.Dcb.RtsControl, c.Rts);
    EXPECT_EQ(port.Dcb.OutxCtsFlow, c.Cts);
    EXPECT_EQ(port.Dcb.DtrControl, c.Dtr);
    EXPECT_EQ(port.Dcb.OutxDsrFlow, c.Dsr);
    // There is no column of its own for this setting: it has to follow the DSR flow control, on in
    // the row 0x1111 and off in the others.
    EXPECT_EQ(port.Dcb.DsrSensitivity, c.Dsr);
    EXPECT_EQ(port.Dcb.Parity, c.DcbParity);
    EXPECT_EQ(port.Dcb.StopBits, c.DcbStop);
    EXPECT_EQ(port.ParityCode, c.Parity);  // the record keeps what it was given
  }
}

// ---------------------------------------------------------------- line settings as termios flags

TEST(PosixSerialFlags, ControlFlagsOfTheLineSettings) {
  // Pairs a settings block with the exact termios control flags it must turn into. The comparison
  // is for equality, so a flag too many fails a row as well.
  struct FlagCase {
    SysSerialLineSettings Settings;
    tcflag_t Flags;
  };
  // Expected in each row: CREAD turns the receiver on and CLOCAL makes the terminal driver ignore
  // the modem control lines, so a device without a carrier signal can still be used.
  const tcflag_t base = CREAD | CLOCAL;
  const FlagCase cases[] = {
      {{9600, 8, 0, 0, 1, 0, 1, 0, 0}, base | CS8 | B9600},
      {{9600, 7, 2, 0, 1, 0, 1, 0, 0}, base | CS7 | PARENB | B9600},
      {{19200, 7, 1, 2, 1, 0, 1, 0, 0}, base | CS7 | PARENB | PARODD | CSTOPB | B19200},
      {{115200, 5, 0, 0, 1, 0, 1, 0, 0}, base | CS5 | B115200},
      {{1200, 6, 0, 0, 1, 1, 1, 0, 0}, base | CS6 | CRTSCTS | B1200},
      {{250000, 8, 0, 0, 1, 0, 1, 0, 0}, base | CS8 | BOTHER},
      {{1000000, 8, 0, 0, 1, 0, 1, 0, 0}, base | CS8 | B1000000},
      {{31250, 9, 0, 0, 1, 0, 1, 0, 0}, base | CS8 | BOTHER},  // no 9 data bits: 8
  };
  // Parity 2 gives PARENB alone, which is even, and parity 1 adds PARODD. A rate with a termios
  // constant uses it, as 1000000 does with B1000000; 250000 has none and gives BOTHER, where the
  // rate itself has to be passed separately.
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.Settings.BaudRate);
    EXPECT_EQ(PosixSerialControlFlagsBuild(&c.Settings), c.Flags);
  }
}

// ---------------------------------------------------------------- start and shutdown on the fake device

class SerialFakeTest : public LogCaptureTest {
 protected:
  // Puts the fake device in place before the port is initialised, so each later start, receive and
  // shutdown of the fixture runs against it and no real line is touched.
  void SetUp() override {
    LogCaptureTest::SetUp();
    tarmo_test::SerialFakeInstall();
    ASSERT_EQ(ORBAOsCommSerialInit(&Port, "/dev/ttyFAKE0", 9600, 8, kORBASerialParityNone, kORBASerialStopOne), 0);
    // Init switches this warning on. It depends on the real time between two receives, so a slow
    // test machine could add log lines; the tests that are about it switch it on again.
    Port.CallTimeoutWarn = false;
  }
  SerialFake& Fake() { return SerialFake::Get(); }
  // Opens the port and then drops the log lines of the start, so a test that checks the log
  // afterwards sees only what its own receives and shutdown wrote.
  void Start() {
    ASSERT_EQ(ORBAOsCommSerialStart(&Port), 0);
    LogClear();
  }
  // One receive of Port into Words, Count and Time. Time is cleared first, so
  // it shows only what the receive wrote; Count keeps what the test put there.
  StatusCode RecvRaw(uint32_t wanted = 240) {
    Time = ORBATimComb{};
    return ORBAOsCommWin32SerialRecvRaw(&Port, Words, &Count, &Time, wanted);
  }
  // Unlike RecvRaw, this goes through the port's own buffer: a batch larger than wanted is kept
  // and handed out over several calls.
  StatusCode Recv(uint32_t wanted = 280) {
    Time = ORBATimComb{};
    return ORBAOsCommWin32SerialRecv(&Port, Words, &Count, &Time, wanted);
  }
  // As a member it is built before SetUp installs the fake and lives until the fixture is
  // destroyed, so it spans the whole time the service table is replaced.
  tarmo_test::SerialSvcGuard serialSvc_;
  SerialPort Port{};
  // Larger than a batch of 240 on purpose: one test asks RecvRaw for 400 words, and the array must
  // have room for what it asks for.
  uint32_t Words[400] = {};
  uint32_t Count = 0;
  ORBATimComb Time{};
};

// Follows one port through a normal start and shutdown: the path and settings that reach the
// device, the two log lines, and the saved settings going back before the descriptor is given up.
TEST_F(SerialFakeTest, StartAppliesSettingsAndLogsThem) {
  ASSERT_EQ(ORBAOsCommSerialStart(&Port), 0);
  EXPECT_EQ(Port.Handle, tarmo_test::kSerialFakeFd);
  ASSERT_EQ(Fake().Opened.size(), 1u);
  EXPECT_EQ(Fake().Opened[0], "/dev/ttyFAKE0");
  EXPECT_EQ(Fake().Applied.BaudRate, 9600u);
  EXPECT_EQ(Fake().Applied.ByteSize, 8);
  EXPECT_EQ(Fake().Applied.Parity, 0);
  EXPECT_EQ(Fake().Applied.RtsControl, kSysSerialRtsEnable);
  EXPECT_EQ(Fake().Applied.DtrControl, kSysSerialDtrEnable);
  // In ms: ten characters at 9600 baud with 10 bits each, 10 * 1041 us, rounded down.
  EXPECT_EQ(Port.LineIdleDetect.IdleTimeout, 10);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Label, "SUCC   ");
  EXPECT_EQ(lines[0].Message,
            "ORBAOsCommWin32SerialStartEx(): Port \"/dev/ttyFAKE0\" opened with \"baud=9600 data=8 parity=N stop=1\",");
  EXPECT_EQ(lines[1].Message, "ORBAOsCommWin32SerialStartEx(): LineIdleDetect.Profile.Enabled=false");

  LogClear();
  ASSERT_EQ(ORBAOsCommSerialShutdown(&Port), 0);
  EXPECT_EQ(Port.Handle, kORBASerialHandleInvalid);
  EXPECT_EQ(Fake().Restores, 1);
  // Shutdown must hand back the very bytes read at the start, not a settings block rebuilt from
  // the port's fields, so they are compared raw.
  EXPECT_EQ(std::memcmp(Fake().RestoredWith.Opaque, Fake().Saved.Opaque, sizeof Fake().Saved.Opaque), 0);
  EXPECT_EQ(Fake().Closes, 1);
  EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsCommSerialShutdown(): Port \"/dev/ttyFAKE0\" closed"});
}

// Uses the letters and digits the other start test leaves out: O for odd parity and stop=2. With
// the idle profile enabled the second line also gives its times: 11 bits at 19200 baud take 572
// us, ten of them 5 ms, which is below the cap and so is the wait as well.
TEST_F(SerialFakeTest, SettingsTextAndEnabledProfile) {
  SerialPort p{};
  ASSERT_EQ(ORBAOsCommSerialInit(&p, "/dev/ttyFAKE1", 19200, 7, kORBASerialParityOdd, kORBASerialStopTwo), 0);
  p.LineIdleDetect.Profile.Enabled = true;
  ASSERT_EQ(ORBAOsCommSerialStart(&p), 0);
  const auto m = Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "ORBAOsCommWin32SerialStartEx(): Port \"/dev/ttyFAKE1\" opened with \"baud=19200 data=7 parity=O stop=2\",");
  EXPECT_EQ(m[1],
            "ORBAOsCommWin32SerialStartEx(): LineIdleDetect.Profile.Enabled=true, .TimeoutInMSec=5, "
            ".EventWaitTimeoutInMSec=5");
  (void)ORBAOsCommSerialShutdown(&p);
}

struct StartFailCase {
  const char* Name;
  // Which error field of the fake to set, as a pointer to member, so one loop can make a different
  // step fail in each row.
  int SerialFake::*Field;
  int Err;
  // The call name expected in the message. The log uses Windows API names for the steps, so a
  // failed open reads CreateFile.
  const char* Call;
  StatusCode Result;
  // How often the descriptor must be closed: 0 if the open itself failed, 1 for a later step,
  // otherwise the start would leak it.
  int Closes;
  // 1 only when the old settings had been read before the failure; without them there is nothing
  // to put back.
  int Restores;
};

// Makes each step of the start fail in turn and checks that exactly the steps already done are
// undone. In all three rows the handle is invalid afterwards, the error number is stored in the
// port and one error line is logged.
TEST_F(SerialFakeTest, StartFailuresCloseAndReport) {
  const StartFailCase cases[] = {
      {"open", &SerialFake::OpenErr, ENOENT, "CreateFile", ORBA_ST_OS_ERROR, 0, 0},
      {"get settings", &SerialFake::SettingsGetErr, EIO, "GetCommState", ORBA_ST_OS_ERROR, 1, 0},
      {"apply settings", &SerialFake::ApplyErr, EINVAL, "SetCommState", ORBA_ST_OS_ERROR, 1, 1},
  };
  for (const StartFailCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh fake per row sets the counts of closes and restores back to 0; otherwise the
    // successful start and shutdown at the end of a row would add to the next one.
    tarmo_test::SerialFakeInstall();
    LogClear();
    Fake().*(c.Field) = c.Err;
    EXPECT_EQ(ORBAOsCommSerialStart(&Port), c.Result);
    EXPECT_EQ(Port.Handle, kORBASerialHandleInvalid);
    EXPECT_EQ(Port.LastError, static_cast<uint32_t>(c.Err));
    EXPECT_EQ(Fake().Closes, c.Closes);
    EXPECT_EQ(Fake().Restores, c.Restores);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Label, "*ERROR*");
    EXPECT_EQ(lines[0].Message, std::string("ORBAOsCommWin32SerialStartEx(): ") + c.Call +
                                    "() for \"/dev/ttyFAKE0\" failed; " + ErrText(c.Err));
    // The record stays initialised: a later start works.
    Fake().*(c.Field) = 0;
    EXPECT_EQ(ORBAOsCommSerialStart(&Port), 0);
    EXPECT_EQ(ORBAOsCommSerialShutdown(&Port), 0);
  }
}

// Emptying the old input is the one step of the start that may fail without ending it: the error
// is logged, yet the port is open and usable afterwards.
TEST_F(SerialFakeTest, PurgeFailureIsReportedAndStartGoesOn) {
  Fake().FlushErr = EIO;
  ASSERT_EQ(ORBAOsCommSerialStart(&Port), 0);
  EXPECT_EQ(CountMessage("ORBAOsCommWin32SerialStartEx(): PurgeComm() for \"/dev/ttyFAKE0\" failed; " + ErrText(EIO),
                         "*ERROR*"),
            1u);
  EXPECT_EQ(Port.Handle, tarmo_test::kSerialFakeFd);
  (void)ORBAOsCommSerialShutdown(&Port);
}

// The refusal comes after the line has been opened and its settings saved, so the start has to
// undo both: one restore and one close, with the handle left invalid.
TEST_F(SerialFakeTest, NonOverlappedIsRefused) {
  EXPECT_EQ(ORBAOsCommWin32SerialStartEx(&Port, kORBASerialStartNonOverlapped), ORBA_ST_NOT_SUPPORTED);
  EXPECT_EQ(CountMessage("ORBAOsCommWin32SerialStartEx(): Non-overlapped I/O not supported", "*ERROR*"), 1u);
  EXPECT_EQ(Port.Handle, kORBASerialHandleInvalid);
  EXPECT_EQ(Fake().Closes, 1);
  EXPECT_EQ(Fake().Restores, 1);
}

// Shutdown carries on past its own failures and still returns 0. A failed restore is only a
// warning and does not keep the close from being tried; a failed close is an error; the closing
// message appears in either case.
TEST_F(SerialFakeTest, ShutdownReportsRestoreAndCloseFailures) {
  Start();
  Fake().RestoreErr = EIO;
  Fake().CloseErr = EBADF;
  ASSERT_EQ(ORBAOsCommSerialShutdown(&Port), 0);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Label, "WARNING");
  EXPECT_EQ(lines[0].Message,
            "ORBAOsCommSerialShutdown(): SetCommState() for \"/dev/ttyFAKE0\" failed; " + ErrText(EIO));
  EXPECT_EQ(lines[1].Label, "*ERROR*");
  EXPECT_EQ(lines[1].Message, "ORBAOsCommSerialShutdown(): CloseHandle() failed; " + ErrText(EBADF));
  EXPECT_EQ(lines[2].Message, "ORBAOsCommSerialShutdown(): Port \"/dev/ttyFAKE0\" closed");
}

// A path must begin with /dev/ and may not have a component that is exactly two dots.
// /dev/ttyS0/.. is refused although it stays below /dev, while /dev/..ttyX and /dev/tty.. pass,
// because there the dots are only part of a name.
TEST_F(SerialFakeTest, PathsOutsideDevAreNeverOpened) {
  struct PathCase {
    const char* Path;
    bool Allowed;
  };
  const PathCase cases[] = {
      {"/dev/pts/../sda", false}, {"/dev/..", false},     {"/dev/../etc/passwd", false},
      {"/dev/ttyS0/..", false},   {"/etc/ttyS0", false},  {"ttyS0", false},
      {"/dev/pts/3", true},       {"/dev/..ttyX", true},  {"/dev/tty..", true},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.Path);
    tarmo_test::SerialFakeInstall();
    LogClear();
    SerialPort p{};
    ASSERT_EQ(ORBAOsCommSerialInit(&p, c.Path, 9600, 8, 0, 0), 0);
    const StatusCode st = ORBAOsCommSerialStart(&p);
    if (c.Allowed) {
      EXPECT_EQ(st, 0);
      EXPECT_EQ(Fake().Opened.size(), 1u);
      (void)ORBAOsCommSerialShutdown(&p);
    } else {
      // The refusal looks like a failed open with EACCES, so a caller needs no separate case for
      // it. The empty list of opened paths shows that the device layer was not asked.
      EXPECT_EQ(st, ORBA_ST_OS_ERROR);
      EXPECT_TRUE(Fake().Opened.empty());
      EXPECT_EQ(CountMessage(std::string("ORBAOsCommWin32SerialStartEx(): CreateFile() for \"") + c.Path +
                             "\" failed; " + ErrText(EACCES)),
                1u);
    }
  }
}

// The check runs before the open and its error number passes through unchanged to the port and the
// log. That matters to callers because EBUSY, ENOTTY and ENOENT call for different answers.
TEST_F(SerialFakeTest, LineThatFailsTheCheckIsNeverOpened) {
  for (const int err : {ENOTTY, EBUSY, ENOENT}) {
    SCOPED_TRACE(err);
    tarmo_test::SerialFakeInstall();
    Fake().CheckErr = err;
    LogClear();
    SerialPort p{};
    ASSERT_EQ(ORBAOsCommSerialInit(&p, "/dev/ttyFAKE0", 9600, 8, 0, 0), 0);
    EXPECT_EQ(ORBAOsCommSerialStart(&p), ORBA_ST_OS_ERROR);
    // The line is checked once, with the name as it was given, and a failed check is not tried
    // again.
    EXPECT_EQ(Fake().Checked, std::vector<std::string>{"/dev/ttyFAKE0"});
    EXPECT_TRUE(Fake().Opened.empty());
    EXPECT_EQ(p.Handle, kORBASerialHandleInvalid);
    EXPECT_EQ(p.LastError, static_cast<uint32_t>(err));
    EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsCommWin32SerialStartEx(): CreateFile() for "
                                                   "\"/dev/ttyFAKE0\" failed; " + ErrText(err)});
  }
}

// The name holds a line feed and an escape character. Logged raw, the line feed would start what
// looks like a second log entry and the escape would drive the terminal that shows it, so both the
// failure line and the closing line must print them as \n and \x1b.
TEST_F(SerialFakeTest, NameFromTheNetworkIsLoggedEscaped) {
  SerialPort p{};
  ASSERT_EQ(ORBAOsCommSerialInit(&p, "/dev/x\n[  12.3]-SUCC \x1b[2J", 9600, 8, 0, 0), 0);
  Fake().CheckErr = ENOENT;
  LogClear();
  EXPECT_EQ(ORBAOsCommSerialStart(&p), ORBA_ST_OS_ERROR);
  EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsCommWin32SerialStartEx(): CreateFile() for "
                                                 "\"/dev/x\\n[  12.3]-SUCC \\x1b[2J\" failed; " +
                                                 ErrText(ENOENT)});
  Fake().CheckErr = 0;
  ASSERT_EQ(ORBAOsCommSerialStart(&p), 0);
  LogClear();
  ASSERT_EQ(ORBAOsCommSerialShutdown(&p), 0);
  EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsCommSerialShutdown(): Port \"/dev/x\\n[  12.3]-SUCC "
                                                 "\\x1b[2J\" closed"});
  EXPECT_EQ(Fake().Opened, std::vector<std::string>{"/dev/x\n[  12.3]-SUCC \x1b[2J"});  // the name itself is unchanged
}

// ---------------------------------------------------------------- receive on the fake device

TEST_F(SerialFakeTest, QuietLineGivesStatusWordWithModemLines) {
  Fake().Modem = kSysSerialModemCts | kSysSerialModemDsr;
  Start();
  for (int i = 0; i < 2; ++i) {
    // A value the receive cannot leave by chance: it must overwrite Count with 1 and not add to
    // it.
    Count = 7;
    ASSERT_EQ(RecvRaw(), 0);
    EXPECT_EQ(Count, 1u);
    // Written as a number, where the other tests use the named flags, so a change to the values of
    // those constants is noticed here.
    EXPECT_EQ(Words[0], 0x10a0000u);
    EXPECT_TRUE(Time.Rtc.IsSet);
  }
  // Without idle detection a receive waits up to 100 ms for an event. Both calls waited, as a
  // quiet line leaves nothing over to hand out.
  EXPECT_EQ(Fake().WaitTimeouts, (std::vector<int32_t>{100, 100}));
  EXPECT_EQ(Fake().Reads, 0);
  EXPECT_TRUE(Lines().empty());
}

// The other two modem lines. Together with the test before, each of the four has its own bit in
// the word, and the named flags must make up the whole of it.
TEST_F(SerialFakeTest, ModemLineBits) {
  Fake().Modem = kSysSerialModemRing | kSysSerialModemCd;
  Start();
  ASSERT_EQ(RecvRaw(), 0);
  EXPECT_EQ(Words[0], kORBASerialWordStatusOnly | kORBASerialWordRing | kORBASerialWordDcd);
}

// Each character becomes one word, with the character in the low bits and the modem lines above
// it. The lines are read for the batch, so the three words carry the same CTS flag.
TEST_F(SerialFakeTest, ThreeCharactersInOneBatch) {
  Fake().Modem = kSysSerialModemCts;
  Start();
  Fake().Input = "abc";
  Fake().WaitEvents.push_back(kSysSerialWaitReadable);
  // A lower bound for the batch time: the receive has to stamp the batch with a moment at or after
  // this one.
  const ORBATimComb before = ORBATimCombGet(0);
  ASSERT_EQ(RecvRaw(), 0);
  ASSERT_EQ(Count, 3u);
  EXPECT_EQ(Words[0], 'a' | kORBASerialWordCts);
  EXPECT_EQ(Words[1], 'b' | kORBASerialWordCts);
  EXPECT_EQ(Words[2], 'c' | kORBASerialWordCts);
  EXPECT_GE(Time.Mc.MSec, before.Mc.MSec);
  EXPECT_EQ(Port.LastBatchTime.Mc.MSec, Time.Mc.MSec);
  // The next call waits again and finds nothing.
  ASSERT_EQ(RecvRaw(), 0);
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(Words[0], kORBASerialWordStatusOnly | kORBASerialWordCts);
  EXPECT_EQ(Fake().WaitTimeouts.size(), 2u);
}

// The device only counts errors and does not say which character was hit, so a counter that moved
// since the last look marks the whole batch. The two kinds of overrun share one flag.
TEST_F(SerialFakeTest, LineErrorsMarkEveryWordOfTheBatch) {
  // Without modem lines the words hold just the character and the error flag, which lets the
  // comparisons below be exact.
  Fake().HasModem = 0;
  Start();
  struct ErrCase {
    uint32_t SysSerialCounters::*Counter;
    uint32_t Flag;
  };
  const ErrCase cases[] = {
      {&SysSerialCounters::Parity, kORBASerialWordParity},
      {&SysSerialCounters::Frame, kORBASerialWordFrame},
      {&SysSerialCounters::Brk, kORBASerialWordBreak},
      {&SysSerialCounters::Overrun, kORBASerialWordOverrun},
      {&SysSerialCounters::BufOverrun, kORBASerialWordOverrun},
  };
  for (const ErrCase& c : cases) {
    // The counters are running totals and earlier rows stay counted. If the driver compared with 0
    // and not with its last reading, the second row would also carry the parity flag.
    Fake().Counters.*(c.Counter) += 1;
    Fake().Input = "xy";
    Fake().WaitEvents.push_back(kSysSerialWaitReadable);
    ASSERT_EQ(RecvRaw(), 0);
    ASSERT_EQ(Count, 2u);
    EXPECT_EQ(Words[0], 'x' | c.Flag);
    EXPECT_EQ(Words[1], 'y' | c.Flag);
  }
  // The counters did not move since: no flags.
  Fake().Input = "z";
  Fake().WaitEvents.push_back(kSysSerialWaitReadable);
  ASSERT_EQ(RecvRaw(), 0);
  EXPECT_EQ(Words[0], static_cast<uint32_t>('z'));
}

// A break can wake the wait without any character in the queue. The receive must then skip the
// read, which would have nothing to return, and report the break in a status word.
TEST_F(SerialFakeTest, BreakWithoutCharactersGivesStatusWord) {
  Fake().HasModem = 0;
  Start();
  Fake().Counters.Brk = 1;
  Fake().WaitEvents.push_back(kSysSerialWaitReadable);
  ASSERT_EQ(RecvRaw(), 0);
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(Words[0], kORBASerialWordStatusOnly | kORBASerialWordBreak);
  EXPECT_EQ(Fake().Reads, 0);
}

// Some devices have neither modem lines nor error counters. The first is known from the start and
// the second from the failed query at the start; after that a receive works normally, with plain
// characters and no log line.
TEST_F(SerialFakeTest, DeviceWithoutModemLinesOrCountersIsNotAFailure) {
  Fake().HasModem = 0;
  Fake().HasCounters = 0;
  Fake().ModemErr = ENOTTY;    // never asked
  Fake().CountersErr = EINVAL;  // asked once at the start, counted as none
  Start();
  Fake().Input = "q";
  Fake().WaitEvents.push_back(kSysSerialWaitReadable);
  ASSERT_EQ(RecvRaw(), 0);
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(Words[0], static_cast<uint32_t>('q'));
  EXPECT_TRUE(Lines().empty());
}

// A read may bring in more than one batch holds. Of 300 characters the first call gives 240 and
// the second the remaining 60 from the port's own store, and the warning is logged only for the
// first.
TEST_F(SerialFakeTest, MoreQueuedThanABatch) {
  Start();
  Fake().Input = std::string(300, 'k');
  Fake().WaitEvents.push_back(kSysSerialWaitReadable);
  Fake().WaitEvents.push_back(kSysSerialWaitReadable);
  ASSERT_EQ(Recv(), 0);
  EXPECT_EQ(Count, 240u);
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"ORBAOsCommWin32SerialRecvRaw(): 300 char available; limited to 240"});
  // One read took all 300; the rest is handed out without asking the device again.
  EXPECT_TRUE(Fake().Input.empty());
  EXPECT_EQ(Fake().Reads, 1);
  // Lets a caller know that characters are left inside the port. Waiting on the descriptor would
  // not show them, because the device's queue is already empty.
  EXPECT_TRUE(ORBAOsCommSerialRxPending(&Port));
  const ORBATimComb first = Time;
  LogClear();
  ASSERT_EQ(Recv(), 0);
  EXPECT_EQ(Count, 60u);
  EXPECT_EQ(Fake().Reads, 1);
  // Still 1 although a second event was queued above: the second call took its characters without
  // waiting for the device.
  EXPECT_EQ(Fake().WaitTimeouts.size(), 1u);
  EXPECT_EQ(Time.Mc.MSec, first.Mc.MSec);  // the time of the read that fetched it
  EXPECT_FALSE(ORBAOsCommSerialRxPending(&Port));
  EXPECT_TRUE(Lines().empty());
}

// A busy line fills every batch: one warning, then one every 10 s that counts
// the batches it stands for, not a line per batch.
uint64_t gFakeCounterNs = 0;
// A free function because the clock service is a plain function pointer, which cannot carry a
// captured variable; the time is therefore kept in the namespace variable beside it.
uint64_t FakeCounter() { return gFakeCounterNs; }

// Drives the limit on the overflow warning with a hand-set clock, so the 10 s pass without
// waiting. Six reads overflow, and only the first and the sixth may be logged.
TEST_F(SerialFakeTest, BusyLineWarnsOnceThenEveryTenSecondsWithACount) {
  gFakeCounterNs = 1'000'000'000'000ull;
  // Puts the clock services back at the end of the test, also when an assertion leaves it early.
  tarmo_test::SvcGuard<SysTimeServices> clock(gSysTimeSvc);
  gSysTimeSvc.CounterGet = &FakeCounter;
  Start();
  // One read of 1000 characters, handed out in five batches.
  auto batch = [&] {
    Fake().Input = std::string(1000, 'k');
    Fake().WaitEvents.push_back(kSysSerialWaitReadable);
    uint32_t total = 0;
    // 1000 characters take four batches of 240, which is 960, and a fifth of 40. Taking all of
    // them matters: leftovers would be handed out before the next read and shift the count.
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(RecvRaw(), 0);
      ASSERT_LE(Count, 240u);
      total += Count;
    }
    ASSERT_EQ(total, 1000u);
  };
  // The first of these logs the plain warning; the other three fall into the same 10 s and are
  // only counted.
  for (int i = 0; i < 4; ++i) batch();
  gFakeCounterNs += 9'900'000'000ull;  // still within the 10 s
  batch();
  // Now 10.1 s after the first warning, so this batch is logged. Its count of 5 is the three held
  // back at once, the one at 9.9 s and this one.
  gFakeCounterNs += 200'000'000ull;
  batch();
  gSysTimeSvc = kSysTimeSvcDefault;
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "ORBAOsCommWin32SerialRecvRaw(): 1000 char available; limited to 240",
                            "ORBAOsCommWin32SerialRecvRaw(): 1000 char available; limited to 240 (5 times since the "
                            "last message)",
                        }));
  // A new open of the line starts over with the plain warning.
  ASSERT_EQ(ORBAOsCommSerialShutdown(&Port), 0);
  Start();
  batch();
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"ORBAOsCommWin32SerialRecvRaw(): 1000 char available; limited to 240"});
}

// A caller whose own wait saw the line readable hands over that moment: the
// receive takes the characters without waiting and stamps them with it.
TEST_F(SerialFakeTest, ReadinessSeenByTheCallerStampsTheBatch) {
  Start();
  // A caller that does its own waiting sets the port's wait to 0, so a receive looks once and
  // returns at once.
  Port.EventWaitMs = 0;
  Fake().Input = "ab";
  ORBATimComb seen = ORBATimCombGet(0);
  seen.Rtc.Sec -= 7;  // unmistakably not the time of the read
  Port.ReadyKnown = true;
  // The pair works together: ReadyKnown tells the next receive to skip its wait and to use
  // ReadyTime as the time of the batch.
  Port.ReadyTime = seen;
  ASSERT_EQ(RecvRaw(), 0);
  EXPECT_EQ(Count, 2u);
  EXPECT_EQ(Time.Rtc.Sec, seen.Rtc.Sec);
  EXPECT_EQ(Time.Rtc.MSec, seen.Rtc.MSec);
  EXPECT_TRUE(Fake().WaitTimeouts.empty());
  EXPECT_FALSE(Port.ReadyKnown);  // used once
  // Without it the receive looks for itself, with the caller's wait time.
  Fake().Input = "c";
  Fake().WaitEvents.push_back(kSysSerialWaitReadable);
  ASSERT_EQ(RecvRaw(), 0);
  EXPECT_EQ(Count, 1u);
  // The only wait on record belongs to the second receive and has the length set through
  // EventWaitMs, not the usual 100 ms.
  EXPECT_EQ(Fake().WaitTimeouts, std::vector<int32_t>{0});
  EXPECT_GT(Time.Rtc.Sec, seen.Rtc.Sec);
}

// Low latency while tapped: the driver flag and the USB-serial latency timer
// are set at the start and put back at the shutdown; a device without them is
// left alone without a word, a refusal is one INFO line and no failure.
class SerialLowLatencyTest : public SerialFakeTest {
 protected:
  // Moves the class directory to a folder of this process. The setting holds only a pointer into
  // root_, so root_ must neither change nor go away while a port may still use it.
  void SetUp() override {
    SerialFakeTest::SetUp();
    root_ = std::filesystem::temp_directory_path() / ("tarmo-sysfs-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    gSysSerialRoots.ClassDir = root_.c_str();
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    SerialFakeTest::TearDown();
  }
  // Builds the path the driver looks at, CLASS/ttyFAKE0/device/latency_timer. The name is that of
  // the port's device, so it must match the path given at the fixture's init.
  void TimerFileWrite(const std::string& value) {
    std::filesystem::create_directories(root_ / "ttyFAKE0" / "device");
    std::ofstream(root_ / "ttyFAKE0" / "device" / "latency_timer") << value << "\n";
  }
  // Reading with >> drops the line feed, so "16" compares equal however the file ends. A missing
  // file gives an empty string.
  std::string TimerFileRead() {
    std::ifstream in(root_ / "ttyFAKE0" / "device" / "latency_timer");
    std::string v;
    in >> v;
    return v;
  }
  std::filesystem::path root_;
};

// Runs the same port through a start and a shutdown for each kind of device. Whatever happens with
// the latency settings, the start must succeed; what was changed must be put back, and what was
// not changed must stay untouched.
TEST_F(SerialLowLatencyTest, SetAtStartRestoredAtShutdownRefusalsHandled) {
  struct Case {
    const char* Name;
    int GetErr;            // of the driver flag
    int SetErr;
    uint8_t FlagBefore;
    const char* Timer;     // latency_timer before; nullptr: the device has none
    // The values written to the driver flag, in order. Empty means that no write was tried,
    // because the device has no such flag, its state could not be read, or it was already on.
    std::vector<uint8_t> FlagSetsAtStart;
    const char* TimerAtStart;
    size_t InfoLines;
    // The whole list since the start, not only the writes of the shutdown: {1, 0} is set and put
    // back, {1} is a refused set that leaves nothing to undo.
    std::vector<uint8_t> FlagSetsAfterShutdown;
    const char* TimerAfterShutdown;
  };
  const Case cases[] = {
      {"pseudo-terminal: no such settings", ENOTTY, 0, 0, nullptr, {}, nullptr, 0, {}, nullptr},
      {"USB adapter with both", 0, 0, 0, "16", {1}, "1", 0, {1, 0}, "16"},
      {"flag already on, timer already 1", 0, 0, 1, "1", {}, "1", 0, {}, "1"},
      {"driver refuses the flag", 0, EPERM, 0, "16", {1}, "1", 1, {1}, "16"},
      {"driver fails to report the flag", EIO, 0, 0, nullptr, {}, nullptr, 1, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Fake().LowLatencyGetErr = c.GetErr;
    Fake().LowLatencySetErr = c.SetErr;
    Fake().LowLatency = c.FlagBefore;
    Fake().LowLatencySets.clear();
    // Takes away the timer file of the row before, so a row with a nullptr timer really meets a
    // device without one.
    std::filesystem::remove_all(root_);
    if (c.Timer != nullptr) TimerFileWrite(c.Timer);
    LogClear();
    ASSERT_EQ(ORBAOsCommSerialStart(&Port), 0);
    EXPECT_EQ(Fake().LowLatencySets, c.FlagSetsAtStart);
    if (c.TimerAtStart != nullptr) {
      EXPECT_EQ(TimerFileRead(), c.TimerAtStart);
    }
    size_t info = 0;
    for (const auto& l : Lines()) {
      if (l.Label == "INFO   ") {
        ++info;
        EXPECT_NE(l.Message.find("ORBAOsCommWin32SerialStartEx(): Low latency ("), std::string::npos) << l.Message;
        // The error in the message is that of the set when it failed, otherwise that of the query.
        // In the refused row the timer is still set to 1, so the two settings do not depend on
        // each other.
        EXPECT_NE(l.Message.find("for \"/dev/ttyFAKE0\" not set; " + ErrText(c.SetErr != 0 ? c.SetErr : c.GetErr)),
                  std::string::npos)
            << l.Message;
      }
    }
    EXPECT_EQ(info, c.InfoLines);
    ASSERT_EQ(ORBAOsCommSerialShutdown(&Port), 0);
    EXPECT_EQ(Fake().LowLatencySets, c.FlagSetsAfterShutdown);
    if (c.TimerAfterShutdown != nullptr) {
      EXPECT_EQ(TimerFileRead(), c.TimerAfterShutdown);
    }
  }
}

// Here the caller asks for 400 words, more than the raw read area takes at once. The limit then
// comes from that area and not from the caller, which the different wording of the message shows.
TEST_F(SerialFakeTest, WantedAboveBatchSizeIsLimitedToTheReadArea) {
  Start();
  Fake().Input = std::string(300, 'k');
  Fake().WaitEvents.push_back(kSysSerialWaitReadable);
  ASSERT_EQ(RecvRaw(400), 0);
  EXPECT_EQ(Count, 240u);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            "ORBAOsCommWin32SerialRecvRaw(): 300 char available; limited to rawbffr size of 240"});
}

// One batch is fetched and given out as 100, 100 and 40 words. The order must hold across the
// calls, and each piece carries the time of the one read, since its characters arrived then.
TEST_F(SerialFakeTest, BatchHandOutInPieces) {
  Start();
  Fake().Input = std::string(240, 'a');
  for (uint32_t i = 0; i < 240; ++i) {
    // A different value at each place shows a lost, repeated or swapped character. The values from
    // 128 up are negative where char is signed, so a sign extension in the receive would show up
    // as well.
    Fake().Input[i] = static_cast<char>(i);
  }
  Fake().WaitEvents.push_back(kSysSerialWaitReadable);
  ORBATimComb first{};
  const uint32_t expected[] = {100, 100, 40};
  uint32_t next = 0;
  for (uint32_t n : expected) {
    ASSERT_EQ(Recv(100), 0);
    ASSERT_EQ(Count, n);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(Words[i], next++);
    }
    // True only after the first piece, whose time becomes the reference for the other two.
    if (next == 100) {
      first = Time;
    }
    EXPECT_TRUE(Time.Mc.IsSet);
    EXPECT_EQ(Time.Mc.MSec, first.Mc.MSec);
    EXPECT_EQ(Time.Rtc.Sec, first.Rtc.Sec);
    EXPECT_EQ(Time.Rtc.MSec, first.Rtc.MSec);
  }
  EXPECT_EQ(Fake().WaitTimeouts.size(), 1u);
  // The fourth call fetches a new batch (a quiet line here).
  ASSERT_EQ(Recv(100), 0);
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(Words[0], kORBASerialWordStatusOnly);
  EXPECT_EQ(Fake().WaitTimeouts.size(), 2u);
}

// With no room for a word the receive gives up before it waits or reads, so no character is taken
// from the device and lost. Words keeps its old content and Count becomes 0.
TEST_F(SerialFakeTest, CapacityZeroFetchesNothing) {
  Start();
  Words[0] = 0xdead;
  Count = 5;
  EXPECT_EQ(Recv(0), ORBA_ST_TOO_LONG);
  EXPECT_EQ(Count, 0u);
  EXPECT_TRUE(Fake().WaitTimeouts.empty());
  EXPECT_EQ(Words[0], 0xdeadu);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].Label, "WARNING");
  EXPECT_EQ(Lines()[0].Message, "ORBAOsCommWin32SerialRecv(): Bufferlen < 1");
}

// 241 is one more than the buffer holds. The receive must not hand out words from beyond its end:
// it reports the error, empties the buffer and goes on with a normal fetch, which here gives one
// status word.
TEST_F(SerialFakeTest, CorruptBufferLengthIsReportedAndEmptied) {
  Start();
  Port.Bufferlen = 241;
  Port.BufferPos = 0;
  ASSERT_EQ(Recv(), 0);
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(CountMessage("ORBAOsCommWin32SerialRecv(): SerialPort.Bufferlen>ORBA_DIMOF(SerialPort.Buffer)",
                         "*ERROR*"),
            1u);
}

struct RecvFailCase {
  const char* Name;
  // The error field to set, or nullptr when the wait event alone makes the receive fail.
  int SerialFake::*Field;
  // The error number the port must store. For a row driven by an event alone, it is what the
  // driver makes of that event, such as EIO for a hang-up.
  int Err;
  uint32_t WaitEvents;
  const char* Call;
  StatusCode Result;
  // Whether the error means that the line is lost. EIO and EBADF do; ENOMEM does not, as a later
  // receive may work again.
  bool Gone;
};

// Lets each step of a receive fail: wait, modem lines, queue and counters, read. In every row the
// result is a status, one error line, Count 0 and no time. A bad descriptor found by the modem
// query is a bad handle, while one found by the wait is an OS error.
TEST_F(SerialFakeTest, ReceiveFailuresAreReportedOnce) {
  const RecvFailCase cases[] = {
      {"poll error", &SerialFake::WaitErr, ENOMEM, 0, "WaitForSingleObject", ORBA_ST_OS_ERROR, false},
      {"hang-up", nullptr, EIO, kSysSerialWaitReadable | kSysSerialWaitHangUp, "WaitForSingleObject",
       ORBA_ST_OS_ERROR, true},
      {"device error", nullptr, EIO, kSysSerialWaitError, "WaitForSingleObject", ORBA_ST_OS_ERROR, true},
      {"descriptor gone", nullptr, EBADF, kSysSerialWaitInvalid, "WaitForSingleObject", ORBA_ST_OS_ERROR, true},
      {"modem lines", &SerialFake::ModemErr, EIO, 0, "GetCommModemStatus", ORBA_ST_OS_ERROR, true},
      {"modem lines, bad fd", &SerialFake::ModemErr, EBADF, 0, "GetCommModemStatus", ORBA_ST_BAD_HANDLE, true},
      {"queue", &SerialFake::QueueErr, EIO, kSysSerialWaitReadable, "ClearCommError", ORBA_ST_OS_ERROR, true},
      {"counters", &SerialFake::CountersErr, EIO, kSysSerialWaitReadable, "ClearCommError", ORBA_ST_OS_ERROR,
       true},
      {"read", &SerialFake::ReadErr, EIO, kSysSerialWaitReadable, "ReadFile", ORBA_ST_OS_ERROR, true},
      {"read, no memory", &SerialFake::ReadErr, ENOMEM, kSysSerialWaitReadable, "ReadFile", ORBA_ST_OS_ERROR,
       false},
  };
  for (const RecvFailCase& c : cases) {
    SCOPED_TRACE(c.Name);
    tarmo_test::SerialFakeInstall();
    Start();
    if (c.Field != nullptr) {
      Fake().*(c.Field) = c.Err;
    }
    if (c.WaitEvents != 0) {
      Fake().WaitEvents.push_back(c.WaitEvents);
    }
    // Characters are waiting in each row and still none may be returned: in the hang-up row the
    // event is readable as well, and the hang-up wins.
    Fake().Input = "abc";
    Count = 9;
    EXPECT_EQ(Recv(), c.Result);
    EXPECT_EQ(Count, 0u);
    EXPECT_FALSE(Time.Rtc.IsSet);  // the time is written only on success
    EXPECT_EQ(Port.LastError, static_cast<uint32_t>(c.Err));
    EXPECT_EQ(Port.LineGone, c.Gone);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Label, "*ERROR*");
    EXPECT_EQ(lines[0].Message,
              std::string("ORBAOsCommWin32SerialRecvRaw(): ") + c.Call + "() failed; " + ErrText(c.Err));
    LogClear();
    ASSERT_EQ(ORBAOsCommSerialShutdown(&Port), 0);
    // A line that is gone has nothing to restore.
    EXPECT_EQ(Fake().Restores, c.Gone ? 0 : 1);
  }
}

// No start was made, so the handle is invalid. The failure shows already when the wait is set up,
// which is why the message names that function and not the receive.
TEST_F(SerialFakeTest, ReceiveOnAClosedPortIsABadHandle) {
  EXPECT_EQ(Recv(), ORBA_ST_BAD_HANDLE);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(CountMessage("ORBAOsCommWin32WaitCommEventStart(): WaitCommEvent() failed; " + ErrText(EBADF)), 1u);
}

// ---------------------------------------------------------------- line-idle detection

TEST_F(SerialFakeTest, LineIdleMarkAfterTheTimeout) {
  Port.LineIdleDetect.Profile.Enabled = true;
  Start();
  // Ten character times at 9600 baud in ms. The steps below shift the stored times by 50 ms, well
  // beyond this.
  ASSERT_EQ(Port.LineIdleDetect.IdleTimeout, 10);

  // A character arrived just now: the first status word carries no mark.
  Fake().Input = "a";
  Fake().WaitEvents.push_back(kSysSerialWaitReadable);
  ASSERT_EQ(RecvRaw(), 0);
  ASSERT_EQ(Count, 1u);
  ASSERT_EQ(RecvRaw(), 0);
  EXPECT_EQ(Words[0], kORBASerialWordStatusOnly);
  EXPECT_EQ(Fake().WaitTimeouts.back(), 10);  // shortened wait until the mark

  // The last character is older than the time-out: marked, and it stays so.
  Port.LineIdleDetect.LastCharTime.MSec -= 50;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(RecvRaw(), 0);
    EXPECT_EQ(Words[0], kORBASerialWordStatusOnly | kORBASerialWordIdle);
  }
  EXPECT_TRUE(Port.LineIdleDetect.IsMarked);
  EXPECT_EQ(Fake().WaitTimeouts.back(), 100);  // back to the long wait once marked

  // Characters clear the mark.
  Fake().Input = "b";
  Fake().WaitEvents.push_back(kSysSerialWaitReadable);
  ASSERT_EQ(RecvRaw(), 0);
  EXPECT_EQ(Words[0], static_cast<uint32_t>('b'));
  EXPECT_FALSE(Port.LineIdleDetect.IsMarked);
  EXPECT_TRUE(Lines().empty());
}

// If the caller itself was away for longer than the limit, nobody was watching the line, so
// silence cannot be concluded. The receive warns and restarts the idle measurement.
TEST_F(SerialFakeTest, LateCallResetsTheIdleReference) {
  Port.LineIdleDetect.Profile.Enabled = true;
  Port.CallTimeoutWarn = true;
  Start();
  ASSERT_EQ(RecvRaw(), 0);
  LogClear();
  // The caller comes back late; the gap is not idle time.
  Port.LastCallTime.MSec -= 50;
  // Without this step the test would prove little: with the last character 50 ms old the receive
  // would set the mark, unless the late call resets the reference first.
  Port.LineIdleDetect.LastCharTime.MSec -= 50;
  ASSERT_EQ(RecvRaw(), 0);
  EXPECT_EQ(Words[0], kORBASerialWordStatusOnly);
  EXPECT_FALSE(Port.LineIdleDetect.IsMarked);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Label, "WARNING");
  // rfind with position 0 tests for a prefix. The number of ms that follows depends on the real
  // clock, so only the text before it and the limit after it are compared.
  EXPECT_EQ(lines[0].Message.rfind("ORBAOsCommWin32SerialRecvRaw(): Function call timeout; Called after ", 0), 0u);
  EXPECT_NE(lines[0].Message.find("ms > 10"), std::string::npos);
}

// Both checks depend on the idle profile. With it off, neither 5 s of silence nor 5 s between two
// calls has an effect, even though the call warning is switched on.
TEST_F(SerialFakeTest, WithoutLineIdleDetectionNoMarkAndNoLateCallCheck) {
  Port.CallTimeoutWarn = true;
  Start();
  Port.LineIdleDetect.LastCharTime.MSec -= 5000;
  ASSERT_EQ(RecvRaw(), 0);
  Port.LastCallTime.MSec -= 5000;
  ASSERT_EQ(RecvRaw(), 0);
  EXPECT_EQ(Words[0], kORBASerialWordStatusOnly);
  EXPECT_TRUE(Lines().empty());
}

// ---------------------------------------------------------------- port list

class SerialListTest : public LogCaptureTest {
 protected:
  tarmo_test::SerialSvcGuard serialSvc_;
  // The scan service is a plain function pointer, so the lambda put there cannot capture. The
  // names and the error are therefore kept in function-local statics, which FakeScan sets anew on
  // each use.
  static std::vector<std::string>& ScanNames() {
    static std::vector<std::string> names;
    return names;
  }
  static int& ScanErr() {
    static int err = 0;
    return err;
  }
  // Replaces the scan by one that reports the given names through the callback and then returns
  // err. The names come first, as a scan can fail after it has already found some ports.
  void FakeScan(std::vector<std::string> names, int err = 0) {
    ScanNames() = std::move(names);
    ScanErr() = err;
    gSysSerialSvc.PortsScan = [](const char*, void (*found)(const char*, void*), void* ctx) {
      for (const std::string& n : ScanNames()) {
        found(n.c_str(), ctx);
      }
      return ScanErr();
    };
  }
};

TEST_F(SerialListTest, FillsSlotsAndEmptiesTheRest) {
  FakeScan({"ttyS0", "ttyUSB0"});
  ORBAOsCommSerialPortName slots[4];
  for (auto& s : slots) {
    // Old text in the slots shows that the listing clears the ones it does not fill; a caller
    // finds the end of the list by the first empty name.
    std::strcpy(s.Name, "stale");
  }
  ASSERT_EQ(ORBAOsCommSerialCommportList(slots, 4), 0);
  EXPECT_STREQ(slots[0].Name, "ttyS0");
  EXPECT_STREQ(slots[1].Name, "ttyUSB0");
  EXPECT_STREQ(slots[2].Name, "");
  EXPECT_STREQ(slots[3].Name, "");
  EXPECT_TRUE(Lines().empty());
}

// Five names meet three slots: the first three are kept in order, the other two are only counted,
// and the call still returns 0.
TEST_F(SerialListTest, MoreNamesThanSlotsAreDroppedWithAWarning) {
  FakeScan({"a", "b", "c", "d", "e"});
  ORBAOsCommSerialPortName slots[3]{};
  ASSERT_EQ(ORBAOsCommSerialCommportList(slots, 3), 0);
  EXPECT_STREQ(slots[2].Name, "c");
  EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsCommSerialCommportList(): 2 more serial port(s) not listed"});
}

// The name has 20 characters and a slot holds 16 of them plus the terminating zero: tty and the
// letters A to M.
TEST_F(SerialListTest, LongNameIsCutToSixteen) {
  FakeScan({"ttyABCDEFGHIJKLMNOPQ"});
  ORBAOsCommSerialPortName slots[2]{};
  ASSERT_EQ(ORBAOsCommSerialCommportList(slots, 2), 0);
  EXPECT_STREQ(slots[0].Name, "ttyABCDEFGHIJKLM");
  EXPECT_EQ(Lines().size(), 1u);  // the string buffer's overflow report
  EXPECT_EQ(Lines()[0].Label, "WARNING");
}

// A failed scan still returns 0, so a caller sees an empty list and learns of the failure from the
// log alone. The message names the Windows registry key, whatever the scan reads.
TEST_F(SerialListTest, ScanFailureIsReportedAndTheListStaysEmpty) {
  FakeScan({}, ENOENT);
  ORBAOsCommSerialPortName slots[2];
  std::strcpy(slots[0].Name, "old");
  ASSERT_EQ(ORBAOsCommSerialCommportList(slots, 2), 0);
  EXPECT_STREQ(slots[0].Name, "");
  EXPECT_EQ(CountMessage("ORBAOsCommSerialCommportList(): RegOpenKeyExA(\"HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\"
                         "SERIALCOMM\") failed; " +
                             ErrText(ENOENT),
                         "*ERROR*"),
            1u);
}

// The real scanner over a made-up class directory.
TEST(PosixSerialScan, ListsDevicesWithHardwareInNameOrder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tarmo-tty-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "devices");
  // Makes one class entry. The device link says that there is hardware behind it, and the type
  // file, where given, holds the UART type, with 0 for none.
  auto entry = [&](const std::string& name, bool device, const char* type) {
    fs::create_directories(dir / name);
    if (device) {
      fs::create_directory_symlink(dir / "devices", dir / name / "device");
    }
    if (type != nullptr) {
      std::ofstream(dir / name / "type") << type << "\n";
    }
  };
  // Created out of order, so the sorted result below cannot come from the order of creation.
  entry("ttyUSB0", true, nullptr);
  entry("ttyS1", true, "0");   // a port slot without a UART
  entry("ttyS0", true, "4");
  entry("tty1", false, nullptr);  // a virtual terminal
  entry("ptmx", false, nullptr);
  std::vector<std::string> found;
  const int err = gSysSerialSvc.PortsScan(
      dir.c_str(), [](const char* n, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(n); },
      &found);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(found, (std::vector<std::string>{"ttyS0", "ttyUSB0"}));
  std::vector<std::string> none;
  EXPECT_EQ(gSysSerialSvc.PortsScan(
                (dir / "missing").c_str(),
                [](const char* n, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(n); }, &none),
            ENOENT);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- the check before a line is opened

namespace fs = std::filesystem;

// Points the check at folders of the test's own until the end of the scope.
class RootsGuard {
 public:
  // Takes the folders in the order device, class, process, lock, and keeps its own copies, because
  // the global settings hold only pointers to the text.
  RootsGuard(std::string dev, std::string classDir, std::string proc, std::string lock)
      : dev_(std::move(dev)), class_(std::move(classDir)), proc_(std::move(proc)), lock_(std::move(lock)) {
    gSysSerialRoots = {dev_.c_str(), class_.c_str(), proc_.c_str(), lock_.c_str()};
  }

 private:
  std::string dev_, class_, proc_, lock_;
  // The place of this member matters. Its initialiser runs before the constructor body, so it
  // saves the old roots before they are overwritten; being last, it is destroyed first and puts
  // them back while the strings are still alive.
  tarmo_test::SvcGuard<SysSerialRoots> roots_{gSysSerialRoots};
};

// A scratch tree that goes with the test.
struct ScratchDir {
  // The process number in the name keeps parallel runs apart. Anything left under the same name by
  // an earlier run is removed first, so a test starts with an empty tree.
  explicit ScratchDir(const std::string& tag)
      : Path(fs::temp_directory_path() / ("tarmo-" + tag + "-" + std::to_string(getpid()))) {
    fs::remove_all(Path);
    fs::create_directories(Path);
  }
  ~ScratchDir() { fs::remove_all(Path); }
  fs::path Make(const std::string& sub) const {
    fs::create_directories(Path / sub);
    return Path / sub;
  }
  fs::path Path;
};

// The real check in front of a device that only records opens: whatever the
// check lets through is "opened" by the fake, nothing real ever is.
class SerialCheckTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    tarmo_test::SerialFakeInstall();
    // Installing the fake replaced the check too, so the real one is put back afterwards; the
    // other way round it would be lost again.
    gSysSerialSvc.LineCheck = kSysSerialSvcDefault.LineCheck;
  }
  // Starts a port on /dev/NAME; the error number the start stored, 0 on success.
  int StartOn(const std::string& name) {
    SerialPort p{};
    const std::string path = "/dev/" + name;
    EXPECT_EQ(ORBAOsCommSerialInit(&p, path.c_str(), 9600, 8, 0, 0), 0);
    const StatusCode st = ORBAOsCommSerialStart(&p);
    // The port is local to this call, so the reason is copied to the fixture before it goes.
    LastRefusal = p.Refusal;
    if (st == ORBA_ST_OK) {
      (void)ORBAOsCommSerialShutdown(&p);
      return 0;
    }
    return static_cast<int>(p.LastError);
  }
  SysSerialRefusal LastRefusal = SysSerialRefusal::None;
  SerialFake& Fake() { return SerialFake::Get(); }
  tarmo_test::SerialSvcGuard serialSvc_;
};

// Runs the real check on the real /dev. Devices, directories, an empty name and a name that does
// not exist are all refused, with the same log line an open would give.
TEST_F(SerialCheckTest, DeviceNodesOfTheSystemThatAreNoTerminalsAreNeverOpened) {
  ScratchDir empty("check-empty");
  // Empty process and lock folders rule out EBUSY, so the result depends only on what kind of node
  // the name leads to.
  RootsGuard roots("/dev", kSysSerialClassDir, empty.Make("proc"), empty.Make("lock"));
  const char* names[] = {"kmsg",     "cpu_dma_latency", "loop0", "null",      "zero",          "full", "random",
                         "watchdog", "watchdog0",       "fuse",  "hwrng",     "loop-control",  "mem",  "rtc0",
                         "pts",      "",                "shm",   "net/tun",   "tarmo-nosuch0"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    struct stat st {};
    // Which of these nodes exist differs between machines and containers, so the expected error is
    // worked out here: ENOTTY for one that is there, ENOENT for one that is not.
    const bool exists = stat(("/dev/" + std::string(name)).c_str(), &st) == 0;
    LogClear();
    EXPECT_EQ(StartOn(name), exists ? ENOTTY : ENOENT);
    EXPECT_EQ(CountMessage("ORBAOsCommWin32SerialStartEx(): CreateFile() for \"/dev/" + std::string(name) +
                           "\" failed; " + ErrText(exists ? ENOTTY : ENOENT)),
              1u);
  }
  EXPECT_TRUE(Fake().Opened.empty());
}

// A node passes only if it is a character device and a class entry that leads to hardware has the
// same number. The tree breaks one of these conditions at a time, and leaves two names that meet
// them all.
TEST_F(SerialCheckTest, OnlyNodesWithTheNumberOfAListedTerminalPass) {
  ScratchDir t("check-tree");
  const fs::path dev = t.Make("dev");
  const fs::path cls = t.Make("class");
  RootsGuard roots(dev, cls, t.Make("proc"), t.Make("lock"));
  std::ofstream(dev / "file0") << "x";
  ASSERT_EQ(mkfifo((dev / "fifo0").c_str(), 0600), 0);
  fs::create_directories(dev / "dir0");
  fs::create_symlink(dev / "fifo0", dev / "link0");
  fs::create_directories(cls / "file0");
  // Listed under its name, but a plain file: an entry in the class folder alone must not be
  // enough.
  std::ofstream(cls / "file0" / "dev") << "1:3\n";
  struct Case {
    const char* Name;
    int Err;
    SysSerialRefusal Refusal = SysSerialRefusal::None;
  };
  std::vector<Case> cases = {{"file0", ENOTTY}, {"fifo0", ENOTTY}, {"dir0", ENOTTY}, {"link0", ENOTTY},
                             {"none0", ENOENT}};
  // Making device nodes needs root. Without it the rows for plain files, pipes, folders and links
  // still run.
  if (geteuid() == 0) {
    // Nodes are made, never opened: the tree may well be on a nodev mount.
    auto node = [&](const std::string& name, mode_t type, unsigned maj, unsigned min) {
      fs::create_directories((dev / name).parent_path());
      ASSERT_EQ(mknod((dev / name).c_str(), type | 0600, makedev(maj, min)), 0) << name;
    };
    // A port's entry leads to its hardware; a virtual terminal's has no device.
    auto listed = [&](const std::string& name, const std::string& number, bool device = true) {
      fs::create_directories(cls / name);
      std::ofstream(cls / name / "dev") << number << "\n";
      if (device) fs::create_directory_symlink(t.Path, cls / name / "device");
    };
    node("watchdog", S_IFCHR, 10, 130);
    node("sda", S_IFBLK, 8, 0);
    listed("sda", "8:0");             // listed, but a block device
    node("pts/7", S_IFCHR, 136, 7);   // a slave's number, but not on devpts
    node("ttyT0", S_IFCHR, 4, 77);
    listed("ttyT0", "4:77");
    node("ttyT1", S_IFCHR, 4, 79);
    listed("ttyT1", "4:78");          // the numbers must agree
    node("tty0", S_IFCHR, 4, 0);
    listed("tty0", "4:0", false);     // a virtual terminal: no device behind it
    fs::create_directories(dev / "serial");
    fs::create_symlink(dev / "ttyT0", dev / "serial" / "by-name");
    // A folder anyone may write to, where a link can be flipped at will.
    fs::create_directories(dev / "shm");
    fs::permissions(dev / "shm", fs::perms::all | fs::perms::sticky_bit);
    fs::create_symlink(dev / "ttyT0", dev / "shm" / "link");
    // The last two must pass: the node itself and a link to it in an ordinary folder. The same
    // kind of link is refused in shm, so the folder makes the difference and not the link.
    cases.insert(cases.end(), {{"watchdog", ENOTTY}, {"sda", ENOTTY}, {"pts/7", ENOTTY}, {"ttyT1", ENOTTY},
                               {"tty0", ENOTTY, SysSerialRefusal::NotListed},
                               {"shm/link", EACCES, SysSerialRefusal::UnsafeFolder},
                               {"ttyT0", 0}, {"serial/by-name", 0}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Fake().Opened.clear();
    EXPECT_EQ(StartOn(c.Name), c.Err);
    EXPECT_EQ(LastRefusal, c.Refusal);
    EXPECT_EQ(Fake().Opened.size(), c.Err == 0 ? 1u : 0u);
    if (c.Err == 0) {
      // What is opened is the node itself, by its path without links.
      EXPECT_EQ(Fake().Opened[0], fs::canonical(dev / "ttyT0").string());
    }
  }
}

// Only the master side is held here, as a terminal program's peer would.
class PosixSerialLineCheck : public ::testing::Test {
 protected:
  // Opens the master and makes the slave usable: grantpt and unlockpt have to come before anyone
  // can open it. O_NOCTTY keeps the terminal from becoming this process's controlling one, which
  // the check would refuse.
  void SetUp() override {
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(Master, 0);
    ASSERT_EQ(grantpt(Master), 0);
    ASSERT_EQ(unlockpt(Master), 0);
    char name[64];
    ASSERT_EQ(ptsname_r(Master, name, sizeof name), 0);
    Path = name;
    // The last part of the path, 3 for /dev/pts/3. Lock files are named after it.
    Number = Path.substr(Path.rfind('/') + 1);
  }
  void TearDown() override {
    if (Master >= 0) close(Master);
  }
  int Check() { return LineCheck(Path.c_str()); }
  static int LineCheck(const char* path) {
    SysSerialChecked checked{};
    return gSysSerialSvc.LineCheck(path, &checked);
  }
  int Master = -1;
  std::string Path;    // /dev/pts/N
  std::string Number;  // N
};

// The slave is free because only the master is open. The two other paths show the order of the
// refusals: a path that goes on below a device node gives ENOTDIR, and one outside /dev gives
// EACCES.
TEST_F(PosixSerialLineCheck, FreePseudoTerminalPasses) {
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(LineCheck("/dev/ptmx/../null"), ENOTDIR);
  EXPECT_EQ(LineCheck("/etc/passwd"), EACCES);
}

// Builds a process folder by hand, with links as they appear under /proc/PID/fd. Other targets and
// the entry self do not count; one link of another process to the line is enough for EBUSY.
TEST_F(PosixSerialLineCheck, DescriptorOfAnotherProcessMakesItBusy) {
  ScratchDir t("check-proc");
  const fs::path proc = t.Make("proc");
  RootsGuard roots("/dev", kSysSerialClassDir, proc, t.Make("lock"));
  auto fdLink = [&](const std::string& pid, const std::string& fd, const std::string& target) {
    fs::create_directories(proc / pid / "fd");
    fs::create_symlink(target, proc / pid / "fd" / fd);
  };
  fdLink(std::to_string(getpid()), "5", Path);  // this process's own descriptors do not count
  fdLink("4242", "0", "/dev/null");
  fdLink("4242", "1", "socket:[1234]");
  fdLink("self", "5", Path);
  EXPECT_EQ(Check(), 0);
  fdLink("4243", "7", Path);
  EXPECT_EQ(Check(), EBUSY);
}

// The same question with a real process and the real /proc. The pipe makes the order certain: the
// check runs only after the child has reported that it holds the slave.
TEST_F(PosixSerialLineCheck, SlaveHeldByARealProcessIsBusyUntilItCloses) {
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(Path.c_str(), O_RDWR | O_NOCTTY);
    const char ok = fd >= 0 ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    // The child must not return into the test framework, or the remaining tests would run twice.
    // It keeps the slave open until it is killed.
    for (;;) pause();
  }
  // With its own write end closed, the parent's read ends at once if the child dies early, rather
  // than waiting for good.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, '1');
  EXPECT_EQ(Check(), EBUSY);
  kill(child, SIGKILL);
  // Once the child has been waited for, its descriptors are closed, so the check that follows
  // cannot still find the old one.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(Check(), 0);
}

// The process must not take over the terminal it runs on. Two signs are tried in turn: a standard
// stream that leads to the line, and the terminal number in the process's stat file.
TEST_F(PosixSerialLineCheck, TheServersOwnTerminalIsRefused) {
  SysSerialChecked checked{};
  // A standard stream on the line.
  const int slave = open(Path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // Keeps the real standard input, since descriptor 0 is about to be replaced by the slave for the
  // length of one check.
  const int savedIn = dup(0);
  ASSERT_GE(savedIn, 0);
  ASSERT_EQ(dup2(slave, 0), 0);
  close(slave);
  ScratchDir t("check-own");
  RootsGuard roots("/dev", kSysSerialClassDir, t.Make("proc"), t.Make("lock"));
  // The results go into locals and are compared only after standard input is back, so a mismatch
  // cannot leave the later tests with the wrong stream.
  const int inStream = gSysSerialSvc.LineCheck(Path.c_str(), &checked);
  const SysSerialRefusal inRefusal = checked.Refusal;
  ASSERT_EQ(dup2(savedIn, 0), 0);
  close(savedIn);
  EXPECT_EQ(inStream, EACCES);
  EXPECT_EQ(inRefusal, SysSerialRefusal::OwnTerminal);
  // The controlling terminal, as the process's stat names it (the command
  // name may hold parentheses and blanks).
  struct stat st {};
  ASSERT_EQ(stat(Path.c_str(), &st), 0);
  // Packs the number as the stat file does: the low 8 bits of the minor number, the major above
  // them, the rest of the minor from bit 20 up. Major 136 with minor 3 gives 136 * 256 + 3 =
  // 34819.
  const unsigned long nr = (major(st.st_rdev) << 8) | (minor(st.st_rdev) & 0xff) | ((minor(st.st_rdev) & ~0xffu) << 12);
  t.Make("proc/self");
  std::ofstream(t.Path / "proc" / "self" / "stat") << "4242 (a (b) c) S 1 4242 4242 " << nr << " -1 0\n";
  EXPECT_EQ(gSysSerialSvc.LineCheck(Path.c_str(), &checked), EACCES);
  EXPECT_EQ(checked.Refusal, SysSerialRefusal::OwnTerminal);
  // Terminal number 0 means that the process has no controlling terminal, so the same line now
  // passes. The check must also clear the reason left in the record by the refusal before.
  std::ofstream(t.Path / "proc" / "self" / "stat") << "4242 (a (b) c) S 1 4242 4242 0 -1 0\n";
  EXPECT_EQ(gSysSerialSvc.LineCheck(Path.c_str(), &checked), 0);
  EXPECT_EQ(checked.Refusal, SysSerialRefusal::None);
  // A passed check returns the path without links and the device number, so that the open can make
  // sure it gets the same node.
  EXPECT_EQ(std::string(checked.Path), fs::canonical(Path).string());
  EXPECT_EQ(checked.Device, static_cast<uint64_t>(st.st_rdev));
}

TEST(PosixSerialSystemCheck, TheTerminalEntriesWithoutAPortAreRefused) {
  // "tty" stands for the caller's own terminal, "console" and "tty0" for
  // the screen; none has a device behind its class entry.
  for (const char* name : {"/dev/tty", "/dev/console", "/dev/tty0", "/dev/ptmx"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    // Containers often lack some of these nodes; a missing one would give another error and says
    // nothing about this rule.
    if (stat(name, &st) != 0) continue;
    SysSerialChecked checked{};
    EXPECT_EQ(kSysSerialSvcDefault.LineCheck(name, &checked), ENOTTY);
    EXPECT_EQ(checked.Refusal, SysSerialRefusal::NotListed);
  }
}

// A name changed between the check and the open (a link flipped, a node
// replaced) is never opened as what it now is.
TEST(PosixSerialOpen, WhatChangedAfterTheCheckIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "device nodes are made as root only";
  tarmo_test::SerialSvcGuard svc;
  ScratchDir t("open-flip");
  const fs::path dev = t.Make("dev");
  const fs::path cls = t.Make("class");
  RootsGuard roots(dev, cls, t.Make("proc"), t.Make("lock"));
  fs::create_directories(cls / "ttyT0");
  std::ofstream(cls / "ttyT0" / "dev") << "4:77\n";
  fs::create_directory_symlink(t.Path, cls / "ttyT0" / "device");
  struct Case {
    const char* What;
    // Replaces the node after it has passed the check and before it is opened.
    void (*Flip)(const fs::path& node);
  };
  const Case cases[] = {
      {"a regular file", [](const fs::path& n) { fs::remove(n); std::ofstream(n) << "x"; }},
      {"a link to a terminal", [](const fs::path& n) { fs::remove(n); fs::create_symlink("/dev/tty", n); }},
      {"another device", [](const fs::path& n) { fs::remove(n); (void)mknod(n.c_str(), S_IFCHR | 0600, makedev(1, 3)); }},
  };
  // Static because the check installed below is a plain function pointer and its lambda cannot
  // capture; the loop sets flip anew for each case.
  static const Case* flip = nullptr;
  static fs::path node;
  node = dev / "ttyT0";
  // Runs the real check, which passes, then swaps the node and returns the good result. The start
  // thus goes on to the real open with a name that has meanwhile changed its meaning.
  gSysSerialSvc.LineCheck = [](const char* path, SysSerialChecked* checked) {
    const int err = kSysSerialSvcDefault.LineCheck(path, checked);
    flip->Flip(node);
    return err;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    fs::remove(node);
    // Puts back the accepted node with the listed number 4:77, as the case before left something
    // else under the name.
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(4, 77)), 0);
    flip = &c;
    SerialPort p{};
    ASSERT_EQ(ORBAOsCommSerialInit(&p, "/dev/ttyT0", 9600, 8, 0, 0), 0);
    EXPECT_EQ(ORBAOsCommSerialStart(&p), ORBA_ST_OS_ERROR);
    EXPECT_EQ(p.LastError, static_cast<uint32_t>(EACCES));
    EXPECT_EQ(p.Refusal, SysSerialRefusal::Changed);
    EXPECT_EQ(p.Handle, kORBASerialHandleInvalid);
  }
}

// A lock file claims the line as long as its owner may be alive. The owner counts as gone only if
// a process number can be read and has no folder under the process root; in doubt the line is
// busy.
TEST_F(PosixSerialLineCheck, UucpLockFileMakesItBusyUnlessItsOwnerIsGone) {
  ScratchDir t("check-lock");
  const fs::path proc = t.Make("proc");
  const fs::path lock = t.Make("lock");
  // In this tree process 4242 is alive because its folder exists, and 4243 is gone because it has
  // none.
  fs::create_directories(proc / "4242");
  RootsGuard roots("/dev", kSysSerialClassDir, proc, lock);
  const fs::path file = lock / ("LCK.." + Number);
  // Some programs write the number as four raw bytes and not as text, so both forms are tried with
  // the same two owners.
  const int32_t binaryLive = 4242;
  const int32_t binaryGone = 4243;
  struct Case {
    const char* What;
    std::string Content;
    int Err;
  };
  const Case cases[] = {
      {"owner alive", "      4242\n", EBUSY},
      {"owner gone", "      4243\n", 0},
      {"binary, owner alive", std::string(reinterpret_cast<const char*>(&binaryLive), 4), EBUSY},
      {"binary, owner gone", std::string(reinterpret_cast<const char*>(&binaryGone), 4), 0},
      {"no owner named", "", EBUSY},
      {"no number", "owner\n", EBUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Truncating matters because the contents differ in length: the 4 raw bytes would otherwise be
    // followed by the rest of the text from the row before.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.Content;
    EXPECT_EQ(Check(), c.Err);
  }
  // A planted link is not followed (it could lead to a device), yet it claims the line.
  fs::remove(file);
  fs::create_symlink("/dev/null", file);
  EXPECT_EQ(Check(), EBUSY);
  fs::remove(file);
  EXPECT_EQ(Check(), 0);
}

// ---------------------------------------------------------------- a real pseudo-terminal

class SerialPtyTest : public LogCaptureTest {
 protected:
  // Opens both ends of a real pseudo-terminal and records the settings it has before a port
  // touches it. The test's own slave descriptor does not make the line busy, as the check skips
  // descriptors of this process.
  void SetUp() override {
    LogCaptureTest::SetUp();
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(Master, 0);
    ASSERT_EQ(grantpt(Master), 0);
    ASSERT_EQ(unlockpt(Master), 0);
    char name[64];
    ASSERT_EQ(ptsname_r(Master, name, sizeof name), 0);
    Path = name;
    Slave = open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(Slave, 0);
    ASSERT_EQ(ioctl(Slave, TCGETS2, &Before), 0);
  }
  void TearDown() override {
    if (Slave >= 0) close(Slave);
    if (Master >= 0) close(Master);
    LogCaptureTest::TearDown();
  }
  // Reads the settings through the test's own descriptor, so they can be looked at both while the
  // port is open and after it has been closed.
  termios2 Now() {
    termios2 t{};
    EXPECT_EQ(ioctl(Slave, TCGETS2, &t), 0);
    return t;
  }
  void MasterWrite(const std::string& s) {
    ASSERT_EQ(write(Master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Receives until count characters came or a few quiet waits passed.
  std::string Receive(SerialPort* p, size_t count) {
    std::string got;
    // Stops after 20 status words, so a test whose characters never come fails after about 2 s, at
    // 100 ms a wait, and does not hang.
    for (int quiet = 0; got.size() < count && quiet < 20;) {
      uint32_t words[280];
      uint32_t n = 0;
      ORBATimComb t{};
      if (ORBAOsCommWin32SerialRecv(p, words, &n, &t, 280) != ORBA_ST_OK) {
        break;
      }
      for (uint32_t i = 0; i < n; ++i) {
        if ((words[i] & kORBASerialWordStatusOnly) != 0) {
          EXPECT_EQ(words[i], kORBASerialWordStatusOnly);  // a pty has no lines and no errors
          ++quiet;
        } else {
          EXPECT_EQ(words[i] & ~0xffu, 0u);
          got.push_back(static_cast<char>(words[i] & 0xff));
        }
      }
    }
    return got;
  }
  int Master = -1;
  int Slave = -1;
  std::string Path;
  termios2 Before{};
};

// Checks on a real terminal that no byte is treated specially while the port is open, and that the
// shutdown leaves the settings exactly as they were.
TEST_F(SerialPtyTest, StartConfiguresRawLineAndShutdownRestores) {
  SerialPort port{};
  ASSERT_EQ(ORBAOsCommSerialInit(&port, Path.c_str(), 19200, 7, kORBASerialParityEven, kORBASerialStopTwo), 0);
  ASSERT_EQ(ORBAOsCommSerialStart(&port), 0);
  const termios2 during = Now();
  // A pseudo-terminal keeps the speed and stop bits it is given but always
  // reports 8 data bits without parity.
  EXPECT_EQ(during.c_ospeed, 19200u);
  EXPECT_NE(during.c_cflag & CSTOPB, 0u);
  EXPECT_NE(during.c_cflag & CLOCAL, 0u);
  EXPECT_NE(during.c_cflag & CREAD, 0u);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(during.c_iflag & (ICRNL | IXON | INPCK | ISTRIP), 0u);

  // Each special byte would be changed or swallowed by a line that is not raw: \r would become a
  // line feed, \x03 would raise a signal and \x11 would be taken as flow control.
  MasterWrite("a\nb\r\x03\x11z");
  EXPECT_EQ(Receive(&port, 7), std::string("a\nb\r\x03\x11z"));

  ASSERT_EQ(ORBAOsCommSerialShutdown(&port), 0);
  const termios2 after = Now();
  EXPECT_EQ(std::memcmp(&after, &Before, sizeof after), 0);
}

// Speeds such as 250000 and 31250 have to reach the terminal as plain numbers in both directions,
// and the settings text must show the speed that was asked for.
TEST_F(SerialPtyTest, RatesWithoutATermiosConstant) {
  for (uint32_t baud : {250000u, 1000000u, 31250u}) {
    SCOPED_TRACE(baud);
    SerialPort port{};
    ASSERT_EQ(ORBAOsCommSerialInit(&port, Path.c_str(), baud, 8, 0, 0), 0);
    ASSERT_EQ(ORBAOsCommSerialStart(&port), 0);
    const termios2 t = Now();
    EXPECT_EQ(t.c_ospeed, baud);
    EXPECT_EQ(t.c_ispeed, baud);
    ASSERT_EQ(ORBAOsCommSerialShutdown(&port), 0);
  }
  EXPECT_EQ(CountContaining("opened with \"baud=250000 data=8 parity=N stop=1\""), 1u);
}

// Both ports belong to this process, whose own descriptors the check does not count, so the EBUSY
// for the second must come from elsewhere. The refused start must not disturb the first port,
// which goes on receiving.
TEST_F(SerialPtyTest, PortIsHeldExclusively) {
  SerialPort first{};
  SerialPort second{};
  ASSERT_EQ(ORBAOsCommSerialInit(&first, Path.c_str(), 9600, 8, 0, 0), 0);
  ASSERT_EQ(ORBAOsCommSerialInit(&second, Path.c_str(), 9600, 8, 0, 0), 0);
  ASSERT_EQ(ORBAOsCommSerialStart(&first), 0);
  LogClear();
  EXPECT_EQ(ORBAOsCommSerialStart(&second), ORBA_ST_OS_ERROR);
  EXPECT_EQ(second.Handle, kORBASerialHandleInvalid);
  EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsCommWin32SerialStartEx(): CreateFile() for \"" + Path +
                                                 "\" failed; " + ErrText(EBUSY)});
  // The first one still gets the bytes.
  MasterWrite("xyz");
  EXPECT_EQ(Receive(&first, 3), "xyz");
  ASSERT_EQ(ORBAOsCommSerialShutdown(&first), 0);
  // Free again once closed.
  ASSERT_EQ(ORBAOsCommSerialStart(&second), 0);
  ASSERT_EQ(ORBAOsCommSerialShutdown(&second), 0);
}

// With the real device layer in place, both a node that is no terminal and a missing one fail as
// the open step does, each with its own error number in the port and in the log.
TEST_F(SerialPtyTest, NotATerminalAndMissingDeviceAreRefused) {
  struct Case {
    const char* Path;
    int Err;
  };
  const Case cases[] = {{"/dev/null", ENOTTY}, {"/dev/tarmo-no-such-port", ENOENT}};
  for (const Case& c : cases) {
    LogClear();
    SerialPort port{};
    ASSERT_EQ(ORBAOsCommSerialInit(&port, c.Path, 9600, 8, 0, 0), 0);
    EXPECT_EQ(ORBAOsCommSerialStart(&port), ORBA_ST_OS_ERROR);
    EXPECT_EQ(port.LastError, static_cast<uint32_t>(c.Err));
    EXPECT_EQ(Messages(), std::vector<std::string>{std::string("ORBAOsCommWin32SerialStartEx(): CreateFile() for \"") +
                                                   c.Path + "\" failed; " + ErrText(c.Err)});
  }
}

// A refused start must not have touched the line. The lock names this process, which is alive, so
// the start ends with EBUSY before it could change the settings or drop the waiting input.
TEST_F(SerialPtyTest, LockedLineIsRefusedAndLeftAsItWas) {
  ScratchDir t("pty-lock");
  RootsGuard roots("/dev", kSysSerialClassDir, "/proc", t.Make("lock"));
  std::ofstream(t.Path / "lock" / ("LCK.." + Path.substr(Path.rfind('/') + 1))) << "      " << getpid() << "\n";
  MasterWrite("pending\n");
  // The terminal still works line by line here, so it is readable only once the line feed has
  // arrived; waiting up to 2 s for that makes the count below reliable.
  pollfd arrived{Slave, POLLIN, 0};
  ASSERT_EQ(poll(&arrived, 1, 2000), 1);  // the line has it before the start is tried
  SerialPort port{};
  ASSERT_EQ(ORBAOsCommSerialInit(&port, Path.c_str(), 19200, 8, 0, 0), 0);
  LogClear();
  EXPECT_EQ(ORBAOsCommSerialStart(&port), ORBA_ST_OS_ERROR);
  EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsCommWin32SerialStartEx(): CreateFile() for \"" + Path +
                                                 "\" failed; " + ErrText(EBUSY)});
  const termios2 after = Now();
  EXPECT_EQ(std::memcmp(&after, &Before, sizeof after), 0);
  int queued = 0;
  ASSERT_EQ(ioctl(Slave, TIOCINQ, &queued), 0);
  EXPECT_EQ(queued, 8);  // the input was not flushed
}

// Closing the master hangs the slave up. The next receive fails with one error line and marks the
// line as gone, and the shutdown then leaves out the restore, so its only message is the closing
// one.
TEST_F(SerialPtyTest, HangUpFailsOnceAndMarksTheLineGone) {
  SerialPort port{};
  ASSERT_EQ(ORBAOsCommSerialInit(&port, Path.c_str(), 9600, 8, 0, 0), 0);
  ASSERT_EQ(ORBAOsCommSerialStart(&port), 0);
  LogClear();
  close(Master);
  // Keeps TearDown from closing the same number again, which could by then belong to another file.
  Master = -1;
  uint32_t words[280];
  uint32_t n = 0;
  ORBATimComb t{};
  EXPECT_EQ(ORBAOsCommWin32SerialRecv(&port, words, &n, &t, 280), ORBA_ST_OS_ERROR);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(port.LineGone);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].Label, "*ERROR*");
  LogClear();
  ASSERT_EQ(ORBAOsCommSerialShutdown(&port), 0);
  EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsCommSerialShutdown(): Port \"" + Path + "\" closed"});
}

}  // namespace
