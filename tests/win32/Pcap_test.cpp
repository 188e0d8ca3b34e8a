// Pcap_test.cpp -- the Windows capture services: device GUIDs, adapter kinds, aliases, the loaded wpcap.dll.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <pcap/pcap.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "media/capture/PcapPort.h"
#include "platform/OsVersion.h"
#include "platform/sys/SysPcap.h"
#include "platform/win32/Win32Adapters.h"
#include "platform/win32/Win32Pcap.h"

namespace {

using tarmo_test::LogCaptureTest;

// Under wine the system's DLLs are wine's own.
bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

// The adapters the system lists: name ("{GUID}"), alias, kind, first IPv4 address.
struct Adapter {
  // Kept with its braces: tests put "\\Device\\NPF_" in front to get the device name, and step
  // over the first character to parse the GUID.
  std::string Name;
  std::string Alias;
  uint32_t IfType;
  // Stays empty when the adapter has no IPv4 address.
  std::string Ipv4;
};

std::vector<Adapter> Adapters() {
  std::vector<Adapter> out;
  // The adapter records and the strings they point to are read while this buffer lives; the
  // results are copied into std::string before it goes.
  std::vector<uint8_t> buf;
  EXPECT_EQ(Win32AdaptersGet(AF_UNSPEC, &buf), static_cast<ULONG>(NO_ERROR));
  for (const IP_ADAPTER_ADDRESSES* a = Win32AdaptersFirst(buf); a != nullptr; a = a->Next) {
    Adapter ad{a->AdapterName, "", a->IfType, ""};
    char alias[260];
    EXPECT_TRUE(Win32Utf8Of(a->FriendlyName, alias, sizeof alias));
    ad.Alias = alias;
    // Ends at the first IPv4 address, since Ipv4 is then no longer empty.
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr && ad.Ipv4.empty(); u = u->Next) {
      if (u->Address.lpSockaddr->sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr, text, sizeof text);
        ad.Ipv4 = text;
      }
    }
    out.push_back(ad);
  }
  return out;
}

// The adapter that holds the loop-back address: there is one on every system.
Adapter LoopbackAdapter() {
  for (const Adapter& a : Adapters()) {
    if (a.Ipv4 == "127.0.0.1") return a;
  }
  // An ASSERT macro returns without a value and would not compile here, so the failure is only
  // recorded and the caller receives an empty adapter.
  ADD_FAILURE() << "no adapter holds 127.0.0.1";
  return {};
}

SysGuid GuidOf(const std::string& braced) {
  ORBAOsGuid g{};
  // Reading starts after the opening brace, as the GUID reader takes the bare digits.
  const char* p = braced.c_str() + 1;
  EXPECT_TRUE(ORBAOsCommGuidTextRead(&p, &g)) << braced;
  SysGuid s{g.Data1, g.Data2, g.Data3, {}};
  std::memcpy(s.Data4, g.Data4, 8);
  return s;
}

TEST(Win32PcapDeviceGuidText, TakesTheBracedGuidAtTheEndOfTheName) {
  struct Case {
    const char* Device;
    bool Ok;
    const char* Guid;
  };
  // The braced GUID must be complete and must end the name: one more character after the brace, or
  // a missing closing brace, refuses it.
  const Case cases[] = {
      {"\\Device\\NPF_{00000001-0000-0000-0000-4E6574446576}", true, "{00000001-0000-0000-0000-4E6574446576}"},
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", true, "{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
      {"\\Device\\NPF_Loopback", false, ""},
      {"\\Device\\NPF_{6B29FC40-CA47-1067-B31D-00DD010662DA}x", false, ""},
      {"\\Device\\NPF_{6B29FC40", false, ""},
      {"eth0", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    // The old text shows that a refusal empties the output instead of leaving it as it was.
    char out[64] = "stale";
    EXPECT_EQ(Win32PcapDeviceGuidText(c.Device, out, sizeof out), c.Ok) << c.Device;
    EXPECT_STREQ(out, c.Guid) << c.Device;
  }
  // A braced GUID takes 38 characters and a terminator. With 10 bytes the call must fail with an
  // empty text, not hand back part of a GUID.
  char small[10] = "stale";
  EXPECT_FALSE(Win32PcapDeviceGuidText("\\Device\\NPF_{6B29FC40-CA47-1067-B31D-00DD010662DA}", small, sizeof small));
  EXPECT_STREQ(small, "");
}

TEST(Win32PcapLinkTypeOfIfType, OnlyAdaptersWithEthernetFramesAreServed) {
  struct Case {
    uint32_t IfType;
    int LinkType;
  };
  // Wireless and loop-back adapters count as Ethernet here; -1 marks the kinds that are not
  // served.
  const Case cases[] = {
      {IF_TYPE_ETHERNET_CSMACD, DLT_EN10MB}, {IF_TYPE_IEEE80211, DLT_EN10MB}, {IF_TYPE_SOFTWARE_LOOPBACK, DLT_EN10MB},
      {IF_TYPE_PPP, -1},                     {IF_TYPE_TUNNEL, -1},            {IF_TYPE_OTHER, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(Win32PcapLinkTypeOfIfType(c.IfType), c.LinkType) << c.IfType;
}

TEST(Win32PcapModuleIsWineBuiltin, TellsWinesOwnDllsFromOthers) {
  EXPECT_FALSE(Win32PcapModuleIsWineBuiltin(GetModuleHandleA(nullptr)));  // this program
  EXPECT_FALSE(Win32PcapModuleIsWineBuiltin(nullptr));
  // kernel32.dll is loaded in any Win32 process, so the handle is there and the expected answer
  // depends only on whether wine runs the test.
  EXPECT_EQ(Win32PcapModuleIsWineBuiltin(GetModuleHandleA("kernel32.dll")), UnderWine());
}

TEST(Win32PcapIfaceLinkType, ComesFromTheAdapterOfTheDevicesGuid) {
  for (const Adapter& a : Adapters()) {
    SCOPED_TRACE(a.Name);
    // Starts at 0, which is neither the Ethernet type nor -1, so the call has to write its answer.
    int linkType = 0;
    EXPECT_EQ(gSysPcapSvc.IfaceLinkTypeGet(("\\Device\\NPF_" + a.Name).c_str(), &linkType), 0);
    EXPECT_EQ(linkType, Win32PcapLinkTypeOfIfType(a.IfType));
  }
  int linkType = 0;
  // A name without a GUID and a GUID without an adapter give the same error, and the link type is
  // set to -1 rather than left at 0.
  EXPECT_EQ(gSysPcapSvc.IfaceLinkTypeGet("\\Device\\NPF_Loopback", &linkType), ERROR_NOT_FOUND);
  EXPECT_EQ(linkType, -1);
  EXPECT_EQ(gSysPcapSvc.IfaceLinkTypeGet("\\Device\\NPF_{6B29FC40-CA47-1067-B31D-00DD010662DA}", &linkType),
            ERROR_NOT_FOUND);
}

TEST(Win32PcapGuidAlias, IsTheAdaptersAliasAndFailsForAnUnknownGuid) {
  const Adapter lo = LoopbackAdapter();
  const SysGuid g = GuidOf(lo.Name);
  char out[60] = "stale";
  // Starts at -1 so that the 0 expected on success must come from the call.
  int err = -1;
  ASSERT_EQ(SysPcapGuidAliasGet(&g, out, sizeof out, &err), kSysGuidAliasOk);
  EXPECT_EQ(out, lo.Alias);
  EXPECT_EQ(err, 0);

  const SysGuid unknown = GuidOf("{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  // out still holds the alias from the call before, so the empty text below proves that a failure
  // clears it.
  EXPECT_EQ(SysPcapGuidAliasGet(&unknown, out, sizeof out, &err), kSysGuidAliasNoLuid);
  EXPECT_STREQ(out, "");

  // A place too small for the alias is told apart from a failure.
  char tiny[1];
  // One byte has room for the terminator alone, so an alias of one character is already too long.
  // An empty alias would fit, hence the condition.
  if (!lo.Alias.empty()) {
    EXPECT_EQ(SysPcapGuidAliasGet(&g, tiny, sizeof tiny, &err), kSysGuidAliasTooLong);
  }
}

// Reported as Windows Vista or later for the friendly-name lookup, restored after.
class FriendlyNameTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    // The whole record is saved, not just IsNt10, because a test may change further fields, as the
    // one for systems before Vista does with IsNt6.
    saved_ = ORBAOsWin32OsInfoTrue;
    ORBAOsWin32OsInfoTrue.IsNt10 = 1;
  }
  void TearDown() override {
    // The record is global: without this step, later tests in the same process would see the
    // forced version.
    ORBAOsWin32OsInfoTrue = saved_;
    LogCaptureTest::TearDown();
  }
  ORBAOsWin32OsInfo saved_{};
};

TEST_F(FriendlyNameTest, GuidOfAnAdapterGivesItsAliasWithoutAMessage) {
  const Adapter lo = LoopbackAdapter();
  const char* p = lo.Name.c_str() + 1;
  ORBAOsGuid g{};
  ASSERT_TRUE(ORBAOsCommGuidTextRead(&p, &g));
  StrBufN<60> out;
  ASSERT_EQ(ORBAOsCommIpNetInterfaceWin32FriendlyNameGet(&out.Buf, &g), ORBA_ST_OK);
  EXPECT_EQ(out.c_str(), lo.Alias);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(FriendlyNameTest, UnknownGuidIsReportedByTheRawSocketModule) {
  // Written without braces, so reading can start at the first character.
  const char* p = "6B29FC40-CA47-1067-B31D-00DD010662DA";
  ORBAOsGuid g{};
  ASSERT_TRUE(ORBAOsCommGuidTextRead(&p, &g));
  StrBufN<60> out;
  ORBAStrBufCStrCpy(&out.Buf, "stale");
  EXPECT_EQ(ORBAOsCommIpNetInterfaceWin32FriendlyNameGet(&out.Buf, &g), ORBA_ST_NOT_AVAILABLE);
  EXPECT_STREQ(out.c_str(), "");
  // Fatal, because the checks below index the first line.
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].Module, "ORBAOsCommIpSockRaw");
  EXPECT_EQ(Lines()[0].Label, "*ERROR*");
  EXPECT_EQ(Lines()[0].Message, "ORBAOsCommIpNetInterfaceWin32FriendlyNameGet(): ConvertInterfaceGuidToLuid() failed");
}

TEST_F(FriendlyNameTest, SystemsBeforeVistaHaveNoAliasAndNoMessage) {
  // Both flags have to go: SetUp turned IsNt10 on, and the running system may have set IsNt6
  // itself.
  ORBAOsWin32OsInfoTrue.IsNt6 = 0;
  ORBAOsWin32OsInfoTrue.IsNt10 = 0;
  const Adapter lo = LoopbackAdapter();
  const char* p = lo.Name.c_str() + 1;
  ORBAOsGuid g{};
  ASSERT_TRUE(ORBAOsCommGuidTextRead(&p, &g));
  StrBufN<60> out;
  // An old system is an expected case, so it has its own status and logs nothing, unlike the
  // unknown GUID, which gives ORBA_ST_NOT_AVAILABLE and one error line.
  EXPECT_EQ(ORBAOsCommIpNetInterfaceWin32FriendlyNameGet(&out.Buf, &g), ORBA_ST_NOT_SUPPORTED);
  EXPECT_STREQ(out.c_str(), "");
  EXPECT_TRUE(Lines().empty());
}

TEST(ORBAOsCommPcapPacketVersion, ReadsFourNumbersAndRefusesDriversBefore3_1_0_27) {
  struct Case {
    const char* Text;
    uint32_t Part[4];
    bool TooOld;
  };
  const Case cases[] = {
      {"3.1.0.27", {3, 1, 0, 27}, false},   {"3.1.1.0", {3, 1, 1, 0}, false},
      {"3.2.0.0", {3, 2, 0, 0}, false},     {"4.0.0.0", {4, 0, 0, 0}, false},
      {"4.1.0.2980", {4, 1, 0, 2980}, false}, {"3.1.0.26", {3, 1, 0, 26}, true},
      {"3.0.0.99", {3, 0, 0, 99}, true},    {"2.9.9.9", {2, 9, 9, 9}, true},
      {"4, 1, 0, 2980", {4, 1, 0, 2980}, false},
      {"3.1 beta", {3, 1, 0, 0}, true},     // reading stops at the word; the rest count as 0
      {"", {0, 0, 0, 0}, true},             {"-4.1.0.1", {0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    ORBAOsCommPcapPacketVersion v{};
    ORBAOsCommPcapPacketVersionRead(c.Text, &v);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v.Part[i], c.Part[i]) << c.Text << " part " << i;
    EXPECT_EQ(ORBAOsCommPcapPacketVersionIsTooOld(&v), c.TooOld) << c.Text;
  }
}

// Only the old library's packet driver is numbered so that the age check
// means something; its successor starts again at 0.x and must not be refused.
TEST(ORBAOsCommPcapPacketVersion, AgeCheckAppliesOnlyToTheLibraryWhoseNumberingItKnows) {
  struct Case {
    const char* LibraryVersion;
    bool Applies;
  };
  // The driver number inside the first text plays no part in this answer. A null or empty library
  // version means the age check does not apply.
  const Case cases[] = {
      {"WinPcap version 4.1.3 (packet.dll version 4.1.0.2980), based on libpcap version 1.0 branch 1_0_rel0b", true},
      {"Npcap version 1.79, based on libpcap version 1.10.4", false},
      {"libpcap version 1.10.3 (with TPACKET_V3)", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ORBAOsCommPcapPacketVersionApplies(c.LibraryVersion), c.Applies)
        << (c.LibraryVersion != nullptr ? c.LibraryVersion : "(null)");
  }
}

TEST(Win32PcapSockaddrDecode, ReadsTheWindowsAddressLayouts) {
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &six.sin6_addr), 1);
  // A scope other than 0 shows that the field is really carried over, as the result starts zeroed.
  six.sin6_scope_id = 11;
  SysNetAddr a{};
  SysPcapSockaddrDecode(&six, &a);
  EXPECT_EQ(a.Family, kSysNetFamilyIpv6);
  EXPECT_EQ(a.ScopeId, 11u);
  EXPECT_EQ(std::memcmp(a.Bytes, &six.sin6_addr, 16), 0);

  sockaddr_in four{};
  four.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "10.0.0.1", &four.sin_addr), 1);
  // The same result is used again, so the family left from the IPv6 address must be overwritten.
  SysPcapSockaddrDecode(&four, &a);
  EXPECT_EQ(a.Family, kSysNetFamilyIpv4);
  // Address bytes stay in network order, the first number of the dotted text first.
  const uint8_t expected[4] = {10, 0, 0, 1};
  EXPECT_EQ(std::memcmp(a.Bytes, expected, 4), 0);

  sockaddr other{};
  other.sa_family = AF_UNSPEC;
  SysPcapSockaddrDecode(&other, &a);
  EXPECT_EQ(a.Family, kSysNetFamilyOther);
}

TEST(Win32PcapReadableWait, WaitsForTheEventAtMostTheTimeOut) {
  // A manual-reset event, not yet set: a wait that succeeds does not reset it.
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const auto h = static_cast<SysWaitHandle>(reinterpret_cast<intptr_t>(event));
  // Nothing sets the event, so the 20 ms run out and the answer is 0.
  EXPECT_EQ(SysPcapReadableWait(h, 20), 0);
  ASSERT_TRUE(SetEvent(event));
  // The event is already set, so this returns without using up the five seconds.
  EXPECT_EQ(SysPcapReadableWait(h, 5000), 1);
  CloseHandle(event);
  EXPECT_LT(SysPcapReadableWait(h, 0), 0);  // a closed handle: the system's error, negated
}

// The capture library this system has (wine's own under wine): loaded,
// listed and opened through the services as the server does.
class Win32PcapLibrary : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    char name[128];
    char why[256];
    int err = 0;
    const SysPcapLoadResult r = SysPcapLibraryOpen(&api_, name, sizeof name, why, sizeof why, &err);
    // A missing library skips the test, but one that is found and fails to load is an error.
    // Either way the test body does not run, so it can call through api_ without checking it.
    if (r == kSysPcapNotFound) GTEST_SKIP() << "no wpcap.dll on this system";
    ASSERT_EQ(r, kSysPcapLoaded) << name << ": " << why << " (" << err << ")";
    EXPECT_STREQ(name, "wpcap.dll");
  }
  SysPcapApi api_{};
};

TEST_F(Win32PcapLibrary, ListsTheLoopbackAdapterByItsGuidAndOpensIt) {
  const Adapter lo = LoopbackAdapter();
  const std::string device = "\\Device\\NPF_" + lo.Name;
  pcap_if_t* devices = nullptr;
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  ASSERT_EQ(api_.findalldevs(&devices, errbuf), 0) << errbuf;
  bool listed = false;
  // An earlier match is kept while the rest of the list is walked. The names belong to the list
  // and must be compared before it is freed.
  for (const pcap_if_t* d = devices; d != nullptr; d = d->next) listed = listed || device == d->name;
  api_.freealldevs(devices);
  if (!listed) GTEST_SKIP() << device << " is not a capture device here (real Windows: Npcap has its own loop-back)";

  pcap_t* p = api_.create(device.c_str(), errbuf);
  ASSERT_NE(p, nullptr) << errbuf;
  const int status = api_.activate(p);
  if (status == PCAP_ERROR_PERM_DENIED) {
    // GTEST_SKIP returns from the test, so the handle has to be closed first.
    api_.close(p);
    GTEST_SKIP() << "capture needs the right to capture (root)";
  }
  // Positive results of activate are warnings and the handle is usable; only negative ones are
  // errors.
  ASSERT_GE(status, 0) << api_.geterr(p);
  EXPECT_EQ(api_.datalink(p), DLT_EN10MB);
  // Wine's pcap_getevent is a stub that would end this program: under wine the
  // handle has no event, and nothing was called.
  const SysWaitHandle h = api_.wait_handle(p);
  if (Win32PcapModuleIsWineBuiltin(GetModuleHandleA("wpcap.dll"))) {
    EXPECT_EQ(h, kSysWaitNoHandle);
  } else {
    EXPECT_NE(h, kSysWaitNoHandle);
  }
  api_.close(p);
}

TEST_F(Win32PcapLibrary, PacketDriverVersionIsThereExactlyWithPacketDll) {
  char version[64] = "stale";
  char driver[64] = "stale";
  const bool has = SysPcapPacketVersionGet(version, sizeof version, driver, sizeof driver);
  // GetModuleHandleA finds only modules already loaded and loads nothing itself, so the check does
  // not alter what it measures.
  EXPECT_EQ(has, GetModuleHandleA("packet.dll") != nullptr);
  if (!has) {
    EXPECT_STREQ(version, "");
    EXPECT_STREQ(driver, "");
  }
}

// The interface list of the capture module over this library: the loop-back
// adapter with its address and the alias of its GUID.
class Win32PcapInterfaceList : public FriendlyNameTest {
 protected:
  void SetUp() override {
    // Runs first, so that log capture and the forced Windows version are in place before the
    // library is loaded below; the test counts the lines which that load writes.
    FriendlyNameTest::SetUp();
    saved_library_ = gORBAOsCommPcapSvc;
    // Starting from the default state makes the availability check load the library anew. With a
    // library kept from an earlier test, the load lines would not appear in this test's log.
    gORBAOsCommPcapSvc = kORBAOsCommPcapSvcDefault;
    if (!ORBAOsCommPcapIsAvailable()) GTEST_SKIP() << "no wpcap.dll on this system";
  }
  void TearDown() override {
    // Put back before the base class ends, in the reverse order of SetUp.
    gORBAOsCommPcapSvc = saved_library_;
    FriendlyNameTest::TearDown();
  }
  ORBAOsCommPcapLibrary saved_library_{};
};

TEST_F(Win32PcapInterfaceList, LoadLogsTheLibraryVersionAndListsTheLoopback) {
  EXPECT_EQ(CountContaining("ORBAOsCommPcapLibraryLoad(): Using Wpcap.dll \""), 1u);
  EXPECT_EQ(CountContaining("ORBAOsCommPcapLibraryLoad(): Compiled for pcap file format version 2.4"), 1u);
  EXPECT_EQ(CountContaining("Packet.dll \""), GetModuleHandleA("packet.dll") != nullptr ? 1u : 0u);

  const Adapter lo = LoopbackAdapter();
  ORBAOsCommNetIface recs[kORBANetIfaceCapacity];
  // Goes in as the room in recs and comes back as the number of records filled.
  uint32_t count = kORBANetIfaceCapacity;
  ASSERT_EQ(ORBAOsCommPcapNetInterfacesGet(&count, recs), ORBA_ST_OK);
  size_t found = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // 13 is the length of the prefix with its opening brace, so an entry such as
    // "\\Device\\NPF_Loopback" would fail here.
    EXPECT_EQ(std::strncmp(recs[i].Name, "\\Device\\NPF_{", 13), 0) << recs[i].Name;
    if ("\\Device\\NPF_" + lo.Name != recs[i].Name) continue;
    ++found;
    EXPECT_STREQ(recs[i].Ipv4Addrs, "127.0.0.1");
    EXPECT_EQ(recs[i].FriendlyName, lo.Alias);
  }
  if (UnderWine()) {
    EXPECT_EQ(found, 1u);
  }
}

}  // namespace
