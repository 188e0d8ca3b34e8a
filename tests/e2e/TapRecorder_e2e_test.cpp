// TapRecorder_e2e_test.cpp -- tarmo-tap as an unattended recorder with the real server: rings of files, reconnection after a restart or a busy line, statistics, a clean stop.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"
#include "e2e/TapProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace tarmo_e2e;
using pcapng_test::Get32;

// The bytes in front of the serial data in each packet; Read() cuts them off.
constexpr uint32_t kRtacHeader = 12;
// The silence in milliseconds that ends a packet. It must stay below the silences passed to
// Send(), the shortest being 10 ms, or telegrams would run together.
constexpr const char* kGapMs = "5";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Telegram i of a run: eight bytes that say their number.
std::string TelegramOf(uint32_t i) {
  // 'T', six digits and ';' make eight bytes as long as i is below 1000000: 19 gives "T000019;".
  // The fixed length lets a test check for whole telegrams, and the number lets it find one in a
  // file.
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%06u;", i);
  return buf;
}

// Writes telegrams from..to-1 with a silence after each; returns their bytes.
std::string Send(Pty& line, uint32_t from, uint32_t to, std::chrono::milliseconds silence) {
  std::string all;
  for (uint32_t i = from; i < to; ++i) {
    const std::string t = TelegramOf(i);
    // A failed write ends the run, and the return value then holds just the telegrams that went
    // out.
    if (!line.Write(t)) break;
    all += t;
    std::this_thread::sleep_for(silence);
  }
  return all;
}

uint64_t Get64(const pcapng_test::Bytes& b, size_t at) {
  uint64_t v = 0;
  // Copied, since the bytes need not be aligned. The caller must make sure that eight bytes are
  // there from at on.
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// What one file holds, as a reader sees it.
struct Recorded {
  std::vector<uint32_t> Types;         // block types in order
  std::vector<std::string> Packets;    // serial bytes of each packet (RTAC header removed)
  std::vector<std::string> Comments;   // opt_comment of each packet ("" for none)
  std::vector<uint64_t> Received;      // isb_ifrecv of each statistics block
  std::vector<uint64_t> Dropped;       // isb_ifdrop of each
  // Number of interface description blocks (type 1).
  uint32_t Interfaces = 0;
  size_t LastPacketAt = 0;             // offset of the last packet block
};

// Walks the blocks of the file in order and sorts what they hold by block type. Packets and
// Comments grow together, so one index fits both.
Recorded Read(const std::string& path) {
  Recorded r;
  const pcapng_test::Bytes bytes = FileBytes(path);
  size_t at = 0;
  for (const pcapng_test::Block& b : pcapng_test::BlocksOf(bytes)) {
    r.Types.push_back(b.Type);
    if (b.Type == 1) ++r.Interfaces;
    if (b.Type == 6) {
      // Offsets in Body are 8 lower than in the file, as type and length are left out: the
      // captured length is at 12 and the data starts at 20.
      const uint32_t captured = Get32(b.Body, 12);
      // A telegram of eight bytes has a captured length of 20, of which the last eight are kept.
      // This needs a captured length of at least 12.
      r.Packets.emplace_back(b.Body.begin() + 20 + kRtacHeader, b.Body.begin() + 20 + captured);
      std::string comment;
      // Options follow the data, which is padded to a multiple of four: a captured length of 21
      // puts them at 20 + 24. Option code 1 is the comment.
      for (const auto& o : pcapng_test::OptionsOf(b.Body, 20 + ((captured + 3u) & ~3u))) {
        if (o.Code == 1) comment.assign(o.Value.begin(), o.Value.end());
      }
      // Added for packets without a comment as well, so that Comments[i] stays with Packets[i].
      r.Comments.push_back(comment);
      r.LastPacketAt = at;
    }
    if (b.Type == 5) {
      // In a statistics block the options start after the interface number and the timestamp, 4 +
      // 8 bytes.
      for (const auto& o : pcapng_test::OptionsOf(b.Body, 12)) {
        if (o.Code == 4) r.Received.push_back(Get64(o.Value, 0));
        if (o.Code == 5) r.Dropped.push_back(Get64(o.Value, 0));
      }
    }
    // Body leaves out the type and both lengths, 12 bytes together, which are added to get the
    // offset of the next block.
    at += b.Body.size() + 12;
  }
  return r;
}

// Drops the packet boundaries, so a comparison looks at the bytes and their order, not at how they
// were cut into packets.
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// A whole file: section header first, interfaces, packets, and one statistics
// block per interface at the end whose count is the file's packets; tshark reads it.
void ExpectComplete(const std::string& path, const Recorded& r) {
  ASSERT_FALSE(r.Types.empty()) << path;
  EXPECT_EQ(r.Types.front(), 0x0A0D0D0Au) << path;
  // An interface is described when its first packet comes.
  EXPECT_EQ(r.Interfaces, r.Packets.empty() ? 0u : 1u) << path;
  // Fatal, because Received[0] is read below. It ends this helper alone; the test that called it
  // goes on.
  ASSERT_EQ(r.Received.size(), r.Interfaces) << path;
  // A file without packets is complete with no interface and no statistics, and tshark is not
  // asked about it.
  if (r.Interfaces == 0) return;
  EXPECT_EQ(r.Types.back(), 5u) << path << " ends with its statistics";
  EXPECT_EQ(r.Received[0], r.Packets.size()) << path;
  EXPECT_EQ(r.Dropped, std::vector<uint64_t>(r.Interfaces, 0)) << path;
  // One line per packet, so the count of lines is tshark's own packet count. Its exit code also
  // shows a file it could not read to the end.
  const ProgramResult t = TsharkFields(path, {"frame.number"});
  EXPECT_EQ(t.Exit, 0) << path << ": " << t.Err;
  EXPECT_EQ(LinesOf(t.Out).size(), r.Packets.size()) << path;
}

// The ring files of -w DIR/rec.pcapng in the folder, by sequence number.
struct RingFile {
  uint32_t Sequence;
  // Always fourteen digits, so comparing two stamps as text orders them as numbers.
  std::string Stamp;
  std::string Path;
};

// Lists the ring's files, leaving out the name in skip; an empty skip leaves out nothing. A folder
// that cannot be opened gives an empty list.
std::vector<RingFile> RingFiles(const TempDir& dir, const std::string& skip) {
  std::vector<RingFile> out;
  // The whole name has to match, so rec.pcapng and notes.txt are passed over.
  const std::regex pattern("rec_([0-9]{5})_([0-9]{14})\\.pcapng");
  DIR* d = opendir(dir.Path().c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    std::cmatch m;
    const std::string name = e->d_name;
    // The match is made on d_name, not on the copy, and m points into it. Its parts must be used
    // before the next readdir() call.
    if (name == skip || !std::regex_match(e->d_name, m, pattern)) continue;
    out.push_back(RingFile{static_cast<uint32_t>(std::stoul(m[1].str())), m[2].str(), dir.File(name)});
  }
  closedir(d);
  // readdir() gives no useful order, and callers take back() as the newest file.
  std::sort(out.begin(), out.end(), [](const RingFile& a, const RingFile& b) { return a.Sequence < b.Sequence; });
  return out;
}

bool FileHas(const std::string& path, const std::string& bytes) {
  const pcapng_test::Bytes b = FileBytes(path);
  // Looks at the raw bytes, so a telegram is found if it lies within one packet. A missing file
  // gives false, which lets callers poll early.
  return std::search(b.begin(), b.end(), bytes.begin(), bytes.end()) != b.end();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void Touch(const std::string& path) { std::ofstream(path) << "not the ring's\n"; }

class TapRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Line.Ok());
    ASSERT_TRUE(Server.Start()) << Server.Transcript();
  }
  std::string Port() const { return std::to_string(Server.Port()); }
  std::string Config() const { return "srl:" + Line.Name() + ",115200,8n1"; }
  // Takes the server as an argument because the restart tests also wait for a second one.
  bool WaitOpened(ServerProcess& s, std::chrono::milliseconds timeout = 10s) {
    return s.WaitForLine("Port \"" + Line.Path() + "\" opened with", timeout) != ServerProcess::kNotFound;
  }
  Pty Line;
  ServerProcess Server;
  // Destroyed after a test's own ChildProcess, which is local to the test body, so the tap has
  // gone before its folder is removed.
  TempDir Dir;
};

TEST_F(TapRecorder, ADurationRingKeepsItsNewestThreeCompleteFilesOfConsecutiveTelegramsAndNoForeignFileGoes) {
  // Files of the same pattern and names beside them that this run did not make.
  const std::string foreign = "rec_00001_20000101000000.pcapng";
  // The first name fits the ring's own pattern, with a low number and an old date: a ring that
  // deleted by name would take it first.
  for (const char* f : {"rec_00001_20000101000000.pcapng", "rec.pcapng", "notes.txt"}) Touch(Dir.File(f));
  ChildProcess tap;
  ASSERT_TRUE(tap.Start(TapArgs({"--gap", kGapMs, "-b", "duration:1", "-b", "files:3", "-p", Port(), "-w",
                                 Dir.File("rec.pcapng"), "127.0.0.1", Config()})));
  ASSERT_TRUE(WaitOpened(Server)) << Server.Transcript();
  const std::string sent = Send(Line, 0, 150, 30ms);  // about 4.5 s: five files or more
  std::vector<RingFile> files;
  // Waits up to 5 s for the last telegram to reach the newest file, so the stop does not cut off
  // the end of what was sent.
  for (int i = 0; i < 100; ++i) {
    files = RingFiles(Dir, foreign);
    if (!files.empty() && FileHas(files.back().Path, TelegramOf(149))) break;
    std::this_thread::sleep_for(50ms);
  }
  tap.Signal(SIGTERM);
  const ProgramResult r = tap.Wait(20s);
  EXPECT_EQ(r.Exit, 0) << r.Err;

  // Listed again, since the ring may have begun or deleted files between the last look and the end
  // of the tap.
  files = RingFiles(Dir, foreign);
  ASSERT_EQ(files.size(), 3u) << r.Err;
  EXPECT_GE(files.back().Sequence, 5u) << "a new file every second";
  for (size_t i = 1; i < files.size(); ++i) {
    // Numbers without a hole show that the ring dropped its oldest files and none in between.
    EXPECT_EQ(files[i].Sequence, files[i - 1].Sequence + 1);
    EXPECT_GE(files[i].Stamp, files[i - 1].Stamp) << "named after their local start";
  }
  std::string kept;
  for (const RingFile& f : files) {
    const Recorded rec = Read(f.Path);
    ExpectComplete(f.Path, rec);
    kept += Joined(rec.Packets);
  }
  // Nothing lost and nothing twice: the kept files hold the last stretch of what was sent.
  ASSERT_FALSE(kept.empty());
  // Guards the subtraction below, which would wrap around if more had been kept than sent.
  ASSERT_LE(kept.size(), sent.size());
  // The ring deletes old files, so just the end of the run can be compared. Were 90 of the 150
  // telegrams kept, 720 of 1200 bytes, the comparison would start at byte 480.
  EXPECT_EQ(sent.substr(sent.size() - kept.size()), kept);
  EXPECT_EQ(kept.size() % 8, 0u) << "whole telegrams";
  for (const char* f : {"rec_00001_20000101000000.pcapng", "rec.pcapng", "notes.txt"}) {
    EXPECT_TRUE(Exists(Dir.File(f))) << f << " is not the ring's to delete";
  }
}

TEST_F(TapRecorder, AFilesizeRingSplitsBetweenTelegramsWithNothingLost) {
  ChildProcess tap;
  // No files limit is given, so the ring deletes nothing and the test can check everything that
  // was sent.
  ASSERT_TRUE(tap.Start(TapArgs({"--gap", kGapMs, "-b", "filesize:2", "-p", Port(), "-w", Dir.File("rec.pcapng"),
                                 "127.0.0.1", Config()})));
  ASSERT_TRUE(WaitOpened(Server)) << Server.Transcript();
  const std::string sent = Send(Line, 0, 150, 10ms);
  std::vector<RingFile> files;
  for (int i = 0; i < 100; ++i) {
    files = RingFiles(Dir, "");
    if (!files.empty() && FileHas(files.back().Path, TelegramOf(149))) break;
    std::this_thread::sleep_for(50ms);
  }
  tap.Signal(SIGINT);
  const ProgramResult r = tap.Wait(20s);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  files = RingFiles(Dir, "");
  // Fatal, as fewer files would not show a split. A telegram's packet block takes at least 52
  // bytes (32 for the block, 12 of header, 8 of data), so 150 come to 7800 or more.
  ASSERT_GE(files.size(), 3u) << "150 telegrams take more than two files of 2 kB";
  std::string all;
  for (size_t i = 0; i < files.size(); ++i) {
    // Numbering starts at 1 and the first file is still there.
    EXPECT_EQ(files[i].Sequence, i + 1);
    const Recorded rec = Read(files[i].Path);
    ExpectComplete(files[i].Path, rec);
    all += Joined(rec.Packets);
    // The last file is left out: the stop ended it, whatever its size.
    if (i + 1 < files.size()) {
      // Full once 2000 bytes are written, and only then: the last packet began below that.
      EXPECT_GE(FileBytes(files[i].Path).size(), 2000u) << files[i].Path;
      EXPECT_LT(rec.LastPacketAt, 2000u) << files[i].Path;
    }
  }
  // Equality over all files shows that no telegram was lost or doubled at a change of file.
  EXPECT_EQ(all, sent);
}

TEST_F(TapRecorder, AServerRestartedMidCaptureLeavesOneFileWithBothSidesAndTheGapSaid) {
  const std::string file = Dir.File("one.pcapng");
  ChildProcess tap;
  ASSERT_TRUE(tap.Start(
      TapArgs({"--gap", kGapMs, "--reconnect", "-p", Port(), "-w", file, "127.0.0.1", Config()})));
  ASSERT_TRUE(WaitOpened(Server)) << Server.Transcript();
  const std::string before = Send(Line, 0, 20, 20ms);
  // The last telegram must be on disk before the server stops, or the loss of the connection could
  // take it along.
  for (int i = 0; i < 100 && !FileHas(file, TelegramOf(19)); ++i) std::this_thread::sleep_for(50ms);
  // Read before the stop, because the second server has to listen on the port the tap was given.
  const uint16_t port = Server.Port();
  Server.Stop();
  std::this_thread::sleep_for(300ms);
  ServerProcess again;
  ASSERT_TRUE(again.Spawn({"--portno", std::to_string(port)}));
  // Spawn() is followed by a wait for the listening line; the opening of the port is waited for
  // separately.
  ASSERT_NE(again.WaitForLine("Started (Listening on", 10s), ServerProcess::kNotFound) << again.Transcript();
  // The tap pauses before it tries again, so this wait is longer than the default.
  ASSERT_TRUE(WaitOpened(again, 40s)) << again.Transcript() << tap.ErrSoFar();
  const std::string after = Send(Line, 20, 40, 20ms);
  for (int i = 0; i < 100 && !FileHas(file, TelegramOf(39)); ++i) std::this_thread::sleep_for(50ms);
  tap.Signal(SIGTERM);
  const ProgramResult r = tap.Wait(20s);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "connecting again in 1 s")) << r.Err;

  const Recorded rec = Read(file);
  ExpectComplete(file, rec);
  EXPECT_EQ(Joined(rec.Packets), before + after);
  // The comment stands on the first packet after the gap, and only there.
  size_t first = 0, bytes = 0;
  while (first < rec.Packets.size() && bytes < before.size()) bytes += rec.Packets[first++].size();
  // The loop adds up packets until the 160 bytes of the first 20 telegrams are reached. Landing
  // exactly on 160 shows a packet boundary at the gap, and first is then the index of the packet
  // after it, 20 if each telegram is its own packet.
  ASSERT_EQ(bytes, before.size()) << "no packet holds both sides";
  ASSERT_LT(first, rec.Comments.size());
  const std::string& c = rec.Comments[first];
  // Checked in pieces, because the times between them differ from run to run.
  EXPECT_TRUE(Contains(c, "connection lost ") && Contains(c, " UTC (") && Contains(c, "), back ")) << c;
  EXPECT_TRUE(Contains(c, "127.0.0.1 port " + std::to_string(port))) << "why: " << c;
  for (size_t i = 0; i < rec.Comments.size(); ++i) {
    // True when the comment is missing on all other packets and present on the first after the
    // gap.
    EXPECT_EQ(rec.Comments[i].empty(), i != first) << "packet " << i;
  }
  const ProgramResult t = TsharkFields(file, {"frame.comment"});
  ASSERT_EQ(t.Exit, 0) << t.Err;
  EXPECT_TRUE(Contains(t.Out, "connection lost ")) << t.Out;
}

TEST_F(TapRecorder, ABusyLineIsAskedForAgainUntilTheServerOpensIt) {
  // Another program holds the line the way the server locks it.
  const int holder = open(Line.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // The lock belongs to the open descriptor, and LOCK_NB makes a taken lock fail at once. Opened
  // with O_CLOEXEC, the descriptor is not passed on to the tap, where a copy would keep the lock
  // alive after close().
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const std::string file = Dir.File("busy.pcapng");
  ChildProcess tap;
  ASSERT_TRUE(tap.Start(
      TapArgs({"--gap", kGapMs, "--reconnect", "-p", Port(), "-w", file, "127.0.0.1", Config()})));
  // The pause is 1 s after the first refusal and 2 s after the next, so this text shows that the
  // tap has tried at least twice. The loop gives it about 5 s.
  for (int i = 0; i < 100 && !Contains(tap.ErrSoFar(), "connecting again in 2 s"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(Contains(tap.ErrSoFar(), "connecting again in 2 s")) << "refused twice, tried again";
  // Closing the one descriptor releases the lock, and a later try of the tap can succeed.
  close(holder);
  ASSERT_TRUE(WaitOpened(Server, 20s)) << Server.Transcript() << tap.ErrSoFar();
  const std::string sent = Send(Line, 0, 10, 20ms);
  for (int i = 0; i < 100 && !FileHas(file, TelegramOf(9)); ++i) std::this_thread::sleep_for(50ms);
  tap.Signal(SIGTERM);
  const ProgramResult r = tap.Wait(20s);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  const Recorded rec = Read(file);
  ExpectComplete(file, rec);
  // Nothing was sent while the line was held, so the file must hold exactly these telegrams.
  EXPECT_EQ(Joined(rec.Packets), sent);
}

TEST_F(TapRecorder, WithoutReconnectABusyLineStillEndsWithTheNackExitCode) {
  const int holder = open(Line.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  // No signal is sent: without --reconnect the refusal itself has to end the program within 20 s,
  // or the exit code would be -2.
  const ProgramResult r = ProgramRun(TapArgs({"-p", Port(), "-w", Dir.File("x.pcapng"), "127.0.0.1", Config()}), 20s);
  // The lock is held until the tap has ended; released sooner, the line might have opened after
  // all.
  close(holder);
  EXPECT_EQ(r.Exit, 3) << r.Err;
  EXPECT_FALSE(Contains(r.Err, "connecting again")) << r.Err;
}

TEST_F(TapRecorder, AStopDuringThePauseBeforeReconnectingEndsWithExitZeroAndTheFileComplete) {
  const std::string file = Dir.File("pause.pcapng");
  ChildProcess tap;
  ASSERT_TRUE(tap.Start(
      TapArgs({"--gap", kGapMs, "--reconnect", "-p", Port(), "-w", file, "127.0.0.1", Config()})));
  ASSERT_TRUE(WaitOpened(Server)) << Server.Transcript();
  const std::string sent = Send(Line, 0, 5, 20ms);
  for (int i = 0; i < 100 && !FileHas(file, TelegramOf(4)); ++i) std::this_thread::sleep_for(50ms);
  // No second server is started, so the tap stays in its cycle of trying again until it is
  // stopped.
  Server.Stop();
  // Waiting for the message places the signal in the pause before the next try.
  for (int i = 0; i < 100 && !Contains(tap.ErrSoFar(), "connecting again"); ++i) std::this_thread::sleep_for(50ms);
  tap.Signal(SIGTERM);
  const ProgramResult r = tap.Wait(20s);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  const Recorded rec = Read(file);
  // The statistics must be written even though the connection is already gone when the stop comes.
  ExpectComplete(file, rec);
  EXPECT_EQ(Joined(rec.Packets), sent);
}

// ------------------------------------------------------------------ tarmo-tap.exe under wine

// The Windows program's own calls: local time in the names, deleting, the
// pause before reconnecting and the stop during a ring.
TEST_F(TapRecorder, TheWindowsProgramKeepsItsRingAcrossAServerRestart) {
#ifndef TARMO_WIN_TAP_PATH
  GTEST_SKIP() << "no Windows build configured (-DTARMO_WINDOWS_BUILD=FOLDER)";
#else
  ChildProcess tap;
  // Under wine the drive Z: stands for the root of the Linux file system, so "Z:" before the
  // scratch path names the same file that the test reads directly.
  ASSERT_TRUE(tap.Start({TARMO_WINE_RUN, TARMO_WINE_DIR, TARMO_WIN_TAP_PATH, "--gap", kGapMs, "--reconnect", "-b",
                         "duration:2", "-b", "files:2", "-p", Port(), "-w", "Z:" + Dir.File("rec.pcapng"),
                         "127.0.0.1", Config()}));
  ASSERT_TRUE(WaitOpened(Server, 60s)) << Server.Transcript();
  const std::string before = Send(Line, 0, 20, 20ms);
  // Looked up again on each poll, since the ring moves on meanwhile. With no file yet the name is
  // empty, and FileHas() finds nothing there.
  const auto newest = [this] {
    const std::vector<RingFile> f = RingFiles(Dir, "");
    return f.empty() ? std::string() : f.back().Path;
  };
  for (int i = 0; i < 200 && !FileHas(newest(), TelegramOf(19)); ++i) std::this_thread::sleep_for(50ms);
  // The tap keeps trying the port it was given, so the second server must take the same one.
  const uint16_t port = Server.Port();
  Server.Stop();
  ServerProcess again;
  ASSERT_TRUE(again.Spawn({"--portno", std::to_string(port)}));
  ASSERT_TRUE(WaitOpened(again, 60s)) << again.Transcript() << tap.ErrSoFar();
  // Long enough for more files than the ring keeps.
  const std::string after = Send(Line, 20, 170, 30ms);
  // Up to 10 s for the last telegram to arrive in whichever file is then the newest.
  for (int i = 0; i < 200 && !FileHas(newest(), TelegramOf(169)); ++i) std::this_thread::sleep_for(50ms);
  tap.Signal(SIGINT);
  const ProgramResult r = tap.Wait(60s);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  const std::vector<RingFile> files = RingFiles(Dir, "");
  // The limit of two files has to hold across the restart as well.
  ASSERT_EQ(files.size(), 2u) << r.Err;
  // The 150 telegrams sent after the restart take about 4.5 s at 2 s a file, so a third file must
  // have been started.
  EXPECT_GE(files.back().Sequence, 3u);
  std::string kept;
  for (const RingFile& f : files) {
    const Recorded rec = Read(f.Path);
    ExpectComplete(f.Path, rec);
    kept += Joined(rec.Packets);
  }
  const std::string sent = before + after;
  ASSERT_LE(kept.size(), sent.size());
  // The kept bytes must be the unbroken end of both runs joined, with nothing missing between the
  // files.
  EXPECT_EQ(sent.substr(sent.size() - kept.size()), kept);
#endif
}

}  // namespace
