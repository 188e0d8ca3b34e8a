// fuzz_serial_config.cpp -- the "srl:"/"dblsrl:" configuration parser against a plain model of its grammar.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "media/serial/SerialMedium.h"
#include "server/Server.h"

namespace {

using tarmo_fuzz::SlotOnSocketPair;

// Cut() trims the expected refusal to this length, so a long configuration echoed in a NACK still
// compares equal.
constexpr size_t kMessageMax = 120;

// Filled in as PortParse() advances, so the fields count only when Ok is true: a refused
// specification can leave Name or Baud set.
struct PortModel {
  bool Ok = false;
  std::string Name;
  uint32_t Baud = 0;
  uint8_t DataBits = 0;
  uint8_t Parity = 0;
  uint8_t Stop = 0;
  // Index just past the stop-bit digit, where Model() goes on to look for ';' or ':'.
  size_t Next = 0;
};

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// One port specification at `at`: blanks, name, ",", blanks, baud, ",", blanks, 8n1.
PortModel PortParse(const std::string& t, size_t at) {
  PortModel m;
  size_t p = at;
  while (p < t.size() && Blank(t[p])) ++p;
  if (p >= t.size()) return m;
  const size_t nameStart = p;
  while (p < t.size() && t[p] != ',') ++p;
  // An empty name passes, as only a missing comma or too great a length is refused. Blanks before
  // the comma stay part of the name.
  if (p >= t.size() || p - nameStart > kTARMOSerialNameMax) return m;
  m.Name = t.substr(nameStart, p - nameStart);
  ++p;
  while (p < t.size() && Blank(t[p])) ++p;
  if (p >= t.size()) return m;
  size_t digits = 0;
  uint64_t value = 0;
  while (p < t.size() && Digit(t[p])) {
    // Leading zeros count too: 63 zeros and a 1 make 64 digits and are refused, although the value
    // is only 1.
    if (++digits > 63) return m;
    value = value * 10 + static_cast<uint64_t>(t[p] - '0');
    // Without this pin 63 digits would wrap the 64-bit value, perhaps back into range. Once pinned
    // at 2147483648, a further digit gives at least 21474836480 and is pinned again.
    if (value > INT32_MAX) value = uint64_t{INT32_MAX} + 1;  // stays too large
    ++p;
  }
  // A rate of 0 has no character time and is refused.
  if (p >= t.size() || digits == 0 || value > INT32_MAX || value < 1 || t[p] != ',') return m;
  m.Baud = static_cast<uint32_t>(value);
  ++p;
  while (p < t.size() && Blank(t[p])) ++p;
  // The three characters may end the text: p + 3 equal to the size passes and leaves Next at the
  // end.
  if (p + 3 > t.size()) return m;
  if (t[p] != '7' && t[p] != '8') return m;
  m.DataBits = static_cast<uint8_t>(t[p] - '0');
  const char c = t[p + 1];
  // Only the parity letter is folded, so "8N1" and "8n1" give the same result.
  const char letter = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (letter == 'n') m.Parity = kORBASerialParityNone;
  else if (letter == 'e') m.Parity = kORBASerialParityEven;
  else if (letter == 'o') m.Parity = kORBASerialParityOdd;
  else return m;
  if (t[p + 2] != '1' && t[p + 2] != '2') return m;
  m.Stop = t[p + 2] == '2' ? kORBASerialStopTwo : kORBASerialStopOne;
  // What follows is left to Model(): "8n12" parses here with Next on the '2', which is then
  // refused because ':' or ';' was expected.
  m.Next = p + 3;
  m.Ok = true;
  return m;
}

struct Outcome {
  bool Accepted = false;
  std::string Message;  // the NACK text when refused
  PortModel Ports[2];
};

std::string Cut(std::string s) { return s.size() > kMessageMax ? s.substr(0, kMessageMax) : s; }
std::string PortMessage(const std::string& rest) {
  return Cut("Error parsing Configuration String at \"" + rest + "\"; Serial Port configuration");
}
std::string FoundMessage(const std::string& t, size_t pos, char expected) {
  // At the end of the text there is no character to quote, and the message reads '' found.
  const std::string found = pos < t.size() ? std::string(1, t[pos]) : std::string();
  return Cut("Error parsing Configuration String; '" + found + "' found, '" + expected + "' expected");
}

// t: the whole text up to its first NUL, the prefix included.
Outcome Model(const std::string& t, uint32_t ports) {
  Outcome o;
  // Lengths of "dblsrl:" and "srl:"; the text always starts with the one that matches ports.
  size_t pos = ports == 2 ? 7 : 4;
  o.Ports[0] = PortParse(t, pos);
  if (!o.Ports[0].Ok) {
    // The quoted rest begins where the port specification began, blanks included, not at the
    // character that stopped PortParse().
    o.Message = PortMessage(t.substr(pos));
    return o;
  }
  pos = o.Ports[0].Next;
  if (ports == 2) {
    if (pos >= t.size() || t[pos] != ';') {
      o.Message = FoundMessage(t, pos, ';');
      return o;
    }
    ++pos;
    o.Ports[1] = PortParse(t, pos);
    if (!o.Ports[1].Ok) {
      o.Message = PortMessage(t.substr(pos));
      return o;
    }
    pos = o.Ports[1].Next;
  }
  // The format is optional: a text that ends right after the last port is accepted.
  if (pos < t.size() && t[pos] != ':') {
    o.Message = FoundMessage(t, pos, ':');
    return o;
  }
  // At most three characters are compared, with case: ":RAWx" is accepted, while ":RA" and a lone
  // ":" are unknown formats.
  if (pos < t.size() && t.compare(pos + 1, 3, "RAW") != 0) {
    o.Message = Cut("Unknown Format \"" + t.substr(pos + 1) + "\"");
    return o;
  }
  o.Accepted = true;
  return o;
}

// Expects exactly one frame, of code 0x02, and returns what follows its header. With a one-byte
// length the two checked bytes are at 3 and 4 and the text starts at 5; a two-byte length moves
// all of them up by one.
std::string NackTextOf(const std::vector<uint8_t>& out) {
  std::vector<uint8_t> codes;
  FUZZ_CHECK(tarmo_fuzz::ServerFramesCheck(out, &codes) == 1 && codes[0] == 0x02);
  const size_t field = out[1] < 0x80 ? 1 : 2;
  FUZZ_CHECK(out[1 + field + 1] == 0x00 && out[1 + field + 2] == 0x01);
  return std::string(out.begin() + static_cast<long>(1 + field + 3), out.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarmo_fuzz::LoggingMute();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept for the whole process and shared by all inputs, hence the Reset() before each parse.
  static SlotOnSocketPair* pair = new SlotOnSocketPair();
  if (size < 1) return 0;
  const uint32_t ports = (data[0] & 1) ? 2 : 1;
  // The text as the client service hands it over: NUL-terminated after its length.
  std::string text = ports == 2 ? "dblsrl:" : "srl:";
  text.append(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');

  pair->Reset();
  ClientSlot* c = pair->Slot();
  c->SourceCount = 0;
  // The parser gets the text after the prefix, as the client service hands it over.
  const size_t prefix = ports == 2 ? 7 : 4;
  const char* const start = buf.data() + prefix;
  const char* cursor = start;
  const StatusCode r = TARMOSerialConfigParse(c, static_cast<uint32_t>(text.size() - prefix), &cursor, ports);
  std::vector<uint8_t> out;
  pair->PeerDrain(&out);

  // The model's copy stops at the first NUL, while the parser was given the full length. Bytes
  // after an embedded NUL must therefore not change the result.
  const Outcome expect = Model(std::string(buf.data()), ports);
  // Holds for refusals as well, so it is checked before the two outcomes part.
  FUZZ_CHECK(c->Medium == kTARMOMediumSerial);
  if (expect.Accepted) {
    FUZZ_CHECK(r == ORBA_ST_OK);
    FUZZ_CHECK(out.empty());
    FUZZ_CHECK(c->Format == kTARMOFormatSerial && c->SourceCount == ports);
    FUZZ_CHECK(cursor > start && cursor <= buf.data() + std::strlen(buf.data()));
    for (uint32_t i = 0; i < ports; ++i) {
      const TARMOSerialSourceState& s = c->Source[i].Medium.Serial;
      const PortModel& m = expect.Ports[i];
      FUZZ_CHECK(std::string(s.DevicePath) == std::string(kTARMOSerialDevicePrefix) + m.Name);
      FUZZ_CHECK(s.Port.Shared.ClassName == s.DevicePath);
      FUZZ_CHECK(s.Port.Baud == m.Baud && s.Port.DataBits == m.DataBits);
      FUZZ_CHECK(s.Port.ParityCode == m.Parity && s.Port.StopBitsCode == m.Stop);
    }
  } else {
    FUZZ_CHECK(r == ORBA_ST_FAILED);
    FUZZ_CHECK(c->Format == kTARMOFormatSerialParsing);
    // A refusal leaves the cursor at the start even when the first port of two was well formed.
    FUZZ_CHECK(cursor == start);
    FUZZ_CHECK(NackTextOf(out) == expect.Message);
  }
  return 0;
}
