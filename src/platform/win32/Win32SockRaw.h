// Win32SockRaw.h -- the monitoring sockets' filter in user space, which Windows has no socket filter for.
#pragma once

#include <cstdint>

// Whether a datagram that a monitoring socket received (an IPv4 datagram from
// its header on) is kept: IPv4 from or to the monitored address (addr4, network
// order), and, with ports (host order; 0: none), no TCP segment from or to any of them.
[[nodiscard]] bool Win32SockRawDatagramKeep(const uint8_t* datagram, uint32_t size, const uint8_t* addr4,
                                            const uint16_t* ignoredTcpPorts, uint32_t ignoredCount);

// Makes fd a monitoring socket of addr4: from then on SysSockRawRingTake
// receives its datagrams through the filter above. False when no more
// monitoring sockets can be had (their table is full) or there are more
// ports than kSysSockRawIgnoredPortsMax.
[[nodiscard]] bool Win32SockRawMonitorAdd(int fd, const uint8_t* addr4, const uint16_t* ignoredTcpPorts,
                                          uint32_t ignoredCount);
