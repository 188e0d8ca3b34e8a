// Win32Pcap.cpp -- wpcap.dll and packet.dll through LoadLibrary, the capture handle's read event, adapter kinds and aliases by GUID.
#include "platform/win32/Win32Pcap.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <pcap/pcap.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/TextUtil.h"
#include "platform/sys/SysPcap.h"
#include "platform/win32/Win32Adapters.h"

namespace {

constexpr const char* kCaptureLibrary = "wpcap.dll";
constexpr const char* kPacketLibrary = "packet.dll";
constexpr const char* kLibraryEnv = "TARMO_PCAP_LIBRARY";
// Npcap keeps its libraries here unless it was installed in its WinPcap-compatible mode.
constexpr const char* kNpcapFolder = "\\Npcap\\";

void TextCopy(char* dst, size_t size, const char* src) {
  if (dst != nullptr && size > 0) {
    (void)ORBAOsStrlcpy(dst, src != nullptr ? src : "", size);
  }
}

// A library function into its table slot; the slot's type is the function's.
template <typename Fn>
bool SymbolBind(HMODULE lib, const char* symbol, Fn* slot) {
  const FARPROC address = GetProcAddress(lib, symbol);
  if (address == nullptr) {
    return false;
  }
  *slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
  return true;
}

bool NotFound(DWORD err) { return err == ERROR_MOD_NOT_FOUND || err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// A library by name from the system folder, then from Npcap's folder (a path
// as it stands); null with *err the system's error (of the first try, unless
// only the second found a file). The program's own folder and the current
// one are never searched: a DLL placed there would run with the server's rights.
HMODULE LibraryLoad(const char* name, DWORD* err) {
  const bool bare = std::strpbrk(name, "\\/:") == nullptr;
  HMODULE lib = bare ? LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) : LoadLibraryA(name);
  if (lib != nullptr) {
    return lib;
  }
  *err = GetLastError();
  if (!NotFound(*err) || std::strpbrk(name, "\\/:") != nullptr) {
    return nullptr;
  }
  char dir[MAX_PATH];
  const UINT n = GetSystemDirectoryA(dir, sizeof dir);
  if (n == 0 || n >= sizeof dir) {
    return nullptr;
  }
  char path[MAX_PATH + 64];
  std::snprintf(path, sizeof path, "%s%s%s", dir, kNpcapFolder, name);
  // Its packet.dll is found beside it.
  lib = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (lib == nullptr && !NotFound(GetLastError())) {
    *err = GetLastError();
  }
  return lib;
}

// The packet driver's version texts, where packet.dll was loaded.
using PacketTextFn = char* (*)();
PacketTextFn gPacketGetVersion = nullptr;
PacketTextFn gPacketGetDriverVersion = nullptr;

// The calls behind SysPcapApi::wait_handle; null where the library lacks them
// or has them only as stubs. One library per process.
HANDLE (*gGetEvent)(pcap_t* p) = nullptr;
int (*gSetMinToCopy)(pcap_t* p, int size) = nullptr;
bool gHasImmediateMode = false;

SysWaitHandle WaitHandleGet(pcap* p) {
  if (gGetEvent == nullptr) {
    return kSysWaitNoHandle;
  }
  // Without immediate mode the event is set only once 16 KB have arrived:
  // each packet is to wake the connection as it comes.
  if (!gHasImmediateMode && gSetMinToCopy != nullptr) {
    (void)gSetMinToCopy(p, 0);
  }
  const HANDLE event = gGetEvent(p);
  if (event == nullptr || event == INVALID_HANDLE_VALUE) {
    return kSysWaitNoHandle;
  }
  // A kernel handle has only 32 significant bits; it travels as the integer.
  return static_cast<SysWaitHandle>(reinterpret_cast<intptr_t>(event));
}

// The table's functions with their library names; false names the first one missing.
bool ApiBind(HMODULE lib, SysPcapApi* api, const char** missing) {
#define TARMO_PCAP_BIND(member)                          \
  if (!SymbolBind(lib, "pcap_" #member, &api->member)) { \
    *missing = "pcap_" #member;                          \
    return false;                                        \
  }
  SYS_PCAP_API_FIRST(TARMO_PCAP_BIND)
  SYS_PCAP_API_REST(TARMO_PCAP_BIND)
#undef TARMO_PCAP_BIND
  // WinPcap has neither; wine's library has no immediate mode.
  if (!SymbolBind(lib, "pcap_set_immediate_mode", &api->set_immediate_mode)) {
    api->set_immediate_mode = nullptr;
  }
  if (!SymbolBind(lib, "pcap_set_buffer_size", &api->set_buffer_size)) {
    api->set_buffer_size = nullptr;
  }
  gHasImmediateMode = api->set_immediate_mode != nullptr;
  // Wine's pcap_getevent and pcap_setmintocopy are stubs that end the program.
  gGetEvent = nullptr;
  gSetMinToCopy = nullptr;
  if (!Win32PcapModuleIsWineBuiltin(lib)) {
    (void)SymbolBind(lib, "pcap_getevent", &gGetEvent);
    (void)SymbolBind(lib, "pcap_setmintocopy", &gSetMinToCopy);
  }
  api->wait_handle = &WaitHandleGet;
  return true;
}

// Link types by the adapter list's interface type: Ethernet, Wi-Fi (which the
// library gives Ethernet headers) and wine's loop-back, which is Linux's.
struct IfTypeLink {
  uint32_t IfType;
  int LinkType;
};
constexpr std::array<IfTypeLink, 3> kIfTypeLinks{{
    {IF_TYPE_ETHERNET_CSMACD, DLT_EN10MB},
    {IF_TYPE_IEEE80211, DLT_EN10MB},
    {IF_TYPE_SOFTWARE_LOOPBACK, DLT_EN10MB},
}};

int IfaceLinkTypeGet(const char* name, int* linkType) {
  *linkType = -1;
  char guid[64];
  if (name == nullptr || !Win32PcapDeviceGuidText(name, guid, sizeof guid)) {
    return ERROR_NOT_FOUND;  // a device of the library's own, no adapter
  }
  std::vector<uint8_t> buf;
  const ULONG err = Win32AdaptersGet(AF_UNSPEC, &buf);
  if (err != NO_ERROR) {
    return static_cast<int>(err);
  }
  for (const IP_ADAPTER_ADDRESSES* a = Win32AdaptersFirst(buf); a != nullptr; a = a->Next) {
    if (a->AdapterName != nullptr && _stricmp(a->AdapterName, guid) == 0) {
      *linkType = Win32PcapLinkTypeOfIfType(a->IfType);
      return 0;
    }
  }
  return ERROR_NOT_FOUND;
}

constexpr SysPcapServices kDefaultServices{nullptr, &IfaceLinkTypeGet};

// iphlpapi.dll's alias conversions, loaded at the first need and kept.
using GuidToLuidFn = NETIO_STATUS(WINAPI*)(const GUID*, PNET_LUID);
using LuidToAliasFn = NETIO_STATUS(WINAPI*)(const NET_LUID*, PWSTR, SIZE_T);
struct AliasLibrary {
  HMODULE Module;
  DWORD LoadError;
  GuidToLuidFn GuidToLuid;
  LuidToAliasFn LuidToAlias;
};
AliasLibrary gAliasLibrary{};
std::once_flag gAliasLibraryOnce;

constexpr size_t kAliasWideMax = 257;  // NDIS_IF_MAX_STRING_SIZE + 1

}  // namespace

// The packet driver's buffer is a ring of bytes: frames take what they need,
// whatever the snap length.
const int kSysPcapSnapLen = 65536;
const int kSysPcapBufferBytes = 32 * 1024 * 1024;

constinit const SysPcapServices kSysPcapSvcDefault = kDefaultServices;
constinit SysPcapServices gSysPcapSvc = kDefaultServices;

bool Win32PcapDeviceGuidText(const char* device, char* out, size_t size) {
  TextCopy(out, size, "");
  const char* open = std::strchr(device, '{');
  const char* close = open != nullptr ? std::strchr(open, '}') : nullptr;
  if (close == nullptr || close[1] != '\0') {
    return false;
  }
  const size_t n = static_cast<size_t>(close - open) + 1;
  if (n + 1 > size) {
    return false;
  }
  std::memcpy(out, open, n);
  out[n] = '\0';
  return true;
}

int Win32PcapLinkTypeOfIfType(uint32_t ifType) {
  for (const IfTypeLink& k : kIfTypeLinks) {
    if (k.IfType == ifType) {
      return k.LinkType;
    }
  }
  return -1;
}

bool Win32PcapModuleIsWineBuiltin(const void* module) {
  // Wine's own DLLs carry this text in place of the DOS stub, behind the
  // 64-byte DOS header; a module handle is the image's base address.
  static constexpr char kMark[] = "Wine builtin DLL";
  return module != nullptr &&
         std::memcmp(static_cast<const char*>(module) + 0x40, kMark, sizeof kMark - 1) == 0;
}

// wpcap.dll, with the packet-driver library packet.dll loaded first, both
// where LibraryLoad looks; a missing packet.dll is no failure (wine has none).
const char* SysPcapLibraryLabel(const char* name) {
  return _stricmp(name, kCaptureLibrary) == 0 ? "Wpcap.dll" : name;
}

SysPcapLoadResult SysPcapLibraryOpen(SysPcapApi* api, char* name, size_t nameSize, char* errorText,
                                     size_t errorSize, int* errorNumber) {
  TextCopy(name, nameSize, "");
  TextCopy(errorText, errorSize, "");
  *errorNumber = 0;
  const char* chosen = gSysPcapSvc.LibraryName;
  if (chosen == nullptr) {
    const char* env = std::getenv(kLibraryEnv);
    chosen = env != nullptr && env[0] != '\0' ? env : nullptr;
  }
  // A library named in its place is used alone, without a packet driver.
  HMODULE packet = nullptr;
  DWORD err = 0;
  if (chosen == nullptr) {
    chosen = kCaptureLibrary;
    packet = LibraryLoad(kPacketLibrary, &err);
    if (packet == nullptr && !NotFound(err)) {
      TextCopy(name, nameSize, kPacketLibrary);
      TextCopy(errorText, errorSize, "the packet-driver library does not load");
      *errorNumber = static_cast<int>(err);
      return kSysPcapLoadFailed;
    }
  }
  HMODULE lib = LibraryLoad(chosen, &err);
  if (lib == nullptr) {
    // Without packet.dll, a missing wpcap.dll is no capture library at all;
    // beside a packet driver it is a broken installation.
    if (NotFound(err) && packet == nullptr) {
      return kSysPcapNotFound;
    }
    TextCopy(name, nameSize, chosen);
    TextCopy(errorText, errorSize, "the capture library does not load");
    *errorNumber = static_cast<int>(err);
    return kSysPcapLoadFailed;
  }
  const char* missing = nullptr;
  if (!ApiBind(lib, api, &missing)) {
    *errorNumber = static_cast<int>(GetLastError());
    TextCopy(name, nameSize, missing);
    TextCopy(errorText, errorSize, chosen);
    // The handles stay: a failed load is final for the process anyway.
    return kSysPcapSymbolMissing;
  }
  gPacketGetVersion = nullptr;
  gPacketGetDriverVersion = nullptr;
  if (packet != nullptr && !(SymbolBind(packet, "PacketGetVersion", &gPacketGetVersion) &&
                             SymbolBind(packet, "PacketGetDriverVersion", &gPacketGetDriverVersion))) {
    gPacketGetVersion = nullptr;  // a packet.dll that cannot tell its version is not checked
    gPacketGetDriverVersion = nullptr;
  }
  TextCopy(name, nameSize, chosen);
  return kSysPcapLoaded;
}

bool SysPcapPacketVersionGet(char* version, size_t versionSize, char* driver, size_t driverSize) {
  TextCopy(version, versionSize, "");
  TextCopy(driver, driverSize, "");
  if (gPacketGetVersion == nullptr || gPacketGetDriverVersion == nullptr) {
    return false;
  }
  TextCopy(version, versionSize, gPacketGetVersion());
  TextCopy(driver, driverSize, gPacketGetDriverVersion());
  return true;
}

int SysPcapReadableWait(SysWaitHandle handle, uint32_t timeoutMs) {
  const DWORD r = WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)), timeoutMs);
  if (r == WAIT_OBJECT_0) {
    return 1;
  }
  if (r == WAIT_TIMEOUT) {
    return 0;
  }
  return -static_cast<int>(GetLastError());
}

int SysPcapIfaceAliasGet(const char* /*name*/, char* out, size_t size) {
  // Adapters are named by their GUID, whose alias SysPcapGuidAliasGet gives.
  TextCopy(out, size, "");
  return 0;
}

SysGuidAliasResult SysPcapGuidAliasGet(const SysGuid* guid, char* out, size_t size, int* errorNumber) {
  TextCopy(out, size, "");
  *errorNumber = 0;
  bool loadedNow = false;
  std::call_once(gAliasLibraryOnce, [&loadedNow] {
    loadedNow = true;
    AliasLibrary& l = gAliasLibrary;
    l.Module = LoadLibraryA("iphlpapi.dll");
    if (l.Module == nullptr) {
      l.LoadError = GetLastError();
      return;
    }
    if (!SymbolBind(l.Module, "ConvertInterfaceGuidToLuid", &l.GuidToLuid) ||
        !SymbolBind(l.Module, "ConvertInterfaceLuidToAlias", &l.LuidToAlias)) {
      l.GuidToLuid = nullptr;
      l.LuidToAlias = nullptr;
    }
  });
  const AliasLibrary& l = gAliasLibrary;
  if (l.Module == nullptr) {
    *errorNumber = static_cast<int>(l.LoadError);
    return loadedNow ? kSysGuidAliasLoadFailed : kSysGuidAliasNotLoaded;
  }
  if (l.GuidToLuid == nullptr || l.LuidToAlias == nullptr) {
    return kSysGuidAliasNoFunction;
  }
  static_assert(sizeof(GUID) == sizeof(SysGuid), "the same GUID layout");
  GUID g;
  std::memcpy(&g, guid, sizeof g);
  NET_LUID luid{};
  if (l.GuidToLuid(&g, &luid) != NO_ERROR) {
    return kSysGuidAliasNoLuid;
  }
  wchar_t alias[kAliasWideMax] = {};
  if (l.LuidToAlias(&luid, alias, kAliasWideMax) != NO_ERROR) {
    return kSysGuidAliasNoAlias;
  }
  alias[kAliasWideMax - 1] = L'\0';
  return Win32Utf8Of(alias, out, size) ? kSysGuidAliasOk : kSysGuidAliasTooLong;
}
