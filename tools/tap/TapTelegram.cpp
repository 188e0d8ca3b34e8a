// TapTelegram.cpp -- telegram assembly per line, written across both lines in the order of their first stamps.
#include "TapTelegram.h"

#include <cstring>

namespace {

constexpr uint8_t kLineChannels[2] = {kVTQChannelFirst, kVTQChannelSecond};
constexpr uint32_t kBaudDigitsMax = 63;
constexpr uint64_t kBaudMax = 2147483647;  // the server takes a signed 32-bit rate

bool Blank(char c) { return c == ' ' || c == '\t'; }

// One port specification at text[*at]: blanks, name, ",", blanks, baud, ",",
// blanks, data bits, parity, stop bits. *at moves behind it.
bool PortParse(const std::string& text, size_t* at, TapLineTiming* out, std::string* name) {
  size_t i = *at;
  while (i < text.size() && Blank(text[i])) ++i;
  const size_t comma = text.find(',', i);
  if (comma == std::string::npos) return false;
  *name = text.substr(i, comma - i);
  i = comma + 1;
  while (i < text.size() && Blank(text[i])) ++i;
  uint64_t baud = 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (++digits > kBaudDigitsMax) return false;
    baud = baud * 10 + static_cast<uint64_t>(text[i] - '0');
    if (baud > kBaudMax) return false;
    ++i;
  }
  if (digits == 0 || i >= text.size() || text[i] != ',') return false;
  ++i;
  while (i < text.size() && Blank(text[i])) ++i;
  if (i + 3 > text.size()) return false;
  const char data = text[i], parity = static_cast<char>(text[i + 1] | 0x20), stop = text[i + 2];
  if ((data != '7' && data != '8') || (parity != 'n' && parity != 'e' && parity != 'o') ||
      (stop != '1' && stop != '2')) {
    return false;
  }
  *out = TapLineTimingOf(static_cast<uint32_t>(baud), static_cast<uint8_t>(data - '0'), parity,
                         static_cast<uint8_t>(stop - '0'));
  *at = i + 3;
  return true;
}

// a before b in the output.
bool Earlier(const TapTelegramPart& a, const TapTelegramPart& b) {
  return a.StampUs != b.StampUs ? a.StampUs < b.StampUs : a.Order < b.Order;
}

// The tool's clock counts ms: a gap is waited for in whole ms, rounded up.
uint64_t GapWaitMs(const TapTelegramLine& l) { return (static_cast<uint64_t>(l.GapUs) + 999u) / 1000u; }

// Drops the first queued telegram and its bytes.
void QueuePop(TapTelegramLine* l) {
  const uint32_t n = l->Queue[0].Length;
  std::memmove(l->Data, l->Data + n, l->Used - n);
  l->Used -= n;
  for (uint32_t i = 1; i < l->QueueCount; ++i) {
    l->Queue[i - 1] = l->Queue[i];
    l->Queue[i - 1].Offset -= n;
  }
  --l->QueueCount;
  if (l->Open) l->Current.Offset -= n;
}

void Emit(TapTelegramAssembly* a, TapTelegramLine* l) {
  const TapTelegramPart& p = l->Queue[0];
  TapTelegram t{};
  t.Channel = l->Channel;
  t.StampUs = p.StampUs;
  t.Data = l->Data + p.Offset;
  t.Length = p.Length;
  t.Frames = p.Frames;
  t.HaveGap = a->HavePrevEnd;
  t.GapUs = a->HavePrevEnd ? static_cast<int64_t>(p.StampUs) - a->PrevEndUs : 0;
  t.InnerSilenceUs = p.InnerSilenceUs;
  t.HaveLineGap = p.HaveLineGap;
  t.LineGapUs = p.LineGapUs;
  t.Baud = l->Baud;
  t.CharTimeNs = l->CharTimeNs;
  if (!a->HavePrevEnd || p.EndUs > a->PrevEndUs) a->PrevEndUs = p.EndUs;
  a->HavePrevEnd = true;
  a->Sink(a->Context, t);
  QueuePop(l);
}

// Hands over finished telegrams in stamp order. One waits while the other
// line has an open telegram that began before it.
void Drain(TapTelegramAssembly* a) {
  for (;;) {
    TapTelegramLine* next = nullptr;
    for (uint32_t i = 0; i < a->LineCount; ++i) {
      TapTelegramLine* l = &a->Line[i];
      if (l->QueueCount > 0 && (next == nullptr || Earlier(l->Queue[0], next->Queue[0]))) next = l;
    }
    if (next == nullptr) return;
    for (uint32_t i = 0; i < a->LineCount; ++i) {
      const TapTelegramLine& o = a->Line[i];
      if (&o != next && o.Open && Earlier(o.Current, next->Queue[0])) return;
    }
    Emit(a, next);
  }
}

// The open telegram joins the queue of finished ones; the caller made room.
void Close(TapTelegramLine* l) {
  l->Queue[l->QueueCount++] = l->Current;
  l->Open = false;
  l->HaveEnd = true;
  l->LastEndUs = l->Current.EndUs;
}

// Ends the other line's open telegram early: an earlier start there is the
// only thing that holds this line's queue back.
void UnblockFor(TapTelegramAssembly* a, const TapTelegramLine* l) {
  for (uint32_t i = 0; i < a->LineCount; ++i) {
    TapTelegramLine* o = &a->Line[i];
    if (o == l || !o->Open) continue;
    if (o->QueueCount == kTapTelegramQueued) Emit(a, o);  // never lose a telegram
    Close(o);
  }
  Drain(a);
}

// Room in the line's queue for one more finished telegram.
void QueueRoom(TapTelegramAssembly* a, TapTelegramLine* l) {
  if (l->QueueCount == kTapTelegramQueued) UnblockFor(a, l);
  if (l->QueueCount == kTapTelegramQueued) Emit(a, l);
}

void Finish(TapTelegramAssembly* a, TapTelegramLine* l) {
  if (!l->Open) return;
  QueueRoom(a, l);
  Close(l);
}

TapFrameState OpenState(const TapTelegramAssembly* a, const TapTelegramLine& l, uint32_t* frameLength) {
  *frameLength = 0;
  if (a->Framing == TapFraming::Gap || !l.Open) return TapFrameState::NotFrame;
  return TapFrameCheck(a->Framing, l.Data + l.Current.Offset, l.Current.Length, frameLength);
}

// The open telegram is the beginning of a frame of the protocol: a pause
// (up to the hold time) does not end it.
bool Held(const TapTelegramAssembly* a, const TapTelegramLine& l) {
  uint32_t n = 0;
  return OpenState(a, l, &n) == TapFrameState::Partial;
}

// The bytes after the held pause are a complete frame while the whole is
// not: what came before the pause was no frame's beginning after all.
bool TailComplete(const TapTelegramAssembly* a, const TapTelegramLine& l) {
  const TapTelegramPart& c = l.Current;
  uint32_t n = 0;
  return c.HeldAt > 0 && c.HeldAt < c.Length &&
         TapFrameCheck(a->Framing, l.Data + c.Offset + c.HeldAt, c.Length - c.HeldAt, &n) == TapFrameState::Complete;
}

// The first n bytes of the open telegram become a finished one; the rest
// stays open, beginning at restStampUs after lineGapUs of silence.
void Split(TapTelegramAssembly* a, TapTelegramLine* l, const TapTelegramPart& first, uint64_t restStampUs,
           int64_t lineGapUs) {
  QueueRoom(a, l);
  l->Queue[l->QueueCount++] = first;
  l->HaveEnd = true;
  l->LastEndUs = first.EndUs;
  TapTelegramPart& rest = l->Current;
  rest.StampUs = restStampUs;
  rest.Order = a->NextOrder++;
  rest.Offset += first.Length;
  rest.Length -= first.Length;
  rest.Frames = 0;  // its frame was counted with the first
  rest.InnerSilenceUs = 0;
  rest.HaveLineGap = true;
  rest.LineGapUs = lineGapUs;
  rest.HeldAt = 0;
}

// Ends the open telegram at each complete frame; the bytes behind one (they
// came in the same frame of the server) begin the next, back to back. Bytes
// held over a pause that turn out to be no frame end at that pause.
void Cut(TapTelegramAssembly* a, TapTelegramLine* l) {
  uint32_t n = 0;
  while (l->Open) {
    const TapTelegramPart c = l->Current;
    TapTelegramPart first = c;
    if (OpenState(a, *l, &n) == TapFrameState::Complete) {
      if (n >= c.Length) {
        Finish(a, l);
        return;
      }
      first.Length = n;
      first.EndUs -= static_cast<int64_t>(static_cast<uint64_t>(c.Length - n) * l->CharTimeNs / 1000u);
      const int64_t end = first.EndUs;
      Split(a, l, first, end > static_cast<int64_t>(c.StampUs) ? static_cast<uint64_t>(end) : c.StampUs, 0);
    } else if (TailComplete(a, *l)) {
      first.Length = c.HeldAt;
      first.EndUs = c.HeldEndUs;
      first.InnerSilenceUs = c.HeldInnerUs;
      Split(a, l, first, c.HeldStampUs, static_cast<int64_t>(c.HeldStampUs) - c.HeldEndUs);
    } else {
      return;
    }
  }
}

// By the tool's clock: the gap, or the hold time for a frame begun.
uint64_t WaitMs(const TapTelegramAssembly* a, const TapTelegramLine& l) {
  const uint64_t gap = GapWaitMs(l);
  return Held(a, l) && gap < kTapFramingHoldMs ? kTapFramingHoldMs : gap;
}

int LineIndex(const TapTelegramAssembly* a, const VTQData& d) {
  if (d.Kind != kVTQKindSerial) return -1;
  for (uint32_t i = 0; i < a->LineCount; ++i) {
    if (a->Line[i].Channel == d.Channel) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

TapLineTiming TapLineTimingOf(uint32_t baud, uint8_t dataBits, char parity, uint8_t stopBits) {
  TapLineTiming t{};
  t.Baud = baud;
  const uint8_t data = dataBits == 6 || dataBits == 7 ? dataBits : 8;
  const char p = static_cast<char>(parity | 0x20);
  t.BitsPerChar = static_cast<uint8_t>(1 + data + (stopBits == 2 ? 2 : 1) + (p == 'n' ? 0 : 1));
  t.CharTimeNs = baud == 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(t.BitsPerChar) * 1000000000u / baud);
  return t;
}

StatusCode TapLineTimingParse(const std::string& config, TapLineTiming* lines2, uint32_t* count) {
  std::string names[2];
  return TapLinePortsParse(config, lines2, names, count);
}

StatusCode TapLinePortsParse(const std::string& config, TapLineTiming* lines2, std::string* names2, uint32_t* count) {
  if (lines2 == nullptr || names2 == nullptr || count == nullptr) return ORBA_ST_BAD_PARAMETER;
  uint32_t ports = 0;
  size_t at = 0;
  if (config.starts_with("srl:")) {
    ports = 1;
    at = 4;
  } else if (config.starts_with("dblsrl:")) {
    ports = 2;
    at = 7;
  } else {
    return ORBA_ST_SYNTAX;
  }
  TapLineTiming found[2] = {};
  std::string names[2];
  for (uint32_t i = 0; i < ports; ++i) {
    if (i == 1) {
      if (at >= config.size() || config[at] != ';') return ORBA_ST_SYNTAX;
      ++at;
    }
    if (!PortParse(config, &at, &found[i], &names[i])) return ORBA_ST_SYNTAX;
  }
  for (uint32_t i = 0; i < ports; ++i) {
    lines2[i] = found[i];
    names2[i] = names[i];
  }
  *count = ports;
  return ORBA_ST_OK;
}

uint32_t TapTelegramGapDefaultMs(const TapLineTiming& t) {
  if (t.Baud == 0) return kTapTelegramGapMinMs;
  // 3.5 character times in ms = 7 * bits * 1000 / (2 * baud), rounded up.
  const uint64_t twice = 2u * static_cast<uint64_t>(t.Baud);
  const uint64_t ms = (7000u * static_cast<uint64_t>(t.BitsPerChar) + twice - 1) / twice;
  return ms < kTapTelegramGapMinMs ? kTapTelegramGapMinMs : static_cast<uint32_t>(ms);
}

uint32_t TapTelegramGapDefaultUs(const TapLineTiming& t) {
  constexpr uint32_t kMinUs = kTapTelegramGapMinMs * 1000u;
  if (t.Baud == 0) return kMinUs;
  // 3.5 character times in us = 7 * bits * 1,000,000 / (2 * baud), rounded up.
  const uint64_t twice = 2u * static_cast<uint64_t>(t.Baud);
  const uint64_t us = (7000000u * static_cast<uint64_t>(t.BitsPerChar) + twice - 1) / twice;
  return us < kMinUs ? kMinUs : static_cast<uint32_t>(us);
}

StatusCode TapTelegramInit(TapTelegramAssembly* a, const TapLineTiming* lines, uint32_t count, const uint32_t* gapUs,
                           TapStampUnit unit, TapTelegramSink sink, void* context) {
  if (a == nullptr || lines == nullptr || count < 1 || count > 2 || sink == nullptr) return ORBA_ST_BAD_PARAMETER;
  a->LineCount = count;
  a->NextOrder = 0;
  a->HavePrevEnd = false;
  a->PrevEndUs = 0;
  a->Unit = unit;
  a->Framing = TapFraming::Gap;
  a->Sink = sink;
  a->Context = context;
  for (uint32_t i = 0; i < count; ++i) {
    TapTelegramLine& l = a->Line[i];
    l.Channel = kLineChannels[i];
    if (gapUs != nullptr) {
      l.GapUs = *gapUs;
    } else {
      l.GapUs = unit == TapStampUnit::Microseconds ? TapTelegramGapDefaultUs(lines[i])
                                                   : TapTelegramGapDefaultMs(lines[i]) * 1000u;
    }
    l.CharTimeNs = lines[i].CharTimeNs;
    l.Baud = lines[i].Baud;
    l.HaveEnd = false;
    l.LastEndUs = 0;
    l.QueueCount = 0;
    l.Open = false;
    l.Current = TapTelegramPart{};
    l.LastArrivalMs = 0;
    l.Used = 0;
  }
  return ORBA_ST_OK;
}

StatusCode TapTelegramFramingSet(TapTelegramAssembly* a, TapFraming framing) {
  if (a == nullptr) return ORBA_ST_BAD_PARAMETER;
  a->Framing = framing;
  return ORBA_ST_OK;
}

bool TapTelegramTakes(const TapTelegramAssembly* a, const VTQData& d) {
  return a != nullptr && LineIndex(a, d) >= 0;
}

StatusCode TapTelegramFrame(TapTelegramAssembly* a, const VTQData& d, uint64_t nowMs) {
  if (a == nullptr || (d.DataLength > 0 && d.Data == nullptr)) return ORBA_ST_BAD_PARAMETER;
  const int index = LineIndex(a, d);
  if (index < 0 || d.DataLength > kTapTelegramMax) return ORBA_ST_INVALID;
  TapTelegramLine* l = &a->Line[index];
  const uint64_t stampUs = TapStampUs(d, a->Unit);
  if (l->Open) {
    const int64_t silence = static_cast<int64_t>(stampUs) - l->Current.EndUs;
    const bool held = Held(a, *l) && silence <= static_cast<int64_t>(kTapFramingHoldMs) * 1000;
    const bool silent = silence > static_cast<int64_t>(l->GapUs);
    if ((silent && !held) || l->Current.Length + d.DataLength > kTapTelegramMax) {
      Finish(a, l);
      Drain(a);
    } else {
      TapTelegramPart& c = l->Current;
      if (silent) {
        c.HeldAt = c.Length;
        c.HeldEndUs = c.EndUs;
        c.HeldStampUs = stampUs;
        c.HeldInnerUs = c.InnerSilenceUs;
      }
      if (silence > c.InnerSilenceUs) c.InnerSilenceUs = silence;
    }
  }
  if (l->Used + d.DataLength > sizeof l->Data) {
    UnblockFor(a, l);
    // Now nothing holds this line back; the open telegram and the frame fit.
    while (l->Used + d.DataLength > sizeof l->Data && l->QueueCount > 0) Emit(a, l);
  }
  if (!l->Open) {
    const int64_t lineGap = static_cast<int64_t>(stampUs) - l->LastEndUs;
    l->Current = TapTelegramPart{stampUs, a->NextOrder++, 0, l->Used, 0, 0, 0, l->HaveEnd, l->HaveEnd ? lineGap : 0,
                                 0, 0, 0, 0};
    l->Open = true;
  }
  if (d.DataLength > 0) std::memcpy(l->Data + l->Used, d.Data, d.DataLength);
  l->Used += d.DataLength;
  l->Current.Length += d.DataLength;
  ++l->Current.Frames;
  const uint64_t lineTimeUs = static_cast<uint64_t>(d.DataLength) * l->CharTimeNs / 1000u;
  l->Current.EndUs = static_cast<int64_t>(stampUs + lineTimeUs);
  l->LastArrivalMs = nowMs;
  Cut(a, l);
  if (l->GapUs == 0) Finish(a, l);
  Drain(a);
  return ORBA_ST_OK;
}

StatusCode TapTelegramExpire(TapTelegramAssembly* a, uint64_t nowMs) {
  if (a == nullptr) return ORBA_ST_BAD_PARAMETER;
  for (uint32_t i = 0; i < a->LineCount; ++i) {
    TapTelegramLine* l = &a->Line[i];
    if (l->Open && nowMs >= l->LastArrivalMs + WaitMs(a, *l) + kTapTelegramMarginMs) Finish(a, l);
  }
  Drain(a);
  return ORBA_ST_OK;
}

StatusCode TapTelegramFlush(TapTelegramAssembly* a) {
  if (a == nullptr) return ORBA_ST_BAD_PARAMETER;
  for (uint32_t i = 0; i < a->LineCount; ++i) Finish(a, &a->Line[i]);
  Drain(a);
  return ORBA_ST_OK;
}

uint64_t TapTelegramWakeMs(const TapTelegramAssembly* a) {
  if (a == nullptr) return 0;
  uint64_t wake = 0;
  for (uint32_t i = 0; i < a->LineCount; ++i) {
    const TapTelegramLine& l = a->Line[i];
    if (!l.Open) continue;
    const uint64_t t = l.LastArrivalMs + WaitMs(a, l) + kTapTelegramMarginMs;
    if (wake == 0 || t < wake) wake = t;
  }
  return wake;
}
