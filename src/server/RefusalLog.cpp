// RefusalLog.cpp -- per-peer counting of refused connections, so a busy peer cannot flood the log.
#include "server/RefusalLog.h"

uint32_t TARMORefusalCount(TARMORefusalLog* log, const ORBAOsCommIpPrefixAddr* addr, uint32_t nowTenths) {
  TARMORefusalPeer* known = nullptr;
  TARMORefusalPeer* place = nullptr;  // a free entry, else the one reported longest ago
  for (TARMORefusalPeer& p : log->Peer) {
    if (p.Used && ORBAOsCommIpPrefixAddrEqual(&p.Addr, addr)) {
      known = &p;
      break;
    }
    if (place == nullptr || (place->Used &&
                             (!p.Used || nowTenths - p.ReportTenths > nowTenths - place->ReportTenths))) {
      place = &p;
    }
  }
  if (known == nullptr) {
    *place = TARMORefusalPeer{1, *addr, nowTenths, 0};
    return 1;
  }
  ++known->Unreported;
  if (nowTenths - known->ReportTenths < kTARMORefusalReportTenths) return 0;
  const uint32_t count = known->Unreported;
  known->Unreported = 0;
  known->ReportTenths = nowTenths;
  return count;
}
