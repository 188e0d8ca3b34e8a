// SysPcap.h -- the capture library's function table and the platform's services of the capture medium.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sys/SysWait.h"

// The library's own records; only the capture module looks inside them.
struct pcap;
struct pcap_if;
struct bpf_program;
struct pcap_pkthdr;
struct pcap_stat;

// The library functions the capture uses, bound at run time. Tests install a
// table of their own to feed device lists and packets or to make calls fail.
// set_immediate_mode and set_buffer_size are null where the library lacks them
// (older libraries); every other entry is bound.
struct SysPcapApi {
  int (*findalldevs)(pcap_if** list, char* errbuf);
  void (*freealldevs)(pcap_if* list);
  const char* (*lib_version)();
  pcap* (*create)(const char* device, char* errbuf);
  int (*set_snaplen)(pcap* p, int snaplen);
  int (*set_promisc)(pcap* p, int promisc);
  int (*set_timeout)(pcap* p, int timeoutMs);
  int (*set_immediate_mode)(pcap* p, int immediate);
  int (*set_buffer_size)(pcap* p, int bytes);
  int (*activate)(pcap* p);
  int (*setnonblock)(pcap* p, int nonblock, char* errbuf);
  // Not one library function but the platform's form of it, called once on an
  // activated handle: what the connection's wait watches for p's packets (the
  // library's selectable handle or its read event), or
  // kSysWaitNoHandle when the library offers none; the packets are then only
  // looked for when the connection looks anyway.
  SysWaitHandle (*wait_handle)(pcap* p);
  int (*lookupnet)(const char* device, uint32_t* net, uint32_t* mask, char* errbuf);
  int (*compile)(pcap* p, bpf_program* program, const char* text, int optimize, uint32_t mask);
  int (*setfilter)(pcap* p, bpf_program* program);
  void (*freecode)(bpf_program* program);
  char* (*geterr)(pcap* p);
  const char* (*statustostr)(int status);
  int (*next_ex)(pcap* p, pcap_pkthdr** header, const unsigned char** data);
  int (*stats)(pcap* p, pcap_stat* stats);
  void (*close)(pcap* p);
  int (*datalink)(pcap* p);
};

// The entries every platform's library has, by their names less "pcap_", in
// the order they are bound; a platform binds those of its own between the two
// lists. X(member) for each.
#define SYS_PCAP_API_FIRST(X) X(findalldevs) X(freealldevs) X(lib_version) X(create) X(set_snaplen) X(set_promisc) X(set_timeout)
#define SYS_PCAP_API_REST(X)                                                                                \
  X(activate) X(setnonblock) X(lookupnet) X(compile) X(setfilter) X(freecode) X(geterr) X(statustostr) \
  X(next_ex) X(stats) X(close) X(datalink)

enum SysPcapLoadResult : int {
  kSysPcapLoaded = 0,
  kSysPcapNotFound = 1,       // no library of those names exists
  kSysPcapLoadFailed = 2,     // a library exists but cannot be loaded
  kSysPcapSymbolMissing = 3,  // it loaded, but lacks a function the capture needs
};

// The library is never linked: it is opened on first need, trying the
// platform's names in order, and its functions are bound one by one. The environment variable
// TARMO_PCAP_LIBRARY, when set and not empty, replaces that list by the one
// name it holds (a file name for the loader's search or a path). Pointing it at
// a file that does not exist makes the library unavailable, which is how a
// test starts the server without capture support.
//
// Opens the library and fills api with its functions. On kSysPcapLoadFailed
// name receives the library's name, on kSysPcapSymbolMissing the function's;
// *errorNumber the system's error number where the loader gives one (0 where
// it does not), errorText the loader's description. The library handle is
// kept for the life of the process.
//
// Where the platform's capture library comes with a packet-driver library,
// that one is loaded first; a missing packet-driver library is no failure:
// the capture library is then used without it.
[[nodiscard]] SysPcapLoadResult SysPcapLibraryOpen(SysPcapApi* api, char* name, size_t nameSize,
                                                   char* errorText, size_t errorSize, int* errorNumber);
// How the start-up line names the library loaded under name: as the loader
// found it ("libpcap.so.1"), or as the platform's capture library is known.
[[nodiscard]] const char* SysPcapLibraryLabel(const char* name);

// The packet-driver library's version and its driver's version as texts, where
// the loaded capture library came with one. False when there is none.
[[nodiscard]] bool SysPcapPacketVersionGet(char* version, size_t versionSize, char* driver, size_t driverSize);

// What tests replace: the library file and the kinds of the interfaces.
struct SysPcapServices {
  // The one library name to try, ahead of the environment and the platform's
  // list; nullptr: those. Takes effect at the next load attempt.
  const char* LibraryName;
  // The capture link type of an interface: DLT_EN10MB for an Ethernet or
  // loop-back interface, -1 for any other kind. 0, or the platform's error
  // number when the system does not list it as a network interface (the
  // capture library's pseudo-devices). For a device named by an adapter's
  // GUID, the kind of that adapter.
  int (*IfaceLinkTypeGet)(const char* name, int* linkType);
};
extern SysPcapServices gSysPcapSvc;                // the table in use
extern const SysPcapServices kSysPcapSvcDefault;  // the system's

// The snap length and buffer size of an immediate-mode capture, as the
// platform's capture ring holds its frames best.
extern const int kSysPcapSnapLen;
extern const int kSysPcapBufferBytes;

// Waits until the capture handle's wait handle (SysPcapApi::wait_handle) is
// readable or signalled, at most timeoutMs. 1: readable (or in an error state
// a read will report), 0: time-out, else minus the platform's error number.
[[nodiscard]] int SysPcapReadableWait(SysWaitHandle handle, uint32_t timeoutMs);

// The interface alias as the system keeps it, without its line end; empty
// when there is none, and where aliases are had by GUID (SysPcapGuidAliasGet).
// 0, or the platform's error number when it cannot be read.
[[nodiscard]] int SysPcapIfaceAliasGet(const char* name, char* out, size_t size);

// An interface GUID in the system's layout.
struct SysGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(SysGuid) == 16, "the system's GUID structure");

enum SysGuidAliasResult : int {
  kSysGuidAliasOk = 0,
  kSysGuidAliasNoService = 1,    // the platform has no GUID-to-alias conversion
  kSysGuidAliasLoadFailed = 2,   // its library did not load (first call); *errorNumber says why
  kSysGuidAliasNotLoaded = 3,    // its library failed to load at an earlier call
  kSysGuidAliasNoFunction = 4,   // the library lacks one of the conversions
  kSysGuidAliasNoLuid = 5,       // no interface has that GUID
  kSysGuidAliasNoAlias = 6,      // the interface's alias cannot be had
  kSysGuidAliasTooLong = 7,      // the alias does not fit out in UTF-8
};

// The alias of the interface with that GUID, in UTF-8, where the system has a
// GUID-to-alias conversion (its library loaded at the first call and kept).
// out is empty unless Ok.
[[nodiscard]] SysGuidAliasResult SysPcapGuidAliasGet(const SysGuid* guid, char* out, size_t size, int* errorNumber);

// One socket address, decoded.
constexpr uint32_t kSysNetFamilyOther = 0;
constexpr uint32_t kSysNetFamilyIpv4 = 4;
constexpr uint32_t kSysNetFamilyIpv6 = 6;
struct SysNetAddr {
  uint32_t Family;
  uint8_t Bytes[16];  // IPv4 in the first 4, network order
  uint32_t ScopeId;   // IPv6 only
};

// Decodes one socket address as the capture library hands it out. Families
// other than IPv4 and IPv6 give kSysNetFamilyOther. The same on every system
// (the records lie as SysSockAddr), so it is defined once, beside the other
// decoding of socket addresses (platform/comm/IpPrefix.cpp).
void SysPcapSockaddrDecode(const void* sockaddr, SysNetAddr* out);
