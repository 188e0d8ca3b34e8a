// Source.h -- what a medium sees of the server: the source record, the client slot, the medium descriptor and the calls a medium makes.
#pragma once

#include <atomic>
#include <cstdint>

#include "media/MediaTable.h"
#include "platform/LogLevel.h"
#include "platform/Threads.h"
#include "platform/Status.h"
#include "platform/TimeBase.h"
#include "platform/comm/IpEndpoint.h"
#include "platform/sys/SysWait.h"
#include "protocol/FrameScanner.h"
#include "protocol/VTQFrames.h"

constexpr uint32_t kTARMOFrameBufferSize = kVTQRxAreaSize;  // receive area and largest frame

// Medium / Format of a slot.
constexpr uint32_t kTARMOMediumNone = 1;
constexpr uint32_t kTARMOMediumSerial = 2;
constexpr uint32_t kTARMOMediumNetwork = 3;
constexpr uint32_t kTARMOFormatSerialParsing = 5;
constexpr uint32_t kTARMOFormatSerial = 6;
constexpr uint32_t kTARMOFormatPcap = 8;
constexpr uint32_t kTARMOFormatSockRaw = 9;

// Data frame channels and kinds.
constexpr uint8_t kTARMOChannelFirst = kVTQChannelFirst;
constexpr uint8_t kTARMOChannelSecond = kVTQChannelSecond;
constexpr uint8_t kTARMOKindSerial = kVTQKindSerial;
constexpr uint8_t kTARMOKindPacket = kVTQKindPacket;

// Why a source could not be opened, or why its line was lost, told to the
// analyser after the no-medium NACK's text; short and plain.
constexpr uint32_t kTARMOFailReasonSize = 100;
// The words the NACK of a connection whose media could not be opened begins with.
inline constexpr const char* kTARMONoMediumText = "No Medium opened, nowhere to read from";

// One source of a connection: the common head the read pass uses, then the
// medium's own state.
struct TARMOSource {
  uint8_t Open;
  uint32_t FailTenths;       // tenths time of the last failed open; 0 when none failed
  uint8_t Data[kTARMOFrameBufferSize];
  uint32_t Count;            // bytes held in Data
  uint32_t Reserved;
  uint32_t Seconds;          // time stamp of the current read
  uint32_t SecondsHigh;
  uint16_t Milliseconds;
  uint32_t Microseconds;     // within the second, for connections of version 5 and later
  // What the connection's wait saw of the source (kSysWait* bits) at ReadyTime;
  // the next read stamps what it fetches with that moment, not the read's.
  uint8_t Ready;
  ORBATimComb ReadyTime;
  char FailReason[kTARMOFailReasonSize + 1];  // empty: no reason known
  TARMOSourceMedium Medium;
};

struct ServerState;
struct TARMOMedium;
struct TARMOOutQueue;  // server/OutQueue.h

// Complaints of one kind about a client's frames: the first is logged, then at
// most one line per second tells how many more came.
constexpr uint32_t kTARMOComplaintKinds = 4;
struct TARMOComplaints {
  uint8_t Started;       // the first was logged
  uint32_t Tenths;       // tenths time of the last line
  uint32_t Unreported;   // counted since
};

struct ClientSlot {
  ServerState* Server;
  uint32_t ConnectionNumber;
  IpEndpoint Endpoint;                // Endpoint.Fd == -1: connection closed
  ORBAOsSem SendSem;                  // serialises every send on Endpoint
  // Every frame leaves through it, in the order put, sent by its own thread;
  // null while the connection has none.
  TARMOOutQueue* Out;
  // Shared with the listener and the other connections; the rest of the slot
  // is its own thread's while that runs.
  std::atomic<uint8_t> EvictRequested;  // end the connection: a newer one takes its place
  std::atomic<uint8_t> Ending;          // the read loop has ended; its media are being closed
  std::atomic<uint8_t> Configured;      // its handshake was valid: it counts among the served connections
  std::atomic<uint8_t> Closed;          // its thread has closed Endpoint; the listener may reap it
  std::atomic<uint8_t> Heard;           // its handshake has begun to arrive
  uint8_t ThreadStarted;
  uint32_t AcceptTenths;                // tenths time of the accept (the listener's own)
  ORBAOsThread Thread;
  uint8_t RxBuf[kTARMOFrameBufferSize + 1];
  uint32_t RxCount;
  uint8_t Version;
  uint32_t Medium;
  uint32_t Format;
  // The descriptor whose prefix the configuration had; null until a parse
  // succeeded. Used while it stands for Medium and Format.
  const TARMOMedium* Descriptor;
  uint32_t Reserved1;
  uint32_t SourceCount;
  uint32_t Reserved2;
  TARMOSource Source[2];
  uint32_t NextSource;
  // A send failed or the queue overflowed (set by any thread): the stream is
  // broken, the connection ends.
  std::atomic<uint8_t> SendFailed;
  uint8_t Coalescing;  // the read pass runs: its data frames wait in Out for one wake of the sender
  // The read pass's gathering of a busy medium's frames (TARMOMedium::GatherUs),
  // on the steady clock in microseconds: the last wake of the sender for
  // them, until when the frames held now may wait (0: they do not), how long
  // the next gathering may last, and the data frames held since the last wake.
  int64_t ReleaseUs;
  int64_t GatherUntilUs;
  uint32_t GatherWindowUs;
  uint32_t GatherFrames;
  uint32_t ProtocolErrors;    // frames of the client refused so far
  TARMOComplaints Complaints[kTARMOComplaintKinds];
  uint32_t HandshakeTenths;   // tenths time the handshake began
  // Who the analyser is, known before its configuration is looked at: a TLS
  // connection has its certificate's common name and fingerprint, a plain
  // one only its peer address (Endpoint.Peer).
  uint8_t Tls;                // the connection runs inside TLS
  char PeerCommonName[65];    // empty for a plain connection
  char PeerFingerprint[65];   // SHA-256 of the certificate, lower-case hex
  uint8_t Keep;               // its rights say it is not displaced
  // The audit trail's: when it was served, and what left for the analyser
  // (taken from the outgoing queue when its sender stops).
  uint32_t ServedTenths;
  uint64_t DataFramesSent;
  uint64_t BytesSent;         // every frame's bytes, ACK and NACKs included
};

// What the server knows of a medium: its configuration prefix and the slot's
// Medium/Format it stands for, and its operations. Contract with the read pass:
// Parse gets the configuration text after the prefix (length bytes at *cursor,
// NUL-terminated), fills the sources without opening them, sets the slot's
// Medium, Format and SourceCount, and reports its own refusal; Open reports its
// own failure and sets Open or FailTenths; Read sends data frames and returns 0,
// -3 or a failure; Close closes only an open source; WaitHandle is what the
// connection's wait watches for an open source (kSysWaitNoHandle: nothing);
// HoldsLine tells whether an open source holds the line of that name (the
// medium's own name of it, such as a device path), for the handover below.
// WaitHandle, List, Available and HoldsLine may be null. GatherUs: a medium
// whose frames carry the stamps of their reception (not of the read) lets
// the frames of a busy stream wait up to that long, unread and unsent, so
// that they are read and sent together; 0: every frame leaves as soon as the
// medium has nothing more ready.
struct TARMOMedium {
  const char* Prefix;  // "srl:"; the banner names the medium by it, without the colon
  uint32_t Medium;
  uint32_t Format;
  StatusCode (*Parse)(ClientSlot* slot, uint32_t length, const char** cursor);
  void (*Open)(TARMOSource* source);
  StatusCode (*Read)(ClientSlot* slot, uint32_t index);
  void (*Close)(TARMOSource* source);
  SysWaitHandle (*WaitHandle)(const TARMOSource* source) = nullptr;
  StatusCode (*List)() = nullptr;   // start-up listing; -38: nothing to list
  bool (*Available)() = nullptr;    // asked once at start-up, before any connection
  bool (*HoldsLine)(const TARMOSource* source, const char* line) = nullptr;
  uint32_t GatherUs = 0;
};

// Calls a medium makes on the server.
// Records why the source's open failed or its line was lost (cut to
// kTARMOFailReasonSize); the read pass clears it before each open.
void TARMOSourceFailReasonSet(TARMOSource* source, const char* format, ...)
    __attribute__((format(ORBA_PRINTF_FORMAT, 2, 3)));
[[nodiscard]] StatusCode TARMOClientNAckSend(ClientSlot* slot, const char* text);
[[nodiscard]] StatusCode TARMOClientBufferSend(ClientSlot* slot, uint8_t channel, uint8_t kind,
                                               uint32_t seconds, uint32_t secondsHigh,
                                               uint16_t milliseconds, const uint8_t* data,
                                               uint32_t length);
// The data frame of a captured stamp: its seconds, and its milliseconds or,
// for a connection of version 5 and later, its microseconds. The stamp is
// recorded in the source's Seconds, SecondsHigh, Milliseconds and Microseconds.
[[nodiscard]] StatusCode TARMOClientStampedSend(ClientSlot* slot, TARMOSource* source, uint8_t channel,
                                                uint8_t kind, const ORBATimRtc& stamp, const uint8_t* data,
                                                uint32_t length);
uint16_t TARMOServerPortGet();  // the TCP port the server was started on (host order)
// Every TCP port of the server's own connections (host order, no repeats):
// the plain port first, then the TLS port and the ports of the collectors it
// dials. A capture leaves them out, or it would capture its own stream.
constexpr uint32_t kTARMOServerOwnPortsMax = 10;
[[nodiscard]] uint32_t TARMOServerOwnPortsGet(uint16_t* ports);  // room for kTARMOServerOwnPortsMax
// A connection that ends releases its lines within moments; one that opens
// such a line waits for that, at most waitMs. The line is named as the
// medium's HoldsLine knows it; only media with HoldsLine hold lines. True when
// the line is free of every ending connection (it may still be held by a live one).
bool TARMOServerLineHandoverWait(const TARMOSource* opener, const char* line, uint32_t waitMs);
