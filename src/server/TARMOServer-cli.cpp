// TARMOServer-cli.cpp -- program entry: command line, then the server.
#include "platform/ORBAOsWin32.h"
#include "server/TARMOServer-cli.h"
#include "server/TARMOServer.h"

constexpr const char* kLogModule = "TARMOServer-cli";

// All serving happens on the server and client threads; the process ends only
// when it is terminated from outside.
int main(int argc, char** argv) {
  ORBAOsWin32BrokenPipeIgnore();
  uint16_t port = kTARMOServerDefaultPort;
  if (TARMOServerCliParse(argc, argv, &port) != ORBA_ST_OK) {
    return kTARMOServerCliExitUsage;
  }
  (void)TARMOServerStart(port, 0);
  for (;;) ORBAOsWin32Sleep(1000);
}
