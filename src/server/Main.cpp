// Main.cpp -- program entry: command line, then the server.
#include "platform/PlatformInit.h"
#include "platform/Threads.h"
#include "server/CommandLine.h"
#include "server/Server.h"

constexpr const char* kLogModule = "TARMOServer-cli";

// All serving happens on the server and client threads; the process ends only
// when it is terminated from outside.
int main(int argc, char** argv) {
  ORBAOsWin32BrokenPipeIgnore();
  TARMOServerCliOptions options{};
  if (TARMOServerCliParse(argc, argv, &options) != ORBA_ST_OK) {
    return kTARMOServerCliExitUsage;
  }
  if (options.Action != TARMOServerCliAction::Serve) {
    return 0;
  }
  uint32_t familyFlags = 0;  // dual stack
  if (options.ListenGiven) {
    TARMOServerListenAddrSet(&options.Listen);
    // One IPv4 address is listened on by an IPv4 socket; the IPv6 form would
    // name the listener TCP:[::ffff:a.b.c.d] in its messages.
    if (options.Listen.Family == kORBAOsCommIpPrefixFamilyV4) familyFlags = kTARMOFamilyIpv4Only;
  }
  TARMOServerAllowSet(&options.Allow);
  (void)TARMOServerStart(options.Port, familyFlags);
  for (;;) ORBAOsWin32Sleep(1000);
}
