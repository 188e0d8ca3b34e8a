// NetIface.cpp -- what the capture and raw-socket interface lists share: addresses, friendly names, the listing.
#include "media/capture/NetIface.h"

#include <cstring>

#include "platform/Log.h"
#include "platform/OsVersion.h"
#include "platform/TextUtil.h"
#include "platform/comm/IpEndpoint.h"

namespace {

// The friendly-name reports carry the raw-socket module's name.
constexpr const char* kLogModule = "ORBAOsCommIpSockRaw";

}  // namespace

// ---- Listing ---------------------------------------------------------------

void ORBAOsCommNetIfaceAddrsCat(StrBuf* b, const ORBAOsCommNetIface* r) {
  if (r->Ipv4Addrs[0] != '\0') {
    ORBAStrBufCStrCat(b, " has IPv4 ");
    ORBAStrBufCStrCat(b, r->Ipv4Addrs);
  }
  if (r->Ipv6Addrs[0] != '\0') {
    // Looks at the whole buffer, not just the IPv4 part: b must come in empty, or an interface
    // with IPv6 alone is introduced by a comma instead of " has ".
    ORBAStrBufCStrCat(b, b->Len != 0 ? ", " : " has ");
    ORBAStrBufCStrCat(b, "IPv6 ");
    ORBAStrBufCStrCat(b, r->Ipv6Addrs);
  }
}

void ORBAOsCommNetIfaceListLog(const char* logModule, const char* fn, const char* prefix,
                               const ORBAOsCommNetIface* records, uint32_t count) {
  // Shadows the constant at the top of the file for this function's log lines only.
  const char* const kLogModule = logModule;  // the lines name the medium that lists
  StrBufN<20> countText;
  ORBAStrBufUDecCat(&countText.Buf, count);
  ORBA_LOG(ORBA_LOG_INFO, "%s: %s network interface(s) found", fn, countText.c_str());
  for (uint32_t i = 0; i < count; ++i) {
    const ORBAOsCommNetIface& r = records[i];
    ORBA_LOG(ORBA_LOG_INFO, "    %s%s", prefix, r.Name);
    // A new buffer for each interface, because the address part relies on starting empty. The
    // longest one is 10 + 22 + 2 + 5 + 50 = 89 characters.
    StrBufN<240> detail;
    ORBAOsCommNetIfaceAddrsCat(&detail.Buf, &r);
    ORBA_LOG(ORBA_LOG_INFO, "         %s, %s%s", r.FriendlyName, r.Description, detail.c_str());
  }
}

// ---- Address collection ----------------------------------------------------

void ORBAOsCommIpNetIfaceAddrsReset(ORBAOsCommIpNetIfaceAddrs* addrs) {
  // Needed before the first address of every interface: the counts and the empty texts decide
  // which address is kept and whether ", ..." follows it.
  addrs->Ipv4Count = 0;
  addrs->Ipv6ACount = 0;
  addrs->Ipv6BCount = 0;
  ORBAStrBufReset(&addrs->Ipv4.Buf);
  ORBAStrBufReset(&addrs->Ipv6A.Buf);
  ORBAStrBufReset(&addrs->Ipv6B.Buf);
}

// Keeps the text of the first address of each group and merely counts the later ones. The record
// is not touched here, an address of another family is ignored, and every path returns ORBA_ST_OK.
StatusCode ORBAOsCommIpNetIfaceAddrAdd(ORBAOsCommIpNetIfaceAddrs* addrs,
                                       [[maybe_unused]] ORBAOsCommNetIface* record,
                                       const SysNetAddr* address) {
  if (address->Family == kSysNetFamilyIpv4) {
    static constexpr uint8_t kAny[4] = {0, 0, 0, 0};
    if (std::memcmp(address->Bytes, kAny, 4) == 0) {
      return ORBA_ST_OK;
    }
    ++addrs->Ipv4Count;
    if (addrs->Ipv4.Buf.Len == 0) {
      (void)ORBAOsCommIpv4InaddrStrBufCat(&addrs->Ipv4.Buf, address->Bytes);
    }
  } else if (address->Family == kSysNetFamilyIpv6) {
    // 2003::/16 addresses are shown only when the interface has no other.
    const bool groupB = address->Bytes[0] == 0x20 && address->Bytes[1] == 0x03;
    // Both groups are collected separately because a 2003::/16 address may arrive before any
    // other; the choice can only be made in ORBAOsCommIpNetIfaceAddrsFinish().
    uint32_t* count = groupB ? &addrs->Ipv6BCount : &addrs->Ipv6ACount;
    StrBuf* text = groupB ? &addrs->Ipv6B.Buf : &addrs->Ipv6A.Buf;
    ++*count;
    if (text->Len == 0) {
      (void)ORBAOsCommIpv6InaddrStrBufCat(text, address->Bytes);
      // The scope follows as a decimal number, as in fe80::1%4; zero means none and adds nothing.
      if (address->ScopeId != 0) {
        ORBAStrBufCharCat(text, '%');
        ORBAStrBufUDecCat(text, address->ScopeId);
      }
    }
  }
  return ORBA_ST_OK;
}

// Call once after the last address: ", ..." is appended to the collected text itself, so a second
// call would append it again. A family without addresses leaves its record field as it was, so the
// caller must have set that field beforehand.
void ORBAOsCommIpNetIfaceAddrsFinish(ORBAOsCommIpNetIfaceAddrs* addrs, ORBAOsCommNetIface* record) {
  if (addrs->Ipv4Count != 0) {
    if (addrs->Ipv4Count > 1) {
      ORBAStrBufCStrCat(&addrs->Ipv4.Buf, ", ...");
    }
    (void)ORBAOsStrlcpy(record->Ipv4Addrs, addrs->Ipv4.c_str(), sizeof record->Ipv4Addrs);
  }
  StrBuf* chosen = nullptr;
  uint32_t count = 0;
  // Only the chosen group's count matters: one ordinary address beside three in 2003::/16 is shown
  // without ", ...".
  if (addrs->Ipv6ACount != 0) {
    chosen = &addrs->Ipv6A.Buf;
    count = addrs->Ipv6ACount;
  } else if (addrs->Ipv6BCount != 0) {
    chosen = &addrs->Ipv6B.Buf;
    count = addrs->Ipv6BCount;
  }
  if (chosen != nullptr) {
    if (count > 1) {
      ORBAStrBufCStrCat(chosen, ", ...");
    }
    (void)ORBAOsStrlcpy(record->Ipv6Addrs, ORBAStrBufCStr(chosen), sizeof record->Ipv6Addrs);
  }
}

// ---- Friendly names --------------------------------------------------------

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

// Neither the cursor nor guid is changed unless all 16 bytes were read. The text needs a
// terminating NUL or another non-hexadecimal character, since no length is passed.
bool ORBAOsCommGuidTextRead(const char** cursor, ORBAOsGuid* guid) {
  const char* p = *cursor;
  uint8_t bytes[16];
  for (uint32_t i = 0; i < 16; ++i) {
    const int high = HexDigitValue(p[0]);
    // Checked before p[1] is read, so a NUL at p[0] ends the scan without a read past it.
    if (high < 0) {
      return false;
    }
    const int low = HexDigitValue(p[1]);
    if (low < 0) {
      return false;
    }
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
    p += 2;
    // Hyphens after the 4th, 6th, 8th and 10th byte.
    if (i == 3 || i == 5 || i == 7 || i == 9) {
      if (*p != '-') {
        return false;
      }
      ++p;
    }
  }
  // Assembled by shifts from the most significant byte, so "01020304" gives 0x01020304 on any host
  // byte order; Data4 keeps the order of the text.
  guid->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  *cursor = p;
  return true;
}

StatusCode ORBAOsCommIpNetInterfaceWin32FriendlyNameGet(StrBuf* out, const ORBAOsGuid* guid) {
  constexpr const char* kFn = "ORBAOsCommIpNetInterfaceWin32FriendlyNameGet()";
  // Emptied first, so every return but the one with an alias leaves out empty.
  ORBAStrBufReset(out);
  // The GUID-to-alias conversion exists from Windows Vista on and nowhere else.
  if (ORBAOsWin32OsInfoTrue.IsNt6 == 0 && ORBAOsWin32OsInfoTrue.IsNt10 == 0) {
    return ORBA_ST_NOT_SUPPORTED;
  }
  SysGuid g{guid->Data1, guid->Data2, guid->Data3, {}};
  std::memcpy(g.Data4, guid->Data4, sizeof g.Data4);
  char alias[kORBANetIfaceAliasMax + 1];
  int err = 0;
  switch (SysPcapGuidAliasGet(&g, alias, sizeof alias, &err)) {
    case kSysGuidAliasOk:
      ORBAStrBufCStrCat(out, alias);
      return ORBA_ST_OK;
    case kSysGuidAliasTooLong:
      return ORBA_ST_OK;  // not shown at all rather than cut
    case kSysGuidAliasNoService:
      return ORBA_ST_NOT_SUPPORTED;
    case kSysGuidAliasLoadFailed:
      ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "LoadLibrary(\"iphlpapi.dll\")");
      return ORBA_ST_OS_ERROR;
    // Same status as a failed load, but without a log line.
    case kSysGuidAliasNotLoaded:
      return ORBA_ST_OS_ERROR;
    case kSysGuidAliasNoFunction:
      return ORBA_ST_NOT_AVAILABLE;
    case kSysGuidAliasNoLuid:
      ORBA_LOG(ORBA_LOG_ERROR, "%s: ConvertInterfaceGuidToLuid() failed", kFn);
      return ORBA_ST_NOT_AVAILABLE;
    case kSysGuidAliasNoAlias:
      ORBA_LOG(ORBA_LOG_ERROR, "%s: ConvertInterfaceLuidToAlias() failed", kFn);
      return ORBA_ST_NOT_AVAILABLE;
  }
  // Reached only for a value that no case names, as each case returns.
  return ORBA_ST_NOT_AVAILABLE;
}

StatusCode ORBAOsCommIpNetInterfaceAliasGet(StrBuf* out, const char* name) {
  ORBAStrBufReset(out);
  // Larger than the shown limit so that a longer alias can be recognised by its length: 59 bytes
  // are shown, 60 give ORBA_ST_OK with an empty text.
  char alias[260];
  if (SysPcapIfaceAliasGet(name, alias, sizeof alias) != 0) {
    return ORBA_ST_NOT_AVAILABLE;
  }
  if (std::strlen(alias) > kORBANetIfaceAliasMax) {
    return ORBA_ST_OK;
  }
  ORBAStrBufCStrCat(out, alias);
  return ORBA_ST_OK;
}
