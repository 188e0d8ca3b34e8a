// RefusalLog.cpp -- per-peer counting of refused connections and an overall line budget, so neither one busy peer nor many can flood the log.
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

namespace {

// A window that has ended gives way to one that begins now; what it held back is returned.
uint32_t BudgetRoll(TARMOLineBudget* b, uint32_t nowTenths) {
  if (b->Started && nowTenths - b->WindowTenths < kTARMOLineBudgetTenths) return 0;
  const uint32_t held = b->HeldBack;
  *b = TARMOLineBudget{1, nowTenths, 0, 0};
  return held;
}

}  // namespace

bool TARMOLineBudgetTake(TARMOLineBudget* budget, uint32_t nowTenths, uint32_t* heldBack) {
  *heldBack = BudgetRoll(budget, nowTenths);
  if (budget->Lines < kTARMOLineBudgetLines) {
    ++budget->Lines;
    return true;
  }
  ++budget->HeldBack;
  return false;
}

uint32_t TARMOLineBudgetFlush(TARMOLineBudget* budget, uint32_t nowTenths) {
  if (!budget->Started || budget->HeldBack == 0) return 0;
  return BudgetRoll(budget, nowTenths);
}
