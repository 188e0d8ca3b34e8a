// OutQueue.cpp -- a connection's bounded queue of outgoing frames and the sender thread that empties it, in order, through the endpoint's send calls.
#include "server/OutQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/Threads.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysSocket.h"
#include "server/ServerInternal.h"

namespace {

constexpr const char* kLogModule = "TARMOServer";
constexpr int32_t kStartSemTenths = 10;  // 1 s for the thread start to complete
// Beyond the drain time, how long a stopping sender may take to return by itself.
constexpr uint32_t kSenderEndMs = 100;
// Frames put one after another under one name form a run; a failed send is
// reported as its run's, and a run's data frames count as sent once all of
// it left. A run ends at another name, or before it would pass kRunBytes:
// one send takes the rest of a run, so a send never spans two names, never
// exceeds kTARMOOutQueueSendMax and always ends with a whole frame.
constexpr uint32_t kRuns = 256;
constexpr uint64_t kRunBytes = kTARMOOutQueueSendMax;
static_assert(kTARMOOutQueueSendMax >= kTARMOFrameBufferSize, "a run holds the largest frame");

struct Run {
  uint64_t Start;       // its first byte, counted from the connection's first
  const char* Fn;
  uint32_t DataFrames;
  uint64_t PutMs;       // when its first frame was put (monotonic)
};

uint64_t NowMs() { return ORBATimCombGet(0).Mc.MSec; }

}  // namespace

// Head, Tail and Released count bytes from the connection's first; the ring
// holds Head - Tail of them. Everything but the ring and Thread is under Lock.
struct TARMOOutQueue {
  ClientSlot* Slot;
  std::mutex Lock;
  std::condition_variable Wake;
  std::condition_variable Sent;  // for TARMOOutQueueSentWait
  uint32_t SentWaiters;
  uint64_t Head;       // bytes put
  uint64_t Tail;       // bytes the sender has handed to the endpoint (or dropped)
  uint64_t Released;   // bytes the sender is woken for
  Run Runs[kRuns];
  uint32_t RunFirst;
  uint32_t RunCount;
  bool SenderWaiting;
  bool Broken;         // a send failed or the queue overflowed: nothing more leaves
  bool Stopping;
  bool Done;           // the sender has returned
  uint64_t DrainUntilMs;
  uint64_t BytesSent;
  uint64_t DataFramesSent;
  ORBAOsThread Thread;
  alignas(64) uint8_t Ring[kTARMOOutQueueBytes];
};

namespace {

Run& RunAt(TARMOOutQueue* q, uint32_t k) { return q->Runs[(q->RunFirst + k) % kRuns]; }

// The frame joins the newest run, or begins one; a full table lengthens the newest.
void RunNote(TARMOOutQueue* q, const TARMOOutFrame& f) {
  if (q->RunCount != 0) {
    Run& last = RunAt(q, q->RunCount - 1);
    const uint64_t need = static_cast<uint64_t>(f.HeadLen) + f.PayloadLen;
    if (q->RunCount == kRuns || (last.Fn == f.Fn && q->Head + need - last.Start <= kRunBytes)) {
      last.DataFrames += f.Data ? 1 : 0;
      return;
    }
  }
  Run& r = RunAt(q, q->RunCount++);
  r = Run{q->Head, f.Fn, f.Data ? 1u : 0u, NowMs()};
}

// Where the oldest run ends: the next one's start, or Head.
uint64_t RunEnd(TARMOOutQueue* q) { return q->RunCount > 1 ? RunAt(q, 1).Start : q->Head; }

// Runs wholly sent are counted and leave the table.
void RunsPassed(TARMOOutQueue* q) {
  while (q->RunCount != 0 && RunEnd(q) <= q->Tail) {
    q->DataFramesSent += RunAt(q, 0).DataFrames;
    q->RunFirst = (q->RunFirst + 1) % kRuns;
    --q->RunCount;
  }
}

void Drop(TARMOOutQueue* q) {
  q->Tail = q->Head;
  q->Released = q->Head;
  q->RunCount = 0;
}

void Copy(TARMOOutQueue* q, uint64_t at, const uint8_t* from, uint32_t len) {
  if (len == 0) return;
  const uint32_t off = static_cast<uint32_t>(at % kTARMOOutQueueBytes);
  const uint32_t first = len < kTARMOOutQueueBytes - off ? len : kTARMOOutQueueBytes - off;
  std::memcpy(q->Ring + off, from, first);
  if (first < len) std::memcpy(q->Ring, from + first, len - first);
}

// What may leave next: from Tail to the end of its run (whole frames, at
// most kTARMOOutQueueSendMax but where a full table lengthened the run).
// Zero when the sender is to end.
uint32_t ChunkChoose(TARMOOutQueue* q) {
  if (q->Broken || q->Tail == q->Head) return 0;
  if (q->Stopping && NowMs() >= q->DrainUntilMs) return 0;
  return static_cast<uint32_t>(RunEnd(q) - q->Tail);
}

// Sends while frames are released; sleeps otherwise. A failed send is logged
// (as its frame's function) by SendLockedThenGive, which also marks the
// connection; what waited is dropped.
void SenderLoop(TARMOOutQueue* q) {
  ClientSlot* c = q->Slot;
  std::unique_lock<std::mutex> lock(q->Lock);
  for (;;) {
    while (!q->Stopping && (q->Broken || q->Released <= q->Tail)) {
      q->SenderWaiting = true;
      q->Wake.wait(lock);
      q->SenderWaiting = false;
    }
    const uint32_t n = ChunkChoose(q);
    if (n == 0) {
      if (q->Stopping) return;
      q->Released = q->Tail;  // held frames wait for their release
      continue;
    }
    // A chunk that wraps round the ring's end leaves in one call of two parts.
    const uint32_t off = static_cast<uint32_t>(q->Tail % kTARMOOutQueueBytes);
    const uint32_t first = n < kTARMOOutQueueBytes - off ? n : kTARMOOutQueueBytes - off;
    const char* fn = RunAt(q, 0).Fn;
    lock.unlock();
    StatusCode st = server_detail::SendLockTake(c, fn);
    if (st == ORBA_ST_OK) st = server_detail::SendLockedThenGive(c, fn, q->Ring + off, first, q->Ring, n - first);
    lock.lock();
    if (st != ORBA_ST_OK) {
      c->SendFailed = 1;
      q->Broken = true;
      Drop(q);
    } else {
      q->Tail += n;
      q->BytesSent += n;
      RunsPassed(q);
    }
    if (q->SentWaiters != 0 && q->Tail == q->Head) q->Sent.notify_all();
  }
}

uint32_t SenderRun(void* arg) {
  auto* q = static_cast<TARMOOutQueue*>(arg);
  (void)ORBAOsWin32SemTake(&q->Thread.StartSem, kStartSemTenths);
  SenderLoop(q);
  {
    std::lock_guard<std::mutex> lock(q->Lock);
    q->Done = true;
  }
  q->Sent.notify_all();
  ORBAOsWin32ThreadExit(&q->Thread, 0);
}

// The connection has fallen too far behind: it ends, the others go on.
void OverflowLog(ClientSlot* c, uint64_t queued, uint64_t waitedMs) {
  StrBufN<64> who;
  ORBAOsCommIpPeerStrBufCat(&who.Buf, &c->Endpoint);
  StrBufN<24> bytes;
  ORBAStrBufSize_tCat(&bytes.Buf, static_cast<size_t>(queued));
  ORBA_LOG(ORBA_LOG_WARNING, "%s: Connection %u to %s is %s bytes (%u ms) behind; connection closed",
           "TARMOClientServe()", c->ConnectionNumber, who.c_str(), bytes.c_str(), static_cast<unsigned>(waitedMs));
}

}  // namespace

StatusCode TARMOOutQueueStart(ClientSlot* c) {
  auto* q = new (std::nothrow) TARMOOutQueue;
  if (q == nullptr) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: ORBAOS_MALLOC() returned NULL", "TARMOOutQueueStart()");
    return ORBA_ST_NO_MEMORY;
  }
  q->Slot = c;
  q->Head = q->Tail = q->Released = 0;
  q->RunFirst = q->RunCount = 0;
  q->SenderWaiting = q->Broken = q->Stopping = q->Done = false;
  q->SentWaiters = 0;
  q->DrainUntilMs = 0;
  q->BytesSent = q->DataFramesSent = 0;
  q->Thread = ORBAOsThread{};
  c->Out = q;
  StrBufN<20> name;
  ORBAStrBufCStrCpy(&name.Buf, "tTrmSend");
  ORBAStrBufHexCat(&name.Buf, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c) & 0xFFFF), 4);
  // The sender runs at the connection's own priority: a frame must not wait for it.
  const StatusCode st = ORBAOsWin32ThreadStart(&q->Thread, name.c_str(), kORBAThreadPriorityTimeCritical, SenderRun, q);
  if (st != ORBA_ST_OK && q->Thread.ThreadHandle == 0) {
    c->Out = nullptr;
    delete q;
    return st;
  }
  return ORBA_ST_OK;
}

void TARMOOutQueueStop(ClientSlot* c, uint32_t drainMs) {
  TARMOOutQueue* q = c->Out;
  if (q == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(q->Lock);
    q->Stopping = true;
    q->Released = q->Head;
    q->DrainUntilMs = NowMs() + drainMs;
  }
  q->Wake.notify_one();
  bool done = false;
  {
    std::unique_lock<std::mutex> lock(q->Lock);
    done = q->Sent.wait_for(lock, std::chrono::milliseconds(drainMs + kSenderEndMs), [q] { return q->Done; });
  }
  // A sender still in a send to a client that stopped reading would hold the
  // connection until the send time-out; the socket's end cuts that send short.
  if (!done) (void)SysSocketShutdown(ORBAOsCommIpFdGet(&c->Endpoint), SysSocketShut::Both);
  const StatusCode st = ORBAOsWin32ThreadJoin(&q->Thread);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, "TARMOOutQueueStop()", st, "THREADJOIN()");
    return;  // the sender may still use the queue: it is left, not freed
  }
  c->DataFramesSent = q->DataFramesSent;
  c->BytesSent = q->BytesSent;
  c->Out = nullptr;
  delete q;
}

StatusCode TARMOOutQueuePut(ClientSlot* c, const TARMOOutFrame& f) {
  TARMOOutQueue* q = c->Out;
  if (q == nullptr) return ORBA_ST_FAILED;
  const uint64_t need = static_cast<uint64_t>(f.HeadLen) + f.PayloadLen;
  std::unique_lock<std::mutex> lock(q->Lock);
  if (q->Broken || q->Stopping) return ORBA_ST_FAILED;
  const uint64_t queued = q->Head - q->Tail;
  if (queued + need > kTARMOOutQueueBytes) {
    const uint64_t waited = q->RunCount != 0 ? NowMs() - RunAt(q, 0).PutMs : 0;
    q->Broken = true;
    c->SendFailed = 1;
    const bool wake = q->SenderWaiting;
    lock.unlock();
    if (wake) q->Wake.notify_one();
    OverflowLog(c, queued, waited);
    return ORBA_ST_FAILED;
  }
  RunNote(q, f);
  Copy(q, q->Head, f.Head, f.HeadLen);
  Copy(q, q->Head + f.HeadLen, f.Payload, f.PayloadLen);
  q->Head += need;
  if (f.Hold && q->Head - q->Released < kTARMOOutQueueWakeAt) return ORBA_ST_OK;
  q->Released = q->Head;
  const bool wake = q->SenderWaiting;
  lock.unlock();
  if (wake) q->Wake.notify_one();
  return ORBA_ST_OK;
}

StatusCode TARMOOutQueueRelease(ClientSlot* c) {
  TARMOOutQueue* q = c->Out;
  if (q == nullptr) return ORBA_ST_OK;
  std::unique_lock<std::mutex> lock(q->Lock);
  if (q->Released >= q->Head || q->Tail >= q->Head) return ORBA_ST_OK;  // what failed was dropped
  if (q->Broken) return ORBA_ST_FAILED;
  q->Released = q->Head;
  const bool wake = q->SenderWaiting;
  lock.unlock();
  if (wake) q->Wake.notify_one();
  return ORBA_ST_OK;
}

bool TARMOOutQueueSentWait(ClientSlot* c, uint32_t timeoutMs) {
  TARMOOutQueue* q = c->Out;
  if (q == nullptr) return true;
  std::unique_lock<std::mutex> lock(q->Lock);
  ++q->SentWaiters;
  const bool sent = q->Sent.wait_for(lock, std::chrono::milliseconds(timeoutMs), [q] { return q->Tail == q->Head; });
  --q->SentWaiters;
  return sent;
}

uint32_t TARMOOutQueueHeld(const ClientSlot* c) {
  TARMOOutQueue* q = c->Out;
  if (q == nullptr) return 0;
  std::lock_guard<std::mutex> lock(q->Lock);
  const uint64_t from = q->Released > q->Tail ? q->Released : q->Tail;
  return static_cast<uint32_t>(q->Head - from);
}

TARMOOutQueueCounts TARMOOutQueueCountsGet(const ClientSlot* c) {
  TARMOOutQueue* q = c->Out;
  if (q == nullptr) return TARMOOutQueueCounts{};
  std::lock_guard<std::mutex> lock(q->Lock);
  return TARMOOutQueueCounts{q->BytesSent, q->DataFramesSent, q->Head - q->Tail};
}
