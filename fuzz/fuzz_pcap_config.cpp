// fuzz_pcap_config.cpp -- the "pcap:" configuration parser against a plain model of its grammar, on the real interface list.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "media/capture/PcapPort.h"
#include "media/capture/PcapMedium.h"
#include "server/Server.h"

namespace {

std::vector<std::string> gNames;  // the interfaces a client may name
bool gAvailable = false;

struct Outcome {
  StatusCode Result = ORBA_ST_OK;
  std::string Device;
  std::string Filter;
};

// t: the text up to its length or its first NUL, "pcap:" included.
Outcome Model(const std::string& t) {
  Outcome o;
  if (!gAvailable) {
    o.Result = ORBA_ST_NOT_AVAILABLE;
    return o;
  }
  size_t p = 5;
  const size_t colon = t.find(':', p);
  const std::string device = t.substr(p, colon == std::string::npos ? std::string::npos : colon - p);
  if (device.size() > kTARMOPcapDeviceSize) {
    o.Result = ORBA_ST_SYNTAX;
    return o;
  }
  const std::string format = colon == std::string::npos ? std::string() : t.substr(colon + 1);
  if (format.size() >= kTARMOPcapFormatSize) {
    o.Result = ORBA_ST_SYNTAX;
    return o;
  }
  bool listed = false;
  for (const std::string& n : gNames) listed = listed || n == device;
  if (!listed) {
    o.Result = ORBA_ST_NOT_AVAILABLE;
    return o;
  }
  o.Device = device;
  if (format.size() > 6 && format.compare(0, 5, "bpf=\"") == 0) {
    const size_t close = format.find('"', 5);
    const std::string filter = format.substr(5, close == std::string::npos ? std::string::npos : close - 5);
    if (filter.size() >= kTARMOPcapFilterSize || close == std::string::npos) {
      o.Result = ORBA_ST_SYNTAX;
      return o;
    }
    o.Filter = filter;
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarmo_fuzz::LoggingMute();
  gAvailable = ORBAOsCommPcapIsAvailable();
  if (gAvailable) {
    ORBAOsCommNetIface ifaces[kORBANetIfaceCapacity];
    uint32_t count = kORBANetIfaceCapacity;
    if (ORBAOsCommPcapNetInterfacesGet(&count, ifaces) == ORBA_ST_OK) {
      for (uint32_t i = 0; i < count; ++i) gNames.emplace_back(ifaces[i].Name);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Connected, as the client service hands it over: a refusal may tell the analyser why.
  static tarmo_fuzz::SlotOnSocketPair* pair = [] {
    auto* made = new tarmo_fuzz::SlotOnSocketPair;
    made->Reset();
    return made;
  }();
  ClientSlot* slot = pair->Slot();
  if (size < 2) return 0;
  // First byte: bit 0 puts a listed name after the prefix, bit 1 the filter lead after it.
  std::string text = "pcap:";
  if ((data[0] & 1) && !gNames.empty()) text += gNames[data[1] % gNames.size()];
  if (data[0] & 2) text += ":bpf=\"";
  text.append(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');

  // What an earlier connection of the slot left behind must not matter.
  slot->Medium = kTARMOMediumSerial;
  slot->SourceCount = 0;
  std::memset(slot->Source[0].Medium.Pcap.Filter, 'x', sizeof slot->Source[0].Medium.Pcap.Filter - 1);
  slot->Source[0].Medium.Pcap.Filter[sizeof slot->Source[0].Medium.Pcap.Filter - 1] = '\0';

  // The parser gets the text after the prefix, as the client service hands it over.
  const char* cursor = buf.data() + 5;
  const StatusCode r = TARMOPcapConfigParse(slot, static_cast<uint32_t>(text.size() - 5), &cursor);
  const Outcome expect = Model(std::string(buf.data()));
  FUZZ_CHECK(r == expect.Result);
  FUZZ_CHECK(cursor >= buf.data() + 5 && cursor <= buf.data() + text.size());
  const TARMOPcapSourceState& s = slot->Source[0].Medium.Pcap;
  FUZZ_CHECK(std::memchr(s.Filter, '\0', sizeof s.Filter) != nullptr);
  if (r == ORBA_ST_OK) {
    FUZZ_CHECK(slot->Medium == kTARMOMediumNetwork && slot->Format == kTARMOFormatPcap && slot->SourceCount == 1);
    FUZZ_CHECK(std::memchr(s.Device, '\0', sizeof s.Device) != nullptr);
    FUZZ_CHECK(s.Device == expect.Device);
    FUZZ_CHECK(s.Filter == expect.Filter);
  } else {
    FUZZ_CHECK(slot->SourceCount == 0);
  }
  // A medium that is not there is told to the analyser; a text that breaks
  // the grammar is refused without a word.
  std::vector<uint8_t> told;
  pair->PeerDrain(&told);
  FUZZ_CHECK(told.empty() == (r != ORBA_ST_NOT_AVAILABLE));
  return 0;
}
