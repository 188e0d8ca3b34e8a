// TapPcapOverIp.cpp -- the pcap stream's listener and its consumers: non-blocking sends and a bounded queue each.
#include "TapPcapOverIp.h"

#include <cstring>

#include "TapListen.h"
#include "TapSys.h"

namespace {

// Bytes go out in the machine's own order; a pcap reader learns that order from the magic number,
// so file and record headers must both be written this way.
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Erasing shifts later consumers down and invalidates references to them, so callers walk the list
// from the end and don't touch the consumer afterwards.
void Drop(TapFeed* f, size_t i, const std::string& why) {
  f->Notes.push_back("pcap-over-ip consumer " + f->Consumers[i].Peer + " " + why);
  TapSysSocketClose(f->Consumers[i].Fd);
  f->Consumers.erase(f->Consumers.begin() + static_cast<long>(i));
}

// False when the consumer is gone.
bool Flush(TapFeedConsumer* c, std::string* why) {
  while (c->Sent < c->Queue.size()) {
    size_t n = 0;
    int err = 0;
    if (TapSysSendNow(c->Fd, c->Queue.data() + c->Sent, c->Queue.size() - c->Sent, &n, &err) != ORBA_ST_OK) {
      *why = "left: " + TapSysErrorText(err);
      return false;
    }
    // Nothing more was taken: the rest stays queued from Sent on for a later call.
    if (n == 0) break;
    c->Sent += n;
  }
  // Both are reset together, so Sent never exceeds the queue's size; the unsigned subtraction in
  // TapFeedPacket relies on that.
  if (c->Sent == c->Queue.size()) {
    c->Queue.clear();
    c->Sent = 0;
  }
  return true;
}

// Whatever a consumer sends is read and discarded; its end is its leaving.
bool StillThere(const TapFeedConsumer& c, std::string* why) {
  uint8_t scratch[512];
  // Reads until nothing is waiting, because the end of the connection shows only after the bytes
  // sent before it.
  for (;;) {
    size_t n = 0;
    int err = 0;
    const StatusCode st = TapSysRecv(c.Fd, scratch, sizeof scratch, &n, &err);
    if (st == ORBA_ST_NOTHING) return true;
    if (st == ORBA_ST_PEER_CLOSED) {
      *why = "left";
      return false;
    }
    if (st != ORBA_ST_OK) {
      *why = "left: " + TapSysErrorText(err);
      return false;
    }
  }
}

void Accept(TapFeed* f) {
  for (;;) {
    TapFeedConsumer c;
    int err = 0;
    const StatusCode st = TapSysAccept(f->ListenFd, kTapFeedSendBuffer, &c.Fd, &c.Peer, &err);
    if (st == ORBA_ST_NOTHING) return;
    if (st != ORBA_ST_OK) {
      f->Notes.push_back("pcap-over-ip on " + f->Where + ": cannot accept: " + TapSysErrorText(err));
      return;
    }
    // Over the limit, the connection is still accepted and then closed, and the loop goes on to
    // the next one waiting.
    if (f->Consumers.size() >= kTapFeedConsumersMax) {
      f->Notes.push_back("pcap-over-ip consumer " + c.Peer + " refused: already " +
                         std::to_string(kTapFeedConsumersMax) + " consumers");
      TapSysSocketClose(c.Fd);
      continue;
    }
    // The file header is queued before the consumer joins the list, so it precedes every record.
    c.Queue.resize(kTapPcapFileHeaderSize);
    TapPcapFileHeaderBuild(c.Queue.data(), f->LinkType, kTapSnapLen);
    f->Notes.push_back("pcap-over-ip consumer " + c.Peer + " connected");
    f->Consumers.push_back(std::move(c));
  }
}

}  // namespace

void TapPcapFileHeaderBuild(uint8_t* out24, uint16_t linkType, uint32_t snapLen) {
  Put32(out24, kTapPcapMagicMicroseconds);
  Put16(out24 + 4, 2);
  Put16(out24 + 6, 4);
  Put32(out24 + 8, 0);   // time zone: stamps are UTC
  Put32(out24 + 12, 0);  // accuracy
  Put32(out24 + 16, snapLen);
  Put32(out24 + 20, linkType);
}

// A stamp of 1714564800123456 gives 1714564800 seconds and 123456 microseconds. Both lengths are
// the same, as packets are not shortened here.
void TapPcapRecordHeaderBuild(uint8_t* out16, uint64_t stampUs, uint32_t length) {
  Put32(out16, static_cast<uint32_t>(stampUs / 1000000u));
  Put32(out16 + 4, static_cast<uint32_t>(stampUs % 1000000u));
  Put32(out16 + 8, length);
  Put32(out16 + 12, length);
}

StatusCode TapFeedOpen(TapFeed* f, const std::string& address, uint16_t port, uint16_t linkType, std::string* why) {
  if (f == nullptr || why == nullptr) return ORBA_ST_BAD_PARAMETER;
  f->LinkType = linkType;
  TapListener l;
  const StatusCode st = TapListenOpen(&l, address, port, 0, why);
  f->Where = l.Where;
  f->ListenFd = l.Fd;
  f->Port = l.Port;
  return st;
}

void TapFeedService(TapFeed* f) {
  if (f == nullptr || f->ListenFd < 0) return;
  Accept(f);
  // Backwards, since Drop erases: with three consumers, dropping number 1 moves number 2, already
  // served, into its place.
  for (size_t i = f->Consumers.size(); i-- > 0;) {
    std::string why;
    if (!StillThere(f->Consumers[i], &why) || !Flush(&f->Consumers[i], &why)) Drop(f, i, why);
  }
}

void TapFeedPacket(TapFeed* f, uint64_t stampUs, const TapPacket& p) {
  if (f == nullptr || f->ListenFd < 0) return;
  if (p.LinkType != f->LinkType) {
    ++f->Skipped;
    return;
  }
  ++f->Records;
  const uint32_t length = p.PrefixLength + p.DataLength;
  uint8_t head[kTapPcapRecordHeaderSize];
  TapPcapRecordHeaderBuild(head, stampUs, length);
  for (size_t i = f->Consumers.size(); i-- > 0;) {
    TapFeedConsumer& c = f->Consumers[i];
    // Checked before anything is queued, so a record is added whole or not at all. With 262000
    // bytes unsent, a 200-byte packet needs 262216 with its header, over the 262144 allowed.
    if (c.Queue.size() - c.Sent + sizeof head + length > kTapFeedQueueMax) {
      ++f->Dropped;
      Drop(f, i, "dropped: it does not keep up with the capture");
      continue;
    }
    c.Queue.insert(c.Queue.end(), head, head + sizeof head);
    c.Queue.insert(c.Queue.end(), p.Prefix, p.Prefix + p.PrefixLength);
    if (p.DataLength > 0) c.Queue.insert(c.Queue.end(), p.Data, p.Data + p.DataLength);
    std::string why;
    // Sent at once, without waiting for the next TapFeedService.
    if (!Flush(&c, &why)) Drop(f, i, why);
  }
}

void TapFeedClose(TapFeed* f) {
  if (f == nullptr) return;
  for (TapFeedConsumer& c : f->Consumers) {
    std::string why;
    (void)Flush(&c, &why);
    TapSysSocketClose(c.Fd);
  }
  f->Consumers.clear();
  TapSysSocketClose(f->ListenFd);
  // From here on TapFeedService and TapFeedPacket return without doing anything.
  f->ListenFd = -1;
}
