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

// One second-order filter section in integers: its previous two inputs and outputs, and its
// coefficients at a fixed scale (8191 or 15000). out = b0*x + b1*in1 + b2*in2 - a1*out1 - a2*out2,
// every term a scaledTerm by itself. The five terms are summed in 64 bits; for 16-bit input the
// sum of a stable section stays far inside 32 bits.
struct BiquadState {
  int32_t in1 = 0, in2 = 0, out1 = 0, out2 = 0;
};
struct BiquadCoefficients {
  int32_t b0, b1, b2;  // applied to the input and the previous two inputs
  int32_t a1, a2;      // subtracted, applied to the previous two outputs
};
inline int32_t runBiquad(BiquadState& s, const BiquadCoefficients& c, int32_t scale, int32_t x) {
  const int64_t sum = int64_t{scaledTerm(c.b0, x, scale)} + scaledTerm(c.b1, s.in1, scale) +
                      scaledTerm(c.b2, s.in2, scale) - scaledTerm(c.a1, s.out1, scale) -
                      scaledTerm(c.a2, s.out2, scale);
  const int32_t out = static_cast<int32_t>(sum);
  s.in2 = s.in1;
  s.in1 = x;
  s.out2 = s.out1;
  s.out1 = out;
  return out;
}

// Truncate a double toward zero and keep the low 16 bits. Values far outside the 32-bit range are
// first reduced modulo 2^16 so the conversion is always defined.
int32_t truncWrap16(double x);

}  // namespace quorvel
