// Main.cpp -- program entry: command line, then the server until a stop request or its end; reload requests on the way.
#include <cstdio>
#include <cstdlib>

#include "platform/Log.h"
#include "platform/PlatformInit.h"
#include "platform/Threads.h"
#include "platform/sys/SysSystem.h"
#include "server/CommandLine.h"
#include "server/Rights.h"
#include "server/Server.h"
#include "server/TlsAccess.h"

constexpr const char* kLogModule = "TARMOServer-cli";

namespace {

constexpr uint32_t kStopCheckMs = 200;
constexpr uint32_t kStopGraceMs = 1500;  // for the connections to give their lines back

// Leaves at once: client threads that did not end in time must not meet the
// program's own clean-up.
[[noreturn]] void ProcessEnd(int code) {
  (void)std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

// All serving happens on the server and client threads. A stop request ends
// the connections, whose sources give their lines back, and then the process
// (0); a server that could not start or stopped listening ends it with 1.
int main(int argc, char** argv) {
  ORBAOsWin32BrokenPipeIgnore();
  if (const int err = SysSystemStopCatch(); err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_WARNING, "main()", err, "SysSystemStopCatch()");
  }
  if (const int err = SysSystemReloadCatch(); err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_WARNING, "main()", err, "SysSystemReloadCatch()");
  }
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
  const bool dialsTls = TARMOServerCliDialsTls(&options);
  if (options.TlsPort != 0 || dialsTls) {
    // Bad files end the start before anything listens.
    const TARMOServerTlsFiles files{options.TlsCert, options.TlsKey, options.TlsCa, options.TlsCrl,
                                    options.TlsPort != 0, dialsTls};
    if (TARMOServerTlsSet(&files) != ORBA_ST_OK) ProcessEnd(1);
  }
  TARMOServerListenersSet(options.NoPlain == 0, options.TlsPort);
  // A bad rights file ends the start before anything listens.
  if (options.Rights != nullptr && TARMORightsLoad(options.Rights) != ORBA_ST_OK) ProcessEnd(1);
  if (TARMODialOutSet(options.Connect, options.ConnectCount) != ORBA_ST_OK) {
    return kTARMOServerCliExitUsage;
  }
  if (TARMOServerStart(options.Port, familyFlags) != ORBA_ST_OK) ProcessEnd(1);
  int code = 0;
  for (;;) {
    const SysSystemRequest request = SysSystemRequestWait(kStopCheckMs);
    if (request == SysSystemRequest::Stop) {
      ORBA_LOG(ORBA_LOG_INFO, "%s: Stop requested; ending the connections", "main()");
      break;
    }
    if (request == SysSystemRequest::Reload) TARMOServerReload();
    if (TARMOServerEnded()) {
      code = 1;
      break;
    }
  }
  // Also when the listener failed: the lines of the connections still served
  // get their settings back before the process goes.
  if (!TARMOServerStop(kStopGraceMs)) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: Connections still open after %u ms; ending all the same", "main()", kStopGraceMs);
  }
  ProcessEnd(code);
}
