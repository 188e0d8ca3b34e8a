// TapOptions.h -- the command line of tarmo-tap: capture options, help and the Wireshark extcap queries.
#pragma once

#include <cstdint>
#include <string>

#include "TapFraming.h"
#include "TapRing.h"
#include "platform/Status.h"

constexpr uint16_t kTapDefaultPort = 1793;
// Asked for first; a server that refuses it is asked again for version 4.
constexpr uint8_t kTapDefaultProtocolVersion = 5;
constexpr uint32_t kTapDefaultAuthInterval = 30;  // seconds
// --pcap-over-ip without an address listens on loopback only.
constexpr const char* kTapFeedDefaultAddress = "127.0.0.1";
// --listen without an address, too: whoever reaches a plain listener is
// recorded, so it is opened to the network only by naming an address.
constexpr const char* kTapListenDefaultAddress = "127.0.0.1";
constexpr const char* kTapExtcapInterface = "tarmo-tap";
constexpr const char* kTapCaptureFilterRefusal =
    "capture filters are not supported; give a BPF filter in the configuration string, "
    "for example pcap:eth0:bpf=\"udp port 2404\"";

enum class TapMode {
  Capture,
  Help,
  Version,
  ExtcapInterfaces,
  ExtcapDlts,
  ExtcapConfig,
  ExtcapCapture,
  ExtcapFilterCheck,  // Wireshark asks whether a capture filter is valid
};

enum class TapFamily { Any, Ipv4, Ipv6 };

struct TapOptions {
  TapMode Mode = TapMode::Capture;
  std::string Host;
  uint16_t Port = kTapDefaultPort;
  TapFamily Family = TapFamily::Any;
  uint8_t ProtocolVersion = kTapDefaultProtocolVersion;
  bool ProtocolForced = false;  // -P: that version only, no fall back
  uint32_t AuthInterval = kTapDefaultAuthInterval;
  uint64_t Count = 0;     // packets (telegrams, frames) or text lines; 0 is no limit
  uint32_t Duration = 0;  // seconds; 0 is no limit
  bool GapSet = false;    // false: each serial line's default telegram gap
  uint32_t GapUs = 0;     // 0: serial frames as they come
  bool Write = false;     // pcapng output to Output ("-" is standard output)
  std::string Output;
  bool Quiet = false;
  std::string Config;
  std::string ExtcapInterface;
  std::string Fifo;
  std::string CaptureFilter;  // from Wireshark; filters belong in the configuration string

  // Feeds and decoding.
  bool Feed = false;          // --pcap-over-ip: serve a classic pcap stream
  std::string FeedAddress = kTapFeedDefaultAddress;
  uint16_t FeedPort = 0;
  std::string Decode;         // --decode: dissector for serial telegrams (Exported PDU)
  TapFraming Framing = TapFraming::Gap;
  // Unattended recording.
  TapRingLimits Ring;      // -b: files of -w FILE split by duration or size
  bool Reconnect = false;  // --reconnect: a lost or refused connection is tried again
  // The server dials in (--listen) instead of being connected to.
  bool Listen = false;
  std::string ListenAddress = kTapListenDefaultAddress;
  uint16_t ListenPort = 0;
  // TLS with mutual authentication: the own certificate and key, the CA the
  // server's certificate must chain to, and the name it must carry (empty:
  // the host tapped; with --listen the common name, when given).
  bool Tls = false;
  std::string CertFile;
  std::string KeyFile;
  std::string CaFile;
  std::string ServerName;
};

// Parses argv[1..argc). ORBA_ST_OK with *out filled, or ORBA_ST_SYNTAX with
// *error set to a one-line reason.
[[nodiscard]] StatusCode TapOptionsParse(int argc, const char* const* argv, TapOptions* out, std::string* error);

// The --help text.
const char* TapUsageText();
