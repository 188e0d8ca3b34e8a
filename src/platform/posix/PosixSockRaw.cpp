// PosixSockRaw.cpp -- getifaddrs, sysfs and AF_PACKET with a classic BPF filter for the raw-socket medium.
#include "platform/sys/SysSockRaw.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/TextUtil.h"
#include "platform/posix/PosixSockRawRing.h"

namespace {

void TextCopy(char* out, size_t size, const char* text) { (void)ORBAOsStrlcpy(out, text, size); }

// Names come from the kernel, which refuses '/', "." and ".."; an entry fed
// from elsewhere must not lead a sysfs path out of /sys/class/net either.
bool IfaceNameUsableInPath(const char* name) {
  return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0 && std::strlen(name) < IFNAMSIZ;
}

// Reads a small sysfs attribute of an interface; trailing line ends removed.
bool SysfsAttrRead(const char* name, const char* attr, char* out, size_t size) {
  out[0] = '\0';
  if (!IfaceNameUsableInPath(name) || size < 2) {
    return false;
  }
  char path[128];
  std::snprintf(path, sizeof path, "/sys/class/net/%s/%s", name, attr);
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return false;
  }
  ssize_t n;
  do {
    n = ::read(fd, out, size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) {
    out[0] = '\0';
    return false;
  }
  size_t len = static_cast<size_t>(n);
  while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\r')) {
    --len;
  }
  out[len] = '\0';
  return true;
}

// Where a name carries an address label ("eth0:1"), the interface is the part
// before the colon.
void LinkNameOf(const char* name, char* out, size_t size) {
  TextCopy(out, size, name);
  if (if_nametoindex(out) == 0) {
    if (char* colon = std::strchr(out, ':')) {
      *colon = '\0';
    }
  }
}

bool NameSeenBefore(const ifaddrs* list, const ifaddrs* node) {
  for (const ifaddrs* p = list; p != node; p = p->ifa_next) {
    if (p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_PACKET && p->ifa_name != nullptr &&
        std::strcmp(p->ifa_name, node->ifa_name) == 0) {
      return true;
    }
  }
  return false;
}

int IfaceListGetImpl(SysNetIfaceEntry* entries, uint32_t capacity, uint32_t* count, uint32_t* total) {
  *count = 0;
  *total = 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return errno;
  }
  // Every interface has one link entry (AF_PACKET); addresses follow in the
  // system's order, the primary one first.
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr || p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET ||
        NameSeenBefore(list, p)) {
      continue;
    }
    ++*total;
    if (*count < capacity) {
      SysNetIfaceEntry* e = &entries[*count];
      std::memset(e, 0, sizeof *e);
      TextCopy(e->Name, sizeof e->Name, p->ifa_name);
      e->IsLoopback = (p->ifa_flags & IFF_LOOPBACK) != 0 ? 1 : 0;
      ++*count;
    }
  }
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr || p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    char link[IFNAMSIZ + 8];
    LinkNameOf(p->ifa_name, link, sizeof link);
    for (uint32_t i = 0; i < *count; ++i) {
      SysNetIfaceEntry* e = &entries[i];
      if (e->HasIpv4 == 0 && std::strcmp(e->Name, link) == 0) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
        std::memcpy(e->Ipv4, &sin->sin_addr.s_addr, 4);
        e->HasIpv4 = 1;
        break;
      }
    }
  }
  ::freeifaddrs(list);
  return 0;
}

struct ArpTypeKind {
  const char* Type;
  const char* Kind;
};

// Interfaces without a driver name of their own are described by their link type.
constexpr std::array<ArpTypeKind, 10> kArpTypeKinds{{
    {"1", "ethernet"},
    {"512", "ppp"},
    {"768", "ipip"},
    {"769", "ip6ip6"},
    {"772", "loopback"},
    {"776", "sit"},
    {"778", "gre"},
    {"801", "wireless"},
    {"823", "ip6gre"},
    {"65534", "none"},
}};

void IfaceDescriptionGetImpl(const char* name, uint8_t isLoopback, char* out, size_t size) {
  if (isLoopback != 0) {
    TextCopy(out, size, "loopback");
    return;
  }
  if (IfaceNameUsableInPath(name)) {
    // The driver as the kernel reports it ("veth", "bridge", "e1000e").
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      ethtool_drvinfo info{};
      info.cmd = ETHTOOL_GDRVINFO;
      ifreq ifr{};
      TextCopy(ifr.ifr_name, sizeof ifr.ifr_name, name);
      ifr.ifr_data = reinterpret_cast<char*>(&info);
      const int r = ::ioctl(fd, SIOCETHTOOL, &ifr);
      ::close(fd);
      info.driver[sizeof info.driver - 1] = '\0';
      if (r == 0 && info.driver[0] != '\0') {
        TextCopy(out, size, info.driver);
        return;
      }
    }
    char path[128];
    char target[256];
    std::snprintf(path, sizeof path, "/sys/class/net/%s/device/driver", name);
    const ssize_t n = ::readlink(path, target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      const char* slash = std::strrchr(target, '/');
      TextCopy(out, size, slash != nullptr ? slash + 1 : target);
      return;
    }
    char type[16];
    if (SysfsAttrRead(name, "type", type, sizeof type)) {
      for (const ArpTypeKind& k : kArpTypeKinds) {
        if (std::strcmp(k.Type, type) == 0) {
          TextCopy(out, size, k.Kind);
          return;
        }
      }
    }
  }
  TextCopy(out, size, "unknown");
}

void IfaceAliasGetImpl(const char* name, char* out, size_t size) {
  if (size == 0) {
    return;
  }
  if (!SysfsAttrRead(name, "ifalias", out, size)) {
    out[0] = '\0';
  }
}

int MonitorProbeImpl() {
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return errno;
  }
  ::close(fd);
  return 0;
}

int MonitorSocketOpenImpl(int* fd) {
  // Protocol 0: nothing is queued before the filter is in place.
  *fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return *fd < 0 ? errno : 0;
}

int MonitorBindImpl(int fd, const uint8_t* addr4, int* ifIndex, uint8_t* isLoopback) {
  *ifIndex = 0;
  *isLoopback = 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return errno;
  }
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr || p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    if (std::memcmp(&sin->sin_addr.s_addr, addr4, 4) != 0) {
      continue;
    }
    char link[IFNAMSIZ + 8];
    LinkNameOf(p->ifa_name, link, sizeof link);
    *ifIndex = static_cast<int>(if_nametoindex(link));
    *isLoopback = (p->ifa_flags & IFF_LOOPBACK) != 0 ? 1 : 0;
    break;
  }
  ::freeifaddrs(list);
  if (*ifIndex == 0) {
    return EADDRNOTAVAIL;
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = 0;
  sll.sll_ifindex = *ifIndex;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sll), sizeof sll) != 0) {
    return errno;
  }
  return 0;
}

constexpr uint32_t kFilterKeepAll = 0xFFFFFFFFu;

// Room for what arrives while the read pass sleeps after an idle cycle (100 ms)
// or serves its client: a socket's default holds only a few hundred small
// datagrams. The kernel doubles the figure for its own bookkeeping.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// Best effort: beyond the system's limit only with the right to override it,
// else as much as the limit allows.
void ReceiveBufferEnlarge(int fd) {
  const int bytes = kReceiveBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

// The classic BPF program of a monitor. The data of a SOCK_DGRAM packet socket
// starts at the IPv4 header. It keeps IPv4 datagrams whose source or
// destination is the address; on loopback, where every datagram passes twice
// (sent, then received), only the received copy; with ports, not the TCP
// segments to or from any of them (the server's own connections, which the
// reader would drop anyway: here they never wake it).
// At most: 2 + 9 before the ports, 3 + 2 loads and a comparison per port on
// each side, 2 returns. Every jump ends within 255 instructions.
constexpr size_t kProgramMax = 18 + 2 * kSysSockRawIgnoredPortsMax;
static_assert(kProgramMax < 255 && kProgramMax <= BPF_MAXINSNS, "within classic BPF's jumps and length");

struct MonitorProgram {
  std::array<sock_filter, kProgramMax> Code;
  unsigned short Len;
};

class ProgramBuilder {
 public:
  explicit ProgramBuilder(MonitorProgram* p) : p_(p) { p_->Len = 0; }
  void Stmt(uint16_t code, uint32_t k) { p_->Code[p_->Len++] = BPF_STMT(code, k); }
  // A comparison whose "true" and "false" ends are given as labels.
  void JumpEq(uint32_t k, int jt, int jf) {
    fixups_[nFixups_++] = {p_->Len, jt, jf};
    p_->Code[p_->Len++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 0);
  }
  void Label(int label) { labels_[label] = p_->Len; }
  void Resolve() {
    for (size_t i = 0; i < nFixups_; ++i) {
      const Fixup& f = fixups_[i];
      p_->Code[f.At].jt = Offset(f.At, f.Jt);
      p_->Code[f.At].jf = Offset(f.At, f.Jf);
    }
  }
  static constexpr int kNext = -1;  // fall through

 private:
  struct Fixup {
    uint16_t At;
    int Jt, Jf;
  };
  uint8_t Offset(uint16_t at, int label) const {
    return label == kNext ? 0 : static_cast<uint8_t>(labels_[label] - at - 1);
  }
  MonitorProgram* p_;
  std::array<Fixup, kProgramMax> fixups_{};
  size_t nFixups_ = 0;
  std::array<uint16_t, 4> labels_{};
};

// The TCP port at offset (0: source, 2: destination) is one of the ports:
// dropped; else on to what follows (the last comparison's "false" end).
void PortsCompare(ProgramBuilder* b, uint32_t offset, const uint16_t* ports, uint32_t count, int drop, int other) {
  b->Stmt(BPF_LD | BPF_H | BPF_IND, offset);
  for (uint32_t i = 0; i < count; ++i) {
    b->JumpEq(ports[i], drop, i + 1 == count ? other : ProgramBuilder::kNext);
  }
}

// ports: count non-zero ports, at most kSysSockRawIgnoredPortsMax.
void MonitorProgramBuild(MonitorProgram* p, uint32_t addrHost, bool dropOutgoing, const uint16_t* ports,
                         uint32_t count) {
  enum { kKeep, kDrop, kAddrOk };
  constexpr int kNext = ProgramBuilder::kNext;
  ProgramBuilder b(p);
  if (dropOutgoing) {
    b.Stmt(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE));
    b.JumpEq(PACKET_OUTGOING, kDrop, kNext);
  }
  b.Stmt(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL));
  b.JumpEq(ETH_P_IP, kNext, kDrop);
  b.Stmt(BPF_LD | BPF_B | BPF_ABS, 0);
  b.Stmt(BPF_ALU | BPF_AND | BPF_K, 0xF0);
  b.JumpEq(0x40, kNext, kDrop);
  b.Stmt(BPF_LD | BPF_W | BPF_ABS, 12);  // source address
  b.JumpEq(addrHost, kAddrOk, kNext);
  b.Stmt(BPF_LD | BPF_W | BPF_ABS, 16);  // destination address
  b.JumpEq(addrHost, kAddrOk, kDrop);
  b.Label(kAddrOk);
  if (count != 0) {
    b.Stmt(BPF_LD | BPF_B | BPF_ABS, 9);  // protocol
    b.JumpEq(IPPROTO_TCP, kNext, kKeep);
    b.Stmt(BPF_LDX | BPF_B | BPF_MSH, 0);  // X = IPv4 header length
    PortsCompare(&b, 0, ports, count, kDrop, kNext);
    PortsCompare(&b, 2, ports, count, kDrop, kKeep);
  }
  b.Label(kKeep);
  b.Stmt(BPF_RET | BPF_K, kFilterKeepAll);
  b.Label(kDrop);
  b.Stmt(BPF_RET | BPF_K, 0);
  b.Resolve();
}

int MonitorStartImpl(int fd, int ifIndex, const uint8_t* addr4, uint8_t dropOutgoing, const uint16_t* ignoredTcpPorts,
                     uint32_t ignoredCount) {
  if (ignoredCount > kSysSockRawIgnoredPortsMax) {
    return EINVAL;
  }
  // Port 0 stands for none: no segment is left out for it.
  std::array<uint16_t, kSysSockRawIgnoredPortsMax> ports{};
  uint32_t portCount = 0;
  for (uint32_t i = 0; i < ignoredCount; ++i) {
    if (ignoredTcpPorts[i] != 0) ports[portCount++] = ignoredTcpPorts[i];
  }
  uint32_t addrHost = 0;
  std::memcpy(&addrHost, addr4, 4);
  MonitorProgram program{};
  MonitorProgramBuild(&program, ntohl(addrHost), dropOutgoing != 0, ports.data(), portCount);
  sock_fprog prog{};
  prog.len = program.Len;
  prog.filter = program.Code.data();
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    return errno;
  }
  ReceiveBufferEnlarge(fd);
  // Each datagram carries the kernel's reception time: the analyser reads when
  // it crossed the interface, not when the server came round to it.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return errno;
  }
  // Datagrams are taken from shared memory where the system grants a ring.
  PosixSockRawRingSetUp(fd);
  // Every protocol: only such a tap is also handed what the interface sends.
  // The filter keeps IPv4.
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ifIndex;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sll), sizeof sll) != 0) {
    return errno;
  }
  return 0;
}

int CloseImpl(int fd) {
  SysSockRawRingRelease(fd);
  // No retry: after EINTR the descriptor is already gone on Linux.
  return ::close(fd) != 0 ? errno : 0;
}

constexpr SysSockRawServices kDefaultServices{
    &IfaceListGetImpl, &IfaceDescriptionGetImpl, &IfaceAliasGetImpl, &MonitorProbeImpl,
    &MonitorSocketOpenImpl, &MonitorBindImpl, &MonitorStartImpl, &CloseImpl,
};

}  // namespace

constinit const SysSockRawServices kSysSockRawSvcDefault = kDefaultServices;
constinit SysSockRawServices gSysSockRawSvc = kDefaultServices;

bool SysSockRawErrorIsNoRight(int err) { return err == EPERM || err == EACCES; }

const char* SysCaptureRightName() { return "CAP_NET_RAW"; }
