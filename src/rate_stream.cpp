// Stream rate conversion: a bank of Kaiser-windowed sinc filters, one per fractional position of
// an output sample between two input samples. Where both rates are whole numbers the positions
// repeat exactly (48000 to 44100: 147 of them) and each output is one filter's dot product;
// otherwise 2 filters of a finer grid are mixed linearly. And PcmRateStream, its integer form for
// recordings: a polyphase bank in Q14, dot products of 16-bit values in 32-bit sums (pmaddwd on
// x86-64, smlal on arm64, a portable loop elsewhere; the same integers from all three).
#include "quorvel/rate_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>  // AVX2, for the functions built for it alone
#endif
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace quorvel {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The pass band ends at 91.3% of the lower rate's Nyquist frequency, the stop band begins at it.
constexpr double kPassEdge = 0.913 * 0.5;
constexpr double kStopEdge = 0.5;
constexpr double kAttenuationDb = 100.0;
// Kaiser's design rules for that attenuation: the window's shape and the filter's length.
constexpr double kKaiserBeta = 0.1102 * (kAttenuationDb - 8.7);
constexpr double kLengthFactor = (kAttenuationDb - 8.0) / (2.285 * 2.0 * kPi);
// Bounds of the filter bank, in coefficients: exact positions up to this many, else a grid.
constexpr size_t kMaxBank = size_t{1} << 20;
constexpr size_t kMaxGridPhases = 512;
constexpr size_t kMinGridPhases = 16;
// Partial sums of a dot product, added in a fixed order: the compiler may then compute them side
// by side (the result does not depend on the machine).
constexpr size_t kLanes = 8;
// Input kept before the oldest sample still needed, before the history is moved down.
constexpr size_t kCompactAt = 8192;

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
  double sum = 1, term = 1;
  const double q = x * x / 4;
  for (int k = 1; k < 64 && term > 1e-17 * sum; ++k) {
    term *= q / (double(k) * k);
    sum += term;
  }
  return sum;
}

bool wholeRate(double r) {
  return r == std::floor(r) && r <= 4294967295.0;
}

}  // namespace

bool RateStream::open(double fromRate, double toRate, std::string& error) {
  if (!(fromRate > 0) || !(toRate > 0) || !std::isfinite(fromRate) || !std::isfinite(toRate) ||
      toRate / fromRate > 256 || fromRate / toRate > 256) {
    error = "rate conversion cannot start: rates must be positive, at most 256 times apart";
    return false;
  }
  copy_ = fromRate == toRate;
  step_ = fromRate / toRate;
  inStep_ = outStep_ = 0;
  bank_.clear();
  if (!copy_) {
    const double lower = std::min(fromRate, toRate);
    // Cycles per input sample: the cut-off midway through the transition band, and its width.
    const double cutoff = (kPassEdge + kStopEdge) / 2 * lower / fromRate;
    const double width = (kStopEdge - kPassEdge) * lower / fromRate;
    const double half = kLengthFactor / width / 2;  // half the filter's length, input samples
    const size_t h = static_cast<size_t>(std::ceil(half));
    half_ = h;
    // Whole groups of kLanes taps (the last ones zero), so that the dot products vectorise.
    taps_ = (2 * h + kLanes - 1) / kLanes * kLanes;
    if (wholeRate(fromRate) && wholeRate(toRate)) {
      const uint64_t from = static_cast<uint64_t>(fromRate), to = static_cast<uint64_t>(toRate);
      const uint64_t g = std::gcd(from, to);
      if (to / g * taps_ <= kMaxBank) {
        inStep_ = from / g;
        outStep_ = to / g;
      }
    }
    phases_ = outStep_ != 0 ? static_cast<size_t>(outStep_)
                            : std::clamp(kMaxBank / taps_, kMinGridPhases, kMaxGridPhases);
    // Filter p serves an output at p / phases_ of the way from input sample i to i + 1; its tap
    // j weighs input sample i - h + 1 + j. The extra filter phases_ closes the grid's last step.
    bank_.assign((phases_ + 1) * taps_, 0.0f);
    const double norm = besselI0(kKaiserBeta);
    for (size_t p = 0; p <= phases_; ++p) {
      float* c = &bank_[p * taps_];
      double sum = 0;
      std::vector<double> v(taps_);
      for (size_t j = 0; j < taps_; ++j) {
        const double u = double(j) - double(h) + 1 - double(p) / double(phases_);
        const double x = u / half;
        if (std::fabs(x) >= 1) continue;
        const double a = 2 * cutoff * u;
        const double sinc = a == 0 ? 1 : std::sin(kPi * a) / (kPi * a);
        v[j] = 2 * cutoff * sinc * besselI0(kKaiserBeta * std::sqrt(1 - x * x)) / norm;
        sum += v[j];
      }
      // Each filter passes a constant unchanged.
      for (size_t j = 0; j < taps_; ++j) c[j] = static_cast<float>(v[j] / sum);
    }
  }
  restart();
  return true;
}

void RateStream::restart() {
  inCount_ = outCount_ = 0;
  const size_t h = half_;
  history_.assign(h, 0.0f);
  historyStart_ = -static_cast<int64_t>(h);
}

void RateStream::position(uint64_t& whole, size_t& phase, double& mix) const {
  if (outStep_ != 0) {
    const uint64_t at = outCount_ * inStep_;
    whole = at / outStep_;
    phase = static_cast<size_t>(at % outStep_);
    mix = 0;
    return;
  }
  const double t = static_cast<double>(outCount_) * step_;
  whole = static_cast<uint64_t>(t);
  const double grid = (t - static_cast<double>(whole)) * static_cast<double>(phases_);
  phase = std::min(static_cast<size_t>(grid), phases_ - 1);
  mix = grid - static_cast<double>(phase);
}

namespace {

float dot(const float* x, const float* c, size_t n) {
  float lane[kLanes] = {};
  for (size_t j = 0; j < n; j += kLanes) {
    for (size_t k = 0; k < kLanes; ++k) lane[k] += x[j + k] * c[j + k];
  }
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

}  // namespace

float RateStream::convolve(const float* at, size_t phase, double mix) const {
  const float* c = &bank_[phase * taps_];
  const float a = dot(at, c, taps_);
  if (mix == 0) return a;
  const float b = dot(at, c + taps_, taps_);
  return static_cast<float>(a + (b - a) * mix);
}

// Makes every output whose filter has its input, up to limit outputs in all.
void RateStream::produce(std::vector<float>& out, uint64_t limit) {
  const int64_t h = static_cast<int64_t>(half_);
  const int64_t end = historyStart_ + static_cast<int64_t>(history_.size());
  while (outCount_ < limit) {
    uint64_t whole = 0;
    size_t phase = 0;
    double mix = 0;
    position(whole, phase, mix);
    const int64_t first = static_cast<int64_t>(whole) - h + 1;
    if (first + static_cast<int64_t>(taps_) > end) break;
    out.push_back(convolve(&history_[static_cast<size_t>(first - historyStart_)], phase, mix));
    ++outCount_;
  }
  // The input before the next output's first tap is no longer needed.
  uint64_t whole = 0;
  size_t phase = 0;
  double mix = 0;
  position(whole, phase, mix);
  const int64_t keep = static_cast<int64_t>(whole) - h + 1 - historyStart_;
  if (keep > static_cast<int64_t>(kCompactAt)) {
    history_.erase(history_.begin(), history_.begin() + keep);
    historyStart_ += keep;
  }
}

void RateStream::process(const float* in, size_t n, std::vector<float>& out) {
  if (copy_) {
    out.insert(out.end(), in, in + n);
    return;
  }
  history_.insert(history_.end(), in, in + n);
  inCount_ += n;
  produce(out, UINT64_MAX);
}

void RateStream::finish(std::vector<float>& out) {
  if (copy_) return;
  // Silence after the end gives the last outputs their input.
  history_.insert(history_.end(), taps_, 0.0f);
  const uint64_t total = static_cast<uint64_t>(std::llround(static_cast<double>(inCount_) / step_));
  produce(out, total);
  restart();
}

// --- PcmRateStream: 16-bit recordings to 44100 Hz in integers --------------------------------

namespace {

constexpr double kOutRate = 44100;
// The pass band's edge: the receivers' bands end near 20 kHz.
constexpr double kPassHz = 19700;
// The stop band's edge for the images: at 48000 Hz the image of a tone at f lies at 48000 - f and
// folds to f - 3900, so from here on the images of 22 kHz and below (landing below 18.1 kHz) are
// attenuated in full; those of 22 to 24 kHz, where recordings hold next to nothing, land at 18.1
// to 20.1 kHz, less attenuated.
constexpr double kStopHz = 26000;
// Kaiser's window for this attenuation; 24 taps make the transition from kPassHz to kStopHz.
constexpr double kPcmAttenuationDb = 47.0;
constexpr double kPcmKaiserBeta = 0.1102 * (kPcmAttenuationDb - 8.7);
constexpr int32_t kPcmTaps = 24;  // three vectors of 8
constexpr int32_t kPcmHalf = kPcmTaps / 2;
static_assert(kPcmTaps % 8 == 0, "the filters run in groups of 8 taps");
constexpr size_t kPcmCompactAt = 8192;
constexpr uint32_t kPcmGroup = 8;  // outputs computed together by the vector loop
// The filters' scale: Q14, not Q15, as the magnitudes of a filter's taps may sum to over twice
// its unity (the sinc's tails at a cut-off near the input's Nyquist frequency), and 32768 times
// that must stay within 32 bits. Every partial sum of a dot product then does too, so the sums
// come out the same in any order: the vector and portable loops give the same integers.
constexpr int32_t kPcmShift = 14;

// Sum in Q14 rounded (a half up) and held to 16 bits: a full-scale step can overshoot by the
// filter's ripple.
inline int16_t pcmRound(int32_t sum) {
  return static_cast<int16_t>(
      std::clamp((sum + (1 << (kPcmShift - 1))) >> kPcmShift, -32768, 32767));
}

// The portable form of one output: the taps at x through the filter c.
int16_t pcmOutputPlain(const int16_t* x, const int16_t* c) {
  int32_t sum = 0;
  for (int32_t j = 0; j < kPcmTaps; ++j) sum += int32_t{x[j]} * c[j];
  return pcmRound(sum);
}

#if defined(__SSE2__)
// The sum of x[j] * c[j] as four partial sums in the lanes of a vector (pmaddwd: products of
// 16-bit values, each pair summed in 32 bits). c is 16-byte aligned: the bank's storage is, and
// each filter is a whole number of vectors long.
inline __m128i pcmSums(const int16_t* x, const int16_t* c) {
  __m128i sum = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                               _mm_load_si128(reinterpret_cast<const __m128i*>(c)));
  for (int32_t j = 8; j < kPcmTaps; j += 8) {
    const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j));
    const __m128i cv = _mm_load_si128(reinterpret_cast<const __m128i*>(c + j));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(xv, cv));
  }
  return sum;
}

// The whole sums of four outputs' partial sums, lane by lane (a0 + a2 | b0 + b2 | a1 + a3 |
// b1 + b3, the same of e and d, then the halves of both added), rounded as pcmRound does.
inline __m128i pcmTotals(__m128i a, __m128i b, __m128i e, __m128i d) {
  const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  const __m128i ed = _mm_add_epi32(_mm_unpacklo_epi32(e, d), _mm_unpackhi_epi32(e, d));
  const __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(ab, ed), _mm_unpackhi_epi64(ab, ed));
  return _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(1 << (kPcmShift - 1))), kPcmShift);
}

// Eight rounded outputs held to 16 bits (packssdw) and stored.
inline void pcmStore8(int16_t* o, __m128i low, __m128i high) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packs_epi32(low, high));
}
#define QUORVEL_PCM_VECTOR 1

#if defined(__x86_64__) && defined(__GNUC__)
// The same outputs with AVX2, where the machine has it: each output's first 16 taps in one
// 256-bit pmaddwd and its last 8 in a 128-bit one, the eight outputs' sums reduced by phaddd.
#define QUORVEL_PCM_AVX2 1
static_assert(kPcmTaps == 24, "the AVX2 loop takes 16 + 8 taps");
__attribute__((target("avx2"))) inline __m256i pcmSums256(const int16_t* x, const int16_t* c) {
  const __m256i a = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)),
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)));
  const __m128i b = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 16)),
                                   _mm_load_si128(reinterpret_cast<const __m128i*>(c + 16)));
  return _mm256_add_epi32(a, _mm256_zextsi128_si256(b));
}

__attribute__((target("avx2"))) inline void pcmOutputsAvx2(const int16_t* start,
                                                           const int32_t* whole, const int16_t* c,
                                                           int16_t* o) {
  __m256i s[kPcmGroup];
  for (uint32_t k = 0; k < kPcmGroup; ++k) s[k] = pcmSums256(start + whole[k], c + k * kPcmTaps);
  // Sums of outputs 0..3 in the low half's lanes and 4..7 in the high half's, each in two parts.
  const __m256i q0 =
      _mm256_hadd_epi32(_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]));
  const __m256i q1 =
      _mm256_hadd_epi32(_mm256_hadd_epi32(s[4], s[5]), _mm256_hadd_epi32(s[6], s[7]));
  const __m256i sums = _mm256_add_epi32(_mm256_permute2x128_si256(q0, q1, 0x20),
                                        _mm256_permute2x128_si256(q0, q1, 0x31));
  const __m256i q =
      _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(1 << (kPcmShift - 1))), kPcmShift);
  const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), packed);
}
#endif
#elif defined(__ARM_NEON) && defined(__aarch64__)
// The sum of x[j] * c[j] as four partial sums (smlal: products of 16-bit values added in 32 bits).
inline int32x4_t pcmSums(const int16_t* x, const int16_t* c) {
  int32x4_t sum = vdupq_n_s32(0);
  for (int32_t j = 0; j < kPcmTaps; j += 8) {
    const int16x8_t xv = vld1q_s16(x + j), cv = vld1q_s16(c + j);
    sum = vmlal_high_s16(vmlal_s16(sum, vget_low_s16(xv), vget_low_s16(cv)), xv, cv);
  }
  return sum;
}

// The whole sums of four outputs, one to a lane, rounded as pcmRound does: a rounding shift,
// then a saturating narrowing to 16 bits.
inline int16x4_t pcmTotals(int32x4_t a, int32x4_t b, int32x4_t e, int32x4_t d) {
  return vqmovn_s32(vrshrq_n_s32(vpaddq_s32(vpaddq_s32(a, b), vpaddq_s32(e, d)), kPcmShift));
}

inline void pcmStore8(int16_t* o, int16x4_t low, int16x4_t high) {
  vst1q_s16(o, vcombine_s16(low, high));
}
#define QUORVEL_PCM_VECTOR 1
#endif

#if defined(QUORVEL_PCM_VECTOR)
// Four outputs, rounded: output k takes the taps at start + w[k] and the filter f + k * kPcmTaps.
inline auto pcmQuad(const int16_t* start, const int32_t* w, const int16_t* f) {
  return pcmTotals(pcmSums(start + w[0], f), pcmSums(start + w[1], f + kPcmTaps),
                   pcmSums(start + w[2], f + 2 * kPcmTaps),
                   pcmSums(start + w[3], f + 3 * kPcmTaps));
}

// kPcmGroup outputs through the 128-bit loop.
inline void pcmOutputsVector(const int16_t* start, const int32_t* whole, const int16_t* c,
                             int16_t* o) {
  pcmStore8(o, pcmQuad(start, whole, c), pcmQuad(start, whole + 4, c + 4 * kPcmTaps));
}
#endif

// Where read() stands: output r of the period whose output 0's first tap is at start, with its
// step and filter.
struct PcmCursor {
  const int16_t* start;
  const int32_t* whole;
  const int16_t* filter;
  size_t r;
};

#if defined(QUORVEL_PCM_VECTOR)
// Groups of kPcmGroup outputs through Outputs while a whole group of the n remains; returns how
// many outputs were made. A group takes filters and steps of the bank's repeated end.
template <void (*Outputs)(const int16_t*, const int32_t*, const int16_t*, int16_t*)>
__attribute__((always_inline)) inline size_t pcmGroups(PcmCursor& at, size_t period,
                                                       uint32_t inStep, int16_t* o, size_t n) {
  PcmCursor c = at;  // in registers, not stored back after every group
  size_t k = 0;
  for (; k + kPcmGroup <= n; k += kPcmGroup) {
    Outputs(c.start, c.whole, c.filter, o + k);
    c.r += kPcmGroup;
    c.whole += kPcmGroup;
    c.filter += kPcmGroup * kPcmTaps;
    if (c.r >= period) {
      c.r -= period;
      c.whole -= period;
      c.filter -= period * kPcmTaps;
      c.start += inStep;
    }
  }
  at = c;
  return k;
}
#endif

#if defined(QUORVEL_PCM_AVX2)
__attribute__((target("avx2"))) size_t pcmGroupsAvx2(PcmCursor& at, size_t period, uint32_t inStep,
                                                     int16_t* o, size_t n) {
  return pcmGroups<pcmOutputsAvx2>(at, period, inStep, o, n);
}
#endif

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
  const uint32_t filters = outStep_ + kPcmGroup - 1;
  bank_.assign(static_cast<size_t>(filters) * kPcmTaps, 0);
  whole_.assign(filters, 0);
  const double norm = besselI0(kPcmKaiserBeta);
  for (uint32_t r = 0; r < filters; ++r) {
    const uint64_t at = uint64_t{r} * inStep_;  // output r's position, in 1/outStep_
    const uint32_t p = static_cast<uint32_t>(at % outStep_);
    whole_[r] = static_cast<int32_t>(at / outStep_);
    // Tap j weighs input sample whole - kPcmHalf + 1 + j for an output p / outStep_ beyond whole.
    double v[kPcmTaps], sum = 0;
    for (int32_t j = 0; j < kPcmTaps; ++j) {
      const double u = double(j) - kPcmHalf + 1 - double(p) / outStep_;
      const double x = u / kPcmHalf;
      v[j] = 0;
      if (std::fabs(x) >= 1) continue;
      const double a = 2 * cutoff * u;
      const double sinc = a == 0 ? 1 : std::sin(kPi * a) / (kPi * a);
      v[j] = sinc * besselI0(kPcmKaiserBeta * std::sqrt(1 - x * x)) / norm;
      sum += v[j];
    }
    // Each filter passes a constant unchanged (its taps sum to 16384 but for rounding).
    for (int32_t j = 0; j < kPcmTaps; ++j) {
      bank_[r * kPcmTaps + static_cast<uint32_t>(j)] =
          static_cast<int16_t>(std::lround(v[j] / sum * (1 << kPcmShift)));
    }
  }
  restart();
  return true;
}

void PcmRateStream::restart() {
  history_.assign(kPcmHalf - 1, 0);
  historyStart_ = -(kPcmHalf - 1);
  inCount_ = outCount_ = base_ = 0;
  limit_ = UINT64_MAX;
  r_ = 0;
}

int16_t* PcmRateStream::inputSpace(size_t n) {
  staged_ = history_.size();
  history_.resize(staged_ + n);
  return history_.data() + staged_;
}

void PcmRateStream::commit(size_t n) {
  history_.resize(staged_ + n);
  inCount_ += n;
}

void PcmRateStream::write(const int16_t* in, size_t n) {
  std::copy(in, in + n, inputSpace(n));
  commit(n);
}

void PcmRateStream::end() {
  // Silence after the end gives the last outputs their input.
  history_.insert(history_.end(), kPcmTaps, 0);
  limit_ = (inCount_ * outStep_ + inStep_ / 2) / inStep_;
}

size_t PcmRateStream::available() const {
  const int64_t end = historyStart_ + static_cast<int64_t>(history_.size());
  // Outputs whose last tap has its input: whole - kPcmHalf + kPcmTaps < end.
  const int64_t lastWhole = end - kPcmTaps + kPcmHalf - 1;
  const uint64_t whole = this->whole();
  if (static_cast<int64_t>(whole) > lastWhole || outCount_ >= limit_) return 0;
  const uint64_t phase = uint64_t{r_} * inStep_ % outStep_;
  const uint64_t reach =
      ((static_cast<uint64_t>(lastWhole) - whole + 1) * outStep_ - phase + inStep_ - 1) / inStep_;
  return static_cast<size_t>(std::min(reach, limit_ - outCount_));
}

size_t PcmRateStream::read(int16_t* o, size_t most) {
  const size_t n = std::min(available(), most);
  const int16_t* history = history_.data() - historyStart_;  // indexed by input sample
  // The first tap of the current period's output 0; output r's filter and its input sample from
  // there.
  PcmCursor at{history + static_cast<int64_t>(base_) - kPcmHalf + 1, whole_.data() + r_,
               bank_.data() + size_t{r_} * kPcmTaps, r_};
  const size_t period = outStep_;
  size_t k = 0;
#if defined(QUORVEL_PCM_AVX2)
  if (loop_ == PcmLoop::widest && __builtin_cpu_supports("avx2")) {
    k = pcmGroupsAvx2(at, period, inStep_, o, n);
  }
#endif
#if defined(QUORVEL_PCM_VECTOR)
  if (loop_ != PcmLoop::portable)
    k += pcmGroups<pcmOutputsVector>(at, period, inStep_, o + k, n - k);
#endif
  for (; k < n; ++k) {
    o[k] = pcmOutputPlain(at.start + *at.whole, at.filter);
    ++at.whole;
    at.filter += kPcmTaps;
    if (++at.r == period) {
      at.r = 0;
      at.whole = whole_.data();
      at.filter = bank_.data();
      at.start += inStep_;
    }
  }
  const int16_t* start = at.start;
  const size_t r = at.r;
  base_ = static_cast<uint64_t>(start - history + kPcmHalf - 1);
  r_ = static_cast<uint32_t>(r);
  outCount_ += n;
  const int64_t keep = static_cast<int64_t>(this->whole()) - kPcmHalf + 1 - historyStart_;
  if (keep > static_cast<int64_t>(kPcmCompactAt)) {
    history_.erase(history_.begin(), history_.begin() + keep);
    historyStart_ += keep;
  }
  return n;
}

void PcmRateStream::process(const int16_t* in, size_t n, std::vector<int16_t>& out) {
  write(in, n);
  const size_t at = out.size();
  out.resize(at + available());
  read(out.data() + at, out.size() - at);
}

void PcmRateStream::finish(std::vector<int16_t>& out) {
  end();
  const size_t at = out.size();
  out.resize(at + available());
  read(out.data() + at, out.size() - at);
  restart();
}

}  // namespace quorvel
