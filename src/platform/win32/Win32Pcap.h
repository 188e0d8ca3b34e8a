// Win32Pcap.h -- what the Windows capture services decide from names and numbers alone, for their tests.
#pragma once

#include <cstddef>
#include <cstdint>

// The "{GUID}" part of a capture device name ("\Device\NPF_{GUID}"), braces
// included, as the adapter list names the adapter; false when the name holds
// no GUID in braces (Npcap's "\Device\NPF_Loopback", a name of another system).
[[nodiscard]] bool Win32PcapDeviceGuidText(const char* device, char* out, size_t size);

// The link type the capture library gives the frames of an adapter of that
// interface type (IfType of the adapter list): DLT_EN10MB or -1.
[[nodiscard]] int Win32PcapLinkTypeOfIfType(uint32_t ifType);

// Whether the module is one of wine's own DLLs, whose capture library exports
// some calls only as stubs that end the program when called.
[[nodiscard]] bool Win32PcapModuleIsWineBuiltin(const void* module);
