// TapListen.h -- a listening socket on [ADDR:]PORT (the pcap feed's and --listen's), and the servers that dial in to --listen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Status.h"

// A bound, non-blocking listener.
struct TapListener {
  int Fd = -1;
  std::string Where;  // "127.0.0.1:5000", "[::1]:5000": the address asked for and the port bound
  uint16_t Port = 0;  // bound (the system's choice when 0 was asked for)
};

// Listens on the first of the address's resolved addresses that binds;
// ipVersion 4 or 6 keeps to that family, 0 takes both. ORBA_ST_OS_ERROR
// with *why (the resolver's or the system's reason).
[[nodiscard]] StatusCode TapListenOpen(TapListener* l, const std::string& address, uint16_t port, int ipVersion,
                                       std::string* why);
void TapListenClose(TapListener* l);

// Waits at most timeoutMs for a server to dial in, or for a stop request.
// ORBA_ST_OK with *fd (non-blocking, TCP_NODELAY) and *peer ("10.0.0.5:40001");
// ORBA_ST_NOTHING when none came in time or a stop was requested;
// ORBA_ST_OS_ERROR with *err.
[[nodiscard]] StatusCode TapListenTake(TapListener* l, int stopFd, int timeoutMs, int* fd, std::string* peer,
                                       int* err);

// Closes every connection that waits, without waiting: a second server that
// dials in while one is served is turned away. *refused gets their peers.
void TapListenRefuseWaiting(TapListener* l, std::vector<std::string>* refused);
