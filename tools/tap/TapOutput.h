// TapOutput.h -- what tarmo-tap makes of a data frame: pcapng packets (one interface per link type) or a text line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "PcapngWriter.h"
#include "TapStamps.h"
#include "TapTelegram.h"
#include "platform/Status.h"
#include "protocol/VTQFrames.h"

// RTAC serial header: seconds, microseconds (both big-endian), event type,
// control lines, footer.
constexpr uint32_t kTapRtacHeaderSize = 12;
constexpr uint8_t kTapRtacEventTxStart = 0x01;  // DATA_TX_START: the second line of a pair (channel 0x40)
constexpr uint8_t kTapRtacEventRxStart = 0x02;  // DATA_RX_START: the first (or only) line (channel 0x80)
constexpr uint32_t kTapEthernetHeaderSize = 14;

// Exported PDU (link type 252): tags naming the dissector, then the bytes,
// so that Wireshark decodes a telegram with no Decode As.
constexpr uint16_t kTapLinkExportedPdu = 252;
constexpr uint16_t kTapExpPduTagEnd = 0;
constexpr uint16_t kTapExpPduTagDissectorName = 12;
constexpr uint16_t kTapExpPduTagP2pDirection = 35;
constexpr uint32_t kTapDecodeNameMax = 64;
// Dissector tag (padded name), direction tag, end tag.
constexpr uint32_t kTapPacketPrefixMax = 4 + kTapDecodeNameMax + 8 + 4;
static_assert(kTapPacketPrefixMax >= kTapRtacHeaderSize && kTapPacketPrefixMax >= kTapEthernetHeaderSize,
              "every prefix fits");
constexpr uint32_t kTapSnapLen = kTapPacketPrefixMax + kVTQDataMax;
// epb_flags direction bits; Wireshark's point-to-point direction values.
constexpr uint32_t kTapEpbInbound = 1;
constexpr uint32_t kTapEpbOutbound = 2;
constexpr int kTapP2pSent = 0;
constexpr int kTapP2pReceived = 1;
constexpr int kTapP2pNone = -1;

// A dissector name: 1 to 64 of a-z, A-Z, 0-9, '_', '.', '-'.
[[nodiscard]] bool TapDecodeNameValid(const std::string& name);

// The Exported PDU tags for a dissector and, unless kTapP2pNone, a
// direction. The bytes written, 0 when the name is not valid or room too small.
[[nodiscard]] uint32_t TapExportedPduBuild(uint8_t* out, uint32_t room, const std::string& dissector, int p2pDirection);

// How frames become packets, the same for the pcapng file and the pcap feed.
struct TapPacketForm {
  std::string Decode;        // dissector for serial telegrams; empty: RTAC serial
  uint32_t SerialLines = 1;  // 2 for a "dblsrl:" pair: the lines carry directions
};

struct TapPacket {
  uint16_t LinkType;
  uint32_t Slot;       // the sink's interface for it
  uint32_t EpbFlags;   // 0: none
  uint32_t PrefixLength;
  uint8_t Prefix[kTapPacketPrefixMax];
  const uint8_t* Data;
  uint32_t DataLength;
};

// A frame as a packet (stampUs goes into the RTAC header). A pair's first
// line is "sent" (outbound), its second "received" (inbound).
[[nodiscard]] StatusCode TapPacketOf(const TapPacketForm& f, const VTQData& d, uint64_t stampUs, TapPacket* out);

// The one link type of a classic pcap stream for a configuration: serial
// lines 250 (252 with a dissector), Ethernet for pcap: and sockraw:, USER0
// for anything else.
[[nodiscard]] uint16_t TapStreamLinkTypeOf(const std::string& config, const std::string& decode);

// Link type of a frame kind: serial 0 -> RTAC_SERIAL, packet 2 -> ETHERNET,
// anything else -> USER0, so that nothing is lost.
[[nodiscard]] uint16_t TapLinkTypeOfKind(uint8_t kind);

// The RTAC event type that tells the two lines of a pair apart.
[[nodiscard]] uint8_t TapRtacEventOfChannel(uint8_t channel);

[[nodiscard]] StatusCode TapRtacHeaderBuild(uint8_t* out12, uint32_t seconds, uint32_t microseconds, uint8_t channel);

// "+01:00", "-05:00", "+05:45"; the sign is that of local time minus UTC.
std::string TapUtcOffsetText(int32_t offsetSeconds);

// "2024-05-01 12:00:00.123" (UTC) for a frame's time stamp.
std::string TapTimeText(uint32_t seconds, uint16_t milliseconds);

// "2024-05-01 12:00:00.123456" (UTC) for a version 5 stamp.
std::string TapTimeTextUs(uint32_t seconds, uint32_t microseconds);

// The text line for one frame: time in the unit of the stamps, channel, kind,
// length, first bytes in hex.
std::string TapFrameLine(const VTQData& d, TapStampUnit unit);

// The text line for one telegram: time, channel, length, the silence before
// it ("gap -" for the first; whole ms for millisecond stamps, ms with three
// decimals for microsecond ones), all its bytes in hex.
std::string TapTelegramText(const TapTelegram& t, TapStampUnit unit);

// A telegram as the data frame it is written as (its first stamp, serial kind).
[[nodiscard]] VTQData TapTelegramAsData(const TapTelegram& t);

// A raw-socket source puts an all-zero pseudo Ethernet header before each
// IPv4 datagram; EtherType 0 would make a reader decode it as 802.3. True
// when the packet has that form (the caller then writes EtherType 0x0800).
[[nodiscard]] bool TapPseudoEthernetHeader(const uint8_t* data, uint32_t length);

// The pcapng side: a section opened once the handshake is done, an interface
// block written the first time a link type is used.
struct TapPcapSink {
  PcapngWriter Writer;
  bool Open = false;
  uint32_t InterfaceOfLink[4] = {0, 0, 0, 0};  // serial (first line), packet, other, second serial line
  bool HaveInterface[4] = {false, false, false, false};
  TapPacketForm Form;  // Decode is the caller's; the lines come from the configuration
  std::string LineName[2];
  std::string Config;
  std::string Peer;  // host and port, for the interface description
  TapStampUnit Unit = TapStampUnit::Milliseconds;  // if_tsresol of the interfaces
  uint64_t Packets = 0;
};

// Writes the section header with the comments: configuration string and,
// when known, the server's UTC offset. The interfaces count time in unit.
[[nodiscard]] StatusCode TapPcapSinkOpen(TapPcapSink* s, int fd, const std::string& config, const std::string& peer,
                                         bool haveUtcOffset, int32_t utcOffset, TapStampUnit unit);

// One data frame as one enhanced packet block, stamped in the sink's unit.
[[nodiscard]] StatusCode TapPcapSinkFrame(TapPcapSink* s, const VTQData& d);

// The same with a packet comment (none when empty).
[[nodiscard]] StatusCode TapPcapSinkPacket(TapPcapSink* s, const VTQData& d, const std::string& comment);
