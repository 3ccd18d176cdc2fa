// Sums of products of 16-bit values in blocks of 8: exact in 16-bit lanes widened to 32 (pmaddwd on
// x86-64, whose baseline SSE2 has it; vmlal on arm64), or in plain integers elsewhere. The caller
// guarantees that every product and every sum fits 32 bits, so each form gives the same integer.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace quorvel {

// Sum of a[k] * b[k] for k < 8 * blocks; a is 16-byte aligned, b need not be.
inline int32_t dotInt16Blocks(const int16_t* a, const int16_t* b, int32_t blocks) {
#if defined(__SSE2__)
  __m128i sum = _mm_setzero_si128();
  for (int32_t k = 0; k < 8 * blocks; k += 8) {
    const __m128i av = _mm_load_si128(reinterpret_cast<const __m128i*>(a + k));
    const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(av, bv));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
#elif defined(__ARM_NEON) && defined(__aarch64__)
  int32x4_t sum = vdupq_n_s32(0);
  for (int32_t k = 0; k < 8 * blocks; k += 8) {
    const int16x8_t av = vld1q_s16(a + k);
    const int16x8_t bv = vld1q_s16(b + k);
    sum = vmlal_s16(sum, vget_low_s16(av), vget_low_s16(bv));
    sum = vmlal_high_s16(sum, av, bv);
  }
  return vaddvq_s32(sum);
#else
  int32_t sum = 0;
  for (int32_t k = 0; k < 8 * blocks; ++k) sum += int32_t{a[k]} * b[k];
  return sum;
#endif
}

}  // namespace quorvel
