// NetIface_test.cpp -- what the interface lists share: the GUID text reader, address collection, friendly names.
#include "media/capture/NetIface.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "unit/LogCapture.h"

namespace {

using tarmo_test::LogCaptureTest;

// ---- GUID text reader ------------------------------------------------------

struct GuidCase {
  const char* Text;
  bool Ok;
  // 36 is 32 hex digits and 4 hyphens. 0 on failure means that the cursor has not moved.
  size_t Consumed;  // characters read on success
};

// The reader takes exactly one GUID from the cursor and leaves what follows, brace or other text,
// to the caller. Hyphens are accepted only after digits 8, 12, 16 and 20; the row with one a place
// early has the right number of characters and still fails.
TEST(ORBAOsCommGuidTextRead, AcceptsOnlyTheHyphenatedHexForm) {
  const GuidCase cases[] = {
      {"4D36E972-E325-11CE-BFC1-08002BE10318", true, 36},
      {"4d36e972-e325-11ce-bfc1-08002be10318}", true, 36},  // stops before the brace
      {"4D36E972-E325-11CE-BFC1-08002BE10318xyz", true, 36},
      {"4D36E972E325-11CE-BFC1-08002BE10318", false, 0},   // first hyphen missing
      {"4D36E972-E325-11CE-BFC108002BE10318", false, 0},   // last hyphen missing
      {"4D36E972-E325-11CE-BFC1-08002BE1031G", false, 0},  // not a hex digit
      {"4D36E97Z-E325-11CE-BFC1-08002BE10318", false, 0},
      {"4D36E972-E325-11CE-BFC1-08002BE1031", false, 0},   // one digit short
      {"4D36E972-E32-511CE-BFC1-08002BE10318", false, 0},  // hyphen one place early
      {"", false, 0},
      {"{4D36E972-E325-11CE-BFC1-08002BE10318}", false, 0},  // the brace is the caller's
  };
  for (const GuidCase& c : cases) {
    const char* cursor = c.Text;
    ORBAOsGuid g{};
    EXPECT_EQ(ORBAOsCommGuidTextRead(&cursor, &g), c.Ok) << c.Text;
    // Checked for refused texts as well: a failed read must leave the cursor at the start, so that
    // the caller can try something else there.
    EXPECT_EQ(static_cast<size_t>(cursor - c.Text), c.Consumed) << c.Text;
  }
}

// The first three groups become numbers, so 89aB is 0x89AB on any machine. The last two groups
// fill Data4 byte by byte in text order, skipping the hyphen between them. Upper and lower case
// may be mixed.
TEST(ORBAOsCommGuidTextRead, FillsTheFieldsBigEndianAndTheLastEightAsTheyStand) {
  const char* text = "01234567-89aB-CdEf-0011-2233445566FF";
  const char* cursor = text;
  ORBAOsGuid g{};
  ASSERT_TRUE(ORBAOsCommGuidTextRead(&cursor, &g));
  EXPECT_EQ(g.Data1, 0x01234567u);
  EXPECT_EQ(g.Data2, 0x89ABu);
  EXPECT_EQ(g.Data3, 0xCDEFu);
  const uint8_t last[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF};
  EXPECT_EQ(std::memcmp(g.Data4, last, 8), 0);
}

// ---- Address collection ----------------------------------------------------

SysNetAddr Addr(const char* text, uint32_t scope = 0) {
  // Zeroed, so the scope is 0 unless set and the bytes behind a four-byte IPv4 address are
  // defined.
  SysNetAddr a{};
  // A colon occurs in every IPv6 text and in no IPv4 text, so it decides the family. A scope
  // passed with an IPv4 address is ignored.
  if (std::strchr(text, ':') != nullptr) {
    a.Family = kSysNetFamilyIpv6;
    EXPECT_EQ(inet_pton(AF_INET6, text, a.Bytes), 1) << text;
    a.ScopeId = scope;
  } else {
    a.Family = kSysNetFamilyIpv4;
    EXPECT_EQ(inet_pton(AF_INET, text, a.Bytes), 1) << text;
  }
  return a;
}

struct CollectCase {
  const char* Name;
  std::vector<SysNetAddr> Addrs;
  const char* Ipv4;
  const char* Ipv6;
};

class AddrCollection : public LogCaptureTest {};

TEST_F(AddrCollection, ShowsTheFirstAddressOfEachPartAndMarksMore) {
  SysNetAddr other{};
  other.Family = kSysNetFamilyOther;
  // 39 characters of address, the percent sign and 10 digits make the 50. The table keeps a
  // pointer into this string, so it has to outlive the table.
  const std::string longScope = "fe80:1111:2222:3333:4444:5555:6666:7777%4294967295";
  const CollectCase cases[] = {
      {"none", {}, "", ""},
      {"only 0.0.0.0", {Addr("0.0.0.0")}, "", ""},
      {"one IPv4", {Addr("192.0.2.7")}, "192.0.2.7", ""},
      {"two IPv4", {Addr("10.0.0.1"), Addr("10.0.0.2")}, "10.0.0.1, ...", ""},
      {"0.0.0.0 does not count", {Addr("0.0.0.0"), Addr("10.0.0.9")}, "10.0.0.9", ""},
      {"2003 and link-local", {Addr("2003::1"), Addr("fe80::1", 11)}, "", "fe80::1%11"},
      {"only 2003", {Addr("2003::5")}, "", "2003::5"},
      {"two 2003", {Addr("2003::5"), Addr("2003::6")}, "", "2003::5, ..."},
      {"two group A", {Addr("2001:db8::1"), Addr("fe80::2", 3)}, "", "2001:db8::1, ..."},
      {"scope 0 has no percent", {Addr("fe80::9", 0)}, "", "fe80::9"},
      {"both families", {Addr("10.1.1.1"), Addr("::1")}, "10.1.1.1", "::1"},
      {"other family ignored", {other, Addr("10.2.2.2")}, "10.2.2.2", ""},
      // 50 characters fill the text; ", ..." no longer fits the field.
      {"long IPv6 is cut to the field",
       {Addr("fe80:1111:2222:3333:4444:5555:6666:7777", 4294967295u), Addr("fe80::1")},
       "",
       longScope.c_str()},
  };
  for (const CollectCase& c : cases) {
    ORBAOsCommIpNetIfaceAddrs addrs;
    // One round for each interface: reset, add every address, finish. The record's texts are read
    // only after the finish.
    ORBAOsCommIpNetIfaceAddrsReset(&addrs);
    ORBAOsCommNetIface rec{};
    for (const SysNetAddr& a : c.Addrs) {
      EXPECT_EQ(ORBAOsCommIpNetIfaceAddrAdd(&addrs, &rec, &a), ORBA_ST_OK) << c.Name;
    }
    ORBAOsCommIpNetIfaceAddrsFinish(&addrs, &rec);
    EXPECT_STREQ(rec.Ipv4Addrs, c.Ipv4) << c.Name;
    EXPECT_STREQ(rec.Ipv6Addrs, c.Ipv6) << c.Name;
  }
}

// The first interface gets an address of each family and is never finished. Were anything kept
// over the reset, the second would show ", ..." or an IPv6 address it does not have.
TEST_F(AddrCollection, ResetStartsTheNextInterfaceAfresh) {
  ORBAOsCommIpNetIfaceAddrs addrs;
  ORBAOsCommIpNetIfaceAddrsReset(&addrs);
  ORBAOsCommNetIface rec{};
  SysNetAddr a = Addr("10.0.0.1");
  SysNetAddr b = Addr("fe80::1", 2);
  (void)ORBAOsCommIpNetIfaceAddrAdd(&addrs, &rec, &a);
  (void)ORBAOsCommIpNetIfaceAddrAdd(&addrs, &rec, &b);
  ORBAOsCommIpNetIfaceAddrsReset(&addrs);
  ORBAOsCommNetIface next{};
  SysNetAddr c = Addr("10.9.9.9");
  (void)ORBAOsCommIpNetIfaceAddrAdd(&addrs, &next, &c);
  ORBAOsCommIpNetIfaceAddrsFinish(&addrs, &next);
  EXPECT_STREQ(next.Ipv4Addrs, "10.9.9.9");
  EXPECT_STREQ(next.Ipv6Addrs, "");
}

// ---- Friendly names --------------------------------------------------------

TEST(ORBAOsCommIpNetInterfaceFriendlyName, GuidLookupIsAWindowsService) {
  StrBufN<60> out;
  // Old content shows that the buffer is emptied even though the lookup is not supported here.
  ORBAStrBufCStrCpy(&out.Buf, "stale");
  ORBAOsGuid g{};
  EXPECT_EQ(ORBAOsCommIpNetInterfaceWin32FriendlyNameGet(&out.Buf, &g), ORBA_ST_NOT_SUPPORTED);
  EXPECT_STREQ(out.c_str(), "");
}

TEST(ORBAOsCommIpNetInterfaceFriendlyName, AliasOfLoopbackIsReadable) {
  // The loop-back interface always exists; its alias is normally unset.
  StrBufN<60> out;
  ORBAStrBufCStrCpy(&out.Buf, "stale");
  EXPECT_EQ(ORBAOsCommIpNetInterfaceAliasGet(&out.Buf, "lo"), ORBA_ST_OK);
  // Stays empty if the file cannot be opened or has no content, which matches an interface without
  // an alias. Linux limits an alias to fewer than 300 characters, so one read gets it whole.
  char expected[300] = "";
  if (FILE* f = std::fopen("/sys/class/net/lo/ifalias", "r")) {
    if (std::fgets(expected, sizeof expected, f) == nullptr) {
      expected[0] = '\0';
    }
    std::fclose(f);
  }
  // The kernel ends the alias with a line feed, which is not part of the name.
  expected[std::strcspn(expected, "\n")] = '\0';
  // An alias of more than 59 characters is expected to give an empty text and not a cut one.
  EXPECT_STREQ(out.c_str(), std::strlen(expected) > 59 ? "" : expected);
}

// "lo/../lo" would lead back to an interface that exists, so it has to be refused for its form and
// not because opening fails. The last name is well formed but belongs to no interface, and gets
// the same status and an empty text.
TEST(ORBAOsCommIpNetInterfaceFriendlyName, NamesThatLeaveTheFolderAreRefused) {
  for (const char* n : {"../lo", "lo/../lo", ".", "", "tarmo-no-such-if0"}) {
    StrBufN<60> out;
    EXPECT_EQ(ORBAOsCommIpNetInterfaceAliasGet(&out.Buf, n), ORBA_ST_NOT_AVAILABLE) << n;
    EXPECT_STREQ(out.c_str(), "") << n;
  }
}

}  // namespace
