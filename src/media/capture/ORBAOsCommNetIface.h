// ORBAOsCommNetIface.h -- one listed network interface, shared by the capture and raw-socket lists.
#pragma once

#include <cstdint>

#include "platform/ORBAStrBuf.h"

constexpr uint32_t kORBANetIfaceCapacity = 20;  // records the start-up lists and parsers use

struct ORBAOsCommNetIface {
  char Name[64];
  char Description[128];
  char FriendlyName[128];
  char Ipv4Addrs[23];
  char Ipv6Addrs[51];
};

static_assert(sizeof(ORBAOsCommNetIface) == 64 + 128 + 128 + 23 + 51, "plain record of fixed text fields");

// The address part of a listing line: " has IPv4 a", ", IPv6 b" or " has IPv6 b".
inline void ORBAOsCommNetIfaceAddrsCat(StrBuf* b, const ORBAOsCommNetIface* r) {
  if (r->Ipv4Addrs[0] != '\0') {
    ORBAStrBufCStrCat(b, " has IPv4 ");
    ORBAStrBufCStrCat(b, r->Ipv4Addrs);
  }
  if (r->Ipv6Addrs[0] != '\0') {
    ORBAStrBufCStrCat(b, b->Len != 0 ? ", " : " has ");
    ORBAStrBufCStrCat(b, "IPv6 ");
    ORBAStrBufCStrCat(b, r->Ipv6Addrs);
  }
}
