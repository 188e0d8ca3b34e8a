// SharedLine.cpp -- the table of tapped serial lines: join with the same settings or be refused, one reader thread per group of lines joined by pairs that stamps each batch at arrival and puts it to every tap, the last tap closing the line.
#include "server/SharedLine.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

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
static_assert(kTARMOSharedLinesMax <= kSysWaitItemsMax, "a reader waits for all its lines at once");

// One connection's tap: its slot, its source, the channel the source is in
// that connection.
struct Tap {
  ClientSlot* Slot;
  TARMOSource* Source;
  uint8_t Channel;
  bool Broken;  // a put failed: the connection ends, nothing more goes to it
};

// One reader thread and the lines it waits for at once: every line a
// connection taps beside one of them is among them, so the two lines of a
// pair are stamped by one wait and read in the order they arrived.
struct LineGroup {
  bool Used;  // under gLinesLock
  bool Running;  // its thread runs; else the lines' connections read them
  ORBAOsThread Thread;
  std::atomic<bool> Stop;
  TARMOSharedLine* Lines[kTARMOSharedLinesMax];  // under gPutLock
  uint32_t LineCount;
  uint32_t Changes;  // under gPutLock: counts the lines that left
  std::atomic<uint32_t> Seen;  // the Changes its thread's last wait was made with
};

}  // namespace

struct TARMOSharedLine {
  bool Used;  // under gLinesLock
  char DevicePath[kTARMOSerialDevicePathSize];
  SerialPort Port;  // the reader's while it runs
  LineGroup* Group;  // set under gLinesLock and gPutLock; nullptr: the only tap's connection reads it
  std::atomic<bool> Threaded;  // its group's thread reads it; before, its connections do
  std::atomic<bool> Lost;
  std::atomic<uint32_t> LostError;
  // Held by a read of the line and by every change of its taps, after gPutLock
  // where both are taken: a line read by its only tap's connection waits for
  // no other line's read.
  std::mutex ReadLock;
  Tap Taps[kTapsMax];  // changed under gPutLock and ReadLock
  uint32_t TapCount;
  uint8_t Data[kTARMOFrameBufferSize];  // one batch's characters
};

namespace {

TARMOSharedLine gLines[kTARMOSharedLinesMax];
LineGroup gGroups[kTARMOSharedLinesMax];
// Who taps which line, the groups, the opens and closes.
std::mutex gLinesLock;
// The lines of every group and the reads of grouped lines: a group's reads
// one at a time (with each line's ReadLock).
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

// What the group's thread waits for next, under the put lock: its lines not
// lost, each read by it from now on. The lines that left before are no
// longer waited for. False when the thread is to end.
bool GroupWaitItems(LineGroup* g, SysWaitItem* items, TARMOSharedLine** lines, uint32_t* count) {
  std::lock_guard<std::mutex> lock(gPutLock);
  if (g->Stop.load()) return false;
  uint32_t n = 0;
  for (uint32_t i = 0; i < g->LineCount; ++i) {
    TARMOSharedLine* l = g->Lines[i];
    if (l->Lost.load()) continue;
    l->Threaded.store(true);
    lines[n] = l;
    items[n++] = SysWaitItem{gSysSerialSvc.WaitHandle(l->Port.Handle), 0};
  }
  *count = n;
  g->Seen.store(g->Changes);
  return true;
}

// The lines one wait found readable, each stamped with the moment it
// returned, read in the order the group holds them now (GroupOrder); what
// they put waits for more (*held) until the lines have nothing more ready
// (TapsRelease). A line that left the group meanwhile is not read.
void GroupRead(LineGroup* g, const SysWaitItem* items, TARMOSharedLine* const* lines, uint32_t count,
               const ORBATimComb& ready, bool* held) {
  std::lock_guard<std::mutex> lock(gPutLock);
  for (uint32_t k = 0; k < g->LineCount; ++k) {
    TARMOSharedLine* l = g->Lines[k];
    uint32_t i = 0;
    while (i < count && lines[i] != l) ++i;
    if (i == count || items[i].Events == 0 || l->Lost.load()) continue;
    bool sent = false;
    std::lock_guard<std::mutex> read(l->ReadLock);
    if (!LineReadLocked(l, items[i].Events, ready, nullptr, &sent)) LineLostSet(l);
    *held = *held || sent;
  }
}

// What the reads put leaves now: each tap's sender is woken once.
void TapsRelease(LineGroup* g) {
  std::lock_guard<std::mutex> lock(gPutLock);
  for (uint32_t i = 0; i < g->LineCount; ++i) {
    TARMOSharedLine* l = g->Lines[i];
    std::lock_guard<std::mutex> read(l->ReadLock);
    for (uint32_t t = 0; t < l->TapCount; ++t) {
      Tap& tap = l->Taps[t];
      if (!tap.Broken && TARMOClientTxFlush(tap.Slot) != ORBA_ST_OK) tap.Broken = true;
    }
  }
}

// The group's thread: one wait for all its lines, then reads them, until it
// is stopped. A lost line is closed here and waited for no more; its taps
// find out and leave.
uint32_t ReaderRun(void* arg) {
  LineGroup* g = static_cast<LineGroup*>(arg);
  bool held = false;  // frames put wait for the sender's wake
  SysWaitItem items[kTARMOSharedLinesMax];
  TARMOSharedLine* lines[kTARMOSharedLinesMax];
  uint32_t count = 0;
  while (GroupWaitItems(g, items, lines, &count)) {
    // While frames wait, only look: they leave as soon as the lines pause.
    const int e = SysWaitAny(items, count, held ? 0 : kReaderLookMs);
    const ORBATimComb ready = ORBATimCombGet(0);
    if (e != 0) {
      ORBA_LOG_FAILED(ORBA_LOG_ERROR, "TARMOSharedLineRead()", e, "select()");
      ORBAOsWin32Sleep(kReaderLookMs);  // rather than spin on a wait that cannot be made
      continue;
    }
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) any = any || items[i].Events != 0;
    if (any) {
      GroupRead(g, items, lines, count, ready, &held);
      continue;
    }
    if (held) TapsRelease(g);
    held = false;
  }
  if (held) TapsRelease(g);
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
  l->Group = nullptr;
  l->Threaded.store(false);
  l->Lost.store(false);
  l->LostError.store(0);
  l->Taps[0] = Tap{slot, &slot->Source[index], index == 0 ? kTARMOChannelFirst : kTARMOChannelSecond, false};
  l->TapCount = 1;
  l->Used = true;
  return true;
}

// Puts the line into the group, whose thread reads it from its next wait
// on; until then its connections go on reading it.
void GroupAdd(LineGroup* g, TARMOSharedLine* l) {
  std::lock_guard<std::mutex> put(gPutLock);
  g->Lines[g->LineCount++] = l;
  l->Group = g;
}

// The other line the source's connection taps, if any. Under gLinesLock,
// which guards every source's Line.
TARMOSharedLine* PartnerOf(const ClientSlot* slot, const TARMOSharedLine* l) {
  for (const TARMOSource& src : slot->Source) {
    TARMOSharedLine* o = src.Open ? src.Medium.Serial.Line : nullptr;
    if (o != nullptr && o != l && o->Used) return o;
  }
  return nullptr;
}

// A group of the line, of also (when it has none) and of the lines without a
// group that its connections tap beside it, with a thread of its own: the
// thread's first wait takes them all (when it cannot be started, their
// connections go on reading them).
LineGroup* GroupStart(TARMOSharedLine* l, TARMOSharedLine* also) {
  LineGroup* g = nullptr;
  for (LineGroup& free : gGroups) {
    if (!free.Used) g = &free;
  }
  if (g == nullptr) return nullptr;  // cannot be: a group holds one line at least
  g->Used = true;
  g->LineCount = 0;
  g->Changes = 0;
  g->Seen.store(0);
  g->Stop.store(false);
  GroupAdd(g, l);
  if (also != nullptr && also->Group == nullptr) GroupAdd(g, also);
  for (uint32_t t = 0; t < l->TapCount; ++t) {
    TARMOSharedLine* o = PartnerOf(l->Taps[t].Slot, l);
    if (o != nullptr && o->Group == nullptr) GroupAdd(g, o);
  }
  g->Thread.ThreadHandle = 0;
  const StatusCode st = ORBAOsWin32ThreadStart(&g->Thread, "tTrmLine", kORBAThreadPriorityTimeCritical, ReaderRun, g);
  g->Running = st == ORBA_ST_OK || g->Thread.ThreadHandle != 0;
  if (!g->Running) ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kJoinFn, st, "THREADSTART()");
  return g;
}

// Ends the group's thread; its lines are read by their connections until
// someone else takes them.
void GroupStop(LineGroup* g) {
  g->Stop.store(true);
  {
    std::lock_guard<std::mutex> put(gPutLock);
    for (uint32_t i = 0; i < g->LineCount; ++i) g->Lines[i]->Threaded.store(false);
  }
  if (g->Running) {
    const StatusCode joined = ORBAOsWin32ThreadJoin(&g->Thread);
    if (joined != ORBA_ST_OK) ORBA_LOG_FAILED_ST(ORBA_LOG_ERROR, kLeaveFn, joined, "THREADJOIN()");
  }
  g->Running = false;
}

// Both lines are read by one group's thread from now on: a line without a
// group joins the other's, and of two groups the second is stopped and its
// lines go to the first.
void LinesUnite(TARMOSharedLine* a, TARMOSharedLine* b) {
  if (a->Group == nullptr && b->Group == nullptr) (void)GroupStart(a, b);
  if (a->Group == nullptr) std::swap(a, b);
  LineGroup* g = a->Group;
  if (g == nullptr || b->Group == g) return;
  if (b->Group == nullptr) {
    GroupAdd(g, b);
    return;
  }
  LineGroup* other = b->Group;
  GroupStop(other);
  for (uint32_t i = 0; i < other->LineCount; ++i) GroupAdd(g, other->Lines[i]);
  std::lock_guard<std::mutex> put(gPutLock);
  other->LineCount = 0;
  other->Used = false;
}

// After a join of l: a line of several taps is read by a group's thread, and
// so is every line a connection taps beside a line such a thread reads, in
// the same group (a line of one tap beside none stays its connection's).
void GroupsSettle(TARMOSharedLine* l, TARMOSharedLine* partner) {
  const bool grouped = l->TapCount > 1 || (partner != nullptr && partner->Group != nullptr);
  if (!grouped) return;
  if (l->Group == nullptr && partner != nullptr && partner->Group != nullptr) GroupAdd(partner->Group, l);
  if (l->Group == nullptr) (void)GroupStart(l, partner);
  for (uint32_t t = 0; t < l->TapCount; ++t) {
    TARMOSharedLine* o = PartnerOf(l->Taps[t].Slot, l);
    if (o != nullptr) LinesUnite(l, o);
  }
}

// How much the line is a pair's first line: +1 for each connection that
// taps it first in a pair, -1 for each that taps it second.
int32_t FirstWeight(const TARMOSharedLine* l) {
  int32_t w = 0;
  for (uint32_t t = 0; t < l->TapCount; ++t) {
    const Tap& tap = l->Taps[t];
    if (tap.Slot->SourceCount > 1) w += tap.Channel == kTARMOChannelFirst ? 1 : -1;
  }
  return w;
}

// Lines one wait finds readable together arrived within its resolution:
// they are read as a connection's own thread reads its pair, the first line
// of a pair before its second (a tie between pairs that tap two lines the
// other way round stays as it is).
void GroupOrder(LineGroup* g) {
  std::lock_guard<std::mutex> put(gPutLock);
  for (uint32_t i = 1; i < g->LineCount; ++i) {
    TARMOSharedLine* l = g->Lines[i];
    const int32_t w = FirstWeight(l);
    uint32_t k = i;
    for (; k > 0 && FirstWeight(g->Lines[k - 1]) < w; --k) g->Lines[k] = g->Lines[k - 1];
    g->Lines[k] = l;
  }
}

// Takes the line out of its group; once the group's thread waits for it no
// more (its next wait), the line may close. The last line ends the thread.
void GroupLeave(TARMOSharedLine* l) {
  LineGroup* g = l->Group;
  if (g == nullptr) return;
  uint32_t changes = 0;
  {
    std::lock_guard<std::mutex> put(gPutLock);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < g->LineCount; ++i) {
      if (g->Lines[i] != l) g->Lines[kept++] = g->Lines[i];  // the others keep their order
    }
    g->LineCount = kept;
    l->Group = nullptr;
    l->Threaded.store(false);
    changes = ++g->Changes;
  }
  if (g->LineCount == 0) {
    GroupStop(g);
    g->Used = false;
    return;
  }
  while (g->Running && g->Seen.load() != changes) ORBAOsWin32Sleep(1);
}

void LineClose(TARMOSharedLine* l) {
  GroupLeave(l);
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
  } else {
    {
      std::lock_guard<std::mutex> put(gPutLock);
      std::lock_guard<std::mutex> read(l->ReadLock);
      if (l->TapCount < kTapsMax) {
        l->Taps[l->TapCount++] = Tap{slot, &src, index == 0 ? kTARMOChannelFirst : kTARMOChannelSecond, false};
      }
      taps = l->TapCount;
    }
  }
  GroupsSettle(l, PartnerOf(slot, l));
  if (l->Group != nullptr) GroupOrder(l->Group);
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
    std::lock_guard<std::mutex> read(l->ReadLock);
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
  std::lock_guard<std::mutex> lock(l->ReadLock);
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
