// PosixSockRawRing.cpp -- PACKET_RX_RING with TPACKET_V2 frames: datagrams taken from shared memory, one copy each.
#include "platform/posix/PosixSockRawRing.h"

#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/sys/SysSocket.h"

namespace {

// Blocks of 64 KiB: small enough for the kernel to find whole, a multiple of
// the frame so that the frames lie end to end in the mapping.
constexpr uint32_t kBlockSize = 64u * 1024u;
static_assert(kBlockSize % kPosixSockRawRingFrameSize == 0, "frames lie end to end across blocks");
static_assert(kPosixSockRawRingBytesLeast % kBlockSize == 0, "the least ring is whole blocks");
static_assert(kPosixSockRawRingFrameSize % TPACKET_ALIGNMENT == 0, "frames are aligned as the kernel wants");
// Where a SOCK_DGRAM packet socket puts the datagram in a TPACKET_V2 frame.
constexpr uint32_t kDatagramOffset = TPACKET_ALIGN(TPACKET2_HDRLEN) + 16;
static_assert(kPosixSockRawRingFrameSize - kDatagramOffset >= 1500, "an Ethernet MTU's datagram fits one frame");

struct Ring {
  uint8_t* Base;
  size_t Bytes;
  uint32_t Frames;
  uint32_t Head;  // the next frame in the kernel's order
  uint64_t CutDrops;
};

// One per open raw-socket source: four connections and one being displaced
// need five.
constexpr size_t kSlots = 16;

// A slot is found by its descriptor without a lock: only the thread that owns
// the socket sets up, takes from and releases its ring; the lock orders the
// owners among themselves when they claim and free slots.
struct Slot {
  std::atomic<int> Fd{-1};
  Ring R{};
};
std::array<Slot, kSlots> gSlots;
std::mutex gSlotsLock;

Slot* SlotOf(int fd) {
  if (fd < 0) return nullptr;
  for (Slot& s : gSlots) {
    if (s.Fd.load(std::memory_order_acquire) == fd) return &s;
  }
  return nullptr;
}

// Asks for the largest ring the system grants; its size in bytes, 0 when none.
size_t RingRequest(int fd) {
  for (uint32_t bytes = kPosixSockRawRingBytes; bytes >= kPosixSockRawRingBytesLeast; bytes /= 2) {
    tpacket_req req{};
    req.tp_block_size = kBlockSize;
    req.tp_block_nr = bytes / kBlockSize;
    req.tp_frame_size = kPosixSockRawRingFrameSize;
    req.tp_frame_nr = bytes / kPosixSockRawRingFrameSize;
    if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) == 0) return bytes;
    if (errno != ENOMEM) return 0;
  }
  return 0;
}

void RingRefuse(int fd) {
  tpacket_req none{};
  (void)::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
}

}  // namespace

void PosixSockRawRingSetUp(int fd) {
  std::lock_guard<std::mutex> lock(gSlotsLock);
  Slot* slot = nullptr;
  for (Slot& s : gSlots) {
    if (s.Fd.load(std::memory_order_relaxed) < 0) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) return;
  const int version = TPACKET_V2;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) return;
  // A datagram longer than a frame is also queued whole on the socket, and its
  // frame says so.
  const int copyWhole = 1;
  if (::setsockopt(fd, SOL_PACKET, PACKET_COPY_THRESH, &copyWhole, sizeof copyWhole) != 0) return;
  const size_t bytes = RingRequest(fd);
  if (bytes == 0) return;
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (base == MAP_FAILED) {
    RingRefuse(fd);
    return;
  }
  slot->R = Ring{static_cast<uint8_t*>(base), bytes, static_cast<uint32_t>(bytes / kPosixSockRawRingFrameSize), 0, 0};
  slot->Fd.store(fd, std::memory_order_release);
}

bool SysSockRawRingTake(int fd, SysSocketDatagram* d, uint32_t count, int* n) {
  Slot* slot = SlotOf(fd);
  if (slot == nullptr) return false;
  Ring* r = &slot->R;
  uint32_t taken = 0;
  while (taken < count) {
    auto* h = reinterpret_cast<tpacket2_hdr*>(r->Base + static_cast<size_t>(r->Head) * kPosixSockRawRingFrameSize);
    std::atomic_ref<uint32_t> status(h->tp_status);
    const uint32_t st = status.load(std::memory_order_acquire);
    if ((st & TP_STATUS_USER) == 0) break;
    SysSocketDatagram* out = &d[taken];
    bool whole = true;
    if ((st & TP_STATUS_COPY) != 0) {
      // Cut to the frame; the whole datagram waits on the socket's queue,
      // which holds only these, in the ring's order.
      const ssize_t got = ::recv(fd, out->Buf, out->Capacity, MSG_DONTWAIT);
      whole = got >= 0;
      out->Size = whole ? static_cast<uint32_t>(got) : 0;
    } else if (h->tp_snaplen < h->tp_len) {
      whole = false;  // cut, and no room for its copy: lost as a full queue loses it
    } else {
      out->Size = std::min(h->tp_snaplen, out->Capacity);
      std::memcpy(out->Buf, reinterpret_cast<const uint8_t*>(h) + h->tp_net, out->Size);
    }
    out->Sec = static_cast<int64_t>(h->tp_sec);
    out->Nsec = h->tp_nsec;
    out->Stamped = true;
    status.store(TP_STATUS_KERNEL, std::memory_order_release);
    r->Head = r->Head + 1 == r->Frames ? 0 : r->Head + 1;
    if (whole) {
      ++taken;
    } else {
      ++r->CutDrops;
    }
  }
  if (taken == 0) {
    // Readable with nothing in the ring: the socket has an error to report
    // (its interface went down or away), as a receive would have.
    int err = 0;
    socklen_t len = sizeof err;
    errno = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0 ? err : EAGAIN;
    *n = -1;
  } else {
    *n = static_cast<int>(taken);
  }
  return true;
}

void SysSockRawRingRelease(int fd) {
  if (SlotOf(fd) == nullptr) return;  // most sockets: no lock taken
  std::lock_guard<std::mutex> lock(gSlotsLock);
  Slot* slot = SlotOf(fd);
  if (slot == nullptr) return;
  slot->Fd.store(-1, std::memory_order_release);
  (void)::munmap(slot->R.Base, slot->R.Bytes);
  slot->R = Ring{};
}

uint32_t PosixSockRawRingFramesGet(int fd) {
  const Slot* slot = SlotOf(fd);
  return slot == nullptr ? 0 : slot->R.Frames;
}

uint64_t PosixSockRawRingCutDropsGet(int fd) {
  const Slot* slot = SlotOf(fd);
  return slot == nullptr ? 0 : slot->R.CutDrops;
}
