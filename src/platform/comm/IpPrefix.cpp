// IpPrefix.cpp -- IPv4/IPv6 addresses and CIDR prefixes: parse, match, text; the addresses that socket addresses hold.
#include "platform/comm/IpPrefix.h"

#include <cstring>

#include "platform/sys/SysPcap.h"
#include "platform/sys/SysSocket.h"

namespace {

// Brings IPv4 and IPv6 addresses, whether from text or from socket addresses, into one tagged form
// of family and network-order bytes, then compares, matches and prints that form. Text passes from
// the list parser through the prefix parser to the address parser, each writing its result only
// once its input is accepted. IPv6 bytes bound for an ORBAOsCommIpPrefixAddr go through FromIpv6,
// which turns the mapped block into plain IPv4, so matching can compare families first and never
// has to translate. The capture decoder fills a different record and skips that step.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr uint8_t kMappedBits = 96;

constexpr uint8_t FamilyBits(uint8_t family) { return family == kORBAOsCommIpPrefixFamilyV4 ? 32 : 128; }

// Clears every bit from bit number `length` on.
void HostBitsClear(uint8_t* bytes, uint8_t length, uint8_t bits) {
  // Bit 0 is the top bit of byte 0. With length 20 of 32, byte 2 is left with its 0xF0 bits and
  // byte 3 becomes 0; with length equal to bits nothing is cleared.
  for (uint32_t i = length; i < bits; ++i) bytes[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
}

bool LeadingBitsEqual(const uint8_t* a, const uint8_t* b, uint8_t length) {
  const uint32_t whole = length / 8u;
  if (std::memcmp(a, b, whole) != 0) return false;
  const uint32_t rest = length % 8u;
  // Must return before a[whole] is read: for a length of 128 that index would be 16, one past the
  // address bytes.
  if (rest == 0) return true;
  // For length 20, whole is 2 and rest is 4, so the mask is 0xF0.
  const auto mask = static_cast<uint8_t>(0xFFu << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

void FromIpv6(ORBAOsCommIpPrefixAddr* addr, const uint8_t* bytes16) {
  std::memset(addr, 0, sizeof *addr);
  if (std::memcmp(bytes16, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    addr->Family = kORBAOsCommIpPrefixFamilyV4;
    std::memcpy(addr->Bytes, bytes16 + sizeof kMappedPrefix, 4);
    return;
  }
  addr->Family = kORBAOsCommIpPrefixFamilyV6;
  std::memcpy(addr->Bytes, bytes16, 16);
}

// A decimal number of one to three digits, no sign, no blanks.
bool PrefixLengthParse(const char* text, size_t len, uint32_t* value) {
  // Three digits cap the value at 999, so the sum cannot overflow; the range for the family is
  // left to the caller. Leading zeros pass, so "024" is 24.
  if (len == 0 || len > 3) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  *value = v;
  return true;
}

}  // namespace

StatusCode ORBAOsCommIpPrefixAddrParse(ORBAOsCommIpPrefixAddr* addr, const char* text, size_t len) {
  // The system's bound on an address text, terminator included.
  if (text == nullptr || len == 0 || len >= kSysSockAddrTextMax) return ORBA_ST_INVALID;
  // The text may be a slice of a longer string, such as a list element, so it is copied to get a
  // terminator of its own.
  char copy[kSysSockAddrTextRoom];
  std::memcpy(copy, text, len);
  copy[len] = '\0';
  if (std::strlen(copy) != len) return ORBA_ST_INVALID;  // an embedded NUL
  uint8_t bytes[16] = {};
  if (SysSockAddrFromText(kSysSockFamilyIpv4, copy, bytes)) {
    std::memset(addr, 0, sizeof *addr);
    addr->Family = kORBAOsCommIpPrefixFamilyV4;
    std::memcpy(addr->Bytes, bytes, 4);
    return ORBA_ST_OK;
  }
  if (SysSockAddrFromText(kSysSockFamilyIpv6, copy, bytes)) {
    FromIpv6(addr, bytes);
    return ORBA_ST_OK;
  }
  return ORBA_ST_INVALID;
}

StatusCode ORBAOsCommIpPrefixParse(ORBAOsCommIpPrefix* prefix, const char* text, size_t len) {
  if (text == nullptr) return ORBA_ST_INVALID;
  // Only the first slash splits the text; a second one lands among the digits and is refused
  // there.
  const void* slashAt = std::memchr(text, '/', len);
  const size_t addrLen = slashAt != nullptr ? static_cast<size_t>(static_cast<const char*>(slashAt) - text) : len;
  ORBAOsCommIpPrefix p{};
  if (ORBAOsCommIpPrefixAddrParse(&p.Addr, text, addrLen) != ORBA_ST_OK) return ORBA_ST_INVALID;
  // Written as IPv6 (::ffff:a.b.c.d/n) an IPv4-mapped prefix counts in IPv6 bits.
  const bool mappedText = p.Addr.Family == kORBAOsCommIpPrefixFamilyV4 && std::memchr(text, ':', addrLen) != nullptr;
  // Without a slash the prefix is a single host: 32 bits for IPv4, mapped text included, and 128
  // for IPv6.
  uint32_t length = FamilyBits(p.Addr.Family);
  if (slashAt != nullptr) {
    const char* digits = text + addrLen + 1;
    if (!PrefixLengthParse(digits, len - addrLen - 1, &length)) return ORBA_ST_INVALID;
    if (mappedText) {
      // Shorter than the mapped block it would cover IPv6 addresses too.
      if (length < kMappedBits || length > 128) return ORBA_ST_INVALID;
      length -= kMappedBits;
    }
    if (length > FamilyBits(p.Addr.Family)) return ORBA_ST_INVALID;
  }
  p.Length = static_cast<uint8_t>(length);
  HostBitsClear(p.Addr.Bytes, p.Length, FamilyBits(p.Addr.Family));
  *prefix = p;
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommIpPrefixListAdd(ORBAOsCommIpPrefixList* list, const char* text, const char** bad,
                                     size_t* badLen) {
  const uint32_t before = list->Count;
  const char* at = text;
  // An empty text or a trailing comma yields an element of length 0, which fails to parse and so
  // refuses the whole call.
  for (;;) {
    const char* comma = std::strchr(at, ',');
    const size_t len = comma != nullptr ? static_cast<size_t>(comma - at) : std::strlen(at);
    StatusCode st = ORBA_ST_OK;
    ORBAOsCommIpPrefix p{};
    if (ORBAOsCommIpPrefixParse(&p, at, len) != ORBA_ST_OK) {
      st = ORBA_ST_INVALID;
    } else if (list->Count >= kORBAOsCommIpPrefixListMax) {
      st = ORBA_ST_NO_SPACE;
    }
    if (st != ORBA_ST_OK) {
      // Lowering the count is enough to undo the call, as entries at or beyond Count are not read.
      list->Count = before;
      *bad = at;
      *badLen = len;
      return st;
    }
    list->Prefix[list->Count++] = p;
    if (comma == nullptr) return ORBA_ST_OK;
    at = comma + 1;
  }
}

bool ORBAOsCommIpPrefixListMatch(const ORBAOsCommIpPrefixList* list, const ORBAOsCommIpPrefixAddr* addr) {
  for (uint32_t i = 0; i < list->Count; ++i) {
    const ORBAOsCommIpPrefix& p = list->Prefix[i];
    // The family test keeps ::/0 from matching IPv4 peers, including those that arrived as mapped
    // addresses.
    if (p.Addr.Family == addr->Family && LeadingBitsEqual(p.Addr.Bytes, addr->Bytes, p.Length)) return true;
  }
  return false;
}

bool ORBAOsCommIpPrefixAddrEqual(const ORBAOsCommIpPrefixAddr* a, const ORBAOsCommIpPrefixAddr* b) {
  return a->Family == b->Family && std::memcmp(a->Bytes, b->Bytes, FamilyBits(a->Family) / 8u) == 0;
}

void ORBAOsCommIpPrefixAddrOfSockaddr(ORBAOsCommIpPrefixAddr* addr, const ORBAOsSockAddr* sa) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(sa);
  if (ORBAOsCommIpSockaddrIsIpv6(sa)) {
    FromIpv6(addr, bytes + kSysSockAddrIpv6At);
    return;
  }
  std::memset(addr, 0, sizeof *addr);
  addr->Family = kORBAOsCommIpPrefixFamilyV4;
  std::memcpy(addr->Bytes, bytes + kSysSockAddrIpv4At, 4);
}

// The same decoding for a socket address the capture library hands out, whose
// length follows from its family: every system lays its records out as the
// neutral record (platform/sys/SysSocket.h), so one decoder serves them all.
void SysPcapSockaddrDecode(const void* sockaddr, SysNetAddr* out) {
  std::memset(out, 0, sizeof *out);
  if (sockaddr == nullptr) {
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(sockaddr);
  uint16_t family;
  // Copied out rather than read through a cast, so the record needs no particular alignment.
  std::memcpy(&family, bytes, sizeof family);
  // A family that is neither leaves the output all zero, the same result as a null address.
  if (family == kSysSockFamilyIpv4) {
    out->Family = kSysNetFamilyIpv4;
    std::memcpy(out->Bytes, bytes + kSysSockAddrIpv4At, 4);
  } else if (family == kSysSockFamilyIpv6) {
    out->Family = kSysNetFamilyIpv6;
    std::memcpy(out->Bytes, bytes + kSysSockAddrIpv6At, 16);
    std::memcpy(&out->ScopeId, bytes + kSysSockAddrIpv6ScopeAt, sizeof out->ScopeId);
  }
}

void ORBAOsCommIpPrefixAddrStrBufCat(StrBuf* b, const ORBAOsCommIpPrefixAddr* addr) {
  // Both conversions succeed for any address bytes.
  if (addr->Family == kORBAOsCommIpPrefixFamilyV4) {
    (void)ORBAOsCommIpv4InaddrStrBufCat(b, addr->Bytes);
  } else {
    (void)ORBAOsCommIpv6InaddrStrBufCat(b, addr->Bytes);
  }
}

void ORBAOsCommIpPrefixStrBufCat(StrBuf* b, const ORBAOsCommIpPrefix* prefix) {
  ORBAOsCommIpPrefixAddrStrBufCat(b, &prefix->Addr);
  ORBAStrBufCharCat(b, '/');
  ORBAStrBufUDecCat(b, prefix->Length);
}

void ORBAOsCommIpPrefixListStrBufCat(StrBuf* b, const ORBAOsCommIpPrefixList* list) {
  // 12 characters without the terminator; two digits suffice because a list holds at most 32
  // prefixes.
  constexpr uint32_t kTailRoom = sizeof " and 99 more" - 1;
  StrBufN<64> piece;
  uint32_t whole = 0;
  for (uint32_t i = 0; i < list->Count; ++i) {
    ORBAStrBufReset(&piece.Buf);
    ORBAOsCommIpPrefixStrBufCat(&piece.Buf, &list->Prefix[i]);
    whole += piece.Buf.Len + (i != 0 ? 2 : 0);
  }
  // The first pass only measures, so that a list that fits exactly is not shortened to keep room
  // for a tail it does not need.
  const bool allFit = b->Len + whole <= b->Size;
  for (uint32_t i = 0; i < list->Count; ++i) {
    ORBAStrBufReset(&piece.Buf);
    if (i != 0) ORBAStrBufCStrCat(&piece.Buf, ", ");
    ORBAOsCommIpPrefixStrBufCat(&piece.Buf, &list->Prefix[i]);
    // Each piece is added only if the tail would still fit after it. With an empty b of Size 40
    // and four prefixes of 12 characters, the total is 54; pieces 0 and 1 need 24 and 38 with the
    // tail, piece 2 needs 52, so the text ends with " and 2 more".
    if (!allFit && b->Len + piece.Buf.Len + kTailRoom > b->Size) {
      // What does not fit is counted rather than cut off mid-address.
      ORBAStrBufCStrCat(b, " and ");
      ORBAStrBufUDecCat(b, list->Count - i);
      ORBAStrBufCStrCat(b, " more");
      return;
    }
    ORBAStrBufCStrCat(b, piece.c_str());
  }
}
