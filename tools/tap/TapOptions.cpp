// TapOptions.cpp -- a table-driven option parser (short, clustered, long, --name=value) without global state.
#include "TapOptions.h"

#include <cstring>

#include "TapOutput.h"
#include "TapTelegram.h"
#include "protocol/VTQFrames.h"

namespace {

enum class Opt {
  Help, Version, Port, Ipv4, Ipv6, Protocol, AuthInterval, Count, Duration, Gap, Write, Quiet, Host, Config,
  ExtcapInterfaces, ExtcapDlts, ExtcapConfig, ExtcapInterface, Capture, Fifo, CaptureFilter,
  Ignored,  // extcap arguments this tool has no use for
  PcapOverIp, Decode, Framing,
  Ring, Reconnect,
  Listen, Tls, Cert, Key, Ca, ServerName,
};

// One row of the option table. Long is null for an option with a short form only, so it has to be
// tested before use. TakesValue decides whether Parser::Run consumes a value, possibly the next
// argument, before Apply sees the option.
struct OptSpec {
  char Short;  // 0: long form only
  const char* Long;
  bool TakesValue;
  Opt Id;
};

constexpr OptSpec kOptions[] = {
    {'h', "help", false, Opt::Help},
    {0, "version", false, Opt::Version},
    {'p', "port", true, Opt::Port},
    {'4', nullptr, false, Opt::Ipv4},
    {'6', nullptr, false, Opt::Ipv6},
    {'P', "protocol", true, Opt::Protocol},
    {'a', "auth-interval", true, Opt::AuthInterval},
    {'c', "count", true, Opt::Count},
    {'t', "duration", true, Opt::Duration},
    {0, "gap", true, Opt::Gap},
    {'w', "write", true, Opt::Write},
    {'q', "quiet", false, Opt::Quiet},
    {0, "host", true, Opt::Host},
    {0, "config", true, Opt::Config},
    {0, "extcap-interfaces", false, Opt::ExtcapInterfaces},
    {0, "extcap-dlts", false, Opt::ExtcapDlts},
    {0, "extcap-config", false, Opt::ExtcapConfig},
    {0, "extcap-interface", true, Opt::ExtcapInterface},
    {0, "capture", false, Opt::Capture},
    {0, "fifo", true, Opt::Fifo},
    {0, "extcap-capture-filter", true, Opt::CaptureFilter},
    {0, "extcap-control-in", true, Opt::Ignored},
    {0, "extcap-control-out", true, Opt::Ignored},
    {0, "extcap-reload-option", true, Opt::Ignored},
    {0, "debug", false, Opt::Ignored},
    {0, "debug-file", true, Opt::Ignored},
    // Feeds and decoding.
    {0, "pcap-over-ip", true, Opt::PcapOverIp},
    {0, "decode", true, Opt::Decode},
    {0, "framing", true, Opt::Framing},
    // Unattended recording.
    {'b', "ring-buffer", true, Opt::Ring},
    {0, "reconnect", false, Opt::Reconnect},
    // The server dials in; TLS.
    {0, "listen", true, Opt::Listen},
    {0, "tls", false, Opt::Tls},
    {0, "cert", true, Opt::Cert},
    {0, "key", true, Opt::Key},
    {0, "ca", true, Opt::Ca},
    {0, "server-name", true, Opt::ServerName},
};

// "--extcap-version" comes as --extcap-version=X, sometimes without a value.
constexpr const char* kExtcapVersion = "extcap-version";

// Rows without a short form hold 0, which no character inside an argument can equal, so they never
// match here.
const OptSpec* FindShort(char c) {
  for (const OptSpec& s : kOptions) {
    if (s.Short == c) return &s;
  }
  return nullptr;
}

// The name may be followed by "=value" and is not terminated at its end, hence the length. Both
// length and text must agree, so abbreviations are not accepted: "--dur" does not find "duration".
const OptSpec* FindLong(const char* name, size_t length) {
  for (const OptSpec& s : kOptions) {
    if (s.Long != nullptr && std::strlen(s.Long) == length && std::strncmp(s.Long, name, length) == 0) return &s;
  }
  return nullptr;
}

// Decimal number in [min, max], nothing else.
bool NumberParse(const std::string& text, uint64_t min, uint64_t max, uint64_t* out) {
  // Twenty digits are enough for the largest uint64_t, 18446744073709551615. Leading zeros count
  // towards the limit.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot overflow even when max is UINT64_MAX. For max 65535, v
    // = 6553 accepts a next digit of up to 5: 65535 passes and 65536 fails.
    if (v > max / 10 || (v == max / 10 && d > max % 10)) return false;
    v = v * 10 + d;
  }
  if (v < min) return false;
  *out = v;
  return true;
}

// Milliseconds with up to three decimals ("4", "1.5", "0.25") into
// microseconds, at most maxUs; nothing else.
bool MillisecondsParse(const std::string& text, uint64_t maxUs, uint64_t* outUs) {
  const size_t dot = text.find('.');
  // Without a dot, find gives npos and substr returns the whole text. The part before the dot may
  // not be empty, because NumberParse refuses that: "0.5" is valid, ".5" is not.
  const std::string whole = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  if (dot != std::string::npos && (fraction.empty() || fraction.size() > 3)) return false;
  // Padding on the right turns the decimals into microseconds: "1.5" has the fraction "5", which
  // becomes "500", so the result is 1 * 1000 + 500 = 1500 us. A missing fraction becomes "000".
  fraction.resize(3, '0');
  uint64_t ms = 0, us = 0;
  if (!NumberParse(whole, 0, maxUs / 1000u, &ms) || !NumberParse(fraction, 0, 999, &us)) return false;
  // The whole part was checked against the limit alone; at exactly that many milliseconds a
  // fraction can still go over it.
  if (ms * 1000u + us > maxUs) return false;
  *outUs = ms * 1000u + us;
  return true;
}

// "HOST:PORT", "[ADDR]:PORT", "[ADDR]" or a plain host (an IPv6 address
// without brackets holds more than one colon and carries no port) into the
// host and, when one is given, the port.
bool HostPortSplit(const std::string& text, std::string* host, uint16_t* port, bool* hasPort, std::string* error) {
  *hasPort = false;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // After the closing bracket the text must end or go on with a colon, so "[::1]5000" is
    // refused.
    if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
      *error = "invalid host '" + text + "' (expected [ADDRESS] or [ADDRESS]:PORT)";
      return false;
    }
    *host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      *hasPort = true;
      // Skips the bracket and the colon. "[::1]:" gives an empty port text, which NumberParse
      // refuses below, so a colon in this form always needs a port.
      portText = text.substr(close + 2);
    }
  } else if (const size_t colon = text.find(':'); colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    *host = text.substr(0, colon);
    *hasPort = true;
    portText = text.substr(colon + 1);
  } else {
    *host = text;
  }
  uint64_t n = 0;
  if (*hasPort && !NumberParse(portText, 1, 65535, &n)) {
    *error = "invalid port '" + portText + "' in host '" + text + "' (expected 1 to 65535)";
    return false;
  }
  // *port is left alone when the text names no port, so a value from -p or the default stays in
  // force.
  if (*hasPort) *port = static_cast<uint16_t>(n);
  // Catches an empty text as well as ":1793" and "[]:1793", where only the host part is missing.
  if (host->empty()) {
    *error = "no server host given in '" + text + "'";
    return false;
  }
  return true;
}

// [ADDR:]PORT; an IPv6 address in brackets ("[::1]:5000"). A bare number is
// the port; anything else is read as a host with its port.
bool FeedParse(const std::string& text, std::string* address, uint16_t* port) {
  uint64_t n = 0;
  // Without a colon or bracket the text can only be a port. *address is not touched then, so
  // "5000" keeps the loopback default from TapOptions, while a bare host name fails as a number.
  if (text.find_first_of(":[") == std::string::npos) {
    if (!NumberParse(text, 1, 65535, &n)) return false;
    *port = static_cast<uint16_t>(n);
    return true;
  }
  std::string host, error;
  bool hasPort = false;
  // The detailed reason from HostPortSplit is dropped, as Apply words its own message for the
  // option. A host without a port, such as "[::1]" or an unbracketed "::1", is refused here
  // because a feed has no default port.
  if (!HostPortSplit(text, &host, port, &hasPort, &error) || !hasPort) return false;
  *address = host;
  return true;
}

struct Parser {
  TapOptions* Out;
  std::string* Error;
  bool ModeSet = false;
  bool Positional[2] = {false, false};

  // Returns false so that a caller can set the message and leave in one statement, return
  // Fail(...).
  bool Fail(const std::string& message) {
    *Error = message;
    return false;
  }

  bool Mode(TapMode m) {
    // --capture together with --extcap-interface is the usual extcap call;
    // two different queries in one call are not.
    if (ModeSet && Out->Mode != m) return Fail("conflicting modes on the command line");
    Out->Mode = m;
    ModeSet = true;
    return true;
  }

  bool Number(const char* name, const std::string& v, uint64_t min, uint64_t max, uint64_t* n) {
    if (!NumberParse(v, min, max, n)) {
      return Fail(std::string("invalid ") + name + " '" + v + "' (expected " + std::to_string(min) + " to " +
                  std::to_string(max) + ")");
    }
    return true;
  }

  bool Apply(const OptSpec& s, const std::string& v) {
    uint64_t n = 0;
    switch (s.Id) {
      case Opt::Help: return Mode(TapMode::Help);
      case Opt::Version: return Mode(TapMode::Version);
      case Opt::Port:
        if (!Number("port", v, 1, 65535, &n)) return false;
        Out->Port = static_cast<uint16_t>(n);
        return true;
      case Opt::Ipv4: Out->Family = TapFamily::Ipv4; return true;
      case Opt::Ipv6: Out->Family = TapFamily::Ipv6; return true;
      case Opt::Protocol:
        if (!Number("protocol version", v, kVTQVersionMin, kVTQVersionMax, &n)) return false;
        Out->ProtocolVersion = static_cast<uint8_t>(n);
        Out->ProtocolForced = true;
        return true;
      case Opt::AuthInterval:
        if (!Number("authentication interval", v, 1, 86400, &n)) return false;
        Out->AuthInterval = static_cast<uint32_t>(n);
        return true;
      case Opt::Count:
        if (!Number("count", v, 1, UINT64_MAX, &n)) return false;
        Out->Count = n;
        return true;
      case Opt::Duration:
        if (!Number("duration", v, 1, 31u * 86400u, &n)) return false;
        Out->Duration = static_cast<uint32_t>(n);
        return true;
      case Opt::Gap:
        if (!MillisecondsParse(v, kTapTelegramGapMaxUs, &n)) {
          return Fail("invalid gap '" + v + "' (expected 0 to " + std::to_string(kTapTelegramGapMaxMs) + ")");
        }
        Out->GapSet = true;
        Out->GapUs = static_cast<uint32_t>(n);
        return true;
      case Opt::Write:
        if (v.empty()) return Fail("empty output file name");
        Out->Write = true;
        Out->Output = v;
        return true;
      case Opt::Quiet: Out->Quiet = true; return true;
      case Opt::Host: Out->Host = v; return true;
      case Opt::Config: Out->Config = v; return true;
      case Opt::ExtcapInterfaces: return Mode(TapMode::ExtcapInterfaces);
      case Opt::ExtcapDlts: return Mode(TapMode::ExtcapDlts);
      case Opt::ExtcapConfig: return Mode(TapMode::ExtcapConfig);
      case Opt::ExtcapInterface: Out->ExtcapInterface = v; return true;
      case Opt::Capture: return Mode(TapMode::ExtcapCapture);
      case Opt::Fifo: Out->Fifo = v; return true;
      case Opt::CaptureFilter: Out->CaptureFilter = v; return true;
      case Opt::Ignored: return true;
      default: return ApplyOutput(s, v);
    }
  }

  // The options of the output, the feed and the link to the server.
  bool ApplyOutput(const OptSpec& s, const std::string& v) {
    switch (s.Id) {
      case Opt::PcapOverIp:
        if (!FeedParse(v, &Out->FeedAddress, &Out->FeedPort)) {
          return Fail("invalid --pcap-over-ip '" + v + "' (expected [ADDR:]PORT)");
        }
        Out->Feed = true;
        return true;
      case Opt::Decode:
        // Empty (an extcap field left blank): RTAC serial, as without the option.
        if (!v.empty() && !TapDecodeNameValid(v)) return Fail("invalid dissector name '" + v + "'");
        Out->Decode = v;
        return true;
      case Opt::Framing:
        if (TapFramingParse(v, &Out->Framing) != ORBA_ST_OK) {
          return Fail("invalid framing '" + v + "' (expected modbus, iec101 or gap)");
        }
        return true;
      case Opt::Ring: return TapRingOptionParse(v, &Out->Ring, Error) == ORBA_ST_OK;
      case Opt::Reconnect: Out->Reconnect = true; return true;
      case Opt::Listen:
        if (!FeedParse(v, &Out->ListenAddress, &Out->ListenPort)) {
          return Fail("invalid --listen '" + v + "' (expected [ADDR:]PORT)");
        }
        Out->Listen = true;
        return true;
      case Opt::Tls: Out->Tls = true; return true;
      // Empty (an extcap field left blank): not given.
      case Opt::Cert: Out->CertFile = v; return true;
      case Opt::Key: Out->KeyFile = v; return true;
      case Opt::Ca: Out->CaFile = v; return true;
      case Opt::ServerName: Out->ServerName = v; return true;
      default: break;
    }
    return Fail("internal option error");
  }

  // Takes the next word that is not an option: the host first, then the configuration. A slot
  // already filled by --host or --config is passed over, so after "--host h" the first word is the
  // configuration. Positional marks a slot as used even when the word is empty; otherwise an empty
  // host would let the next word take its place and shift the configuration.
  bool Positional1(const std::string& arg) {
    if (Out->Host.empty() && !Positional[0]) {
      Positional[0] = true;
      Out->Host = arg;
      return true;
    }
    if (Out->Config.empty() && !Positional[1]) {
      Positional[1] = true;
      Out->Config = arg;
      return true;
    }
    return Fail("unexpected argument '" + arg + "'");
  }

  // A ring is a series of files named after -w FILE.
  bool RecordingCheck() {
    if (!TapRingActive(Out->Ring)) return true;
    // Standard output is one stream and cannot be divided into files, so "-" is refused along with
    // a missing -w.
    if (!Out->Write || Out->Output == "-") return Fail("-b needs -w FILE (a file, not standard output)");
    // files:N only says how many files to keep; without a duration or size limit nothing would
    // ever start a second one.
    if (!TapRingSplits(Out->Ring)) return Fail("-b files:N needs -b duration:SEC or -b filesize:KB");
    return true;
  }

  // With --listen the one argument is the configuration; no host is tapped.
  bool ListenCheck() {
    if (!Out->Listen) return true;
    if (Positional[0] && Out->Config.empty()) {
      Out->Config = Out->Host;
      Out->Host.clear();
      return true;
    }
    if (!Out->Host.empty()) return Fail("--listen takes no server host ('" + Out->Host + "'): the server dials in");
    return true;
  }

  // Files named without --tls would be trusted to protect nothing.
  bool TlsCheck() {
    const bool named = !Out->CertFile.empty() || !Out->KeyFile.empty() || !Out->CaFile.empty() ||
                       !Out->ServerName.empty();
    if (!Out->Tls) return !named || Fail("--cert, --key, --ca and --server-name need --tls");
    if (Out->CertFile.empty() || Out->KeyFile.empty() || Out->CaFile.empty()) {
      return Fail("--tls needs --cert FILE, --key FILE and --ca FILE");
    }
    return true;
  }

  bool Check() {
    // --extcap-interface with a capture filter and nothing else: Wireshark's filter check.
    if (!ModeSet && !Out->ExtcapInterface.empty() && !Out->CaptureFilter.empty()) Out->Mode = TapMode::ExtcapFilterCheck;
    switch (Out->Mode) {
      case TapMode::Help:
      case TapMode::Version:
      case TapMode::ExtcapInterfaces:
        return true;
      case TapMode::ExtcapDlts:
      case TapMode::ExtcapConfig:
      case TapMode::ExtcapFilterCheck:
        if (Out->ExtcapInterface != kTapExtcapInterface) {
          return Fail("unknown extcap interface '" + Out->ExtcapInterface + "'");
        }
        return true;
      case TapMode::ExtcapCapture:
        if (Out->ExtcapInterface != kTapExtcapInterface) {
          return Fail("unknown extcap interface '" + Out->ExtcapInterface + "'");
        }
        if (Out->Fifo.empty()) return Fail("--capture needs --fifo");
        if (!Out->CaptureFilter.empty()) return Fail(kTapCaptureFilterRefusal);
        break;
      case TapMode::Capture:
        break;
    }
    if (!RecordingCheck() || !ListenCheck() || !TlsCheck()) return false;
    if (!Out->Listen) {
      if (Out->Host.empty()) return Fail("no server host given");
      // A port in the host wins over -p: Wireshark's extcap passes its port
      // field as well, and a host typed as HOST:PORT means that port.
      bool hostHasPort = false;
      if (!HostPortSplit(std::string(Out->Host), &Out->Host, &Out->Port, &hostHasPort, Error)) return false;
    }
    if (Out->Config.empty()) return Fail("no configuration string given");
    // The configuration message (length field and text) holds 5 to 65,600 bytes.
    if (Out->Config.size() < 4) return Fail("configuration string '" + Out->Config + "' is too short");
    if (Out->Config.size() > 65597) return Fail("configuration string is too long");
    return true;
  }

  bool Run(int argc, const char* const* argv) {
    bool onlyPositional = false;
    for (int i = 1; i < argc; ++i) {
      // A null entry is read as an empty word, which then goes to Positional1 like any other.
      const std::string arg = argv[i] != nullptr ? argv[i] : "";
      // The size test makes a lone "-" a positional word and also guards the access to arg[1]
      // further down. After "--" everything is positional, even words that start with a dash.
      if (onlyPositional || arg.size() < 2 || arg[0] != '-') {
        if (!Positional1(arg)) return false;
        continue;
      }
      if (arg == "--") {
        onlyPositional = true;
        continue;
      }
      if (arg[1] == '-') {
        const char* name = arg.c_str() + 2;
        const char* eq = std::strchr(name, '=');
        const size_t nameLength = eq != nullptr ? static_cast<size_t>(eq - name) : std::strlen(name);
        // Handled before the table, since it must pass both with and without "=X". A row that
        // takes a value would swallow the next argument, and one that takes none would refuse the
        // "=X".
        if (nameLength == std::strlen(kExtcapVersion) && std::strncmp(name, kExtcapVersion, nameLength) == 0) {
          continue;
        }
        const OptSpec* s = FindLong(name, nameLength);
        if (s == nullptr) return Fail("unknown option '--" + std::string(name, nameLength) + "'");
        std::string value;
        if (s->TakesValue) {
          if (eq != nullptr) {
            // Everything after the first equals sign is the value, so it may hold more of them, as
            // in --config=pcap:eth0:bpf="...". An empty value, as in "--decode=", is passed on and
            // left to Apply to judge.
            value = eq + 1;
          } else if (i + 1 < argc && argv[i + 1] != nullptr) {
            // The next argument is taken whatever it looks like, so a value may start with a dash.
            // The increment keeps the loop from reading it again as an option.
            value = argv[++i];
          } else {
            return Fail("option '--" + std::string(s->Long) + "' needs a value");
          }
        } else if (eq != nullptr) {
          return Fail("option '--" + std::string(s->Long) + "' takes no value");
        }
        if (!Apply(*s, value)) return false;
        continue;
      }
      // A cluster of short options; one that takes a value ends it.
      for (size_t k = 1; k < arg.size(); ++k) {
        const OptSpec* s = FindShort(arg[k]);
        if (s == nullptr) return Fail(std::string("unknown option '-") + arg[k] + "'");
        std::string value;
        if (s->TakesValue) {
          if (k + 1 < arg.size()) {
            value = arg.substr(k + 1);
          } else if (i + 1 < argc && argv[i + 1] != nullptr) {
            value = argv[++i];
          } else {
            return Fail(std::string("option '-") + s->Short + "' needs a value");
          }
          if (!Apply(*s, value)) return false;
          break;
        }
        if (!Apply(*s, value)) return false;
      }
    }
    return Check();
  }
};

}  // namespace

// The null checks come first, as a bad call has no place for a message. *out is reset to the
// defaults before parsing, so a TapOptions may be used again. After ORBA_ST_SYNTAX it holds
// whatever was stored before the failure and should not be used.
StatusCode TapOptionsParse(int argc, const char* const* argv, TapOptions* out, std::string* error) {
  if (out == nullptr || error == nullptr || argv == nullptr) return ORBA_ST_BAD_PARAMETER;
  *out = TapOptions{};
  error->clear();
  Parser p{out, error};
  return p.Run(argc, argv) ? ORBA_ST_OK : ORBA_ST_SYNTAX;
}

const char* TapUsageText() {
  return "Usage: tarmo-tap [-46q] [-p port] [-P version] [-a seconds] [-c count]\n"
         "                 [-t seconds] [--gap ms] [--framing name] [--decode name]\n"
         "                 [--pcap-over-ip [addr:]port] [-w file [-b key:value]...]\n"
         "                 [--reconnect] [--tls --cert file --key file --ca file\n"
         "                 [--server-name name]] host[:port] config\n"
         "       tarmo-tap --listen [addr:]port [options] config\n"
         "       tarmo-tap --extcap-interfaces | --extcap-dlts | --extcap-config\n"
         "                 [--extcap-interface tarmo-tap]\n"
         "       tarmo-tap --capture --extcap-interface tarmo-tap --fifo path\n"
         "                 --host host [--port port] --config config\n"
         "\n"
         "Connects to a TARMOServer (or, with --listen, waits for one that dials in),\n"
         "asks it to tap the medium named by config and prints or records what the\n"
         "server streams. The server is authenticated right after it accepts the\n"
         "configuration and then periodically.\n"
         "\n"
         "Options:\n"
         "  -p, --port PORT          TCP port of the server (default 1793); a port in\n"
         "                           the host (HOST:PORT, [ADDRESS]:PORT) wins\n"
         "  -4, -6                   connect over IPv4 only / IPv6 only\n"
         "  -P, --protocol VERSION   VTQ protocol version, 2 to 5, without fall back\n"
         "                           (default: 5, microsecond stamps; 4 when the\n"
         "                           server does not speak 5)\n"
         "  -a, --auth-interval SEC  seconds between authentication challenges\n"
         "                           (default 30)\n"
         "  -c, --count COUNT        stop after COUNT packets (text lines)\n"
         "  -t, --duration SEC       stop after SEC seconds\n"
         "      --gap MS             silence that ends a serial telegram, e.g. 4 or 1.5\n"
         "                           (default: 3.5 character times, at least 2 ms;\n"
         "                           0: the server's frames as they come)\n"
         "  -w, --write FILE         write pcapng to FILE ('-' for standard output,\n"
         "                           e.g. tarmo-tap -w - host config | wireshark -k -i -)\n"
         "      --framing NAME       also end serial telegrams where the protocol's\n"
         "                           frames end: modbus (CRC), iec101 (frame formats,\n"
         "                           1-octet link address) or gap (default: silence only)\n"
         "      --decode DISSECTOR   write serial telegrams as Exported PDU naming\n"
         "                           Wireshark's dissector, e.g. --decode mbrtu\n"
         "      --pcap-over-ip [ADDR:]PORT\n"
         "                           serve the capture as a pcap stream over TCP\n"
         "                           (tshark -i TCP@ADDR:PORT); ADDR defaults to\n"
         "                           127.0.0.1\n"
         "  -q, --quiet              no progress line and no summary\n"
         "  -b, --ring-buffer KEY:N  with -w FILE, a series of files\n"
         "                           FILE_NNNNN_YYYYmmddHHMMSS.EXT: duration:SEC and\n"
         "                           filesize:KB start the next file, files:N keeps\n"
         "                           the newest N (several -b combine)\n"
         "      --reconnect          connect again when the connection is lost or\n"
         "                           refused (1 s, doubling to 30 s) and go on\n"
         "                           writing the same output\n"
         "      --listen [ADDR:]PORT wait for a server that dials in (TARMOServer\n"
         "                           --connect) instead of connecting, then run the\n"
         "                           session as usual; with --reconnect, wait again\n"
         "                           after it hangs up. ADDR defaults to 127.0.0.1:\n"
         "                           name the address sites reach (0.0.0.0, [::]);\n"
         "                           without --tls whoever dials in is recorded\n"
         "      --tls                TLS with certificates both ways: shows --cert,\n"
         "                           checks the server's against --ca\n"
         "      --cert FILE          own certificate (PEM, chain allowed)\n"
         "      --key FILE           its private key (PEM)\n"
         "      --ca FILE            the CA bundle the server's certificate must\n"
         "                           chain to\n"
         "      --server-name NAME   the name the server's certificate must carry\n"
         "                           (default: the host, DNS name or IP address; with\n"
         "                           --listen: its common name, unchecked if not given)\n"
         "      --host HOST          the server (instead of the first argument)\n"
         "      --config CONFIG      the configuration (instead of the second argument)\n"
         "  -h, --help               show this help and exit\n"
         "      --version            show the version and exit\n"
         "\n"
         "Serial lines (srl:, dblsrl:) are written as telegrams: the bytes of a line\n"
         "up to a silence longer than the gap, one packet each. Decode them in\n"
         "Wireshark with Decode As, e.g. tshark -d rtacser.data,iec60870_101 or\n"
         "tshark -d rtacser.data,mbrtu, or name the dissector with --decode.\n"
         "\n"
         "Without -w, one line per packet goes to standard output: time (UTC, to the\n"
         "microsecond with version 5), channel, and for a telegram its length, the\n"
         "gap before it and its bytes in hex; for other frames kind, length and the\n"
         "first bytes in hex.\n"
         "\n"
         "Configuration strings (as the server lists them at start-up):\n"
         "  srl:PORT,BAUD,8N1              one serial line, e.g. srl:ttyS0,9600,8e1\n"
         "  dblsrl:PORT,BAUD,8N1;PORT,...  two serial lines, both directions of a link\n"
         "  pcap:IFACE[:bpf=\"FILTER\"]      an Ethernet interface through libpcap\n"
         "  sockraw:ADAPTER                the IPv4 traffic of one local address\n"
         "\n"
         "Wireshark extcap: installed, tarmo-tap is linked into Wireshark's extcap\n"
         "folder; else link it into ~/.local/lib/wireshark/extcap/ (Wireshark 4.2\n"
         "and later; ~/.config/wireshark/extcap/ for 4.0) and choose the\n"
         "interface \"TARMOServer remote tap\".\n"
         "\n"
         "Exit status: 0 done, 1 usage or local error, 2 connection refused, lost or\n"
         "broken, or the server's certificate not accepted, 3 configuration refused by\n"
         "the server (a NACK, or closed without an answer), 4 the server failed\n"
         "authentication.\n";
}
