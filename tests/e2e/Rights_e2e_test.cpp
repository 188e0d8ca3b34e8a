// Rights_e2e_test.cpp -- the rights file against the real server over plain connections: allowed, refused, no rule, addr: rules, keep, the audit lines, reload on SIGHUP, a bad file at start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/SerialData.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::ExpectSerialData;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

// Different loopback sources let one machine play several analysers, which the addr: rules can
// tell apart. The values are in network byte order.
const in_addr_t kLoopback2 = htonl(0x7F000002);  // 127.0.0.2
const in_addr_t kLoopback3 = htonl(0x7F000003);  // 127.0.0.3
// The client gets this same text whether a rule refuses the medium or no rule names it; only the
// server's log tells the two apart.
constexpr const char kNotAllowed[] = "Medium not allowed for this analyser";
// Looked for in the NACK and also in the log's warning, so both must have the same wording.
constexpr const char kAllKept[] = "All connections are kept, none displaced";

// The rules are written with the same pty.Name() but without speed and format: a rule "srl:pts/7"
// covers "srl:pts/7,9600,8n1".
std::string SerialConfig(const Pty& pty) { return "srl:" + pty.Name() + ",9600,8n1"; }

// A rights file of the test's own, removed at the end.
class RightsFile {
 public:
  // The process id keeps parallel test processes apart and the counter keeps files within one
  // process apart: the second file of process 41 ends in "41-2". Only the name is made here; no
  // file exists until Write().
  RightsFile() {
    static int counter = 0;
    path_ = ::testing::TempDir() + "tarmo-rights-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  }
  ~RightsFile() { std::remove(path_.c_str()); }
  // The destructor removes the file, so a copy would delete it while the other object still uses
  // it.
  RightsFile(const RightsFile&) = delete;
  RightsFile& operator=(const RightsFile&) = delete;
  bool Write(const std::string& text) const {
    // Replaces the whole earlier content, which the reload case relies on. The stream is closed on
    // return, so a server started or signalled afterwards reads the new text.
    std::ofstream out(path_, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<VtqClient> ClientFrom(in_addr_t source) {
  auto c = std::make_unique<VtqClient>();
  // Set before the caller connects, as the source address has to be bound first.
  c->Ipv4SourceSet(source);
  return c;
}

// The connection is refused with the rights' NACK, then closed.
void ExpectNotAllowed(ServerProcess& server, VtqClient& client, const std::string& config) {
  VtqFrame refusal;
  // Open() has to fail here and hand back the frame that turned the client down.
  ASSERT_FALSE(client.Open(server.Port(), config, &refusal)) << server.Transcript();
  EXPECT_TRUE(refusal.IsNack());
  EXPECT_EQ(refusal.NackText(), kNotAllowed);
  EXPECT_TRUE(client.WaitClosed(5s)) << server.Transcript();
}

// Also used to show that a line was never opened, by a count of zero; the refusal must have been
// logged before that count means anything.
std::string PortOpened(const Pty& pty) { return "Port \"" + pty.Path() + "\" opened with"; }

// Three sources meet two rules: one may tap a single line, one may tap everything, and one is
// named by no rule. Both lines exist and work, so a refusal can only come from the rights.
TEST(RightsE2e, AnAnalyserTapsWhatItsRuleAllowsAndIsRefusedTheRestBeforeAnyMediumOpens) {
  Pty mine, other;
  ASSERT_TRUE(mine.Ok() && other.Ok());
  RightsFile rights;
  ASSERT_TRUE(rights.Write("# test rights\n"
                           "addr:127.0.0.2/32  srl:" + mine.Name() + "\n"
                           "addr:127.0.0.3     *\n"));
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--rights", rights.Path()})) << server.Transcript();
  EXPECT_NE(server.WaitForLine("TARMORightsLoad(): Rights file \"" + rights.Path() + "\": 2 rule(s) in force", 2s),
            ServerProcess::kNotFound)
      << server.Transcript();

  // Allowed: its own line.
  auto allowed = ClientFrom(kLoopback2);
  ASSERT_TRUE(allowed->Open(server.Port(), SerialConfig(mine))) << server.Transcript();
  ExpectSerialData(server, *allowed, mine, "allowed");

  // The same analyser, another line: refused, and the line is never opened.
  auto refused = ClientFrom(kLoopback2);
  ExpectNotAllowed(server, *refused, SerialConfig(other));
  // The message is matched in two parts because the client's port number, which the system
  // chooses, stands between them.
  const std::string warning = "TARMOClientServe(): Analyser plain from 127.0.0.2 port ";
  const std::string what = ": configuration \"" + SerialConfig(other) + "\" not allowed (rights line 2)";
  // Wait first, then count: the wait makes sure the warning has arrived, and the count that it was
  // written only once.
  ASSERT_NE(server.WaitForLine(what, 2s), ServerProcess::kNotFound) << server.Transcript();
  EXPECT_EQ(server.CountLinesWithAll({"]-WARNING ", warning, what}), 1u) << server.Transcript();
  EXPECT_EQ(server.CountLines(PortOpened(other)), 0u) << server.Transcript();

  // No rule names 127.0.0.1: refused whatever it asks for.
  auto nobody = ClientFrom(htonl(INADDR_LOOPBACK));
  ExpectNotAllowed(server, *nobody, SerialConfig(other));
  ASSERT_NE(server.WaitForLine("not allowed (no rule for this analyser)", 2s), ServerProcess::kNotFound)
      << server.Transcript();
  EXPECT_EQ(server.CountLinesWithAll({"]-WARNING ", "Analyser plain from 127.0.0.1 port ",
                                      "\"" + SerialConfig(other) + "\" not allowed (no rule for this analyser)"}),
            1u)
      << server.Transcript();
  EXPECT_EQ(server.CountLines(PortOpened(other)), 0u) << server.Transcript();
  // Nor does it learn which interfaces there are: one that does not exist is
  // refused alike, before the configuration is looked at.
  auto prober = ClientFrom(htonl(INADDR_LOOPBACK));
  ExpectNotAllowed(server, *prober, "pcap:nosuchif9");
  EXPECT_EQ(server.CountLinesWithAll({"]-WARNING ", "\"pcap:nosuchif9\" not allowed (no rule"}), 1u)
      << server.Transcript();

  // Another address's rule allows every medium.
  auto any = ClientFrom(kLoopback3);
  // The line refused twice above opens for this source, which shows that the line itself was not
  // the obstacle.
  ASSERT_TRUE(any->Open(server.Port(), SerialConfig(other))) << server.Transcript();
  ExpectSerialData(server, *any, other, "any medium");
  EXPECT_FALSE(allowed->PeerClosed());
  // The allowed client and this one; the three refused connections must not be logged as set up.
  EXPECT_EQ(server.CountLines("Connection successfully setup"), 2u) << server.Transcript();
}

// Frames the client read, as bytes on the wire (each small frame: start,
// length, function code, payload).
uint64_t WireBytes(const std::vector<VtqFrame>& frames) {
  uint64_t n = 0;
  for (const VtqFrame& f : frames) {
    // The length byte counts the function code and the payload. Below 0x80 the three bytes of
    // overhead used here hold, so "three" takes 3 + 5 = 8 bytes. EXPECT and not ASSERT, as the
    // function returns a value.
    EXPECT_LT(f.Payload.size() + 1, 0x80u);
    n += 3 + f.Payload.size();
  }
  return n;
}

// The server's own totals at the end of a connection are compared with what the client really
// read, so every frame from the first answer on must be kept.
TEST(RightsE2e, EveryServedConnectionHasAnAuditLineWhenServedAndOneWhenItEnds) {
  Pty line;
  ASSERT_TRUE(line.Ok());
  RightsFile rights;
  ASSERT_TRUE(rights.Write("* *\n"));
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--rights", rights.Path()})) << server.Transcript();

  // The handshake as Open does it, with every frame kept for the count.
  VtqClient client;
  ASSERT_TRUE(client.Connect(server.Port()));
  ASSERT_TRUE(client.Handshake(SerialConfig(line)));
  std::vector<VtqFrame> frames;
  for (int i = 0; i < 2; ++i) {
    std::optional<VtqFrame> f = client.ReadFrame(5s);
    ASSERT_TRUE(f.has_value()) << server.Transcript();
    frames.push_back(*f);
  }
  // These two answers count towards the bytes sent but not towards the data frames, which is why
  // `data` is kept apart from frames.size().
  ASSERT_TRUE(frames[0].IsAck() && frames[1].IsDateTime());
  // The served line and the ended line both begin this way; a further fragment picks one of them.
  const std::string served = "TARMOClientServe(): Audit: analyser plain from 127.0.0.1 port ";
  ASSERT_NE(server.WaitForLine("Audit: analyser", 2s), ServerProcess::kNotFound) << server.Transcript();
  EXPECT_EQ(server.CountLinesWithAll({"]-INFO ", served, " served, configuration \"" + SerialConfig(line) + "\""}),
            1u)
      << server.Transcript();

  tarmo_e2e::LineOpenedWait(server, line);
  size_t data = 0;
  // Each chunk is read back in full before the next is written, so no data is on its way when the
  // client closes and both sides have the same totals. A chunk may come in several frames, so
  // `data` counts frames, not chunks.
  for (const std::string chunk : {"one", "two", "three"}) {
    ASSERT_TRUE(line.Write(chunk));
    std::string got;
    while (got.size() < chunk.size()) {
      std::optional<VtqFrame> f = client.ReadFrame(3s);
      ASSERT_TRUE(f.has_value() && f->IsData()) << server.Transcript();
      got += f->Data();
      frames.push_back(*f);
      ++data;
    }
  }
  const size_t before = server.LineCount();
  client.Close();
  ASSERT_NE(server.WaitForLine(" ended after ", 5s, before), ServerProcess::kNotFound) << server.Transcript();
  // If each chunk came in one frame, this reads " s, 3 data frames, " and the bytes are 6 + 6 + 8
  // = 20 plus those of the two handshake answers.
  const std::string counts = " s, " + std::to_string(data) + " data frames, " + std::to_string(WireBytes(frames)) +
                             " bytes sent; closed by the analyser";
  EXPECT_EQ(server.CountLinesWithAll({"]-INFO ", served, " ended after ", counts}, before), 1u)
      << server.Transcript(before);

  // One that is still served when the server stops.
  VtqClient last;
  // Takes the same line again, which can work because the first connection was logged as ended.
  ASSERT_TRUE(last.Open(server.Port(), SerialConfig(line))) << server.Transcript();
  const size_t beforeStop = server.LineCount();
  ASSERT_TRUE(server.Signal(SIGTERM));
  const std::optional<int> status = server.WaitExit(5s);
  ASSERT_TRUE(status.has_value());
  // The reason at the end of the line differs from the first connection's, and the process must
  // write it before it exits.
  EXPECT_EQ(server.CountLinesWithAll({"]-INFO ", served, " ended after ", " bytes sent; server stopped"}, beforeStop),
            1u)
      << server.Transcript(beforeStop);
}

// Four served from the given sources, in order; each on a line of its own.
void OpenFour(ServerProcess& server, const std::vector<in_addr_t>& sources, std::vector<std::unique_ptr<Pty>>* ptys,
              std::vector<std::unique_ptr<VtqClient>>* clients) {
  for (size_t i = 0; i < sources.size(); ++i) {
    ptys->push_back(std::make_unique<Pty>());
    ASSERT_TRUE(ptys->back()->Ok());
    clients->push_back(ClientFrom(sources[i]));
    ASSERT_TRUE(clients->back()->Open(server.Port(), SerialConfig(*ptys->back()))) << i << "\n"
                                                                                    << server.Transcript();
    // Each line is open before the next client connects, so the index order is also the order of
    // age.
    tarmo_e2e::LineOpenedWait(server, *ptys->back(), 0);
  }
}

TEST(RightsE2e, AKeptConnectionIsNeverDisplacedTheOldestOfTheOthersIs) {
  RightsFile rights;
  // The first source matches both rules and is expected to get "keep" from the one that names it;
  // everyone else is let in without it.
  ASSERT_TRUE(rights.Write("addr:127.0.0.2  *  keep\n"
                           "*               *\n"));
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--rights", rights.Path()})) << server.Transcript();
  std::vector<std::unique_ptr<Pty>> ptys;
  std::vector<std::unique_ptr<VtqClient>> clients;
  // The two oldest are kept.
  OpenFour(server, {kLoopback2, kLoopback2, kLoopback3, kLoopback3}, &ptys, &clients);
  // An ASSERT that fails in OpenFour() leaves only that function, and going on would index vectors
  // that are not filled.
  if (HasFatalFailure()) return;

  Pty fifth;
  ASSERT_TRUE(fifth.Ok());
  auto newcomer = ClientFrom(kLoopback3);
  ASSERT_TRUE(newcomer->Open(server.Port(), SerialConfig(fifth))) << server.Transcript();
  // The third, the oldest without keep, made room.
  std::vector<VtqFrame> frames;
  // clients[0] and clients[1] are older but kept, so index 2 is the one that has to go.
  ASSERT_TRUE(clients[2]->WaitClosed(5s, &frames)) << server.Transcript();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().NackText(), "Oldest connection closed");
  ASSERT_NE(server.WaitForLine("bytes sent; displaced", 5s), ServerProcess::kNotFound) << server.Transcript();
  // Two clients and the newcomer share this source, so the count shows that just one was
  // displaced; the loop below shows that the others are still served.
  EXPECT_EQ(server.CountLinesWithAll({"Audit: analyser plain from 127.0.0.3 port ", "bytes sent; displaced"}), 1u)
      << server.Transcript();
  for (size_t i : {0u, 1u, 3u}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(clients[i]->PeerClosed());
    ExpectSerialData(server, *clients[i], *ptys[i], "still served " + std::to_string(i));
  }
  ExpectSerialData(server, *newcomer, fifth, "newcomer");
}

TEST(RightsE2e, WhenEveryServedConnectionIsKeptANewcomerIsRefused) {
  RightsFile rights;
  ASSERT_TRUE(rights.Write("addr:127.0.0.2  *  keep\n"
                           "*               *\n"));
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--rights", rights.Path()})) << server.Transcript();
  std::vector<std::unique_ptr<Pty>> ptys;
  std::vector<std::unique_ptr<VtqClient>> clients;
  // All four come from the source with "keep", so there is nobody left to displace.
  OpenFour(server, {kLoopback2, kLoopback2, kLoopback2, kLoopback2}, &ptys, &clients);
  if (HasFatalFailure()) return;

  Pty fifth;
  ASSERT_TRUE(fifth.Ok());
  for (in_addr_t source : {kLoopback3, kLoopback2}) {  // kept or not, nobody gives way
    auto newcomer = ClientFrom(source);
    VtqFrame refusal;
    ASSERT_FALSE(newcomer->Open(server.Port(), SerialConfig(fifth), &refusal)) << server.Transcript();
    EXPECT_EQ(refusal.NackText(), kAllKept);
    EXPECT_TRUE(newcomer->WaitClosed(5s));
  }
  // The address is cut off before its last number, so the fragment matches the warnings for both
  // newcomers.
  EXPECT_EQ(server.CountLinesWithAll({"]-WARNING ", "TARMOClientServe(): Analyser plain from 127.0.0.",
                                      std::string(" refused: ") + kAllKept}),
            2u)
      << server.Transcript();
  // The refusal comes before the medium is touched, so the fifth line was not opened for either of
  // them.
  EXPECT_EQ(server.CountLines(PortOpened(fifth)), 0u) << server.Transcript();
  EXPECT_EQ(server.CountLines("Oldest connection closed"), 0u);
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSerialData(server, *clients[i], *ptys[i], "kept " + std::to_string(i));
  }
}

TEST(RightsE2e, SighupReloadsTheRightsForTheNextConnectionWhileServedOnesStay) {
  Pty first, second;
  ASSERT_TRUE(first.Ok() && second.Ok());
  RightsFile rights;
  ASSERT_TRUE(rights.Write("addr:127.0.0.1  srl:" + first.Name() + "\n"));
  ServerProcess server;
  ASSERT_TRUE(server.StartWith({"--rights", rights.Path()})) << server.Transcript();
  VtqClient staying;
  ASSERT_TRUE(staying.Open(server.Port(), SerialConfig(first))) << server.Transcript();
  {
    VtqClient before;
    // This client is gone at the end of the block, before the rules change.
    ExpectNotAllowed(server, before, SerialConfig(second));
  }

  // The new rule: the second line instead of the first.
  ASSERT_TRUE(rights.Write("# renewed\naddr:127.0.0.1  srl:" + second.Name() + "\n"));
  // Marks the log before the signal, so that the waits below cannot match lines from the start.
  size_t from = server.LineCount();
  ASSERT_TRUE(server.Signal(SIGHUP));
  ASSERT_NE(server.WaitForLine("TARMORightsReload(): Rights file \"" + rights.Path() + "\" reloaded: 1 rule(s) in force",
                               5s, from),
            ServerProcess::kNotFound)
      << server.Transcript(from);
  EXPECT_NE(server.WaitForLine("TARMOServerReload(): Reload requested", 1s, from), ServerProcess::kNotFound);
  // Held by pointer so that it can be ended before `again` asks for the same line.
  auto next = std::make_unique<VtqClient>();
  ASSERT_TRUE(next->Open(server.Port(), SerialConfig(second))) << server.Transcript(from);
  ExpectSerialData(server, *next, second, "after the reload", from);
  // The rules in force no longer allow this line, yet its connection goes on: rights are checked
  // when a client connects, not while it is served.
  ExpectSerialData(server, staying, first, "stayed");

  // A broken file: the rules in force stay, and the log says why.
  next.reset();
  // The first rule of the broken file is valid and would allow the first line, not the second.
  // That the second can still be opened below shows that no part of this file was taken over.
  ASSERT_TRUE(rights.Write("addr:127.0.0.1  srl:" + first.Name() + "\naddr:nonsense *\n"));
  from = server.LineCount();
  ASSERT_TRUE(server.Signal(SIGHUP));
  ASSERT_NE(server.WaitForLine("not reloaded; the 1 rule(s) in force stay", 5s, from), ServerProcess::kNotFound)
      << server.Transcript(from);
  // The line number is that of the bad rule, and the message repeats the text it could not read.
  EXPECT_EQ(server.CountLinesWithAll({"]-*ERROR* ", "TARMORightsReload(): Rights file \"" + rights.Path() +
                                                        "\", line 2: address prefix \"addr:nonsense\" is malformed"},
                                     from),
            1u)
      << server.Transcript(from);
  VtqClient again;
  ASSERT_TRUE(again.Open(server.Port(), SerialConfig(second))) << server.Transcript(from);
  ExpectSerialData(server, staying, first, "still stayed");
  EXPECT_FALSE(staying.PeerClosed());
}

TEST(RightsE2e, ABadRightsFileEndsTheStartNamingTheFileAndTheLine) {
  RightsFile bad;
  ASSERT_TRUE(bad.Write("* *\n* usb:ttyUSB0\n"));
  RightsFile missing;  // never written
  struct Case {
    // A pointer, as a RightsFile cannot be copied into the table.
    const RightsFile* File;
    std::string Line;
  };
  const Case cases[] = {
      {&bad, "TARMORightsLoad(): Rights file \"" + bad.Path() +
                 "\", line 2: unknown medium kind \"usb\" (srl, pcap or sockraw)"},
      {&missing, "TARMORightsLoad(): Rights file \"" + missing.Path() + "\" cannot be read; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File->Path());
    const uint16_t port = tarmo_e2e::FreeTcpPort();
    ServerProcess server;
    ASSERT_TRUE(server.Spawn({"--portno", std::to_string(port), "--rights", c.File->Path()}));
    const std::optional<int> status = server.WaitExit(5s);
    ASSERT_TRUE(status.has_value()) << server.Transcript();
    // Any exit code but zero will do, but the process must have ended by itself and not by a
    // signal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << server.Transcript();
    EXPECT_EQ(server.CountLinesWithAll({"]-*ERROR* ", c.Line}), 1u) << server.Transcript();
    // The server must give up before it listens, so that it never runs without the rights it was
    // told to use.
    EXPECT_EQ(server.CountLines("Started (Listening on"), 0u) << server.Transcript();
  }
}

}  // namespace
