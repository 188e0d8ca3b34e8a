// TapFraming.h -- where a serial protocol's own framing ends a telegram: Modbus RTU by its CRC, IEC 60870-5-101 by its frame formats.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Status.h"

enum class TapFraming : uint8_t { Gap, Modbus, Iec101 };

// What the bytes from the start of an open telegram are.
enum class TapFrameState : uint8_t {
  NotFrame,  // no frame of the protocol: line silence alone ends the telegram
  Partial,   // the beginning of a frame: a pause does not end it
  Complete,  // a whole frame of *frameLength bytes; what follows begins the next
};

// A pause inside a frame longer than this ends the telegram all the same.
constexpr uint32_t kTapFramingHoldMs = 1000;
constexpr uint32_t kTapModbusFrameMin = 4;    // address, function code, CRC
constexpr uint32_t kTapModbusFrameMax = 256;
// IEC 60870-5-101 with a link address of one octet (the usual choice).
constexpr uint32_t kTapIec101FixedSize = 5;   // 0x10 C A CS 0x16
constexpr uint32_t kTapIec101VariableOverhead = 6;  // 0x68 L L 0x68 ... CS 0x16

// "gap", "modbus", "iec101"; -49 for any other name.
[[nodiscard]] StatusCode TapFramingParse(const std::string& name, TapFraming* out);

// Modbus RTU CRC-16 (polynomial 0xA001 reflected, initial 0xFFFF); the frame
// carries it low byte first.
[[nodiscard]] uint16_t TapModbusCrc(const uint8_t* data, uint32_t length);

// Looks at the bytes of a telegram from its start. A Modbus frame ends at the
// first length whose last two bytes are the CRC of the ones before; IEC 101
// frames end where their format and checksum say (single character 0xE5, a
// fixed frame of 5 bytes, a variable frame of L + 6).
[[nodiscard]] TapFrameState TapFrameCheck(TapFraming f, const uint8_t* data, uint32_t length, uint32_t* frameLength);

// Modbus RTU's inter-character limit t1.5 and frame gap t3.5 for a line of
// that character time: 1.5 and 3.5 character times, fixed at 750 and
// 1750 us above 19,200 baud.
[[nodiscard]] uint32_t TapModbusT15Us(uint32_t baud, uint32_t charTimeNs);
[[nodiscard]] uint32_t TapModbusT35Us(uint32_t baud, uint32_t charTimeNs);

// The packet comment for a Modbus telegram whose timing breaks the rules:
// the longest silence inside it above t1.5, the silence after the line's
// previous frame below t3.5 (haveLineGap false for the line's first). Empty
// when both hold.
std::string TapModbusTimingComment(uint32_t baud, uint32_t charTimeNs, int64_t innerSilenceUs, bool haveLineGap,
                                   int64_t lineGapUs);
