// TapPcapOverIp.h -- the capture served as a classic pcap stream over TCP to any number of consumers (tshark -i TCP@ADDR:PORT).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TapOutput.h"
#include "platform/Status.h"

constexpr uint32_t kTapPcapFileHeaderSize = 24;
constexpr uint32_t kTapPcapRecordHeaderSize = 16;
constexpr uint32_t kTapPcapMagicMicroseconds = 0xA1B2C3D4;
// Bytes a consumer may have waiting beside its socket's buffer; one that
// falls further behind is dropped so that the capture never waits for it.
constexpr uint32_t kTapFeedQueueMax = 256u * 1024u;
constexpr uint32_t kTapFeedSendBuffer = 64u * 1024u;
constexpr uint32_t kTapFeedConsumersMax = 16;
// How often the capture loop looks for new consumers and sends what waits.
constexpr uint32_t kTapFeedServiceMs = 20;

// The file header: magic for microsecond stamps, version 2.4, no time zone.
void TapPcapFileHeaderBuild(uint8_t* out24, uint16_t linkType, uint32_t snapLen);
// A record header: seconds, microseconds, captured and original length.
void TapPcapRecordHeaderBuild(uint8_t* out16, uint64_t stampUs, uint32_t length);

struct TapFeedConsumer {
  int Fd = -1;
  std::string Peer;
  std::vector<uint8_t> Queue;  // not yet sent, from Sent on
  size_t Sent = 0;
};

struct TapFeed {
  int ListenFd = -1;
  std::string Where;  // "127.0.0.1:5000", for messages
  uint16_t Port = 0;  // bound (the system's choice when 0 was asked for)
  uint16_t LinkType = 0;
  std::vector<TapFeedConsumer> Consumers;
  uint64_t Records = 0;  // packets queued for the consumers
  uint64_t Skipped = 0;  // packets of another link type than the stream's
  uint64_t Dropped = 0;  // consumers dropped for not reading
  std::vector<std::string> Notes;  // messages for the user, taken by the caller
};

// Listens on address and port for consumers of a stream of that link type.
// ORBA_ST_OS_ERROR with *why.
[[nodiscard]] StatusCode TapFeedOpen(TapFeed* f, const std::string& address, uint16_t port, uint16_t linkType,
                                     std::string* why);

// Takes in new consumers (each gets the file header), sends what waits and
// lets go of those that left. Never waits.
void TapFeedService(TapFeed* f);

// One packet to every consumer, from the next one on after it came; a packet
// of another link type is counted and left out.
void TapFeedPacket(TapFeed* f, uint64_t stampUs, const TapPacket& p);

// Sends what the sockets take at once and closes all.
void TapFeedClose(TapFeed* f);
