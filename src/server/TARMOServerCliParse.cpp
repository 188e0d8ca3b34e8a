// TARMOServerCliParse.cpp -- parse of the command line; kept out of main so tests can call it.
#include <cstdio>
#include <cstring>

#include "platform/ORBALog.h"
#include "platform/ORBAOs.h"
#include "server/TARMOServer-cli.h"

// Turns option and value pairs into one port number: the loop starts from the default and a
// repeated --portno keeps its last value, while a bad pair prints the usage, logs the reason and
// returns before the caller's port is written.
constexpr const char* kLogModule = "TARMOServer-cli";

namespace {

constexpr const char* kPortOption = "--portno";
constexpr uint32_t kPortMax = 65535;

void UsageWrite(const char* argv0) {
  const char* program = ORBAOsStringFilenameDeliver(argv0);
  std::fputs("\nTARMOServer - Veltris:Remote I/O Server\n\n", stdout);
  std::printf("Usage: %s [--portno <TCP port no.>]\n", program);
  std::fputs("\n", stdout);
}

}  // namespace

StatusCode TARMOServerCliParse(int argc, const char* const* argv, uint16_t* port) {
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  uint16_t value = kTARMOServerDefaultPort;

  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], kPortOption) != 0) {
      UsageWrite(argv0);
      ORBA_LOG(ORBA_LOG_ERROR, "Unknown argument \"%s\"", argv[i]);
      return ORBA_ST_SYNTAX;
    }
    // With "--portno 1800 --portno" the second option sits at i = 3 and argc is 4, so no value
    // follows it.
    if (i + 1 >= argc) {
      UsageWrite(argv0);
      ORBA_LOG_TEXT(ORBA_LOG_ERROR, "Parameter missing");
      return ORBA_ST_SYNTAX;
    }
    const char* cursor = argv[i + 1];
    int32_t number = 0;
    // The rest of the argument after the digits is ignored.
    const StatusCode st = ORBAOsStringLongConv(&number, &cursor, 10);
    // The unsigned cast covers both ends of the range: -1 becomes 4294967295 and is refused like
    // 65536, while 0 and 65535 pass.
    if (st != ORBA_ST_OK || static_cast<uint32_t>(number) > kPortMax) {
      UsageWrite(argv0);
      ORBA_LOG(ORBA_LOG_ERROR, "TARMOServer port no. \"%s\" is malformed", argv[i + 1]);
      return ORBA_ST_INVALID;
    }
    value = static_cast<uint16_t>(number);
  }

  if (port != nullptr) {
    *port = value;
  }
  return ORBA_ST_OK;
}
