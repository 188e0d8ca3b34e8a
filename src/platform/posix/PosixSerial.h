// PosixSerial.h -- Linux-only helpers of the serial line services, open to their tests.
#pragma once

#include <cstdint>

#include "platform/sys/SysSerial.h"

// The termios control flags (c_cflag) that SettingsApply sets for these settings.
uint32_t PosixSerialControlFlagsBuild(const SysSerialLineSettings* settings);
