// IpPrefix_test.cpp -- addresses and prefixes from text, and which peers a prefix list holds.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstring>
#include <string>

#include "platform/comm/IpPrefix.h"

namespace {

// Turns a comma-separated text into a list for the tests below. A text that does not parse is
// reported as a test failure and the list is returned anyway, because the fatal ASSERT macros
// cannot be used in a function that returns a value.
ORBAOsCommIpPrefixList ListOf(const char* text) {
  ORBAOsCommIpPrefixList list{};
  const char* bad = nullptr;
  size_t badLen = 0;
  EXPECT_EQ(ORBAOsCommIpPrefixListAdd(&list, text, &bad, &badLen), ORBA_ST_OK) << text;
  return list;
}

// A peer as accept() reports it on the listener's socket of that family.
ORBAOsSockAddr PeerOf(const char* text) {
  // Zeroed first, so that after the shorter IPv4 copy the bytes behind it are defined.
  ORBAOsSockAddr sa{};
  sockaddr_in6 s6{};
  sockaddr_in s4{};
  if (inet_pton(AF_INET6, text, &s6.sin6_addr) == 1) {
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(40000);
    std::memcpy(&sa, &s6, sizeof s6);
  } else {
    EXPECT_EQ(inet_pton(AF_INET, text, &s4.sin_addr), 1) << text;
    s4.sin_family = AF_INET;
    s4.sin_port = htons(40000);
    std::memcpy(&sa, &s4, sizeof s4);
  }
  return sa;
}

TEST(ORBAOsCommIpPrefix, ListMatchesPeersByTheirLeadingBits) {
  struct Case {
    const char* list;
    const char* peer;
    bool held;
  };
  const Case cases[] = {
      {"127.0.0.2/32", "127.0.0.2", true},
      {"127.0.0.2/32", "127.0.0.1", false},
      // An IPv4 peer on the dual-stack socket is matched as IPv4.
      {"127.0.0.2/32", "::ffff:127.0.0.2", true},
      {"127.0.0.2/32", "::ffff:127.0.0.1", false},
      {"::ffff:127.0.0.0/104", "127.9.9.9", true},
      {"::1/128", "::1", true},
      {"::1/128", "127.0.0.1", false},
      {"::1/128", "::2", false},
      // Prefix lengths that end inside a byte.
      {"192.0.2.128/25", "192.0.2.200", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"2001:db8:8000::/33", "2001:db8:ffff::1", true},
      {"2001:db8:8000::/33", "2001:db8:7fff::1", false},
      // Length 0 holds its whole family and nothing of the other.
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "::ffff:203.0.113.9", false},
      // Host bits in the text do not narrow the prefix.
      {"10.9.9.9/8", "10.1.1.1", true},
      // Any prefix of the list will do.
      {"192.0.2.0/24,::1/128,10.0.0.0/8", "10.1.2.3", true},
      {"192.0.2.0/24,::1/128,10.0.0.0/8", "::1", true},
      {"192.0.2.0/24,::1/128,10.0.0.0/8", "172.16.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " ? " + c.peer);
    const ORBAOsCommIpPrefixList list = ListOf(c.list);
    const ORBAOsSockAddr sa = PeerOf(c.peer);
    ORBAOsCommIpPrefixAddr peer;
    ORBAOsCommIpPrefixAddrOfSockaddr(&peer, &sa);
    EXPECT_EQ(ORBAOsCommIpPrefixListMatch(&list, &peer), c.held);
  }
  // A zeroed list has no prefixes and so holds nobody, not everybody.
  const ORBAOsCommIpPrefixList empty{};
  ORBAOsCommIpPrefixAddr any;
  ASSERT_EQ(ORBAOsCommIpPrefixAddrParse(&any, "192.0.2.1", 9), ORBA_ST_OK);
  EXPECT_FALSE(ORBAOsCommIpPrefixListMatch(&empty, &any));
}

TEST(ORBAOsCommIpPrefix, PeerAddressTextShowsMappedPeersAsIpv4) {
  const char* cases[][2] = {
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"2001:db8::ffff:1.2.3.4", "2001:db8::ffff:102:304"},
  };
  for (const auto& c : cases) {
    const ORBAOsSockAddr sa = PeerOf(c[0]);
    ORBAOsCommIpPrefixAddr peer;
    ORBAOsCommIpPrefixAddrOfSockaddr(&peer, &sa);
    StrBufN<64> t;
    // The call appends, so each row starts with its own empty buffer.
    ORBAOsCommIpPrefixAddrStrBufCat(&t.Buf, &peer);
    EXPECT_STREQ(t.c_str(), c[1]) << c[0];
  }
}

TEST(ORBAOsCommIpPrefix, AddressesCompareByFamilyAndBytes) {
  ORBAOsCommIpPrefixAddr a, b, c, d;
  ASSERT_EQ(ORBAOsCommIpPrefixAddrParse(&a, "::ffff:10.0.0.1", 15), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommIpPrefixAddrParse(&b, "10.0.0.1", 8), ORBA_ST_OK);
  ASSERT_EQ(ORBAOsCommIpPrefixAddrParse(&c, "::a00:1", 7), ORBA_ST_OK);  // the same last four bytes, IPv6
  ASSERT_EQ(ORBAOsCommIpPrefixAddrParse(&d, "10.0.0.2", 8), ORBA_ST_OK);
  EXPECT_TRUE(ORBAOsCommIpPrefixAddrEqual(&a, &b));
  EXPECT_FALSE(ORBAOsCommIpPrefixAddrEqual(&b, &c));
  EXPECT_FALSE(ORBAOsCommIpPrefixAddrEqual(&b, &d));
  // Only the first len characters count; a NUL inside them is no address.
  EXPECT_EQ(ORBAOsCommIpPrefixAddrParse(&a, "10.0.0.1xyz", 8), ORBA_ST_OK);
  EXPECT_TRUE(ORBAOsCommIpPrefixAddrEqual(&a, &b));
  // Length 9 takes in the NUL written out in the literal, behind the eight characters of the
  // address.
  EXPECT_EQ(ORBAOsCommIpPrefixAddrParse(&a, "10.0.0.1\0", 9), ORBA_ST_INVALID);
  EXPECT_EQ(ORBAOsCommIpPrefixAddrParse(&a, "", 0), ORBA_ST_INVALID);
  // INET6_ADDRSTRLEN includes the terminating NUL, so this many characters are already one more
  // than such a buffer can hold.
  const std::string tooLong(INET6_ADDRSTRLEN, '1');
  EXPECT_EQ(ORBAOsCommIpPrefixAddrParse(&a, tooLong.c_str(), tooLong.size()), ORBA_ST_INVALID);
}

// The first element is well formed, yet it must not be added either: the call takes all elements
// or none.
TEST(ORBAOsCommIpPrefix, AMalformedElementLeavesTheListAsItWas) {
  ORBAOsCommIpPrefixList list = ListOf("10.0.0.0/8");
  const char* text = "192.0.2.0/24,bad/1,::1";
  const char* bad = nullptr;
  size_t badLen = 0;
  EXPECT_EQ(ORBAOsCommIpPrefixListAdd(&list, text, &bad, &badLen), ORBA_ST_INVALID);
  // The reported element points into the text and is not terminated after "bad/1", so it can be
  // read only together with its length.
  EXPECT_EQ(std::string(bad, badLen), "bad/1");
  EXPECT_EQ(list.Count, 1u);
  StrBufN<100> t;
  ORBAOsCommIpPrefixListStrBufCat(&t.Buf, &list);
  EXPECT_STREQ(t.c_str(), "10.0.0.0/8");
}

// The full text has 42 + 12 + 9 = 63 characters, so size 63 just holds it and 62 does not. At 62,
// two prefixes and " and 1 more" would need 54 + 11 = 65, so one prefix and the count of two
// remain, 53 characters.
TEST(ORBAOsCommIpPrefix, ListTextCountsWhatDoesNotFit) {
  const ORBAOsCommIpPrefixList list = ListOf("2001:db8:1111:2222:3333:4444:5555:6666/128,10.0.0.0/8,::1/128");
  struct Case {
    uint32_t size;
    const char* text;
  };
  const Case cases[] = {
      {200, "2001:db8:1111:2222:3333:4444:5555:6666/128, 10.0.0.0/8, ::1/128"},
      {63, "2001:db8:1111:2222:3333:4444:5555:6666/128, 10.0.0.0/8, ::1/128"},
      // Short of room: whole prefixes and the count of the rest, never a cut address.
      {62, "2001:db8:1111:2222:3333:4444:5555:6666/128 and 2 more"},
      {53, " and 3 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Larger than the greatest size in the table; the size given to the buffer sets the limit, not
    // the array. The array starts undefined, hence the reset before the append.
    char storage[256];
    StrBuf b{c.size, 0, storage};
    ORBAStrBufReset(&b);
    ORBAOsCommIpPrefixListStrBufCat(&b, &list);
    EXPECT_STREQ(ORBAStrBufCStr(&b), c.text);
  }
}

}  // namespace
