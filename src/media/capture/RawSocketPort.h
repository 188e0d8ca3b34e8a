// RawSocketPort.h -- the raw-socket adapter list and the start of a monitoring socket on an endpoint.
#pragma once

#include <cstdint>

#include "media/capture/NetIface.h"
#include "platform/Status.h"
#include "platform/comm/IpEndpoint.h"

// The adapters the start-up listing offers: those with a usable IPv4 address,
// none at all when the process may not monitor. count: capacity in, records
// filled out (0 on failure). 0, or -11 when the system's list cannot be read.
[[nodiscard]] StatusCode ORBAOsCommIpNetInterfacesGet(uint32_t* count, ORBAOsCommNetIface* records);
// The same list whether or not the process may monitor. A configuration names
// its adapter from this one, so that without the right the monitoring socket
// is refused at open, with its reason and the connection's NACK, instead of
// the name being unknown.
[[nodiscard]] StatusCode ORBAOsCommIpNetInterfacesGetUnprobed(uint32_t* count, ORBAOsCommNetIface* records);

// Opens the monitoring socket for the endpoint's IPv4 address (Addr): from then
// on each receive on the endpoint yields one whole IPv4 datagram to or from that
// address, starting with its IPv4 header. 0, -22 (socket), -23 (bind: no such
// local address) or -11 (filter).
[[nodiscard]] StatusCode ORBAOsCommIpSockRawStart(IpEndpoint* ep);
// The same, with the TCP segments to or from any of the count ports (host
// order; 0: none; at most kSysSockRawIgnoredPortsMax) left out already by the
// system, so that a reader who drops them anyway (its own connections) is not
// woken for them.
[[nodiscard]] StatusCode ORBAOsCommIpSockRawStartIgnoring(IpEndpoint* ep, const uint16_t* ignoredTcpPorts,
                                                          uint32_t count);
