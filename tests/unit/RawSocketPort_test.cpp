// RawSocketPort_test.cpp -- raw-socket adapter list filtering and monitoring socket start.
#include "media/capture/RawSocketPort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "SvcGuard.h"
#include "platform/sys/SysSockRaw.h"

namespace {

using tarmo_test::LogCaptureTest;
using tarmo_test::LogLine;

// One interface of the fake system list.
struct FakeIface {
  // Borrowed pointer: the text must outlive the list, which is why generated names need static
  // storage.
  const char* Name;
  bool HasIpv4;
  uint8_t Ipv4[4];
  // Null means that the interface has no alias; FakeAliasGet() then leaves the result empty.
  const char* Alias;
};

std::vector<FakeIface> gFakeList;
// The capacity that the code under test passed on, noted even when the list is told to fail.
uint32_t gFakeCapacityAsked = 0;
int gFakeListError = 0;
int gFakeProbeError = 0;
// Names in the order their alias was asked for, which shows how many adapters were looked up.
std::vector<std::string> gAliasAsked;

int FakeIfaceListGet(SysNetIfaceEntry* entries, uint32_t capacity, uint32_t* count, uint32_t* total) {
  gFakeCapacityAsked = capacity;
  *count = 0;
  *total = 0;
  if (gFakeListError != 0) {
    return gFakeListError;
  }
  for (const FakeIface& f : gFakeList) {
    // Counts entries beyond the capacity too. Their number is what the truncation message reports
    // as 25>20.
    ++*total;
    if (*count < capacity) {
      SysNetIfaceEntry& e = entries[(*count)++];
      std::memset(&e, 0, sizeof e);
      // The entry was zeroed first and the last byte is left alone, so a name that fills the field
      // still ends in a zero.
      std::strncpy(e.Name, f.Name, sizeof e.Name - 1);
      e.HasIpv4 = f.HasIpv4 ? 1 : 0;
      std::memcpy(e.Ipv4, f.Ipv4, 4);
    }
  }
  return 0;
}

// Contains the name, so a description stored with the wrong adapter is noticed.
void FakeDescriptionGet(const char* name, uint8_t, char* out, size_t size) {
  std::snprintf(out, size, "kind of %s", name);
}

void FakeAliasGet(const char* name, char* out, size_t size) {
  gAliasAsked.emplace_back(name);
  // Set before the search, so an unknown name or a null alias gives an empty string and not the
  // caller's old bytes.
  out[0] = '\0';
  for (const FakeIface& f : gFakeList) {
    if (std::strcmp(f.Name, name) == 0 && f.Alias != nullptr) {
      std::snprintf(out, size, "%s", f.Alias);
    }
  }
}

int FakeProbe() { return gFakeProbeError; }

class SockRawListTest : public LogCaptureTest {
 protected:
  // Clears what earlier tests left in the globals and then installs the fakes. A test that wants
  // the real system must put the default services back afterwards.
  void SetUp() override {
    LogCaptureTest::SetUp();
    gFakeList.clear();
    gFakeListError = 0;
    gFakeProbeError = 0;
    gFakeCapacityAsked = 0;
    gAliasAsked.clear();
    gSysSockRawSvc.IfaceListGet = &FakeIfaceListGet;
    gSysSockRawSvc.IfaceDescriptionGet = &FakeDescriptionGet;
    gSysSockRawSvc.IfaceAliasGet = &FakeAliasGet;
    gSysSockRawSvc.MonitorProbe = &FakeProbe;
  }
  uint32_t List(uint32_t capacity, StatusCode expected = ORBA_ST_OK) {
    // Fresh empty records for each call, so results of an earlier one cannot pass for new. The
    // extra record keeps the vector from being empty at capacity zero.
    records_.assign(capacity + 1, ORBAOsCommNetIface{});
    // Goes in as the room available and comes back as the number of records filled.
    uint32_t count = capacity;
    EXPECT_EQ(ORBAOsCommIpNetInterfacesGet(&count, records_.data()), expected);
    return count;
  }
  std::vector<ORBAOsCommNetIface> records_;
  tarmo_test::SvcGuard<SysSockRawServices> sockRaw_{gSysSockRawSvc};
};

TEST_F(SockRawListTest, RecordsCarryNameKindAliasAndAddress) {
  gFakeList = {{"lo", true, {127, 0, 0, 1}, nullptr}, {"eth7", true, {10, 1, 2, 3}, "uplink"}};
  ASSERT_EQ(List(20), 2u);
  EXPECT_STREQ(records_[0].Name, "lo");
  EXPECT_STREQ(records_[0].Description, "kind of lo");
  EXPECT_STREQ(records_[0].FriendlyName, "");
  EXPECT_STREQ(records_[0].Ipv4Addrs, "127.0.0.1");
  EXPECT_STREQ(records_[0].Ipv6Addrs, "");
  EXPECT_STREQ(records_[1].Name, "eth7");
  EXPECT_STREQ(records_[1].FriendlyName, "uplink");
  EXPECT_STREQ(records_[1].Ipv4Addrs, "10.1.2.3");
  EXPECT_TRUE(Lines().empty());
}

// An interface without IPv4 (an IPv6-only link, a bridge that is down) is
// normal and left out quietly; an address no host can have is reported.
TEST_F(SockRawListTest, InterfacesWithoutUsableAddressAreLeftOutTheBadOnesWithTheirMessage) {
  struct Case {
    FakeIface Iface;
    const char* Message;  // null: left out quietly
  };
  const Case cases[] = {
      {{"dummy0", false, {0, 0, 0, 0}, nullptr}, nullptr},
      {{"zero0", true, {0, 0, 0, 0}, nullptr},
       "ORBAOsCommIpNetInterfacesGet(): Bad IP address \"0.0.0.0\" for \"zero0\""},
      {{"bcast0", true, {255, 255, 255, 255}, nullptr},
       "ORBAOsCommIpNetInterfacesGet(): Bad IP address \"255.255.255.255\" for \"bcast0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Iface.Name);
    LogClear();
    // A good adapter follows the bad one and must land in record 0, so skipping may leave no gap
    // and may not end the list.
    gFakeList = {c.Iface, {"good0", true, {192, 168, 7, 1}, nullptr}};
    ASSERT_EQ(List(20), 1u);
    EXPECT_STREQ(records_[0].Name, "good0");
    if (c.Message == nullptr) {
      // The text after << is evaluated on failure alone, and then there is a line for front() to
      // return.
      EXPECT_TRUE(Lines().empty()) << Lines().front().Whole;
      continue;
    }
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0].Message, c.Message);
    EXPECT_EQ(Lines()[0].Module, "ORBAOsCommIpSockRaw");
    EXPECT_EQ(Lines()[0].Label, "*ERROR*");
  }
}

TEST_F(SockRawListTest, NoRightToMonitorGivesAnEmptyListWithoutAnyMessage) {
  gFakeList = {{"lo", true, {127, 0, 0, 1}, nullptr}, {"eth0", true, {10, 0, 0, 1}, nullptr}};
  // Both errors mean a missing right. They empty the list but still return ORBA_ST_OK, unlike a
  // failure of the list itself.
  for (int err : {EPERM, EACCES}) {
    LogClear();
    gFakeProbeError = err;
    EXPECT_EQ(List(20), 0u);
    EXPECT_TRUE(Lines().empty()) << Lines().front().Whole;
  }
}

// The probe would refuse as in the test above, yet lo is returned because this call does not
// depend on the probe's answer. dummy0 still drops out for lack of an IPv4 address.
TEST_F(SockRawListTest, TheUnprobedListKeepsTheAdaptersWithoutTheRightToMonitor) {
  gFakeList = {{"lo", true, {127, 0, 0, 1}, nullptr}, {"dummy0", false, {0, 0, 0, 0}, nullptr}};
  gFakeProbeError = EPERM;
  records_.assign(21, ORBAOsCommNetIface{});
  uint32_t count = 20;
  ASSERT_EQ(ORBAOsCommIpNetInterfacesGetUnprobed(&count, records_.data()), ORBA_ST_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(records_[0].Name, "lo");
  EXPECT_STREQ(records_[0].Ipv4Addrs, "127.0.0.1");
  // The same address rules hold.
  EXPECT_TRUE(Messages().empty());
}

TEST_F(SockRawListTest, OtherProbeFailureIsReportedAndSkipsTheAdapter) {
  gFakeList = {{"lo", true, {127, 0, 0, 1}, nullptr}};
  // Running out of descriptors says nothing about rights, so this one is logged while EPERM and
  // EACCES are not.
  gFakeProbeError = EMFILE;
  EXPECT_EQ(List(20), 0u);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].Whole.find("ORBAOsCommIpNetInterfacesGet(): socket() failed; "), std::string::npos) << Lines()[0].Whole;
}

TEST_F(SockRawListTest, MoreAdaptersThanCapacityAreCutWithTheirLine) {
  for (int i = 0; i < 25; ++i) {
    // Static, because the list keeps pointers to the names after the loop body ends. The last
    // address byte starts at 1.
    static char names[25][16];
    std::snprintf(names[i], sizeof names[i], "if%02d", i);
    gFakeList.push_back({names[i], true, {10, 0, 0, static_cast<uint8_t>(i + 1)}, nullptr});
  }
  ASSERT_EQ(List(20), 20u);
  EXPECT_EQ(gFakeCapacityAsked, 20u);
  EXPECT_STREQ(records_[19].Name, "if19");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].Message,
            "ORBAOsCommIpNetInterfacesGet(): Too many Network Adapters in Registry; 25>20; List truncated");
  EXPECT_EQ(Lines()[0].Label, "*ERROR*");
  // The alias is looked up for the 20 adapters that are kept and not for the five cut off.
  EXPECT_EQ(gAliasAsked.size(), 20u);
}

// The skipped adapter has an alias as well. Filling by position in the system's list instead of by
// output record would give eth1 the wrong one or none.
TEST_F(SockRawListTest, FriendlyNameOfTheSecondLandsInItsOwnRecordWhenTheFirstIsSkipped) {
  gFakeList = {{"bad0", false, {0, 0, 0, 0}, "first alias"}, {"eth1", true, {10, 9, 9, 9}, "second alias"}};
  ASSERT_EQ(List(20), 1u);
  EXPECT_STREQ(records_[0].Name, "eth1");
  EXPECT_STREQ(records_[0].FriendlyName, "second alias");
}

TEST_F(SockRawListTest, LongAliasIsCutWithinTheFieldWithoutSplittingACharacter) {
  // 126 ASCII bytes, then a two-byte character that would end one byte past the field.
  std::string alias(126, 'a');
  // The two bytes form one UTF-8 character. 126 + 2 = 128 bytes exceed the 127 that fit before the
  // ending zero, and keeping just the first would leave half a character, so the cut falls back to
  // 126.
  alias += "\xC3\xA9tail";
  gFakeList = {{"eth0", true, {10, 0, 0, 1}, alias.c_str()}};
  ASSERT_EQ(List(20), 1u);
  EXPECT_EQ(std::string(records_[0].FriendlyName), std::string(126, 'a'));
}

TEST_F(SockRawListTest, SystemListFailureIsReportedWithNoRecords) {
  // The list has an entry, so the zero count comes from the error and not from an empty system.
  gFakeList = {{"lo", true, {127, 0, 0, 1}, nullptr}};
  gFakeListError = ENOMEM;
  EXPECT_EQ(List(20, ORBA_ST_OS_ERROR), 0u);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].Module, "ORBAOsCommIpSockRaw");
  EXPECT_EQ(Lines()[0].Label, "*ERROR*");
  EXPECT_NE(Lines()[0].Whole.find("ORBAOsCommIpNetInterfacesGet(): RegOpenKeyExA(\"HKEY_LOCAL_MACHINE\\Software\\"
                                  "Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\") failed; "
                                  "Win32 Unix-compatible error: "),
            std::string::npos);
}

TEST_F(SockRawListTest, TheMachinesOwnListHoldsTheLoopback) {
  // Swaps the fakes from SetUp for the real services, so the result depends on the machine and its
  // rights.
  gSysSockRawSvc = kSysSockRawSvcDefault;
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: without the right to monitor the list is empty";
  }
  const uint32_t n = List(20);
  bool found = false;
  // Searches by name, since the system promises no position for the loop-back interface.
  for (uint32_t i = 0; i < n; ++i) {
    if (std::strcmp(records_[i].Name, "lo") == 0) {
      found = true;
      EXPECT_STREQ(records_[i].Description, "loopback");
      EXPECT_STREQ(records_[i].Ipv4Addrs, "127.0.0.1");
    }
  }
  EXPECT_TRUE(found);
}

// Monitoring start: the services' failures map onto the results and messages.
int gCloseCalls = 0;
int gClosedFd = -1;
int gFakeSocketError = 0;
int gFakeBindError = 0;
int gFakeStartError = 0;
int gFakeCloseError = 0;
// Neither 0 nor 1, so a start that was not called cannot be mistaken for one that passed a flag.
uint8_t gStartDropOutgoing = 0xFF;
// Just a number that the fakes pass around. FakeClose() records it without closing anything, so it
// needs no real descriptor behind it.
constexpr int kFakeFd = 77;

int FakeSocketOpen(int* fd) {
  *fd = gFakeSocketError != 0 ? -1 : kFakeFd;
  return gFakeSocketError;
}
int FakeBind(int, const uint8_t*, int* ifIndex, uint8_t* isLoopback) {
  *ifIndex = 1;
  *isLoopback = 1;
  return gFakeBindError;
}
std::vector<uint16_t> gStartIgnoredPorts = {0xFFFF};
int FakeStart(int, int, const uint8_t*, uint8_t dropOutgoing, const uint16_t* ignoredTcpPorts, uint32_t ignoredCount) {
  gStartDropOutgoing = dropOutgoing;
  gStartIgnoredPorts.assign(ignoredTcpPorts, ignoredTcpPorts + ignoredCount);
  return gFakeStartError;
}
int FakeClose(int fd) {
  ++gCloseCalls;
  gClosedFd = fd;
  return gFakeCloseError;
}

class SockRawStartTest : public SockRawListTest {
 protected:
  // Runs the list fixture's SetUp first, then adds the four monitoring services. The endpoint is
  // prepared as the start needs it: initialised, protocol raw, address in place.
  void SetUp() override {
    SockRawListTest::SetUp();
    gCloseCalls = 0;
    gClosedFd = -1;
    gFakeSocketError = gFakeBindError = gFakeStartError = gFakeCloseError = 0;
    gStartDropOutgoing = 0xFF;
    gSysSockRawSvc.MonitorSocketOpen = &FakeSocketOpen;
    gSysSockRawSvc.MonitorBind = &FakeBind;
    gSysSockRawSvc.MonitorStart = &FakeStart;
    gSysSockRawSvc.Close = &FakeClose;
    std::memset(&ep_, 0, sizeof ep_);
    ASSERT_EQ(ORBAOsCommIpInit(&ep_), ORBA_ST_OK);
    ep_.Protocol = kORBAOsCommIpProtocolRaw;
    const uint8_t addr[4] = {127, 0, 0, 1};
    std::memcpy(ep_.Addr, addr, 4);
  }
  IpEndpoint ep_;
};

TEST_F(SockRawStartTest, SuccessStoresTheSocketAndEntersMonitorState) {
  EXPECT_EQ(ORBAOsCommIpSockRawStart(&ep_), ORBA_ST_OK);
  EXPECT_EQ(ep_.Fd, kFakeFd);
  EXPECT_EQ(ep_.State, kORBAOsCommIpStateRawMonitor);
  EXPECT_EQ(gStartDropOutgoing, 1);
  EXPECT_TRUE(gStartIgnoredPorts.empty());
  EXPECT_EQ(gCloseCalls, 0);
  EXPECT_EQ(CountMessage("ORBAOsCommIpSockRawStart(): Monitoring socket created, bound and set to rcvall "
                         "(Host: 127.0.0.1, fd = 77) ...",
                         "SUCC   "),
            1u);
}

TEST_F(SockRawStartTest, TheIgnoredPortsReachTheSystemFilter) {
  const std::vector<std::vector<uint16_t>> lists = {{1793}, {1793, 1794, 4000}};
  for (const std::vector<uint16_t>& ports : lists) {
    LogClear();
    EXPECT_EQ(ORBAOsCommIpSockRawStartIgnoring(&ep_, ports.data(), static_cast<uint32_t>(ports.size())), ORBA_ST_OK);
    EXPECT_EQ(gStartIgnoredPorts, ports);
    EXPECT_EQ(CountContaining("ORBAOsCommIpSockRawStart(): Monitoring socket created"), 1u);
  }
}

TEST_F(SockRawStartTest, FailuresMapOntoTheirResultsMessagesAndClose) {
  struct Case {
    // Points at the global that makes one step fail, so a row picks its step without a switch.
    int* Error;
    StatusCode Expected;
    const char* Message;
    int Closes;
  };
  // The steps run in this order: open, bind, start. A failed open leaves nothing to close, whereas
  // the later two must give the socket back once.
  const Case cases[] = {
      {&gFakeSocketError, ORBA_ST_SOCKET, "ORBAOsCommIpSockRawStart(): socket() failed; ", 0},
      {&gFakeBindError, ORBA_ST_BIND, "ORBAOsCommIpSockRawStart(): bind() failed; ", 1},
      {&gFakeStartError, ORBA_ST_OS_ERROR, "ORBAOsCommIpSockRawStart(): WSAIoctl() failed; ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Message);
    LogClear();
    gCloseCalls = 0;
    // Clears the previous row's error before the new one is set; otherwise the earlier step would
    // fail again and hide the one under test.
    gFakeSocketError = gFakeBindError = gFakeStartError = 0;
    *c.Error = EPERM;
    ep_.Fd = -1;
    ep_.State = 0;
    EXPECT_EQ(ORBAOsCommIpSockRawStart(&ep_), c.Expected);
    EXPECT_EQ(ep_.LastError, static_cast<uint32_t>(EPERM));
    // After a failure the endpoint must not keep a number that was already closed.
    EXPECT_EQ(ep_.Fd, -1);
    EXPECT_EQ(ep_.State, 0u);
    EXPECT_EQ(gCloseCalls, c.Closes);
    ASSERT_FALSE(Lines().empty());
    EXPECT_NE(Lines()[0].Whole.find(c.Message), std::string::npos) << Lines()[0].Whole;
  }
}

// Two failures meet here. The caller gets the result of the start, and the close adds a warning as
// the second line.
TEST_F(SockRawStartTest, FailedCloseAfterAFailureIsAWarningAndKeepsTheResult) {
  gFakeStartError = EINVAL;
  gFakeCloseError = EIO;
  EXPECT_EQ(ORBAOsCommIpSockRawStart(&ep_), ORBA_ST_OS_ERROR);
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_EQ(Lines()[1].Label, "WARNING");
  EXPECT_NE(Lines()[1].Whole.find("ORBAOsCommIpSockRawStart(): closesocket() failed; "), std::string::npos) << Lines()[1].Whole;
}

TEST_F(SockRawStartTest, AnAddressTheMachineDoesNotHaveFailsToBind) {
  gSysSockRawSvc = kSysSockRawSvcDefault;
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to open a packet socket";
  }
  const uint8_t addr[4] = {198, 51, 100, 77};  // documentation range, on no interface here
  std::memcpy(ep_.Addr, addr, 4);
  EXPECT_EQ(ORBAOsCommIpSockRawStart(&ep_), ORBA_ST_BIND);
  EXPECT_EQ(ep_.LastError, static_cast<uint32_t>(EADDRNOTAVAIL));
  EXPECT_EQ(ep_.Fd, -1);
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_NE(Lines()[0].Whole.find("ORBAOsCommIpSockRawStart(): bind() failed; "), std::string::npos) << Lines()[0].Whole;
  const std::string prefix = "  Server address: 198.51.100.77, fd = ";
  const size_t at = Lines()[1].Whole.find(prefix);
  ASSERT_NE(at, std::string::npos) << Lines()[1].Whole;
  // The endpoint is back at -1 by now, so the log line is the place where the descriptor's number
  // can still be found.
  const int fd = std::stoi(Lines()[1].Whole.substr(at + prefix.size()));
  EXPECT_GE(fd, 0);
  // The socket was closed: its number is free again.
  errno = 0;
  // F_GETFD changes nothing and fails with EBADF when the number is not open. errno is cleared
  // first so that the value checked comes from this call.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
