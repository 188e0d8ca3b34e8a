// PcapPort.cpp -- loads the capture library, lists its interfaces and runs one capture port.
#include "media/capture/PcapPort.h"

#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/BufferDump.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "platform/sys/SysSockRaw.h"

namespace {

constexpr const char* kLogModule = "ORBAOsCommPcap";

// The table must match the library's own declarations exactly.
static_assert(std::is_same_v<decltype(&pcap_findalldevs), decltype(SysPcapApi::findalldevs)>);
static_assert(std::is_same_v<decltype(&pcap_freealldevs), decltype(SysPcapApi::freealldevs)>);
static_assert(std::is_same_v<decltype(&pcap_lib_version), decltype(SysPcapApi::lib_version)>);
static_assert(std::is_same_v<decltype(&pcap_create), decltype(SysPcapApi::create)>);
static_assert(std::is_same_v<decltype(&pcap_set_snaplen), decltype(SysPcapApi::set_snaplen)>);
static_assert(std::is_same_v<decltype(&pcap_set_promisc), decltype(SysPcapApi::set_promisc)>);
static_assert(std::is_same_v<decltype(&pcap_set_timeout), decltype(SysPcapApi::set_timeout)>);
static_assert(std::is_same_v<decltype(&pcap_set_immediate_mode),
                             decltype(SysPcapApi::set_immediate_mode)>);
static_assert(std::is_same_v<decltype(&pcap_activate), decltype(SysPcapApi::activate)>);
static_assert(std::is_same_v<decltype(&pcap_set_buffer_size), decltype(SysPcapApi::set_buffer_size)>);
static_assert(std::is_same_v<decltype(&pcap_setnonblock), decltype(SysPcapApi::setnonblock)>);
static_assert(std::is_same_v<decltype(&pcap_lookupnet), decltype(SysPcapApi::lookupnet)>);
static_assert(std::is_same_v<decltype(&pcap_compile), decltype(SysPcapApi::compile)>);
static_assert(std::is_same_v<decltype(&pcap_setfilter), decltype(SysPcapApi::setfilter)>);
static_assert(std::is_same_v<decltype(&pcap_freecode), decltype(SysPcapApi::freecode)>);
static_assert(std::is_same_v<decltype(&pcap_geterr), decltype(SysPcapApi::geterr)>);
static_assert(std::is_same_v<decltype(&pcap_statustostr), decltype(SysPcapApi::statustostr)>);
static_assert(std::is_same_v<decltype(&pcap_next_ex), decltype(SysPcapApi::next_ex)>);
static_assert(std::is_same_v<decltype(&pcap_stats), decltype(SysPcapApi::stats)>);
static_assert(std::is_same_v<decltype(&pcap_close), decltype(SysPcapApi::close)>);
static_assert(std::is_same_v<decltype(&pcap_datalink), decltype(SysPcapApi::datalink)>);

constexpr size_t kErrBufSize = 256;
static_assert(kErrBufSize >= PCAP_ERRBUF_SIZE, "the library writes up to PCAP_ERRBUF_SIZE bytes");
constexpr uint32_t kHeaderDumpLength = 14;  // an Ethernet header
constexpr uint32_t kDumpWidth = 110;
constexpr char kNpfPrefix[] = "\\Device\\NPF_";
constexpr size_t kVersionTextSize = 64;

// The bound functions, as the calls below name them.
constinit SysPcapApi& gApi = gORBAOsCommPcapSvc.Api;

// A packet is handed over as it arrives, not when a ring block times out: the
// analyser reads when it crossed the wire, and a quiet interface must not hold
// back its one packet. Where the library captures into a ring of blocks, this
// trades it for a ring of whole frames, which the larger buffer makes up for.
constexpr bool kImmediateMode = true;

}  // namespace

// ---- Library loading -------------------------------------------------------

// Process-wide library state. Written on the server thread at start-up, before
// any client thread exists; read-only afterwards.
constinit const ORBAOsCommPcapLibrary kORBAOsCommPcapSvcDefault{};
constinit ORBAOsCommPcapLibrary gORBAOsCommPcapSvc{};

namespace {

// A failed step of the load, with the system's error where there is one and
// the loader's own text where there is none.
[[nodiscard]] StatusCode LoadFail(const char* fn, const char* call, const char* name, int err, const char* why) {
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, fn, err, "%s(\"%s\")", call, name);
  } else {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: %s(\"%s\") failed; %s", fn, call, name, why);
  }
  return ORBA_ST_OS_ERROR;
}

}  // namespace

StatusCode ORBAOsCommPcapLibraryLoad() {
  constexpr const char* kFn = "ORBAOsCommPcapLibraryLoad()";
  gORBAOsCommPcapSvc.LoadAttempted = true;
  gORBAOsCommPcapSvc.Available = false;

  char name[128];
  char why[kErrBufSize];
  int err = 0;
  SysPcapApi api{};
  switch (SysPcapLibraryOpen(&api, name, sizeof name, why, sizeof why, &err)) {
    case kSysPcapLoaded:
      break;
    case kSysPcapNotFound:
      ORBA_LOG(ORBA_LOG_INFO, "%s: Pcap not available", kFn);
      return ORBA_ST_NOT_AVAILABLE;
    case kSysPcapLoadFailed:
      return LoadFail(kFn, "LoadLibrary", name, err, why);
    case kSysPcapSymbolMissing:
      return LoadFail(kFn, "GetProcAddress", name, err, why);
  }
  // Where the capture library came with a packet driver, an old driver is not used.
  char packetVersion[kVersionTextSize];
  char driverVersion[kVersionTextSize];
  const bool hasPacketDriver =
      SysPcapPacketVersionGet(packetVersion, sizeof packetVersion, driverVersion, sizeof driverVersion);
  if (hasPacketDriver && ORBAOsCommPcapPacketVersionApplies(api.lib_version())) {
    ORBAOsCommPcapPacketVersion v{};
    ORBAOsCommPcapPacketVersionRead(packetVersion, &v);
    if (ORBAOsCommPcapPacketVersionIsTooOld(&v)) {
      ORBA_LOG(ORBA_LOG_ERROR, "Version %u.%u.%u.%u is too old; WinPcap will not be used", v.Part[0], v.Part[1],
               v.Part[2], v.Part[3]);
      return ORBA_ST_NOT_AVAILABLE;
    }
  }
  gApi = api;
  ORBA_LOG(ORBA_LOG_SUCC, "%s: Using %s \"%s\",", kFn, SysPcapLibraryLabel(name), gApi.lib_version());
  if (hasPacketDriver) {
    ORBA_LOG(ORBA_LOG_SUCC, "%s:     Packet.dll \"%s\", Driver \"%s\"", kFn, packetVersion, driverVersion);
  }
  ORBA_LOG(ORBA_LOG_SUCC, "%s: Compiled for pcap file format version %u.%u", kFn,
           static_cast<unsigned>(PCAP_VERSION_MAJOR), static_cast<unsigned>(PCAP_VERSION_MINOR));
  gORBAOsCommPcapSvc.Available = true;
  return ORBA_ST_OK;
}

void ORBAOsCommPcapPacketVersionRead(const char* text, ORBAOsCommPcapPacketVersion* version) {
  *version = ORBAOsCommPcapPacketVersion{};
  const char* p = text != nullptr ? text : "";
  for (uint32_t& part : version->Part) {
    while (*p == '.' || *p == ',' || *p == ' ' || *p == '\t') {
      ++p;
    }
    if (*p < '0' || *p > '9') {
      return;  // a sign, a letter or the end: no further number
    }
    int32_t value = 0;
    if (ORBAOsStringLongConv(&value, &p, 10) != ORBA_ST_OK) {
      return;
    }
    part = static_cast<uint32_t>(value);
  }
}

bool ORBAOsCommPcapPacketVersionApplies(const char* libraryVersion) {
  constexpr char kNumberedLibrary[] = "WinPcap";
  return libraryVersion != nullptr && std::strncmp(libraryVersion, kNumberedLibrary, sizeof kNumberedLibrary - 1) == 0;
}

bool ORBAOsCommPcapPacketVersionIsTooOld(const ORBAOsCommPcapPacketVersion* version) {
  const uint32_t* v = version->Part;
  return v[0] < 3 || (v[0] == 3 && v[1] < 1) || (v[0] == 3 && v[1] == 1 && v[2] == 0 && v[3] <= 26);
}

bool ORBAOsCommPcapIsAvailable() {
  if (!gORBAOsCommPcapSvc.LoadAttempted) {
    (void)ORBAOsCommPcapLibraryLoad();
  }
  return gORBAOsCommPcapSvc.Available;
}

const SysPcapApi* ORBAOsCommPcapApiGet() { return &gApi; }

// ---- Interface list --------------------------------------------------------

namespace {

// FriendlyName from the GUID in a Windows device name, or else from the
// system's alias of the interface. A failure leaves it empty.
void FriendlyNameFill(ORBAOsCommNetIface* record) {
  StrBufN<kORBANetIfaceAliasMax> alias;
  const char* p = record->Name;
  if (std::strncmp(p, kNpfPrefix, sizeof kNpfPrefix - 1) == 0) {
    p += sizeof kNpfPrefix - 1;
  }
  StatusCode st = ORBA_ST_NOT_AVAILABLE;
  if (*p == '{') {
    ++p;
    ORBAOsGuid guid{};
    if (ORBAOsCommGuidTextRead(&p, &guid) && *p == '}') {
      st = ORBAOsCommIpNetInterfaceWin32FriendlyNameGet(&alias.Buf, &guid);
    }
  } else {
    st = ORBAOsCommIpNetInterfaceAliasGet(&alias.Buf, record->Name);
  }
  if (st == ORBA_ST_OK) {
    (void)ORBAOsStrlcpy(record->FriendlyName, alias.c_str(), sizeof record->FriendlyName);
  }
}

}  // namespace

StatusCode ORBAOsCommPcapNetInterfacesGet(uint32_t* count, ORBAOsCommNetIface* records) {
  constexpr const char* kFn = "ORBAOsCommPcapNetInterfacesGet()";
  const uint32_t capacity = *count;
  *count = 0;
  if (!ORBAOsCommPcapIsAvailable()) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Pcap not available", kFn);
    return ORBA_ST_NOT_AVAILABLE;
  }
  char errbuf[kErrBufSize];
  errbuf[0] = '\0';
  pcap_if_t* devices = nullptr;
  if (gApi.findalldevs(&devices, errbuf) != 0) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: pcap_findalldevs() failed; \"%s\"", kFn, errbuf);
    return ORBA_ST_OS_ERROR;
  }

  uint32_t filled = 0;
  ORBAOsCommIpNetIfaceAddrs addrs;
  for (const pcap_if_t* d = devices; d != nullptr && filled < capacity; d = d->next) {
    // Other link types (the "any" device's cooked headers, netfilter, D-Bus,
    // Bluetooth monitors) would reach the analyser as if they were Ethernet.
    int linkType = -1;
    if (d->name == nullptr || gSysPcapSvc.IfaceLinkTypeGet(d->name, &linkType) != 0 || linkType != DLT_EN10MB) {
      continue;
    }
    ORBAOsCommNetIface* r = &records[filled++];
    std::memset(r, 0, sizeof *r);
    (void)ORBAOsStrlcpy(r->Name, d->name, sizeof r->Name);
    (void)ORBAOsStrlcpy(r->Description, d->description != nullptr ? d->description : "",
                        sizeof r->Description);

    ORBAOsCommIpNetIfaceAddrsReset(&addrs);
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (a->addr == nullptr) {
        continue;
      }
      SysNetAddr address;
      SysPcapSockaddrDecode(a->addr, &address);
      (void)ORBAOsCommIpNetIfaceAddrAdd(&addrs, r, &address);
    }
    ORBAOsCommIpNetIfaceAddrsFinish(&addrs, r);
    FriendlyNameFill(r);
  }
  gApi.freealldevs(devices);
  *count = filled;
  return ORBA_ST_OK;
}

// ---- Capture port ----------------------------------------------------------

void ORBAOsCommPcapInit(PcapPort* port) {
  port->Shared.Class = ORBAOsCommPortClass_Pcap;
  // A constant text serves as the record's own copy: ports are built anew at
  // every open, and a heap copy would be lost with each of them.
  port->Shared.ClassName = "ORBAOsCommPcap";
  port->TimeoutMs = kORBAOsCommPcapTimeoutMs;
  port->BpfString[0] = '\0';
  port->pPcap = nullptr;
  port->pBpfProgram = nullptr;
  port->WaitHandle = kSysWaitNoHandle;
  port->RecvWaitMs = port->TimeoutMs;
  port->Why[0] = '\0';
}

StatusCode ORBAOsCommPcapBpfStringSet(PcapPort* port, const char* text) {
  const size_t len = ORBAOsStrlcpy(port->BpfString, text, sizeof port->BpfString);
  if (len >= sizeof port->BpfString) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: BpfString too long", "ORBAOsCommPcapBpfStringSet()");
    return ORBA_ST_TOO_LONG;
  }
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommPcapBpfSet(pcap* handle, const char* device, const char* text,
                                bpf_program** program) {
  constexpr const char* kFn = "ORBAOsCommPcapBpfSet()";
  char errbuf[kErrBufSize];
  errbuf[0] = '\0';
  bpf_u_int32 net = 0;
  bpf_u_int32 mask = 0;
  if (gApi.lookupnet(device, &net, &mask, errbuf) != 0) {
    // An interface without an IPv4 address (a monitoring port, an IPv6-only
    // link) has no netmask; the filter is still wanted there. Only primitives
    // that need the netmask (ip broadcast) then fail to compile.
    ORBA_LOG(ORBA_LOG_WARNING, "%s: pcap_lookupnet(\"%s\") failed; \"%s\"", kFn, device, errbuf);
    mask = PCAP_NETMASK_UNKNOWN;
  }
  auto* prog = static_cast<bpf_program*>(std::calloc(1, sizeof(bpf_program)));
  if (prog == nullptr) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: ORBAOS_CALLOC() returned NULL", kFn);
    return ORBA_ST_NO_MEMORY;
  }
  // The filter came from the network, and the library's complaint may quote it.
  StrBufN<ORBAStrBufEscapedSize(kORBAOsCommPcapBpfStringSize)> shownText;
  StrBufN<ORBAStrBufEscapedSize(kErrBufSize)> shownError;
  if (gApi.compile(handle, prog, text, 1, mask) != 0) {
    std::free(prog);
    *program = nullptr;
    ORBA_LOG(ORBA_LOG_ERROR, "%s: pcap_compile(\"%s\") failed; \"%s\"", kFn,
             ORBAStrBufEscapedCStr(&shownText.Buf, text), ORBAStrBufEscapedCStr(&shownError.Buf, gApi.geterr(handle)));
    return ORBA_ST_SYNTAX;
  }
  if (gApi.setfilter(handle, prog) != 0) {
    gApi.freecode(prog);
    std::free(prog);
    *program = nullptr;
    ORBA_LOG(ORBA_LOG_ERROR, "%s: pcap_setfilter(\"%s\") failed; \"%s\"", kFn,
             ORBAStrBufEscapedCStr(&shownText.Buf, text), ORBAStrBufEscapedCStr(&shownError.Buf, gApi.geterr(handle)));
    return ORBA_ST_INVALID;
  }
  *program = prog;
  return ORBA_ST_OK;
}

namespace {

// The text libpcap's own one-call open reports for a failed activation.
void ActivateErrorText(pcap_t* p, int status, const char* device, char* out, size_t size) {
  const char* detail = gApi.geterr(p);
  const bool hasDetail = detail != nullptr && detail[0] != '\0';
  if (status == PCAP_ERROR) {
    std::snprintf(out, size, "%s: %s", device, hasDetail ? detail : gApi.statustostr(status));
  } else if (hasDetail && (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
                           status == PCAP_ERROR_PROMISC_PERM_DENIED)) {
    std::snprintf(out, size, "%s: %s (%s)", device, gApi.statustostr(status), detail);
  } else {
    std::snprintf(out, size, "%s: %s", device, gApi.statustostr(status));
  }
}

// What the analyser is told of a failed activation: the refusals a user can
// mend in their own words, any other in the library's.
struct ActivateWhy {
  int Status;
  const char* Format;  // %s: the device, or the right the process lacks
  bool NamesRight;
};
constexpr ActivateWhy kActivateWhys[] = {
    {PCAP_ERROR_PERM_DENIED, "capturing needs %s", true},
    {PCAP_ERROR_PROMISC_PERM_DENIED, "capturing needs %s", true},
    {PCAP_ERROR_NO_SUCH_DEVICE, "no such interface %s", false},
    {PCAP_ERROR_IFACE_NOT_UP, "the interface %s is down", false},
};

void ActivateWhyText(int status, const char* device, const char* text, char* why) {
  for (const ActivateWhy& w : kActivateWhys) {
    if (w.Status == status) {
      std::snprintf(why, kORBAOsCommPcapWhySize, w.Format, w.NamesRight ? SysCaptureRightName() : device);
      return;
    }
  }
  (void)ORBAOsStrlcpy(why, text, kORBAOsCommPcapWhySize);
}

// Opens the device for capture. The read waits are bounded by Recv itself: with
// the block ring of current kernels the library's own time-out only fires once
// a packet has arrived, so an idle interface would block a read for ever.
pcap_t* DeviceOpen(const char* device, uint32_t timeoutMs, char* errbuf, char* why) {
  pcap_t* p = gApi.create(device, errbuf);
  if (p == nullptr) {
    (void)ORBAOsStrlcpy(why, errbuf, kORBAOsCommPcapWhySize);
    return nullptr;
  }
  (void)gApi.set_snaplen(p, kSysPcapSnapLen);
  (void)gApi.set_promisc(p, 1);
  (void)gApi.set_timeout(p, static_cast<int>(timeoutMs));
  // A library without these calls hands packets over as it was built to.
  if (kImmediateMode && gApi.set_immediate_mode != nullptr) {
    (void)gApi.set_immediate_mode(p, 1);
  }
  if (kImmediateMode && gApi.set_buffer_size != nullptr) {
    (void)gApi.set_buffer_size(p, kSysPcapBufferBytes);
  }
  const int status = gApi.activate(p);
  if (status < 0) {
    ActivateErrorText(p, status, device, errbuf, kErrBufSize);
    ActivateWhyText(status, device, errbuf, why);
    gApi.close(p);
    return nullptr;
  }
  if (gApi.setnonblock(p, 1, errbuf) != 0) {
    (void)ORBAOsStrlcpy(why, errbuf, kORBAOsCommPcapWhySize);
    gApi.close(p);
    return nullptr;
  }
  return p;
}

// The compiler's own words: newer libraries put the same lead before each.
const char* CompilerWords(const char* text) {
  constexpr char kLead[] = "can't parse filter expression: ";
  if (text == nullptr) return "";
  return std::strncmp(text, kLead, sizeof kLead - 1) == 0 ? text + sizeof kLead - 1 : text;
}

void ProgramRelease(bpf_program** program) {
  if (*program != nullptr) {
    gApi.freecode(*program);
    std::free(*program);
    *program = nullptr;
  }
}

}  // namespace

StatusCode ORBAOsCommPcapStart(PcapPort* port, const char* device) {
  constexpr const char* kFn = "ORBAOsCommPcapStart()";
  char errbuf[kErrBufSize];
  errbuf[0] = '\0';
  port->Why[0] = '\0';
  pcap_t* p = DeviceOpen(device, port->TimeoutMs, errbuf, port->Why);
  const int linkType = p != nullptr ? gApi.datalink(p) : DLT_EN10MB;
  if (linkType != DLT_EN10MB) {
    std::snprintf(errbuf, sizeof errbuf, "%s: link type %d is not Ethernet", device, linkType);
    std::snprintf(port->Why, sizeof port->Why, "%s is not an Ethernet interface", device);
    gApi.close(p);
    p = nullptr;
  }
  if (p == nullptr) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: pcap_open_live(\"%s\") failed; \"%s\"", kFn, device, errbuf);
    return ORBA_ST_OS_ERROR;
  }
  bpf_program* program = nullptr;
  if (port->BpfString[0] != '\0') {
    // A filter that cannot be installed has been reported; the caller decides
    // on the capture without it, told why in Why.
    if (ORBAOsCommPcapBpfSet(p, device, port->BpfString, &program) != ORBA_ST_OK) {
      (void)ORBAOsStrlcpy(port->Why, CompilerWords(gApi.geterr(p)), sizeof port->Why);
    }
  }
  if (port->pPcap != nullptr) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: pCommSpecObj->PcapPort.pPcap!=NULL", kFn);
    // The first handle stays; the second would otherwise be lost open.
    ProgramRelease(&program);
    gApi.close(p);
  } else {
    port->pPcap = p;
    port->pBpfProgram = program;
    port->WaitHandle = gApi.wait_handle(p);
  }
  ORBA_LOG(ORBA_LOG_SUCC, "%s: Pcap device \"%s\" opened and configured (timeout = %ums)", kFn,
           device, port->TimeoutMs);
  return ORBA_ST_OK;
}

namespace {

// The receive of Recv and RecvBytes: the packet goes into words or, without
// the detour through character words, into bytes.
StatusCode RecvImpl(PcapPort* port, uint32_t* words, uint8_t* bytes, uint32_t* length, ORBATimComb* stamp,
                    uint32_t capacity) {
  constexpr const char* kFn = "ORBAOsCommPcapRecv()";
  if (port->pPcap == nullptr) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: pCommSpecObj->PcapPort.pPcap = NULL", kFn);
    return ORBA_ST_OS_ERROR;
  }
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int r = gApi.next_ex(port->pPcap, &header, &data);
  if (r == 0 && port->WaitHandle != kSysWaitNoHandle && port->RecvWaitMs > 0) {
    // Nothing ready: wait for the handle, at most the read time-out, then
    // look once more.
    if (SysPcapReadableWait(port->WaitHandle, port->RecvWaitMs) != 0) {
      r = gApi.next_ex(port->pPcap, &header, &data);
    }
  }
  if (r == 0) {
    *length = 0;
    return ORBA_ST_NOTHING;
  }
  if (r < 0) {
    // The connection ends on this (an interface that went away): say why.
    ORBA_LOG(ORBA_LOG_ERROR, "%s: pcap_next_ex() failed; \"%s\"", kFn, gApi.geterr(port->pPcap));
    (void)ORBAOsStrlcpy(port->Why, gApi.geterr(port->pPcap), sizeof port->Why);
    return ORBA_ST_OS_ERROR;
  }

  ORBATimComb t = ORBATimCombGet(0);
  t.Rtc.Sec = static_cast<int64_t>(header->ts.tv_sec);
  t.Rtc.MSec = static_cast<uint32_t>(header->ts.tv_usec / 1000) & 0x3FF;
  t.Rtc.USec = static_cast<uint32_t>(header->ts.tv_usec);

  uint32_t len = header->caplen;
  if (len > capacity) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: Packet length %u limited to %u", kFn, len, capacity);
    if (len < kHeaderDumpLength) {
      ORBADiagBufferBeginCat(2, nullptr, kLogModule, __LINE__, kDumpWidth, kFn, "  Packet:", data,
                             len, 0);
    } else {
      ORBADiagBufferBeginCat(2, nullptr, kLogModule, __LINE__, kDumpWidth, kFn, "  Hdr:", data,
                             kHeaderDumpLength, 0);
      if (len > kHeaderDumpLength) {
        ORBADiagBufferBeginCat(2, nullptr, kLogModule, __LINE__, kDumpWidth, kFn, "  Pay:",
                               data + kHeaderDumpLength, len - kHeaderDumpLength, 0);
      }
    }
    len = capacity;
  }
  if (bytes != nullptr) {
    if (len > 0) {  // an empty packet may come without any data pointer
      std::memcpy(bytes, data, len);
    }
  } else {
    for (uint32_t i = 0; i < len; ++i) {
      words[i] = data[i];
    }
  }
  *length = len;
  *stamp = t;
  return ORBA_ST_OK;
}

}  // namespace

StatusCode ORBAOsCommPcapRecv(PcapPort* port, uint32_t* words, uint32_t* length, ORBATimComb* stamp,
                              uint32_t capacity) {
  return RecvImpl(port, words, nullptr, length, stamp, capacity);
}

StatusCode ORBAOsCommPcapRecvBytes(PcapPort* port, uint8_t* bytes, uint32_t* length, ORBATimComb* stamp,
                                   uint32_t capacity) {
  return RecvImpl(port, nullptr, bytes, length, stamp, capacity);
}

StatusCode ORBAOsCommPcapStatsGet(PcapPort* port, ORBAOsCommPcapStats* stats) {
  *stats = ORBAOsCommPcapStats{};
  if (port->pPcap == nullptr) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: pPcap==NULL", "ORBAOsCommPcapStatsGet()");
    return ORBA_ST_BAD_HANDLE;
  }
  pcap_stat s{};
  if (gApi.stats(port->pPcap, &s) != 0) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: pcap_stats() failed; \"%s\"", "ORBAOsCommPcapStatsGet()",
             gApi.geterr(port->pPcap));
    return ORBA_ST_OS_ERROR;
  }
  stats->Received = s.ps_recv;
  stats->DroppedKernel = s.ps_drop;
  stats->DroppedInterface = s.ps_ifdrop;
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommPcapShutdown(PcapPort* port) {
  if (port->pPcap == nullptr) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: pPcap==NULL", "ORBAOsCommPcapShutdown()");
    return ORBA_ST_BAD_HANDLE;
  }
  ProgramRelease(&port->pBpfProgram);
  pcap_t* p = port->pPcap;
  port->pPcap = nullptr;
  port->WaitHandle = kSysWaitNoHandle;
  gApi.close(p);
  return ORBA_ST_OK;
}

StatusCode ORBAOsCommPcapDestruct(PcapPort* port) {
  if (port->Shared.Class != ORBAOsCommPortClass_Pcap) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Shared.Class!=ORBAOsCommPortClass_Pcap", "ORBAOsCommPcapDestruct()");
    return ORBA_ST_WRONG_CLASS;
  }
  port->Shared.Class = 0;
  return ORBA_ST_OK;
}
