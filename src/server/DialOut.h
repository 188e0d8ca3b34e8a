// DialOut.h -- the collectors the server dials itself: the --connect targets, the pause before each new dial, and the hand-over of a dialled connection to the listener.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Status.h"
#include "platform/StrBuf.h"
#include "platform/comm/IpEndpoint.h"
#include "platform/sys/SysTls.h"

struct ClientSlot;

constexpr uint32_t kTARMODialTargetsMax = 8;
constexpr size_t kTARMODialHostSize = 254;  // the longest host name and its terminator

// One --connect value: "[tls:]HOST:PORT", an IPv6 address as "[ADDR]:PORT".
struct TARMODialTarget {
  uint8_t Tls;                     // dial with TLS
  char Host[kTARMODialHostSize];   // a name or an address, without brackets
  uint16_t Port;                   // host order, never 0
};

// Fills *target from text; ORBA_ST_INVALID when it is no such value
// (nothing is logged: the command line says why).
[[nodiscard]] StatusCode TARMODialTargetParse(const char* text, TARMODialTarget* target);
// "HOST:PORT", an IPv6 address in brackets, "tls:" in front for TLS.
void TARMODialTargetStrBufCat(StrBuf* b, const TARMODialTarget* target);

// The pauses between dials: the first after 1 s, each next one twice the one
// before, at most 60 s, each moved by up to a tenth either way so that many
// sites do not dial in step. A connection that was served this long starts
// them at the first again.
constexpr uint32_t kTARMODialFirstMs = 1000;
constexpr uint32_t kTARMODialMostMs = 60000;
constexpr uint32_t kTARMODialJitterPercent = 10;
constexpr uint32_t kTARMODialServedLongMs = 10000;
static_assert(kTARMODialFirstMs * (100 - kTARMODialJitterPercent) / 100 > 0, "a pause never drops to nothing");

// Zero-initialised: no pause taken yet.
struct TARMODialBackoff {
  uint32_t PauseMs;  // the last pause before its jitter
};
// The pause before the next dial, after a dial that failed or a connection
// that ended; servedMs how long it was served (0: it failed or was never
// served), random any value, for the jitter.
[[nodiscard]] uint32_t TARMODialBackoffNext(TARMODialBackoff* backoff, uint32_t servedMs, uint32_t random);

// The targets, set before TARMOServerStart (at most kTARMODialTargetsMax);
// ORBA_ST_NOT_SUPPORTED, logged, for a TLS target without the TLS files.
[[nodiscard]] StatusCode TARMODialOutSet(const TARMODialTarget* targets, uint32_t count);
// Adds the targets' ports not yet among ports[0..count) (room for
// kTARMODialTargetsMax more); returns the new count.
[[nodiscard]] uint32_t TARMODialOutPortsAdd(uint16_t* ports, uint32_t count);
// Starts a dialling thread for each target; the server thread calls it once
// it listens, so a dialled connection is served like an accepted one.
void TARMODialOutStart();

// What a connection dialled with TLS brings to its slot: the session its
// dialling thread began (the collector's certificate checked there) and that
// certificate. Session null: a plain connection.
struct TARMODialledTls {
  SysTlsSession* Session;
  SysTlsPeer Peer;
};

// The listener's side (its thread only). A dialled connection that waits for
// a slot is put into the listener's Fd and Peer as if just accepted, its TLS
// session into *tls: true. The listener then tells which slot took it (null:
// none; the listener closed the session and the socket).
[[nodiscard]] bool TARMODialOutTake(IpEndpoint* listener, TARMODialledTls* tls);
void TARMODialOutTaken(const ClientSlot* slot);
