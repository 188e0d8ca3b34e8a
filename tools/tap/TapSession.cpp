// TapSession.cpp -- the capture loop: a wait on the connection and the stop request, frames through the shared VTQ scanner.
#include "TapSession.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "TapAuth.h"
#include "TapListen.h"
#include "TapOutput.h"
#include "TapPcapOverIp.h"
#include "TapRing.h"
#include "TapStamps.h"
#include "TapStream.h"
#include "TapSys.h"
#include "TapTelegram.h"
#include "TapTls.h"
#include "protocol/VTQFrames.h"

namespace {

constexpr uint32_t kSendTimeoutMs = 5000;
constexpr uint32_t kProgressEveryMs = 1000;
// Room for one whole largest frame behind a partly received one.
constexpr uint32_t kRxSize = 2 * kVTQFrameMax;
// Reads per wake-up while the socket has more, so that a backlog is taken in
// before the telegram clock runs.
constexpr uint32_t kReadsPerWake = 16;
// How long a TLS client waits after its handshake for the server's refusal of its certificate.
constexpr int kTlsVerdictWaitMs = 300;

uint64_t NowMs() { return TapSysNowMs(); }

int IpVersion(TapFamily f) { return f == TapFamily::Ipv4 ? 4 : f == TapFamily::Ipv6 ? 6 : 0; }

std::string PeerText(const TapOptions& o) {
  const bool v6 = o.Host.find(':') != std::string::npos;
  return (v6 ? "[" + o.Host + "]" : o.Host) + " port " + std::to_string(o.Port);
}

// The text with its control characters and backslashes written as escapes
// ("\x1b", "\\"), so that it reads as it came and cannot act on a terminal.
std::string TerminalSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(b));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

enum class Phase { WaitAck, WaitDateTime, Streaming };

constexpr uint32_t kReconnectFirstMs = 1000;
constexpr uint32_t kReconnectMostMs = 30000;

// "2026-05-01 12:00:00 UTC" of the wall clock.
std::string WallText(uint64_t us) {
  return TapTimeText(static_cast<uint32_t>(us / kTapUsPerSecond), 0).substr(0, 19) + " UTC";
}

// What outlives one connection: the output (one file, or the files of a
// ring), the counts, and the time limit of -t.
struct Recording {
  const TapRunSetup* Setup = nullptr;
  const TapOptions* O = nullptr;
  TapRunResult R;
  TapPcapSink Sink;
  bool OutputOk = true;
  int Fd = -1;  // the current output: the caller's descriptor or a ring file
  bool Ringed = false;
  TapRing Ring;
  uint64_t FileStartUs = 0;  // wall clock at the current file's section header
  uint64_t StopAt = 0;
  bool Accepted = false;  // some connection had its configuration accepted
  std::string Config, Peer;
  bool HaveOffset = false;
  int32_t Offset = 0;
  TapStampUnit Unit = TapStampUnit::Milliseconds;
  // A connection went away after packets were written; the next packet says so.
  uint64_t LostAtUs = 0;
  std::string LostWhy;  // empty: no gap
  uint64_t BackAtUs = 0;
  uint32_t Attempts = 0;
  TapListener* Listener = nullptr;  // --listen: servers dial in here
  SysTlsContext* Tls = nullptr;      // --tls

  bool Pcap() const { return Setup->PcapFd >= 0 || Ringed; }

  // A new section on the current output (a new ring file first). False
  // with *err the system's error (0: an internal one).
  bool FileOpen(uint64_t nowMs, std::string* name, int* err) {
    *err = 0;
    Fd = Setup->PcapFd;
    *name = Setup->OutputName;
    if (Ringed) {
      const uint64_t wall = TapSysWallClockUs();
      struct tm local {};
      if (TapSysLocalTime(static_cast<time_t>(wall / kTapUsPerSecond), &local) != ORBA_ST_OK) local = {};
      std::string expired;
      *name = TapRingNext(&Ring, local, nowMs, &expired);
      bool regular = false;
      if (TapSysOutputOpen(*name, true, &Fd, &regular, err) != ORBA_ST_OK) {
        Fd = -1;
        return false;
      }
      if (!expired.empty()) TapSysFileRemove(expired);
    }
    FileStartUs = TapSysWallClockUs();
    Sink = TapPcapSink{};  // every file describes its interfaces anew
    Sink.Form.Decode = O->Decode;
    if (TapPcapSinkOpen(&Sink, Fd, Config, Peer, HaveOffset, Offset, Unit) != ORBA_ST_OK) {
      *err = Sink.Writer.LastErrno;
      return false;
    }
    R.SectionWritten = true;
    return true;
  }

  // In the interfaces' units.
  uint64_t Stamp(uint64_t us) const { return Unit == TapStampUnit::Microseconds ? us : us / 1000u; }

  // The name of the file being written.
  std::string FileName() const { return Ringed && !Ring.Kept.empty() ? Ring.Kept.back() : Setup->OutputName; }

  // Statistics of every interface of the section; a ring file is closed.
  // False with *err when a write failed.
  bool FileClose(int* err) {
    bool ok = true;
    if (Sink.Open && OutputOk) {
      const uint64_t end = Stamp(TapSysWallClockUs());
      for (uint32_t i = 0; i < Sink.Writer.InterfaceCount && ok; ++i) {
        // The server reports no drops.
        ok = PcapngStatisticsWrite(&Sink.Writer, i, Stamp(FileStartUs), end, 0) == ORBA_ST_OK;
      }
      if (!ok) *err = Sink.Writer.LastErrno;
    }
    Sink.Open = false;
    if (Ringed && Fd >= 0) TapSysOutputClose(Fd);
    Fd = -1;
    return ok;
  }

  // The ring's next file once the current one is full. False with *err and
  // *name when the output failed.
  bool RotateIfDue(uint64_t nowMs, int* err, std::string* name) {
    *err = 0;
    if (!Ringed || !Sink.Open || !OutputOk || !TapRingDue(Ring, nowMs, Sink.Writer.BytesWritten)) return true;
    *name = FileName();
    if (FileClose(err) && FileOpen(nowMs, name, err)) return true;
    OutputOk = false;
    return false;
  }

  // A connection ended with a failure that --reconnect tries again; the
  // first one of a gap says when and why.
  void Lost(const std::string& why) {
    ++Attempts;
    if (R.Packets == 0 || !LostWhy.empty()) return;
    LostAtUs = TapSysWallClockUs();
    LostWhy = why;
    Attempts = 1;
  }

  // The configuration was accepted (again); atUs is when this connection began.
  void Back(uint64_t atUs) {
    Accepted = true;
    BackAtUs = atUs;
  }

  // The comment of the first packet after a gap, once; empty when there was none.
  std::string GapCommentTake() {
    if (LostWhy.empty()) return std::string();
    // A server that dials in is waited for, not tried: its calls are counted.
    const char* tries = Listener != nullptr ? (Attempts == 1 ? " dial-in" : " dial-ins")
                                            : (Attempts == 1 ? " attempt to connect" : " attempts to connect");
    std::string c = "tarmo-tap: connection lost " + WallText(LostAtUs) + " (" + LostWhy + "), back " +
                    WallText(BackAtUs) + " after " + std::to_string(Attempts) + tries +
                    "; packets in between are missing";
    LostWhy.clear();
    Attempts = 0;
    return c;
  }
};

struct Session {
  const TapRunSetup* Setup = nullptr;
  const TapOptions* O = nullptr;
  Recording* Rec = nullptr;
  std::string Peer;
  uint8_t Version = kTapDefaultProtocolVersion;  // asked for on this connection
  TapStampUnit Unit = TapStampUnit::Milliseconds;
  // The server refused this version and an older one may be asked for.
  bool VersionRefused = false;
  TapLink Link;
  // The peer's certificate was refused (or it refused ours): not tried again.
  bool CertificateRefused = false;
  uint64_t BeganAtUs = 0;  // wall clock when the connection was made or taken
  Phase Ph = Phase::WaitAck;
  uint64_t PhaseDeadline = 0;
  bool Done = false;
  int ExitCode = kTapExitOk;
  std::string FailText;  // the failure told, for the gap comment

  bool Pending = false;
  uint8_t Expected[kVTQAnswerSize] = {};
  uint64_t ChallengeSentAt = 0;
  uint64_t NextChallenge = 0;

  bool HaveOffset = false;
  int32_t Offset = 0;
  // The capture is over (-c, -t, the reader left): nothing more is written,
  // and the outstanding answer decides the exit status.
  bool Stopping = false;

  TapFeed* Feed = nullptr;  // --pcap-over-ip
  TapPacketForm FeedForm;

  bool Assembling = false;  // serial lines: frames become telegrams
  TapTelegramAssembly Telegrams;

  bool ProgressShown = false;
  uint64_t NextProgress = 0;
  uint64_t ProgressBytes = 0;
  uint64_t ProgressAt = 0;
  bool UnknownWarned = false;

  uint32_t RxCount = 0;
  uint8_t Rx[kRxSize];

  void ProgressClear() {
    if (ProgressShown) {
      std::fputs("\r\033[K", stderr);
      ProgressShown = false;
    }
  }

  // One message line on standard error, in place of the progress line.
  __attribute__((format(printf, 2, 0))) void SayV(const char* fmt, std::va_list ap) {
    ProgressClear();
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::fprintf(stderr, "tarmo-tap: %s\n", text);
    FailText = text;
  }

  __attribute__((format(printf, 2, 3))) void Say(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    SayV(fmt, ap);
    va_end(ap);
  }

  void Finish(int code) {
    if (Done) return;
    Done = true;
    ExitCode = code;
  }

  // The first failure is told and decides the exit code; later ones are not told.
  __attribute__((format(printf, 3, 4))) void Fail(int code, const char* fmt, ...) {
    if (Done) return;
    std::va_list ap;
    va_start(ap, fmt);
    SayV(fmt, ap);
    va_end(ap);
    Finish(code);
  }

  // ------------------------------------------------------------ connection

  // 0 connected; -1 failed (reported); 1 stopped by the user.
  int Connect() {
    BeganAtUs = TapSysWallClockUs();
    if (Rec->Listener != nullptr) return DialInWait();
    std::vector<TapSysAddress> addresses;
    std::string why;
    if (TapSysResolve(O->Host, O->Port, IpVersion(O->Family), &addresses, &why) != ORBA_ST_OK) {
      Fail(kTapExitConnection, "cannot resolve %s: %s", O->Host.c_str(), why.c_str());
      return -1;
    }
    int lastError = TapSysErrorConnectionRefused();
    const uint64_t deadline = NowMs() + kTapConnectTimeoutMs;
    for (const TapSysAddress& a : addresses) {
      int err = 0;
      const StatusCode st = TapSysConnect(a, Setup->StopFd, deadline, &Link.Fd, &err);
      if (st == ORBA_ST_OK) return 0;
      if (st == ORBA_ST_NOTHING) return 1;
      lastError = err;
    }
    Fail(kTapExitConnection, "cannot connect to %s: %s", Peer.c_str(), TapSysErrorText(lastError).c_str());
    return -1;
  }

  // --listen: 0 a server dialled in; -1 failed (reported); 1 stopped (by
  // the user, or -t's time ran out). The ring turns while it waits.
  int DialInWait() {
    if (Setup->Chatty) Say("waiting for a server to dial in on %s", Rec->Listener->Where.c_str());
    for (;;) {
      const uint64_t now = NowMs();
      if (Rec->StopAt != 0 && now >= Rec->StopAt) return 1;
      std::string name;
      int err = 0;
      if (!Rec->RotateIfDue(now, &err, &name)) {
        OutputFailed(err, name);
        return -1;
      }
      const StatusCode st = TapListenTake(Rec->Listener, Setup->StopFd, 250, &Link.Fd, &Peer, &err);
      if (st == ORBA_ST_OK) break;
      if (st != ORBA_ST_NOTHING) {
        Fail(kTapExitLocal, "cannot take a call on %s: %s", Rec->Listener->Where.c_str(),
             TapSysErrorText(err).c_str());
        return -1;
      }
      if (TapSysStopRequested(Setup->StopFd)) return 1;
    }
    BeganAtUs = TapSysWallClockUs();
    // The first server to dial in names the recording's interfaces.
    if (!Rec->Sink.Open) Rec->Peer = Peer;
    if (Setup->Chatty) Say("%s dialled in", Peer.c_str());
    return 0;
  }

  // Servers that dial in while this one is served are turned away.
  void DialInsRefuse() {
    if (Rec->Listener == nullptr || Done) return;
    // A server that hung up and dialled again at once is no second caller:
    // what waits on this connection (its end, perhaps) is read first.
    bool ready = TapLinkPending(&Link);
    int err = 0;
    if (!ready && TapSysWait(Link.Fd, -1, 0, &ready, &err) != ORBA_ST_OK) return;
    if (ready) return;
    std::vector<std::string> refused;
    TapListenRefuseWaiting(Rec->Listener, &refused);
    for (const std::string& r : refused) {
      if (Setup->Chatty) Say("turned away %s: %s is being served", r.c_str(), Peer.c_str());
    }
  }

  // The system's text, or what a TLS session's failure without one means.
  std::string LinkErrorText(int err) const {
    if (err == 0 && Link.Tls != nullptr) return "TLS protocol failure (an alert or a broken record)";
    return TapSysErrorText(err);
  }

  // A certificate refused on either side ends the session for good.
  void CertificateFail(const std::string& why, const std::string& checked) {
    CertificateRefused = true;
    // The TLS layer's text for an alert: the server refused ours.
    if (why.starts_with("refused by the peer")) {
      Fail(kTapExitConnection, "%s does not accept the certificate %s: %s", Peer.c_str(), O->CertFile.c_str(),
           why.c_str());
      return;
    }
    Fail(kTapExitConnection, "the certificate of %s is not accepted: %s (checked against %s%s)", Peer.c_str(),
         why.c_str(), O->CaFile.c_str(), checked.c_str());
  }

  // --tls: the handshake on the connection just made or taken. The client
  // checks the name of the host tapped (or --server-name); a collector that
  // was dialled checks --server-name against the common name, when given.
  bool TlsStart() {
    if (Rec->Tls == nullptr) return true;
    const bool client = Rec->Listener == nullptr;
    const std::string name = O->ServerName.empty() ? O->Host : O->ServerName;
    SysTlsPeer peer{};
    std::string why;
    const StatusCode st = TapTlsStart(Rec->Tls, &Link, client ? name.c_str() : nullptr, kTapConnectTimeoutMs, &peer,
                                      &why);
    if (st == ORBA_ST_INVALID) {
      CertificateFail(why, client ? " for the name \"" + name + "\"" : "");
      return false;
    }
    if (st != ORBA_ST_OK) {
      Fail(kTapExitConnection, "TLS with %s failed: %s", Peer.c_str(), why.c_str());
      return false;
    }
    const std::string cn = TerminalSafe(peer.CommonName);
    if (!client && !O->ServerName.empty() && O->ServerName != peer.CommonName) {
      CertificateFail("its common name is \"" + cn + "\"", ", for the common name \"" + O->ServerName + "\"");
      return false;
    }
    if (Setup->Chatty) {
      Say("TLS with %s: certificate of \"%s\", SHA-256 %s", Peer.c_str(), cn.c_str(), peer.FingerprintHex);
    }
    return !client || VerdictWait();
  }

  // TLS 1.3 ends the client's handshake before the server has judged the
  // client's certificate; a refusal is an alert that follows at once. It is
  // waited for briefly, so that it is told as what it is and not as a
  // connection lost when the opening messages meet a closed socket.
  bool VerdictWait() {
    bool ready = TapLinkPending(&Link);
    int err = 0;
    if (!ready && TapSysWait(Link.Fd, Setup->StopFd, kTlsVerdictWaitMs, &ready, &err) != ORBA_ST_OK) return true;
    if (!ready) return true;
    size_t n = 0;
    const StatusCode st = TapLinkRecv(&Link, Rx + RxCount, kRxSize - RxCount, &n, &err);
    if (st == ORBA_ST_OK) RxCount += static_cast<uint32_t>(n);  // judged with the answers
    if (st != ORBA_ST_OS_ERROR || err != 0) return true;
    CertificateFail("refused by the peer: a TLS alert right after the handshake", "");
    return false;
  }

  // Sends all bytes, waiting for room at most kSendTimeoutMs each time.
  bool SendAll(const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
      size_t n = 0;
      int err = 0;
      if (TapLinkSend(&Link, data + done, length - done, kSendTimeoutMs, &n, &err) != ORBA_ST_OK) {
        Fail(kTapExitConnection, "connection to %s lost: %s", Peer.c_str(), LinkErrorText(err).c_str());
        return false;
      }
      done += n;
    }
    return true;
  }

  bool HandshakeSend() {
    // Identification, application pair and configuration message in one piece.
    std::string msg(kVTQIdentificationMessageSize + kVTQApplicationPairSize, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(msg.data());
    VTQHeader h{};
    if (VTQIdentificationMessageBuild(p, Version) != ORBA_ST_OK ||
        VTQApplicationPairBuild(p + kVTQIdentificationMessageSize, 1, 1) != ORBA_ST_OK ||
        VTQConfigurationHeaderBuild(&h, static_cast<uint32_t>(O->Config.size())) != ORBA_ST_OK) {
      Fail(kTapExitLocal, "cannot build the opening messages for configuration '%s'", O->Config.c_str());
      return false;
    }
    msg.append(reinterpret_cast<const char*>(h.Bytes), h.Size);
    msg += O->Config;
    return SendAll(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  }

  // ------------------------------------------------------------ authentication

  void ChallengeSend(uint64_t now) {
    uint8_t challenge[kVTQChallengeSize];
    uint8_t frame[kTapChallengeFrameSize];
    int err = 0;
    if (TapAuthChallengeFill(challenge, &err) != ORBA_ST_OK) {
      Fail(kTapExitLocal, "cannot read random bytes for a challenge: %s", TapSysErrorText(err).c_str());
      return;
    }
    if (TapAuthExpectedAnswer(challenge, Expected) != ORBA_ST_OK ||
        TapAuthChallengeFrameBuild(challenge, frame) != ORBA_ST_OK) {
      Fail(kTapExitLocal, "cannot build an authentication challenge");
      return;
    }
    if (!SendAll(frame, sizeof frame)) return;
    Pending = true;
    ChallengeSentAt = now;
    ++Rec->R.ChallengesSent;
  }

  void AnswerCheck(const VTQFrame& f, uint64_t now) {
    const uint8_t* answer = nullptr;
    if (!Pending) {
      Fail(kTapExitAuth, "authentication answer without a challenge from %s; the peer is not a genuine TARMOServer",
           Peer.c_str());
      return;
    }
    if (VTQAuthAnswerParse(&f, &answer) != ORBA_ST_OK) {
      Fail(kTapExitAuth, "malformed authentication answer (%u bytes) from %s; the peer is not a genuine TARMOServer",
           f.PayloadLength, Peer.c_str());
      return;
    }
    if (std::memcmp(answer, Expected, kVTQAnswerSize) != 0) {
      Fail(kTapExitAuth, "wrong authentication answer from %s; the peer is not a genuine TARMOServer", Peer.c_str());
      return;
    }
    Pending = false;
    ++Rec->R.ChallengesAnswered;
    if (Stopping) {
      Finish(kTapExitOk);
      return;
    }
    NextChallenge = ChallengeSentAt + static_cast<uint64_t>(O->AuthInterval) * 1000u;
    if (NextChallenge < now) NextChallenge = now;
  }

  // ------------------------------------------------------------ frames

  // The first connection opens the output; later ones go on writing it.
  void StreamingStart() {
    Ph = Phase::Streaming;
    if (!Rec->Pcap() || Rec->Sink.Open || !Rec->OutputOk) return;
    Rec->HaveOffset = HaveOffset;
    Rec->Offset = Offset;
    Rec->Unit = Unit;
    std::string name;
    int err = 0;
    if (!Rec->FileOpen(NowMs(), &name, &err)) OutputFailed(err, name);
  }

  // The ring turns between packets, so a telegram goes whole into one file.
  bool RotateIfDue(uint64_t now) {
    std::string name;
    int err = 0;
    if (Rec->RotateIfDue(now, &err, &name)) return true;
    OutputFailed(err, name);
    return false;
  }

  void OutputFailed(int err, const std::string& name) {
    Rec->OutputOk = false;
    if (TapSysErrorIsReaderGone(err)) {
      // The reader (Wireshark, a pipe) went away: a normal way to stop.
      CaptureStop();
      return;
    }
    Fail(kTapExitLocal, "cannot write %s: %s", name.c_str(),
         err != 0 ? TapSysErrorText(err).c_str() : "internal error");
  }

  // Data that came before the server proved itself is only good once it
  // has: an outstanding answer is still awaited (at most its time limit).
  void CaptureStop() {
    if (Done) return;
    Stopping = true;
    if (!Pending) Finish(kTapExitOk);
  }

  // The capture ends: open telegrams are complete and written first.
  void CaptureEnd() {
    if (Assembling && !Stopping) (void)TapTelegramFlush(&Telegrams);
    CaptureStop();
  }

  // One packet or text line; telegram is null for a frame written as it came.
  void PacketWrite(const VTQData& d, const TapTelegram* telegram) {
    if (Stopping || !Rec->OutputOk) return;
    if (Rec->Pcap()) {
      if (!RotateIfDue(NowMs())) return;
      const std::string gap = Rec->GapCommentTake();
      if (!gap.empty()) PcapngCommentNext(&Rec->Sink.Writer, gap);
      if (TapPcapSinkPacket(&Rec->Sink, d, PacketComment(telegram)) != ORBA_ST_OK) {
        OutputFailed(Rec->Sink.Writer.LastErrno, Rec->FileName());
        return;
      }
    } else {
      std::string line = telegram != nullptr ? TapTelegramText(*telegram, Unit) : TapFrameLine(d, Unit);
      line += '\n';
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        OutputFailed(TapSysLastError(), "standard output");
        return;
      }
    }
    FeedWrite(d);
    TapRunResult& r = Rec->R;
    ++r.Packets;
    r.Frames += telegram != nullptr ? telegram->Frames : 1;
    r.Bytes += d.DataLength;
    if (O->Count != 0 && r.Packets >= O->Count) CaptureStop();
  }

  // Modbus framing flags telegrams whose timing breaks t1.5 or t3.5.
  std::string PacketComment(const TapTelegram* t) const {
    if (t == nullptr || O->Framing != TapFraming::Modbus) return std::string();
    return TapModbusTimingComment(t->Baud, t->CharTimeNs, t->InnerSilenceUs, t->HaveLineGap, t->LineGapUs);
  }

  void FeedWrite(const VTQData& d) {
    if (Feed == nullptr) return;
    const uint64_t stampUs = TapStampUs(d, Unit);
    TapPacket p{};
    if (TapPacketOf(FeedForm, d, stampUs, &p) == ORBA_ST_OK) TapFeedPacket(Feed, stampUs, p);
    FeedNotes();
  }

  void FeedNotes() {
    if (Feed == nullptr) return;
    if (Setup->Chatty) {
      for (const std::string& n : Feed->Notes) Say("%s", n.c_str());
    }
    Feed->Notes.clear();
  }

  static void TelegramOut(void* context, const TapTelegram& t) {
    static_cast<Session*>(context)->PacketWrite(TapTelegramAsData(t), &t);
  }

  void DataOutput(const VTQData& d, uint64_t now) {
    if (Assembling && TapTelegramTakes(&Telegrams, d)) {
      (void)TapTelegramFrame(&Telegrams, d, now);
      return;
    }
    // Anything else goes as it comes, after the telegrams begun before it.
    if (Assembling) (void)TapTelegramFlush(&Telegrams);
    PacketWrite(d, nullptr);
  }

  void TelegramsSetup() {
    TapLineTiming lines[2] = {};
    uint32_t count = 0;
    if (TapLineTimingParse(O->Config, lines, &count) != ORBA_ST_OK) return;
    const uint32_t* gap = O->GapSet ? &O->GapUs : nullptr;
    Assembling = TapTelegramInit(&Telegrams, lines, count, gap, Unit, &Session::TelegramOut, this) == ORBA_ST_OK &&
                 TapTelegramFramingSet(&Telegrams, O->Framing) == ORBA_ST_OK;
    FeedForm.Decode = O->Decode;
    FeedForm.SerialLines = count;
  }

  void AckHandle(uint64_t now) {
    if (Ph != Phase::WaitAck) return;  // a repeated ACK changes nothing
    if (Setup->Chatty) Say("%s accepted \"%s\"", Peer.c_str(), O->Config.c_str());
    if (O->Duration != 0 && Rec->StopAt == 0) Rec->StopAt = now + static_cast<uint64_t>(O->Duration) * 1000u;
    Rec->Back(BeganAtUs);
    ChallengeSend(now);
    if (Done) return;
    if (Version >= kVTQVersionDateNTime) {
      Ph = Phase::WaitDateTime;
      PhaseDeadline = now + kTapDateNTimeWaitMs;
    } else {
      StreamingStart();
    }
  }

  // An older server refuses the newest version by name; it is then asked
  // again for an older one, unless the user chose this version.
  bool FallBackOn(const std::string& reason) const {
    return Ph == Phase::WaitAck && !O->ProtocolForced && Version > kVTQVersionDateNTime &&
           reason == "VTQ version " + std::to_string(Version) + " not supported";
  }

  void NackHandle(const VTQFrame& f) {
    uint16_t code = 0;
    const uint8_t* text = nullptr;
    uint32_t textLength = 0;
    if (VTQNackParse(&f, &code, &text, &textLength) != ORBA_ST_OK) {
      Fail(kTapExitNack, "%s sent a malformed NACK", Peer.c_str());
      return;
    }
    const std::string reason(reinterpret_cast<const char*>(text), textLength);
    // Anyone who answers on the port can send a NACK: its text must not
    // drive the terminal it is shown on.
    const std::string shown = TerminalSafe(reason);
    if (FallBackOn(reason)) {
      VersionRefused = true;
      Finish(kTapExitNack);
    } else if (Ph == Phase::WaitAck) {
      Fail(kTapExitNack, "%s refused the configuration: %s", Peer.c_str(), shown.c_str());
    } else {
      Fail(kTapExitNack, "%s ended the connection: %s", Peer.c_str(), shown.c_str());
    }
  }

  void DateNTimeHandle(const VTQFrame& f) {
    uint32_t seconds = 0;
    uint16_t ms = 0;
    int32_t offset = 0;
    if (VTQDateNTimeParse(&f, &seconds, &ms, &offset) != ORBA_ST_OK) {
      Fail(kTapExitConnection, "malformed date/time frame from %s", Peer.c_str());
      return;
    }
    HaveOffset = true;
    Offset = offset;
    if (Setup->Chatty) {
      Say("server time %s UTC, UTC offset %s", TapTimeText(seconds, ms).c_str(), TapUtcOffsetText(offset).c_str());
    }
    if (Ph == Phase::WaitDateTime) StreamingStart();
  }

  void DataHandle(const VTQFrame& f, uint64_t now) {
    VTQData d{};
    if (VTQDataParseVersion(&f, Version, &d) != ORBA_ST_OK) {
      Fail(kTapExitConnection, "malformed data frame from %s", Peer.c_str());
      return;
    }
    if (Ph == Phase::WaitAck) {
      Fail(kTapExitConnection, "%s sent data before accepting the configuration", Peer.c_str());
      return;
    }
    if (Ph == Phase::WaitDateTime) StreamingStart();
    if (Done || Stopping) return;
    DataOutput(d, now);
  }

  void FrameHandle(const uint8_t* frame, uint32_t size, uint64_t now) {
    VTQFrame f{};
    if (VTQFrameSplit(&f, frame, size) != ORBA_ST_OK) {
      Fail(kTapExitConnection, "malformed frame from %s", Peer.c_str());
      return;
    }
    switch (f.FunctionCode) {
      case FC01_CTL_ACK: AckHandle(now); return;
      case FC02_CTL_NACK: NackHandle(f); return;
      case FC04_CTL_DATE_N_TIME: DateNTimeHandle(f); return;
      case FC03_CTL_AUTH_ANSWER: AnswerCheck(f, now); return;
      case FC10_DATA_BUFFER: DataHandle(f, now); return;
      default:
        if (!UnknownWarned) {
          Say("ignoring frames with unknown function code 0x%02x from %s", f.FunctionCode, Peer.c_str());
          UnknownWarned = true;
        }
        return;
    }
  }

  void Receive(uint64_t now) {
    for (uint32_t reads = 0; reads < kReadsPerWake && !Done; ++reads) {
      const uint32_t room = kRxSize - RxCount;
      if (room == 0) {
        Fail(kTapExitConnection, "oversized frame from %s", Peer.c_str());
        return;
      }
      size_t n = 0;
      int err = 0;
      const StatusCode st = TapLinkRecv(&Link, Rx + RxCount, room, &n, &err);
      // A server that refuses may close with our bytes unread, which resets the connection.
      if (st == ORBA_ST_PEER_CLOSED || (st == ORBA_ST_OS_ERROR && TapSysErrorIsReset(err) && Ph == Phase::WaitAck)) {
        if (Ph == Phase::WaitAck) {
          // A refusal without words: counted with the refusals that have them.
          Fail(kTapExitNack,
               "%s closed the connection without an answer: this address may not be allowed to connect, "
               "or the configuration was refused (for example an interface name the server does not list)",
               Peer.c_str());
        } else {
          Fail(kTapExitConnection, "connection closed by %s", Peer.c_str());
        }
        return;
      }
      if (st == ORBA_ST_NOTHING) return;
      if (st != ORBA_ST_OK) {
        Fail(kTapExitConnection, "connection to %s lost: %s", Peer.c_str(), LinkErrorText(err).c_str());
        return;
      }
      RxCount += static_cast<uint32_t>(n);
      FramesTake(now);
      if (static_cast<uint32_t>(n) < room) return;  // nothing more waiting
    }
  }

  // Whole frames off the front of what was received. A byte that cannot
  // begin a frame ends the session at once: waiting for more would only
  // delay the failure (until the next answer, or for ever).
  void FramesTake(uint64_t now) {
    while (!Done) {
      uint32_t size = 0;
      const StatusCode st = TapStreamFrameFind(Rx, RxCount, &size);
      if (st == ORBA_ST_MORE_DATA) return;
      if (st != ORBA_ST_COMPLETE) {
        const std::string what = TapStreamBytesText(Rx, RxCount);
        Fail(kTapExitConnection, "%s %s bytes that are no VTQ frame: %s", Peer.c_str(),
             Ph == Phase::WaitAck ? "answered with" : "sent", what.c_str());
        return;
      }
      FrameHandle(Rx, size, now);
      std::memmove(Rx, Rx + size, RxCount - size);
      RxCount -= size;
    }
  }

  // ------------------------------------------------------------ timers

  void Timers(uint64_t now) {
    DialInsRefuse();
    if (Feed != nullptr) {
      TapFeedService(Feed);
      FeedNotes();
    }
    if (Done) return;
    if (Ph == Phase::WaitAck && now >= PhaseDeadline) {
      Fail(kTapExitConnection, "no answer from %s within %u s", Peer.c_str(), kTapAckTimeoutMs / 1000u);
      return;
    }
    if (Pending && now >= ChallengeSentAt + kTapAnswerTimeoutMs) {
      Fail(kTapExitAuth, "no answer to the authentication challenge within %u s from %s; "
           "the peer is not a genuine TARMOServer", kTapAnswerTimeoutMs / 1000u, Peer.c_str());
      return;
    }
    if (Ph == Phase::WaitDateTime && now >= PhaseDeadline) StreamingStart();
    if (Done || Stopping) return;
    if (Rec->StopAt != 0 && now >= Rec->StopAt) {
      CaptureEnd();
      return;
    }
    // A quiet line still gets its new file on time.
    if (Ph == Phase::Streaming && !RotateIfDue(now)) return;
    if (Assembling) (void)TapTelegramExpire(&Telegrams, now);
    if (Done || Stopping) return;
    if (Ph != Phase::WaitAck && !Pending && now >= NextChallenge) ChallengeSend(now);
    if (Setup->Progress && Ph != Phase::WaitAck && now >= NextProgress) {
      const uint64_t span = now - ProgressAt;
      const TapRunResult& r = Rec->R;
      const double rate = span > 0 ? static_cast<double>(r.Bytes - ProgressBytes) * 1000.0 / span / 1024.0 : 0.0;
      std::fprintf(stderr, "\r\033[K%llu %s, %llu bytes, %.1f KiB/s", static_cast<unsigned long long>(r.Packets),
                   Assembling ? "telegrams" : "frames", static_cast<unsigned long long>(r.Bytes), rate);
      ProgressShown = true;
      ProgressAt = now;
      ProgressBytes = r.Bytes;
      NextProgress = now + kProgressEveryMs;
    }
  }

  int PollTimeout(uint64_t now) const {
    uint64_t next = now + 1000;
    auto earlier = [&next](uint64_t t) {
      if (t != 0 && t < next) next = t;
    };
    if (Ph != Phase::Streaming) earlier(PhaseDeadline);
    if (Pending) earlier(ChallengeSentAt + kTapAnswerTimeoutMs);
    if (!Stopping) {
      if (!Pending && Ph != Phase::WaitAck) earlier(NextChallenge);
      earlier(Rec->StopAt);
      if (Rec->Ringed && Rec->Ring.Limits.DurationSec != 0 && Rec->Sink.Open) {
        earlier(Rec->Ring.OpenedAtMs + static_cast<uint64_t>(Rec->Ring.Limits.DurationSec) * 1000u);
      }
      if (Assembling) earlier(TapTelegramWakeMs(&Telegrams));
      if (Setup->Progress) earlier(NextProgress);
    }
    if (Feed != nullptr) earlier(now + kTapFeedServiceMs);
    return next <= now ? 0 : static_cast<int>(next - now);
  }

  void Run() {
    const int c = Connect();
    if (c != 0) {
      if (c == 1) Finish(kTapExitOk);
      return;
    }
    if (!TlsStart() || !HandshakeSend()) return;
    const uint64_t start = NowMs();
    PhaseDeadline = start + kTapAckTimeoutMs;
    ProgressAt = start;
    ProgressBytes = Rec->R.Bytes;
    NextProgress = start + kProgressEveryMs;
    while (!Done) {
      const uint64_t before = NowMs();
      bool ready = false;
      int err = 0;
      // Bytes a TLS session holds already are not seen by the wait.
      ready = TapLinkPending(&Link);
      if (!ready && TapSysWait(Link.Fd, Setup->StopFd, PollTimeout(before), &ready, &err) != ORBA_ST_OK) {
        Fail(kTapExitLocal, "poll failed: %s", TapSysErrorText(err).c_str());
        break;
      }
      const uint64_t now = NowMs();
      if (ready) Receive(now);
      if (!Done && TapSysStopRequested(Setup->StopFd)) Finish(kTapExitOk);
      Timers(now);
    }
    // However it ended, what was received is written.
    if (Assembling && Ph == Phase::Streaming && !Stopping && Rec->OutputOk) (void)TapTelegramFlush(&Telegrams);
  }
};

// One connection with the given version, to its end.
std::unique_ptr<Session> SessionRun(const TapRunSetup& setup, Recording* rec, uint8_t version, TapFeed* feed) {
  auto s = std::make_unique<Session>();
  s->Feed = feed;
  s->Setup = &setup;
  s->O = setup.Options;
  s->Rec = rec;
  s->Peer = rec->Peer;
  s->Version = version;
  s->Unit = TapStampUnitOfVersion(version);
  s->TelegramsSetup();
  s->Run();
  TapLinkClose(&s->Link);
  s->ProgressClear();
  return s;
}

// A connection, again with an older version when the server refused the newest.
std::unique_ptr<Session> ConnectionRun(const TapRunSetup& setup, Recording* rec, uint8_t version, TapFeed* feed) {
  auto s = SessionRun(setup, rec, version, feed);
  if (s->VersionRefused) {
    if (setup.Chatty) {
      std::fprintf(stderr, "tarmo-tap: the server does not speak version %u; using version %u (millisecond stamps)\n",
                   static_cast<unsigned>(s->Version), static_cast<unsigned>(kVTQVersionDateNTime));
    }
    s = SessionRun(setup, rec, kVTQVersionDateNTime, feed);
  }
  return s;
}

// Failures of the server's side or the way there; a peer that failed
// authentication, a certificate refused, and local faults, are not tried
// again. A collector that was dialled by a server without a good
// certificate waits for the next call: whoever reaches its port could
// otherwise end the recording.
bool Retried(const Session& s) {
  if (s.CertificateRefused) return s.Rec->Listener != nullptr;
  return s.ExitCode == kTapExitConnection || s.ExitCode == kTapExitNack;
}

// The pause before the next attempt; the ring still turns meanwhile. False
// when a stop was requested or the output failed.
bool ReconnectWait(const TapRunSetup& setup, Recording* rec, uint32_t delayMs) {
  // A server that dials in is waited for by the next connection itself.
  if (rec->Listener != nullptr) return !TapSysStopRequested(setup.StopFd);
  if (setup.Chatty) std::fprintf(stderr, "tarmo-tap: connecting again in %u s\n", delayMs / 1000u);
  const uint64_t until = TapSysNowMs() + delayMs;
  for (uint64_t now = TapSysNowMs(); now < until; now = TapSysNowMs()) {
    const uint64_t step = until - now < 250 ? until - now : 250;
    if (TapSysStopWait(setup.StopFd, static_cast<int>(step))) return false;
    std::string name;
    int err = 0;
    if (!rec->RotateIfDue(TapSysNowMs(), &err, &name)) {
      std::fprintf(stderr, "tarmo-tap: cannot write %s: %s\n", name.c_str(),
                   err != 0 ? TapSysErrorText(err).c_str() : "internal error");
      rec->R.ExitCode = kTapExitLocal;
      return false;
    }
  }
  return !TapSysStopRequested(setup.StopFd);
}

void SummaryTell(const TapRunSetup& setup, const Recording& rec, bool assembling) {
  if (!setup.Summary || !rec.Accepted) return;
  std::string packets;
  if (assembling) packets = std::to_string(rec.R.Packets) + " telegrams from ";
  std::fprintf(stderr, "tarmo-tap: %s%llu frames, %llu bytes, %llu of %llu challenges answered\n", packets.c_str(),
               static_cast<unsigned long long>(rec.R.Frames), static_cast<unsigned long long>(rec.R.Bytes),
               static_cast<unsigned long long>(rec.R.ChallengesAnswered),
               static_cast<unsigned long long>(rec.R.ChallengesSent));
}

// The pcap-over-ip listener, when asked for; false (said) when it cannot listen.
bool FeedOpen(const TapRunSetup& setup, TapFeed* feed) {
  const TapOptions& o = *setup.Options;
  if (!o.Feed) return true;
  std::string why;
  if (TapFeedOpen(feed, o.FeedAddress, o.FeedPort, TapStreamLinkTypeOf(o.Config, o.Decode), &why) != ORBA_ST_OK) {
    std::fprintf(stderr, "tarmo-tap: cannot listen for pcap-over-ip on %s: %s\n", feed->Where.c_str(), why.c_str());
    return false;
  }
  if (setup.Chatty) std::fprintf(stderr, "tarmo-tap: pcap-over-ip on %s\n", feed->Where.c_str());
  return true;
}

void FeedSummaryTell(const TapRunSetup& setup, const TapFeed& feed) {
  if (setup.Summary && feed.Skipped > 0) {
    std::fprintf(stderr, "tarmo-tap: %llu packets of another link type left out of the pcap-over-ip stream\n",
                 static_cast<unsigned long long>(feed.Skipped));
  }
}

// The TLS context of --tls; false (said) when its files cannot be used.
bool TlsOpen(const TapRunSetup& setup, SysTlsContext** context) {
  const TapOptions& o = *setup.Options;
  if (!o.Tls) return true;
  std::string why;
  if (TapTlsContextOpen(o, context, &why) != ORBA_ST_OK) {
    std::fprintf(stderr, "tarmo-tap: cannot use TLS: %s\n", why.c_str());
    return false;
  }
  return true;
}

// The --listen listener, when asked for; false (said) when it cannot listen.
bool DialInOpen(const TapRunSetup& setup, TapListener* l) {
  const TapOptions& o = *setup.Options;
  if (!o.Listen) return true;
  std::string why;
  if (TapListenOpen(l, o.ListenAddress, o.ListenPort, IpVersion(o.Family), &why) != ORBA_ST_OK) {
    std::fprintf(stderr, "tarmo-tap: cannot listen for a server to dial in on %s: %s\n", l->Where.c_str(),
                 why.c_str());
    return false;
  }
  return true;
}

}  // namespace

TapRunResult TapRun(const TapRunSetup& setup) {
  TapFeed feed;
  TapListener listener;
  SysTlsContext* tls = nullptr;
  if (!TlsOpen(setup, &tls) || !FeedOpen(setup, &feed) || !DialInOpen(setup, &listener)) {
    if (tls != nullptr) SysTlsContextRelease(tls);
    TapFeedClose(&feed);
    TapRunResult r;
    r.ExitCode = kTapExitLocal;
    return r;
  }
  TapFeed* f = setup.Options->Feed ? &feed : nullptr;
  Recording rec;
  rec.Setup = &setup;
  rec.O = setup.Options;
  rec.Config = setup.Options->Config;
  rec.Peer = PeerText(*setup.Options);
  rec.Ringed = TapRingActive(setup.Options->Ring);
  rec.Ring.Limits = setup.Options->Ring;
  rec.Ring.Path = setup.Options->Output;
  rec.Listener = setup.Options->Listen ? &listener : nullptr;
  rec.Tls = tls;
  uint8_t version = setup.Options->ProtocolVersion;
  uint32_t delayMs = kReconnectFirstMs;
  bool assembling = false;
  for (;;) {
    const uint64_t packets = rec.R.Packets;
    const uint64_t start = TapSysNowMs();
    const auto s = ConnectionRun(setup, &rec, version, f);
    rec.R.ExitCode = s->ExitCode;
    assembling = s->Assembling;
    // The server is the same: its version is asked for again.
    if (s->Ph != Phase::WaitAck) version = s->Version;
    // A connection that served starts the pauses short again; one refused
    // at once (a busy line) makes them longer.
    if (rec.R.Packets != packets || TapSysNowMs() - start >= kReconnectMostMs) delayMs = kReconnectFirstMs;
    if (!setup.Options->Reconnect || !Retried(*s) || !rec.OutputOk) break;
    rec.Lost(s->FailText);
    if (!ReconnectWait(setup, &rec, delayMs)) {
      if (rec.R.ExitCode != kTapExitLocal) rec.R.ExitCode = kTapExitOk;
      break;
    }
    delayMs = delayMs * 2 > kReconnectMostMs ? kReconnectMostMs : delayMs * 2;
  }
  std::string name = rec.FileName();
  int err = 0;
  if (!rec.FileClose(&err) && rec.R.ExitCode == kTapExitOk) {
    std::fprintf(stderr, "tarmo-tap: cannot write %s: %s\n", name.c_str(), TapSysErrorText(err).c_str());
    rec.R.ExitCode = kTapExitLocal;
  }
  SummaryTell(setup, rec, assembling);
  FeedSummaryTell(setup, feed);
  TapFeedClose(&feed);
  TapListenClose(&listener);
  if (tls != nullptr) SysTlsContextRelease(tls);
  return rec.R;
}
