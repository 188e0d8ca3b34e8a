// OutQueue.h -- a connection's bounded queue of outgoing frames and the sender thread that empties it, in order, through the endpoint's send calls.
#pragma once

#include <cstdint>

#include "platform/Status.h"

struct ClientSlot;

// What a connection may have waiting beyond its socket's own buffer: a third
// of a second of a busy interface (50,000 frames/s of a hundred bytes and
// more) with room to spare. Allocated once per connection.
constexpr uint32_t kTARMOOutQueueBytes = 4 * 1024 * 1024;
// Frames put to wait for more (the data frames of a read pass) wake the
// sender at the latest once this much waits.
constexpr uint32_t kTARMOOutQueueWakeAt = 64 * 1024;
// At most this much leaves in one send call: the send time-out bounds each
// call, and a client that reads slowly must take one within it.
constexpr uint32_t kTARMOOutQueueSendMax = 128 * 1024;
// How long a connection's last frames may take to leave when it ends.
constexpr uint32_t kTARMOOutQueueDrainMs = 1000;

// One frame to put: head and payload (either may be empty), and whom a failed
// send of it is reported as.
struct TARMOOutFrame {
  const char* Fn;           // "TARMOClientAckSend()"
  const uint8_t* Head;
  uint32_t HeadLen;
  const uint8_t* Payload;
  uint32_t PayloadLen;
  bool Data;                // a data frame: counted among the data frames sent
  bool Hold;                // it may wait for more before the sender is woken
};

// Allocates the slot's queue and starts its sender; a failure is logged.
[[nodiscard]] StatusCode TARMOOutQueueStart(ClientSlot* slot);
// Ends the sender after what is queued has left, or after drainMs (0: at
// once, the rest is dropped), and frees the queue. No put may come after it.
void TARMOOutQueueStop(ClientSlot* slot, uint32_t drainMs);
// Puts one frame behind every frame put before it, from any thread. Fails
// (ORBA_ST_FAILED) once the connection's stream is broken: a send failed, or
// the queue overflowed, which is logged here and ends the connection.
[[nodiscard]] StatusCode TARMOOutQueuePut(ClientSlot* slot, const TARMOOutFrame& frame);
// Wakes the sender for the frames put to wait; ORBA_ST_OK when none waited,
// ORBA_ST_FAILED when the stream is broken.
[[nodiscard]] StatusCode TARMOOutQueueRelease(ClientSlot* slot);
// Waits until every frame put has been handed to the endpoint (or dropped
// with a broken stream), at most timeoutMs; false when frames still wait.
// Frames put to wait are not released by it.
[[nodiscard]] bool TARMOOutQueueSentWait(ClientSlot* slot, uint32_t timeoutMs);
// Bytes put to wait and not yet released.
[[nodiscard]] uint32_t TARMOOutQueueHeld(const ClientSlot* slot);
// What the sender has handed to the endpoint so far.
struct TARMOOutQueueCounts {
  uint64_t BytesSent;
  uint64_t DataFramesSent;  // data frames whose every byte left
  uint64_t Queued;          // bytes waiting now
};
[[nodiscard]] TARMOOutQueueCounts TARMOOutQueueCountsGet(const ClientSlot* slot);
