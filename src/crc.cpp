// CRC-16/XMODEM and the frame check.
#include "crc.h"

namespace quorvel {

// Takes a whole byte per step without a table; the shifts depend on one another, so their order
// matters. A length of 0 gives 0.
uint16_t crc16(const uint8_t* data, int32_t length) {
  uint16_t crc = 0;
  for (int32_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>((crc >> 8) | (crc << 8));
    crc ^= data[i];
    crc ^= static_cast<uint16_t>((crc & 0xFF) >> 4);
    crc ^= static_cast<uint16_t>(crc << 12);
    crc ^= static_cast<uint16_t>((crc & 0xFF) << 5);
  }
  return crc;
}

// The last two bytes hold the CRC of those before, low byte first: 0x1234 is stored as 0x34, 0x12.
bool frameCrcGood(const uint8_t* frame, int32_t n) {
  const uint16_t crc = n >= 3 ? crc16(frame, n - 2) : 0;
  const int32_t lo = n - 2 >= 0 ? frame[n - 2] : 0;
  const int32_t hi = n - 1 >= 0 ? frame[n - 1] : 0;
  return crc == lo + 256 * hi;
}

}  // namespace quorvel
