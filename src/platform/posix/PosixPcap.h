// PosixPcap.h -- Linux services of the capture medium: loading libpcap, waiting on a capture handle, interface aliases and link types.
#pragma once

#include <cstddef>
#include <cstdint>

struct ORBAOsCommPcapApi;
struct ORBAOsCommIpAddr;

// libpcap is never linked: it is opened with dlopen on first need, trying these
// names in order, and its functions are bound with dlsym.
constexpr const char* kPosixPcapLibraryNames[] = {"libpcap.so.1", "libpcap.so.0.8"};

// The environment variable TARMO_PCAP_LIBRARY, when set and not empty, replaces
// that list by the one name it holds (a file name for the loader's search or a
// path). Pointing it at a file that does not exist makes the library
// unavailable, which is how a test starts the server without capture support.
constexpr const char* kPosixPcapLibraryEnv = "TARMO_PCAP_LIBRARY";

// The same for the process itself; it takes precedence over the environment.
// nullptr returns to the environment and the default list. Takes effect at the
// next load attempt.
void PosixPcapLibraryNameSet(const char* name);

enum PosixPcapLoadResult : int {
  kPosixPcapLoaded = 0,
  kPosixPcapNotFound = 1,       // no library of those names exists
  kPosixPcapLoadFailed = 2,     // a library exists but cannot be loaded
  kPosixPcapSymbolMissing = 3,  // it loaded, but lacks a function the capture needs
};

// Opens the library and fills api with its functions. On kPosixPcapLoadFailed
// name receives the library's name, on kPosixPcapSymbolMissing the function's;
// errorText receives the loader's description. The library handle is kept for
// the life of the process.
[[nodiscard]] PosixPcapLoadResult PosixPcapLibraryOpen(ORBAOsCommPcapApi* api, char* name,
                                                       size_t nameSize, char* errorText,
                                                       size_t errorSize);

// Waits until the capture handle's descriptor is readable, at most timeoutMs.
// 1: readable (or in an error state a read will report), 0: time-out, else -errno.
[[nodiscard]] int PosixPcapReadableWait(int fd, uint32_t timeoutMs);

// The interface alias (/sys/class/net/NAME/ifalias) without its line end; empty
// when there is none. 0, or an errno value when it cannot be read.
[[nodiscard]] int PosixPcapIfaceAliasGet(const char* name, char* out, size_t size);

// The capture link type of an interface: DLT_EN10MB for an Ethernet or
// loop-back interface (/sys/class/net/NAME/type), -1 for any other kind. 0, or
// an errno value when the system does not list it as a network interface (the
// capture library's pseudo-devices: any, nflog, dbus-system...).
[[nodiscard]] int PosixPcapIfaceLinkTypeGet(const char* name, int* linkType);

// Decodes one socket address as libpcap hands it out. Families other than IPv4
// and IPv6 give Family 0.
void PosixPcapSockaddrDecode(const void* sockaddr, ORBAOsCommIpAddr* out);
