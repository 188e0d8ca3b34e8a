// TapTelegram_e2e_test.cpp -- IEC 60870-5-101 and Modbus RTU telegrams through the real server, one packet each, decoded by tshark.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Pty.h"
#include "e2e/ServerProcess.h"
#include "e2e/TapProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace tarmo_e2e;

using Bytes = std::vector<uint8_t>;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ------------------------------------------------------------------ telegrams

// IEC 60870-5-101, link address and ASDU fields of one octet, IOA of two (tshark's defaults).
Bytes Iec101Fixed(uint8_t control, uint8_t address) {
  return {0x10, control, address, static_cast<uint8_t>(control + address), 0x16};
}

Bytes Iec101Variable(uint8_t control, uint8_t address, const Bytes& asdu) {
  const uint8_t length = static_cast<uint8_t>(2 + asdu.size());
  Bytes out = {0x68, length, length, 0x68, control, address};
  out.insert(out.end(), asdu.begin(), asdu.end());
  uint8_t sum = 0;
  for (size_t i = 4; i < out.size(); ++i) sum = static_cast<uint8_t>(sum + out[i]);
  out.push_back(sum);
  out.push_back(0x16);
  return out;
}

// Type, variable structure 1, cause, common address 1, IOA (little-endian), element.
Bytes Asdu(uint8_t type, uint8_t cause, uint16_t ioa, uint8_t element) {
  return {type, 0x01, cause, 0x01, static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8), element};
}

Bytes ModbusRtu(const Bytes& pdu) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : pdu) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  Bytes out = pdu;
  out.push_back(static_cast<uint8_t>(crc));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  return out;
}

struct Telegram {
  int Line;        // 0: the first line (channel 0x80), 1: the second (0x40)
  Bytes Data;
  const char* Decoded;  // tshark's fields for it
};

std::string HexOf(const Bytes& b) { return Hex(std::string(b.begin(), b.end())); }

// ------------------------------------------------------------------ the line side

constexpr auto kCharEvery = 1ms;  // about one character time at 9600 baud
constexpr auto kSilence = 40ms;   // between telegrams
// The telegram gap of the capture: above the 4 ms default, so that a busy
// machine delaying the server's read of one character does not split a
// telegram; the default gaps are the unit tests' matter.
constexpr const char* kGapMs = "15";
// Characters of one telegram further apart than this could be a silence of
// their own; a run in which the writer missed its pace says nothing.
constexpr auto kPaceLimit = 10ms;

// Writes each telegram one character per millisecond. False when the writer
// itself fell behind so far that a telegram had a silence inside it.
bool WriteTelegrams(Pty* lines[2], const std::vector<Telegram>& telegrams) {
  bool paced = true;
  for (const Telegram& t : telegrams) {
    auto due = Clock::now();
    auto last = due;
    for (size_t i = 0; i < t.Data.size(); ++i) {
      std::this_thread::sleep_until(due);
      const auto now = Clock::now();
      if (i > 0 && now - last > kPaceLimit) paced = false;
      last = now;
      if (!lines[t.Line]->Write(std::string(1, static_cast<char>(t.Data[i])))) return false;
      due += kCharEvery;
    }
    std::this_thread::sleep_for(kSilence);
  }
  return paced;
}

// ------------------------------------------------------------------ the capture

struct Capture {
  bool Paced = false;
  std::string File;
  ProgramResult Tap;
  std::string Transcript;
};

void Run(bool pair, const std::vector<Telegram>& telegrams, const TempDir& dir, Capture* out) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Transcript();
  Pty a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  Pty* lines[2] = {&a, pair ? &b : &a};
  const std::string config =
      pair ? "dblsrl:" + a.Name() + ",9600,8n1;" + b.Name() + ",9600,8n1" : "srl:" + a.Name() + ",9600,8n1";
  out->File = dir.File(pair ? "pair.pcapng" : "bus.pcapng");
  ChildProcess tap;
  ASSERT_TRUE(
      tap.Start(TapArgs({"--gap", kGapMs, "-p", std::to_string(server.Port()), "-w", out->File, "127.0.0.1", config})));
  for (Pty* p : {&a, &b}) {
    if (p == &b && !pair) break;
    ASSERT_NE(server.WaitForLine("Port \"" + p->Path() + "\" opened with", 10s), ServerProcess::kNotFound)
        << server.Transcript();
  }
  out->Paced = WriteTelegrams(lines, telegrams);
  // The last telegram is ended by the tool's clock; the stop would end it too.
  for (int i = 0; i < 50 && PacketsIn(out->File) < telegrams.size(); ++i) std::this_thread::sleep_for(20ms);
  tap.Signal(SIGINT);
  out->Tap = tap.Wait(20s);
  out->Transcript = server.Transcript();
}

// Runs the exchange, again when the writer could not keep its pace (a busy
// machine), and checks one packet per telegram with the telegram's bytes, its
// line's event type, and tshark's decoding of it.
void ExpectOnePacketPerTelegram(bool pair, const std::vector<Telegram>& telegrams,
                                const std::vector<std::string>& decodeAs, const std::vector<std::string>& fields) {
  TempDir dir;
  Capture c;
  for (int attempt = 0; attempt < 3 && !c.Paced; ++attempt) {
    Run(pair, telegrams, dir, &c);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_TRUE(c.Paced) << "the writer never kept one character per millisecond";
  ASSERT_EQ(c.Tap.Exit, 0) << c.Tap.Err << c.Transcript;
  EXPECT_TRUE(Contains(c.Tap.Err, std::to_string(telegrams.size()) + " telegrams from ")) << c.Tap.Err;

  // The stamps go into the message only, to tell a late read from a split.
  const ProgramResult raw = TsharkFields(c.File, {"frame.time_epoch", "rtacser.eventtype", "data.data"});
  ASSERT_EQ(raw.Exit, 0) << raw.Err;
  std::vector<std::string> got, want;
  for (const std::string& l : LinesOf(raw.Out)) got.push_back(l.substr(l.find('|') + 1));
  for (const Telegram& t : telegrams) want.push_back(std::string(t.Line == 0 ? "0x02" : "0x01") + "|" + HexOf(t.Data));
  EXPECT_EQ(got, want) << raw.Out << c.Tap.Err;

  std::vector<std::string> extra;
  for (const std::string& d : decodeAs) {
    extra.push_back("-d");
    extra.push_back(d);
  }
  extra.insert(extra.end(), {"-o", "mbrtu.crc_verification:TRUE"});
  const ProgramResult dec = TsharkFields(c.File, fields, extra);
  ASSERT_EQ(dec.Exit, 0) << dec.Err;
  want.clear();
  for (const Telegram& t : telegrams) want.push_back(t.Decoded);
  EXPECT_EQ(LinesOf(dec.Out), want);

  std::vector<std::string> malformed = extra;
  malformed.insert(malformed.end(), {"-Y", "_ws.malformed || _ws.expert.severity >= warning"});
  const ProgramResult bad = TsharkFields(c.File, {"frame.number", "_ws.col.Info"}, malformed);
  ASSERT_EQ(bad.Exit, 0) << bad.Err;
  EXPECT_EQ(bad.Out, "") << "every telegram decodes whole";
}

// Both forms: a fixed-length request, a variable-length answer with a
// single-point information; an interrogation command and its confirmation.
std::vector<Telegram> Iec101Exchange() {
  return {
      {0, Iec101Fixed(0x7b, 1), "0x7b|1||"},                                       // request class 1 data
      {1, Iec101Variable(0x08, 1, Asdu(1, 3, 1, 0x01)), "0x08|1|1|3"},              // M_SP_NA_1, spontaneous
      {0, Iec101Variable(0x73, 1, Asdu(100, 6, 0, 20)), "0x73|1|100|6"},            // C_IC_NA_1, activation
      {1, Iec101Fixed(0x00, 1), "0x00|1||"},                                        // ACK
      {0, Iec101Fixed(0x5b, 1), "0x5b|1||"},                                        // request class 2 data
      {1, Iec101Variable(0x08, 1, Asdu(100, 7, 0, 20)), "0x08|1|100|7"},            // C_IC_NA_1, confirmation
  };
}

const std::vector<std::string> kIec101Fields = {"iec60870_101.ctrlfield", "iec60870_101.linkaddr",
                                                 "iec60870_asdu.typeid", "iec60870_asdu.causetx"};

// Read holding registers and read coils, asked and answered: unit, function,
// CRC good, count asked, values answered.
std::vector<Telegram> ModbusExchange() {
  return {
      {0, ModbusRtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}), "1|3|1|2|||"},
      {1, ModbusRtu({0x01, 0x03, 0x04, 0x00, 0x0a, 0x00, 0x0b}), "1|3|1|||10,11|"},
      {0, ModbusRtu({0x11, 0x01, 0x00, 0x13, 0x00, 0x25}), "17|1|1||37||"},
      {1, ModbusRtu({0x11, 0x01, 0x05, 0xcd, 0x6b, 0xb2, 0x0e, 0x1b}),
       "17|1|1||||1,0,1,1,0,0,1,1,1,1,0,1,0,1,1,0,0,1,0,0,1,1,0,1,0,1,1,1,0,0,0,0,1,1,0,1,1"},
  };
}

const std::vector<std::string> kModbusFields = {"mbrtu.unit_id", "modbus.func_code", "mbrtu.crc16.status",
                                                 "modbus.word_cnt", "modbus.bit_cnt", "modbus.regval_uint16",
                                                 "modbus.bitval"};

TEST(TapTelegrams, Iec101OnADoubleSerialLineRequestOnOneAnswerOnTheOther) {
  ExpectOnePacketPerTelegram(true, Iec101Exchange(), {"rtacser.data,iec60870_101"}, kIec101Fields);
}

TEST(TapTelegrams, Iec101OnOneLineBothDirections) {
  std::vector<Telegram> bus = Iec101Exchange();
  for (Telegram& t : bus) t.Line = 0;
  ExpectOnePacketPerTelegram(false, bus, {"rtacser.data,iec60870_101"}, kIec101Fields);
}

TEST(TapTelegrams, ModbusRtuOnADoubleSerialLineRequestOnOneAnswerOnTheOther) {
  ExpectOnePacketPerTelegram(true, ModbusExchange(), {"rtacser.data,mbrtu"}, kModbusFields);
}

TEST(TapTelegrams, ModbusRtuOnOneLineBothDirections) {
  std::vector<Telegram> bus = ModbusExchange();
  for (Telegram& t : bus) t.Line = 0;
  ExpectOnePacketPerTelegram(false, bus, {"rtacser.data,mbrtu"}, kModbusFields);
}

}  // namespace
