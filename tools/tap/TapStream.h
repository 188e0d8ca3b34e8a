// TapStream.h -- the server's byte stream cut into VTQ frames; bytes that cannot begin one are refused at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Status.h"

// Bytes shown when the stream carries something else.
constexpr uint32_t kTapStreamShownMax = 48;

// Looks at the front of the bytes received so far.
//  1: a whole frame; *frameSize = its size.
//  -62: a frame has begun (or nothing is at hand); more bytes are needed.
//  -1403: no frame can begin here: the first byte is not the start byte 0x68,
//         the length's lead byte is 1111xxxx, or the length is 0 or larger
//         than any frame a server sends (65,600).
[[nodiscard]] StatusCode TapStreamFrameFind(const uint8_t* bytes, uint32_t count, uint32_t* frameSize);

// The bytes as a quoted C-style text ("SSH-2.0-x\r\n", "h\xf5"), at most
// kTapStreamShownMax of them, "..." after the quote when there were more.
std::string TapStreamBytesText(const uint8_t* bytes, uint32_t count);
