// Win32SockRaw.cpp -- GetAdaptersAddresses and raw IPv4 sockets with SIO_RCVALL, filtered in user space, for the raw-socket medium.
#include "platform/win32/Win32SockRaw.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/TextUtil.h"
#include "platform/sys/SysSockRaw.h"
#include "platform/sys/SysSocket.h"
#include "platform/win32/Win32Adapters.h"

namespace {

// Sockets travel as int: a SOCKET, like every kernel handle, has only 32
// significant bits.
SOCKET SocketOf(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }

void TextCopy(char* out, size_t size, const char* text) { (void)ORBAOsStrlcpy(out, text, size); }

// The adapter of that name ("{GUID}") in buf, or null.
const IP_ADAPTER_ADDRESSES* AdapterFind(const std::vector<uint8_t>& buf, const char* name) {
  for (const IP_ADAPTER_ADDRESSES* a = Win32AdaptersFirst(buf); a != nullptr; a = a->Next) {
    if (a->AdapterName != nullptr && std::strcmp(a->AdapterName, name) == 0) {
      return a;
    }
  }
  return nullptr;
}

int IfaceListGetImpl(SysNetIfaceEntry* entries, uint32_t capacity, uint32_t* count, uint32_t* total) {
  *count = 0;
  *total = 0;
  std::vector<uint8_t> buf;
  const ULONG err = Win32AdaptersGet(AF_INET, &buf);
  if (err != NO_ERROR) {
    return static_cast<int>(err);
  }
  for (const IP_ADAPTER_ADDRESSES* a = Win32AdaptersFirst(buf); a != nullptr; a = a->Next) {
    if (a->AdapterName == nullptr) {
      continue;
    }
    ++*total;
    if (*count >= capacity) {
      continue;
    }
    SysNetIfaceEntry* e = &entries[(*count)++];
    std::memset(e, 0, sizeof *e);
    TextCopy(e->Name, sizeof e->Name, a->AdapterName);
    e->IsLoopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK ? 1 : 0;
    // The adapter's own addresses come first, in the system's order.
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa != nullptr && sa->sa_family == AF_INET) {
        std::memcpy(e->Ipv4, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        e->HasIpv4 = 1;
        break;
      }
    }
  }
  return 0;
}

// What the system says of the adapter: its description, or its alias.
void AdapterTextGet(const char* name, bool description, char* out, size_t size) {
  TextCopy(out, size, "");
  std::vector<uint8_t> buf;
  if (Win32AdaptersGet(AF_UNSPEC, &buf) != NO_ERROR) {
    return;
  }
  if (const IP_ADAPTER_ADDRESSES* a = AdapterFind(buf, name)) {
    (void)Win32Utf8Of(description ? a->Description : a->FriendlyName, out, size);
  }
}

void IfaceDescriptionGetImpl(const char* name, uint8_t /*isLoopback*/, char* out, size_t size) {
  AdapterTextGet(name, true, out, size);
  if (size > 0 && out[0] == '\0') {
    TextCopy(out, size, "unknown");
  }
}

void IfaceAliasGetImpl(const char* name, char* out, size_t size) { AdapterTextGet(name, false, out, size); }

// The form receive-all works on: raw IPv4 of every protocol.
SOCKET MonitorSocketNew() {
  return WSASocketW(AF_INET, SOCK_RAW, IPPROTO_IP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

int MonitorProbeImpl() {
  const SOCKET s = MonitorSocketNew();
  if (s == INVALID_SOCKET) {
    return WSAGetLastError();
  }
  (void)closesocket(s);
  return 0;
}

int MonitorSocketOpenImpl(int* fd) {
  const SOCKET s = MonitorSocketNew();
  *fd = s == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<intptr_t>(s));
  return s == INVALID_SOCKET ? WSAGetLastError() : 0;
}

int MonitorBindImpl(int fd, const uint8_t* addr4, int* ifIndex, uint8_t* isLoopback) {
  *ifIndex = 0;  // the address alone chooses the adapter
  *isLoopback = addr4[0] == 127 ? 1 : 0;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = 0;
  std::memcpy(&at.sin_addr, addr4, 4);
  if (bind(SocketOf(fd), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    return WSAGetLastError();
  }
  return 0;
}

// Room for what arrives while the read pass serves its client; receive-all
// hands the socket every datagram of the adapter, the filter keeps few.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// The loopback's second copy of each datagram is a Linux matter: Windows
// hands a monitoring socket each datagram once.
int MonitorStartImpl(int fd, int /*ifIndex*/, const uint8_t* addr4, uint8_t /*dropOutgoing*/,
                     const uint16_t* ignoredTcpPorts, uint32_t ignoredCount) {
  if (ignoredCount > kSysSockRawIgnoredPortsMax) {
    return WSAEINVAL;
  }
  const SOCKET s = SocketOf(fd);
  DWORD on = RCVALL_ON;
  char out[40];
  DWORD got = 0;
  if (WSAIoctl(s, SIO_RCVALL, &on, sizeof on, out, sizeof out, &got, nullptr, nullptr) != 0) {
    return WSAGetLastError();
  }
  const int bytes = kReceiveBufferBytes;
  (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  // Without its filter the socket would hand over the whole adapter's traffic.
  return Win32SockRawMonitorAdd(fd, addr4, ignoredTcpPorts, ignoredCount) ? 0 : WSAEMFILE;
}

int CloseImpl(int fd) {
  SysSockRawRingRelease(fd);
  return closesocket(SocketOf(fd)) != 0 ? WSAGetLastError() : 0;
}

constexpr SysSockRawServices kDefaultServices{
    &IfaceListGetImpl, &IfaceDescriptionGetImpl, &IfaceAliasGetImpl, &MonitorProbeImpl,
    &MonitorSocketOpenImpl, &MonitorBindImpl, &MonitorStartImpl, &CloseImpl,
};

// The monitoring sockets with what their filter keeps. A slot is found by its
// socket without a lock: only the thread that owns the socket adds, takes
// from and releases it; the lock orders the owners when they claim and free
// slots. Four connections and one being displaced need five.
struct Monitor {
  std::atomic<int> Fd{-1};
  uint8_t Addr[4]{};
  std::array<uint16_t, kSysSockRawIgnoredPortsMax> IgnoredTcpPorts{};
  uint32_t IgnoredCount = 0;
};
std::array<Monitor, 16> gMonitors;
std::mutex gMonitorsLock;

Monitor* MonitorOf(int fd) {
  if (fd < 0) return nullptr;
  for (Monitor& m : gMonitors) {
    if (m.Fd.load(std::memory_order_acquire) == fd) return &m;
  }
  return nullptr;
}

constexpr uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

constexpr uint32_t kIpHeaderMin = 20;
constexpr uint8_t kProtocolTcp = 6;

// Port 0 stands for none: it never matches.
bool PortIn(uint16_t port, const uint16_t* ports, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (ports[i] != 0 && ports[i] == port) return true;
  }
  return false;
}

bool PortsAny(const uint16_t* ports, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (ports[i] != 0) return true;
  }
  return false;
}
// Receives one take may make for datagrams the filter drops, per datagram
// asked for: foreign traffic never holds the connection for long.
constexpr uint32_t kLooksPerDatagram = 4;

}  // namespace

constinit const SysSockRawServices kSysSockRawSvcDefault = kDefaultServices;
constinit SysSockRawServices gSysSockRawSvc = kDefaultServices;

bool SysSockRawErrorIsNoRight(int err) { return err == WSAEACCES; }

const char* SysCaptureRightName() { return "administrator rights"; }

bool Win32SockRawDatagramKeep(const uint8_t* datagram, uint32_t size, const uint8_t* addr4,
                              const uint16_t* ignoredTcpPorts, uint32_t ignoredCount) {
  if (size < kIpHeaderMin || (datagram[0] >> 4) != 4) {
    return false;
  }
  if (std::memcmp(datagram + 12, addr4, 4) != 0 && std::memcmp(datagram + 16, addr4, 4) != 0) {
    return false;
  }
  if (!PortsAny(ignoredTcpPorts, ignoredCount) || datagram[9] != kProtocolTcp) {
    return true;
  }
  // A segment too short to show its ports is dropped, as the reader drops it.
  const uint32_t headerLen = 4u * (datagram[0] & 0x0Fu);
  if (headerLen < kIpHeaderMin || size < headerLen + 4) {
    return false;
  }
  const uint8_t* tcp = datagram + headerLen;
  return !PortIn(Be16(tcp), ignoredTcpPorts, ignoredCount) && !PortIn(Be16(tcp + 2), ignoredTcpPorts, ignoredCount);
}

bool Win32SockRawMonitorAdd(int fd, const uint8_t* addr4, const uint16_t* ignoredTcpPorts, uint32_t ignoredCount) {
  if (ignoredCount > kSysSockRawIgnoredPortsMax) {
    return false;
  }
  std::lock_guard<std::mutex> lock(gMonitorsLock);
  for (Monitor& m : gMonitors) {
    if (m.Fd.load(std::memory_order_relaxed) < 0) {
      std::memcpy(m.Addr, addr4, 4);
      m.IgnoredTcpPorts.fill(0);
      if (ignoredCount != 0) std::memcpy(m.IgnoredTcpPorts.data(), ignoredTcpPorts, ignoredCount * sizeof(uint16_t));
      m.IgnoredCount = ignoredCount;
      m.Fd.store(fd, std::memory_order_release);
      return true;
    }
  }
  return false;
}

bool SysSockRawRingTake(int fd, SysSocketDatagram* d, uint32_t count, int* n) {
  const Monitor* m = MonitorOf(fd);
  if (m == nullptr) {
    return false;
  }
  const SOCKET s = SocketOf(fd);
  uint32_t taken = 0;
  int err = 0;
  for (uint32_t looks = 0; taken < count && looks < count * kLooksPerDatagram; ++looks) {
    // The socket may be left blocking by the wait: a receive is made only
    // for a datagram that is there.
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    const int ready = WSAPoll(&p, 1, 0);
    if (ready == SOCKET_ERROR) {
      err = WSAGetLastError();
      break;
    }
    if (ready == 0) {
      break;
    }
    SysSocketDatagram* out = &d[taken];
    const int got = recv(s, reinterpret_cast<char*>(out->Buf), static_cast<int>(out->Capacity), 0);
    if (got == SOCKET_ERROR) {
      const int e = WSAGetLastError();
      if (e == WSAEMSGSIZE) {
        continue;  // longer than any IPv4 datagram the caller takes: nothing received
      }
      err = e;
      break;
    }
    if (!Win32SockRawDatagramKeep(out->Buf, static_cast<uint32_t>(got), m->Addr, m->IgnoredTcpPorts.data(),
                                  m->IgnoredCount)) {
      continue;
    }
    // Windows gives a socket no reception time: the caller stamps it.
    out->Size = static_cast<uint32_t>(got);
    out->Stamped = false;
    ++taken;
  }
  if (taken == 0) {
    WSASetLastError(err != 0 ? err : WSAEWOULDBLOCK);
    *n = -1;
  } else {
    *n = static_cast<int>(taken);
  }
  return true;
}

void SysSockRawRingRelease(int fd) {
  if (MonitorOf(fd) == nullptr) return;  // most sockets: no lock taken
  std::lock_guard<std::mutex> lock(gMonitorsLock);
  if (Monitor* m = MonitorOf(fd)) {
    m->Fd.store(-1, std::memory_order_release);
  }
}
