// PcapngWriter.h -- a small pcapng writer: section header, interface descriptions and enhanced packets to a file descriptor.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Status.h"

// Block types.
constexpr uint32_t kPcapngSectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t kPcapngInterfaceBlock = 0x00000001;
constexpr uint32_t kPcapngEnhancedPacketBlock = 0x00000006;
constexpr uint32_t kPcapngInterfaceStatisticsBlock = 0x00000005;
constexpr uint32_t kPcapngByteOrderMagic = 0x1A2B3C4D;

// Option codes.
constexpr uint16_t kPcapngOptEndOfOpt = 0;
constexpr uint16_t kPcapngOptComment = 1;
constexpr uint16_t kPcapngShbHardware = 2;
constexpr uint16_t kPcapngShbOs = 3;
constexpr uint16_t kPcapngShbUserAppl = 4;
constexpr uint16_t kPcapngIfName = 2;
constexpr uint16_t kPcapngIfDescription = 3;
constexpr uint16_t kPcapngIfTsResol = 9;
constexpr uint16_t kPcapngEpbFlags = 2;
constexpr uint16_t kPcapngIsbStartTime = 2;
constexpr uint16_t kPcapngIsbEndTime = 3;
constexpr uint16_t kPcapngIsbIfRecv = 4;
constexpr uint16_t kPcapngIsbIfDrop = 5;

// Interfaces of one section whose packets the writer counts (for the statistics).
constexpr uint32_t kPcapngCountedInterfaces = 16;

// Link types.
constexpr uint16_t kPcapngLinkEthernet = 1;
constexpr uint16_t kPcapngLinkUser0 = 147;
constexpr uint16_t kPcapngLinkRtacSerial = 250;

// Room for all options of one block (each value up to 65,535 bytes is
// allowed by the format; the writer takes what fits here).
constexpr uint32_t kPcapngOptionsMax = 8192;

struct PcapngOption {
  uint16_t Code;
  uint16_t Length;      // value bytes, without padding
  const void* Value;
};

struct PcapngWriter {
  int Fd;
  uint32_t InterfaceCount;  // IDBs written in the current section
  uint64_t BytesWritten;
  int LastErrno;            // the system's error of the write that failed (TapSys.h), 0 when none did
  bool SectionOpen;
  uint64_t PacketsOf[kPcapngCountedInterfaces];  // enhanced packets per interface in this section
  std::string NextComment;  // opt_comment of the next enhanced packet; empty: none
};

// Binds the writer to an open descriptor (a file, a pipe, a FIFO). Nothing is written.
[[nodiscard]] StatusCode PcapngWriterInit(PcapngWriter* w, int fd);

// A section header block (version 1.0, section length unknown) with the given
// options. Starts a new section: interface numbers count from 0 again.
[[nodiscard]] StatusCode PcapngSectionHeaderWrite(PcapngWriter* w, const PcapngOption* options, uint32_t count);

// An interface description block; *interfaceId receives its number in the
// section. snapLen 0 means no limit.
[[nodiscard]] StatusCode PcapngInterfaceWrite(PcapngWriter* w, uint16_t linkType, uint32_t snapLen,
                                              const PcapngOption* options, uint32_t count, uint32_t* interfaceId);

// An enhanced packet block: timestamp in the interface's units (if_tsresol),
// the captured bytes as a prefix the caller builds (may be empty) followed by
// the data, original length = captured length. Written with one gathering
// write, so a reader on a pipe never sees half a block unless the pipe is full.
[[nodiscard]] StatusCode PcapngPacketWrite(PcapngWriter* w, uint32_t interfaceId, uint64_t timestamp,
                                           const uint8_t* prefix, uint32_t prefixLength, const uint8_t* data,
                                           uint32_t dataLength, const PcapngOption* options, uint32_t count);

// The next enhanced packet carries this comment (after any it had).
void PcapngCommentNext(PcapngWriter* w, const std::string& text);

// The statistics of one interface of the section: its packets in this
// section (counted by the writer), the drops given, and the span counted;
// stamps in the interface's units.
[[nodiscard]] StatusCode PcapngStatisticsWrite(PcapngWriter* w, uint32_t interfaceId, uint64_t startStamp,
                                               uint64_t endStamp, uint64_t dropped);

// Bytes an option takes in a block: 4 + value padded to 32 bits.
[[nodiscard]] constexpr uint32_t PcapngOptionSize(uint32_t valueLength) {
  return 4 + ((valueLength + 3u) & ~3u);
}

static_assert(PcapngOptionSize(0) == 4 && PcapngOptionSize(1) == 8 && PcapngOptionSize(4) == 8 &&
              PcapngOptionSize(5) == 12, "option values are padded to 32 bits");
