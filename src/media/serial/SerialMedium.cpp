// SerialMedium.cpp -- serial medium: configuration strings, port listing, and the serial source.
#include "media/serial/SerialMedium.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "media/ConfigField.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "platform/StrBuf.h"
#include "platform/TimeBase.h"
#include "server/SharedLine.h"
#include "server/Source.h"

constexpr const char* kLogModule = "TARMOServerSerial";

namespace {

constexpr const char* kParseName = "TARMOSerialConfigParse()";
constexpr const char* kListName = "TARMOSerialList()";
constexpr const char* kCloseName = "TARMOSerialClose()";
// Only bounds the digit buffer; whether the number fits is decided by the conversion to 32 bits.
constexpr uint32_t kBaudDigitsMax = 63;

// Endings that complete a listed port name to a configuration the parser below accepts.
constexpr std::array<const char*, 3> kExampleSuffixes{",1200,8n1", ",9600,8e1", ",19200,8o1"};

// Letters are stored in lower case because the parser lowers the client's letter before it
// searches, so "8E1" and "8e1" give the same parity.
struct ParityLetter {
  char Letter;
  uint8_t Code;
};
constexpr std::array<ParityLetter, 3> kParityLetters{{
    {'n', kORBASerialParityNone},
    {'e', kORBASerialParityEven},
    {'o', kORBASerialParityOdd},
}};

// Compares the range directly, so the result depends on no locale and a negative char is simply
// not a digit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool NotComma(char c) { return c != ','; }
char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The message quotes the client's text: the log shows it escaped, the NACK as it came.
StatusCode Refuse(ClientSlot* slot, StrBuf* message) {
  // Sized for the escaped form of a full message, since escaping can make the text longer.
  StrBufN<ORBAStrBufEscapedSize(kTARMOSerialMessageSize)> shown;
  ORBA_LOG(ORBA_LOG_ERROR, "%s: %s", kParseName, ORBAStrBufEscapedCStr(&shown.Buf, ORBAStrBufCStr(message)));
  (void)TARMOClientNAckSend(slot, ORBAStrBufCStr(message));
  // The status is the same whether or not the NACK could be sent, so callers can return it
  // directly as the outcome of the parse.
  return ORBA_ST_FAILED;
}

// rest is the text from the start of the refused port, not the place where parsing stopped, and is
// quoted to its end. A bad first port of a "dblsrl:" text therefore shows the second one too.
StatusCode RefusePort(ClientSlot* slot, StrBuf* message, const char* rest) {
  ORBAStrBufCStrCpy(message, "Error parsing Configuration String at");
  ORBAStrBufCharCat(message, ' ');
  ORBAStrBufCharCat(message, '"');
  ORBAStrBufCStrCat(message, rest);
  ORBAStrBufCharCat(message, '"');
  ORBAStrBufCStrCat(message, "; Serial Port configuration");
  return Refuse(slot, message);
}

StatusCode RefuseFound(ClientSlot* slot, StrBuf* message, char found, char expected) {
  ORBAStrBufCStrCpy(message, "Error parsing Configuration String; '");
  ORBAStrBufCharCat(message, found);  // at the end of the text this appends nothing, with a warning
  ORBAStrBufCStrCat(message, "' found, '");
  ORBAStrBufCharCat(message, expected);
  ORBAStrBufCStrCat(message, "' expected");
  return Refuse(slot, message);
}

}  // namespace

StatusCode TARMOSerialSingleConfigParse(uint32_t index, ClientSlot* slot, const char** cursor) {
  const char* p = *cursor;
  const char* const end = p + std::strlen(p);
  if (!ORBAOsStringWhitespaceSkip(&p, end)) {
    return ORBA_ST_SYNTAX;
  }

  char path[kTARMOSerialDevicePathSize];
  const size_t prefixLen = std::strlen(kTARMOSerialDevicePrefix);
  std::memcpy(path, kTARMOSerialDevicePrefix, prefixLen);
  const ConfigField name = TARMOConfigFieldScan(p, end, NotComma, path + prefixLen, kTARMOSerialNameMax);
  if (name.Stop != ConfigFieldStop::Delimiter) {
    return ORBA_ST_SYNTAX;
  }
  const size_t len = prefixLen + name.Length;

  p = name.Next + 1;  // past the comma
  if (!ORBAOsStringWhitespaceSkip(&p, end)) {
    return ORBA_ST_SYNTAX;
  }
  char digits[kBaudDigitsMax + 1];
  const ConfigField rate = TARMOConfigFieldScan(p, end, IsDigit, digits, kBaudDigitsMax);
  if (rate.Stop != ConfigFieldStop::Delimiter || rate.Length == 0) {
    return ORBA_ST_SYNTAX;
  }
  p = rate.Next;
  const char* d = digits;
  int32_t baud = 0;
  // A baud rate of 0 has no character time: refused like any other bad rate.
  if (ORBAOsStringLongConv(&baud, &d, 10) != ORBA_ST_OK || baud < 1 || *p != ',') {
    return ORBA_ST_SYNTAX;
  }

  ++p;
  if (!ORBAOsStringWhitespaceSkip(&p, end)) {
    return ORBA_ST_SYNTAX;
  }
  // The text is NUL-terminated, so each character looked at here exists.
  if (p[0] != '8' && p[0] != '7') {
    return ORBA_ST_SYNTAX;
  }
  const uint8_t dataBits = static_cast<uint8_t>(p[0] - '0');
  const char letter = ToLower(p[1]);
  const auto parity = std::find_if(kParityLetters.begin(), kParityLetters.end(),
                                   [letter](const ParityLetter& e) { return e.Letter == letter; });
  if (parity == kParityLetters.end()) {
    return ORBA_ST_SYNTAX;
  }
  if (p[2] != '1' && p[2] != '2') {
    return ORBA_ST_SYNTAX;
  }
  const uint8_t stopBits = p[2] == '2' ? kORBASerialStopTwo : kORBASerialStopOne;
  *cursor = p + 3;

  TARMOSerialSourceState& state = slot->Source[index].Medium.Serial;
  std::memset(&state, 0, sizeof state);
  std::memcpy(state.DevicePath, path, len + 1);
  state.Slot = slot;
  state.Index = index;
  const StatusCode st = ORBAOsCommSerialInit(&state.Port, state.DevicePath, static_cast<uint32_t>(baud), dataBits,
                                             parity->Code, stopBits);
  state.Port.CallTimeoutWarn = false;
  return st;
}

StatusCode TARMOSerialConfigParse(ClientSlot* slot, uint32_t /*length*/, const char** cursor, uint32_t lineCount) {
  slot->Medium = kTARMOMediumSerial;
  slot->Format = kTARMOFormatSerialParsing;
  const uint32_t ports = lineCount == 2 ? 2 : 1;
  const char* pos = *cursor;
  StrBufN<kTARMOSerialMessageSize> message;

  const char* rest = pos;
  if (TARMOSerialSingleConfigParse(0, slot, &pos) != ORBA_ST_OK) {
    return RefusePort(slot, &message.Buf, rest);
  }
  if (ports == 2) {
    if (*pos != ';') {
      return RefuseFound(slot, &message.Buf, *pos, ';');
    }
    ++pos;
    rest = pos;
    if (TARMOSerialSingleConfigParse(1, slot, &pos) != ORBA_ST_OK) {
      return RefusePort(slot, &message.Buf, rest);
    }
  }
  if (*pos != '\0' && *pos != ':') {
    return RefuseFound(slot, &message.Buf, *pos, ':');
  }
  if (*pos == ':') {
    if (std::strncmp(pos + 1, "RAW", 3) != 0) {
      ORBAStrBufCStrCpy(&message.Buf, "Unknown Format");
      ORBAStrBufCharCat(&message.Buf, ' ');
      ORBAStrBufCharCat(&message.Buf, '"');
      ORBAStrBufCStrCat(&message.Buf, pos + 1);
      ORBAStrBufCharCat(&message.Buf, '"');
      return Refuse(slot, &message.Buf);
    }
    pos += 4;
  }
  // A line already tapped serves on with its settings; asking for others is refused.
  for (uint32_t i = 0; i < ports && TARMOSharedLineApplies(slot); ++i) {
    if (TARMOSharedLineOtherSettings(&slot->Source[i].Medium.Serial.Port)) {
      ORBAStrBufCStrCpy(&message.Buf, kTARMOSharedOtherSettingsText);
      return Refuse(slot, &message.Buf);
    }
  }
  slot->Format = kTARMOFormatSerial;
  slot->SourceCount = ports;
  *cursor = pos;
  return ORBA_ST_OK;
}

namespace {

StatusCode SerialOneParse(ClientSlot* slot, uint32_t length, const char** cursor) {
  return TARMOSerialConfigParse(slot, length, cursor, 1);
}
StatusCode SerialTwoParse(ClientSlot* slot, uint32_t length, const char** cursor) {
  return TARMOSerialConfigParse(slot, length, cursor, 2);
}

// Both configurations are the same medium; the listing of "srl:" shows both.
constexpr TARMOMedium SerialMedium(const char* prefix, StatusCode (*parse)(ClientSlot*, uint32_t, const char**),
                                   StatusCode (*list)()) {
  return {.Prefix = prefix, .Medium = kTARMOMediumSerial, .Format = kTARMOFormatSerial, .Parse = parse,
          .Open = TARMOSerialOpen, .Read = TARMOSerialRead, .Close = TARMOSerialClose,
          .WaitHandle = TARMOSerialWaitHandle, .List = list, .HoldsLine = TARMOSerialHoldsLine};
}

}  // namespace

const TARMOMedium kTARMOSerialMedium = SerialMedium("srl:", SerialOneParse, TARMOSerialList);
const TARMOMedium kTARMODoubleSerialMedium = SerialMedium("dblsrl:", SerialTwoParse, nullptr);

StatusCode TARMOSerialList() {
  // Zero-filled, so the first entry the listing left untouched has an empty name and ends the
  // count below.
  std::array<ORBAOsCommSerialPortName, kTARMOSerialListMax> names{};
  (void)ORBAOsCommSerialCommportList(names.data(), kTARMOSerialListMax);
  uint32_t count = 0;
  while (count < kTARMOSerialListMax && names[count].Name[0] != '\0') {
    ++count;
  }
  if (count == 0) {
    return ORBA_ST_NOT_AVAILABLE;
  }
  StrBufN<16> countText;
  ORBAStrBufUDecCat(&countText.Buf, count);
  ORBA_LOG(ORBA_LOG_INFO, "%s: %s serial comm. port(s) found", kListName, countText.c_str());
  // Sorts only the filled entries; the empty ones would otherwise move to the front.
  std::sort(names.begin(), names.begin() + count,
            [](const ORBAOsCommSerialPortName& a, const ORBAOsCommSerialPortName& b) {
              return std::strcmp(a.Name, b.Name) < 0;
            });
  for (uint32_t j = 0; j < count; ++j) {
    ORBA_LOG(ORBA_LOG_INFO, "    srl:%s%s", names[j].Name, kExampleSuffixes[j % kExampleSuffixes.size()]);
  }
  // A pair needs two different ports. With three ports A, B and C the lines are A;B with the first
  // suffix and C;A with the second, as the last index wraps: (2 + 1) % 3 = 0.
  if (count > 1) {
    for (uint32_t k = 0; k < count; k += 2) {
      const char* suffix = kExampleSuffixes[(k / 2) % kExampleSuffixes.size()];
      ORBA_LOG(ORBA_LOG_INFO, "    dblsrl:%s%s;%s%s", names[k].Name, suffix, names[(k + 1) % count].Name, suffix);
    }
  }
  return ORBA_ST_OK;
}

namespace {

// The words around the port's name, by what refused it.
struct ReasonWords {
  const char* Before;
  const char* After;
};
struct RefusalReason {
  SysSerialRefusal Refusal;
  ReasonWords Words;
};
constexpr std::array<RefusalReason, 5> kRefusalReasons{{
    {SysSerialRefusal::BadName, {"", " is not a port name"}},
    {SysSerialRefusal::NotListed, {"", " is no serial line the system lists"}},
    {SysSerialRefusal::OwnTerminal, {"", " is the server's own terminal"}},
    {SysSerialRefusal::UnsafeFolder, {"", " lies in a folder anyone may write to"}},
    {SysSerialRefusal::Changed, {"", " changed while it was opened"}},
}};
struct ErrorReason {
  // Points at the platform's number instead of holding it; the number is read when
  // TARMOSerialRefusalCat searches the table.
  const int* Err;
  ReasonWords Words;
};
// Where two kinds share one error number (Windows answers a port in use
// with "access denied"), the first row words it.
constexpr std::array<ErrorReason, 4> kErrorReasons{{
    {&kSysSerialErrNoEnt, {"no such port ", ""}},
    {&kSysSerialErrNoTty, {"", " is not a terminal"}},
    {&kSysSerialErrBusy, {"", " is in use by another program"}},
    {&kSysSerialErrAccess, {"permission denied for ", ""}},
}};

// The words for an error number: the platform's plain ones, else its error text.
const char* ErrorWordsCStr(StrBuf* b, uint32_t err) {
  for (const SysSerialErrorWord& w : kSysSerialErrorWords) {
    if (static_cast<uint32_t>(w.Err) == err) return w.Words;
  }
  return ORBAStrBufPlatformErrorCStr(b, static_cast<int>(err));
}

// Needs LostError to be set already.
void LostReasonSet(TARMOSource* source) {
  const TARMOSerialSourceState& state = source->Medium.Serial;
  StrBufN<80> err;
  TARMOSourceFailReasonSet(source, "the line was lost (%s)", ErrorWordsCStr(&err.Buf, state.LostError));
}

}  // namespace

// Appends to out why the port did not open. The port's own refusal is looked up first, then the
// error number, and what neither table knows gets the general wording with the error's text. A
// port in use gives "COM3 is in use by another program".
void TARMOSerialRefusalCat(StrBuf* out, const SerialPort* port) {
  const char* path = port->Shared.ClassName != nullptr ? port->Shared.ClassName : "";
  const size_t prefixLen = std::strlen(kTARMOSerialDevicePrefix);
  // A path without the prefix is shown whole.
  const char* name = std::strncmp(path, kTARMOSerialDevicePrefix, prefixLen) == 0 ? path + prefixLen : path;
  if (name[0] == '\0') {
    ORBAStrBufCStrCat(out, "the port name is empty");
    return;
  }
  StrBufN<ORBAStrBufEscapedSize(kTARMOSerialNameMax)> shown;
  const char* shownName = ORBAStrBufEscapedCStr(&shown.Buf, name);  // the name came from the network
  const ReasonWords* words = nullptr;
  for (const RefusalReason& r : kRefusalReasons) {
    if (r.Refusal == port->Refusal) words = &r.Words;
  }
  // Skipped when a refusal was found, and stops at the first match, which gives the order of the
  // rows its meaning.
  for (size_t i = 0; words == nullptr && i < kErrorReasons.size(); ++i) {
    if (static_cast<uint32_t>(*kErrorReasons[i].Err) == port->LastError) words = &kErrorReasons[i].Words;
  }
  if (words != nullptr) {
    ORBAStrBufCStrCat(out, words->Before);
    ORBAStrBufCStrCat(out, shownName);
    ORBAStrBufCStrCat(out, words->After);
    return;
  }
  StrBufN<80> err;
  ORBAStrBufCStrCat(out, shownName);
  ORBAStrBufCStrCat(out, " could not be opened (");
  ORBAStrBufCStrCat(out, ErrorWordsCStr(&err.Buf, port->LastError));
  ORBAStrBufCharCat(out, ')');
}

namespace {

// The server's connections tap their lines together: true when the source
// joined its line; false with the port's record or the reason telling why not.
bool SharedLineJoin(TARMOSource* source, bool* reasonSet) {
  TARMOSerialSourceState& state = source->Medium.Serial;
  const TARMOSharedJoin j = TARMOSharedLineJoin(state.Slot, state.Index);
  if (j == TARMOSharedJoin::Joined) return true;
  *reasonSet = j == TARMOSharedJoin::OtherSettings;
  if (*reasonSet) TARMOSourceFailReasonSet(source, "%s", kTARMOSharedOtherSettingsText);
  return false;
}

}  // namespace

void TARMOSerialOpen(TARMOSource* source) {
  TARMOSerialSourceState& state = source->Medium.Serial;
  SerialPort& port = state.Port;
  // An analyser that reconnects at once finds its line still closing in the
  // connection it left; that takes moments, not a retry pause.
  (void)TARMOServerLineHandoverWait(source, state.DevicePath, kTARMOSerialHandoverMs);
  const bool shared = state.Slot != nullptr && TARMOSharedLineApplies(state.Slot);
  bool reasonSet = false;
  if (shared ? SharedLineJoin(source, &reasonSet) : ORBAOsCommSerialStart(&port) == ORBA_ST_OK) {
    // The connection's one wait watches the line; a read only takes what is there.
    port.EventWaitMs = 0;
    source->Open = 1;
    state.Lost = false;
    return;
  }
  source->Open = 0;
  source->FailTenths = ORBAOsWin32TenthsGet();
  if (reasonSet) return;
  StrBufN<kTARMOFailReasonSize> reason;
  TARMOSerialRefusalCat(&reason.Buf, &port);
  if (!state.Lost) {
    TARMOSourceFailReasonSet(source, "%s", reason.c_str());
    return;
  }
  // A lost line that does not come back: the loss is what the analyser must hear.
  StrBufN<80> err;
  TARMOSourceFailReasonSet(source, "the line was lost (%s), now %s", ErrorWordsCStr(&err.Buf, state.LostError),
                           reason.c_str());
}

// Compares the whole path byte by byte, so a different spelling of the same port does not match;
// whether the source is open plays no part.
bool TARMOSerialHoldsLine(const TARMOSource* source, const char* devicePath) {
  return std::strcmp(source->Medium.Serial.DevicePath, devicePath) == 0;
}

namespace {

// A shared line: read while the connection is its reader, and left as a
// failed open would be once it was lost.
StatusCode SharedLineCheck(ClientSlot* slot, uint32_t index) {
  TARMOSource* source = &slot->Source[index];
  TARMOSerialSourceState& state = source->Medium.Serial;
  const StatusCode st = TARMOSharedLineRead(slot, index);
  uint32_t err = 0;
  if (st != ORBA_ST_NOTHING || !TARMOSharedLineLost(source, &err)) return st;
  TARMOSharedLineLeave(source);
  source->Open = 0;
  source->FailTenths = ORBAOsWin32TenthsGet();
  state.Lost = true;
  state.LostError = err;
  LostReasonSet(source);
  return ORBA_ST_NOTHING;
}

// One batch of the line as one data frame.
StatusCode SerialBatchRead(ClientSlot* slot, uint32_t index) {
  TARMOSource& source = slot->Source[index];
  SerialPort& port = source.Medium.Serial.Port;
  uint32_t words[kTARMOSerialWordsPerRead];
  uint32_t count = 0;
  ORBATimComb time{};
  // Characters the connection's wait saw arrive carry the moment it saw them.
  port.ReadyKnown = source.Ready == kSysWaitReadable;
  port.ReadyTime = source.ReadyTime;
  const StatusCode st = ORBAOsCommWin32SerialRecv(&port, words, &count, &time, kTARMOSerialWordsPerRead);
  // The moment belongs to this one receive; further batches of the same visit set it anew from the
  // source.
  port.ReadyKnown = false;
  // An error on a line that is still there also ends as "nothing", so the source stays open and is
  // read again.
  if (count == 0) {
    if (st != ORBA_ST_OK && port.LineGone) {
      // The line hung up or its device went away: close it as if its open had
      // failed, so the read pass tries it again after its retry pause instead
      // of failing here on every visit.
      (void)ORBAOsCommSerialShutdown(&port);
      source.Open = 0;
      source.FailTenths = ORBAOsWin32TenthsGet();
      source.Medium.Serial.Lost = true;
      // Copied because a failed reopening reports its own error through port.LastError.
      source.Medium.Serial.LostError = port.LastError;
      LostReasonSet(&source);
    }
    return ORBA_ST_NOTHING;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Words that carry only line status hold no character and are left out. Characters are
    // appended behind those not yet sent, and what no longer fits in Data is dropped.
    if ((words[i] & kORBASerialWordStatusOnly) == 0 && source.Count < sizeof source.Data) {
      source.Data[source.Count++] = static_cast<uint8_t>(words[i] & kORBASerialWordChar);
    }
  }
  if (slot->Format != kTARMOFormatSerial) {
    return ORBA_ST_FAILED;
  }
  return TARMOSerialRawScan(index, slot, time);
}

}  // namespace

StatusCode TARMOSerialRead(ClientSlot* slot, uint32_t index) {
  if (slot->Source[index].Medium.Serial.Line != nullptr) return SharedLineCheck(slot, index);
  // What one read of the device fetched goes out whole, batch by batch.
  StatusCode st = SerialBatchRead(slot, index);
  while (st == ORBA_ST_OK && ORBAOsCommSerialRxPending(&slot->Source[index].Medium.Serial.Port)) {
    st = SerialBatchRead(slot, index);
  }
  return st;
}

SysWaitHandle TARMOSerialWaitHandle(const TARMOSource* source) {
  if (source->Medium.Serial.Line != nullptr) return TARMOSharedLineWaitHandle(source);
  const int fd = source->Medium.Serial.Port.Handle;
  return fd == kORBASerialHandleInvalid ? kSysWaitNoHandle : gSysSerialSvc.WaitHandle(fd);
}

StatusCode TARMOSerialRawScan(uint32_t index, ClientSlot* slot, ORBATimComb time) {
  TARMOSource& source = slot->Source[index];
  // Happens when a batch held only status words; no empty frame is sent.
  if (source.Count == 0) {
    return ORBA_ST_NOTHING;
  }
  // Tells the analyser which of the two lines of a "dblsrl:" configuration the bytes came from.
  const uint8_t channel = index == 0 ? kTARMOChannelFirst : kTARMOChannelSecond;
  if (TARMOClientStampedSend(slot, &source, channel, kTARMOKindSerial, time.Rtc, source.Data, source.Count) !=
      ORBA_ST_OK) {
    return ORBA_ST_FAILED;
  }
  // Only after a successful send; otherwise the bytes stay in Data.
  source.Count = 0;
  return ORBA_ST_OK;
}

void TARMOSerialClose(TARMOSource* source) {
  if (source->Open == 0) {
    return;
  }
  if (source->Medium.Serial.Line != nullptr) {
    TARMOSharedLineLeave(source);
    source->Open = 0;
    return;
  }
  SerialPort& port = source->Medium.Serial.Port;
  StrBufN<ORBAStrBufEscapedSize(kTARMOSerialDevicePathSize)> shown;
  const char* path = ORBAStrBufEscapedCStr(&shown.Buf, port.Shared.ClassName != nullptr ? port.Shared.ClassName : "");
  StatusCode st = ORBAOsCommSerialShutdown(&port);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_WARNING, kCloseName, st, "ORBAOsCommSerialShutdown for \"%s\"", path);
  }
  st = ORBAOsCommSerialDestruct(&port);
  if (st != ORBA_ST_OK) {
    ORBA_LOG_FAILED_ST(ORBA_LOG_WARNING, kCloseName, st, "ORBAOsCommSerialDestruct for \"%s\"", path);
  }
  source->Open = 0;
}
