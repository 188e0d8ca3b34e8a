// RefusalLog.h -- how often refused connections are reported: once per peer and 10 s, with a count, and a few lines per 10 s overall.
#pragma once

#include <cstdint>

#include "platform/comm/IpPrefix.h"

// A peer refused again within this time is counted, not reported.
constexpr uint32_t kTARMORefusalReportTenths = 100;
// Peers remembered at once; a new one takes the place of the one reported longest ago.
constexpr uint32_t kTARMORefusalPeers = 16;

struct TARMORefusalPeer {
  uint8_t Used;
  ORBAOsCommIpPrefixAddr Addr;
  uint32_t ReportTenths;  // tenths time of its last report
  uint32_t Unreported;    // refusals since then
};

// Zero-initialised: no peer known.
struct TARMORefusalLog {
  TARMORefusalPeer Peer[kTARMORefusalPeers];
};

// Counts one refused connection from addr at nowTenths (the wrapping tenths
// counter). Returns how many refusals of that peer to report now, this one
// included, or 0 when this one is only counted.
[[nodiscard]] uint32_t TARMORefusalCount(TARMORefusalLog* log, const ORBAOsCommIpPrefixAddr* addr, uint32_t nowTenths);

// Lines of one kind logged at most per window, whatever their peers; the rest
// are counted and summed up in one line once the window has ended.
constexpr uint32_t kTARMOLineBudgetLines = 10;
constexpr uint32_t kTARMOLineBudgetTenths = 100;

// Zero-initialised: no window begun.
struct TARMOLineBudget {
  uint8_t Started;
  uint32_t WindowTenths;  // tenths time the current window began
  uint32_t Lines;         // lines logged in it
  uint32_t HeldBack;      // lines not logged in it
};

// Takes one line at nowTenths: true when it may be logged. *heldBack gets the
// count held back in a window that has just ended (0: none), to be summed up
// before this line.
[[nodiscard]] bool TARMOLineBudgetTake(TARMOLineBudget* budget, uint32_t nowTenths, uint32_t* heldBack);
// At a quiet moment: the count held back in a window that has ended, which a
// summary line then reports; 0 while the window lasts or when none was held back.
[[nodiscard]] uint32_t TARMOLineBudgetFlush(TARMOLineBudget* budget, uint32_t nowTenths);
