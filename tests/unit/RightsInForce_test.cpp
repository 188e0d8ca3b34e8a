// RightsInForce_test.cpp -- a slot's identity (TLS or plain) against the rights in force: allowed with keep, refused with the NACK and the WARNING; reloads while connections read the rights.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientSlotFixture.h"
#include "platform/sys/SysSocket.h"
#include "server/Rights.h"
#include "server/ServerInternal.h"

namespace {

using tarmo_test::Bytes;

std::string TempPath(const char* name) {
  return ::testing::TempDir() + "tarmo-rights-unit-" + std::to_string(getpid()) + "-" + name;
}

void FileWrite(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// The peer address of a plain connection, as the accept fills it.
void PeerSet(ClientSlot* c, const uint8_t (&addr)[4], uint16_t port) {
  c->Endpoint.Peer = SysSockAddr{};
  c->Endpoint.Peer.Family = kSysSockFamilyIpv4;
  auto* bytes = reinterpret_cast<uint8_t*>(&c->Endpoint.Peer);
  bytes[2] = static_cast<uint8_t>(port >> 8);
  bytes[3] = static_cast<uint8_t>(port);
  std::memcpy(bytes + kSysSockAddrIpv4At, addr, 4);
}

class RightsInForceTest : public tarmo_test::SlotTest {
 protected:
  void TearDown() override {
    TARMORightsClear();
    std::remove(path_.c_str());
    SlotTest::TearDown();
  }
  // Parses the configuration as the client service does, then asks the rights.
  bool Admit(const std::string& config) {
    config_ = config;
    EXPECT_EQ(TARMOSourceConfigParse(slot_.get(), config_.c_str(), static_cast<uint32_t>(config_.size())),
              ORBA_ST_OK);
    return server_detail::RightsAdmit(slot_.get(), config_.c_str(), static_cast<uint32_t>(config_.size()));
  }
  size_t CountLines(const std::string& label, const std::string& text) {
    size_t n = 0;
    for (const tarmo_test::LogLine& l : Lines()) n += l.Label == label && l.Message.find(text) != std::string::npos;
    return n;
  }
  std::string path_ = TempPath("rights");
  std::string config_;
};

constexpr char kFingerprint[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct IdentityCase {
  const char* What;
  uint8_t Tls;
  const char* CommonName;
  const char* Fingerprint;
  const char* Config;
  bool Allowed;
  uint8_t Keep;
  const char* Warning;  // the WARNING's text after "Analyser " when refused
};

const IdentityCase kIdentityCases[] = {
    {"cn with its line, kept", 1, "alice", "", "srl:ttyS0,9600,8n1", true, 1, nullptr},
    {"cn, both lines of a pair", 1, "alice", "", "dblsrl:ttyS0,9600,8n1;ttyS1,9600,8n1", true, 1, nullptr},
    {"cn, a line of the pair outside its glob", 1, "alice", "", "dblsrl:ttyS0,9600,8n1;ttyUSB0,9600,8n1", false, 0,
     "cn:alice from 192.0.2.9 port 40001: configuration \"dblsrl:ttyS0,9600,8n1;ttyUSB0,9600,8n1\" not allowed "
     "(rights line 2)"},
    {"fingerprint, upper case in the slot", 1, "mallory", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF",
     "srl:ttyUSB0,9600,8n1", true, 0, nullptr},
    {"a TLS analyser without a rule, though its address has one", 1, "eve", "ff", "srl:ttyS0,9600,8n1", false, 0,
     "cn:eve from 192.0.2.9 port 40001: configuration \"srl:ttyS0,9600,8n1\" not allowed (no rule for this analyser)"},
    {"plain, its address's rule", 0, "", "", "srl:pts/7,9600,8n1", true, 0, nullptr},
    {"plain, escaped in the log", 0, "", "", "srl:tty\x01,9600,8n1", false, 0,
     "plain from 192.0.2.9 port 40001: configuration \"srl:tty\\x01,9600,8n1\" not allowed (rights line 4)"},
};

TEST_F(RightsInForceTest, TheSlotsIdentityMeetsTheRulesBeforeAnyMediumOpens) {
  FileWrite(path_, std::string("# unit rights\n"
                               "cn:alice            srl:ttyS*  keep\n"
                               "fp:") + kFingerprint + "  srl:ttyUSB?\n"
                               "addr:192.0.2.0/24   srl:pts/*\n");
  ASSERT_EQ(TARMORightsLoad(path_.c_str()), ORBA_ST_OK);
  EXPECT_EQ(CountLines("INFO   ", "TARMORightsLoad(): Rights file \"" + path_ + "\": 3 rule(s) in force"), 1u);
  const uint8_t peer[4] = {192, 0, 2, 9};
  for (const IdentityCase& c : kIdentityCases) {
    SCOPED_TRACE(c.What);
    LogClear();
    slot_->Tls = c.Tls;
    std::snprintf(slot_->PeerCommonName, sizeof slot_->PeerCommonName, "%s", c.CommonName);
    std::snprintf(slot_->PeerFingerprint, sizeof slot_->PeerFingerprint, "%s", c.Fingerprint);
    PeerSet(slot_.get(), peer, 40001);
    slot_->Keep = 7;  // set by the check either way
    EXPECT_EQ(Admit(c.Config), c.Allowed);
    EXPECT_EQ(slot_->Keep, c.Keep);
    for (const TARMOSource& s : slot_->Source) EXPECT_EQ(s.Open, 0);
    const Bytes sent = PeerReceive();
    if (c.Allowed) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(CountLines("WARNING", "not allowed"), 0u);
      continue;
    }
    const std::string nack = "Medium not allowed for this analyser";
    ASSERT_GE(sent.size(), 5 + nack.size());
    EXPECT_EQ(std::string(sent.end() - static_cast<long>(nack.size()), sent.end()), nack);
    EXPECT_EQ(sent[2], 0x02);  // a NACK
    EXPECT_EQ(CountLines("WARNING", std::string("TARMOClientServe(): Analyser ") + c.Warning), 1u);
  }
}

TEST_F(RightsInForceTest, WithoutARightsFileEveryAnalyserTapsEveryMedium) {
  slot_->Keep = 1;
  EXPECT_TRUE(Admit("srl:ttyS0,9600,8n1"));
  EXPECT_EQ(slot_->Keep, 0);
  EXPECT_TRUE(PeerReceive().empty());
}

// Connections take the set in force while the main thread replaces it; each
// admit sees one whole set, never a half-read or freed one.
TEST_F(RightsInForceTest, ReloadsSwapTheSetWhileConnectionsReadIt) {
  const std::string keep = "* srl:ttyS0 keep\n";
  const std::string plain = "addr:10.0.0.0/8 *\n* srl:ttyS*\n";
  FileWrite(path_, keep);
  ASSERT_EQ(TARMORightsLoad(path_.c_str()), ORBA_ST_OK);
  constexpr int kReaders = 3;
  std::vector<std::unique_ptr<ClientSlot>> slots;
  for (int i = 0; i < kReaders; ++i) {
    slots.push_back(std::make_unique<ClientSlot>());
    // A refusal's NACK would meet a closed endpoint and fail, not crash.
    ASSERT_EQ(ORBAOsCommIpInit(&slots.back()->Endpoint), ORBA_ST_OK);
    ASSERT_EQ(ORBAOsWin32SemBinCreate(&slots.back()->SendSem, 1), ORBA_ST_OK);
    const char text[] = "srl:ttyS0,9600,8n1";
    ASSERT_EQ(TARMOSourceConfigParse(slots.back().get(), text, sizeof text - 1), ORBA_ST_OK);
  }
  std::atomic<bool> done{false};
  std::atomic<int> refused{0}, kept{0}, notKept{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      ClientSlot* c = slots[static_cast<size_t>(i)].get();
      const char text[] = "srl:ttyS0,9600,8n1";
      while (!done.load()) {
        if (!server_detail::RightsAdmit(c, text, sizeof text - 1)) ++refused;
        ++(c->Keep ? kept : notKept);
      }
    });
  }
  constexpr int kReloads = 200;
  for (int i = 0; i < kReloads; ++i) {
    FileWrite(path_, i % 2 == 0 ? plain : keep);
    TARMORightsReload();
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  for (auto& c : slots) ORBAOsWin32SemDelete(&c->SendSem);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(kept.load() + notKept.load(), 0);
  EXPECT_EQ(CountLines("INFO   ", "TARMORightsReload(): Rights file \"" + path_ + "\" reloaded:"),
            static_cast<size_t>(kReloads));
}

TEST_F(RightsInForceTest, AFileThatFailsToReloadKeepsTheSetInForce) {
  FileWrite(path_, "* srl:ttyS0\n");
  ASSERT_EQ(TARMORightsLoad(path_.c_str()), ORBA_ST_OK);
  FileWrite(path_, "* srl:ttyS0\n* srl:[\n");
  TARMORightsReload();
  EXPECT_EQ(CountLines("*ERROR*", "TARMORightsReload(): Rights file \"" + path_ +
                                      "\", line 2: pattern \"srl:[\" has a \"[\" without \"]\""),
            1u);
  EXPECT_EQ(CountLines("WARNING", "TARMORightsReload(): Rights file \"" + path_ +
                                      "\" not reloaded; the 1 rule(s) in force stay"),
            1u);
  EXPECT_TRUE(Admit("srl:ttyS0,9600,8n1"));
  std::remove(path_.c_str());
  TARMORightsReload();
  EXPECT_EQ(CountLines("*ERROR*", "TARMORightsReload(): Rights file \"" + path_ + "\" cannot be read; "), 1u);
  EXPECT_TRUE(Admit("srl:ttyS0,9600,8n1"));
  EXPECT_FALSE(Admit("srl:ttyS1,9600,8n1"));
}

}  // namespace
