// fuzz_config_message.cpp -- the client service's handshake, configuration message and prefix dispatch, on a socket pair; its log stays one line per report.
#include <fuzzer/FuzzedDataProvider.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "platform/PlatformInit.h"
#include "platform/Threads.h"
#include "platform/StrBuf.h"
#include "protocol/VarNum.h"
#include "server/Server.h"

namespace {

using tarmo_fuzz::SlotOnSocketPair;

// The built-in media with their own parsers, but sources that open at once
// and end the read loop at their first read: the fuzzer is after the
// configuration, not after devices.
void FakeOpen(TARMOSource* s) { s->Open = 1; }
StatusCode FakeRead(ClientSlot*, uint32_t) { return ORBA_ST_FAILED; }
void FakeClose(TARMOSource* s) { s->Open = 0; }
TARMOMedium gFakeMedia[kTARMOMediaCount];
const TARMOMedium* gFakeTable[kTARMOMediaCount];

void FakeMediaInstall() {
  for (uint32_t i = 0; i < kTARMOMediaCount; ++i) {
    gFakeMedia[i] = *kTARMOMedia[i];
    gFakeMedia[i].Open = FakeOpen;
    gFakeMedia[i].Read = FakeRead;
    gFakeMedia[i].Close = FakeClose;
    gFakeMedia[i].WaitHandle = nullptr;
    gFakeTable[i] = &gFakeMedia[i];
  }
  TARMOSourceMediaSet(gFakeTable, kTARMOMediaCount);
}

// How the input becomes the client's bytes (first input byte, low two bits).
enum class Shape : uint8_t {
  Raw = 0,          // the whole stream as given
  GivenLength = 1,  // a valid identification and pair, then the configuration message as given
  Text = 2,         // a valid identification and pair, a correct length field, then the text
  TextV4 = 3,       // the same with version 4
};

std::vector<uint8_t> LengthField(uint32_t n) {
  uint8_t b[kRScNumMaxSize];
  uint32_t size = 0;
  if (RScNumEncode(b, &size, n) != ORBA_ST_COMPLETE) return {};
  return std::vector<uint8_t>(b, b + size);
}

bool StartsWith(const std::vector<uint8_t>& t, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return t.size() >= n && std::memcmp(t.data(), prefix, n) == 0;
}

std::string NackText(const std::vector<uint8_t>& out, size_t frameStart) {
  uint32_t size = 0, value = 0;
  (void)RScNumDecode(&size, &value, &out[frameStart + 1], static_cast<uint32_t>(out.size() - frameStart - 1));
  const size_t textAt = frameStart + 1 + size + 3;
  return std::string(out.begin() + static_cast<long>(textAt), out.begin() + static_cast<long>(frameStart + 1 + size + value));
}

// Every log line stays one line of printable text, whatever the client sent:
// the lines that quote its text show control characters and high bytes escaped.
void OneLineConsole(const char* line) {
  for (const char* p = line; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
  }
}

// The escaped form is printable, keeps every printable byte in its place and
// widens nothing else beyond four characters.
void EscapeCheck(const std::vector<uint8_t>& text) {
  using Escaped = StrBufN<ORBAStrBufEscapedSize(kTARMOFrameBufferSize)>;
  static Escaped* out = new Escaped();
  ORBAStrBufReset(&out->Buf);
  const size_t n = text.size() < kTARMOFrameBufferSize ? text.size() : kTARMOFrameBufferSize;
  ORBAStrBufEscapedCat(&out->Buf, reinterpret_cast<const char*>(text.data()), n);
  const char* e = out->c_str();
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = text[i];
    if (c >= 0x20 && c <= 0x7E) {
      FUZZ_CHECK(e[at] == static_cast<char>(c));
      ++at;
    } else {
      FUZZ_CHECK(e[at] == '\\');
      const size_t width = c == '\n' || c == '\r' || c == '\t' ? 2 : 4;
      for (size_t k = 1; k < width; ++k) FUZZ_CHECK(e[at + k] >= 0x20 && e[at + k] <= 0x7E);
      at += width;
    }
  }
  FUZZ_CHECK(at == out->Buf.Len);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ORBALogSinksSet(OneLineConsole, tarmo_fuzz::NoEvent);
  (void)ORBAOsWin32RunOnceDo();
  FakeMediaInstall();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SlotOnSocketPair* pair = new SlotOnSocketPair();
  if (size > 70000) return 0;  // beyond what the socket buffer holds without a reader
  FuzzedDataProvider in(data, size);
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  const Shape shape = static_cast<Shape>(mode & 3);
  const int version = shape == Shape::TextV4 ? 4 : 2 + (mode >> 2) % 5;  // 2..6
  const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
  EscapeCheck(rest);

  std::vector<uint8_t> stream;
  if (shape != Shape::Raw) {
    stream = {0x96, 0x96, 'V', 'T', 'Q', '-', static_cast<uint8_t>('0' + version / 10),
              static_cast<uint8_t>('0' + version % 10), 1, 1};
  }
  if (shape == Shape::Text || shape == Shape::TextV4) {
    const std::vector<uint8_t> field = LengthField(static_cast<uint32_t>(rest.size()));
    stream.insert(stream.end(), field.begin(), field.end());
  }
  stream.insert(stream.end(), rest.begin(), rest.end());

  pair->Reset(false);
  ClientSlot* c = pair->Slot();
  FUZZ_CHECK(pair->PeerWrite(stream.data(), stream.size()) == stream.size());
  pair->PeerShutdownWrite();
  FUZZ_CHECK(ORBAOsWin32ThreadStart(&c->Thread, "tTrmClnt", kORBAThreadPriorityNormal, TARMOClientServe, c) ==
             ORBA_ST_OK);

  // The service must close the connection by itself: every receive meets the
  // end of the stream. A hang is a finding.
  std::vector<uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{pair->Peer(), POLLIN, 0};
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[65536];
    const ssize_t n = recv(pair->Peer(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  FUZZ_CHECK(ORBAOsWin32ThreadJoin(&c->Thread) == ORBA_ST_OK);
  FUZZ_CHECK(ORBAOsCommIpFdGet(&c->Endpoint) == kORBAOsNoSocket);

  std::vector<uint8_t> codes;
  tarmo_fuzz::ServerFramesCheck(out, &codes);
  // At most: a NACK; or an ACK, the date/time frame for versions 4 and 5, nothing else
  // (the fake media send nothing).
  FUZZ_CHECK(codes.size() <= 2);
  if (!codes.empty()) FUZZ_CHECK(codes[0] == 0x01 || codes[0] == 0x02);
  if (codes.size() == 2) FUZZ_CHECK(codes[0] == 0x01 && codes[1] == 0x04);
  if (!codes.empty() && codes[0] == 0x02) {
    FUZZ_CHECK(out[1] != 0 && out[2 + (out[1] >= 0x80 ? 1 : 0)] == 0x02);
    FUZZ_CHECK(NackText(out, 0).size() <= 250);
  }

  if (shape == Shape::Text || shape == Shape::TextV4) {
    // The text's length is known here, so the outcome is too.
    const size_t total = LengthField(static_cast<uint32_t>(rest.size())).size() + rest.size();
    const bool known = StartsWith(rest, "srl:") || StartsWith(rest, "dblsrl:") || StartsWith(rest, "pcap:") ||
                       StartsWith(rest, "sockraw:");
    if (total < 5 || total > kTARMOFrameBufferSize) {
      FUZZ_CHECK(codes.empty());
    } else if (version > 5) {
      FUZZ_CHECK(codes.size() == 1 && NackText(out, 0) == "VTQ version " + std::to_string(version) + " not supported");
    } else if (!known) {
      const char* reason = StartsWith(rest, "file:") ? "Unknown format \"" : "Unknown configuration \"";
      FUZZ_CHECK(codes.size() == 1 && NackText(out, 0).rfind(reason, 0) == 0);
    } else if (!codes.empty() && codes[0] == 0x01) {
      FUZZ_CHECK(codes.size() == (version >= 4 ? 2u : 1u));
      FUZZ_CHECK(c->SourceCount >= 1 && c->SourceCount <= 2);
      FUZZ_CHECK(c->Medium == kTARMOMediumSerial || c->Medium == kTARMOMediumNetwork);
    } else if (!codes.empty()) {
      // The serial parser explains a refusal; a capture parser refuses an
      // interface it cannot serve with the no-medium NACK and its reason.
      FUZZ_CHECK(StartsWith(rest, "srl:") || StartsWith(rest, "dblsrl:") ||
                 NackText(out, 0).rfind(std::string(kTARMONoMediumText) + ": ", 0) == 0);
    }
  }
  return 0;
}
