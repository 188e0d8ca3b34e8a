// TapResolve.h -- what both platforms' socket code shares: TapSysResolve's walk (TCP hints in, TapSysAddress rows out) and the port of a bound address.
//
// getaddrinfo keeps its name, record and fields on Linux and on Windows; only
// the headers that declare them and the text of a failure differ. Each
// platform file instantiates this with its own record, calls and constants.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TapSys.h"

// The platform's values of the families, the socket type and the protocol.
struct TapResolveConstants {
  int Inet;
  int Inet6;
  int Unspec;
  int Stream;
  int Tcp;
};

// lookup and release are getaddrinfo and freeaddrinfo; reason turns a
// nonzero result of lookup into the text of *why (read at once, before any
// other call can change the system's error).
template <typename AddrInfo, typename Lookup, typename Release, typename Reason>
StatusCode TapResolveList(const std::string& host, uint16_t port, int ipVersion, const TapResolveConstants& k,
                          Lookup lookup, Release release, Reason reason, std::vector<TapSysAddress>* out,
                          std::string* why) {
  if (out == nullptr || why == nullptr) return ORBA_ST_BAD_PARAMETER;
  AddrInfo hints{};
  hints.ai_family = ipVersion == 4 ? k.Inet : ipVersion == 6 ? k.Inet6 : k.Unspec;
  hints.ai_socktype = k.Stream;
  hints.ai_protocol = k.Tcp;
  AddrInfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int g = lookup(host.c_str(), service.c_str(), &hints, &list);
  if (g != 0) {
    *why = reason(g);
    return ORBA_ST_OS_ERROR;
  }
  out->clear();
  for (const AddrInfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(TapSysAddress::Bytes)) continue;
    TapSysAddress t{};
    t.Family = a->ai_family;
    t.Protocol = a->ai_protocol;
    t.Length = static_cast<uint32_t>(a->ai_addrlen);
    std::memcpy(t.Bytes, a->ai_addr, a->ai_addrlen);
    out->push_back(t);
  }
  release(list);
  return ORBA_ST_OK;
}

// The port (host order) of a bound socket's address of either family; the
// port field is in network order in both records.
template <typename In4, typename In6, typename Storage>
uint16_t TapBoundPortOf(const Storage& a, int inet6) {
  const uint8_t* p = a.ss_family == inet6 ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const In6*>(&a)->sin6_port)
                                          : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const In4*>(&a)->sin_port);
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
