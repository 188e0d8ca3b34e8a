// TapOutput.cpp -- frames to pcapng blocks or to text lines.
#include "TapOutput.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "TapSys.h"

namespace {

// Turns captured data frames into pcapng packets or into text lines. TapPcapSinkOpen writes the
// section header and settles the stamp unit and the number of serial lines. After that
// TapPcapSinkPacket takes each frame through TapPacketOf, which picks slot, link type and prefix,
// and InterfaceFor, which writes the slot's interface block ahead of its first packet. The slot
// ties the two together, as the index into both interface arrays of the sink. The text line
// functions need no sink, just a frame or telegram and the stamp unit.
constexpr uint32_t kLineBytes = 16;  // data bytes shown in a text line

struct KindEntry {
  uint8_t Kind;
  uint16_t LinkType;
  uint32_t Slot;  // index into the sink's interface table
  const char* Name;
};

// Slots 0 and 1 come from this table, 2 and 3 from the constants below. Together they fill the
// four entries of InterfaceOfLink and HaveInterface, so a further slot needs larger arrays.
constexpr KindEntry kKinds[] = {
    {kVTQKindSerial, kPcapngLinkRtacSerial, 0, "serial"},
    {kVTQKindPacket, kPcapngLinkEthernet, 1, "packet"},
};
constexpr uint32_t kOtherSlot = 2;
// Both lines of a pair have the same kind, so the table cannot tell them apart; a separate slot
// gives the second line its own interface name and description.
constexpr uint32_t kSecondLineSlot = 3;

struct StreamLink {
  const char* Prefix;
  uint16_t LinkType;
};

// Matched at the start of the configuration. No prefix here begins another one, so the order of
// the rows does not matter.
constexpr StreamLink kStreamLinks[] = {
    {"srl:", kPcapngLinkRtacSerial},
    {"dblsrl:", kPcapngLinkRtacSerial},
    {"pcap:", kPcapngLinkEthernet},
    {"sockraw:", kPcapngLinkEthernet},
};

// Written byte by byte, so the result is big-endian on any host and p needs no alignment.
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Null for a kind outside the table; callers then fall back to kOtherSlot, USER0 or the bare kind
// number.
const KindEntry* KindFind(uint8_t kind) {
  for (const KindEntry& k : kKinds) {
    if (k.Kind == kind) return &k;
  }
  return nullptr;
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The option gets a pointer into text, so the string has to live until the write call is done;
// that is why callers pass named strings. Text beyond 65535 bytes is cut, the most a 16-bit length
// can express.
PcapngOption TextOption(uint16_t code, const std::string& text) {
  const size_t n = text.size() > 65535 ? 65535 : text.size();
  return PcapngOption{code, static_cast<uint16_t>(n), text.data()};
}

// Date and time of t (UTC) and the fraction of the second in that many digits.
std::string CalendarText(time_t t, int digits, unsigned fraction) {
  struct tm tm {};
  // A time that cannot be converted prints as 1900-01-00 00:00:00, from the zeroed fields, so the
  // line keeps its shape.
  if (TapSysUtcTime(t, &tm) != ORBA_ST_OK) tm = {};
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction is zero-padded on the left: 7 in three digits is "007". The check on n matters
  // because snprintf returns the length it wanted, which may exceed buf.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) std::snprintf(buf + n, sizeof buf - n, "%0*u", digits, fraction);
  return buf;
}

std::string StampText(uint64_t stampUs, TapStampUnit unit) {
  const uint32_t seconds = static_cast<uint32_t>(stampUs / kTapUsPerSecond);
  const uint32_t us = static_cast<uint32_t>(stampUs % kTapUsPerSecond);
  if (unit == TapStampUnit::Microseconds) return TapTimeTextUs(seconds, us);
  // Truncated, not rounded: 345678 us becomes 345 ms.
  return TapTimeText(seconds, static_cast<uint16_t>(us / 1000u));
}

// The silence before a telegram: whole ms, halves away from zero, for
// millisecond stamps; to the microsecond for finer ones.
std::string GapText(int64_t gapUs, TapStampUnit unit) {
  char buf[48];
  if (unit == TapStampUnit::Microseconds) {
    // The sign is printed apart from the magnitude, because -500 / 1000 is 0 and would lose it. A
    // gap of -500 us gives "gap -0.500 ms".
    const uint64_t a = gapUs < 0 ? static_cast<uint64_t>(-gapUs) : static_cast<uint64_t>(gapUs);
    std::snprintf(buf, sizeof buf, "gap %s%" PRIu64 ".%03" PRIu64 " ms", gapUs < 0 ? "-" : "", a / 1000u, a % 1000u);
  } else {
    // Half a millisecond is added to the magnitude before the division truncates: 1499 gives 1,
    // 1500 gives 2 and -1500 gives -2.
    const int64_t ms = gapUs >= 0 ? (gapUs + 500) / 1000 : -((-gapUs + 500) / 1000);
    std::snprintf(buf, sizeof buf, "gap %" PRId64 " ms", ms);
  }
  return buf;
}

// Plain ASCII ranges, so the locale has no influence and bytes above 127 are refused.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// A serial frame's prefix: Exported PDU tags or the RTAC header.
StatusCode SerialPacket(const TapPacketForm& f, const VTQData& d, uint64_t stampUs, TapPacket* out) {
  // The channel selects a slot only for a two-line configuration. On a single line the second
  // channel stays in slot 0 without direction flags, though the RTAC event byte still follows the
  // channel.
  const bool second = f.SerialLines == 2 && d.Channel == kVTQChannelSecond;
  out->Slot = second ? kSecondLineSlot : 0;
  if (f.SerialLines == 2) out->EpbFlags = second ? kTapEpbInbound : kTapEpbOutbound;
  if (f.Decode.empty()) {
    out->LinkType = kPcapngLinkRtacSerial;
    out->PrefixLength = kTapRtacHeaderSize;
    return TapRtacHeaderBuild(out->Prefix, static_cast<uint32_t>(stampUs / kTapUsPerSecond),
                              static_cast<uint32_t>(stampUs % kTapUsPerSecond), d.Channel);
  }
  const int dir = f.SerialLines == 2 ? (second ? kTapP2pReceived : kTapP2pSent) : kTapP2pNone;
  out->LinkType = kTapLinkExportedPdu;
  out->PrefixLength = TapExportedPduBuild(out->Prefix, sizeof out->Prefix, f.Decode, dir);
  // Prefix has room for the longest name with a direction, so a length of 0 means that Decode is
  // not a valid name.
  return out->PrefixLength > 0 ? ORBA_ST_OK : ORBA_ST_BAD_PARAMETER;
}

}  // namespace

bool TapDecodeNameValid(const std::string& name) {
  // kTapPacketPrefixMax reserves kTapDecodeNameMax bytes for the padded name, which is enough only
  // while that limit is a multiple of 4.
  if (name.empty() || name.size() > kTapDecodeNameMax) return false;
  for (char c : name) {
    if (!NameChar(c)) return false;
  }
  return true;
}

uint32_t TapExportedPduBuild(uint8_t* out, uint32_t room, const std::string& dissector, int p2pDirection) {
  if (out == nullptr || !TapDecodeNameValid(dissector)) return 0;
  // The name is padded with NULs to 32 bits; the tag length counts the padding.
  const uint32_t padded = (static_cast<uint32_t>(dissector.size()) + 3u) & ~3u;
  // A five-character name is padded to 8, so the total is 4 + 8 + 8 + 4 = 24 bytes with a
  // direction and 16 without. The size is checked before the first byte is written, so a refusal
  // leaves out untouched.
  const uint32_t total = 4 + padded + (p2pDirection != kTapP2pNone ? 8 : 0) + 4;
  if (total > room) return 0;
  PutBe16(out, kTapExpPduTagDissectorName);
  PutBe16(out + 2, static_cast<uint16_t>(padded));
  std::memset(out + 4, 0, padded);
  std::memcpy(out + 4, dissector.data(), dissector.size());
  uint32_t at = 4 + padded;
  if (p2pDirection != kTapP2pNone) {
    PutBe16(out + at, kTapExpPduTagP2pDirection);
    PutBe16(out + at + 2, 4);
    PutBe32(out + at + 4, static_cast<uint32_t>(p2pDirection));
    at += 8;
  }
  PutBe16(out + at, kTapExpPduTagEnd);
  PutBe16(out + at + 2, 0);
  return at + 4;
}

// Only the prefix is stored in the packet. Data points into the frame's own buffer, so the packet
// must be used while that buffer still holds the frame.
StatusCode TapPacketOf(const TapPacketForm& f, const VTQData& d, uint64_t stampUs, TapPacket* out) {
  if (out == nullptr || (d.DataLength > 0 && d.Data == nullptr)) return ORBA_ST_BAD_PARAMETER;
  *out = TapPacket{};
  out->Data = d.Data;
  out->DataLength = d.DataLength;
  const KindEntry* k = KindFind(d.Kind);
  out->Slot = k != nullptr ? k->Slot : kOtherSlot;
  out->LinkType = TapLinkTypeOfKind(d.Kind);
  // Serial frames have slot and link type decided again there, since both depend on the form and
  // not on the kind alone.
  if (d.Kind == kVTQKindSerial) return SerialPacket(f, d, stampUs, out);
  // The frame's bytes are const, so the zero header is replaced by the prefix instead of being
  // patched. The length stays the same: a 60-byte frame becomes 14 bytes of prefix and 46 of data.
  if (d.Kind == kVTQKindPacket && TapPseudoEthernetHeader(d.Data, d.DataLength)) {
    out->Prefix[12] = 0x08;  // EtherType IPv4 in an all-zero header
    out->PrefixLength = kTapEthernetHeaderSize;
    out->Data = d.Data + kTapEthernetHeaderSize;
    out->DataLength = d.DataLength - kTapEthernetHeaderSize;
  }
  return ORBA_ST_OK;
}

uint16_t TapStreamLinkTypeOf(const std::string& config, const std::string& decode) {
  for (const StreamLink& l : kStreamLinks) {
    if (!config.starts_with(l.Prefix)) continue;
    // A dissector changes serial configurations only. The choice has to agree with SerialPacket,
    // because TapFeedPacket skips packets whose link type differs from the stream's.
    return l.LinkType == kPcapngLinkRtacSerial && !decode.empty() ? kTapLinkExportedPdu : l.LinkType;
  }
  return kPcapngLinkUser0;
}

uint16_t TapLinkTypeOfKind(uint8_t kind) {
  const KindEntry* k = KindFind(kind);
  return k != nullptr ? k->LinkType : kPcapngLinkUser0;
}

uint8_t TapRtacEventOfChannel(uint8_t channel) {
  // Any channel other than the second counts as the first line, unknown values included.
  return channel == kVTQChannelSecond ? kTapRtacEventTxStart : kTapRtacEventRxStart;
}

// The caller splits the stamp; an excess of microseconds is not carried into the seconds here.
StatusCode TapRtacHeaderBuild(uint8_t* out12, uint32_t seconds, uint32_t microseconds, uint8_t channel) {
  if (out12 == nullptr) return ORBA_ST_BAD_PARAMETER;
  PutBe32(out12, seconds);
  PutBe32(out12 + 4, microseconds);
  out12[8] = TapRtacEventOfChannel(channel);
  out12[9] = 0;  // the server does not report the control lines
  out12[10] = 0;
  out12[11] = 0;
  return ORBA_ST_OK;
}

std::string TapUtcOffsetText(int32_t offsetSeconds) {
  const char sign = offsetSeconds < 0 ? '-' : '+';
  // Widened before the negation, because the magnitude of INT32_MIN does not fit in 32 bits.
  const int64_t a = offsetSeconds < 0 ? -static_cast<int64_t>(offsetSeconds) : offsetSeconds;
  char buf[32];
  // Seconds are shown only for an offset that is not a whole minute: 20700 gives "+05:45", -20730
  // gives "-05:45:30".
  if (a % 60 != 0) {
    std::snprintf(buf, sizeof buf, "%c%02" PRId64 ":%02" PRId64 ":%02" PRId64, sign, a / 3600, a / 60 % 60, a % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%c%02" PRId64 ":%02" PRId64, sign, a / 3600, a / 60 % 60);
  }
  return buf;
}

std::string TapTimeText(uint32_t seconds, uint16_t milliseconds) {
  // Milliseconds from 1000 up carry into the seconds, so 12 s with 1250 ms prints as second 13 and
  // ".250".
  return CalendarText(static_cast<time_t>(seconds) + milliseconds / 1000, 3, milliseconds % 1000u);
}

std::string TapTimeTextUs(uint32_t seconds, uint32_t microseconds) {
  return CalendarText(static_cast<time_t>(seconds) + microseconds / kTapUsPerSecond, 6,
                      static_cast<unsigned>(microseconds % kTapUsPerSecond));
}

std::string TapFrameLine(const VTQData& d, TapStampUnit unit) {
  std::string line = unit == TapStampUnit::Microseconds ? TapTimeTextUs(d.Seconds, d.Microseconds)
                                                        : TapTimeText(d.Seconds, d.Milliseconds);
  char buf[96];
  const KindEntry* k = KindFind(d.Kind);
  if (k != nullptr) {
    std::snprintf(buf, sizeof buf, " ch 0x%02x %s len %u:", d.Channel, k->Name, d.DataLength);
  } else {
    std::snprintf(buf, sizeof buf, " ch 0x%02x kind %u len %u:", d.Channel, d.Kind, d.DataLength);
  }
  line += buf;
  // A frame of 16 bytes is shown whole, one of 20 as 16 bytes and " ...". With length 0 Data is
  // not read and may be null.
  const uint32_t shown = d.DataLength < kLineBytes ? d.DataLength : kLineBytes;
  for (uint32_t i = 0; i < shown; ++i) {
    std::snprintf(buf, sizeof buf, " %02x", d.Data[i]);
    line += buf;
  }
  if (shown < d.DataLength) line += " ...";
  return line;
}

std::string TapTelegramText(const TapTelegram& t, TapStampUnit unit) {
  std::string line = StampText(t.StampUs, unit);
  char buf[96];
  std::snprintf(buf, sizeof buf, " ch 0x%02x len %u ", t.Channel, t.Length);
  line += buf;
  line += t.HaveGap ? GapText(t.GapUs, unit) : std::string("gap -");
  line += ':';
  // Each byte adds a space and two hex digits, so the loop appends without growing the string
  // again.
  line.reserve(line.size() + 3u * t.Length);
  for (uint32_t i = 0; i < t.Length; ++i) {
    std::snprintf(buf, sizeof buf, " %02x", t.Data[i]);
    line += buf;
  }
  return line;
}

// The frame borrows the telegram's bytes and must not be used after they are gone.
VTQData TapTelegramAsData(const TapTelegram& t) {
  VTQData d{};
  d.Channel = t.Channel;
  d.Kind = kVTQKindSerial;
  d.Seconds = static_cast<uint32_t>(t.StampUs / kTapUsPerSecond);
  d.Microseconds = static_cast<uint32_t>(t.StampUs % kTapUsPerSecond);
  // Both sub-second fields are filled, so the frame reads correctly in either unit: 2345678 us
  // gives 2 s, 345678 us and 345 ms.
  d.Milliseconds = static_cast<uint16_t>(d.Microseconds / 1000u);
  d.Data = t.Data;
  d.DataLength = t.Length;
  return d;
}

bool TapPseudoEthernetHeader(const uint8_t* data, uint32_t length) {
  // 20 bytes is the shortest IPv4 header, so anything under 34 bytes is refused before its version
  // nibble is read.
  if (data == nullptr || length < kTapEthernetHeaderSize + 20) return false;
  for (uint32_t i = 0; i < kTapEthernetHeaderSize; ++i) {
    if (data[i] != 0) return false;
  }
  return (data[kTapEthernetHeaderSize] >> 4) == 4;  // an IPv4 header follows
}

// Expects a fresh sink: HaveInterface and Packets are not reset, and a slot already marked would
// get no interface block in the new section.
StatusCode TapPcapSinkOpen(TapPcapSink* s, int fd, const std::string& config, const std::string& peer,
                           bool haveUtcOffset, int32_t utcOffset, TapStampUnit unit) {
  if (s == nullptr) return ORBA_ST_BAD_PARAMETER;
  const StatusCode st = PcapngWriterInit(&s->Writer, fd);
  if (st != ORBA_ST_OK) return st;
  s->Config = config;
  s->Peer = peer;
  s->Unit = unit;
  TapLineTiming lines[2] = {};
  uint32_t count = 0;
  s->Form.SerialLines = 1;
  // A configuration that does not parse as line ports is no error; the sink then treats it as a
  // single line.
  if (TapLinePortsParse(config, lines, s->LineName, &count) == ORBA_ST_OK) s->Form.SerialLines = count;
  const std::string configComment = "TARMOServer " + peer + ", configuration: " + config;
  std::string offsetComment = "Server UTC offset: ";
  offsetComment += haveUtcOffset ? TapUtcOffsetText(utcOffset) + " (" + std::to_string(utcOffset) + " s)"
                                 : std::string("not announced");
  offsetComment += "; time stamps are UTC";
  const std::string appl = "tarmo-tap";
  const PcapngOption opts[] = {
      TextOption(kPcapngOptComment, configComment),
      TextOption(kPcapngOptComment, offsetComment),
      TextOption(kPcapngShbUserAppl, appl),
  };
  const StatusCode ws = PcapngSectionHeaderWrite(&s->Writer, opts, 3);
  if (ws != ORBA_ST_OK) return ws;
  // Set only once the section header is written; until then TapPcapSinkPacket answers
  // ORBA_ST_INVALID.
  s->Open = true;
  return ORBA_ST_OK;
}

namespace {

// The interface block of a packet's slot, written on its first use. A
// pair's lines each get one, named after their ports.
StatusCode InterfaceFor(TapPcapSink* s, const VTQData& d, const TapPacket& p) {
  if (s->HaveInterface[p.Slot]) return ORBA_ST_OK;
  const KindEntry* k = KindFind(d.Kind);
  std::string name = s->Config;
  // The text comes from the first frame in the slot. Unknown kinds share slot 2, so its
  // description names whichever kind came first.
  std::string description = "TARMOServer " + s->Peer + (k != nullptr ? std::string(", ") + k->Name + " frames"
                                                                      : ", frames of kind " + std::to_string(d.Kind));
  if (d.Kind == kVTQKindSerial && s->Form.SerialLines == 2) {
    const bool second = p.Slot == kSecondLineSlot;
    name = s->LineName[second ? 1 : 0];
    description = "TARMOServer " + s->Peer + ", serial line " + name +
                  (second ? " (second line, received)" : " (first line, sent)");
  }
  const uint8_t tsresol = TapTsResolOf(s->Unit);
  const PcapngOption opts[] = {
      TextOption(kPcapngIfName, name),
      TextOption(kPcapngIfDescription, description),
      PcapngOption{kPcapngIfTsResol, 1, &tsresol},
  };
  // Interface numbers follow the order of first use, not the slots, so packets look theirs up in
  // InterfaceOfLink.
  const StatusCode st = PcapngInterfaceWrite(&s->Writer, p.LinkType, kTapSnapLen, opts, 3,
                                             &s->InterfaceOfLink[p.Slot]);
  // Marked only on success, so that after a failed write the next packet tries again.
  if (st == ORBA_ST_OK) s->HaveInterface[p.Slot] = true;
  return st;
}

}  // namespace

StatusCode TapPcapSinkFrame(TapPcapSink* s, const VTQData& d) { return TapPcapSinkPacket(s, d, std::string()); }

StatusCode TapPcapSinkPacket(TapPcapSink* s, const VTQData& d, const std::string& comment) {
  if (s == nullptr || !s->Open) return ORBA_ST_INVALID;
  const uint64_t stampUs = TapStampUs(d, s->Unit);
  TapPacket p{};
  StatusCode st = TapPacketOf(s->Form, d, stampUs, &p);
  if (st == ORBA_ST_OK) st = InterfaceFor(s, d, p);
  if (st != ORBA_ST_OK) return st;
  // In the interface's units.
  const uint64_t ts = s->Unit == TapStampUnit::Microseconds ? stampUs : stampUs / 1000u;
  PcapngOption opts[2];
  uint32_t count = 0;
  if (p.EpbFlags != 0) opts[count++] = PcapngOption{kPcapngEpbFlags, 4, &p.EpbFlags};
  if (!comment.empty()) opts[count++] = TextOption(kPcapngOptComment, comment);
  st = PcapngPacketWrite(&s->Writer, s->InterfaceOfLink[p.Slot], ts, p.Prefix, p.PrefixLength, p.Data, p.DataLength,
                         opts, count);
  if (st == ORBA_ST_OK) ++s->Packets;
  return st;
}
