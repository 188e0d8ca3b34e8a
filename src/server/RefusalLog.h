// RefusalLog.h -- how often refused connections are reported: once per peer and 10 s, with a count.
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
