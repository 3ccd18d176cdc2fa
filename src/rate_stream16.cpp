// Integer rate conversion of recordings to 44100 Hz: a polyphase bank of Kaiser-windowed sincs in
// Q15, one filter per fractional position of an output sample between two input samples; the
// dot products of 16-bit values in 32-bit sums (pmaddwd where the compiler vectorises them).
#include <algorithm>
#include <cmath>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quorvel/rate_stream.h"

namespace quorvel {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kOutRate = 44100;
constexpr double kPassHz = 20100;               // flat to here
constexpr double kStopHz = kOutRate - kPassHz;  // aliases of what lies above fold above kPassHz
constexpr double kAttenuationDb = 64.0;
constexpr double kKaiserBeta = 0.1102 * (kAttenuationDb - 8.7);
constexpr int32_t kTaps = 48;  // Kaiser's length for 64 dB over 3.9 kHz at 48 kHz, in whole 8s
constexpr int32_t kHalf = kTaps / 2;
constexpr size_t kCompactAt = 8192;

double besselI0(double x) {
  double sum = 1, term = 1;
  const double q = x * x / 4;
  for (int k = 1; k < 64 && term > 1e-17 * sum; ++k) {
    term *= q / (double(k) * k);
    sum += term;
  }
  return sum;
}

// Sum of x[j] * c[j] over the taps (c 16-byte aligned: the bank's storage is, and each filter
// is 96 bytes long): products of 16-bit values, each pair summed in 32 bits, the
// whole within 32 bits (the taps' magnitudes sum to about 1.3 * 32768).
int32_t dot(const int16_t* x, const int16_t* c) {
#if defined(__SSE2__)
  __m128i sum = _mm_setzero_si128();
  for (int32_t j = 0; j < kTaps; j += 8) {
    const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j));
    const __m128i cv = _mm_load_si128(reinterpret_cast<const __m128i*>(c + j));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(xv, cv));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
#else
  int32_t sum = 0;
  for (int32_t j = 0; j < kTaps; ++j) sum += int32_t{x[j]} * c[j];
  return sum;
#endif
}

}  // namespace

bool PcmRateStream::open(uint32_t fromRate) {
  const uint32_t to = static_cast<uint32_t>(kOutRate);
  // The filter's length holds its attenuation up to 48000 Hz; above, RateStream serves.
  if (fromRate <= to || fromRate > 48000) return false;
  const uint32_t g = std::gcd(fromRate, to);
  if (to / g > kMaxPhases) return false;
  inStep_ = fromRate / g;
  outStep_ = to / g;
  // Cycles per input sample: the cut-off midway through the transition band.
  const double cutoff = (kPassHz + kStopHz) / 2 / fromRate;
  bank_.assign(static_cast<size_t>(outStep_) * kTaps, 0);
  const double norm = besselI0(kKaiserBeta);
  for (uint32_t p = 0; p < outStep_; ++p) {
    // Tap j weighs input sample whole - kHalf + 1 + j for an output p / outStep_ beyond whole.
    double v[kTaps], sum = 0;
    for (int32_t j = 0; j < kTaps; ++j) {
      const double u = double(j) - kHalf + 1 - double(p) / outStep_;
      const double x = u / kHalf;
      v[j] = 0;
      if (std::fabs(x) >= 1) continue;
      const double a = 2 * cutoff * u;
      const double sinc = a == 0 ? 1 : std::sin(kPi * a) / (kPi * a);
      v[j] = sinc * besselI0(kKaiserBeta * std::sqrt(1 - x * x)) / norm;
      sum += v[j];
    }
    // Each filter passes a constant unchanged (its taps sum to 32768 but for rounding).
    for (int32_t j = 0; j < kTaps; ++j) {
      bank_[p * kTaps + static_cast<uint32_t>(j)] =
          static_cast<int16_t>(std::lround(v[j] / sum * 32768.0));
    }
  }
  history_.assign(kHalf - 1, 0);
  historyStart_ = -(kHalf - 1);
  inCount_ = outCount_ = whole_ = 0;
  phase_ = 0;
  return true;
}

void PcmRateStream::produce(std::vector<int16_t>& out, uint64_t limit) {
  const int64_t end = historyStart_ + static_cast<int64_t>(history_.size());
  // Outputs whose last tap has its input: whole - kHalf + kTaps < end.
  const int64_t lastWhole = end - kTaps + kHalf - 1;
  if (static_cast<int64_t>(whole_) <= lastWhole && outCount_ < limit) {
    const uint64_t reach =
        ((static_cast<uint64_t>(lastWhole) - whole_ + 1) * outStep_ - phase_ + inStep_ - 1) /
        inStep_;
    const uint64_t n = std::min(reach, limit - outCount_);
    const size_t at = out.size();
    out.resize(at + n);
    int16_t* o = out.data() + at;
    const int16_t* history = history_.data() - historyStart_;  // indexed by input sample
    for (uint64_t k = 0; k < n; ++k) {
      const int64_t first = static_cast<int64_t>(whole_) - kHalf + 1;
      const int32_t sum = dot(history + first, &bank_[static_cast<size_t>(phase_) * kTaps]);
      // Q15 to samples, rounded; a full-scale step can overshoot by the filter's ripple.
      o[k] = static_cast<int16_t>(std::clamp((sum + (1 << 14)) >> 15, -32768, 32767));
      phase_ += inStep_;
      whole_ += phase_ / outStep_;
      phase_ %= outStep_;
    }
    outCount_ += n;
  }
  const int64_t keep = static_cast<int64_t>(whole_) - kHalf + 1 - historyStart_;
  if (keep > static_cast<int64_t>(kCompactAt)) {
    history_.erase(history_.begin(), history_.begin() + keep);
    historyStart_ += keep;
  }
}

void PcmRateStream::process(const int16_t* in, size_t n, std::vector<int16_t>& out) {
  history_.insert(history_.end(), in, in + n);
  inCount_ += n;
  produce(out, UINT64_MAX);
}

void PcmRateStream::finish(std::vector<int16_t>& out) {
  history_.insert(history_.end(), kTaps, 0);
  const uint64_t total = (inCount_ * outStep_ + inStep_ / 2) / inStep_;
  produce(out, total);
  history_.assign(kHalf - 1, 0);
  historyStart_ = -(kHalf - 1);
  inCount_ = outCount_ = whole_ = 0;
  phase_ = 0;
}

}  // namespace quorvel
