// Front end of the robust phase-mode receiver: each 8-sample block's complex carrier sum straight
// from the raw 16-bit samples. A band filter before the carrier mixer and the block's sum of mixer
// products are all linear, so together they are one FIR per block: a low-pass prototype q of 40
// taps (DC gain 8, the block's 8 samples) applied to the samples mixed down by the carrier. The
// carrier repeats every 64 samples, so the taps q(m) * carrier(n - m) form 8 rows, one for each
// block phase; row r serves the blocks that start at carrier sample 8r.
//
// The prototype (symmetric, least squares: flat to 1.4 kHz from the carrier, stop band from 4.5
// kHz away) passes 0.03 dB down at +-689 Hz and 0.75 dB at 1.4 kHz. In the block sums sound below
// 9.0 kHz and above 17.1 kHz is 30 dB down or more, below 8.1 kHz and above 18.0 kHz 70 dB. The
// bit windows sum 8 block sums, so sound whose offset from the carrier is a multiple of 5512.5 Hz
// (2067, 3445, 7580 and 8958 Hz) folds onto the carrier past their own rejection: the stop band
// is weighted there, and sound below 8 kHz reaches the windows 80 dB down or more (a loud note's
// partial at 2.07 kHz 84 dB). Its delay is 19.5 samples; a bit's window leaks under 2 % of
// itself into each neighbour.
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
static_assert(kRobustPhaseFirLength % 8 == 0 && kRobustPhaseFirLength <= 64,
              "the filter runs in groups of 8 taps, within one carrier period");

// 32768 cos(2 pi j / 64) for j = 0..16, a quarter of the carrier's cycle. The taps take the
// carrier from it at 2^15 and are rounded once: a carrier rounded to a coarser table first
// leaves an error that repeats every 64 samples, lines every 689 Hz that mix sound at those
// frequencies (2067 Hz, 2756 Hz ...) straight to the carrier past the low-pass, about 73 dB down.
constexpr int32_t kRobustPhaseQuarterCos[17] = {32768, 32610, 32138, 31357, 30274, 28899,
                                                27246, 25330, 23170, 20788, 18205, 15447,
                                                12540, 9512,  6393,  3212,  0};

// 32768 cos(2 pi j / 64) for any j.
constexpr int32_t robustPhaseCos(int32_t j) {
  j &= 63;
  return j <= 16   ? kRobustPhaseQuarterCos[j]
         : j <= 32 ? -kRobustPhaseQuarterCos[32 - j]
         : j <= 48 ? -kRobustPhaseQuarterCos[j - 32]
                   : kRobustPhaseQuarterCos[64 - j];
}

// The first half of the prototype q (the second is its mirror), x 2^13: it sums to 65536, 8
// times unity. Weighted least squares on a 5 Hz grid of offsets from the carrier, the gain at 0
// held at 8: gain 8 to 1.4 kHz (weight 0.1), 0 from 4.5 kHz (weight 1, and 10^5 from 5 to 21
// kHz, where sound below 8 kHz and above 18 kHz lands, its fold onto the carrier included).
constexpr int16_t kRobustPhaseLowPass[kRobustPhaseFirLength / 2] = {
    -5,   -19, -51, -105, -188, -294, -410, -508, -545, -471,
    -233, 214, 893, 1794, 2873, 4047, 5204, 6219, 6975, 7378};

// The taps carry 16 times the scale of a block sum (a carrier of 512 times the samples): the
// sum is shifted by this, rounded, to it.
constexpr int32_t kRobustPhaseFirShift = 4;

// One block phase's taps: tap k multiplies the k-th of the 40 samples that end with the block's
// last (oldest first), for the carrier and its negated quadrature (the product with the
// conjugate). Each row's taps sum below 2^16 in magnitude (49378 at most), so a sum over 16-bit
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
      // Carrier sample of the block's last sample (8r + 7) less the delay, a cycle on so that
      // it stays positive: its phase in 64ths of a turn (19 cycles in 64 samples).
      const int32_t phase = 19 * (8 * r + kRobustPhaseBlock - 1 - m + 64);
      // q (2^13) x carrier (2^15) / 2^15: 16 x (512 q) per unit of q, rounded half up. The
      // product stays below 2^28.
      t.rows[r].re[k] = static_cast<int16_t>((q * robustPhaseCos(phase) + (1 << 14)) >> 15);
      t.rows[r].im[k] = static_cast<int16_t>((-q * robustPhaseCos(phase - 16) + (1 << 14)) >> 15);
    }
  }
  return t;
}
inline constexpr RobustPhaseFirTable kRobustPhaseFir = makeRobustPhaseFir();

// The block's complex sum from x[0..40), the samples ending with the block's last, through row.
// The result is within 2^27 per component for 16-bit samples (32768 x 49378 / 16). The same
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
