// PcapMedium.cpp -- the pcap source of a connection: configuration, open, read, close, start-up listing.
#include "media/capture/PcapMedium.h"

#include <algorithm>
#include <cstring>

#include "media/ConfigField.h"
#include "media/capture/CaptureRefusal.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "platform/TimeBase.h"
#include "server/Source.h"

namespace {

constexpr const char* kLogModule = "TARMOServerPcap";

constexpr char kFilterLead[] = "bpf=\"";
constexpr size_t kFilterLeadLen = sizeof kFilterLead - 1;
// A format is a filter only when it holds more than the lead and one character.
constexpr size_t kFilterFormatMinLen = 7;
constexpr uint32_t kShownMax = 400;  // bytes of a quoted text that a log line can hold at all

static_assert(kTARMOPcapCapacity <= kTARMOFrameBufferSize, "one packet fits the source's data area");
// The filter texts: the default filter's choice, the VLAN part around its
// copy, and the exclusions around a client's filter.
constexpr char kChoiceHead[] =
    "arp || ether proto 0x88b8 || ( ip && ( icmp || igmp ) ) || icmp6 || udp || ( tcp && not tcp port ";
constexpr char kChoiceMore[] = " && not tcp port ";
constexpr char kChoiceTail[] = " )";
constexpr char kVlanHead[] = " || ( vlan && ( ";
constexpr char kVlanTail[] = " ) )";
constexpr char kClientHead[] = "( ";
constexpr char kClientOwn[] = " ) && not tcp port ";
constexpr char kClientOwnMore[] = " && not tcp port ";
constexpr char kClientOwnTagged[] = " && not ( vlan && tcp port ";
constexpr char kClientTail[] = " )";
constexpr size_t kPortDigitsMax = 5;
constexpr size_t Len(size_t arraySize) { return arraySize - 1; }
// What is compiled is never cut, whatever number of own ports it leaves out.
constexpr size_t kMorePorts = kTARMOServerOwnPortsMax - 1;
constexpr size_t kChoiceMax = Len(sizeof kChoiceHead) + kPortDigitsMax + Len(sizeof kChoiceTail) +
                              kMorePorts * (Len(sizeof kChoiceMore) + kPortDigitsMax);
static_assert(2 * kChoiceMax + Len(sizeof kVlanHead) + Len(sizeof kVlanTail) < kORBAOsCommPcapBpfStringSize,
              "the default filter fits the port's filter text");
constexpr size_t kClientPortMax =
    Len(sizeof kClientOwnMore) + Len(sizeof kClientOwnTagged) + Len(sizeof kClientTail) + 2 * kPortDigitsMax;
static_assert(Len(kTARMOPcapFilterSize) + Len(sizeof kClientHead) + Len(sizeof kClientOwn) +
                      kTARMOServerOwnPortsMax * kClientPortMax <
                  kORBAOsCommPcapBpfStringSize,
              "the longest client filter with its exclusions fits the port's filter text");

// The capture interfaces for the parser and the listing; false (logged as
// fn's) when the library or the list cannot be had.
bool InterfacesGet(const char* fn, ORBAOsCommNetIface* ifaces, uint32_t* count) {
  if (!ORBAOsCommPcapIsAvailable()) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: Pcap not available", fn);
    return false;
  }
  *count = kORBANetIfaceCapacity;
  const StatusCode st = ORBAOsCommPcapNetInterfacesGet(count, ifaces);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, fn, st, "ORBAOsCommPcapNetInterfacesGet()");
    return false;
  }
  return true;
}

}  // namespace

const TARMOMedium kTARMOPcapMedium = {
    .Prefix = "pcap:", .Medium = kTARMOMediumNetwork, .Format = kTARMOFormatPcap, .Parse = TARMOPcapConfigParse,
    .Open = TARMOPcapOpen, .Read = TARMOPcapRead, .Close = TARMOPcapClose, .WaitHandle = TARMOPcapWaitHandle,
    .List = TARMOPcapList, .Available = ORBAOsCommPcapIsAvailable, .GatherUs = kTARMOPcapGatherUs};

namespace {

// What the default filter passes, tagged or not: ARP, GOOSE, ICMP and IGMP
// over IPv4, ICMPv6, UDP, and TCP but the server's own connections.
void DefaultChoiceCat(StrBuf* out, const uint16_t* ownPorts, uint32_t count) {
  ORBAStrBufCStrCat(out, kChoiceHead);
  for (uint32_t i = 0; i < count; ++i) {
    if (i != 0) ORBAStrBufCStrCat(out, kChoiceMore);
    ORBAStrBufUDecCat(out, ownPorts[i]);
  }
  ORBAStrBufCStrCat(out, kChoiceTail);
}

}  // namespace

// The VLAN part comes last: the first "vlan" moves the offsets of every
// primitive after it, in the whole filter.
void TARMOPcapDefaultFilterCat(StrBuf* out, const uint16_t* ownPorts, uint32_t count) {
  DefaultChoiceCat(out, ownPorts, count);
  ORBAStrBufCStrCat(out, kVlanHead);
  DefaultChoiceCat(out, ownPorts, count);
  ORBAStrBufCStrCat(out, kVlanTail);
}

// "and" and "or" bind alike, from the left: whatever the client's text holds,
// the exclusions after it apply to all of it. A "vlan" in the client's text
// moves the offsets of the first exclusion onto the tagged frame, so either
// way the server's own connection, tagged once, is left out.
void TARMOPcapClientFilterCat(StrBuf* out, const char* filter, const uint16_t* ownPorts, uint32_t count) {
  ORBAStrBufCStrCat(out, kClientHead);
  ORBAStrBufCStrCat(out, filter);
  for (uint32_t i = 0; i < count; ++i) {
    ORBAStrBufCStrCat(out, i == 0 ? kClientOwn : kClientOwnMore);
    ORBAStrBufUDecCat(out, ownPorts[i]);
    ORBAStrBufCStrCat(out, kClientOwnTagged);
    ORBAStrBufUDecCat(out, ownPorts[i]);
    ORBAStrBufCStrCat(out, kClientTail);
  }
}

namespace {

// The two parts of a "pcap:" text: the device name and what follows its colon.
struct PcapConfigText {
  char Device[kTARMOPcapDeviceSize + 1];
  char Format[kTARMOPcapFormatSize];
  size_t FormatLen;
};

bool NotColon(char c) { return c != ':'; }
bool AnyChar(char) { return true; }
bool NotQuote(char c) { return c != '"'; }

// "<what> too long" with the client's text from the field on, as far as a log line can show it.
[[nodiscard]] StatusCode FieldTooLong(const char* fn, const char* what, const char* field, const char* end) {
  StrBufN<ORBAStrBufEscapedSize(kShownMax)> shown;
  ORBAStrBufEscapedCat(&shown.Buf, field, strnlen(field, std::min<size_t>(end - field, kShownMax)));
  ORBA_LOG(ORBA_LOG_ERROR, "%s: %s too long: \"%s\"", fn, what, shown.c_str());
  return ORBA_ST_SYNTAX;
}

// Splits the text, which ends at end or at a NUL, into device and format;
// the cursor is left behind what was read, or at end when a part is too long.
[[nodiscard]] StatusCode ConfigTextSplit(const char* fn, const char** cursor, const char* end,
                                       PcapConfigText* text) {
  const char* deviceStart = *cursor;
  const ConfigField device = TARMOConfigFieldScan(deviceStart, end, NotColon, text->Device, kTARMOPcapDeviceSize);
  if (device.Stop == ConfigFieldStop::TooLong) {
    *cursor = end;
    return FieldTooLong(fn, "Device", deviceStart, end);
  }
  text->Format[0] = '\0';
  text->FormatLen = 0;
  const char* p = device.Next;
  if (device.Stop == ConfigFieldStop::Delimiter) {
    const char* formatStart = p + 1;
    const ConfigField format = TARMOConfigFieldScan(formatStart, end, AnyChar, text->Format, kTARMOPcapFormatSize - 1);
    if (format.Stop == ConfigFieldStop::TooLong) {
      *cursor = end;
      return FieldTooLong(fn, "Format", formatStart, end);
    }
    text->FormatLen = format.Length;
    p = format.Next;
  }
  *cursor = p;
  return ORBA_ST_OK;
}

const ORBAOsCommNetIface* InterfaceFind(const ORBAOsCommNetIface* ifaces, uint32_t count, const char* name) {
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(name, ifaces[i].Name) == 0) {
      return &ifaces[i];
    }
  }
  return nullptr;
}

// The client's filter from a format bpf="...", into the source; a format of
// another kind leaves it empty.
[[nodiscard]] StatusCode FilterTake(const char* fn, const PcapConfigText& text, TARMOPcapSourceState* src) {
  if (text.FormatLen < kFilterFormatMinLen || std::strncmp(text.Format, kFilterLead, kFilterLeadLen) != 0) {
    return ORBA_ST_OK;
  }
  const char* filterStart = text.Format + kFilterLeadLen;
  const ConfigField filter = TARMOConfigFieldScan(filterStart, text.Format + text.FormatLen, NotQuote, src->Filter,
                                                  kTARMOPcapFilterSize - 1);
  if (filter.Stop == ConfigFieldStop::Delimiter) {
    return ORBA_ST_OK;
  }
  StrBufN<ORBAStrBufEscapedSize(kTARMOPcapFormatSize)> shown;
  if (filter.Stop == ConfigFieldStop::TooLong) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Bpf string too long: \"%s\"", fn, ORBAStrBufEscapedCStr(&shown.Buf, filterStart));
  } else {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Bpf string: Trailing \"\"\" missing: \"%s\"", fn,
             ORBAStrBufEscapedCStr(&shown.Buf, text.Format));
  }
  src->Filter[0] = '\0';
  return ORBA_ST_SYNTAX;
}

}  // namespace

StatusCode TARMOPcapConfigParse(ClientSlot* slot, uint32_t length, const char** cursor) {
  constexpr const char* kFn = "TARMOPcapConfigParse()";
  TARMOPcapSourceState* src = &slot->Source[0].Medium.Pcap;
  src->Filter[0] = '\0';

  ORBAOsCommNetIface ifaces[kORBANetIfaceCapacity];
  uint32_t count = 0;
  if (!InterfacesGet(kFn, ifaces, &count)) {
    TARMOCaptureRefuse(slot, ORBAOsCommPcapIsAvailable() ? "the capture interfaces cannot be listed"
                                                         : "the capture library is not available");
    return ORBA_ST_NOT_AVAILABLE;
  }

  // The text ends at its length or at a NUL, whichever comes first.
  PcapConfigText text;
  if (ConfigTextSplit(kFn, cursor, *cursor + length, &text) != ORBA_ST_OK) {
    return ORBA_ST_SYNTAX;
  }
  const ORBAOsCommNetIface* chosen = InterfaceFind(ifaces, count, text.Device);
  if (chosen == nullptr) {
    // Only Ethernet interfaces are listed: another is as unknown as a wrong name.
    StrBufN<ORBAStrBufEscapedSize(kTARMOPcapDeviceSize)> shown;
    if (text.Device[0] == '\0') {
      TARMOCaptureRefuse(slot, "no interface named");
    } else {
      TARMOCaptureRefuse(slot, "no such interface %s", ORBAStrBufEscapedCStr(&shown.Buf, text.Device));
    }
    return ORBA_ST_NOT_AVAILABLE;
  }
  slot->Medium = kTARMOMediumNetwork;
  slot->Format = kTARMOFormatPcap;
  (void)ORBAOsStrlcpy(src->Device, chosen->Name, sizeof src->Device);
  if (FilterTake(kFn, text, src) != ORBA_ST_OK) {
    return ORBA_ST_SYNTAX;
  }
  slot->SourceCount = 1;
  return ORBA_ST_OK;
}

namespace {

// A source that did not open: closed, with its time and why.
void OpenFailed(TARMOSource* source) {
  source->Open = 0;
  source->FailTenths = ORBAOsWin32TenthsGet();
}

}  // namespace

void TARMOPcapOpen(TARMOSource* source) {
  constexpr const char* kFn = "TARMOPcapOpen()";
  TARMOPcapSourceState* src = &source->Medium.Pcap;
  std::memset(&src->Port, 0, sizeof src->Port);
  ORBAOsCommPcapInit(&src->Port);

  StrBufN<kORBAOsCommPcapBpfStringSize> filter;
  uint16_t own[kTARMOServerOwnPortsMax];
  const uint32_t ownCount = TARMOServerOwnPortsGet(own);
  if (src->Filter[0] != '\0') {
    TARMOPcapClientFilterCat(&filter.Buf, src->Filter, own, ownCount);
  } else {
    TARMOPcapDefaultFilterCat(&filter.Buf, own, ownCount);
  }
  const bool filterStored = ORBAOsCommPcapBpfStringSet(&src->Port, filter.c_str()) == ORBA_ST_OK;

  const StatusCode st = ORBAOsCommPcapStart(&src->Port, src->Device);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kFn, st, "ORBAOsCommPcapStart(\"%s\")", src->Device);
    TARMOSourceFailReasonSet(source, "%s", src->Port.Why);
    OpenFailed(source);
    return;
  }
  // Without its filter the capture would be of something the client did not
  // ask for, and would take in the server's own connection to the analyser:
  // each frame sent would be captured again.
  if (src->Port.pBpfProgram == nullptr) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: No BPF filter installed; Pcap device \"%s\" closed", kFn, src->Device);
    StrBufN<ORBAStrBufEscapedSize(kTARMOPcapFilterSize)> shown;
    TARMOSourceFailReasonSet(source, "filter \"%s\": %s",
                             ORBAStrBufEscapedCStr(&shown.Buf, src->Filter[0] != '\0' ? src->Filter : "(default)"),
                             src->Port.Why);
    (void)ORBAOsCommPcapShutdown(&src->Port);
    OpenFailed(source);
    return;
  }
  if (filterStored) {
    StrBufN<ORBAStrBufEscapedSize(kORBAOsCommPcapBpfStringSize)> shown;
    ORBA_LOG(ORBA_LOG_INFO, "    Used BPF filter string: \"%s\"", ORBAStrBufEscapedCStr(&shown.Buf, filter.c_str()));
  }
  // The connection's one wait watches the capture handle; a read only takes what is there.
  src->Port.RecvWaitMs = 0;
  source->Open = 1;
}

SysWaitHandle TARMOPcapWaitHandle(const TARMOSource* source) { return source->Medium.Pcap.Port.WaitHandle; }

StatusCode TARMOPcapRead(ClientSlot* slot, uint32_t index) {
  TARMOSource* source = &slot->Source[index];
  TARMOPcapSourceState* src = &source->Medium.Pcap;
  // What the ring holds is taken in one visit, each packet copied once into
  // the frame's data area.
  StatusCode result = ORBA_ST_NOTHING;
  for (uint32_t taken = 0; taken < kTARMOPcapPacketsPerRead; ++taken) {
    uint32_t length = 0;
    ORBATimComb stamp{};
    const StatusCode st = ORBAOsCommPcapRecvBytes(&src->Port, source->Data, &length, &stamp, kTARMOPcapCapacity);
    if (st == ORBA_ST_NOTHING) {
      break;
    }
    if (st != ORBA_ST_OK) {
      // The port has logged it; the analyser is told why its capture ended.
      TARMOSourceFailReasonSet(source, "the interface was lost (%s)", src->Port.Why);
      return ORBA_ST_FAILED;
    }
    if (length == 0) {
      break;
    }
    source->Count = length;
    const StatusCode sent = TARMOClientStampedSend(slot, source, kTARMOChannelFirst, kTARMOKindPacket, stamp.Rtc,
                                                   source->Data, source->Count);
    if (sent != ORBA_ST_OK) {
      return sent;
    }
    result = ORBA_ST_OK;
  }
  return result;
}

void TARMOPcapClose(TARMOSource* source) {
  constexpr const char* kFn = "TARMOPcapClose()";
  if (source->Open == 0) {
    return;
  }
  TARMOPcapSourceState* src = &source->Medium.Pcap;
  ORBAOsCommPcapStats stats{};
  if (ORBAOsCommPcapStatsGet(&src->Port, &stats) == ORBA_ST_OK) {
    ORBA_LOG(ORBA_LOG_INFO,
             "%s: Pcap device \"%s\" statistics: %u packets received, %u dropped by the kernel, "
             "%u dropped by the interface",
             kFn, src->Device, stats.Received, stats.DroppedKernel, stats.DroppedInterface);
  }
  StatusCode st = ORBAOsCommPcapShutdown(&src->Port);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_WARNING, kFn, st, "ORBAOsCommPcapShutdown()");
  }
  st = ORBAOsCommPcapDestruct(&src->Port);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_WARNING, kFn, st, "ORBAOsCommPcapDestruct()");
  }
  source->Open = 0;
}

StatusCode TARMOPcapList() {
  constexpr const char* kFn = "TARMOPcapList()";
  static ORBAOsCommNetIface ifaces[kORBANetIfaceCapacity];  // start-up only, server thread
  uint32_t count = 0;
  if (!InterfacesGet(kFn, ifaces, &count)) return ORBA_ST_NOT_AVAILABLE;
  ORBAOsCommNetIfaceListLog(kLogModule, kFn, kTARMOPcapMedium.Prefix, ifaces, count);
  if (count != 0) {
    ORBA_LOG(ORBA_LOG_INFO, "%s: Bpf filter string examples", kFn);
    ORBA_LOG(ORBA_LOG_INFO, "    pcap:%s:bpf=\"arp||(ip&&(icmp||igmp))\"", ifaces[0].Name);
    ORBA_LOG(ORBA_LOG_INFO, "    pcap:%s:bpf=\"arp||(ip&&tcp&&tcp port 2404)\"", ifaces[0].Name);
  }
  return ORBA_ST_OK;
}
