// PcapPort_test.cpp -- unit tests of the capture library loading, interface list and capture port.
#include "media/capture/PcapPort.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sys/SysPcap.h"
#include "unit/LogCapture.h"
#include "unit/PcapFake.h"

namespace {

using tarmo_test::FakeAddr;
using tarmo_test::FakeDevice;
using tarmo_test::FakePacket;
using tarmo_test::LogCaptureTest;
using tarmo_test::PcapFakeState;

// ---- Library loading -------------------------------------------------------

class PcapLibraryLoad : public LogCaptureTest {
 protected:
  // Forgets any load, so the next need loads through the name a test sets.
  static void LibraryNameSet(const char* name) {
    // The loader takes the name from here at its next attempt; null leaves the choice to the
    // loader, which then looks for the library of the system. Putting the default service back is
    // what makes a new attempt happen, since the outcome of a load, good or bad, is remembered.
    gSysPcapSvc.LibraryName = name;
    gORBAOsCommPcapSvc = kORBAOsCommPcapSvcDefault;
  }
  // Lives as long as the test object, so it spans the changes that LibraryNameSet() makes to the
  // two globals.
  tarmo_test::PcapSvcGuard pcapSvc_;
};

// The first question triggers the load and logs its failure; the second is answered from the
// remembered outcome, which is why one line is all the log holds.
TEST_F(PcapLibraryLoad, MissingLibraryIsReportedOnceAsNotAvailable) {
  LibraryNameSet("/nonexistent/tarmo/libpcap.so.1");
  EXPECT_FALSE(ORBAOsCommPcapIsAvailable());
  EXPECT_FALSE(ORBAOsCommPcapIsAvailable());  // no second attempt
  EXPECT_EQ(CountMessage("ORBAOsCommPcapLibraryLoad(): Pcap not available", "INFO   "), 1u);
  EXPECT_EQ(Lines().size(), 1u);

  ORBAOsCommNetIface recs[2];
  // The count goes in as the capacity of the array and comes out as the number of records. After a
  // failure it must be 0, or a caller would read two records nobody filled.
  uint32_t count = 2;
  EXPECT_EQ(ORBAOsCommPcapNetInterfacesGet(&count, recs), ORBA_ST_NOT_AVAILABLE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(CountMessage("ORBAOsCommPcapNetInterfacesGet(): Pcap not available", "*ERROR*"), 1u);
}

TEST_F(PcapLibraryLoad, LoadIsDirectAndReturnsItsStatus) {
  LibraryNameSet("/nonexistent/tarmo/libpcap.so.1");
  EXPECT_EQ(ORBAOsCommPcapLibraryLoad(), ORBA_ST_NOT_AVAILABLE);
  EXPECT_FALSE(ORBAOsCommPcapIsAvailable());
}

// A file that exists but cannot be loaded is ORBA_ST_OS_ERROR with an error line, unlike a file
// that is missing, which is ORBA_ST_NOT_AVAILABLE.
TEST_F(PcapLibraryLoad, FileThatIsNoLibraryFailsTheLoad) {
  // A writable array and no literal, because mkstemp() writes the final name over the X
  // characters.
  char path[] = "/tmp/tarmo-notalib-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  close(fd);
  LibraryNameSet(path);
  EXPECT_EQ(ORBAOsCommPcapLibraryLoad(), ORBA_ST_OS_ERROR);
  // Removed before the remaining checks, so that the fatal one among them cannot leave the file
  // behind. The answer below comes from the remembered failure: a second attempt would add a
  // second line to the log.
  unlink(path);
  EXPECT_FALSE(ORBAOsCommPcapIsAvailable());
  const std::string head = std::string("ORBAOsCommPcapLibraryLoad(): LoadLibrary(\"") + path + "\") failed; ";
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].Label, "*ERROR*");
  // Finding the head at position 0 means that the message starts with it. The words after it come
  // from the system's loader and are not compared.
  EXPECT_EQ(Lines()[0].Message.rfind(head, 0), 0u) << Lines()[0].Message;
}

// The C library loads without trouble but has no capture functions. A missing function refuses the
// library as a whole, so no half-filled function table is used.
TEST_F(PcapLibraryLoad, LibraryWithoutTheCaptureFunctionsIsRefused) {
  LibraryNameSet("libc.so.6");
  EXPECT_EQ(ORBAOsCommPcapLibraryLoad(), ORBA_ST_OS_ERROR);
  EXPECT_FALSE(ORBAOsCommPcapIsAvailable());
  EXPECT_EQ(CountContaining("ORBAOsCommPcapLibraryLoad(): GetProcAddress(\"pcap_findalldevs\") failed; "), 1u);
}

TEST_F(PcapLibraryLoad, SystemLibraryLoadsAndReportsItsVersion) {
  // This test runs against the real library and needs it installed; the fake is not in place here.
  LibraryNameSet(nullptr);
  ASSERT_EQ(ORBAOsCommPcapLibraryLoad(), ORBA_ST_OK) << "libpcap0.8 must be installed";
  EXPECT_TRUE(ORBAOsCommPcapIsAvailable());
  const std::vector<tarmo_test::LogLine> lines = Lines();
  // Fatal, as both lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Label, "SUCC   ");
  const std::string version = ORBAOsCommPcapApiGet()->lib_version();
  EXPECT_NE(version.find("libpcap"), std::string::npos) << version;
  // The library is named as it was loaded: one of the two sonames of the system's packages.
  const bool named = lines[0].Message == "ORBAOsCommPcapLibraryLoad(): Using libpcap.so.1 \"" + version + "\"," ||
                     lines[0].Message == "ORBAOsCommPcapLibraryLoad(): Using libpcap.so.0.8 \"" + version + "\",";
  EXPECT_TRUE(named) << lines[0].Message;
  EXPECT_EQ(lines[1].Message, "ORBAOsCommPcapLibraryLoad(): Compiled for pcap file format version 2.4");
  EXPECT_EQ(lines[1].Module, "ORBAOsCommPcap");
}

// ---- Interface list --------------------------------------------------------

class PcapFakeTest : public LogCaptureTest {
 protected:
  // Unlike the fixture of the source tests this one adds no devices; each list test fills
  // Fake().Devices for itself.
  void SetUp() override {
    LogCaptureTest::SetUp();
    tarmo_test::PcapFakeInstall();
  }
  static PcapFakeState& Fake() { return PcapFakeState::Get(); }
  tarmo_test::PcapSvcGuard pcapSvc_;
};

using PcapInterfaceList = PcapFakeTest;

// The nameless device stands first. That "dev0" is still found in record 0 shows that it was
// skipped without using up a place.
TEST_F(PcapInterfaceList, FillsAtMostTheCapacityAndSkipsNamelessDevices) {
  Fake().Devices.push_back(FakeDevice{"", nullptr, {}, true});  // no name: takes no record
  for (int i = 0; i < 25; ++i) {
    Fake().Devices.push_back(FakeDevice{"dev" + std::to_string(i), "some card", {}});
  }
  ORBAOsCommNetIface recs[kORBANetIfaceCapacity + 1];
  // The array has one record more than the capacity passed in. Filled with 0x5A, it shows at the
  // end whether a device beyond the capacity was written there.
  std::memset(recs, 0x5A, sizeof recs);
  uint32_t count = kORBANetIfaceCapacity;
  ASSERT_EQ(ORBAOsCommPcapNetInterfacesGet(&count, recs), ORBA_ST_OK);
  ASSERT_EQ(count, kORBANetIfaceCapacity);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_STREQ(recs[i].Name, ("dev" + std::to_string(i)).c_str());
    EXPECT_STREQ(recs[i].Description, "some card");
  }
  EXPECT_EQ(static_cast<unsigned char>(recs[kORBANetIfaceCapacity].Name[0]), 0x5Au);  // untouched
  // Leaving out the surplus devices is not reported; a caller sees only that the count equals the
  // capacity.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(PcapInterfaceList, RecordsCarryAddressesAndBoundedTexts) {
  const std::string longName(80, 'n');
  const std::string longDesc(200, 'd');
  // Six addresses for one record: one without text, one that is not an IP address, two IPv4 and
  // two IPv6. The first two leave no trace. The IPv4 field shows the first address and dots for
  // the rest; the IPv6 field shows the link-local one with its scope, 11.
  Fake().Devices.push_back(FakeDevice{"eth9", nullptr,
                                      {FakeAddr{"", 0, true}, FakeAddr{"unix"}, FakeAddr{"10.0.0.1"},
                                       FakeAddr{"10.0.0.2"}, FakeAddr{"2003::1"},
                                       FakeAddr{"fe80::1", 11}}});
  Fake().Devices.push_back(FakeDevice{longName, nullptr, {}});
  Fake().Devices.back().Description = nullptr;
  // The device holds a pointer to the text and not the text itself, and the fake's state is
  // reached through a global accessor. Static storage keeps the text valid even after the test has
  // ended.
  static std::string desc;
  desc = longDesc;
  Fake().Devices.back().Description = desc.c_str();
  ORBAOsCommNetIface recs[4];
  uint32_t count = 4;
  ASSERT_EQ(ORBAOsCommPcapNetInterfacesGet(&count, recs), ORBA_ST_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(recs[0].Description, "");
  EXPECT_STREQ(recs[0].Ipv4Addrs, "10.0.0.1, ...");
  EXPECT_STREQ(recs[0].Ipv6Addrs, "fe80::1%11");
  // Texts that are too long are cut and not refused: 80 characters become 63 for the name, 200
  // become 127 for the description.
  EXPECT_EQ(std::string(recs[1].Name), longName.substr(0, 63));
  EXPECT_EQ(std::string(recs[1].Description), longDesc.substr(0, 127));
  EXPECT_STREQ(recs[1].Ipv4Addrs, "");
  EXPECT_STREQ(recs[1].Ipv6Addrs, "");
}

// A device whose friendly name cannot be found stays in the list with an empty text, and nothing
// is logged, whether its name is a well-formed GUID, a damaged one or none at all.
TEST_F(PcapInterfaceList, WindowsDeviceNamesGiveNoFriendlyNameHere) {
  const char* names[] = {
      "\\Device\\NPF_{4D36E972-E325-11CE-BFC1-08002BE10318}",  // well-formed GUID
      "\\Device\\NPF_{4D36E972E325-11CE-BFC1-08002BE10318}",   // hyphen missing
      "\\Device\\NPF_{4D36E972-E325-11CE-BFC1-08002BE1031X}",  // not hex
      "\\Device\\NPF_Loopback",
      "tarmo-no-such-if0",  // a system name without an alias file
  };
  for (const char* n : names) {
    Fake().Devices.push_back(FakeDevice{n, nullptr, {}});
  }
  ORBAOsCommNetIface recs[8];
  uint32_t count = 8;
  ASSERT_EQ(ORBAOsCommPcapNetInterfacesGet(&count, recs), ORBA_ST_OK);
  ASSERT_EQ(count, std::size(names));
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_STREQ(recs[i].FriendlyName, "") << names[i];
  }
  EXPECT_TRUE(Lines().empty());
}

// The last value of a device is its link type: -1 for none, 12 for one that is not Ethernet. Such
// devices take no record, so "eth7", second in the list, arrives in record 0.
TEST_F(PcapInterfaceList, OnlyEthernetDevicesAreListed) {
  Fake().Devices = {FakeDevice{"any", nullptr, {}, false, -1}, FakeDevice{"eth7", nullptr, {}},
                    FakeDevice{"nfqueue", nullptr, {}, false, -1}, FakeDevice{"tun3", nullptr, {}, false, 12}};
  ORBAOsCommNetIface recs[4];
  uint32_t count = 4;
  ASSERT_EQ(ORBAOsCommPcapNetInterfacesGet(&count, recs), ORBA_ST_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(recs[0].Name, "eth7");
}

// The system's answer, on interfaces every machine has or has not.
TEST(PosixPcapLinkType, LoopBackIsEthernetPseudoDevicesAreNoInterfaces) {
  // This test asks the running system through the default service, without the fake. The variable
  // holds DLT_EN10MB when the loop starts, so a refused name must set it to -1 and not leave the
  // old type standing. A name with a path in it and an empty name are refused like the
  // pseudo-devices.
  int type = 0;
  ASSERT_EQ(kSysPcapSvcDefault.IfaceLinkTypeGet("lo", &type), 0);
  EXPECT_EQ(type, DLT_EN10MB);
  for (const char* name : {"any", "nflog", "dbus-system", "bluetooth-monitor", "../lo", ""}) {
    SCOPED_TRACE(name);
    EXPECT_NE(kSysPcapSvcDefault.IfaceLinkTypeGet(name, &type), 0);
    EXPECT_EQ(type, -1);
  }
}

TEST_F(PcapInterfaceList, EnumerationFailureIsReported) {
  Fake().FindAllDevsFails = true;
  ORBAOsCommNetIface recs[2];
  uint32_t count = 2;
  EXPECT_EQ(ORBAOsCommPcapNetInterfacesGet(&count, recs), ORBA_ST_OS_ERROR);
  // The capacity of 2 that went in is replaced by 0, as with a missing library.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(CountMessage("ORBAOsCommPcapNetInterfacesGet(): pcap_findalldevs() failed; \"fake enumeration failure\"",
                         "*ERROR*"),
            1u);
}

// ---- Capture port ----------------------------------------------------------

class PcapPortTest : public PcapFakeTest {
 protected:
  void SetUp() override {
    PcapFakeTest::SetUp();
    // The structure starts as zeros, so both pointers are null before the init and TearDown() can
    // rely on them even if a test never starts the port.
    std::memset(&port_, 0, sizeof port_);
    ORBAOsCommPcapInit(&port_);
  }
  void TearDown() override {
    // Shut down only if open, as a second shutdown is refused and logs an error. The tests that
    // use a port of their own must release it themselves.
    if (port_.pPcap != nullptr) {
      (void)ORBAOsCommPcapShutdown(&port_);
    }
    PcapFakeTest::TearDown();
  }
  PcapPort port_;
};

TEST_F(PcapPortTest, InitSetsTheClassAndTheReadTimeOut) {
  EXPECT_EQ(port_.Shared.Class, ORBAOsCommPortClass_Pcap);
  EXPECT_STREQ(port_.Shared.ClassName, "ORBAOsCommPcap");
  EXPECT_EQ(port_.TimeoutMs, 50u);
  EXPECT_STREQ(port_.BpfString, "");
  EXPECT_EQ(port_.pPcap, nullptr);
  EXPECT_EQ(port_.pBpfProgram, nullptr);
}

TEST_F(PcapPortTest, BpfStringKeepsAtMostItsRoomLessTheTerminator) {
  constexpr size_t kMost = kORBAOsCommPcapBpfStringSize - 1;
  const std::string ok(kMost, 'a');
  EXPECT_EQ(ORBAOsCommPcapBpfStringSet(&port_, ok.c_str()), ORBA_ST_OK);
  EXPECT_EQ(std::string(port_.BpfString), ok);
  EXPECT_TRUE(Lines().empty());

  const std::string tooLong = std::string(kMost, 'b') + "c";
  EXPECT_EQ(ORBAOsCommPcapBpfStringSet(&port_, tooLong.c_str()), ORBA_ST_TOO_LONG);
  EXPECT_EQ(std::string(port_.BpfString), std::string(kMost, 'b'));
  EXPECT_EQ(CountMessage("ORBAOsCommPcapBpfStringSet(): BpfString too long", "*ERROR*"), 1u);
}

TEST_F(PcapPortTest, StartOpensWithSnapshotPromiscuousAndTimeOut) {
  ASSERT_EQ(ORBAOsCommPcapBpfStringSet(&port_, "udp"), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommPcapStart(&port_, "eth0"), ORBA_ST_OK);
  EXPECT_EQ(Fake().SnapLen, kSysPcapSnapLen);
  EXPECT_GE(Fake().SnapLen, 65536 - 68);  // every frame but aggregated ones of 64 KiB whole
  EXPECT_EQ(Fake().Promisc, 1);
  EXPECT_EQ(Fake().TimeoutMs, 50);
  EXPECT_NE(port_.pPcap, nullptr);
  ASSERT_NE(port_.pBpfProgram, nullptr);
  EXPECT_EQ(Fake().CompiledText, "udp");
  EXPECT_EQ(Fake().CompiledMask, 0xffffff00u);
  EXPECT_EQ(Fake().Setfilters, 1);
  EXPECT_EQ(CountMessage("ORBAOsCommPcapStart(): Pcap device \"eth0\" opened and configured (timeout = 50ms)",
                         "SUCC   "),
            1u);
  EXPECT_EQ(Lines().size(), 1u);
}

// Without a filter text the netmask has no use, so neither the lookup nor the compiler is called,
// and the null program means that the capture is unfiltered.
TEST_F(PcapPortTest, EmptyFilterInstallsNothingAndSkipsTheNetmask) {
  ASSERT_EQ(ORBAOsCommPcapStart(&port_, "eth0"), ORBA_ST_OK);
  EXPECT_EQ(Fake().Lookupnets, 0);
  EXPECT_EQ(Fake().Compiles, 0);
  EXPECT_EQ(port_.pBpfProgram, nullptr);
}

// The port treats a filter failure as no reason to stop: the start succeeds, the handle is open,
// and a null pBpfProgram is the sign that nothing filters. A caller that must not capture
// unfiltered has to test that pointer, as TARMOPcapOpen() does by closing the device.
TEST_F(PcapPortTest, FilterFailuresAreReportedAndCaptureGoesOnUnfiltered) {
  struct Case {
    const char* Name;
    bool CompileFails;
    bool SetfilterFails;
    const char* Message;
    int Freecodes;
  };
  // The last number is how many programs are freed. A failed compile leaves none, so 0; after a
  // failed install the compiled program exists and must be released, so 1.
  const Case cases[] = {
      {"compile", true, false, "ORBAOsCommPcapBpfSet(): pcap_compile(\"udp\") failed; \"fake error text\"", 0},
      {"setfilter", false, true, "ORBAOsCommPcapBpfSet(): pcap_setfilter(\"udp\") failed; \"fake error text\"", 1},
  };
  for (const Case& c : cases) {
    LogClear();
    Fake().CompileFails = c.CompileFails;
    Fake().SetfilterFails = c.SetfilterFails;
    Fake().Freecodes = 0;
    // A new port for each case; the one of the fixture stays closed, and TearDown() does not know
    // this one, hence the shutdown at the end of the loop.
    PcapPort port{};
    ORBAOsCommPcapInit(&port);
    ASSERT_EQ(ORBAOsCommPcapBpfStringSet(&port, "udp"), ORBA_ST_OK);
    EXPECT_EQ(ORBAOsCommPcapStart(&port, "eth0"), ORBA_ST_OK) << c.Name;
    EXPECT_NE(port.pPcap, nullptr) << c.Name;
    EXPECT_EQ(port.pBpfProgram, nullptr) << c.Name;
    EXPECT_EQ(Fake().Freecodes, c.Freecodes) << c.Name;
    const std::vector<tarmo_test::LogLine> lines = Lines();
    ASSERT_EQ(lines.size(), 2u) << c.Name;
    EXPECT_EQ(lines[0].Label, "*ERROR*");
    EXPECT_EQ(lines[0].Message, c.Message);
    EXPECT_EQ(lines[1].Message, "ORBAOsCommPcapStart(): Pcap device \"eth0\" opened and configured (timeout = 50ms)");
    EXPECT_EQ(ORBAOsCommPcapShutdown(&port), ORBA_ST_OK);
  }
}

TEST_F(PcapPortTest, BpfSetReturnsTheStatusOfTheFailedStep) {
  Fake().CompileFails = true;
  // Any value that is not null will do, as it is never followed. It stands for a stale pointer
  // which the call must clear when it fails.
  bpf_program* prog = reinterpret_cast<bpf_program*>(this);  // must be cleared
  EXPECT_EQ(ORBAOsCommPcapBpfSet(tarmo_test::pcap_fake::Handle(), "eth0", "bad", &prog), ORBA_ST_SYNTAX);
  EXPECT_EQ(prog, nullptr);
  Fake().CompileFails = false;
  Fake().SetfilterFails = true;
  // The status tells the steps apart: ORBA_ST_SYNTAX if the text does not compile, ORBA_ST_INVALID
  // if the compiled program cannot be installed.
  EXPECT_EQ(ORBAOsCommPcapBpfSet(tarmo_test::pcap_fake::Handle(), "eth0", "udp", &prog), ORBA_ST_INVALID);
  EXPECT_EQ(prog, nullptr);
}

// An interface without an IPv4 address has no netmask. The failed lookup is logged, and the filter
// is then compiled with PCAP_NETMASK_UNKNOWN and installed as usual.
TEST_F(PcapPortTest, InterfaceWithoutNetmaskStillGetsItsFilter) {
  Fake().LookupnetFails = true;
  ASSERT_EQ(ORBAOsCommPcapBpfStringSet(&port_, "udp port 5"), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommPcapStart(&port_, "veth7"), ORBA_ST_OK);
  EXPECT_NE(port_.pBpfProgram, nullptr);
  EXPECT_EQ(Fake().CompiledMask, PCAP_NETMASK_UNKNOWN);
  EXPECT_EQ(CountMessage("ORBAOsCommPcapBpfSet(): pcap_lookupnet(\"veth7\") failed; \"fake: no IPv4 address assigned\""),
            1u);
}

// The open has two stages. If the creation fails there is no handle to release; if the activation
// fails there is one, and it must be closed. The single close counted at the end covers both
// attempts, so it also shows that the first one closed nothing.
TEST_F(PcapPortTest, DeviceThatCannotBeOpenedFailsStart) {
  Fake().CreateFails = true;
  EXPECT_EQ(ORBAOsCommPcapStart(&port_, "nope0"), ORBA_ST_OS_ERROR);
  EXPECT_EQ(port_.pPcap, nullptr);
  EXPECT_EQ(CountMessage("ORBAOsCommPcapStart(): pcap_open_live(\"nope0\") failed; \"fake: no such device\"",
                         "*ERROR*"),
            1u);

  LogClear();
  Fake().CreateFails = false;
  Fake().ActivateResult = PCAP_ERROR_NO_SUCH_DEVICE;
  EXPECT_EQ(ORBAOsCommPcapStart(&port_, "nope1"), ORBA_ST_OS_ERROR);
  EXPECT_EQ(Fake().Closes, 1);  // the half-made handle is released
  // For a failed activation the text joins the device name, the words for the status and, in
  // brackets, the library's error text.
  EXPECT_EQ(CountMessage("ORBAOsCommPcapStart(): pcap_open_live(\"nope1\") failed; \"nope1: fake status (fake error text)\""),
            1u);
}

TEST_F(PcapPortTest, DeviceThatIsNotEthernetIsNotOpened) {
  // The link type is known only after the activation, so the device is already open and has to be
  // closed again. DLT_LINUX_SLL is the 113 in the message.
  Fake().Datalink = DLT_LINUX_SLL;  // the "any" device's cooked headers
  EXPECT_EQ(ORBAOsCommPcapStart(&port_, "any"), ORBA_ST_OS_ERROR);
  EXPECT_EQ(port_.pPcap, nullptr);
  EXPECT_EQ(Fake().Closes, 1);
  EXPECT_EQ(Messages(), std::vector<std::string>{"ORBAOsCommPcapStart(): pcap_open_live(\"any\") failed; \"any: "
                                                 "link type 113 is not Ethernet\""});
}

// The second start opens and configures a handle of its own before it finds the port occupied. It
// then frees that program and closes that handle, which makes two creations but one close and one
// freed program. The port keeps the first pair. The call logs an error and still returns
// ORBA_ST_OK, so the status does not tell a caller that it was superfluous.
TEST_F(PcapPortTest, SecondStartKeepsTheFirstHandleAndReleasesTheSecond) {
  ASSERT_EQ(ORBAOsCommPcapBpfStringSet(&port_, "udp"), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommPcapStart(&port_, "eth0"), ORBA_ST_OK);
  pcap* first = port_.pPcap;
  bpf_program* firstProgram = port_.pBpfProgram;
  LogClear();
  EXPECT_EQ(ORBAOsCommPcapStart(&port_, "eth0"), ORBA_ST_OK);
  EXPECT_EQ(port_.pPcap, first);
  EXPECT_EQ(port_.pBpfProgram, firstProgram);
  EXPECT_EQ(Fake().Creates, 2);
  EXPECT_EQ(Fake().Closes, 1);
  EXPECT_EQ(Fake().Freecodes, 1);
  const std::vector<tarmo_test::LogLine> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Message, "ORBAOsCommPcapStart(): pCommSpecObj->PcapPort.pPcap!=NULL");
  EXPECT_EQ(lines[0].Label, "*ERROR*");
  EXPECT_EQ(lines[1].Label, "SUCC   ");
}

// Zeroed by the SetUp() and never started, the port has no handle; the read is refused with an
// error line.
TEST_F(PcapPortTest, RecvOnAClosedPortFails) {
  uint32_t words[4];
  uint32_t len = 99;
  ORBATimComb t{};
  EXPECT_EQ(ORBAOsCommPcapRecv(&port_, words, &len, &t, 4), ORBA_ST_OS_ERROR);
  EXPECT_EQ(CountMessage("ORBAOsCommPcapRecv(): pCommSpecObj->PcapPort.pPcap = NULL", "*ERROR*"), 1u);
}

TEST_F(PcapPortTest, RecvMapsTimeOutAndErrors) {
  ASSERT_EQ(ORBAOsCommPcapStart(&port_, "eth0"), ORBA_ST_OK);
  LogClear();
  uint32_t words[4];
  ORBATimComb t{};
  // Starts at 99 so that the 0 after an empty read is seen to be written by the call.
  uint32_t len = 99;
  EXPECT_EQ(ORBAOsCommPcapRecv(&port_, words, &len, &t, 4), ORBA_ST_NOTHING);  // nothing queued
  EXPECT_EQ(len, 0u);
  // An interrupted read, PCAP_ERROR_BREAK, is treated like any other error and not like a
  // time-out. Only the time-out gives ORBA_ST_NOTHING.
  Fake().Packets.push_back(FakePacket{PCAP_ERROR, {}, 0, 0});
  Fake().Packets.push_back(FakePacket{PCAP_ERROR_BREAK, {}, 0, 0});
  EXPECT_EQ(ORBAOsCommPcapRecv(&port_, words, &len, &t, 4), ORBA_ST_OS_ERROR);
  EXPECT_EQ(ORBAOsCommPcapRecv(&port_, words, &len, &t, 4), ORBA_ST_OS_ERROR);
  // A failed read ends the connection, so it says why.
  EXPECT_EQ(CountMessage("ORBAOsCommPcapRecv(): pcap_next_ex() failed; \"fake error text\"", "*ERROR*"), 2u);
  EXPECT_EQ(Lines().size(), 2u);
}

// The library is asked first, then the port waits on the descriptor, then asks once more. Without
// the second look, a packet that arrives during the wait would be delivered only by the next call.
TEST_F(PcapPortTest, RecvWaitsOnTheDescriptorAndLooksAgain) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The byte makes the descriptor ready at once, so the wait ends without using up its 50 ms.
  ASSERT_EQ(write(fds[1], "x", 1), 1);  // readable at once
  // Has to be set before the start, which stores the descriptor in WaitHandle.
  Fake().SelectableFd = fds[0];
  ASSERT_EQ(ORBAOsCommPcapStart(&port_, "eth0"), ORBA_ST_OK);
  EXPECT_EQ(port_.WaitHandle, fds[0]);
  uint32_t words[4];
  ORBATimComb t{};
  uint32_t len = 0;
  EXPECT_EQ(ORBAOsCommPcapRecv(&port_, words, &len, &t, 4), ORBA_ST_NOTHING);
  EXPECT_EQ(Fake().NextExCalls, 2);  // before and after the wait
  close(fds[0]);
  close(fds[1]);
}

// Each byte gets a 32-bit word of its own. 0x80 must arrive as 0x80 and not as 0xFFFFFF80, so the
// bytes are widened as unsigned values.
TEST_F(PcapPortTest, RecvDeliversCharacterWordsWithTheCaptureTime) {
  ASSERT_EQ(ORBAOsCommPcapStart(&port_, "eth0"), ORBA_ST_OK);
  Fake().Packets.push_back(FakePacket{1, {0x00, 0x7F, 0x80, 0xFF}, 12, 999999});
  uint32_t words[8];
  // The pattern shows that nothing is written beyond the packet: word 4 keeps its 0xEEEEEEEE after
  // a packet of 4 bytes.
  std::memset(words, 0xEE, sizeof words);
  uint32_t len = 0;
  ORBATimComb t{};
  ASSERT_EQ(ORBAOsCommPcapRecv(&port_, words, &len, &t, 8), ORBA_ST_OK);
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(words[0], 0x00u);
  EXPECT_EQ(words[1], 0x7Fu);
  EXPECT_EQ(words[2], 0x80u);
  EXPECT_EQ(words[3], 0xFFu);
  EXPECT_EQ(words[4], 0xEEEEEEEEu);
  EXPECT_EQ(t.Rtc.Sec, 12);
  // 999999 microseconds are cut to 999 ms; rounding would give 1000 and run into the next second.
  EXPECT_EQ(t.Rtc.MSec, 999u);
  EXPECT_TRUE(t.Mc.IsSet);
}

// The last argument of the read is the capacity in words. A packet that exceeds it is delivered up
// to that length with a warning, and its full content goes to the log.
TEST_F(PcapPortTest, OversizedPacketIsCutAndDumped) {
  ASSERT_EQ(ORBAOsCommPcapStart(&port_, "eth0"), ORBA_ST_OK);
  std::vector<uint8_t> big(100);
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<uint8_t>(i);
  }
  // Three packets are queued in advance, and the reads below take them in this order with
  // capacities of 50, 5 and 4.
  Fake().Packets.push_back(FakePacket{1, big, 1, 0});
  Fake().Packets.push_back(FakePacket{1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, 0});
  Fake().Packets.push_back(FakePacket{1, std::vector<uint8_t>(14, 0xAB), 1, 0});
  LogClear();
  uint32_t words[64];
  uint32_t len = 0;
  ORBATimComb t{};
  ASSERT_EQ(ORBAOsCommPcapRecv(&port_, words, &len, &t, 50), ORBA_ST_OK);
  EXPECT_EQ(len, 50u);
  EXPECT_EQ(words[49], 49u);
  std::vector<tarmo_test::LogLine> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Label, "WARNING");
  EXPECT_EQ(lines[0].Message, "ORBAOsCommPcapRecv(): Packet length 100 limited to 50");
  EXPECT_EQ(lines[1].Label, "DIAG   ");
  EXPECT_EQ(lines[1].Module, "ORBAOsCommPcap");
  EXPECT_EQ(lines[1].Message,
            "ORBAOsCommPcapRecv():   Hdr: (len=14) 0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a "
            "0x0b 0x0c 0x0d");
  // The dump splits at the 14 bytes of the Ethernet header. The payload is counted from the whole
  // packet, 100 - 14 = 86, and not from the 50 bytes delivered.
  EXPECT_EQ(lines[2].Message.rfind("ORBAOsCommPcapRecv():   Pay: (len=86) 0x0e 0x0f ", 0), 0u) << lines[2].Message;

  LogClear();
  ASSERT_EQ(ORBAOsCommPcapRecv(&port_, words, &len, &t, 5), ORBA_ST_OK);
  EXPECT_EQ(len, 5u);
  lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // With 10 bytes there is no complete header to split off, so the packet is dumped in one piece.
  EXPECT_EQ(lines[1].Message, "ORBAOsCommPcapRecv():   Packet: (len=10) 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a");

  LogClear();  // exactly the header: no payload dump
  ASSERT_EQ(ORBAOsCommPcapRecv(&port_, words, &len, &t, 4), ORBA_ST_OK);
  lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].Message.rfind("ORBAOsCommPcapRecv():   Hdr: (len=14) ", 0), 0u);
}

// The order is shutdown, then destruct. The shutdown frees the program, closes the handle and
// clears both pointers but leaves the class, so the destruct still recognises the port; the
// destruct then sets the class to 0. A repeated call fails on exactly the mark its first run
// cleared, and closes nothing twice.
TEST_F(PcapPortTest, ShutdownAndDestructRefuseASecondCall) {
  ASSERT_EQ(ORBAOsCommPcapBpfStringSet(&port_, "udp"), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommPcapStart(&port_, "eth0"), ORBA_ST_OK);
  LogClear();
  EXPECT_EQ(ORBAOsCommPcapShutdown(&port_), ORBA_ST_OK);
  EXPECT_EQ(port_.pPcap, nullptr);
  EXPECT_EQ(port_.pBpfProgram, nullptr);
  EXPECT_EQ(Fake().Freecodes, 1);
  EXPECT_EQ(Fake().Closes, 1);
  EXPECT_EQ(port_.Shared.Class, ORBAOsCommPortClass_Pcap);
  EXPECT_EQ(ORBAOsCommPcapShutdown(&port_), ORBA_ST_BAD_HANDLE);
  EXPECT_EQ(Fake().Closes, 1);
  EXPECT_EQ(CountMessage("ORBAOsCommPcapShutdown(): pPcap==NULL", "*ERROR*"), 1u);

  EXPECT_EQ(ORBAOsCommPcapDestruct(&port_), ORBA_ST_OK);
  EXPECT_EQ(port_.Shared.Class, 0u);
  EXPECT_EQ(ORBAOsCommPcapDestruct(&port_), ORBA_ST_WRONG_CLASS);
  EXPECT_EQ(CountMessage("ORBAOsCommPcapDestruct(): Shared.Class!=ORBAOsCommPortClass_Pcap", "*ERROR*"), 1u);
}

TEST_F(PcapPortTest, StatisticsComeFromTheLibrary) {
  ORBAOsCommPcapStats s{};
  // Counters can be had only while the handle exists, that is after the start and before the
  // shutdown.
  EXPECT_EQ(ORBAOsCommPcapStatsGet(&port_, &s), ORBA_ST_BAD_HANDLE);
  ASSERT_EQ(ORBAOsCommPcapStart(&port_, "eth0"), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommPcapStatsGet(&port_, &s), ORBA_ST_OK);
  // The three numbers are those the fake library hands out; the source's closing report repeats
  // them.
  EXPECT_EQ(s.Received, 7u);
  EXPECT_EQ(s.DroppedKernel, 2u);
  EXPECT_EQ(s.DroppedInterface, 1u);
  Fake().StatsFail = true;
  EXPECT_EQ(ORBAOsCommPcapStatsGet(&port_, &s), ORBA_ST_OS_ERROR);
  // A failed query is only a warning, unlike the errors of the other calls, as the capture itself
  // is not affected.
  EXPECT_EQ(CountMessage("ORBAOsCommPcapStatsGet(): pcap_stats() failed; \"fake error text\"", "WARNING"), 1u);
}

}  // namespace
