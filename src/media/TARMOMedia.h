// TARMOMedia.h -- the built-in media: the table of their descriptors and the union of their source states.
#pragma once

#include <cstdint>
#include <iterator>

#include "media/capture/TARMOServerPcap.h"
#include "media/capture/TARMOServerSockRaw.h"
#include "media/serial/TARMOServerSerial.h"

// A source's own state: one member for each medium that keeps any.
union TARMOSourceMedium {
  TARMOSerialSourceState Serial;
  TARMOPcapSourceState Pcap;
  TARMOSockRawSourceState SockRaw;
};

// The configuration prefixes are compared in this order, case-sensitively; the
// banner names the media and the start-up listings run in this order too.
inline constexpr const TARMOMedium* kTARMOMedia[] = {
    &kTARMOSerialMedium,
    &kTARMODoubleSerialMedium,
    &kTARMOPcapMedium,
    &kTARMOSockRawMedium,
};
inline constexpr uint32_t kTARMOMediaCount = static_cast<uint32_t>(std::size(kTARMOMedia));
