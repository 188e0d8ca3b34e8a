// Server.h -- the server's functions, by the file that holds them: listener, reload, client service and requests, outgoing frames, source table, read pass (records: Source.h).
#pragma once

#include <cstdint>

#include "platform/Status.h"
#include "platform/comm/IpEndpoint.h"
#include "platform/comm/IpPrefix.h"
#include "server/Source.h"
#include "TarmoVersion.h"  // kTARMOServerRelease, from the project's version

constexpr uint32_t kTARMOClientSlots = 4;     // connections served at once
constexpr uint32_t kTARMOHandshakeSlots = 4;  // more records, for connections still in their handshake
constexpr uint32_t kTARMOSlotRecords = kTARMOClientSlots + kTARMOHandshakeSlots;
// The whole handshake, up to the configuration message, must come within this time.
constexpr uint32_t kTARMOHandshakeTenths = 100;
constexpr uint16_t kTARMODefaultPort = 1793;

// Address-family flags of TARMOServerStart.
constexpr uint32_t kTARMOFamilyIpv6Only = 1;
constexpr uint32_t kTARMOFamilyIpv4Only = 2;

struct ServerState {
  IpEndpoint Listener;
  IpEndpoint TlsListener;  // the TLS port's, when there is one
  uint32_t ConnectionCounter;
  ClientSlot Client[kTARMOSlotRecords];
};

// Listener (Listener.cpp).
// Where the listener binds and whom it serves; both are set before
// TARMOServerStart and read only by the server thread afterwards.
// An IPv4 address on a listener that is not IPv4-only is bound in its
// IPv4-mapped form; an IPv6 address needs a listener that is not IPv4-only.
void TARMOServerListenAddrSet(const ORBAOsCommIpPrefixAddr* addr);  // null: the wildcard address
void TARMOServerAllowSet(const ORBAOsCommIpPrefixList* allow);      // null or empty: any address
// Which listeners there are: the plain one unless plain is false, and the
// TLS one on tlsPort (0: none; then the plain one listens whatever plain says).
// Both serve the same slots, and the allowed addresses hold for both.
void TARMOServerListenersSet(bool plain, uint16_t tlsPort);
[[nodiscard]] StatusCode TARMOServerStart(uint16_t port, uint32_t familyFlags);
uint32_t TARMOServerSetupNListen(void* serverState);
// True once the server thread has ended: the server cannot serve.
[[nodiscard]] bool TARMOServerEnded();
// Ends every connection (each closes its sources first) and the listener;
// true when all had closed within waitMs.
bool TARMOServerStop(uint32_t waitMs);

// Reload (Reload.cpp): on a reload request the main thread reads the rights
// (and whatever else has files) again; connections stay.
void TARMOServerReload();

// Client service (ClientService.cpp): one connection's thread.
uint32_t TARMOClientServe(void* clientSlot);

// Client requests (ClientRequests.cpp).
[[nodiscard]] StatusCode TARMOClientMessageReceive(ClientSlot* slot);
[[nodiscard]] StatusCode TARMOClientMessageParse(ClientSlot* slot);
// The count of complaints about the connection's frames not yet logged, in one line.
void TARMOClientComplaintsFlush(ClientSlot* slot);
void ORBABitopShiftR(uint8_t* buffer, uint32_t length, uint32_t bit);

// Outgoing frames (OutgoingFrames.cpp); every one goes out through the
// slot's queue (OutQueue.h), whose sender sends under SendSem.
[[nodiscard]] StatusCode TARMOClientAckSend(ClientSlot* slot);
[[nodiscard]] StatusCode TARMOClientAnnounceDateNTime(ClientSlot* slot);
// A data frame of a captured stamp put from another thread (a shared line's
// reader): behind every frame of the connection put before it; held for
// more until TARMOClientTxFlush (from any thread) when hold is set. Records
// the stamp in the source as TARMOClientStampedSend does.
[[nodiscard]] StatusCode TARMOClientStampedPut(ClientSlot* slot, TARMOSource* source, uint8_t channel, uint8_t kind,
                                               const ORBATimRtc& stamp, const uint8_t* data, uint32_t length,
                                               bool hold);
// Wakes the sender for the data frames the read pass put to wait; 0 when
// none waited. A failed or short send ends the connection like any failed send.
[[nodiscard]] StatusCode TARMOClientTxFlush(ClientSlot* slot);

// Source table (SourceTable.cpp).
// The start-up lines of the media table: which media are enabled, then each
// medium's listing.
void TARMOServerMediaLog();
// The media table: the configuration text (length bytes, NUL-terminated)
// goes to the parser of the first medium whose prefix starts it; a text that
// no prefix starts is refused to the client. The slot keeps the descriptor of
// a configuration it accepted; open, read, wait and close reach the medium
// through it while the slot's Medium and Format are the descriptor's.
[[nodiscard]] StatusCode TARMOSourceConfigParse(ClientSlot* slot, const char* text, uint32_t length);
// Replaceable so tests can plug in a fake medium; null: the built-in media.
void TARMOSourceMediaSet(const TARMOMedium* const* table, uint32_t count);
[[nodiscard]] StatusCode TARMOSourceOpen(ClientSlot* slot, uint32_t index);
[[nodiscard]] StatusCode TARMOSourcesCloseAll(ClientSlot* slot);
// Marks the slot's connection as ending (its lines are released soon) or not;
// set before its sources close, so that connections waiting for its lines
// look at them, and cleared once they are closed.
void TARMOSourcesEndingSet(ClientSlot* slot, bool ending);

// Read pass (ReadPass.cpp).
[[nodiscard]] StatusCode TARMOSourceCheckReadNSend(ClientSlot* slot);
[[nodiscard]] uint32_t ORBAOsTenthsDiffWOv(uint32_t later, uint32_t earlier);
// A failed source is tried again after this pause; one that never failed at once.
constexpr uint32_t kTARMORetryPauseTenths = 100;
[[nodiscard]] bool TARMOSourceRetryDue(const TARMOSource* source, uint32_t nowTenths);
