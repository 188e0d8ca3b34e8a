// NetIface.h -- one listed network interface and what the capture and raw-socket lists share to fill and show it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Status.h"
#include "platform/StrBuf.h"
#include "platform/sys/SysPcap.h"

constexpr uint32_t kORBANetIfaceCapacity = 20;  // records the start-up lists and parsers use
constexpr size_t kORBANetIfaceAliasMax = 59;    // bytes of an alias that is shown; a longer one is not

struct ORBAOsCommNetIface {
  char Name[64];
  char Description[128];
  char FriendlyName[128];
  char Ipv4Addrs[23];
  char Ipv6Addrs[51];
};

static_assert(sizeof(ORBAOsCommNetIface) == 64 + 128 + 128 + 23 + 51, "plain record of fixed text fields");

// ---- Listing ---------------------------------------------------------------

// The address part of a listing line: " has IPv4 a", ", IPv6 b" or " has IPv6 b".
void ORBAOsCommNetIfaceAddrsCat(StrBuf* b, const ORBAOsCommNetIface* r);

// The start-up listing of interfaces, as logModule's fn: how many, then for
// each the configuration string (prefix and name) and what it is.
void ORBAOsCommNetIfaceListLog(const char* logModule, const char* fn, const char* prefix,
                               const ORBAOsCommNetIface* records, uint32_t count);

// ---- Address collection ----------------------------------------------------

// Address collection of one interface: counts and the first address of each part.
constexpr uint32_t kORBAOsCommIpv4AddrsText = 23;
constexpr uint32_t kORBAOsCommIpv6AddrsText = 51;
struct ORBAOsCommIpNetIfaceAddrs {
  uint32_t Ipv4Count;
  uint32_t Ipv6ACount;  // any IPv6 address outside 2003::/16
  uint32_t Ipv6BCount;  // addresses in 2003::/16, shown only when there is no other
  StrBufN<kORBAOsCommIpv4AddrsText> Ipv4;
  StrBufN<kORBAOsCommIpv6AddrsText> Ipv6A;
  StrBufN<kORBAOsCommIpv6AddrsText> Ipv6B;
};

void ORBAOsCommIpNetIfaceAddrsReset(ORBAOsCommIpNetIfaceAddrs* addrs);
[[nodiscard]] StatusCode ORBAOsCommIpNetIfaceAddrAdd(ORBAOsCommIpNetIfaceAddrs* addrs,
                                                     ORBAOsCommNetIface* record,
                                                     const SysNetAddr* address);
// Writes the collected texts into record's Ipv4Addrs and Ipv6Addrs.
void ORBAOsCommIpNetIfaceAddrsFinish(ORBAOsCommIpNetIfaceAddrs* addrs, ORBAOsCommNetIface* record);

// ---- Friendly names --------------------------------------------------------

struct ORBAOsGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(ORBAOsGuid) == 16, "GUID structure of 16 bytes");

// Reads 8-4-4-4-12 hexadecimal digits joined by hyphens at *cursor; on success
// advances *cursor past the last digit and returns true.
[[nodiscard]] bool ORBAOsCommGuidTextRead(const char** cursor, ORBAOsGuid* guid);

// Alias of the interface with that GUID; a Windows service from Vista on (-44
// elsewhere, without a message). 0 with the alias (empty when longer than 59
// bytes), -11 when the system's library is missing, -38 when the system has
// no alias for the GUID.
[[nodiscard]] StatusCode ORBAOsCommIpNetInterfaceWin32FriendlyNameGet(StrBuf* out, const ORBAOsGuid* guid);
// Alias of the interface with that system name; empty when it has none or when
// it is longer than 59 bytes. 0, or -38 when the alias cannot be read.
[[nodiscard]] StatusCode ORBAOsCommIpNetInterfaceAliasGet(StrBuf* out, const char* name);
