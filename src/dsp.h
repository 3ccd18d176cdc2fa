// Integer arithmetic rules shared by the modems. Each rule is written once so that every filter
// line reads like its formula.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// The section has taken input x and given out: both move into the state.
inline void advanceBiquad(BiquadState& s, int32_t x, int32_t out) {
  s.in2 = s.in1;
  s.in1 = x;
  s.out2 = s.out1;
  s.out1 = out;
}
inline int32_t runBiquad(BiquadState& s, const BiquadCoefficients& c, int32_t scale, int32_t x) {
  const int64_t sum = int64_t{scaledTerm(c.b0, x, scale)} + scaledTerm(c.b1, s.in1, scale) +
                      scaledTerm(c.b2, s.in2, scale) - scaledTerm(c.a1, s.out1, scale) -
                      scaledTerm(c.a2, s.out2, scale);
  const int32_t out = static_cast<int32_t>(sum);
  advanceBiquad(s, x, out);
  return out;
}

// The fast form of runBiquad, equal to it for every input and every state. Each term k*v/scale is
// formed as v times k/scale rounded away from zero by 2 to 5 units in the last place (the a terms
// with k negated, as -trunc(q) = trunc(-q)), then truncated toward zero. Why this is exact, for any
// 32-bit v when |k| <= 2 * scale and scale < 2^15: let q = |k*v/scale| = n + r/scale, n an integer,
// 0 <= r < scale, and q < 2^32. The multiplier exceeds |k/scale| by at most a factor 1 + 2^-49, so
// the exact product lies in (q, q * (1 + 2^-49)] (or is 0 when v is 0). Its lower end is at least
// n, and rounding to the nearest double keeps a value that is not below the double n from falling
// below it. Its upper end is below n + 1 by at least 1/scale - q * 2^-49 > 2^-15 - 2^-17, far more
// than a unit in the last place at that size (2^-20), so rounding cannot reach n + 1. The
// truncation therefore gives n with the sign of k*v, as the integer division does. Every step holds
// with extended-precision arithmetic too; nothing rests on fused or reassociated operations, since
// each product is truncated before anything is added to it.
struct BiquadMultipliers {
  double b0;      // k / scale for the input, enlarged
  double b12[2];  // the same for the previous two inputs
  double a12[2];  // -k / scale for the previous two outputs, enlarged
};
constexpr double termMultiplier(int32_t k, int32_t scale) {
  return static_cast<double>(k) / scale * (1.0 + 0x1p-51);
}
// True when every coefficient meets the bound under which the fast form is exact.
constexpr bool fastBiquadExact(const BiquadCoefficients& c, int32_t scale) {
  const int64_t limit = 2 * int64_t{scale};
  const int32_t k[] = {c.b0, c.b1, c.b2, c.a1, c.a2};
  for (int32_t v : k) {
    if (v > limit || -int64_t{v} > limit) return false;
  }
  return scale > 0 && scale < (1 << 15);
}
constexpr BiquadMultipliers biquadMultipliers(const BiquadCoefficients& c, int32_t scale) {
  return {termMultiplier(c.b0, scale),
          {termMultiplier(c.b1, scale), termMultiplier(c.b2, scale)},
          {termMultiplier(-c.a1, scale), termMultiplier(-c.a2, scale)}};
}
// trunc(m * v) modulo 2^32, as scaledTerm's 32-bit result; |m * v| < 2^33, so the 64-bit
// conversion is defined. The five terms are summed modulo 2^32, which gives the low 32 bits of
// runBiquad's 64-bit sum.
inline uint32_t multipliedTerm(double m, int32_t v) {
  return static_cast<uint32_t>(static_cast<int64_t>(m * v));
}
// With SSE2 (every x86-64 processor) the four terms of the state go through two double lanes each;
// the packed truncation gives the true value wherever it is below 2^31 in magnitude, which holds
// whenever every state value is below 2^30 (|k| <= 2 * scale). A state reached from 16-bit input
// stays far below: the L1 norms of the sections' impulse responses bound the receivers' filter
// values below 3e5 and the transmit shaping's below 4e6.
inline int32_t runBiquadFast(BiquadState& s, const BiquadMultipliers& m, int32_t x) {
#if defined(__SSE2__)
  static_assert(sizeof(BiquadState) == 16, "in1, in2, out1, out2 fill one vector");
  // __m128i may alias any object, so the state is read and written in place.
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s));  // in1, in2, out1, out2
  const __m128d ins = _mm_cvtepi32_pd(v);
  const __m128d outs = _mm_cvtepi32_pd(_mm_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 3, 2)));
  const __m128i t = _mm_add_epi32(_mm_cvttpd_epi32(_mm_mul_pd(ins, _mm_loadu_pd(m.b12))),
                                  _mm_cvttpd_epi32(_mm_mul_pd(outs, _mm_loadu_pd(m.a12))));
  const uint32_t four =
      static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, 1))));
  const int32_t out = static_cast<int32_t>(multipliedTerm(m.b0, x) + four);
  // x, in1, out, out1: the new values interleaved with in1 and out1.
  const __m128i fresh = _mm_unpacklo_epi32(_mm_cvtsi32_si128(x), _mm_cvtsi32_si128(out));
  v = _mm_unpacklo_epi32(fresh, _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&s), v);
  return out;
#else
  const uint32_t sum = multipliedTerm(m.b0, x) + multipliedTerm(m.b12[0], s.in1) +
                       multipliedTerm(m.b12[1], s.in2) + multipliedTerm(m.a12[0], s.out1) +
                       multipliedTerm(m.a12[1], s.out2);
  const int32_t out = static_cast<int32_t>(sum);
  advanceBiquad(s, x, out);
  return out;
#endif
}

// runBiquadFast over a run of n samples. in[2 + i] holds input i and out[2 + i] receives output i;
// the first two cells of each are history, written here from the state (in2, in1 and out2, out1),
// and in[n + 2..n + 4] may be read and out[n + 2..n + 4] written (the run is formed four
// samples at a time). The terms and their sum
// modulo 2^32 are runBiquadFast's, for inputs below 2^30 in magnitude (16-bit samples and the
// band-passed values of the receivers' cascades): the feed-forward terms of the whole run first,
// four samples per pair of SSE2 vectors, then the two feedback terms sample by sample in 64-bit
// conversions, exact for every 32-bit output. The state is advanced past the run.
void runBiquadRun(BiquadState& s, const BiquadMultipliers& m, int32_t* in, int32_t* out, int32_t n);
// The state a section had after the first count samples of a run that started from before, read
// back from the run's buffers (a receiver that stops inside a run goes on from there).
inline BiquadState biquadStateAfter(const BiquadState& before, const int32_t* in,
                                    const int32_t* out, int32_t count) {
  if (count == 0) return before;
  if (count == 1) return {in[2], before.in1, out[2], before.out1};
  return {in[count + 1], in[count], out[count + 1], out[count]};
}

// Two sections in cascade over a run of up to kMax 16-bit samples, with what a receiver that stops
// inside the run needs to set its filters back to where that sample left them. With SSE2 both
// sections step together in the two lanes of one vector, the second one sample behind the first
// (runCascadePaired); elsewhere each section runs over the whole run in turn (runBiquadRun).
struct CascadeRun {
  static constexpr int32_t kMax = 256;
  // Two cells of history before the run and three spare after it (runBiquadRun): y the first
  // section's outputs, z the cascade's, out(i) = z[i + 2] for sample i. x holds the samples only
  // without SSE2; with it they are read from the run's own array, kept in samples.
  alignas(16) int32_t x[kMax + 5], y[kMax + 5], z[kMax + 5];
  const int16_t* samples = nullptr;
  BiquadState first, second;  // the sections' states before the run

  // Runs both sections over samples[0..n), n <= kMax, and advances their states past the run.
  // The samples stay in use until the run's last rewind.
  void run(BiquadState& a, const BiquadMultipliers& ma, BiquadState& b, const BiquadMultipliers& mb,
           const int16_t* samples, int32_t n);
  int32_t out(int32_t i) const { return z[i + 2]; }
  // Sets the states to those after the first count samples of the run.
  void rewind(BiquadState& a, BiquadState& b, int32_t count) const {
    if (count == 0) {
      a = first;
      b = second;
      return;
    }
    const int32_t x1 = samples[count - 1];
    const int32_t x2 = count >= 2 ? int32_t{samples[count - 2]} : first.in1;
    a = {x1, x2, y[count + 1], count >= 2 ? y[count] : first.out1};
    b = biquadStateAfter(second, y, z, count);
  }
};

// Truncate a double toward zero and keep the low 16 bits. Values far outside the 32-bit range are
// first reduced modulo 2^16 so the conversion is always defined (truncWrap16Wide, out of line).
// Inside (-2^31 - 1, 2^31), where every sample of the engine lies, the truncation toward zero is
// the conversion itself; NaN fails the test and takes the wide path. NaN and the infinities give 0.
int32_t truncWrap16Wide(double x);
inline int32_t truncWrap16(double x) {
  if (x > -2147483649.0 && x < 2147483648.0) return wrap16(static_cast<int64_t>(x));
  return truncWrap16Wide(x);
}

}  // namespace quorvel
