// TapExtcap.h -- the answers tarmo-tap gives to Wireshark's extcap queries.
#pragma once

#include <string>

#include "TarmoVersion.h"  // kTapVersion

constexpr const char* kTapExtcapDisplay = "TARMOServer remote tap";

// --extcap-interfaces: the extcap line and the one interface.
std::string TapExtcapInterfaces();

// --extcap-dlts: the link types the captures use.
std::string TapExtcapDlts();

// --extcap-config: the fields Wireshark shows for the interface.
std::string TapExtcapConfig();
