// RawSocketPort.cpp -- raw-socket adapter list and monitoring socket start, over the platform's raw-socket services.
#include "media/capture/RawSocketPort.h"

#include <array>
#include <cstring>

#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "platform/StrBuf.h"
#include "platform/sys/SysSockRaw.h"

namespace {

constexpr const char* kLogModule = "ORBAOsCommIpSockRaw";

// More than any caller asks for; the lists at start-up and in the parsers use 20.
constexpr uint32_t kListMax = 64;
// An interface alias is at most 255 bytes.
constexpr size_t kAliasMax = 256;
// The adapter list's name in reports: the same text on every platform.
constexpr const char* kAdapterListKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";

// Bounded copy into a record field; a cut never splits a UTF-8 sequence.
template <size_t N>
void FieldCopy(char (&dst)[N], const char* src) {
  size_t n = std::strlen(src);
  if (n > N - 1) {
    n = N - 1;
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) {
      --n;
    }
  }
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool Ipv4IsUsable(const uint8_t* a) {
  const bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  const bool none = a[0] == 0xFF && a[1] == 0xFF && a[2] == 0xFF && a[3] == 0xFF;
  return !any && !none;
}

// An adapter named by its GUID in braces has the alias the system's GUID
// conversion gives (a failure leaves it empty); any other name has the alias
// the system lists for it.
void AliasOf(const char* name, char* out, size_t size) {
  const char* p = name;
  ORBAOsGuid guid{};
  if (p[0] == '{' && (++p, ORBAOsCommGuidTextRead(&p, &guid)) && p[0] == '}' && p[1] == '\0') {
    StrBufN<kAliasMax> alias;
    const StatusCode st = ORBAOsCommIpNetInterfaceWin32FriendlyNameGet(&alias.Buf, &guid);
    if (st != ORBA_ST_NOT_SUPPORTED) {
      static_cast<void>(ORBAOsStrlcpy(out, st == ORBA_ST_OK ? alias.c_str() : "", size));
      return;
    }
  }
  gSysSockRawSvc.IfaceAliasGet(name, out, size);
}

void MonitorSocketClose(const char* fn, int fd) {
  const int err = gSysSockRawSvc.Close(fd);
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_WARNING, fn, err, "closesocket()");
  }
}

StatusCode InterfacesGet(uint32_t* count, ORBAOsCommNetIface* records, bool probe) {
  constexpr const char* kFn = "ORBAOsCommIpNetInterfacesGet()";
  uint32_t capacity = *count;
  *count = 0;
  if (capacity > kListMax) {
    capacity = kListMax;
  }
  std::array<SysNetIfaceEntry, kListMax> entries;
  uint32_t listed = 0;
  uint32_t total = 0;
  const int err = gSysSockRawSvc.IfaceListGet(entries.data(), capacity, &listed, &total);
  if (err != 0) {
    StrBufN<80> text;
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "RegOpenKeyExA(\"HKEY_LOCAL_MACHINE\\%s\")", kAdapterListKey);
    return ORBA_ST_OS_ERROR;
  }
  if (total > capacity) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Too many Network Adapters in Registry; %u>%u; List truncated", kFn, total,
             capacity);
  }
  if (listed > capacity) {
    listed = capacity;
  }

  uint32_t filled = 0;
  for (uint32_t i = 0; i < listed; ++i) {
    SysNetIfaceEntry& e = entries[i];
    e.Name[sizeof e.Name - 1] = '\0';

    // Only an interface with a configured address can be monitored. One
    // without any IPv4 address (an IPv6-only link, a bridge that is down) is
    // normal and left out quietly; an address no host can have is reported.
    if (e.HasIpv4 == 0) {
      continue;
    }
    char addrText[sizeof records[0].Ipv4Addrs] = "";
    if (ORBAOsCommIpv4InaddrCStrCpy(addrText, sizeof addrText, e.Ipv4) != ORBA_ST_OK) {
      continue;  // the conversion has reported itself
    }
    if (!Ipv4IsUsable(e.Ipv4)) {
      ORBA_LOG(ORBA_LOG_ERROR, "%s: Bad IP address \"%s\" for \"%s\"", kFn, addrText, e.Name);
      continue;
    }

    const int probeErr = probe ? gSysSockRawSvc.MonitorProbe() : 0;
    if (probeErr != 0) {
      if (!SysSockRawErrorIsNoRight(probeErr)) {
        ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, probeErr, "socket()");
      }
      continue;
    }

    ORBAOsCommNetIface& r = records[filled];
    std::memset(&r, 0, sizeof r);
    char description[sizeof r.Description];
    gSysSockRawSvc.IfaceDescriptionGet(e.Name, e.IsLoopback, description, sizeof description);
    description[sizeof description - 1] = '\0';
    char alias[kAliasMax];
    AliasOf(e.Name, alias, sizeof alias);
    alias[sizeof alias - 1] = '\0';
    FieldCopy(r.Name, e.Name);
    FieldCopy(r.Description, description);
    FieldCopy(r.FriendlyName, alias);
    FieldCopy(r.Ipv4Addrs, addrText);
    ++filled;
  }
  *count = filled;
  return ORBA_ST_OK;
}

}  // namespace

StatusCode ORBAOsCommIpNetInterfacesGet(uint32_t* count, ORBAOsCommNetIface* records) {
  return InterfacesGet(count, records, true);
}

StatusCode ORBAOsCommIpNetInterfacesGetUnprobed(uint32_t* count, ORBAOsCommNetIface* records) {
  return InterfacesGet(count, records, false);
}

StatusCode ORBAOsCommIpSockRawStart(IpEndpoint* ep) { return ORBAOsCommIpSockRawStartIgnoring(ep, nullptr, 0); }

StatusCode ORBAOsCommIpSockRawStartIgnoring(IpEndpoint* ep, const uint16_t* ignoredTcpPorts, uint32_t count) {
  constexpr const char* kFn = "ORBAOsCommIpSockRawStart()";
  int fd = -1;
  int err = gSysSockRawSvc.MonitorSocketOpen(&fd);
  if (err != 0) {
    ep->LastError = static_cast<uint32_t>(err);
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "socket()");
    return ORBA_ST_SOCKET;
  }

  char addrText[40] = "";
  (void)ORBAOsCommIpv4InaddrCStrCpy(addrText, sizeof addrText, ep->Addr);

  int ifIndex = 0;
  uint8_t isLoopback = 0;
  err = gSysSockRawSvc.MonitorBind(fd, ep->Addr, &ifIndex, &isLoopback);
  if (err != 0) {
    ep->LastError = static_cast<uint32_t>(err);
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "bind()");
    ORBA_LOG(ORBA_LOG_ERROR, "  Server address: %s, fd = %d", addrText, fd);
    MonitorSocketClose(kFn, fd);
    return ORBA_ST_BIND;
  }

  // The loopback carries each datagram out and in again: the outgoing copy is dropped.
  err = gSysSockRawSvc.MonitorStart(fd, ifIndex, ep->Addr, isLoopback, ignoredTcpPorts, count);
  if (err != 0) {
    ep->LastError = static_cast<uint32_t>(err);
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "WSAIoctl()");
    MonitorSocketClose(kFn, fd);
    return ORBA_ST_OS_ERROR;
  }

  ORBAOsCommIpFdStore(ep, fd);
  ep->State = kORBAOsCommIpStateRawMonitor;
  ORBA_LOG(ORBA_LOG_SUCC, "%s: Monitoring socket created, bound and set to rcvall (Host: %s, fd = %d) ...", kFn,
           addrText, fd);
  return ORBA_ST_OK;
}
