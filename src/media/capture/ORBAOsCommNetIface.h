// ORBAOsCommNetIface.h -- one listed network interface, shared by the capture and raw-socket lists.
#pragma once

#include <cstdint>

constexpr uint32_t kORBANetIfaceCapacity = 20;  // records the start-up lists and parsers use

struct ORBAOsCommNetIface {
  char Name[64];
  char Description[128];
  char FriendlyName[128];
  char Ipv4Addrs[23];
  char Ipv6Addrs[51];
};

static_assert(sizeof(ORBAOsCommNetIface) == 64 + 128 + 128 + 23 + 51, "plain record of fixed text fields");
