// SysWait.h -- the one wait of a connection: until any of its handles is readable, or a time-out.
#pragma once

#include <cstdint>

// A handle the wait can watch: a descriptor, an object the system can wait
// for (an event), or a socket as SysWaitSocket gives it.
// kSysWaitNoHandle is skipped.
using SysWaitHandle = int64_t;
constexpr SysWaitHandle kSysWaitNoHandle = -1;

// The wait handle of a socket (the socket itself, or the socket marked for a
// wait of its own kind). kSysWaitNoHandle for no socket.
[[nodiscard]] SysWaitHandle SysWaitSocket(int64_t socket);

// Result bits of one item.
constexpr uint8_t kSysWaitReadable = 0x1;
constexpr uint8_t kSysWaitGone = 0x2;  // hung up, in error, or no open handle: a read reports why

// How many items one wait takes at most.
constexpr uint32_t kSysWaitItemsMax = 16;

struct SysWaitItem {
  SysWaitHandle Handle;
  uint8_t Events;  // set by the wait: kSysWait* bits, 0 when nothing happened
};

// Waits until at least one item's handle is readable or gone, at most timeoutMs
// (0: only looks). Interrupted waits resume with the time left. Returns 0 (with
// every item's Events set, all 0 on time-out) or the platform's error number.
[[nodiscard]] int SysWaitAny(SysWaitItem* items, uint32_t count, uint32_t timeoutMs);
// The same with a time-out in microseconds, where the system waits that
// finely; elsewhere it is rounded up to whole milliseconds.
[[nodiscard]] int SysWaitAnyUs(SysWaitItem* items, uint32_t count, uint32_t timeoutUs);
// The step a short wait of SysWaitAnyUs may overrun its time-out by, in
// microseconds: the system's timer slack, or the period of its clock tick.
extern const uint32_t kSysWaitStepUs;
