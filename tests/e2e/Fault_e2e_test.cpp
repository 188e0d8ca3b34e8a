// Fault_e2e_test.cpp -- faulty analysers and lines end only their own connection, with the expected log line, while another one streams on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/FaultHelpers.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using tarmo_e2e::Clock;
using tarmo_e2e::Pty;
using tarmo_e2e::ServerProcess;
using tarmo_e2e::StreamingWitness;
using tarmo_e2e::VtqClient;
using tarmo_e2e::VtqFrame;

namespace {

using tarmo_e2e::Finished;
using tarmo_e2e::kClosingConnection;
using tarmo_e2e::kClosingMedium;

constexpr const char* kOldest = "NACK \"Oldest connection closed\"";

std::string SerialConfig(const Pty& pty) { return "srl:" + pty.Name() + ",9600,8n1"; }

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class FaultE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server.Start()) << Server.Transcript();
    std::string why;
    ASSERT_TRUE(Witness.Start(Server, &why)) << why << "\n" << Server.Transcript();
  }
  void TearDown() override { Witness.Stop(); }

  // The lines appear from `mark` on, each after the one before it.
  ::testing::AssertionResult LinesInOrder(const std::vector<std::string>& texts, size_t mark,
                                          std::chrono::milliseconds timeout = 10s) {
    return tarmo_e2e::LinesInOrder(Server, texts, mark, timeout);
  }

  // The witness got more data after the fault than it had before it, and its
  // challenges are answered still (checked when it finishes).
  void ExpectWitnessFlowing(size_t before) {
    EXPECT_TRUE(Witness.WaitReceivedMoreThan(before, 5s)) << "witness stalled at " << before << " bytes";
    EXPECT_TRUE(Witness.Challenge(static_cast<uint32_t>(before)));
  }

  ServerProcess Server;
  StreamingWitness Witness;
};

// A client that vanishes: the connection ends with the receive failure of the
// phase it was in; the witness streams on.
TEST_F(FaultE2e, ClientVanishingMidFrameEndsOnlyItsConnection) {
  struct Case {
    const char* Name;
    bool Configured;                   // the read loop was reached
    std::vector<uint8_t> (*Partial)(const Pty&);
    bool Reset;                        // abortive close instead of an orderly one
    std::vector<std::string> Expected;  // log lines, in order
  };
  auto identificationHalf = [](const Pty&) { return std::vector<uint8_t>{0x96, 0x96, 'V', 'T'}; };
  auto configurationHalf = [](const Pty& pty) {
    std::vector<uint8_t> out = tarmo_e2e::IdentificationMessage(4);
    out.push_back(1);
    out.push_back(1);
    std::vector<uint8_t> cfg = tarmo_e2e::ConfigurationMessage(SerialConfig(pty));
    cfg.resize(cfg.size() / 2);
    out.insert(out.end(), cfg.begin(), cfg.end());
    return out;
  };
  auto challengeHalf = [](const Pty&) { return tarmo_e2e::HalfChallengeFrame(); };
  const std::string recvBlockingFailed = "TARMOClientServe(): OsCommIpRecvRawBlocking() failed;";
  const Case cases[] = {
      {"identification", false, identificationHalf, false, {recvBlockingFailed, kClosingConnection}},
      {"configuration message", false, configurationHalf, false, {recvBlockingFailed, kClosingConnection}},
      {"configuration message, reset", false, configurationHalf, true, {recvBlockingFailed, kClosingConnection}},
      {"challenge", true, challengeHalf, false, {kClosingMedium, kClosingConnection}},
      {"challenge, reset", true, challengeHalf, true,
       {"TARMOClientMessageReceive(): ORBAOsCommIpRecvRaw() failed; Win32 Unix-compatible error: 108", kClosingMedium,
        kClosingConnection}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    const size_t before = Witness.Received();
    const size_t mark = Server.LineCount();
    VtqClient client;
    if (c.Configured) {
      ASSERT_TRUE(client.Open(Server.Port(), SerialConfig(pty))) << Server.Transcript(mark);
      ASSERT_NE(Server.WaitForLine("Port \"" + pty.Path() + "\" opened with", 5s, mark), ServerProcess::kNotFound);
    } else {
      ASSERT_TRUE(client.Connect(Server.Port()));
    }
    ASSERT_TRUE(client.Send(c.Partial(pty)));
    std::this_thread::sleep_for(100ms);  // the bytes reach the server before the end does
    if (c.Reset) {
      tarmo_e2e::ResetConnection(client);
    } else {
      client.Close();
    }
    EXPECT_TRUE(LinesInOrder(c.Expected, mark));
    if (c.Configured) {
      EXPECT_NE(Server.WaitForLine("Port \"" + pty.Path() + "\" closed", 5s, mark), ServerProcess::kNotFound);
    }
    EXPECT_EQ(Server.CountLines(kClosingConnection, mark), 1u) << Server.Transcript(mark);
    ExpectWitnessFlowing(before);
  }
  EXPECT_TRUE(Finished(Witness));
}

// Bytes that are not a frame end the connection with "Bad VTQ Frame received"
// once the scanner has judged them; nothing is sent back.
TEST_F(FaultE2e, GarbageEndsItsConnectionWithBadFrame) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
  };
  // The scanner gives up on bytes without a start byte once it has looked at
  // more than 32,800 positions, and never looks at the last two.
  std::vector<uint8_t> noStart = Bytes("GET / HTTP/1.0\r\n\r\n");
  noStart.resize(32803, 0x55);
  const Case cases[] = {
      {"a byte before a frame", {0x00, 0x68, 0x01, 0x05}},
      {"an invalid length field", {0x68, 0xF0, 0x00, 0x00}},
      {"32,803 bytes without a start byte", noStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    const size_t before = Witness.Received();
    const size_t mark = Server.LineCount();
    VtqClient client;
    ASSERT_TRUE(client.Open(Server.Port(), SerialConfig(pty))) << Server.Transcript(mark);
    ASSERT_TRUE(client.Send(c.Bytes));
    std::vector<VtqFrame> frames;
    EXPECT_TRUE(client.WaitClosed(10s, &frames)) << Server.Transcript(mark);
    for (const VtqFrame& f : frames) EXPECT_TRUE(f.IsData()) << "function " << int(f.Function);
    EXPECT_TRUE(LinesInOrder({"TARMOClientMessageReceive(): Bad VTQ Frame received", kClosingMedium,
                              kClosingConnection},
                             mark));
    ExpectWitnessFlowing(before);
  }
  EXPECT_TRUE(Finished(Witness));
}

// A client that stops reading while its line streams is dropped by the 5 s
// send time-out; the slot it held serves the next analyser without anyone
// being displaced.
TEST_F(FaultE2e, ClientThatStopsReadingIsDroppedAndItsSlotReused) {
  // The other two slots are held by quiet analysers, so the stuck client's is
  // the only one that can come free.
  Pty quietLines[2];
  VtqClient quiet[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(quiet[i].Open(Server.Port(), SerialConfig(quietLines[i]))) << Server.Transcript();
  }
  Pty stuckLine;
  ASSERT_TRUE(stuckLine.Ok());
  const size_t mark = Server.LineCount();
  VtqClient stuck;
  ASSERT_TRUE(stuck.Connect(Server.Port()));
  const int small = 4096;
  ASSERT_EQ(setsockopt(stuck.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(stuck.Handshake(SerialConfig(stuckLine)));
  ASSERT_NE(Server.WaitForLine("Port \"" + stuckLine.Path() + "\" opened with", 5s, mark), ServerProcess::kNotFound)
      << Server.Transcript(mark);
  const size_t before = Witness.Received();

  // A lot of data for a client that reads none of it.
  ASSERT_EQ(fcntl(stuckLine.Master(), F_SETFL, fcntl(stuckLine.Master(), F_GETFL) | O_NONBLOCK), 0);
  const std::string chunk = tarmo_e2e::CounterLines(0, 4000);
  const auto start = Clock::now();
  size_t closing = ServerProcess::kNotFound;
  while (Clock::now() < start + 30s && closing == ServerProcess::kNotFound) {
    (void)write(stuckLine.Master(), chunk.data(), chunk.size());
    closing = Server.WaitForLine(kClosingConnection, 20ms, mark);
  }
  ASSERT_NE(closing, ServerProcess::kNotFound) << Server.Transcript(mark);
  const auto dropped = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  RecordProperty("stuck_client_dropped_after_ms", static_cast<int>(dropped.count()));
  // Whichever comes first ends it: the send time-out, or its queue's bound
  // when the line fills that sooner (a slow machine reads the line slower).
  const bool overflowed = Server.CountLines("behind; connection closed", mark) != 0;
  if (overflowed) {
    EXPECT_TRUE(LinesInOrder({"behind; connection closed", kClosingMedium, kClosingConnection}, mark));
  } else {
    EXPECT_TRUE(LinesInOrder({"TARMOClientBufferSend(): OsCommIpSendRaw() failed;", kClosingMedium, kClosingConnection},
                             mark));
  }
  EXPECT_NE(Server.WaitForLine("Port \"" + stuckLine.Path() + "\" closed", 5s, mark), ServerProcess::kNotFound);
  ExpectWitnessFlowing(before);

  // The freed slot takes the next analyser; the three others stay served.
  Pty nextLine;
  const size_t nextMark = Server.LineCount();
  VtqClient next;
  ASSERT_TRUE(next.Open(Server.Port(), SerialConfig(nextLine))) << Server.Transcript(mark);
  ASSERT_NE(Server.WaitForLine("Port \"" + nextLine.Path() + "\" opened with", 5s, nextMark),
            ServerProcess::kNotFound);
  ASSERT_TRUE(nextLine.Write("next"));
  std::optional<VtqFrame> f = next.ReadFrame(5s);
  ASSERT_TRUE(f.has_value()) << Server.Transcript(mark);
  EXPECT_EQ(f->Data(), "next");
  for (VtqClient& q : quiet) {
    EXPECT_FALSE(q.ReadFrame(200ms).has_value());
    EXPECT_FALSE(q.PeerClosed());
  }
  EXPECT_EQ(Server.CountLines(kClosingConnection, nextMark), 0u) << Server.Transcript(nextMark);
  EXPECT_TRUE(Finished(Witness));
}

// A line whose other side goes away while data flows: its connection ends
// with "No Medium opened", what arrived before is complete and in order.
TEST_F(FaultE2e, LineHangingUpWhileStreamingEndsOnlyItsConnection) {
  const size_t mark = Server.LineCount();
  StreamingWitness line;
  std::string why;
  ASSERT_TRUE(line.Start(Server, &why)) << why;
  ASSERT_TRUE(line.WaitReceivedMoreThan(10000, 10s));
  const size_t before = Witness.Received();
  line.HangUpWhileStreaming();
  ASSERT_TRUE(line.WaitEnded(20s)) << Server.Transcript(mark);
  const StreamingWitness::Result r = line.Snapshot();
  EXPECT_EQ(r.Other, "NACK \"No Medium opened, nowhere to read from: the line was lost (I/O error)\"");
  EXPECT_EQ(r.Written.compare(0, r.Received.size(), r.Received), 0)
      << tarmo_e2e::FirstDifference(r.Received, r.Written);
  EXPECT_TRUE(LinesInOrder({"Port \"" + line.Line().Path() + "\" closed",
                            "TARMOSourceCheckReadNSend(): No Medium opened, nowhere to read from", kClosingMedium,
                            kClosingConnection},
                           mark));
  ExpectWitnessFlowing(before);
  EXPECT_TRUE(Finished(Witness));
}

// The library cannot be loaded: the server starts, refuses the capture medium
// each time it is asked for, and serves serial lines as before.
TEST(FaultPcapMissing, CaptureIsRefusedSerialStreamsOn) {
  ServerProcess server;
  // The server inherits the environment; the name is nowhere to be found.
  ASSERT_EQ(setenv("TARMO_PCAP_LIBRARY", "/nonexistent/tarmo-test/libpcap.so.1", 1), 0);
  const bool started = server.Start();
  unsetenv("TARMO_PCAP_LIBRARY");
  ASSERT_TRUE(started) << server.Transcript();
  EXPECT_NE(server.WaitForLine("ORBAOsCommPcapLibraryLoad(): Pcap not available", 1s), ServerProcess::kNotFound)
      << server.Transcript();
  EXPECT_NE(server.WaitForLine("TARMOPcapList(): Pcap not available", 1s), ServerProcess::kNotFound);
  StreamingWitness witness;
  std::string why;
  ASSERT_TRUE(witness.Start(server, &why)) << why << "\n" << server.Transcript();
  for (const std::string config : {"pcap:lo", "pcap:any:bpf=\"udp\"", "pcap:lo"}) {
    SCOPED_TRACE(config);
    const size_t before = witness.Received();
    const size_t mark = server.LineCount();
    VtqClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.Handshake(config));
    std::vector<VtqFrame> frames;
    EXPECT_TRUE(client.WaitClosed(5s, &frames)) << server.Transcript(mark);
    // No ACK; the NACK says why.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].NackText(), "No Medium opened, nowhere to read from: the capture library is not available");
    const size_t refused = server.WaitForLine("TARMOPcapConfigParse(): Pcap not available", 5s, mark);
    EXPECT_NE(refused, ServerProcess::kNotFound) << server.Transcript(mark);
    EXPECT_NE(server.WaitForLine(kClosingConnection, 5s, refused == ServerProcess::kNotFound ? mark : refused),
              ServerProcess::kNotFound);
    EXPECT_TRUE(witness.WaitReceivedMoreThan(before, 5s));
  }
  EXPECT_TRUE(Finished(witness));
}

// Five and more analysers connecting at once, round after round: each newcomer
// displaces the oldest connection, which ends with "Oldest connection closed"
// after a complete prefix of its line's data; the four newest stream on.
TEST(FaultDisplacement, BurstsOfClientsDisplaceTheOldestInTurn) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Transcript();
  constexpr int kBurst = 5;
  constexpr int kRounds = 3;
  constexpr size_t kSlots = 4;
  std::vector<std::unique_ptr<StreamingWitness>> streaming;  // served and streaming: the four newest
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t mark = server.LineCount();
    std::vector<std::unique_ptr<StreamingWitness>> burst;
    for (int i = 0; i < kBurst + round; ++i) burst.push_back(std::make_unique<StreamingWitness>());
    std::vector<std::thread> connecting;
    std::vector<std::string> whys(burst.size());
    std::vector<char> opened(burst.size(), 0);
    for (size_t i = 0; i < burst.size(); ++i) {
      connecting.emplace_back([&, i] { opened[i] = burst[i]->Open(server, &whys[i]) ? 1 : 0; });
    }
    for (std::thread& t : connecting) t.join();
    for (size_t i = 0; i < burst.size(); ++i) ASSERT_TRUE(opened[i]) << whys[i] << "\n" << server.Transcript(mark);

    // Every connection of the last round is older than every newcomer.
    for (auto& old : streaming) {
      ASSERT_TRUE(old->WaitEnded(15s)) << server.Transcript(mark);
      const StreamingWitness::Result r = old->Snapshot();
      EXPECT_EQ(r.Other, kOldest);
      EXPECT_FALSE(r.Received.empty());
      EXPECT_EQ(r.Written.compare(0, r.Received.size(), r.Received), 0)
          << tarmo_e2e::FirstDifference(r.Received, r.Written);
      old->Stop();
    }
    // Of the newcomers, all but the four newest are displaced in turn.
    const size_t displacedNew = burst.size() - kSlots;
    size_t ended = 0;
    const auto deadline = Clock::now() + 20s;
    while (ended < displacedNew && Clock::now() < deadline) {
      ended = 0;
      for (auto& b : burst) ended += b->EndedWithin(10ms) ? 1 : 0;
    }
    ASSERT_EQ(ended, displacedNew) << server.Transcript(mark);
    streaming.clear();
    for (auto& b : burst) {
      if (b->Snapshot().Ended) {
        EXPECT_EQ(b->Snapshot().Other, kOldest);
        continue;
      }
      std::string why;
      ASSERT_TRUE(b->BeginStreaming(server, mark, &why)) << why << "\n" << server.Transcript(mark);
      streaming.push_back(std::move(b));
    }
    ASSERT_EQ(streaming.size(), kSlots);
    for (auto& s : streaming) EXPECT_TRUE(s->WaitReceivedMoreThan(1000, 10s));
    EXPECT_EQ(server.CountLines("Could not shutdown", mark), 0u);
  }
  for (auto& s : streaming) EXPECT_TRUE(Finished(*s));
}

}  // namespace
