// ReadPass.cpp -- the read pass: the sources in turn, one wait on them and the client, the retry pause of a failed open.
#include "server/Server.h"

#include <chrono>
#include <string>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/Threads.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysWait.h"
#include "server/OutQueue.h"
#include "server/ServerInternal.h"

using server_detail::SlotMedium;

uint32_t ORBAOsTenthsDiffWOv(uint32_t later, uint32_t earlier) {
  return later >= earlier ? later - earlier : later - earlier - 1u;
}

// A source that never failed opens at its first visit; one whose open failed
// waits a real pause before the next try.
bool TARMOSourceRetryDue(const TARMOSource* src, uint32_t now) {
  return src->FailTenths == 0 || ORBAOsTenthsDiffWOv(now, src->FailTenths) >= kTARMORetryPauseTenths;
}

namespace {

constexpr const char* kLogModule = "TARMOServer";
constexpr uint32_t kPassTenths = 2;             // a read pass lasts about 0.2 s
constexpr uint32_t kIdleWaitMs = 100;           // the longest wait when all is quiet
constexpr uint64_t kStreamLookMs = 1;           // how often a streaming pass looks at the client
constexpr uint32_t kGatherFramesMax = 64;       // frames one gathering should take at most
constexpr uint32_t kGatherMinUs = 25;           // a shorter gathering would cost what it saves
constexpr uint32_t kGatherStartShare = 8;       // the first gathering lasts this share of the longest
constexpr uint32_t kGatherSteps = 4;            // the longest gathering spans at least this many of the wait's steps
constexpr const char* kNoMedium = kTARMONoMediumText;
// The fixed words, and the reasons of both lines of a pair with their separators.
constexpr uint32_t kNoMediumTextSize = 38 + 2 * (2 + kTARMOFailReasonSize);
static_assert(std::char_traits<char>::length(kNoMedium) == 38, "the fixed words fit");

// The no-medium NACK's text: its fixed words, then what the sources know of
// why they failed, "; " between those of a pair.
void NoMediumTextCat(StrBuf* out, const ClientSlot* c, uint32_t count) {
  ORBAStrBufCStrCat(out, kNoMedium);
  const char* sep = ": ";
  for (uint32_t i = 0; i < count && i < 2; ++i) {
    if (c->Source[i].FailReason[0] == '\0') continue;
    ORBAStrBufCStrCat(out, sep);
    ORBAStrBufCStrCat(out, c->Source[i].FailReason);
    sep = "; ";
  }
}

void NoMediumNAckSend(ClientSlot* c, uint32_t count) {
  StrBufN<kNoMediumTextSize> text;
  NoMediumTextCat(&text.Buf, c, count);
  (void)TARMOClientTxFlush(c);  // what was captured before leaves first
  (void)TARMOClientNAckSend(c, text.c_str());
}

// Waits at most timeoutMs until an open source or the client has something.
// Each source found readable is stamped with the moment the wait returned,
// before any other work; one stamped earlier and not yet read keeps its stamp
// and makes the wait only look. True when the client has sent something or
// closed.
bool SourcesWait(ClientSlot* c, uint32_t count, uint32_t timeoutMs, bool watchClient) {
  SysWaitItem items[3];
  uint32_t index[2];
  uint32_t n = 0;
  const TARMOMedium* m = SlotMedium(c, &TARMOMedium::WaitHandle);
  for (uint32_t i = 0; i < count; ++i) {
    TARMOSource& src = c->Source[i];
    if (!src.Open) continue;
    if (src.Ready) {
      timeoutMs = 0;
      continue;
    }
    const SysWaitHandle h = m != nullptr ? m->WaitHandle(&src) : kSysWaitNoHandle;
    if (h == kSysWaitNoHandle) continue;
    index[n] = i;
    items[n++] = SysWaitItem{h, 0};
  }
  const uint32_t client = n;
  items[n++] = SysWaitItem{watchClient ? SysWaitSocket(ORBAOsCommIpFdGet(&c->Endpoint)) : kSysWaitNoHandle, 0};
  const int e = SysWaitAny(items, n, timeoutMs);
  const ORBATimComb now = ORBATimCombGet(0);
  if (e != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, "TARMOSourceCheckReadNSend()", e, "select()");
    ORBAOsWin32Sleep(timeoutMs);  // rather than spin on a wait that cannot be made
    return false;
  }
  for (uint32_t k = 0; k < client; ++k) {
    // A source that hung up is read at once, and its read finds out why.
    if (items[k].Events != 0) {
      TARMOSource& src = c->Source[index[k]];
      src.Ready = items[k].Events;
      src.ReadyTime = now;
    }
  }
  return items[client].Events != 0;
}

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long the frames held may still wait for more, in microseconds; 0:
// they leave now. They wait only for a medium that gathers (GatherUs), and
// only in a busy stream: a frame that comes alone, long after the last
// release, leaves at once.
int64_t GatherLeftUs(ClientSlot* c, const TARMOMedium* m, int64_t nowUs) {
  // Where the system's short waits are coarse, frames do not gather.
  if (m == nullptr || m->GatherUs < kGatherSteps * kSysWaitStepUs || TARMOOutQueueHeld(c) == 0) return 0;
  const int64_t g = m->GatherUs;
  if (c->GatherUntilUs == 0) {
    if (nowUs - c->ReleaseUs >= g) return 0;
    if (c->GatherWindowUs == 0) c->GatherWindowUs = static_cast<uint32_t>(g) / kGatherStartShare;
    c->GatherUntilUs = nowUs + c->GatherWindowUs;
  }
  return c->GatherUntilUs > nowUs ? c->GatherUntilUs - nowUs : 0;
}

// The capture's ring holds a few hundred frames where they are large: a
// gathering lasts so long that it takes some tens of them. It begins short
// and grows while streams are slow; a fast one shortens it at once.
uint32_t GatherWindowNext(uint32_t windowUs, uint32_t frames, uint32_t maxUs) {
  if (frames > kGatherFramesMax) {
    const uint64_t w = static_cast<uint64_t>(windowUs) * kGatherFramesMax / frames;
    return w < kGatherMinUs ? kGatherMinUs : static_cast<uint32_t>(w);
  }
  if (frames < kGatherFramesMax / 2) return windowUs * 2 > maxUs ? maxUs : windowUs * 2;
  return windowUs;
}

// The held frames leave; the next gathering starts from here.
StatusCode GatherRelease(ClientSlot* c, const TARMOMedium* m, int64_t nowUs) {
  if (TARMOOutQueueHeld(c) != 0) c->ReleaseUs = nowUs;
  if (c->GatherUntilUs != 0 && m != nullptr) {
    c->GatherWindowUs = GatherWindowNext(c->GatherWindowUs, c->GatherFrames, m->GatherUs);
  }
  c->GatherUntilUs = 0;
  c->GatherFrames = 0;
  return TARMOClientTxFlush(c);
}

// While frames gather, only the client is watched: the medium's frames
// wait for the read after it, keeping the stamps of their reception. True
// when the client has sent something or closed.
bool ClientWaitUs(ClientSlot* c, int64_t us) {
  SysWaitItem item{SysWaitSocket(ORBAOsCommIpFdGet(&c->Endpoint)), 0};
  if (SysWaitAnyUs(&item, 1, static_cast<uint32_t>(us)) != 0) return false;
  return item.Events != 0;
}

// What the start of a cycle did with the frames held.
enum class Held { Released, Gathered, ClientSpoke, Broken };

// At the start of a cycle the frames held leave when the media have nothing
// more ready, unless a busy stream's frames gather a moment longer (then the
// media are read right after, without a wait); frames that gathered long
// enough leave even while the media deliver.
Held CycleHeld(ClientSlot* c, const TARMOMedium* m, uint32_t readsThisCycle) {
  const int64_t nowUs = m != nullptr && m->GatherUs != 0 ? SteadyUs() : 0;
  const int64_t left = readsThisCycle == 0 ? GatherLeftUs(c, m, nowUs) : 0;
  if (left > 0) return ClientWaitUs(c, left) ? Held::ClientSpoke : Held::Gathered;
  const bool due = readsThisCycle == 0 || (c->GatherUntilUs != 0 && nowUs >= c->GatherUntilUs);
  return due && GatherRelease(c, m, nowUs) != ORBA_ST_OK ? Held::Broken : Held::Released;
}

// One pass over the sources: it reads while they deliver, waits on all of them
// and the client at once when a whole cycle brought nothing, and returns early
// as soon as the client has something, so that a challenge is answered at once.
StatusCode ReadPass(ClientSlot* c) {
  constexpr const char* kFn = "TARMOSourceCheckReadNSend()";
  const uint32_t start = ORBAOsWin32TenthsGet();
  uint32_t readsThisCycle = 1;
  uint32_t openVisited = 0;
  uint32_t visits = 0;
  uint64_t lastLookMs = 0;
  bool watchClient = true;
  StatusCode result = ORBA_ST_OK;
  const uint32_t count = c->SourceCount > 2 ? 2 : c->SourceCount;
  if (count == 0) return ORBA_ST_FAILED;
  const TARMOMedium* gathering = SlotMedium(c, &TARMOMedium::Read);
  do {
    c->NextSource = (c->NextSource + 1) % count;
    if (c->NextSource == 0) {
      const Held held = CycleHeld(c, gathering, readsThisCycle);
      if (held == Held::Broken) return ORBA_ST_FAILED;
      if (held == Held::ClientSpoke && openVisited >= 1) return result;
      // While the media deliver, the client is looked at every millisecond,
      // not after every cycle: a look per packet would cost a call per packet.
      const uint64_t nowMs = ORBATimCombGet(0).Mc.MSec;
      if (held == Held::Released && (readsThisCycle == 0 || nowMs - lastLookMs >= kStreamLookMs)) {
        lastLookMs = nowMs;
        // Bytes a TLS session holds already are not seen by a wait on the socket.
        const bool held = watchClient && ORBAOsCommIpRecvPending(&c->Endpoint);
        const bool clientReady =
            SourcesWait(c, count, readsThisCycle == 0 && !held ? kIdleWaitMs : 0, watchClient) || held;
        if (clientReady) {
          if (openVisited >= 1) return result;
          // A whole cycle found no medium open: the pass must run its course
          // to tell whether one opens; the client waits until then. Before
          // the first visit, the next cycle looks again.
          if (visits >= count) {
            watchClient = false;
          } else {
            lastLookMs = 0;
          }
        }
      }
      readsThisCycle = 0;
    }
    TARMOSource& src = c->Source[c->NextSource];
    ++visits;
    result = ORBA_ST_OK;
    if (!src.Open && TARMOSourceRetryDue(&src, ORBAOsWin32TenthsGet())) {
      (void)TARMOSourceOpen(c, c->NextSource);
      src.Ready = 0;
    }
    if (src.Open) {
      ++openVisited;
      const TARMOMedium* m = SlotMedium(c, &TARMOMedium::Read);
      if (m == nullptr) {
        ORBA_LOG(ORBA_LOG_ERROR, "%s: Unknown Medium %u, Format %u", kFn, c->Medium, c->Format);
        result = ORBA_ST_NOTHING;
      } else {
        result = m->Read(c, c->NextSource);
        src.Ready = 0;
        if (result == ORBA_ST_OK) {
          ++readsThisCycle;
        } else if (result != ORBA_ST_NOTHING) {
          // A medium that lost its line says why; the log has it already.
          if (src.FailReason[0] != '\0') NoMediumNAckSend(c, count);
          return result;
        }
      }
    }
  } while (ORBAOsTenthsDiffWOv(ORBAOsWin32TenthsGet(), start) <= kPassTenths);

  if (openVisited >= 1) return result;
  ORBA_LOG(ORBA_LOG_ERROR, "%s: %s", kFn, kNoMedium);
  NoMediumNAckSend(c, count);
  return ORBA_ST_FAILED;
}

}  // namespace

// The data frames of a pass are collected while the media have more ready and
// leave together; whatever the pass returns, none is left behind.
StatusCode TARMOSourceCheckReadNSend(ClientSlot* c) {
  c->Coalescing = 1;
  const StatusCode r = ReadPass(c);
  c->Coalescing = 0;
  const StatusCode f = TARMOClientTxFlush(c);
  if (r == ORBA_ST_OK || r == ORBA_ST_NOTHING) return f == ORBA_ST_OK ? r : ORBA_ST_FAILED;
  return r;
}
