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
    // NaN and the infinities have no integer part (fmod of an infinity is NaN): 0.
    if (!std::isfinite(t)) return 0;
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

#if defined(__SSE2__)
namespace {

// Both sections of a cascade in the two lanes of each vector: at step i the first lane gives the
// first section's output h(i) for sample i, the second lane the second section's l(i - 1), whose
// input h(i - 1) the step before made. Each lane forms the five terms of runBiquadFast, truncated
// in the packed conversion (exact below 2^31, which every term of a cascade fed 16-bit samples
// stays far below: its values stay below 3e5 in the receivers), and sums them modulo 2^32. The
// sections' first and last input coefficients are equal (b0 = b2), so the b0 term of an input is
// used again as its b2 term two steps later. Writes y[2..n + 1] and z[2..n + 1].
void runCascadePaired(const BiquadState& a, const BiquadMultipliers& ma, const BiquadState& b,
                      const BiquadMultipliers& mb, const int16_t* x, int32_t* y, int32_t* z,
                      int32_t n) {
  // _mm_set_pd takes the second lane first.
  const __m128d b0 = _mm_set_pd(mb.b0, ma.b0), b1 = _mm_set_pd(mb.b12[0], ma.b12[0]),
                a1 = _mm_set_pd(mb.a12[0], ma.a12[0]), a2 = _mm_set_pd(mb.a12[1], ma.a12[1]);
  auto terms = [](__m128d v, __m128d k) { return _mm_cvttpd_epi32(_mm_mul_pd(v, k)); };
  // The step's sum: u0 the inputs x(i) | h(i - 1), u1 the ones before, t2 the b0 terms of those
  // before them, y1 and y2 the outputs h(i - 1) | l(i - 2) and h(i - 2) | l(i - 3).
  auto sum = [&](__m128i t0, __m128d u1, __m128i t2, __m128d y1, __m128d y2) {
    return _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(t0, terms(u1, b1)), t2),
                         _mm_add_epi32(terms(y1, a1), terms(y2, a2)));
  };

  // Sample 0 through the first section alone (the second lane's sum is not used; its b0 term,
  // b0 * h(-1), is step 2's b2 term).
  const __m128i t0 = terms(_mm_set_pd(b.in1, x[0]), b0);
  const __m128i h0 = sum(t0, _mm_set_sd(a.in1), terms(_mm_set_sd(a.in2), b0), _mm_set_sd(a.out1),
                         _mm_set_sd(a.out2));
  const int32_t first = _mm_cvtsi128_si32(h0);
  y[2] = first;
  // The vectors of step 1.
  __m128d u0 = _mm_set_pd(first, n > 1 ? x[1] : 0);
  __m128d u1 = _mm_set_pd(b.in1, x[0]);
  __m128i t1 = t0;
  __m128i t2 = terms(_mm_set_pd(b.in2, a.in1), b0);
  __m128d y1 = _mm_set_pd(b.out1, first);
  __m128d y2 = _mm_set_pd(b.out2, a.out1);

  // Step i in place: the vectors named for step i are left holding those of step i + 1 in
  // swapped roles (u1 becomes u0, t2 becomes t1, y2 becomes y1), so two steps bring every one back
  // to its name. next is the sample after i (0 past the run's end: that lane is not used).
  auto advance = [&](const __m128d& v0, __m128d& v1, __m128i& s2, __m128d& w1, __m128d& w2,
                     int32_t i, int32_t next) {
    const __m128i t = terms(v0, b0);
    const __m128i v = sum(t, v1, s2, w1, w2);  // h(i) | l(i - 1)
    y[i + 2] = _mm_cvtsi128_si32(v);
    z[i + 1] = _mm_cvtsi128_si32(_mm_shuffle_epi32(v, 1));
    v1 = _mm_cvtepi32_pd(_mm_unpacklo_epi32(_mm_cvtsi32_si128(next), v));  // x(i + 1) | h(i)
    s2 = t;
    w2 = _mm_cvtepi32_pd(v);
  };
  auto last = [&](__m128d v0, __m128d v1, __m128i s2, __m128d w1, __m128d w2) {
    z[n + 1] = _mm_cvtsi128_si32(_mm_shuffle_epi32(sum(terms(v0, b0), v1, s2, w1, w2), 1));
  };
  int32_t i = 1;
  for (; i + 2 < n; i += 2) {
    advance(u0, u1, t2, y1, y2, i, x[i + 1]);
    advance(u1, u0, t1, y2, y1, i + 1, x[i + 2]);
  }
  if (i + 1 < n) {  // two steps left
    advance(u0, u1, t2, y1, y2, i, x[i + 1]);
    advance(u1, u0, t1, y2, y1, i + 1, 0);
    last(u0, u1, t2, y1, y2);
  } else if (i < n) {  // one
    advance(u0, u1, t2, y1, y2, i, 0);
    last(u1, u0, t1, y2, y1);
  } else {
    last(u0, u1, t2, y1, y2);
  }
}

// The paired form's condition: b0 = b2 in both sections (their multipliers equal).
bool pairable(const BiquadMultipliers& ma, const BiquadMultipliers& mb) {
  return ma.b0 == ma.b12[1] && mb.b0 == mb.b12[1];
}

}  // namespace
#endif

void CascadeRun::run(BiquadState& a, const BiquadMultipliers& ma, BiquadState& b,
                     const BiquadMultipliers& mb, const int16_t* in, int32_t n) {
  samples = in;
  first = a;
  second = b;
#if defined(__SSE2__)
  if (pairable(ma, mb)) {
    y[0] = b.in2;
    y[1] = b.in1;
    z[0] = b.out2;
    z[1] = b.out1;
    runCascadePaired(a, ma, b, mb, in, y, z, n);
    rewind(a, b, n);
    return;
  }
#endif
  for (int32_t i = 0; i < n; ++i) x[i + 2] = in[i];
  x[n + 2] = x[n + 3] = x[n + 4] = 0;
  runBiquadRun(a, ma, x, y, n);
  runBiquadRun(b, mb, y, z, n);
}

}  // namespace quorvel
