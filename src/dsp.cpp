// The integer rules that are not inline.
#include "dsp.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel {

int32_t truncWrap16Wide(double x) {
  double t = std::trunc(x);
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) {
    if (std::isnan(t)) return 0;
    t = std::fmod(t, 65536.0);
  }
  return wrap16(static_cast<int64_t>(t));
}

void runBiquadRun(BiquadState& s, const BiquadMultipliers& m, int32_t* in, int32_t* out,
                  int32_t n) {
  in[0] = s.in2;
  in[1] = s.in1;
  out[0] = s.out2;
  out[1] = s.out1;
  int32_t* const ff = out + 2;  // the feed-forward sums, replaced by the outputs below
#if defined(__SSE2__)
  // Four samples at a time, each vector of four terms as two of doubles.
  const __m128d b0 = _mm_set1_pd(m.b0), b1 = _mm_set1_pd(m.b12[0]), b2 = _mm_set1_pd(m.b12[1]);
  for (int32_t i = 0; i < n; i += 4) {
    auto terms = [&](int32_t at, __m128d k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
      const __m128i low = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtepi32_pd(v), k));
      const __m128i high = _mm_cvttpd_epi32(
          _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2))), k));
      return _mm_unpacklo_epi64(low, high);
    };
    const __m128i sum =
        _mm_add_epi32(_mm_add_epi32(terms(i + 2, b0), terms(i + 1, b1)), terms(i, b2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ff + i), sum);
  }
#else
  for (int32_t i = 0; i < n; ++i) {
    ff[i] =
        static_cast<int32_t>(multipliedTerm(m.b0, in[i + 2]) + multipliedTerm(m.b12[0], in[i + 1]) +
                             multipliedTerm(m.b12[1], in[i]));
  }
#endif
  // The outputs as doubles too (every 32-bit value is exact in one), so the products need no
  // conversion of the value just made; two samples a round.
  const double a1 = m.a12[0], a2 = m.a12[1];
  auto feedback = [](double k, double v) {
    return static_cast<uint32_t>(static_cast<int64_t>(k * v));
  };
  double o1 = s.out1, o2 = s.out2;
  int32_t i = 0;
  for (; i + 1 < n; i += 2) {
    const int32_t y0 =
        static_cast<int32_t>(static_cast<uint32_t>(ff[i]) + feedback(a1, o1) + feedback(a2, o2));
    const double d0 = y0;
    const int32_t y1 = static_cast<int32_t>(static_cast<uint32_t>(ff[i + 1]) + feedback(a1, d0) +
                                            feedback(a2, o1));
    out[i + 2] = y0;
    out[i + 3] = y1;
    o2 = d0;
    o1 = y1;
  }
  if (i < n) {
    out[i + 2] =
        static_cast<int32_t>(static_cast<uint32_t>(ff[i]) + feedback(a1, o1) + feedback(a2, o2));
  }
  s = biquadStateAfter(s, in, out, n);
}

void CascadeRun::run(BiquadState& a, const BiquadMultipliers& ma, BiquadState& b,
                     const BiquadMultipliers& mb, const int16_t* samples, int32_t n) {
  for (int32_t i = 0; i < n; ++i) x[i + 2] = samples[i];
  x[n + 2] = x[n + 3] = x[n + 4] = 0;
  first = a;
  second = b;
  runBiquadRun(a, ma, x, y, n);
  runBiquadRun(b, mb, y, z, n);
}

}  // namespace quorvel
