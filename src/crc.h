// The frame check: CRC-16/XMODEM, used by both receivers and by the frame builder.
#pragma once

#include <cstdint>

namespace quorvel {

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection), byte by byte without a table.
uint16_t crc16(const uint8_t* data, int32_t length);

// A frame of n bytes is good when the CRC of its first n - 2 bytes equals byte n - 2 plus 256
// times byte n - 1. Frames shorter than 3 bytes check the CRC of no bytes (0); a position
// before the start of the frame counts as 0.
bool frameCrcGood(const uint8_t* frame, int32_t n);

}  // namespace quorvel
