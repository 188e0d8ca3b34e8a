// PosixPcap.cpp -- dlopen/dlsym of libpcap, the bounded wait on a capture handle, interface aliases and link types.
#include "platform/sys/SysPcap.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/TextUtil.h"

namespace {

// The library's names, tried in order, and the variable that replaces them.
constexpr const char* kLibraryNames[] = {"libpcap.so.1", "libpcap.so.0.8"};
constexpr const char* kLibraryEnv = "TARMO_PCAP_LIBRARY";

// Binds one symbol into its table slot; the slot's type is the function's.
template <typename Fn>
bool SymbolBind(void* lib, const char* symbol, Fn* slot) {
  void* address = dlsym(lib, symbol);
  if (address == nullptr) {
    return false;
  }
  *slot = reinterpret_cast<Fn>(address);
  return true;
}

void TextCopy(char* dst, size_t size, const char* src) {
  if (dst != nullptr && size > 0) {
    (void)ORBAOsStrlcpy(dst, src != nullptr ? src : "", size);
  }
}

// The library's own function behind SysPcapApi::wait_handle; one library per process.
int (*gSelectableFdGet)(pcap* p) = nullptr;
static_assert(std::is_same_v<decltype(&pcap_get_selectable_fd), decltype(gSelectableFdGet)>);

SysWaitHandle WaitHandleGet(pcap* p) {
  const int fd = gSelectableFdGet(p);
  return fd < 0 ? kSysWaitNoHandle : fd;
}

bool Missing(const char** missing, const char* symbol) {
  *missing = symbol;
  return false;
}

// The table's functions with their library names; false names the first one
// missing. The library has immediate mode and buffer sizes on every system
// that has it.
bool ApiBind(void* lib, SysPcapApi* api, const char** missing) {
#define TARMO_PCAP_BIND(member) \
  if (!SymbolBind(lib, "pcap_" #member, &api->member)) return Missing(missing, "pcap_" #member);
  SYS_PCAP_API_FIRST(TARMO_PCAP_BIND)
  TARMO_PCAP_BIND(set_immediate_mode)
  TARMO_PCAP_BIND(set_buffer_size)
  SYS_PCAP_API_REST(TARMO_PCAP_BIND)
#undef TARMO_PCAP_BIND
  if (!SymbolBind(lib, "pcap_get_selectable_fd", &gSelectableFdGet)) {
    return Missing(missing, "pcap_get_selectable_fd");
  }
  api->wait_handle = &WaitHandleGet;
  return true;
}

// The loader says only in words why a library did not open; a missing file is
// the one case that means "not installed".
bool LoaderErrorIsNotFound(const char* text) {
  return text != nullptr && std::strstr(text, std::strerror(ENOENT)) != nullptr;
}

int IfaceLinkTypeGet(const char* name, int* linkType);

constexpr SysPcapServices kDefaultServices{nullptr, &IfaceLinkTypeGet};

}  // namespace

// An immediate-mode capture keeps each frame in a ring slot of the snap
// length plus the library's room for its headers (a TPACKET_V2 header and
// address, 256 bytes for a link header, 4 for a VLAN tag: 68 bytes ahead of
// the frame), rounded up to a power of two pages. A snap length of 65,536
// would take slots of 128 KiB, half of each empty; one that leaves that room
// fits a slot of 64 KiB, so the ring holds twice the frames in the same
// memory. Only frames longer than it are cut, and they come only from
// aggregation on a loop-back interface (its MTU is 64 KiB). Where the
// interface aggregates nothing, the library sizes the slots by its MTU.
constexpr int kSlotBytes = 64 * 1024;
constexpr int kLibraryRoom = 68;
const int kSysPcapSnapLen = kSlotBytes - kLibraryRoom;
// 1,024 slots of 64 KiB: the memory that 512 slots of 128 KiB took; about
// 10 ms of large frames at 100,000 frames/s.
const int kSysPcapBufferBytes = 1024 * kSlotBytes;

constinit const SysPcapServices kSysPcapSvcDefault = kDefaultServices;
constinit SysPcapServices gSysPcapSvc = kDefaultServices;

// libpcap.so.1, then libpcap.so.0.8, through dlopen; there is no packet-driver
// library here.
SysPcapLoadResult SysPcapLibraryOpen(SysPcapApi* api, char* name, size_t nameSize, char* errorText,
                                     size_t errorSize, int* errorNumber) {
  *errorNumber = 0;  // the loader says why only in words
  TextCopy(name, nameSize, "");
  TextCopy(errorText, errorSize, "");

  std::array<const char*, std::size(kLibraryNames)> names{};
  size_t nameCount = 0;
  const char* chosen = gSysPcapSvc.LibraryName;
  if (chosen == nullptr) {
    const char* env = std::getenv(kLibraryEnv);
    if (env != nullptr && env[0] != '\0') {
      chosen = env;
    }
  }
  if (chosen != nullptr) {
    names[nameCount++] = chosen;
  } else {
    for (const char* n : kLibraryNames) {
      names[nameCount++] = n;
    }
  }

  for (size_t i = 0; i < nameCount; ++i) {
    void* lib = dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      if (LoaderErrorIsNotFound(why)) {
        continue;
      }
      TextCopy(name, nameSize, names[i]);
      TextCopy(errorText, errorSize, why);
      return kSysPcapLoadFailed;
    }
    const char* missing = nullptr;
    if (!ApiBind(lib, api, &missing)) {
      TextCopy(name, nameSize, missing);
      const char* why = dlerror();
      TextCopy(errorText, errorSize, why != nullptr ? why : names[i]);
      // The handle stays open: a failed load is final for the process anyway.
      return kSysPcapSymbolMissing;
    }
    TextCopy(name, nameSize, names[i]);
    return kSysPcapLoaded;
  }
  return kSysPcapNotFound;
}

const char* SysPcapLibraryLabel(const char* name) { return name; }

bool SysPcapPacketVersionGet(char* version, size_t versionSize, char* driver, size_t driverSize) {
  TextCopy(version, versionSize, "");
  TextCopy(driver, driverSize, "");
  return false;  // libpcap needs no packet-driver library here
}

int SysPcapReadableWait(SysWaitHandle handle, uint32_t timeoutMs) {
  struct pollfd pfd {};
  pfd.fd = static_cast<int>(handle);
  pfd.events = POLLIN;
  for (;;) {
    const int n = poll(&pfd, 1, static_cast<int>(timeoutMs));
    if (n >= 0) {
      return n > 0 ? 1 : 0;
    }
    if (errno != EINTR) {
      return -errno;
    }
  }
}

namespace {

// One attribute of a network interface (/sys/class/net/NAME/ATTRIBUTE) without
// its line end. 0, or an errno value when it cannot be read.
int IfaceAttributeGet(const char* name, const char* attribute, char* out, size_t size) {
  TextCopy(out, size, "");
  // Names come from the system's own list; still, never let one leave the folder.
  if (name == nullptr || name[0] == '\0' || name[0] == '.' || std::strchr(name, '/') != nullptr) {
    return EINVAL;
  }
  char path[128];
  const int n = std::snprintf(path, sizeof path, "/sys/class/net/%s/%s", name, attribute);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    return ENAMETOOLONG;
  }
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errno;
  }
  char text[260];
  size_t len = 0;
  int err = 0;
  while (len < sizeof text - 1) {
    const ssize_t got = read(fd, text + len, sizeof text - 1 - len);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      err = errno;
      break;
    }
    if (got == 0) {
      break;
    }
    len += static_cast<size_t>(got);
  }
  (void)close(fd);
  if (err != 0) {
    return err;
  }
  text[len] = '\0';
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) {
    text[--len] = '\0';
  }
  TextCopy(out, size, text);
  return 0;
}

int IfaceLinkTypeGet(const char* name, int* linkType) {
  *linkType = -1;
  ifreq req{};
  if (name == nullptr || std::strlen(name) >= sizeof req.ifr_name) {
    return EINVAL;
  }
  std::memcpy(req.ifr_name, name, std::strlen(name));
  // Asked of the network namespace the server runs in, which a mounted sysfs
  // need not show.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return errno;
  }
  const int rc = ioctl(fd, SIOCGIFHWADDR, &req);
  const int err = rc != 0 ? errno : 0;
  (void)close(fd);
  if (err != 0) {
    return err;  // no such interface: a pseudo-device of the capture library
  }
  // The capture library gives Ethernet and loop-back interfaces Ethernet headers.
  const int type = req.ifr_hwaddr.sa_family;
  *linkType = type == ARPHRD_ETHER || type == ARPHRD_LOOPBACK ? DLT_EN10MB : -1;
  return 0;
}

}  // namespace

SysGuidAliasResult SysPcapGuidAliasGet(const SysGuid* /*guid*/, char* out, size_t size, int* errorNumber) {
  TextCopy(out, size, "");
  *errorNumber = 0;
  return kSysGuidAliasNoService;  // interfaces have names here, not GUIDs
}

// /sys/class/net/NAME/ifalias.
int SysPcapIfaceAliasGet(const char* name, char* out, size_t size) {
  return IfaceAttributeGet(name, "ifalias", out, size);
}
