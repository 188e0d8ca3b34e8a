// TARMOServer-cli.h -- the command line of the program: --portno and its checks.
#pragma once

#include <cstdint>

#include "platform/ORBAStatus.h"

constexpr uint16_t kTARMOServerDefaultPort = 1793;

// Reads the arguments after argv[0]. On success stores the port and returns 0.
// On a bad command line writes the usage text to standard output, logs the
// reason at level ERROR and returns a failure; the program then exits with 2.
[[nodiscard]] StatusCode TARMOServerCliParse(int argc, const char* const* argv, uint16_t* port);

constexpr int kTARMOServerCliExitUsage = 2;
