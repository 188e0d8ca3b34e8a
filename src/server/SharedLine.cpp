// SharedLine.cpp -- the table of tapped serial lines: join with the same settings or be refused, one reader thread per line that stamps each batch at arrival and puts it to every tap, the last tap closing the line.
#include "server/SharedLine.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

#include "media/serial/SerialMedium.h"
#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/Threads.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysWait.h"
#include "server/Server.h"
#include "server/ServerInternal.h"

namespace {

constexpr const char* kLogModule = "TARMOServerSerial";
constexpr const char* kJoinFn = "TARMOSharedLineJoin()";
constexpr const char* kLeaveFn = "TARMOSharedLineLeave()";
constexpr uint32_t kReaderLookMs = 50;  // how soon a reader sees that its line is to close
constexpr uint32_t kTapsMax = kTARMOSlotRecords * 2;
constexpr uint64_t kOrderWaitMs = 3;  // how long a read seen later gives way at most

// One connection's tap: its slot, its source, the channel the source is in
// that connection.
struct Tap {
  ClientSlot* Slot;
  TARMOSource* Source;
  uint8_t Channel;
  bool Broken;  // a put failed: the connection ends, nothing more goes to it
};

}  // namespace

struct TARMOSharedLine {
  bool Used;  // under gLinesLock
  char DevicePath[kTARMOSerialDevicePathSize];
  SerialPort Port;  // the reader's while it runs
  ORBAOsThread Reader;
  std::atomic<bool> Threaded;  // the reader thread runs; before, the only tap's connection reads
  std::atomic<bool> Stop;
  std::atomic<bool> Lost;
  std::atomic<uint32_t> LostError;
  // The moment (microseconds of the wall clock) its reader's wait saw it
  // readable, until that read is done; 0: none.
  std::atomic<uint64_t> ReadyUs;
  Tap Taps[kTapsMax];  // under gPutLock
  uint32_t TapCount;
  uint8_t Data[kTARMOFrameBufferSize];  // one batch's characters
};

namespace {

TARMOSharedLine gLines[kTARMOSharedLinesMax];
// Who taps which line, the opens and closes.
std::mutex gLinesLock;
// The taps of every line and the puts to them: one read of one line at a
// time, the line seen readable first going first.
std::mutex gPutLock;

TARMOSharedLine* LineFind(const char* devicePath) {
  for (TARMOSharedLine& l : gLines) {
    if (l.Used && std::strcmp(l.DevicePath, devicePath) == 0) return &l;
  }
  return nullptr;
}

bool SettingsSame(const SerialPort& a, const SerialPort& b) {
  return a.Baud == b.Baud && a.DataBits == b.DataBits && a.ParityCode == b.ParityCode &&
         a.StopBitsCode == b.StopBitsCode;
}

// Puts the characters of one batch to every tap that still takes them; the
// connection that reads the line itself collects them with its read pass's.
// False when the batch held only line states.
bool BatchPut(TARMOSharedLine* l, const uint32_t* words, uint32_t count, const ORBATimComb& time,
              const ClientSlot* own) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if ((words[i] & kORBASerialWordStatusOnly) == 0 && n < sizeof l->Data) {
      l->Data[n++] = static_cast<uint8_t>(words[i] & kORBASerialWordChar);
    }
  }
  if (n == 0) return false;
  for (uint32_t t = 0; t < l->TapCount; ++t) {
    Tap& tap = l->Taps[t];
    if (tap.Broken) continue;
    const StatusCode st =
        tap.Slot == own ? TARMOClientStampedSend(tap.Slot, tap.Source, tap.Channel, kTARMOKindSerial, time.Rtc, l->Data, n)
            : TARMOClientStampedPut(tap.Slot, tap.Source, tap.Channel, kTARMOKindSerial, time.Rtc, l->Data, n, true);
    if (st != ORBA_ST_OK) tap.Broken = true;
  }
  return true;
}

// What the line has, batch by batch, under the put lock: stamped with ready
// when the wait saw it readable. False when the line is gone for good;
// *sent whether any batch went out.
bool LineReadLocked(TARMOSharedLine* l, uint8_t events, const ORBATimComb& ready, const ClientSlot* own,
                    bool* sent) {
  uint32_t words[kTARMOSerialWordsPerRead];
  l->Port.ReadyKnown = events == kSysWaitReadable;
  l->Port.ReadyTime = ready;
  for (;;) {
    uint32_t count = 0;
    ORBATimComb time{};
    const StatusCode st = ORBAOsCommWin32SerialRecv(&l->Port, words, &count, &time, kTARMOSerialWordsPerRead);
    l->Port.ReadyKnown = false;
    if (count == 0) return !(st != ORBA_ST_OK && l->Port.LineGone);
    if (BatchPut(l, words, count, time, own)) *sent = true;
    if (!ORBAOsCommSerialRxPending(&l->Port)) return true;
  }
}

// The line is gone: closed here, its taps find out and leave.
void LineLostSet(TARMOSharedLine* l) {
  l->LostError.store(l->Port.LastError);
  (void)ORBAOsCommSerialShutdown(&l->Port);
  l->Lost.store(true);
}

uint64_t StampUs(const ORBATimComb& t) {
  return static_cast<uint64_t>(t.Rtc.Sec) * 1000000u + static_cast<uint64_t>(t.Rtc.USec);
}

// Whether another line's reader saw its line readable before readyUs and
// has not read it yet.
bool EarlierReadPending(const TARMOSharedLine* self, uint64_t readyUs) {
  for (const TARMOSharedLine& o : gLines) {
    const uint64_t other = &o != self ? o.ReadyUs.load() : 0;
    if (other != 0 && other < readyUs) return true;
  }
  return false;
}

// The reader thread's read, stamped with the moment its wait returned; what
// it put waits for more (*held) until the line has nothing more ready
// (TapsRelease). A line another reader saw readable earlier is read first,
// so the two lines of a pair reach each connection in the order they
// arrived even when one reader ran late.
bool LineRead(TARMOSharedLine* l, uint8_t events, bool* held) {
  const ORBATimComb ready = ORBATimCombGet(0);
  const uint64_t readyUs = StampUs(ready);
  l->ReadyUs.store(readyUs);
  std::unique_lock<std::mutex> lock(gPutLock);
  while (EarlierReadPending(l, readyUs) && ORBATimCombGet(0).Mc.MSec - ready.Mc.MSec < kOrderWaitMs) {
    lock.unlock();
    ORBAOsWin32Sleep(0);
    lock.lock();
  }
  bool sent = false;
  const bool there = LineReadLocked(l, events, ready, nullptr, &sent);
  l->ReadyUs.store(0);
  *held = *held || sent;
  return there;
}

// What the reads put leaves now: each tap's sender is woken once.
void TapsRelease(TARMOSharedLine* l) {
  std::lock_guard<std::mutex> lock(gPutLock);
  for (uint32_t t = 0; t < l->TapCount; ++t) {
    Tap& tap = l->Taps[t];
    if (!tap.Broken && TARMOClientTxFlush(tap.Slot) != ORBA_ST_OK) tap.Broken = true;
  }
}

// The line's thread: waits for it, reads it, until the last tap leaves or the
// line is lost (closed then; the taps find out and leave).
uint32_t ReaderRun(void* arg) {
  TARMOSharedLine* l = static_cast<TARMOSharedLine*>(arg);
  bool held = false;  // frames put wait for the sender's wake
  while (!l->Stop.load()) {
    SysWaitItem item{gSysSerialSvc.WaitHandle(l->Port.Handle), 0};
    // While frames wait, only look: they leave as soon as the line pauses.
    const int e = SysWaitAny(&item, 1, held ? 0 : kReaderLookMs);
    if (e != 0) {
      ORBA_LOG_FAILED(ORBA_LOG_ERROR, "TARMOSharedLineRead()", e, "select()");
      ORBAOsWin32Sleep(kReaderLookMs);  // rather than spin on a wait that cannot be made
      continue;
    }
    if (item.Events == 0) {
      if (held) TapsRelease(l);
      held = false;
      continue;
    }
    if (!LineRead(l, item.Events, &held)) {
      if (held) TapsRelease(l);
      LineLostSet(l);
      break;
    }
  }
  return 0;
}

// Opens the line with the source's settings, the source its first tap; its
// connection reads it. False with the source's port telling why.
bool LineOpen(TARMOSharedLine* l, ClientSlot* slot, uint32_t index) {
  TARMOSerialSourceState* state = &slot->Source[index].Medium.Serial;
  std::memcpy(l->DevicePath, state->DevicePath, sizeof l->DevicePath);
  l->Port = state->Port;
  l->Port.Shared.ClassName = l->DevicePath;
  if (ORBAOsCommSerialStart(&l->Port) != ORBA_ST_OK) {
    state->Port.LastError = l->Port.LastError;
    state->Port.Refusal = l->Port.Refusal;
    return false;
  }
  l->Port.EventWaitMs = 0;  // the reader's wait watches the line
  l->Threaded.store(false);
  l->Stop.store(false);
  l->Lost.store(false);
  l->LostError.store(0);
  l->Taps[0] = Tap{slot, &slot->Source[index], index == 0 ? kTARMOChannelFirst : kTARMOChannelSecond, false};
  l->TapCount = 1;
  l->Used = true;
  return true;
}

// A second tap: from now on the line's own thread reads it (under the put
// lock, so the connection that read it until now cannot be halfway through).
void ReaderStart(TARMOSharedLine* l) {
  l->Reader.ThreadHandle = 0;
  const StatusCode st = ORBAOsWin32ThreadStart(&l->Reader, "tTrmLine", kORBAThreadPriorityTimeCritical, ReaderRun, l);
  if (st != ORBA_ST_OK && l->Reader.ThreadHandle == 0) {
    // Nobody would read the line for the others: its first tap goes on reading it for all.
    ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kJoinFn, st, "THREADSTART()");
    return;
  }
  l->Threaded.store(true);
}

// The other line of a connection that taps l, when its own thread reads it.
// Under gLinesLock, which guards every source's Line.
TARMOSharedLine* OwnReadPartner(const ClientSlot* slot, const TARMOSharedLine* l) {
  for (const TARMOSource& src : slot->Source) {
    TARMOSharedLine* o = src.Open ? src.Medium.Serial.Line : nullptr;
    if (o != nullptr && o != l && o->Used && !o->Threaded.load()) return o;
  }
  return nullptr;
}

// Once a line has its reader thread, the other line of each connection that
// taps it gets one too: every line such a connection hears is then stamped
// under the put lock, and the two reach it in the order they arrived.
void ReadersSpread(TARMOSharedLine* l) {
  for (uint32_t t = 0; t < l->TapCount; ++t) {
    TARMOSharedLine* o = OwnReadPartner(l->Taps[t].Slot, l);
    if (o != nullptr) ReaderStart(o);
  }
}

void LineClose(TARMOSharedLine* l) {
  l->Stop.store(true);
  if (l->Threaded.load()) {
    const StatusCode joined = ORBAOsWin32ThreadJoin(&l->Reader);
    if (joined != ORBA_ST_OK) ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kLeaveFn, joined, "THREADJOIN()");
    l->Threaded.store(false);
  }
  StrBufN<ORBAStrBufEscapedSize(kTARMOSerialDevicePathSize)> shown;
  const char* path = ORBAStrBufEscapedCStr(&shown.Buf, l->DevicePath);
  if (!l->Lost.load()) {
    const StatusCode st = ORBAOsCommSerialShutdown(&l->Port);
    if (st != ORBA_ST_OK) ORBA_LOG_FAILED_ST(ORBA_LOG_WARNING, kLeaveFn, st, "ORBAOsCommSerialShutdown for \"%s\"", path);
  }
  const StatusCode st = ORBAOsCommSerialDestruct(&l->Port);
  if (st != ORBA_ST_OK) ORBA_LOG_FAILED_ST(ORBA_LOG_WARNING, kLeaveFn, st, "ORBAOsCommSerialDestruct for \"%s\"", path);
  l->Used = false;
}

}  // namespace

bool TARMOSharedLineApplies(const ClientSlot* slot) {
  const ClientSlot* first = server_detail::gServer.Client;
  return std::greater_equal<const ClientSlot*>()(slot, first) &&
         std::less<const ClientSlot*>()(slot, first + kTARMOSlotRecords);
}

bool TARMOSharedLineOtherSettings(const SerialPort* port) {
  std::lock_guard<std::mutex> lock(gLinesLock);
  const TARMOSharedLine* l = LineFind(port->Shared.ClassName != nullptr ? port->Shared.ClassName : "");
  return l != nullptr && !SettingsSame(l->Port, *port);
}

TARMOSharedJoin TARMOSharedLineJoin(ClientSlot* slot, uint32_t index) {
  TARMOSource& src = slot->Source[index];
  TARMOSerialSourceState& state = src.Medium.Serial;
  std::lock_guard<std::mutex> lock(gLinesLock);
  TARMOSharedLine* l = LineFind(state.DevicePath);
  if (l != nullptr && !SettingsSame(l->Port, state.Port)) return TARMOSharedJoin::OtherSettings;
  if (l != nullptr && l->Lost.load()) {
    // Lost, and not yet left by all its taps: no line to join.
    state.Port.LastError = l->LostError.load();
    return TARMOSharedJoin::OpenFailed;
  }
  uint32_t taps = 1;
  if (l == nullptr) {
    for (TARMOSharedLine& free : gLines) {
      if (!free.Used) l = &free;
    }
    if (l == nullptr || !LineOpen(l, slot, index)) return TARMOSharedJoin::OpenFailed;
    // The connection's other line is read by a thread of its own: this one too.
    for (const TARMOSource& other : slot->Source) {
      const TARMOSharedLine* o = &other != &src && other.Open ? other.Medium.Serial.Line : nullptr;
      if (o != nullptr && o->Threaded.load()) {
        ReaderStart(l);
        break;
      }
    }
  } else {
    {
      std::lock_guard<std::mutex> put(gPutLock);
      if (l->TapCount < kTapsMax) {
        l->Taps[l->TapCount++] = Tap{slot, &src, index == 0 ? kTARMOChannelFirst : kTARMOChannelSecond, false};
      }
      taps = l->TapCount;
    }
    if (!l->Threaded.load()) ReaderStart(l);
    if (l->Threaded.load()) ReadersSpread(l);
  }
  state.Line = l;
  if (taps > 1) {
    StrBufN<ORBAStrBufEscapedSize(kTARMOSerialDevicePathSize)> shown;
    ORBA_LOG(ORBA_LOG_INFO, "%s: Port \"%s\" tapped by %u connections", kJoinFn,
             ORBAStrBufEscapedCStr(&shown.Buf, l->DevicePath), taps);
  }
  return TARMOSharedJoin::Joined;
}

void TARMOSharedLineLeave(TARMOSource* source) {
  TARMOSerialSourceState& state = source->Medium.Serial;
  TARMOSharedLine* l = state.Line;
  if (l == nullptr) return;
  std::lock_guard<std::mutex> lock(gLinesLock);
  uint32_t left = 0;
  {
    std::lock_guard<std::mutex> put(gPutLock);
    for (uint32_t t = 0; t < l->TapCount; ++t) {
      if (l->Taps[t].Source != source) continue;
      l->Taps[t] = l->Taps[--l->TapCount];
      break;
    }
    left = l->TapCount;
  }
  state.Line = nullptr;
  if (left == 0) LineClose(l);
}

SysWaitHandle TARMOSharedLineWaitHandle(const TARMOSource* source) {
  const TARMOSharedLine* l = source->Medium.Serial.Line;
  if (l == nullptr || l->Threaded.load() || l->Lost.load()) return kSysWaitNoHandle;
  return gSysSerialSvc.WaitHandle(l->Port.Handle);
}

StatusCode TARMOSharedLineRead(ClientSlot* slot, uint32_t index) {
  TARMOSource& src = slot->Source[index];
  TARMOSharedLine* l = src.Medium.Serial.Line;
  if (l == nullptr) return ORBA_ST_NOTHING;
  std::lock_guard<std::mutex> lock(gPutLock);
  if (l->Threaded.load() || l->Lost.load()) return ORBA_ST_NOTHING;
  // The only tap: the connection's wait saw the line and stamped that moment.
  bool sent = false;
  if (!LineReadLocked(l, src.Ready, src.ReadyTime, slot, &sent)) LineLostSet(l);
  for (uint32_t t = 0; t < l->TapCount; ++t) {
    if (l->Taps[t].Slot == slot && l->Taps[t].Broken) return ORBA_ST_FAILED;
  }
  return sent ? ORBA_ST_OK : ORBA_ST_NOTHING;
}

bool TARMOSharedLineLost(const TARMOSource* source, uint32_t* error) {
  const TARMOSharedLine* l = source->Medium.Serial.Line;
  if (l == nullptr || !l->Lost.load()) return false;
  *error = l->LostError.load();
  return true;
}
