// RawSocketMedium.cpp -- the raw-socket source: one local IPv4 address's datagrams as data frames.
#include "media/capture/RawSocketMedium.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "media/capture/CaptureRefusal.h"
#include "media/capture/RawSocketPort.h"
#include "media/capture/NetIface.h"
#include "platform/ErrorNames.h"
#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysErrno.h"
#include "platform/sys/SysSockRaw.h"
#include "server/Source.h"

namespace {

constexpr const char* kLogModule = "TARMOServerSockRaw";

// Offsets in the data area: the zero header, then the IPv4 header.
constexpr uint32_t kIpOffset = kTARMOSockRawHeaderSize;
constexpr uint32_t kIpHeaderMin = 20;
constexpr uint32_t kTcpHeaderMin = 20;
constexpr uint32_t kIpTotalLengthOffset = kIpOffset + 2;
constexpr uint32_t kIpProtocolOffset = kIpOffset + 9;
constexpr uint32_t kDatagramCapacity = kTARMOFrameBufferSize - kTARMOSockRawHeaderSize;
static_assert(kDatagramCapacity == 65586, "a datagram of up to 65,586 bytes follows the header");
static_assert(kTARMOSockRawFrameArea == kTARMOFrameBufferSize, "each batch entry is a frame's data area");
// Datagrams one read may take and drop before it gives the connection its turn.
constexpr uint32_t kDatagramsPerRead = 256;
static_assert(kIpProtocolOffset == 23, "protocol number is byte 9 of the IPv4 header");
static_assert(kTARMOSockRawOwnPortsMax == kTARMOServerOwnPortsMax, "room for every own port");
static_assert(kTARMOSockRawOwnPortsMax <= kSysSockRawIgnoredPortsMax, "the system leaves out every own port");

enum class ProtocolChoice : uint8_t { Drop, Keep, TcpUnlessServer };

struct ProtocolRule {
  uint8_t Number;
  ProtocolChoice Choice;
};

// Protocols not in the table are dropped.
constexpr std::array<ProtocolRule, 4> kProtocolRules{{
    {1, ProtocolChoice::Keep},              // ICMP
    {2, ProtocolChoice::Keep},              // IGMP
    {6, ProtocolChoice::TcpUnlessServer},   // TCP
    {17, ProtocolChoice::Keep},             // UDP
}};

constexpr ProtocolChoice ProtocolChoiceOf(uint8_t number) {
  for (const ProtocolRule& rule : kProtocolRules) {
    if (rule.Number == number) {
      return rule.Choice;
    }
  }
  return ProtocolChoice::Drop;
}

constexpr uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool PortIn(uint16_t port, const uint16_t* ports, uint32_t count) {
  return std::find(ports, ports + count, port) != ports + count;
}

template <size_t N>
void TextFieldCopy(char (&dst)[N], const char* src) {
  const size_t n = std::min(std::strlen(src), N - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// The platform's symbolic name of an error number, for the analyser; null when it has none.
const char* ErrorNameOf(uint32_t err) {
  return kSysErrorKind == SysErrorKind::Errno ? SysErrnoName(static_cast<int>(err))
                                               : ORBAOsWin32SymbolicErrorNameGet(err);
}

// Why the monitoring socket could not be started, by the start's status.
struct StartWhy {
  StatusCode Status;
  const char* Format;  // %s: the address, then the error's name
};
constexpr std::array<StartWhy, 3> kStartWhys{{
    {ORBA_ST_SOCKET, "no monitoring socket for %s (%s)"},
    {ORBA_ST_BIND, "cannot bind to %s (%s)"},
    {ORBA_ST_OS_ERROR, "cannot monitor %s (%s)"},
}};

void StartFailReasonSet(TARMOSource* source, StatusCode st, const IpEndpoint& ep, const char* address) {
  if (st == ORBA_ST_SOCKET && SysSockRawErrorIsNoRight(static_cast<int>(ep.LastError))) {
    TARMOSourceFailReasonSet(source, "capturing needs %s", SysCaptureRightName());
    return;
  }
  const char* name = ErrorNameOf(ep.LastError);
  for (const StartWhy& w : kStartWhys) {
    if (w.Status == st) {
      TARMOSourceFailReasonSet(source, w.Format, address, name != nullptr ? name : "unknown error");
      return;
    }
  }
  TARMOSourceFailReasonSet(source, "cannot monitor %s", address);
}

}  // namespace

const TARMOMedium kTARMOSockRawMedium = {
    .Prefix = "sockraw:", .Medium = kTARMOMediumNetwork, .Format = kTARMOFormatSockRaw,
    .Parse = TARMOSockRawConfigParse, .Open = TARMOSockRawOpen, .Read = TARMOSockRawRead,
    .Close = TARMOSockRawClose, .WaitHandle = TARMOSockRawWaitHandle, .List = TARMOSockRawList};

bool TARMOSockRawFrameKeep(const uint8_t* frame, uint32_t length, const uint16_t* ownPorts, uint32_t portCount) {
  if (length < kIpOffset + kIpHeaderMin) {
    return false;
  }
  switch (ProtocolChoiceOf(frame[kIpProtocolOffset])) {
    case ProtocolChoice::Keep:
      return true;
    case ProtocolChoice::Drop:
      return false;
    case ProtocolChoice::TcpUnlessServer:
      break;
  }
  const uint32_t headerLen = 4u * (frame[kIpOffset] & 0x0Fu);
  const auto tcpLen = static_cast<uint16_t>(Be16(frame + kIpTotalLengthOffset) - headerLen);
  if (tcpLen < kTcpHeaderMin) {
    return false;
  }
  // The ports are read only where this datagram really put them: a header
  // length below the minimum or a datagram cut short would have them read
  // from the IPv4 header or from an earlier datagram's bytes.
  if (headerLen < kIpHeaderMin || length < kIpOffset + headerLen + kTcpHeaderMin) {
    return false;
  }
  const uint8_t* tcp = frame + kIpOffset + headerLen;
  return !PortIn(Be16(tcp), ownPorts, portCount) && !PortIn(Be16(tcp + 2), ownPorts, portCount);
}

namespace {

using AdapterList = std::array<ORBAOsCommNetIface, kORBANetIfaceCapacity>;

// The adapter list for the parser (every adapter: a refused monitoring socket
// is reported at open) and the listing (what may be monitored); false (logged
// with the caller's name) when it cannot be had.
bool AdaptersGet(const char* fn, AdapterList* records, uint32_t* count, bool monitorable) {
  *count = kORBANetIfaceCapacity;
  const StatusCode st = monitorable ? ORBAOsCommIpNetInterfacesGet(count, records->data())
                                    : ORBAOsCommIpNetInterfacesGetUnprobed(count, records->data());
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, fn, st, "ORBAOsCommIpNetInterfacesGet()");
    return false;
  }
  return true;
}

}  // namespace

StatusCode TARMOSockRawConfigParse(ClientSlot* slot, uint32_t length, const char** cursor) {
  constexpr const char* kFn = "TARMOSockRawConfigParse()";
  AdapterList records;
  uint32_t count = 0;
  if (!AdaptersGet(kFn, &records, &count, false)) {
    TARMOCaptureRefuse(slot, "the network interfaces cannot be listed");
    return ORBA_ST_NOT_AVAILABLE;
  }
  // The whole text must be the name, nothing before or after it.
  const char* name = *cursor;
  const size_t nameLen = length;
  for (uint32_t i = 0; i < count; ++i) {
    const ORBAOsCommNetIface& r = records[i];
    if (std::strlen(r.Name) != nameLen || std::memcmp(r.Name, name, nameLen) != 0) {
      continue;
    }
    slot->Medium = kTARMOMediumNetwork;
    slot->Format = kTARMOFormatSockRaw;
    TARMOSockRawSourceState* s = &slot->Source[0].Medium.SockRaw;
    TextFieldCopy(s->Device, r.Ipv4Addrs);
    s->OwnPortCount = 0;
    slot->SourceCount = 1;
    *cursor = name + nameLen;
    return ORBA_ST_OK;
  }
  // Only interfaces with an IPv4 address are listed.
  constexpr size_t kShownNameMax = 64;
  StrBufN<ORBAStrBufEscapedSize(kShownNameMax)> shown;
  ORBAStrBufEscapedCat(&shown.Buf, name, std::min(nameLen, kShownNameMax));
  TARMOCaptureRefuse(slot, "no interface %s with an IPv4 address", shown.c_str());
  return ORBA_ST_NOT_AVAILABLE;
}

void TARMOSockRawOpen(TARMOSource* source) {
  constexpr const char* kFn = "TARMOSockRawOpen()";
  TARMOSockRawSourceState* s = &source->Medium.SockRaw;
  StrBufN<80> text;
  uint16_t ownPorts[kTARMOServerOwnPortsMax];
  const uint32_t ownCount = TARMOServerOwnPortsGet(ownPorts);
  std::memset(&s->Endpoint, 0, sizeof s->Endpoint);
  (void)ORBAOsCommIpInit(&s->Endpoint);
  s->Endpoint.Protocol = kORBAOsCommIpProtocolRaw;
  // The text came from the adapter list; should it not convert, nothing is
  // started on the endpoint's default address instead.
  StatusCode st = ORBAOsCommIpv4InaddrConv(s->Endpoint.Addr, s->Device);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kFn, st, "ORBAOsCommIpv4InaddrConv(\"%s\")", s->Device);
    TARMOSourceFailReasonSet(source, "no IPv4 address \"%s\"", s->Device);
  } else {
    // The server's own connections are dropped below; the system may leave them out already.
    st = ORBAOsCommIpSockRawStartIgnoring(&s->Endpoint, ownPorts, ownCount);
    if (st != ORBA_ST_OK) {
      ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kFn, st, "ORBAOsCommIpSockRawStart(\"%s\")", s->Device);
      StartFailReasonSet(source, st, s->Endpoint, s->Device);
    }
  }
  if (st != ORBA_ST_OK) {
    source->Open = 0;
    source->FailTenths = ORBAOsWin32TenthsGet();
    return;
  }
  std::copy(ownPorts, ownPorts + ownCount, s->OwnPorts);
  s->OwnPortCount = ownCount;
  // The connection's one wait watches the socket; a read only takes what is there.
  s->Endpoint.TimeoutMs = 0;
  source->Open = 1;
}

StatusCode TARMOSockRawRead(ClientSlot* slot, uint32_t index) {
  TARMOSource* source = &slot->Source[index];
  TARMOSockRawSourceState* s = &source->Medium.SockRaw;
  IpEndpoint* ep = &s->Endpoint;
  const uint32_t waitMs = ep->TimeoutMs;
  StatusCode result = ORBA_ST_NOTHING;
  // What is queued is taken in one visit, many datagrams per receive call; a
  // dropped one says nothing about those behind it.
  uint32_t taken = 0;
  while (taken < kDatagramsPerRead) {
    ORBAOsCommIpDatagram d[kTARMOSockRawBatch];
    for (uint32_t i = 0; i < kTARMOSockRawBatch; ++i) {
      d[i] = ORBAOsCommIpDatagram{s->Batch[i] + kTARMOSockRawHeaderSize, kDatagramCapacity, 0, {}};
    }
    uint32_t got = 0;
    const StatusCode st = ORBAOsCommIpRecvBatch(ep, d, kTARMOSockRawBatch, &got);
    if (st == ORBA_ST_NOTHING) {
      break;
    }
    if (st != ORBA_ST_OK) {
      // The receive has logged it; the analyser is told why its capture ended.
      const char* name = ErrorNameOf(ep->LastError);
      TARMOSourceFailReasonSet(source, "the interface was lost (%s)", name != nullptr ? name : "receive failed");
      result = ORBA_ST_FAILED;
      break;
    }
    ep->TimeoutMs = 0;
    for (uint32_t i = 0; i < got; ++i) {
      uint8_t* frame = s->Batch[i];
      const uint32_t count = d[i].Size + kTARMOSockRawHeaderSize;
      std::memset(frame, 0, kTARMOSockRawHeaderSize);
      if (d[i].Size == 0 || !TARMOSockRawFrameKeep(frame, count, s->OwnPorts, s->OwnPortCount)) {
        continue;
      }
      const ORBATimComb& stamp = d[i].Stamp;
      source->Count = count;
      result = TARMOClientStampedSend(slot, source, kTARMOChannelFirst, kTARMOKindPacket, stamp.Rtc, frame, count);
      if (result != ORBA_ST_OK) {
        ep->TimeoutMs = waitMs;
        return result;
      }
    }
    taken += got;
    if (got < kTARMOSockRawBatch) {
      break;
    }
  }
  ep->TimeoutMs = waitMs;
  return result;
}

SysWaitHandle TARMOSockRawWaitHandle(const TARMOSource* source) {
  const auto fd = ORBAOsCommIpFdGet(&source->Medium.SockRaw.Endpoint);
  return fd == kORBAOsNoSocket ? kSysWaitNoHandle : SysWaitSocket(fd);
}

void TARMOSockRawClose(TARMOSource* source) {
  constexpr const char* kFn = "TARMOSockRawClose()";
  if (source->Open == 0) {
    return;
  }
  TARMOSockRawSourceState* s = &source->Medium.SockRaw;
  StatusCode st = ORBAOsCommIpShutdown(&s->Endpoint);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_WARNING, kFn, st, "ORBAOsCommIpShutdown()");
  }
  st = ORBAOsCommIpDestruct(&s->Endpoint);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_WARNING, kFn, st, "ORBAOsCommIpDestruct()");
  }
  source->Open = 0;
}

StatusCode TARMOSockRawList() {
  constexpr const char* kFn = "TARMOSockRawList()";
  AdapterList records;
  uint32_t count = 0;
  if (!AdaptersGet(kFn, &records, &count, true)) return ORBA_ST_NOT_AVAILABLE;
  ORBAOsCommNetIfaceListLog(kLogModule, kFn, kTARMOSockRawMedium.Prefix, records.data(), count);
  return ORBA_ST_OK;
}
