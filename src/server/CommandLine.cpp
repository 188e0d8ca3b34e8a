// CommandLine.cpp -- parse of the command line; kept out of main so tests can call it.
#include <cstdio>
#include <cstring>

#include "platform/Log.h"
#include "platform/PlatformInit.h"
#include "platform/TextUtil.h"
#include "server/CommandLine.h"
#include "server/Server.h"

constexpr const char* kLogModule = "TARMOServer-cli";

namespace {

constexpr const char* kPortOption = "--portno";
constexpr const char* kListenOption = "--listen";
constexpr const char* kAllowOption = "--allow";
constexpr const char* kRightsOption = "--rights";
constexpr const char* kConnectOption = "--connect";
constexpr const char* kHelpOption = "--help";
constexpr const char* kVersionOption = "--version";
constexpr const char* kTlsPortOption = "--tls-port";
constexpr const char* kNoPlainOption = "--no-plain";  // the one option without a value

// The TLS listener's files, by option.
struct TlsFileOption {
  const char* Name;
  const char* TARMOServerCliOptions::*Field;
};
constexpr TlsFileOption kTlsFileOptions[] = {
    {"--tls-cert", &TARMOServerCliOptions::TlsCert},
    {"--tls-key", &TARMOServerCliOptions::TlsKey},
    {"--tls-ca", &TARMOServerCliOptions::TlsCa},
    {"--tls-crl", &TARMOServerCliOptions::TlsCrl},
};
constexpr uint32_t kPortMax = 65535;

// What --help adds after the usage text.
constexpr const char kOptionsText[] =
    "Options:\n"
    "  --portno <TCP port no.>         TCP port to listen on (default 1793)\n"
    "  --listen <address>              listen on this one local IPv4 or IPv6 address\n"
    "                                  (default: every address, IPv4 and IPv6)\n"
    "  --allow <prefix>[,<prefix>...]  accept analysers only from these addresses, in\n"
    "                                  CIDR notation: 192.0.2.0/24, 2001:db8::/32, ::1/128\n"
    "                                  (a bare address is one host; given more than once,\n"
    "                                  the lists add up; default: any address)\n"
    "  --tls-port <TCP port no.>       also listen on this port for analysers speaking TLS;\n"
    "                                  they must show a client certificate of --tls-ca\n"
    "  --tls-cert <file>               the server's certificate, PEM (its chain may follow);\n"
    "                                  for tls: --connect also for client authentication\n"
    "  --tls-key <file>                the private key of that certificate, PEM\n"
    "  --tls-ca <file>                 the CA certificates the analysers' and collectors'\n"
    "                                  ones must chain to\n"
    "  --tls-crl <file>                revocation list checked for the peers' certificates\n"
    "  --no-plain                      no plain listener: analysers over TLS only\n"
    "  --rights <file>                 who may tap what: one rule a line,\n"
    "                                  IDENTITY PATTERN[, PATTERN...] [keep]; analysers\n"
    "                                  no rule names are refused (re-read on SIGHUP)\n"
    "  --connect [tls:]<host>:<port>   dial this collector and serve it like an analyser\n"
    "                                  that connected, again and again (an IPv6 address\n"
    "                                  as [2001:db8::7]:1793; given more than once, each\n"
    "                                  is dialled); tls: inside TLS with --tls-cert and\n"
    "                                  --tls-key, the collector's certificate checked\n"
    "                                  against --tls-ca and the host dialled\n"
    "  --help                          print this text and end\n"
    "  --version                       print the release and end\n"
    "\n";

void UsageWrite(const char* argv0) {
  const char* program = ORBAOsStringFilenameDeliver(argv0);
  std::fputs("\nTARMOServer - Veltris:Remote I/O Server\n\n", stdout);
  std::printf("Usage: %s [--portno <TCP port no.>]\n", program);
  std::fputs("\n", stdout);
}

void VersionWrite() {
  ORBAOsRunOnceDo();  // fills the platform's release text
  std::printf("TARMOServer - Release %s\n", kTARMOServerRelease);
  std::printf("ORBA Release %s\n", ORBAStrBufCStr(&ORBAOsReleaseText));
}

bool PortParse(const char* text, uint16_t* port) {
  const char* cursor = text;
  int32_t number = 0;
  // The rest of the argument after the digits is ignored.
  const StatusCode st = ORBAOsStringLongConv(&number, &cursor, 10);
  if (st != ORBA_ST_OK || static_cast<uint32_t>(number) > kPortMax) return false;
  *port = static_cast<uint16_t>(number);
  return true;
}

// Logs why an --allow value was refused, naming the element at fault and,
// when the value has more than one, the whole value.
void AllowRefusalLog(StatusCode st, const char* value, const char* bad, size_t badLen) {
  if (st == ORBA_ST_NO_SPACE) {
    // The whole value may be longer than a log line: the element names the place.
    ORBA_LOG(ORBA_LOG_ERROR, "TARMOServer allowed prefix \"%.*s\" is one more than the %u allowed",
             static_cast<int>(badLen), bad, kORBAOsCommIpPrefixListMax);
  } else if (badLen == std::strlen(value)) {
    ORBA_LOG(ORBA_LOG_ERROR, "TARMOServer allowed prefix \"%s\" is malformed", value);
  } else {
    ORBA_LOG(ORBA_LOG_ERROR, "TARMOServer allowed prefix \"%.*s\" in \"%s\" is malformed", static_cast<int>(badLen),
             bad, value);
  }
}

const TlsFileOption* TlsFileOptionFind(const char* option) {
  for (const TlsFileOption& o : kTlsFileOptions) {
    if (std::strcmp(option, o.Name) == 0) return &o;
  }
  return nullptr;
}

// What a tls: --connect target needs, in the order they are named.
struct TlsDialNeed {
  const char* TARMOServerCliOptions::*Field;
  const char* Missing;
};
constexpr TlsDialNeed kTlsDialNeeds[] = {
    {&TARMOServerCliOptions::TlsCert, "a tls: --connect target needs --tls-cert (the site's certificate)"},
    {&TARMOServerCliOptions::TlsKey, "a tls: --connect target needs --tls-key (the key of --tls-cert)"},
    {&TARMOServerCliOptions::TlsCa, "a tls: --connect target needs --tls-ca (the CA of the collectors' certificates)"},
};

// What the TLS options need of one another; null when they agree.
const char* TlsOptionsMismatch(const TARMOServerCliOptions& o) {
  const bool anyFile = o.TlsCert != nullptr || o.TlsKey != nullptr || o.TlsCa != nullptr || o.TlsCrl != nullptr;
  const bool dials = TARMOServerCliDialsTls(&o);
  if (o.TlsPort == 0) {
    if (o.NoPlain) return "--no-plain needs --tls-port";
    if (!dials) return anyFile ? "--tls-cert, --tls-key, --tls-ca and --tls-crl need --tls-port" : nullptr;
  } else {
    if (o.TlsCert == nullptr || o.TlsKey == nullptr) return "--tls-port needs --tls-cert and --tls-key";
    if (o.TlsCa == nullptr) return "--tls-port needs --tls-ca (the CA of the analysers' certificates)";
    if (!o.NoPlain && o.TlsPort == o.Port) return "--tls-port must differ from the plain port";
  }
  for (const TlsDialNeed& n : kTlsDialNeeds) {
    if (dials && o.*(n.Field) == nullptr) return n.Missing;
  }
  return nullptr;
}

// One more --connect target; false, logged, when it is malformed or too many.
bool ConnectAdd(TARMOServerCliOptions* parsed, const char* value) {
  if (parsed->ConnectCount >= kTARMODialTargetsMax) {
    ORBA_LOG(ORBA_LOG_ERROR, "TARMOServer connect target \"%s\" is one more than the %u allowed", value,
             kTARMODialTargetsMax);
    return false;
  }
  if (TARMODialTargetParse(value, &parsed->Connect[parsed->ConnectCount]) != ORBA_ST_OK) {
    ORBA_LOG(ORBA_LOG_ERROR, "TARMOServer connect target \"%s\" is malformed", value);
    return false;
  }
  ++parsed->ConnectCount;
  return true;
}

}  // namespace

bool TARMOServerCliDialsTls(const TARMOServerCliOptions* options) {
  for (uint32_t i = 0; i < options->ConnectCount; ++i) {
    if (options->Connect[i].Tls) return true;
  }
  return false;
}

namespace {

// The options with a value: each stores it, or writes the usage and logs why
// it is malformed and returns the status of the refusal.
using ValueApply = StatusCode (*)(TARMOServerCliOptions* parsed, const char* value, const char* argv0);

StatusCode Malformed(const char* argv0, const char* what, const char* value) {
  UsageWrite(argv0);
  ORBA_LOG(ORBA_LOG_ERROR, "TARMOServer %s \"%s\" is malformed", what, value);
  return ORBA_ST_INVALID;
}

StatusCode PortApply(TARMOServerCliOptions* parsed, const char* value, const char* argv0) {
  return PortParse(value, &parsed->Port) ? ORBA_ST_OK : Malformed(argv0, "port no.", value);
}

StatusCode TlsPortApply(TARMOServerCliOptions* parsed, const char* value, const char* argv0) {
  const bool good = PortParse(value, &parsed->TlsPort) && parsed->TlsPort != 0;
  return good ? ORBA_ST_OK : Malformed(argv0, "TLS port no.", value);
}

StatusCode RightsApply(TARMOServerCliOptions* parsed, const char* value, const char*) {
  parsed->Rights = value;  // read by the start, which names the file and the line at fault
  return ORBA_ST_OK;
}

StatusCode ListenApply(TARMOServerCliOptions* parsed, const char* value, const char* argv0) {
  if (ORBAOsCommIpPrefixAddrParse(&parsed->Listen, value, std::strlen(value)) != ORBA_ST_OK) {
    return Malformed(argv0, "listen address", value);
  }
  parsed->ListenGiven = 1;
  return ORBA_ST_OK;
}

StatusCode ConnectApply(TARMOServerCliOptions* parsed, const char* value, const char* argv0) {
  if (ConnectAdd(parsed, value)) return ORBA_ST_OK;
  UsageWrite(argv0);
  return ORBA_ST_INVALID;
}

StatusCode AllowApply(TARMOServerCliOptions* parsed, const char* value, const char* argv0) {
  const char* bad = nullptr;
  size_t badLen = 0;
  const StatusCode st = ORBAOsCommIpPrefixListAdd(&parsed->Allow, value, &bad, &badLen);
  if (st == ORBA_ST_OK) return st;
  UsageWrite(argv0);
  AllowRefusalLog(st, value, bad, badLen);
  return ORBA_ST_INVALID;
}

struct ValueOption {
  const char* Name;
  ValueApply Apply;
};
constexpr ValueOption kValueOptions[] = {
    {kPortOption, PortApply},       {kListenOption, ListenApply},   {kAllowOption, AllowApply},
    {kRightsOption, RightsApply},   {kConnectOption, ConnectApply}, {kTlsPortOption, TlsPortApply},
};

// One option with its value at argv[i + 1]; the TLS files are stored as given.
StatusCode ValueOptionApply(TARMOServerCliOptions* parsed, int argc, const char* const* argv, int i) {
  const char* option = argv[i];
  const TlsFileOption* file = TlsFileOptionFind(option);
  const ValueOption* known = nullptr;
  for (const ValueOption& o : kValueOptions) {
    if (std::strcmp(option, o.Name) == 0) known = &o;
  }
  if (known == nullptr && file == nullptr) {
    UsageWrite(argv[0]);
    ORBA_LOG(ORBA_LOG_ERROR, "Unknown argument \"%s\"", option);
    return ORBA_ST_SYNTAX;
  }
  if (i + 1 >= argc) {
    UsageWrite(argv[0]);
    ORBA_LOG_TEXT(ORBA_LOG_ERROR, "Parameter missing");
    return ORBA_ST_SYNTAX;
  }
  if (file != nullptr) {
    parsed->*(file->Field) = argv[i + 1];
    return ORBA_ST_OK;
  }
  return known->Apply(parsed, argv[i + 1], argv[0]);
}

}  // namespace

StatusCode TARMOServerCliParse(int argc, const char* const* argv, TARMOServerCliOptions* options) {
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  // Copied out only when the whole line is good.
  TARMOServerCliOptions parsed{};
  parsed.Action = TARMOServerCliAction::Serve;
  parsed.Port = kTARMOServerDefaultPort;

  for (int i = 1; i < argc; i += 2) {
    const char* option = argv[i];
    // These two end the scan: what follows them is not looked at.
    if (std::strcmp(option, kHelpOption) == 0) {
      UsageWrite(argv0);
      std::fputs(kOptionsText, stdout);
      parsed.Action = TARMOServerCliAction::Help;
      break;
    }
    if (std::strcmp(option, kVersionOption) == 0) {
      VersionWrite();
      parsed.Action = TARMOServerCliAction::Version;
      break;
    }
    if (std::strcmp(option, kNoPlainOption) == 0) {
      parsed.NoPlain = 1;
      --i;  // no value follows
      continue;
    }
    if (const StatusCode st = ValueOptionApply(&parsed, argc, argv, i); st != ORBA_ST_OK) return st;
  }

  if (parsed.Action == TARMOServerCliAction::Serve) {
    if (const char* mismatch = TlsOptionsMismatch(parsed); mismatch != nullptr) {
      UsageWrite(argv0);
      ORBA_LOG(ORBA_LOG_ERROR, "%s", mismatch);
      return ORBA_ST_SYNTAX;
    }
  }
  if (options != nullptr) {
    *options = parsed;
  }
  return ORBA_ST_OK;
}
