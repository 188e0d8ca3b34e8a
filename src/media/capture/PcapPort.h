// PcapPort.h -- the capture library (loading, interface list) and the capture port over it.
#pragma once

#include <cstdint>

#include "media/capture/NetIface.h"
#include "platform/Status.h"
#include "platform/StrBuf.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysPcap.h"

// ---- Library loading -------------------------------------------------------

// The library as the process holds it: loaded on the first need, then kept.
// Tests put a library of their own in its place (as if it had been loaded, or
// none) and restore it afterwards; kORBAOsCommPcapSvcDefault has loaded nothing,
// so the next need loads anew.
struct ORBAOsCommPcapLibrary {
  bool LoadAttempted;  // false: the next need loads the library
  bool Available;      // Api holds the library's functions
  SysPcapApi Api;
};
extern ORBAOsCommPcapLibrary gORBAOsCommPcapSvc;
extern const ORBAOsCommPcapLibrary kORBAOsCommPcapSvcDefault;

// Loads the library once per process; 0 when it is usable, -38 when it is not
// installed (or its packet driver is too old), -11 when it is there but cannot
// be used.
[[nodiscard]] StatusCode ORBAOsCommPcapLibraryLoad();

// The packet-driver library's version: four numbers read from its text, in
// order, each skipping the dots, commas, spaces and tabs before it; reading
// stops at the first that is not a number, and the rest stay 0.
struct ORBAOsCommPcapPacketVersion {
  uint32_t Part[4];
};
void ORBAOsCommPcapPacketVersionRead(const char* text, ORBAOsCommPcapPacketVersion* version);
// The packet-driver numbering the age check knows: a library whose version
// text begins "WinPcap". Its successor numbers its packet driver afresh from
// 0.x, so its numbers say nothing of age.
[[nodiscard]] bool ORBAOsCommPcapPacketVersionApplies(const char* libraryVersion);
// Older than 3.1.0.27, the first packet driver the capture works with.
[[nodiscard]] bool ORBAOsCommPcapPacketVersionIsTooOld(const ORBAOsCommPcapPacketVersion* version);
// Loads on the first call; afterwards only reads the flags.
[[nodiscard]] bool ORBAOsCommPcapIsAvailable();
// The bound functions; valid while ORBAOsCommPcapIsAvailable() holds.
[[nodiscard]] const SysPcapApi* ORBAOsCommPcapApiGet();

// ---- Interface list --------------------------------------------------------

// Capture delivers each device's frames with its own link-layer header; only
// Ethernet devices (DLT_EN10MB) are listed and opened, by the system's link
// type of each (gSysPcapSvc.IfaceLinkTypeGet).
// count: capacity of records on entry, records filled on return (0 on failure).
[[nodiscard]] StatusCode ORBAOsCommPcapNetInterfacesGet(uint32_t* count, ORBAOsCommNetIface* records);

// ---- Capture port ----------------------------------------------------------

constexpr uint32_t ORBAOsCommPortClass_Pcap = 0x78d4a1f6;
constexpr uint32_t kORBAOsCommPcapTimeoutMs = 50;
// A client's filter of up to 249 characters with the exclusion of the
// server's own connections around it, or the default filter.
constexpr uint32_t kORBAOsCommPcapBpfStringSize = 1024;
constexpr uint32_t kORBAOsCommPcapWhySize = 100;  // a failure told in a few plain words
// The snap length and ring size are the platform's (kSysPcapSnapLen,
// kSysPcapBufferBytes): its ring keeps whole frames, each in a slot of the
// snap length.

struct ORBAOsCommPcapPortShared {
  uint32_t Class;         // ORBAOsCommPortClass_Pcap while initialised, 0 after destruct
  const char* ClassName;  // "ORBAOsCommPcap"
};

// The caller zero-fills the record before ORBAOsCommPcapInit.
struct PcapPort {
  ORBAOsCommPcapPortShared Shared;
  uint32_t TimeoutMs;
  char BpfString[kORBAOsCommPcapBpfStringSize];  // empty: no filter
  pcap* pPcap;                                    // null while closed
  bpf_program* pBpfProgram;                       // present while a filter is installed
  SysWaitHandle WaitHandle;                       // what a read waits on; kSysWaitNoHandle when none
  uint32_t RecvWaitMs;  // how long Recv waits by itself; 0 when its caller waits on WaitHandle
  // Why Start failed or installed no filter, or why a receive failed, in
  // plain words for the analyser; empty while nothing failed.
  char Why[kORBAOsCommPcapWhySize];
};

struct ORBAOsCommPcapStats {
  uint32_t Received;
  uint32_t DroppedKernel;
  uint32_t DroppedInterface;
};

void ORBAOsCommPcapInit(PcapPort* port);
[[nodiscard]] StatusCode ORBAOsCommPcapBpfStringSet(PcapPort* port, const char* text);
[[nodiscard]] StatusCode ORBAOsCommPcapBpfSet(pcap* handle, const char* device, const char* text,
                                              bpf_program** program);
[[nodiscard]] StatusCode ORBAOsCommPcapStart(PcapPort* port, const char* device);
// One packet as character words (the byte in bits 0-7). Waits at most
// RecvWaitMs: 0 with a packet, -3 with length 0 when none came, -11.
[[nodiscard]] StatusCode ORBAOsCommPcapRecv(PcapPort* port, uint32_t* words, uint32_t* length,
                                            ORBATimComb* stamp, uint32_t capacity);
// The same packet as bytes, copied once from the capture buffer.
[[nodiscard]] StatusCode ORBAOsCommPcapRecvBytes(PcapPort* port, uint8_t* bytes, uint32_t* length,
                                                 ORBATimComb* stamp, uint32_t capacity);
[[nodiscard]] StatusCode ORBAOsCommPcapStatsGet(PcapPort* port, ORBAOsCommPcapStats* stats);
[[nodiscard]] StatusCode ORBAOsCommPcapShutdown(PcapPort* port);
[[nodiscard]] StatusCode ORBAOsCommPcapDestruct(PcapPort* port);
