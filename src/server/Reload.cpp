// Reload.cpp -- what a reload request (SIGHUP) reads again without ending a connection.
#include "server/Server.h"

#include "platform/Log.h"
#include "server/Rights.h"
#include "server/TlsAccess.h"

namespace {

constexpr const char* kLogModule = "TARMOServer";

}  // namespace

// Each part keeps what it has in force when its files fail to load.
void TARMOServerReload() {
  ORBA_LOG(ORBA_LOG_INFO, "%s: Reload requested", "TARMOServerReload()");
  TARMORightsReload();
  // Renewed certificates: new connections get them, the ones served keep theirs.
  static_cast<void>(TARMOServerTlsReload());
}
