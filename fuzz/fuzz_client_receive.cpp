// fuzz_client_receive.cpp -- TARMOClientMessageReceive on arbitrary client bytes, delivered in chunks over a socket pair.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "FuzzCommon.h"
#include "protocol/FrameScanner.h"
#include "server/Server.h"

namespace {

using tarmo_fuzz::SlotOnSocketPair;

// Mode bits of the first input byte.
// The bytes follow a frame header larger than the receive area; costly, so
// only one mode in 32 takes it.
constexpr uint8_t kModeHugeFrame = 0xF1;
constexpr uint8_t kModeCloseAtEnd = 0x02;   // the client closes both ways (answers then fail) instead of half-closing
constexpr uint8_t kModeRandomChunks = 0x04; // chunk sizes taken from the input instead of one fixed size

constexpr size_t kAnswerFrameSize = 35;  // 0x68 0x21 0x03 and 32 answer bytes

bool ResultKnown(StatusCode r) {
  return r == ORBA_ST_OK || r == ORBA_ST_NOTHING || r == ORBA_ST_PROTOCOL || r == ORBA_ST_FAILED;
}
bool ConnectionEnds(StatusCode r) { return r == ORBA_ST_PROTOCOL || r == ORBA_ST_FAILED; }

void ReceiveCheck(ClientSlot* c, StatusCode r) {
  FUZZ_CHECK(ResultKnown(r));
  FUZZ_CHECK(c->RxCount <= kTARMOFrameBufferSize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarmo_fuzz::LoggingMute();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SlotOnSocketPair* pair = new SlotOnSocketPair();
  FuzzedDataProvider in(data, size);
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  const size_t fixedChunk = in.ConsumeIntegral<uint8_t>();
  std::vector<uint8_t> chunkSizes;
  if (mode & kModeRandomChunks) chunkSizes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 32));
  std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();
  const bool huge = (mode & kModeHugeFrame) == kModeHugeFrame;
  if (huge) {
    // 0x68, a length of 66,048: the frame can never fit, whatever follows.
    std::vector<uint8_t> frame{0x68, 0xC1, 0x02, 0x00};
    while (frame.size() < kTARMOFrameBufferSize + 16) {
      frame.insert(frame.end(), stream.begin(), stream.end());
      if (stream.empty()) frame.push_back(0);
    }
    stream.swap(frame);
  }

  pair->Reset();
  ClientSlot* c = pair->Slot();
  std::vector<uint8_t> out;
  bool ended = false;
  size_t written = 0, chunkIndex = 0;
  while (!ended && written < stream.size()) {
    size_t n = fixedChunk == 0 ? stream.size() : fixedChunk;
    if (!chunkSizes.empty()) n = 1 + chunkSizes[chunkIndex++ % chunkSizes.size()] * 16u;
    // The huge frame is about filling the area, not about small chunks.
    if (huge) n = std::max<size_t>(n, 4096);
    n = std::min(n, stream.size() - written);
    written += pair->PeerWrite(stream.data() + written, n);
    const StatusCode r = TARMOClientMessageReceive(c);
    ReceiveCheck(c, r);
    ended = ConnectionEnds(r);
    pair->PeerDrain(&out);
  }
  if (!ended) {
    if (mode & kModeCloseAtEnd) {
      pair->PeerDrain(&out);
      pair->PeerClose();
    } else {
      pair->PeerShutdownWrite();
    }
    // The client is gone: every further call either handles a frame or takes
    // in bytes still queued, so the connection ends within one call per byte.
    size_t calls = 0;
    for (;;) {
      const StatusCode r = TARMOClientMessageReceive(c);
      ReceiveCheck(c, r);
      if (ConnectionEnds(r)) break;
      FUZZ_CHECK(++calls <= stream.size() + 1);
      if (pair->Peer() >= 0) pair->PeerDrain(&out);
    }
  }
  if (pair->Peer() >= 0) pair->PeerDrain(&out);
  // The server only ever answers challenges: whole 35-byte answer frames.
  std::vector<uint8_t> codes;
  const size_t frames = tarmo_fuzz::ServerFramesCheck(out, &codes);
  FUZZ_CHECK(out.size() == frames * kAnswerFrameSize);
  for (uint8_t code : codes) FUZZ_CHECK(code == 0x03);
  return 0;
}
