// Integer arithmetic rules shared by the modems. Each rule is written once so that every filter
// line reads like its formula.
#pragma once

#include <cstdint>

namespace quorvel {

// One filter term k*v/scale: the 32-bit product, divided with the quotient truncated toward zero.
// The product is formed in 64 bits so that extreme input cannot overflow; wherever the 32-bit
// product is in range (every coefficient times a 16-bit-range value) the result is the same.
inline int32_t scaledTerm(int32_t k, int32_t v, int32_t scale) {
  return static_cast<int32_t>(static_cast<int64_t>(k) * v / scale);
}

// Keep the low 16 bits of x as a signed 16-bit value (two's complement).
inline int32_t wrap16(int64_t x) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(x) & 0xFFFFu));
}

// Truncate a double toward zero and keep the low 16 bits. Values far outside the 32-bit range are
// first reduced modulo 2^16 so the conversion is always defined.
int32_t truncWrap16(double x);

}  // namespace quorvel
