// PcapngWriter.cpp -- pcapng blocks in host byte order, each written whole with one gathering write.
#include "PcapngWriter.h"

#include <cstring>

#include "TapSys.h"

namespace {

// Block head (type, total length) and the trailing total length.
constexpr uint32_t kBlockFrame = 12;
// Fixed body sizes without options. All are multiples of 4, as block lengths must be, so padding
// is needed only for packet data and option values.
constexpr uint32_t kShbBody = 16;  // magic, version, section length
constexpr uint32_t kIdbBody = 8;   // link type, reserved, snap length
constexpr uint32_t kEpbBody = 20;  // interface, timestamp high/low, captured, original
constexpr uint32_t kIsbBody = 12;  // interface, timestamp high/low

// Largest block this writer builds; keeps every length well inside 32 bits.
constexpr uint64_t kBlockMax = 16u * 1024 * 1024;

// Size is the number of bytes in use; those after it are not initialised and must not be written
// out. The 4 extra bytes keep room for the end marker when the options fill kPcapngOptionsMax
// exactly.
struct OptionArea {
  uint32_t Size;
  uint8_t Bytes[kPcapngOptionsMax + 4];  // options and opt_endofopt
};

// memcpy keeps the host's byte order and works at any alignment; readers learn the order from the
// magic in the section header.
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Encodes options followed by opt_endofopt; no options give an empty area.
StatusCode OptionsBuild(OptionArea* a, const PcapngOption* options, uint32_t count) {
  a->Size = 0;
  if (count == 0) return ORBA_ST_OK;
  if (options == nullptr) return ORBA_ST_BAD_PARAMETER;
  for (uint32_t i = 0; i < count; ++i) {
    const PcapngOption& o = options[i];
    // An end marker among the caller's options would make a reader stop there and miss the ones
    // after it.
    if (o.Code == kPcapngOptEndOfOpt || (o.Length > 0 && o.Value == nullptr)) return ORBA_ST_BAD_PARAMETER;
    const uint32_t size = PcapngOptionSize(o.Length);
    // The limit leaves out the end marker. Size never exceeds it, and one option adds at most
    // 65,540 bytes, so the sum cannot wrap.
    if (a->Size + size > kPcapngOptionsMax) return ORBA_ST_TOO_LONG;
    uint8_t* p = a->Bytes + a->Size;
    Put16(p, o.Code);
    Put16(p + 2, o.Length);
    if (o.Length > 0) std::memcpy(p + 4, o.Value, o.Length);
    // Zeroes the padding: a value of 5 bytes has size 12, so 12 - 4 - 5 = 3 bytes are cleared.
    std::memset(p + 4 + o.Length, 0, size - 4 - o.Length);
    a->Size += size;
  }
  std::memset(a->Bytes + a->Size, 0, 4);  // opt_endofopt
  a->Size += 4;
  return ORBA_ST_OK;
}

// The caller's options and, when there is one, the comment after them.
StatusCode OptionsWithComment(OptionArea* a, const PcapngOption* options, uint32_t count, const std::string& comment) {
  if (comment.empty()) return OptionsBuild(a, options, count);
  constexpr uint32_t kMost = 8;
  // One slot is kept for the comment, so a packet with a comment takes at most seven options of
  // its own. Without a comment this limit does not apply.
  if (count >= kMost || (count > 0 && options == nullptr)) return ORBA_ST_BAD_PARAMETER;
  PcapngOption all[kMost];
  for (uint32_t i = 0; i < count; ++i) all[i] = options[i];
  // A longer comment is cut to 1024 bytes rather than refused.
  const size_t n = comment.size() > 1024 ? 1024 : comment.size();
  all[count] = PcapngOption{kPcapngOptComment, static_cast<uint16_t>(n), comment.data()};
  return OptionsBuild(a, all, count + 1);
}

// Writes all pieces, continuing after partial writes.
StatusCode WriteAll(PcapngWriter* w, TapSysIoVec* iov, int count) {
  int first = 0;
  while (first < count) {
    // Empty pieces are normal, such as a missing prefix or no options. Stepping over them keeps a
    // gathering write from starting with nothing to send.
    if (iov[first].Length == 0) {
      ++first;
      continue;
    }
    size_t n = 0;
    int err = 0;
    if (TapSysWriteGather(w->Fd, iov + first, count - first, &n, &err) != ORBA_ST_OK) {
      w->LastErrno = err;
      return ORBA_ST_OS_ERROR;
    }
    // Counted after each write, so the total includes the part of a block that went out before a
    // later failure.
    w->BytesWritten += static_cast<uint64_t>(n);
    size_t left = n;
    // Spreads the written bytes over the pieces, changing the caller's array. With pieces of 28,
    // 0, 100 and 8 bytes and 60 written, the first is done, the empty one is passed, and the third
    // starts 32 bytes further on with 68 left.
    while (left > 0 && first < count) {
      if (left >= iov[first].Length) {
        left -= iov[first].Length;
        iov[first].Length = 0;
        ++first;
      } else {
        iov[first].Base = static_cast<const uint8_t*>(iov[first].Base) + left;
        iov[first].Length -= left;
        left = 0;
      }
    }
  }
  return ORBA_ST_OK;
}

// A block of fixed body and options: head, body, options, trailing length.
StatusCode SimpleBlockWrite(PcapngWriter* w, uint32_t type, const uint8_t* body, uint32_t bodySize,
                            const OptionArea* opts) {
  // A section header without options gives 12 + 16 + 0 = 28. The same total stands at both ends of
  // the block, so a reader can also step backwards.
  const uint32_t total = kBlockFrame + bodySize + opts->Size;
  uint8_t head[8];
  Put32(head, type);
  Put32(head + 4, total);
  uint8_t tail[4];
  Put32(tail, total);
  TapSysIoVec iov[4] = {
      {head, sizeof head},
      {body, bodySize},
      {opts->Bytes, opts->Size},
      {tail, sizeof tail},
  };
  return WriteAll(w, iov, 4);
}

}  // namespace

StatusCode PcapngWriterInit(PcapngWriter* w, int fd) {
  if (w == nullptr || fd < 0) return ORBA_ST_BAD_PARAMETER;
  *w = PcapngWriter{};
  w->Fd = fd;
  return ORBA_ST_OK;
}

StatusCode PcapngSectionHeaderWrite(PcapngWriter* w, const PcapngOption* options, uint32_t count) {
  if (w == nullptr || w->Fd < 0) return ORBA_ST_BAD_PARAMETER;
  OptionArea opts;
  const StatusCode st = OptionsBuild(&opts, options, count);
  if (st != ORBA_ST_OK) return st;
  uint8_t body[kShbBody];
  Put32(body, kPcapngByteOrderMagic);
  Put16(body + 4, 1);  // major version
  Put16(body + 6, 0);  // minor version
  const uint64_t unknownLength = ~0ull;  // streamed: the section length is not known
  std::memcpy(body + 8, &unknownLength, 8);
  const StatusCode ws = SimpleBlockWrite(w, kPcapngSectionHeaderBlock, body, sizeof body, &opts);
  if (ws != ORBA_ST_OK) return ws;
  // The state changes only once the block is out; after a failed write the writer still holds its
  // former section and counts.
  w->SectionOpen = true;
  w->InterfaceCount = 0;
  for (uint64_t& n : w->PacketsOf) n = 0;
  return ORBA_ST_OK;
}

StatusCode PcapngInterfaceWrite(PcapngWriter* w, uint16_t linkType, uint32_t snapLen, const PcapngOption* options,
                                uint32_t count, uint32_t* interfaceId) {
  if (w == nullptr || interfaceId == nullptr) return ORBA_ST_BAD_PARAMETER;
  // Interface numbers belong to a section, so a section header must have been written first.
  if (!w->SectionOpen) return ORBA_ST_INVALID;
  OptionArea opts;
  const StatusCode st = OptionsBuild(&opts, options, count);
  if (st != ORBA_ST_OK) return st;
  uint8_t body[kIdbBody];
  Put16(body, linkType);
  Put16(body + 2, 0);
  Put32(body + 4, snapLen);
  const StatusCode ws = SimpleBlockWrite(w, kPcapngInterfaceBlock, body, sizeof body, &opts);
  // The number is handed out only after the write succeeded, which keeps the numbers in step with
  // the blocks in the stream, from 0 upwards.
  if (ws != ORBA_ST_OK) return ws;
  *interfaceId = w->InterfaceCount++;
  return ORBA_ST_OK;
}

StatusCode PcapngPacketWrite(PcapngWriter* w, uint32_t interfaceId, uint64_t timestamp, const uint8_t* prefix,
                             uint32_t prefixLength, const uint8_t* data, uint32_t dataLength,
                             const PcapngOption* options, uint32_t count) {
  if (w == nullptr) return ORBA_ST_BAD_PARAMETER;
  if (!w->SectionOpen) return ORBA_ST_INVALID;
  if (interfaceId >= w->InterfaceCount) return ORBA_ST_BAD_PARAMETER;
  if ((prefixLength > 0 && prefix == nullptr) || (dataLength > 0 && data == nullptr)) return ORBA_ST_BAD_PARAMETER;
  // Added in 64 bits, since two 32-bit lengths could wrap and slip under the size check below.
  const uint64_t captured = static_cast<uint64_t>(prefixLength) + dataLength;
  // The outer remainder turns a pad of 4 into 0: 61 captured bytes need 3, and 64 need none.
  const uint32_t pad = static_cast<uint32_t>((4 - captured % 4) % 4);
  OptionArea opts;
  const StatusCode st = OptionsWithComment(&opts, options, count, w->NextComment);
  if (st != ORBA_ST_OK) return st;
  const uint64_t total = kBlockFrame + kEpbBody + captured + pad + opts.Size;
  // Checked before the total is narrowed to 32 bits and before anything is written, so a refused
  // packet leaves the stream and the pending comment as they were.
  if (total > kBlockMax) return ORBA_ST_TOO_LONG;

  uint8_t head[8 + kEpbBody];
  Put32(head, kPcapngEnhancedPacketBlock);
  Put32(head + 4, static_cast<uint32_t>(total));
  Put32(head + 8, interfaceId);
  Put32(head + 12, static_cast<uint32_t>(timestamp >> 32));
  Put32(head + 16, static_cast<uint32_t>(timestamp));
  Put32(head + 20, static_cast<uint32_t>(captured));
  Put32(head + 24, static_cast<uint32_t>(captured));
  // Padding, options and the trailing length in one piece after the data.
  uint8_t tail[3 + sizeof opts.Bytes + 4];
  std::memset(tail, 0, pad);
  std::memcpy(tail + pad, opts.Bytes, opts.Size);
  Put32(tail + pad + opts.Size, static_cast<uint32_t>(total));
  // Prefix and data are sent from the caller's memory without a copy; only the head and the tail
  // are assembled here.
  TapSysIoVec iov[4] = {
      {head, sizeof head},
      {prefix, prefixLength},
      {data, dataLength},
      {tail, pad + opts.Size + 4},
  };
  const StatusCode ws = WriteAll(w, iov, 4);
  if (ws != ORBA_ST_OK) return ws;
  // Packets of interfaces numbered 16 and above are written but not counted, which is why
  // PcapngStatisticsWrite refuses those interfaces.
  if (interfaceId < kPcapngCountedInterfaces) ++w->PacketsOf[interfaceId];
  // Cleared only after success, so the comment of a packet that failed goes to the next one.
  w->NextComment.clear();
  return ORBA_ST_OK;
}

// Keeps its own copy of the text. A second call before the next packet replaces the first comment,
// and an empty text withdraws it.
void PcapngCommentNext(PcapngWriter* w, const std::string& text) {
  if (w != nullptr) w->NextComment = text;
}

StatusCode PcapngStatisticsWrite(PcapngWriter* w, uint32_t interfaceId, uint64_t startStamp, uint64_t endStamp,
                                 uint64_t dropped) {
  if (w == nullptr) return ORBA_ST_BAD_PARAMETER;
  if (!w->SectionOpen) return ORBA_ST_INVALID;
  if (interfaceId >= w->InterfaceCount || interfaceId >= kPcapngCountedInterfaces) return ORBA_ST_BAD_PARAMETER;
  // Timestamps as two 32-bit halves, high first, as in the block's own head.
  auto stamp = [](uint64_t t, uint32_t* out) {
    out[0] = static_cast<uint32_t>(t >> 32);
    out[1] = static_cast<uint32_t>(t);
  };
  uint32_t start[2], end[2];
  stamp(startStamp, start);
  stamp(endStamp, end);
  // The counts go out as plain 64-bit values in host order, unlike the stamps, which are split
  // into halves.
  const uint64_t received = w->PacketsOf[interfaceId];
  // The entries point at locals and a parameter; OptionsBuild copies the values, so they need to
  // live only until it returns.
  const PcapngOption options[] = {
      {kPcapngIsbStartTime, 8, start},
      {kPcapngIsbEndTime, 8, end},
      {kPcapngIsbIfRecv, 8, &received},
      {kPcapngIsbIfDrop, 8, &dropped},
  };
  OptionArea opts;
  const StatusCode st = OptionsBuild(&opts, options, 4);
  if (st != ORBA_ST_OK) return st;
  uint8_t body[kIsbBody];
  Put32(body, interfaceId);
  // The block's own timestamp is the end of the span, the moment up to which the counts hold.
  Put32(body + 4, end[0]);
  Put32(body + 8, end[1]);
  return SimpleBlockWrite(w, kPcapngInterfaceStatisticsBlock, body, sizeof body, &opts);
}
