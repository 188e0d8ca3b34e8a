// TapExtcap.cpp -- extcap answer lines built from tables.
#include "TapExtcap.h"

#include "PcapngWriter.h"
#include "TapOutput.h"
#include "TapOptions.h"
#include "TapTelegram.h"
#include "protocol/VTQFrames.h"

namespace {

struct DltEntry {
  uint16_t Number;
  const char* Name;
  const char* Display;
};

// The first one is what Wireshark shows before the capture starts; the
// pcapng stream names the link type of every packet itself.
constexpr DltEntry kDlts[] = {
    {kPcapngLinkEthernet, "EN10MB", "Ethernet (pcap: and sockraw: media)"},
    {kPcapngLinkRtacSerial, "RTAC_SERIAL", "RTAC serial (srl: and dblsrl: media)"},
    {kTapLinkExportedPdu, "WIRESHARK_UPPER_PDU", "Exported PDU (serial lines with a dissector named)"},
};

struct ArgEntry {
  const char* Call;
  const char* Display;
  const char* Rest;  // type, limits, default, tooltip
};

constexpr ArgEntry kArgs[] = {
    {"--host", "Server host", "{type=string}{required=true}{tooltip=Name or address of the TARMOServer}"},
    {"--port", "TCP port", "{type=unsigned}{range=1,65535}{default=1793}{tooltip=TCP port of the TARMOServer}"},
    {"--config", "Configuration string",
     "{type=string}{required=true}{tooltip=The medium to tap as the server lists it, for example "
     "srl:ttyS0,9600,8e1 or dblsrl:ttyS0,9600,8e1;ttyS1,9600,8e1 or pcap:eth0 or sockraw:eth0}"},
    {"--auth-interval", "Authentication interval (s)",
     "{type=unsigned}{range=1,86400}{default=30}{tooltip=Seconds between authentication challenges}"},
    {"--protocol", "VTQ protocol version", "{type=selector}{tooltip=Protocol version announced to the server}"},
    // No default: empty leaves each serial line its own (3.5 character times).
    {"--gap", "Telegram gap (ms)",
     "{type=unsigned}{range=0,60000}{tooltip=Silence that ends a serial telegram; empty: 3.5 character times, "
     "at least 2 ms; 0: the server's frames as they come}"},
    // Feeds and decoding.
    {"--framing", "Telegram framing",
     "{type=selector}{tooltip=Also end serial telegrams where Modbus RTU or IEC 60870-5-101 frames end}"},
    {"--decode", "Decode serial telegrams as",
     "{type=string}{tooltip=A Wireshark dissector name, for example mbrtu; the telegrams are written as "
     "Exported PDU and decoded without Decode As; empty: RTAC serial}"},
    // TLS with certificates both ways; the files are named only with --tls.
    {"--tls", "TLS", "{type=boolflag}{default=false}{group=TLS}{tooltip=Connect over TLS: show the own "
     "certificate and check the server's against the CA}"},
    {"--cert", "Own certificate (PEM)", "{type=fileselect}{mustexist=true}{group=TLS}{tooltip=This analyser's "
     "certificate, chain allowed}"},
    {"--key", "Own private key (PEM)", "{type=fileselect}{mustexist=true}{group=TLS}{tooltip=The key of the own "
     "certificate}"},
    {"--ca", "CA of the servers (PEM)", "{type=fileselect}{mustexist=true}{group=TLS}{tooltip=The CA bundle the "
     "server's certificate must chain to}"},
    {"--server-name", "Server name", "{type=string}{group=TLS}{tooltip=The name the server's certificate must "
     "carry; empty: the server host}"},
};
constexpr int kProtocolArg = 4;
constexpr int kFramingArg = 6;
// The first is the default.
constexpr const char* kFramingValues[] = {"gap", "modbus", "iec101"};
static_assert(kTapTelegramGapMaxMs == 60000, "the gap field's range");
// Newest first: the first is the default.
constexpr const char* kProtocolValues[] = {"5", "4", "3", "2"};
static_assert(kTapDefaultProtocolVersion == 5 && kVTQVersionMax == 5, "the selector's values");

// A selector's value lines; the first value is its default.
template <size_t N>
void Values(std::string* s, int arg, const char* const (&values)[N]) {
  bool first = true;
  for (const char* v : values) {
    *s += "value {arg=" + std::to_string(arg) + "}{value=" + v + "}{display=" + v + "}{default=" +
          (first ? "true" : "false") + "}\n";
    first = false;
  }
}

}  // namespace

std::string TapExtcapInterfaces() {
  std::string s = std::string("extcap {version=") + kTapVersion + "}{help=man tarmo-tap}{display=" +
                  kTapExtcapDisplay + "}\n";
  s += std::string("interface {value=") + kTapExtcapInterface + "}{display=" + kTapExtcapDisplay + "}\n";
  return s;
}

std::string TapExtcapDlts() {
  std::string s;
  for (const DltEntry& d : kDlts) {
    s += "dlt {number=" + std::to_string(d.Number) + "}{name=" + d.Name + "}{display=" + d.Display + "}\n";
  }
  return s;
}

std::string TapExtcapConfig() {
  std::string s;
  int n = 0;
  for (const ArgEntry& a : kArgs) {
    s += "arg {number=" + std::to_string(n) + "}{call=" + a.Call + "}{display=" + a.Display + "}" + a.Rest + "\n";
    ++n;
  }
  Values(&s, kProtocolArg, kProtocolValues);
  Values(&s, kFramingArg, kFramingValues);
  return s;
}
