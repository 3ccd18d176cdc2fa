// The band filter of the robust pulse-mode receiver's energy detector: a linear-phase FIR
// high-pass in 16-bit taps on the 16-bit recording, computed at every second sample only (the
// energy needs no more), four outputs at a time in 16-bit multiply-adds where the machine has
// them. The sums are exact 32-bit integers, so every form gives the same values.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace quorvel {

// Taps x 2^15 of x[t - 23] .. x[t] for the output at sample t, symmetric about x[t - 11] (the
// first tap is 0, to make 12 pairs): a minimax design of 23 taps, at least 81 dB down below
// 6 kHz and 52 below 8 kHz, within 0.75 dB of unity from 12 kHz up (-3 dB at 11.36 kHz; 75 and
// 45 dB were the old elliptic filter's, a 31-tap design's 65 dB at 8 kHz decoded no low-band
// channel of the sweep better and cost 1.5 instructions a sample more). The magnitudes sum to
// 55670, so no sum of 16-bit samples times the taps leaves 32 bits.
constexpr int32_t kRobustPulseBandTaps = 24;
alignas(16) constexpr int16_t kRobustPulseBand[kRobustPulseBandTaps] = {
    0,     -100,   537,  -964, 301, 979,   -366, -1636, 455, 3179, -524, -10327,
    16934, -10327, -524, 3179, 455, -1636, -366, 979,   301, -964, 537,  -100};
// Each pair of taps (2p, 2p + 1) four times, for 16-bit multiply-adds.
struct RobustPulseBandPairs {
  alignas(16) int16_t lanes[kRobustPulseBandTaps / 2][8];
};
constexpr RobustPulseBandPairs robustPulseBandPairs() {
  RobustPulseBandPairs t{};
  for (int32_t p = 0; p < kRobustPulseBandTaps / 2; ++p) {
    for (int32_t r = 0; r < 4; ++r) {
      t.lanes[p][2 * r] = kRobustPulseBand[2 * p];
      t.lanes[p][2 * r + 1] = kRobustPulseBand[2 * p + 1];
    }
  }
  return t;
}
constexpr RobustPulseBandPairs kRobustPulseBandPairs = robustPulseBandPairs();
// Outputs at 2^4 times the sample scale.
constexpr int32_t kRobustPulseBandShift = 11;

// The output whose window (its last sample at x[kRobustPulseBandTaps - 1]) starts at x.
inline int32_t robustPulseBandAt(const int16_t* x) {
  int32_t sum = 0;
  for (int32_t j = 0; j < kRobustPulseBandTaps; ++j) sum += int32_t{kRobustPulseBand[j]} * x[j];
  return sum >> kRobustPulseBandShift;
}

// Energy of one output at the sample scale: each output stands for two samples of the band.
inline int64_t robustPulseBandEnergy(int32_t y) {
  return (int64_t{y} * y) >> 7;
}

// The outputs of the windows at x, x + 2, x + 4 and x + 6 (x[0 .. kRobustPulseBandTaps + 5]
// read), as the energies of
// the first two and of the last two (robustPulseBandEnergy summed).
inline void robustPulseBandFour(const int16_t* x, int64_t* energy) {
#if defined(__SSE2__)
  // Lane r pairs x[2p + 2r], x[2p + 2r + 1] with taps 2p, 2p + 1: one unaligned load and one
  // multiply-add per pair of taps gives all four outputs.
  __m128i sum = _mm_setzero_si128();
  for (int32_t p = 0; p < kRobustPulseBandTaps / 2; ++p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2 * p));
    const auto* taps = reinterpret_cast<const __m128i*>(kRobustPulseBandPairs.lanes[p]);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // The taps straight from memory: left to itself the compiler loads each pair of taps into
    // a register first, a quarter more instructions in the receiver's most frequent loop.
    __asm__("pmaddwd %1, %0" : "+x"(v) : "m"(*taps));
#else
    v = _mm_madd_epi16(v, _mm_load_si128(taps));
#endif
    sum = _mm_add_epi32(sum, v);
  }
  // |y| squared in 64-bit lanes (outputs 0 and 2, then 1 and 3), each shifted, then paired.
  const __m128i y = _mm_srai_epi32(sum, kRobustPulseBandShift);
  const __m128i sign = _mm_srai_epi32(y, 31);
  const __m128i a = _mm_sub_epi32(_mm_xor_si128(y, sign), sign);
  const __m128i b = _mm_srli_epi64(a, 32);
  const __m128i e =
      _mm_add_epi64(_mm_srli_epi64(_mm_mul_epu32(a, a), 7), _mm_srli_epi64(_mm_mul_epu32(b, b), 7));
  energy[0] = _mm_cvtsi128_si64(e);
  energy[1] = _mm_cvtsi128_si64(_mm_unpackhi_epi64(e, e));
#elif defined(__ARM_NEON) && defined(__aarch64__)
  // vld2 parts x[2p + 2r] and x[2p + 2r + 1] into two vectors of the four windows.
  int32x4_t sum = vdupq_n_s32(0);
  for (int32_t p = 0; p < kRobustPulseBandTaps / 2; ++p) {
    const int16x4x2_t v = vld2_s16(x + 2 * p);
    sum = vmlal_n_s16(sum, v.val[0], kRobustPulseBand[2 * p]);
    sum = vmlal_n_s16(sum, v.val[1], kRobustPulseBand[2 * p + 1]);
  }
  const int32x4_t y = vshrq_n_s32(sum, kRobustPulseBandShift);
  const int64x2_t low = vshrq_n_s64(vmull_s32(vget_low_s32(y), vget_low_s32(y)), 7);
  const int64x2_t high = vshrq_n_s64(vmull_high_s32(y, y), 7);
  const int64x2_t e = vpaddq_s64(low, high);
  energy[0] = vgetq_lane_s64(e, 0);
  energy[1] = vgetq_lane_s64(e, 1);
#else
  for (int32_t r = 0; r < 2; ++r) {
    energy[r] = robustPulseBandEnergy(robustPulseBandAt(x + 4 * r)) +
                robustPulseBandEnergy(robustPulseBandAt(x + 4 * r + 2));
  }
#endif
}

}  // namespace quorvel
