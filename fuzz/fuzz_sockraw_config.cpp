// fuzz_sockraw_config.cpp -- the "sockraw:" configuration parser: only a listed adapter name, whole and exact, is taken.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "media/capture/RawSocketPort.h"
#include "media/capture/RawSocketMedium.h"
#include "server/Server.h"

namespace {

struct Adapter {
  std::string Name;
  std::string Ipv4;
};
std::vector<Adapter> gAdapters;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarmo_fuzz::LoggingMute();
  // The parser names adapters from the list that does not ask whether this
  // process may monitor them.
  ORBAOsCommNetIface records[kORBANetIfaceCapacity];
  uint32_t count = kORBANetIfaceCapacity;
  if (ORBAOsCommIpNetInterfacesGetUnprobed(&count, records) == ORBA_ST_OK) {
    for (uint32_t i = 0; i < count; ++i) gAdapters.push_back({records[i].Name, records[i].Ipv4Addrs});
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
  // First byte: bit 0 puts a listed name after the prefix, the rest of the input follows it.
  std::string text = "sockraw:";
  if ((data[0] & 1) && !gAdapters.empty()) text += gAdapters[data[1] % gAdapters.size()].Name;
  text.append(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');

  slot->Medium = kTARMOMediumSerial;
  slot->SourceCount = 0;
  std::memset(slot->Source[0].Medium.SockRaw.Device, 'x', sizeof slot->Source[0].Medium.SockRaw.Device);

  // The parser gets the text after the prefix, as the client service hands it over.
  const char* const start = buf.data() + 8;
  const char* cursor = start;
  const StatusCode r = TARMOSockRawConfigParse(slot, static_cast<uint32_t>(text.size() - 8), &cursor);
  const Adapter* expect = nullptr;
  for (const Adapter& a : gAdapters) {
    if (expect == nullptr && text.compare(8, std::string::npos, a.Name) == 0) expect = &a;
  }
  if (expect == nullptr) {
    FUZZ_CHECK(r == ORBA_ST_NOT_AVAILABLE);
    FUZZ_CHECK(cursor == start && slot->SourceCount == 0 && slot->Medium == kTARMOMediumSerial);
  } else {
    FUZZ_CHECK(r == ORBA_ST_OK);
    FUZZ_CHECK(cursor == buf.data() + text.size());
    FUZZ_CHECK(slot->Medium == kTARMOMediumNetwork && slot->Format == kTARMOFormatSockRaw && slot->SourceCount == 1);
    const char* device = slot->Source[0].Medium.SockRaw.Device;
    FUZZ_CHECK(std::memchr(device, '\0', sizeof slot->Source[0].Medium.SockRaw.Device) != nullptr);
    FUZZ_CHECK(device == expect->Ipv4);
  }
  // A name that is not listed is told to the analyser, a listed one is not.
  std::vector<uint8_t> told;
  pair->PeerDrain(&told);
  FUZZ_CHECK(told.empty() == (r == ORBA_ST_OK));
  return 0;
}
