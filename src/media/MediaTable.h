// MediaTable.h -- the built-in media: the table of their descriptors and the union of their source states.
#pragma once

#include <cstdint>
#include <iterator>

#include "media/capture/PcapMedium.h"
#include "media/capture/RawSocketMedium.h"
#include "media/serial/SerialMedium.h"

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
