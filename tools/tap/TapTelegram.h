// TapTelegram.h -- serial frames of each line assembled into telegrams: a line silent longer than the gap ends one.
#pragma once

#include <cstdint>
#include <string>

#include "TapFraming.h"
#include "TapStamps.h"
#include "platform/Status.h"
#include "protocol/VTQFrames.h"

// One telegram is one packet; a line that never pauses is cut at this size.
constexpr uint32_t kTapTelegramMax = kVTQDataMax;
constexpr uint32_t kTapTelegramGapMinMs = 2;
constexpr uint32_t kTapTelegramGapMaxMs = 60000;
constexpr uint32_t kTapTelegramGapMaxUs = kTapTelegramGapMaxMs * 1000u;
// By the tool's own clock a telegram is finished when no frame of its line
// came for its gap and this much longer (the way from the server's stamp to
// this tool).
constexpr uint32_t kTapTelegramMarginMs = 5;
// Finished telegrams one line keeps while an earlier telegram of the other
// line is still open (they are written in stamp order).
constexpr uint32_t kTapTelegramQueued = 8;

struct TapLineTiming {
  uint32_t Baud;
  uint8_t BitsPerChar;  // start bit, data bits, parity bit, stop bits
  uint32_t CharTimeNs;  // 0 for a baud rate of 0
};

// Bits per character and character time of a line format; parity 'n', 'e'
// or 'o' in either case.
[[nodiscard]] TapLineTiming TapLineTimingOf(uint32_t baud, uint8_t dataBits, char parity, uint8_t stopBits);

// The line format of each port of a "srl:" (one line) or "dblsrl:" (two
// lines) configuration string, read as the server reads it. -49 when the
// string names no serial line in that form.
[[nodiscard]] StatusCode TapLineTimingParse(const std::string& config, TapLineTiming* lines2, uint32_t* count);

// The same with each port's name as the configuration gives it ("ttyS0").
[[nodiscard]] StatusCode TapLinePortsParse(const std::string& config, TapLineTiming* lines2, std::string* names2,
                                           uint32_t* count);

// The larger of 2 ms and 3.5 character times, rounded up to whole ms (the
// server's stamps have 1 ms steps up to protocol version 4).
[[nodiscard]] uint32_t TapTelegramGapDefaultMs(const TapLineTiming& t);

// The same in microseconds, rounded up to whole microseconds (the steps of
// version 5 stamps).
[[nodiscard]] uint32_t TapTelegramGapDefaultUs(const TapLineTiming& t);

// A finished telegram; Data is valid during the sink call only.
struct TapTelegram {
  uint8_t Channel;
  uint64_t StampUs;  // us since 1970 (UTC) of its first frame
  const uint8_t* Data;
  uint32_t Length;
  uint32_t Frames;
  bool HaveGap;      // false for the first telegram of the capture
  int64_t GapUs;     // from the estimated end of the telegrams before it, either line; negative when they overlap
  // For protocol framing: the longest silence between its frames, the
  // silence after the same line's previous telegram, the line's format.
  int64_t InnerSilenceUs = 0;
  bool HaveLineGap = false;
  int64_t LineGapUs = 0;
  uint32_t Baud = 0;
  uint32_t CharTimeNs = 0;
};

using TapTelegramSink = void (*)(void* context, const TapTelegram& t);

struct TapTelegramPart {
  uint64_t StampUs;
  uint64_t Order;    // arrival order of the first frame, for equal stamps
  int64_t EndUs;     // estimated end of its last frame
  uint32_t Offset;   // in the line's Data
  uint32_t Length;
  uint32_t Frames;
  int64_t InnerSilenceUs;
  bool HaveLineGap;
  int64_t LineGapUs;
  // The last pause that framing held the telegram over: where it came (0:
  // none), the end before it, the stamp after it, the longest silence before.
  uint32_t HeldAt;
  int64_t HeldEndUs;
  uint64_t HeldStampUs;
  int64_t HeldInnerUs;
};

struct TapTelegramLine {
  uint8_t Channel;
  uint32_t GapUs;
  uint32_t CharTimeNs;
  uint32_t Baud;
  bool HaveEnd;              // LastEndUs holds the end of the line's last finished telegram
  int64_t LastEndUs;
  TapTelegramPart Queue[kTapTelegramQueued];  // finished, not yet written
  uint32_t QueueCount;
  bool Open;
  TapTelegramPart Current;   // the open telegram
  uint64_t LastArrivalMs;    // tool clock, at its last frame
  uint32_t Used;             // bytes in Data: the queue, then the open telegram
  uint8_t Data[2 * kTapTelegramMax];
};

struct TapTelegramAssembly {
  uint32_t LineCount;
  TapTelegramLine Line[2];  // channel 0x80, then 0x40
  uint64_t NextOrder;
  bool HavePrevEnd;
  int64_t PrevEndUs;        // latest estimated end of the telegrams written
  TapStampUnit Unit;        // of the frames' stamps
  TapFraming Framing;       // Gap unless TapTelegramFramingSet chose a protocol
  TapTelegramSink Sink;
  void* Context;
};

// gapUs: nullptr for each line's default gap (whole ms for millisecond
// stamps, exact for microsecond ones); 0 makes every frame its own telegram,
// written as it comes. -13 for a bad argument.
[[nodiscard]] StatusCode TapTelegramInit(TapTelegramAssembly* a, const TapLineTiming* lines, uint32_t count,
                                         const uint32_t* gapUs, TapStampUnit unit, TapTelegramSink sink,
                                         void* context);

// Besides line silence, the protocol's framing ends telegrams: a complete
// frame ends one at once (a frame of the server may hold several), and a
// pause inside a frame does not end it (up to kTapFramingHoldMs).
[[nodiscard]] StatusCode TapTelegramFramingSet(TapTelegramAssembly* a, TapFraming framing);

// True when the frame belongs to a line of the assembly (serial kind, its channel).
[[nodiscard]] bool TapTelegramTakes(const TapTelegramAssembly* a, const VTQData& d);

// Adds a frame that arrived at nowMs (tool clock). A stamp more than the gap
// after the previous frame's estimated end (its stamp plus its characters'
// line time) finishes the open telegram first; a frame is never split.
// Telegrams that can go are handed to the sink in stamp order. -16 when the
// assembly does not take the frame.
[[nodiscard]] StatusCode TapTelegramFrame(TapTelegramAssembly* a, const VTQData& d, uint64_t nowMs);

// Finishes open telegrams whose line has been quiet for gap + margin by the
// tool's clock. Call once everything received has been added.
[[nodiscard]] StatusCode TapTelegramExpire(TapTelegramAssembly* a, uint64_t nowMs);

// The capture ends: every telegram is finished and handed over.
[[nodiscard]] StatusCode TapTelegramFlush(TapTelegramAssembly* a);

// Tool time at which TapTelegramExpire has work next; 0 when no telegram is open.
[[nodiscard]] uint64_t TapTelegramWakeMs(const TapTelegramAssembly* a);
