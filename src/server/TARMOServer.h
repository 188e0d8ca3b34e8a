// TARMOServer.h -- listener, client slots, client service, frames and the source table.
#pragma once

#include <cstdint>

#include "media/capture/TARMOServerPcap.h"
#include "media/capture/TARMOServerSockRaw.h"
#include "media/serial/TARMOServerSerial.h"
#include "platform/ORBAOsWin32.h"
#include "platform/ORBAStatus.h"
#include "platform/comm/ORBAOsCommIp.h"
#include "platform/sys/SysWait.h"
#include "platform/comm/ORBAOsCommIpPrefix.h"

constexpr uint32_t kTARMOFrameBufferSize = 65600;  // receive area and largest frame
constexpr uint32_t kTARMOClientSlots = 4;
constexpr uint16_t kTARMODefaultPort = 1793;
// Data frames the read pass builds are collected and sent together: at the
// latest when this much is held, or when the medium has nothing more ready.
constexpr uint32_t kTARMOTxFlushAt = 64 * 1024;
constexpr uint32_t kTARMOTxBufferSize = kTARMOTxFlushAt + kTARMOFrameBufferSize + 16;  // one frame more
constexpr const char* kTARMOServerRelease = "T.3.20.1";

// Address-family flags of TARMOServerStart.
constexpr uint32_t kTARMOFamilyIpv6Only = 1;
constexpr uint32_t kTARMOFamilyIpv4Only = 2;

// Medium / Format of a slot.
constexpr uint32_t kTARMOMediumNone = 1;
constexpr uint32_t kTARMOMediumSerial = 2;
constexpr uint32_t kTARMOMediumNetwork = 3;
constexpr uint32_t kTARMOFormatSerialParsing = 5;
constexpr uint32_t kTARMOFormatSerial = 6;
constexpr uint32_t kTARMOFormatPcap = 8;
constexpr uint32_t kTARMOFormatSockRaw = 9;

// Data frame channels and kinds.
constexpr uint8_t kTARMOChannelFirst = 0x80;
constexpr uint8_t kTARMOChannelSecond = 0x40;
constexpr uint8_t kTARMOKindSerial = 0;
constexpr uint8_t kTARMOKindPacket = 2;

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
  // What the connection's wait saw of the source (kSysWait* bits) at ReadyTime;
  // the next read stamps what it fetches with that moment, not the read's.
  uint8_t Ready;
  ORBATimComb ReadyTime;
  union {
    TARMOSerialSourceState Serial;
    TARMOPcapSourceState Pcap;
    TARMOSockRawSourceState SockRaw;
  } Medium;
};

struct ServerState;

struct ClientSlot {
  ServerState* Server;
  uint32_t ConnectionNumber;
  IpEndpoint Endpoint;                // Endpoint.Fd == -1: connection closed
  ORBAOsSem SendSem;                  // serialises every send on Endpoint
  volatile uint8_t EvictRequested;    // written by the listener only
  volatile uint8_t Ending;            // the read loop has ended; its media are being closed
  uint8_t ThreadStarted;
  ORBAOsThread Thread;
  uint8_t RxBuf[kTARMOFrameBufferSize + 1];
  uint32_t RxCount;
  uint8_t Version;
  uint32_t Medium;
  uint32_t Format;
  uint32_t Reserved1;
  uint32_t SourceCount;
  uint32_t Reserved2;
  TARMOSource Source[2];
  uint32_t NextSource;
  uint8_t SendFailed;  // a send failed: the stream is broken, the connection ends
  uint8_t Coalescing;  // the read pass runs: data frames wait in TxBuf for one send
  uint32_t TxCount;    // bytes held in TxBuf
  uint8_t TxBuf[kTARMOTxBufferSize];
};

struct ServerState {
  IpEndpoint Listener;
  uint32_t ConnectionCounter;
  ClientSlot Client[kTARMOClientSlots];
};

// Listener.
// Where the listener binds and whom it serves; both are set before
// TARMOServerStart and read only by the server thread afterwards.
// An IPv4 address on a listener that is not IPv4-only is bound in its
// IPv4-mapped form; an IPv6 address needs a listener that is not IPv4-only.
void TARMOServerListenAddrSet(const ORBAOsCommIpPrefixAddr* addr);  // null: the wildcard address
void TARMOServerAllowSet(const ORBAOsCommIpPrefixList* allow);      // null or empty: any address
[[nodiscard]] StatusCode TARMOServerStart(uint16_t port, uint32_t familyFlags);
uint32_t TARMOServerSetupNListen(void* serverState);
uint16_t TARMOServerPortGet();  // the TCP port the server was started on (host order)

// Client service and requests.
uint32_t TARMOClientServe(void* clientSlot);
[[nodiscard]] StatusCode TARMOClientMessageReceive(ClientSlot* slot);
[[nodiscard]] StatusCode TARMOClientMessageParse(ClientSlot* slot);
void ORBABitopShiftR(uint8_t* buffer, uint32_t length, uint32_t bit);

// Outgoing frames; every one goes out under SendSem.
[[nodiscard]] StatusCode TARMOClientAckSend(ClientSlot* slot);
[[nodiscard]] StatusCode TARMOClientNAckSend(ClientSlot* slot, const char* text);
[[nodiscard]] StatusCode TARMOClientAnnounceDateNTime(ClientSlot* slot);
// Sends the data frames collected in TxBuf with one call; 0 when none were held.
// A failed or short send ends the connection like any failed send.
[[nodiscard]] StatusCode TARMOClientTxFlush(ClientSlot* slot);
[[nodiscard]] StatusCode TARMOClientBufferSend(ClientSlot* slot, uint8_t channel, uint8_t kind,
                                               uint32_t seconds, uint32_t secondsHigh,
                                               uint16_t milliseconds, const uint8_t* data,
                                               uint32_t length);

// Source table and read pass.
[[nodiscard]] StatusCode TARMOSourceOpen(ClientSlot* slot, uint32_t index);
[[nodiscard]] StatusCode TARMOSourcesCloseAll(ClientSlot* slot);
[[nodiscard]] StatusCode TARMOSourceCheckReadNSend(ClientSlot* slot);
[[nodiscard]] uint32_t ORBAOsTenthsDiffWOv(uint32_t later, uint32_t earlier);

// A failed source is tried again after this pause; one that never failed at once.
constexpr uint32_t kTARMORetryPauseTenths = 100;
[[nodiscard]] bool TARMOSourceRetryDue(const TARMOSource* source, uint32_t nowTenths);

// How the read pass reaches a medium: one row per Medium/Format, an absent
// operation looked up in a later row. Replaceable so tests can plug in a fake.
constexpr uint32_t kTARMOFormatAny = 0xFFFFFFFFu;
struct TARMOMediumOps {
  uint32_t Medium;
  uint32_t Format;  // kTARMOFormatAny: every format of the medium
  void (*Open)(TARMOSource*);
  StatusCode (*Read)(ClientSlot*, uint32_t);
  void (*Close)(TARMOSource*);
  // What the connection's wait watches for an open source; kSysWaitNoHandle: nothing.
  SysWaitHandle (*WaitHandle)(const TARMOSource*);
};
void TARMOSourceMediaSet(const TARMOMediumOps* table, uint32_t count);  // null: the built-in media

// A connection that ends releases its serial lines within moments; one that
// opens such a line waits for that, at most waitMs. True when the line is free
// of every ending connection (it may still be held by a live one).
bool TARMOServerSerialLineHandoverWait(const TARMOSource* opener, const char* devicePath, uint32_t waitMs);
