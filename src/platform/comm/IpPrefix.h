// IpPrefix.h -- IPv4/IPv6 addresses and prefixes from text, and whether an address lies in a prefix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Status.h"
#include "platform/StrBuf.h"
#include "platform/comm/IpEndpoint.h"

constexpr uint8_t kORBAOsCommIpPrefixFamilyV4 = 4;
constexpr uint8_t kORBAOsCommIpPrefixFamilyV6 = 6;

// One address of either family, IPv4 in the first 4 bytes (network order).
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is always held as the IPv4
// address it stands for, so an IPv4 peer on a dual-stack socket compares as IPv4.
struct ORBAOsCommIpPrefixAddr {
  uint8_t Family;  // kORBAOsCommIpPrefixFamilyV4 or kORBAOsCommIpPrefixFamilyV6
  uint8_t Bytes[16];
};

// An address with the number of leading bits that count; the bits after them are 0.
struct ORBAOsCommIpPrefix {
  ORBAOsCommIpPrefixAddr Addr;
  uint8_t Length;  // 0..32 for IPv4, 0..128 for IPv6
};

constexpr uint32_t kORBAOsCommIpPrefixListMax = 32;
struct ORBAOsCommIpPrefixList {
  uint32_t Count;
  ORBAOsCommIpPrefix Prefix[kORBAOsCommIpPrefixListMax];
};

// These report nothing themselves: the caller names the bad text in its own message.

// A bare address of len characters ("192.0.2.7", "2001:db8::1"); -16 when it is none.
[[nodiscard]] StatusCode ORBAOsCommIpPrefixAddrParse(ORBAOsCommIpPrefixAddr* addr, const char* text, size_t len);
// "ADDRESS/LENGTH" in CIDR notation, or a bare address (one host); bits after
// the length are cleared. -16 when malformed.
[[nodiscard]] StatusCode ORBAOsCommIpPrefixParse(ORBAOsCommIpPrefix* prefix, const char* text, size_t len);
// Appends the comma-separated prefixes of text to list. On -16 (a malformed or
// empty element) or -41 (more than the list holds) *bad and *badLen name the
// element at fault and the list is as it was before the call.
[[nodiscard]] StatusCode ORBAOsCommIpPrefixListAdd(ORBAOsCommIpPrefixList* list, const char* text, const char** bad,
                                                   size_t* badLen);
// True when addr lies in one of the prefixes; an empty list holds no address.
[[nodiscard]] bool ORBAOsCommIpPrefixListMatch(const ORBAOsCommIpPrefixList* list, const ORBAOsCommIpPrefixAddr* addr);

[[nodiscard]] bool ORBAOsCommIpPrefixAddrEqual(const ORBAOsCommIpPrefixAddr* a, const ORBAOsCommIpPrefixAddr* b);
// The address of a socket address (a peer), IPv4-mapped addresses as IPv4.
void ORBAOsCommIpPrefixAddrOfSockaddr(ORBAOsCommIpPrefixAddr* addr, const ORBAOsSockAddr* sa);
// "192.0.2.7", "2001:db8::1"; prefixes as "192.0.2.0/24".
void ORBAOsCommIpPrefixAddrStrBufCat(StrBuf* b, const ORBAOsCommIpPrefixAddr* addr);
void ORBAOsCommIpPrefixStrBufCat(StrBuf* b, const ORBAOsCommIpPrefix* prefix);
// The prefixes joined by ", "; those that would not fit into b are counted
// instead (" and 3 more"), provided b has room for that at all.
void ORBAOsCommIpPrefixListStrBufCat(StrBuf* b, const ORBAOsCommIpPrefixList* list);
