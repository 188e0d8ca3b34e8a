// NetIface.h -- one listed network interface, shared by the capture and raw-socket lists.
#pragma once

#include <cstdint>

#include "platform/Log.h"
#include "platform/StrBuf.h"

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

// The start-up listing of interfaces, as logModule's fn: how many, then for
// each the configuration string (prefix and name) and what it is.
inline void ORBAOsCommNetIfaceListLog(const char* logModule, const char* fn, const char* prefix,
                                      const ORBAOsCommNetIface* records, uint32_t count) {
  const char* const kLogModule = logModule;  // the lines name the medium that lists
  StrBufN<20> countText;
  ORBAStrBufUDecCat(&countText.Buf, count);
  ORBA_LOG(ORBA_LOG_INFO, "%s: %s network interface(s) found", fn, countText.c_str());
  for (uint32_t i = 0; i < count; ++i) {
    const ORBAOsCommNetIface& r = records[i];
    ORBA_LOG(ORBA_LOG_INFO, "    %s%s", prefix, r.Name);
    StrBufN<240> detail;
    ORBAOsCommNetIfaceAddrsCat(&detail.Buf, &r);
    ORBA_LOG(ORBA_LOG_INFO, "         %s, %s%s", r.FriendlyName, r.Description, detail.c_str());
  }
}
