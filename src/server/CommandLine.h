// CommandLine.h -- the command line of the program: its options and their checks.
#pragma once

#include <cstdint>

#include "platform/Status.h"
#include "platform/comm/IpPrefix.h"
#include "server/DialOut.h"

constexpr uint16_t kTARMOServerDefaultPort = 1793;

// What the command line asks for: serve, or print a text and end.
enum class TARMOServerCliAction : uint8_t { Serve, Help, Version };

struct TARMOServerCliOptions {
  TARMOServerCliAction Action;
  uint16_t Port;
  uint8_t ListenGiven;         // bind to Listen instead of every address
  ORBAOsCommIpPrefixAddr Listen;
  ORBAOsCommIpPrefixList Allow;  // analysers accepted only from these; empty: from any address
  // The TLS listener: its port (0: none) and files (arguments of the command
  // line; null when not given; also those of tls: --connect targets);
  // NoPlain: no plain listener.
  uint16_t TlsPort;
  const char* TlsCert;
  const char* TlsKey;
  const char* TlsCa;
  const char* TlsCrl;
  uint8_t NoPlain;
  const char* Rights;            // the rights file (an argument's text); null: every analyser taps every medium
  uint32_t ConnectCount;         // collectors the server dials itself
  TARMODialTarget Connect[kTARMODialTargetsMax];
};

// Reads the arguments after argv[0]. On success fills *options and returns 0;
// for --help and --version the text is already on standard output and the
// program ends with 0. On a bad command line writes the usage text to standard
// output, logs the reason at level ERROR and returns a failure, leaving
// *options untouched; the program then exits with 2.
[[nodiscard]] StatusCode TARMOServerCliParse(int argc, const char* const* argv, TARMOServerCliOptions* options);
// Whether a --connect target dials with TLS (the TLS files are then needed
// without --tls-port as well).
[[nodiscard]] bool TARMOServerCliDialsTls(const TARMOServerCliOptions* options);

constexpr int kTARMOServerCliExitUsage = 2;
