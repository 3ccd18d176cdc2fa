// Front end of the robust phase-mode receiver: each 8-sample block's complex carrier sum straight
// from the raw 16-bit samples. A band filter before the carrier mixer and the block's sum of mixer
// products are all linear, so together they are one FIR per block: a low-pass prototype q of 40
// taps (DC gain 8, the block's 8 samples) applied to the samples mixed down by the carrier. The
// carrier repeats every 64 samples, so the taps q(m) * carrier(n - m) form 8 rows, one for each
// block phase; row r serves the blocks that start at carrier sample 8r.
//
// The prototype (symmetric, least squares: flat to 1.4 kHz from the carrier, stop band from 4.5
// kHz away) passes 0.2 dB down at +-689 Hz and 0.9 dB at 1.4 kHz. Sound below 8.9 kHz and above
// 17.3 kHz is 30 dB down or more, below 8.1 kHz and above 18.1 kHz 53 dB (below 6 kHz 60 dB),
// before the bit windows' own rejection. Its delay is 19.5 samples; a bit's window leaks under
// 2 % of itself into each neighbour.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "modem/robust_dsp.h"

namespace quorvel {

constexpr int32_t kRobustPhaseBlock = 8;       // samples per stored running sum
constexpr int32_t kRobustPhaseFirLength = 40;  // taps of the block filter
// Samples of history the filter reads before each block's own 8.
constexpr int32_t kRobustPhaseFirTail = kRobustPhaseFirLength - kRobustPhaseBlock;
static_assert(kRobustPhaseFirLength % 8 == 0, "the filter runs in groups of 8 taps");

// 512 cos(2 pi 19 k / 64); the sine is the same table 16 entries on, negated.
constexpr int16_t kRobustPhaseCarrier[64] = {
    512,  -149, -426, 396,  196,  -510, 100,  452,  -362, -241, 502,  -50,  -473, 325,  284,  -490,
    0,    490,  -284, -325, 473,  50,   -502, 241,  362,  -452, -100, 510,  -196, -396, 426,  149,
    -512, 149,  426,  -396, -196, 510,  -100, -452, 362,  241,  -502, 50,   473,  -325, -284, 490,
    0,    -490, 284,  325,  -473, -50,  502,  -241, -362, 452,  100,  -510, 196,  396,  -426, -149};

// The first half of the prototype q (the second is its mirror), x 2^13: it sums to 65536, 8
// times unity.
constexpr int16_t kRobustPhaseLowPass[kRobustPhaseFirLength / 2] = {
    46,   86,   118, 123,  80,   -24,  -187, -382, -560, -648,
    -566, -237, 388, 1316, 2503, 3849, 5215, 6437, 7358, 7853};

// The taps carry 16 times the scale of a block sum (the carrier's 512 times the samples): the
// sum is shifted by this, rounded, to it.
constexpr int32_t kRobustPhaseFirShift = 4;

// One block phase's taps: tap k multiplies the k-th of the 40 samples that end with the block's
// last (oldest first), for the carrier and its negated quadrature (the product with the
// conjugate). Each row's taps sum below 2^16 in magnitude (49004 at most), so a sum over 16-bit
// samples stays inside 32 bits in any order.
struct RobustPhaseFirRow {
  alignas(16) int16_t re[kRobustPhaseFirLength];
  alignas(16) int16_t im[kRobustPhaseFirLength];
};
struct RobustPhaseFirTable {
  RobustPhaseFirRow rows[8];
};

constexpr RobustPhaseFirTable makeRobustPhaseFir() {
  RobustPhaseFirTable t{};
  for (int32_t r = 0; r < 8; ++r) {
    for (int32_t k = 0; k < kRobustPhaseFirLength; ++k) {
      const int32_t m = kRobustPhaseFirLength - 1 - k;  // the tap's delay in samples
      const int32_t q = kRobustPhaseLowPass[std::min(m, kRobustPhaseFirLength - 1 - m)];
      // Carrier sample of the block's last sample (8r + 7) less the delay, within 0..63.
      const int32_t n = (8 * r + kRobustPhaseBlock - 1 - m + 64 * kRobustPhaseFirLength) & 63;
      // q (2^13) x carrier (512) / 2^9: 16 x (512 q) per unit of q, rounded half up.
      t.rows[r].re[k] = static_cast<int16_t>((q * kRobustPhaseCarrier[n] + 256) >> 9);
      t.rows[r].im[k] = static_cast<int16_t>((-q * kRobustPhaseCarrier[(n + 16) & 63] + 256) >> 9);
    }
  }
  return t;
}
inline constexpr RobustPhaseFirTable kRobustPhaseFir = makeRobustPhaseFir();

// The block's complex sum from x[0..40), the samples ending with the block's last, through row.
// The result is within 2^27 per component for 16-bit samples (32768 x 49004 / 16). The same
// integers on every machine.
inline Cplx64 robustPhaseFirBlock(const int16_t* x, const RobustPhaseFirRow& row) {
  int32_t re = 0, im = 0;
#if defined(__SSE2__)
  __m128i accRe = _mm_setzero_si128(), accIm = _mm_setzero_si128();
  for (int32_t k = 0; k < kRobustPhaseFirLength; k += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
    accRe = _mm_add_epi32(
        accRe, _mm_madd_epi16(v, _mm_load_si128(reinterpret_cast<const __m128i*>(row.re + k))));
    accIm = _mm_add_epi32(
        accIm, _mm_madd_epi16(v, _mm_load_si128(reinterpret_cast<const __m128i*>(row.im + k))));
  }
  // Lanes of re and im interleaved and added: re0+re2, im0+im2, re1+re3, im1+im3; then halves.
  const __m128i pairs =
      _mm_add_epi32(_mm_unpacklo_epi32(accRe, accIm), _mm_unpackhi_epi32(accRe, accIm));
  const __m128i both = _mm_add_epi32(pairs, _mm_srli_si128(pairs, 8));
  re = _mm_cvtsi128_si32(both);
  im = _mm_cvtsi128_si32(_mm_srli_si128(both, 4));
#elif defined(__ARM_NEON) && defined(__aarch64__)
  int32x4_t accRe = vdupq_n_s32(0), accIm = vdupq_n_s32(0);
  for (int32_t k = 0; k < kRobustPhaseFirLength; k += 8) {
    const int16x8_t v = vld1q_s16(x + k);
    const int16x8_t tr = vld1q_s16(row.re + k), ti = vld1q_s16(row.im + k);
    accRe = vmlal_high_s16(vmlal_s16(accRe, vget_low_s16(v), vget_low_s16(tr)), v, tr);
    accIm = vmlal_high_s16(vmlal_s16(accIm, vget_low_s16(v), vget_low_s16(ti)), v, ti);
  }
  re = vaddvq_s32(accRe);
  im = vaddvq_s32(accIm);
#else
  for (int32_t k = 0; k < kRobustPhaseFirLength; ++k) {
    re += int32_t{x[k]} * row.re[k];
    im += int32_t{x[k]} * row.im[k];
  }
#endif
  constexpr int32_t kHalf = 1 << (kRobustPhaseFirShift - 1);
  return {(re + kHalf) >> kRobustPhaseFirShift, (im + kHalf) >> kRobustPhaseFirShift};
}

}  // namespace quorvel
