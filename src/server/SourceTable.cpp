// SourceTable.cpp -- the media table: the medium a configuration chooses, its sources opened and closed through the kept descriptor, lines handed over.
#include "server/Server.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/Threads.h"
#include "server/ServerInternal.h"

using server_detail::RefuseWith;
using server_detail::SlotMedium;
using server_detail::gServer;

namespace {

constexpr const char* kLogModule = "TARMOServer";

const TARMOMedium* const* gMedia = kTARMOMedia;
uint32_t gMediaCount = kTARMOMediaCount;

// The prefix without its colon.
void MediumNameCat(StrBuf* out, const TARMOMedium* m) {
  const size_t n = std::strlen(m->Prefix);
  ORBAStrBufCStrCatWLen(out, m->Prefix, n != 0 && m->Prefix[n - 1] == ':' ? n - 1 : n);
}

void MediumUnknownLog(const ClientSlot* c, const char* fn) {
  if (c->Medium == kTARMOMediumNetwork || c->Medium == kTARMOMediumNone) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Unknown Medium %u, Format %u", fn, c->Medium, c->Format);
  } else {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Unknown Medium %u", fn, c->Medium);
  }
}

}  // namespace

void TARMOSourceMediaSet(const TARMOMedium* const* table, uint32_t count) {
  gMedia = table != nullptr ? table : kTARMOMedia;
  gMediaCount = table != nullptr ? count : kTARMOMediaCount;
}

void TARMOServerMediaLog() {
  for (uint32_t i = 0; i < gMediaCount; ++i) {
    // This loads the capture library before any client thread exists; the
    // line below names the medium either way.
    if (gMedia[i]->Available != nullptr) (void)gMedia[i]->Available();
  }
  StrBufN<80> names;
  for (uint32_t i = 0; i < gMediaCount; ++i) {
    if (i != 0) ORBAStrBufCharCat(&names.Buf, ',');
    MediumNameCat(&names.Buf, gMedia[i]);
  }
  ORBA_LOG(ORBA_LOG_INFO, "Enabled medium(s): %s", names.c_str());
  // What could not be listed has said so; start-up goes on either way.
  for (uint32_t i = 0; i < gMediaCount; ++i) {
    if (gMedia[i]->List != nullptr) (void)gMedia[i]->List();
  }
}

StatusCode TARMOSourceConfigParse(ClientSlot* c, const char* text, uint32_t length) {
  c->Descriptor = nullptr;
  for (uint32_t i = 0; i < gMediaCount; ++i) {
    const TARMOMedium* m = gMedia[i];
    const size_t n = std::strlen(m->Prefix);
    if (length >= n && std::strncmp(text, m->Prefix, n) == 0) {
      const char* cursor = text + n;
      const StatusCode st = m->Parse(c, length - static_cast<uint32_t>(n), &cursor);
      if (st == ORBA_ST_OK) c->Descriptor = m;
      return st;
    }
  }
  StrBufN<250> reason;
  const bool isFile = length >= 5 && std::strncmp(text, "file:", 5) == 0;
  ORBAStrBufCStrCpy(&reason.Buf, isFile ? "Unknown format \"" : "Unknown configuration \"");
  ORBAStrBufCStrCatWLen(&reason.Buf, text, length);
  ORBAStrBufCharCat(&reason.Buf, '"');
  RefuseWith(c, reason.c_str());
  return ORBA_ST_FAILED;
}

namespace {

// An ending connection's sources are looked at by the connections that wait
// for its lines: it sets Ending and closes them under this lock. While Ending
// is clear, nobody else reads them.
std::mutex gLineLock;

// Whether an open source of an ending connection, other than opener, holds the line.
bool LineHeldByEnding(const TARMOSource* opener, const char* line) {
  std::lock_guard<std::mutex> lock(gLineLock);
  for (const ClientSlot& other : gServer.Client) {
    if (!other.Ending.load()) continue;
    const TARMOMedium* m = SlotMedium(&other, &TARMOMedium::HoldsLine);
    if (m == nullptr) continue;
    for (uint32_t i = 0; i < other.SourceCount && i < 2; ++i) {
      const TARMOSource& s = other.Source[i];
      if (&s != opener && s.Open && m->HoldsLine(&s, line)) return true;
    }
  }
  return false;
}

}  // namespace

bool TARMOServerLineHandoverWait(const TARMOSource* opener, const char* line, uint32_t waitMs) {
  constexpr uint32_t kStepMs = 10;
  for (uint32_t waited = 0;; waited += kStepMs) {
    if (!LineHeldByEnding(opener, line)) return true;
    if (waited >= waitMs) return false;
    ORBAOsWin32Sleep(kStepMs);
  }
}

void TARMOSourceFailReasonSet(TARMOSource* source, const char* format, ...) {
  va_list args;
  va_start(args, format);
  (void)std::vsnprintf(source->FailReason, sizeof source->FailReason, format, args);
  va_end(args);
}

StatusCode TARMOSourceOpen(ClientSlot* c, uint32_t index) {
  TARMOSource* src = &c->Source[index];
  src->FailReason[0] = '\0';
  const TARMOMedium* m = SlotMedium(c, &TARMOMedium::Open);
  if (m != nullptr) {
    m->Open(src);
  } else {
    MediumUnknownLog(c, "TARMOSourceOpen()");
  }
  src->Count = 0;
  return ORBA_ST_OK;
}

StatusCode TARMOSourcesCloseAll(ClientSlot* c) {
  for (uint32_t i = 0; i < c->SourceCount && i < 2; ++i) {
    const TARMOMedium* m = SlotMedium(c, &TARMOMedium::Close);
    if (m != nullptr) {
      std::unique_lock<std::mutex> lock(gLineLock, std::defer_lock);
      if (c->Ending.load()) lock.lock();
      m->Close(&c->Source[i]);
    } else {
      MediumUnknownLog(c, "TARMOSourcesCloseAll()");
    }
  }
  return ORBA_ST_OK;
}

void TARMOSourcesEndingSet(ClientSlot* c, bool ending) {
  std::lock_guard<std::mutex> lock(gLineLock);
  c->Ending.store(ending ? 1 : 0);
}
