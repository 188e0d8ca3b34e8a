// PosixSockRawRing.h -- the raw-socket medium's memory-mapped receive ring (PACKET_RX_RING, TPACKET_V2).
#pragma once

#include <cstdint>

struct ORBAOsCommIpSysDatagram;

// Frames of the ring: a whole datagram of a 1,500-byte Ethernet MTU fits one
// frame behind the frame's header; a larger one (loopback, offloaded segments)
// is read whole from the socket's queue, where the kernel puts a copy of it.
constexpr uint32_t kPosixSockRawRingFrameSize = 2048;
// What the ring asks for first: 8,192 frames, 8 ms of small datagrams at a
// million per second while the connection is busy sending; the kernel holds
// it for each open raw-socket source. Halved down to the least when refused.
constexpr uint32_t kPosixSockRawRingBytes = 16u * 1024u * 1024u;
constexpr uint32_t kPosixSockRawRingBytesLeast = 1024u * 1024u;

// Gives a packet socket that receives nothing yet a ring, before it is bound
// to its traffic. Best effort: where the system refuses (no memory, no such
// option), the socket keeps its ordinary queue and nothing is reported.
void PosixSockRawRingSetUp(int fd);

// Takes up to count datagrams from fd's ring, each copied whole into its
// buffer with the kernel's reception time. False when fd has no ring; else
// *n is the number taken, or -1 with errno: EAGAIN when none was ready, the
// socket's pending error where it has one.
[[nodiscard]] bool PosixSockRawRingTake(int fd, ORBAOsCommIpSysDatagram* d, uint32_t count, int* n);

// Unmaps fd's ring, if it has one; before fd is closed.
void PosixSockRawRingRelease(int fd);

// The frames of fd's ring (0: none), and the datagrams it lost because they
// were cut to a frame and their whole copy could not be queued.
[[nodiscard]] uint32_t PosixSockRawRingFramesGet(int fd);
[[nodiscard]] uint64_t PosixSockRawRingCutDropsGet(int fd);
