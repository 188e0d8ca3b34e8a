// TARMOServer-cli.cpp -- program entry: command line, then the server.
#include "platform/ORBALog.h"
#include "server/TARMOServer-cli.h"

constexpr const char* kLogModule = "TARMOServer-cli";

int main(int argc, char** argv) {
  uint16_t port = kTARMOServerDefaultPort;
  if (TARMOServerCliParse(argc, argv, &port) != ORBA_ST_OK) {
    return kTARMOServerCliExitUsage;
  }
  ORBA_LOG(ORBA_LOG_INFO, "TCP port %u selected; the listener is not built yet", port);
  return 1;
}
