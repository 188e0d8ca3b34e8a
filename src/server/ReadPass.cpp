// ReadPass.cpp -- the read pass: the sources in turn, one wait on them and the client, the retry pause of a failed open.
#include "server/Server.h"

#include <string>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/Threads.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysWait.h"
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
  do {
    c->NextSource = (c->NextSource + 1) % count;
    if (c->NextSource == 0) {
      // The media have nothing more ready: what they gave leaves before the wait.
      if (readsThisCycle == 0 && TARMOClientTxFlush(c) != ORBA_ST_OK) return ORBA_ST_FAILED;
      // While the media deliver, the client is looked at every millisecond,
      // not after every cycle: a look per packet would cost a call per packet.
      const uint64_t nowMs = ORBATimCombGet(0).Mc.MSec;
      if (readsThisCycle == 0 || nowMs - lastLookMs >= kStreamLookMs) {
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
