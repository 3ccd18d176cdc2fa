// Integer helpers shared by the room receivers (robust profile). Everything here is exact integer
// arithmetic or a single correctly rounded floating-point operation, so the receivers decide the
// same way on every platform whatever the compiler does with multiply-add contraction.
#pragma once

#include <cmath>
#include <cstdint>

namespace quorvel {

// A complex value in 64-bit integers.
struct Cplx64 {
  int64_t re = 0;
  int64_t im = 0;
};

inline Cplx64 operator-(Cplx64 a, Cplx64 b) {
  return {a.re - b.re, a.im - b.im};
}
inline Cplx64 operator+(Cplx64 a, Cplx64 b) {
  return {a.re + b.re, a.im + b.im};
}
inline Cplx64 shifted(Cplx64 a, int s) {
  return {a.re >> s, a.im >> s};
}
// Real part of a * conj(b); the caller keeps both operands below 2^31 in magnitude.
inline int64_t dotRe(Cplx64 a, Cplx64 b) {
  return a.re * b.re + a.im * b.im;
}
// a * conj(b); operands below 2^31.
inline Cplx64 mulConj(Cplx64 a, Cplx64 b) {
  return {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}
inline int64_t norm2(Cplx64 a) {
  return a.re * a.re + a.im * a.im;
}

// Square root of a non-negative 64-bit value, rounded down. One conversion and one square root,
// both correctly rounded, then corrected to the exact integer root.
inline int64_t isqrt64(int64_t v) {
  if (v <= 0) return 0;
  int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(v)));
  while (r > 0 && r > v / r) --r;
  while ((r + 1) <= v / (r + 1)) ++r;
  return r;
}

// A unit phasor scaled by 2^14 in the direction of v (1, 0 for a zero vector).
inline Cplx64 unitQ14(Cplx64 v) {
  constexpr int64_t kLimit = int64_t{1} << 30;  // keeps norm2 inside 63 bits
  while (v.re > kLimit || v.re < -kLimit || v.im > kLimit || v.im < -kLimit) v = shifted(v, 1);
  const int64_t m = isqrt64(norm2(v));
  if (m == 0) return {16384, 0};
  return {v.re * 16384 / m, v.im * 16384 / m};
}

// v rotated by the Q14 phasor u.
inline Cplx64 rotateQ14(Cplx64 v, Cplx64 u) {
  return {(v.re * u.re - v.im * u.im) >> 14, (v.re * u.im + v.im * u.re) >> 14};
}

// One second-order section in 64-bit fixed point without divisions: coefficients scaled by 2^20,
// y = (b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2) >> 20 with y at the input scale. Kept in transposed
// form: s1 and s2 hold the exact (2^20-scaled) sums of the terms of the next two outputs, so the
// result is the same integer as the direct form's, with two state words instead of four.
struct Biquad20 {
  int64_t b0, b1, b2, a1, a2;
};
struct Biquad20State {
  int64_t s1 = 0, s2 = 0;
};
inline int64_t runBiquad20(Biquad20State& s, const Biquad20& c, int64_t x) {
  const int64_t y = (c.b0 * x + s.s1) >> 20;
  s.s1 = c.b1 * x - c.a1 * y + s.s2;
  s.s2 = c.b2 * x - c.a2 * y;
  return y;
}

}  // namespace quorvel
