// Pulse-mode receiver. Each step band-passes the sample, adds it to a six-term energy envelope
// and normalises the envelope of 1024 steps ago by the mean of the last 1024 energies, so the
// fixed thresholds below hold at any volume. Onsets in the normalised envelope are measured,
// located by correlation with a Gaussian template, and every pulse followed by a 168-sample gap
// (the first symbol of the sync byte) starts a candidate that decides the frame gap by gap.
#include "modem/pulse/pulse_rx.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "crc.h"
#include "dot16.h"
#include "dsp.h"
#include "modem/pulse/pulse_tables.h"
#include "quorvel/protocol.h"

namespace quorvel {

namespace {

constexpr int32_t kSyncFirstSymbol = 3;  // gap 168
constexpr int32_t kSyncOtherSymbol = 2;  // gap 144, the sync byte's symbols 2 to 4
// Length bytes accepted: kFrameOverhead (an empty payload) to kMaxPulseFrame; a frame carrying a
// full 240-byte fragment (246) is not received here.

// Steps that only fill energyRing before the first normalised value is written.
constexpr int64_t kWarmUpSteps = 1024;

constexpr BiquadMultipliers kHighPassTerms = biquadMultipliers(kPulseHighPass, kPulseFilterScale);
constexpr BiquadMultipliers kLowPassTerms = biquadMultipliers(kPulseLowPass, kPulseFilterScale);
static_assert(fastBiquadExact(kPulseHighPass, kPulseFilterScale) &&
              fastBiquadExact(kPulseLowPass, kPulseFilterScale));

// A pulse at position p is centred on the envelope cell 120 positions after it.
constexpr int32_t kPulseCentreOffset = 120;

// Position search around an onset, and the spacing between detections.
constexpr int32_t kSearchFirst = -30;
constexpr int32_t kSearchLast = 39;
constexpr int64_t kMinDetectionSpacing = 71;

// Width measurement: the envelope edges are the first cells below this normalised level.
constexpr int32_t kEdgeLevel = 3;
constexpr int32_t kLowerEdgeFirst = 118, kLowerEdgeLast = 61;
constexpr int32_t kUpperEdgeFirst = 120, kUpperEdgeLast = 159;

// With a template longer than 60, each product is capped at 2000 (a template value of 100 times
// the onset level of 20), so a wide pulse scores by how much of the bell it fills rather than by
// its loudest cells.
constexpr int32_t kLongTemplate = 60;
constexpr int32_t kLongTemplateProductCap = 2000;

size_t ringCell(int64_t position) {
  return static_cast<size_t>(static_cast<uint64_t>(position) & (kPulseRingSize - 1));
}

// One energy term: the filter output cut to its low 16 bits, squared, divided by 6 (at most
// 178956970, so six of them fit in 32 bits).
int32_t energyTerm(int32_t w) {
  const int32_t v = wrap16(w);
  return static_cast<int32_t>(static_cast<uint32_t>(v * v) / 6u);  // v * v >= 0: no sign to fix
}

// old * 20 / d with d = trunc(avg * 2.5 + 1.0): a steady signal reads 8 whatever its level.
// old is one of the 1024 energies averaged, so avg >= old / 1024 and the quotient never exceeds
// 20460 (old below 1024 with nothing else in the ring); the scores below rely on that bound.
// Formed in 64 bits: old * 20 leaves the 32-bit range once E exceeds 107374182 (a band-passed
// amplitude of about 10000), d once avg exceeds 858993458. Wherever the 32-bit arithmetic is in
// range the result is the same.
int32_t normalisedEnergy(int32_t old, int64_t ringSum) {
  // ringSum adds up energies, none of them negative, so the division needs no sign correction.
  const uint64_t avg = static_cast<uint64_t>(ringSum) / kPulseRingSize;
  // trunc(avg * 2.5 + 1.0) in integers: avg is at most 2^30 (every energy is), so the double
  // product and sum are exact and the truncation is floor(5 * avg / 2) + 1.
  const uint64_t d = 5 * avg / 2 + 1;
  const uint64_t scaled = static_cast<uint64_t>(static_cast<uint32_t>(old)) * 20;  // old >= 0
  const uint64_t n = scaled / d;
  return n > kMaxNormalisedEnergy ? kMaxNormalisedEnergy : static_cast<int32_t>(n);
}

// Normalised energy k cells ahead of step q.
int32_t normAt(const PulseRx& rx, int64_t q, int32_t k) {
  return rx.normRing[ringCell(q + k)];
}

// Sum of t[k] * n[k] over a contiguous run. Products are at most 100 * 20460 and a template has
// at most 89 of them, so 32 bits hold the sum.
int32_t correlate(const int32_t* t, const int32_t* n, int32_t count, bool capped) {
  int32_t sum = 0;
  if (capped) {
    for (int32_t k = 0; k < count; ++k) {
      const int32_t product = t[k] * n[k];
      sum += product < kLongTemplateProductCap ? product : kLongTemplateProductCap;
    }
  } else {
    for (int32_t k = 0; k < count; ++k) sum += t[k] * n[k];
  }
  return sum;
}

// Sum of t[k] * n[k] over blocks of 8 cells. Every value fits 16 bits (templates 0..100, the
// envelope 0..20460), each product and each sum of two (at most 4092000) fit 32 bits, so the
// multiply-add forms are exact.
int32_t dotBlocks(const int16_t* t, const int16_t* n, int32_t blocks) {
  static_assert(kPulseBlock == 8, "blocks of 8 cells");
  return dotInt16Blocks(t, n, blocks);
}

// The capped form: min(t[k] * n[k], 2000) summed. With c = capLimits (ceil(2000 / t), or any value
// where t is 0), t * min(n, c) is t * n below the cap and between 2000 and 2099 at or above it, so
// it is exact in 16 bits, and capping that at 2000 gives the capped product.
int32_t cappedDotBlocks(const int16_t* t, const int16_t* c, const int16_t* n, int32_t blocks) {
#if defined(__SSE2__)
  const __m128i cap = _mm_set1_epi16(kLongTemplateProductCap);
  const __m128i ones = _mm_set1_epi16(1);
  __m128i sum = _mm_setzero_si128();
  for (int32_t b = 0; b < blocks; ++b) {
    const __m128i tv = _mm_load_si128(reinterpret_cast<const __m128i*>(t + kPulseBlock * b));
    const __m128i cv = _mm_load_si128(reinterpret_cast<const __m128i*>(c + kPulseBlock * b));
    const __m128i nv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(n + kPulseBlock * b));
    const __m128i product = _mm_min_epi16(_mm_mullo_epi16(tv, _mm_min_epi16(nv, cv)), cap);
    sum = _mm_add_epi32(sum, _mm_madd_epi16(product, ones));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
#elif defined(__ARM_NEON) && defined(__aarch64__)
  const int16x8_t cap = vdupq_n_s16(kLongTemplateProductCap);
  int32x4_t sum = vdupq_n_s32(0);
  for (int32_t b = 0; b < blocks; ++b) {
    const int16x8_t tv = vld1q_s16(t + kPulseBlock * b);
    const int16x8_t cv = vld1q_s16(c + kPulseBlock * b);
    const int16x8_t nv = vld1q_s16(n + kPulseBlock * b);
    const int16x8_t product = vminq_s16(vmulq_s16(tv, vminq_s16(nv, cv)), cap);
    sum = vpadalq_s16(sum, product);
  }
  return vaddvq_s32(sum);
#else
  int32_t sum = 0;
  for (int32_t k = 0; k < kPulseBlock * blocks; ++k) {
    sum += std::min(int32_t{t[k]} * std::min(n[k], c[k]), kLongTemplateProductCap);
  }
  return sum;
#endif
}

int64_t pulseScore(const PulseRx& rx, int32_t v, int64_t p) {
  return pulseTemplateScore(rx, v, p + kPulseCentreOffset - (v >> 1));
}

// The symbol whose gap after position p holds the strongest pulse; ties go to the lowest symbol.
int32_t strongestGap(const PulseRx& rx, int32_t v, int64_t p, int64_t* bestScore) {
  int32_t best = 0;
  int64_t bestValue = pulseScore(rx, v, p + pulseGaps[0]);
  for (int32_t j = 1; j < 4; ++j) {
    const int64_t score = pulseScore(rx, v, p + pulseGaps[j]);
    if (score > bestValue) {
      bestValue = score;
      best = j;
    }
  }
  if (bestScore != nullptr) *bestScore = bestValue;
  return best;
}

// The position search around an onset at step q: the first W from kSearchFirst to kSearchLast
// with the highest pulseScore(v, q + W). The template is the same for every W, so it is set up
// once and the windows, one cell apart, are scored in a row.
int32_t strongestPosition(const PulseRx& rx, int32_t v, int64_t q) {
  const int16_t* t = rx.templates16[v];
  const int16_t* limits = rx.capLimits[v];
  const int32_t blocks = (v + kPulseBlock - 1) / kPulseBlock;
  const bool capped = v > kLongTemplate;
  const int64_t first = q + kSearchFirst + kPulseCentreOffset - (v >> 1);
  int32_t bestW = kSearchFirst;
  int32_t bestSum = -1;  // every sum is at least 0, so the first W is taken to begin with
  for (int32_t w = kSearchFirst; w <= kSearchLast; ++w) {
    const int16_t* n = rx.normMirror + ringCell(first + (w - kSearchFirst));
    const int32_t sum = capped ? cappedDotBlocks(t, limits, n, blocks) : dotBlocks(t, n, blocks);
    if (sum > bestSum) {
      bestSum = sum;
      bestW = w;
    }
  }
  return bestW;
}

// A loud cell right after a quiet stretch, and not too close to the last pulse found.
[[gnu::always_inline]] inline bool onsetSeen(const PulseRx& rx, int64_t q) {
  return normAt(rx, q, 121) >= 20 && normAt(rx, q, 108) < 11 && normAt(rx, q, 119) >= 20 &&
         normAt(rx, q, 102) < 19 && normAt(rx, q, 110) < 11 && normAt(rx, q, 90) < 18 &&
         q - rx.lastDetection >= kMinDetectionSpacing;
}

// Width of the pulse at the onset of step q: from the first quiet cell below it (60 when none
// is found down to 61) to the first quiet cell above it (160 when none up to 159).
int32_t pulseWidth(const PulseRx& rx, int64_t q) {
  int32_t lo = kLowerEdgeLast - 1;
  for (int32_t k = kLowerEdgeFirst; k >= kLowerEdgeLast; --k) {
    if (normAt(rx, q, k) < kEdgeLevel) {
      lo = k;
      break;
    }
  }
  int32_t hi = kUpperEdgeLast + 1;
  for (int32_t k = kUpperEdgeFirst; k <= kUpperEdgeLast; ++k) {
    if (normAt(rx, q, k) < kEdgeLevel) {
      hi = k;
      break;
    }
  }
  return hi - lo;
}

void freeCandidate(PulseCandidate& c) {
  c = PulseCandidate{};
}

void appendSymbol(PulseCandidate& c, int32_t s, int32_t adjustment, int64_t q) {
  c.partialByte |= s << (2 * (c.symbolCount % 4));
  ++c.symbolCount;
  c.nextPulse = q + pulseGaps[s] + adjustment;
}

// Once per byte, moves the next expected pulse by one position: earlier when the early side of
// the pulse just reached (around q + s - 2) outscores its late side and exceeds 10/9 of the next
// pulse's score, later when the late side is at least as strong and stays below 10/9 of that
// score. s is the symbol index, not its gap, so the two probes sit 0 to 3 positions late: the late
// side wins only once the pulse is already that far late, and by then it scores above 10/9 of the
// next pulse and the late move is withheld. Pulses that drift late (a receiving clock faster than
// the sender's) are therefore followed only to about +150 ppm over a 239-byte frame, pulses that
// drift early to about -1000 ppm.
int32_t byteTimingAdjustment(const PulseRx& rx, int32_t v, int64_t q, int32_t s, int64_t best) {
  const int64_t left = pulseScore(rx, v, q + s - 2);
  const int64_t right = pulseScore(rx, v, q + s + 2);
  if (right < left) return 9 * left > 10 * best ? -1 : 0;
  return 9 * right < 10 * best ? 1 : 0;
}

// The candidate has reached its expected pulse at q: decide the next gap, check the sync byte
// and the length byte, and complete the frame on the pulse that ends its last gap. Returns true
// when the frame is complete: its bytes are bytes[1] to bytes[expectedBytes - 1], and the caller
// publishes it and frees the record.
bool stepCandidate(const PulseRx& rx, PulseCandidate& c, int64_t q) {
  int64_t best = 0;
  const int32_t s = strongestGap(rx, c.templateLength, q, &best);
  if (c.symbolCount < 4) {
    if (s != kSyncOtherSymbol) {
      freeCandidate(c);
      return false;
    }
    appendSymbol(c, s, 0, q);
    return false;
  }
  if (c.symbolCount % 4 != 0) {
    appendSymbol(c, s, 0, q);
    return false;
  }

  // partialByte is complete, and s is the first symbol of the next byte.
  const int32_t adjustment = byteTimingAdjustment(rx, c.templateLength, q, s, best);
  c.bytes[c.byteCount] = static_cast<uint8_t>(c.partialByte);
  c.partialByte = 0;
  ++c.byteCount;
  if (c.byteCount == 2) {
    const int32_t length = c.bytes[1];
    c.expectedBytes = length + 1;
    if (length < kFrameOverhead || length > kMaxPulseFrame) {
      freeCandidate(c);
      return false;
    }
  } else if (c.expectedBytes != 0 && c.byteCount >= c.expectedBytes) {
    return true;
  }
  appendSymbol(c, s, adjustment, q);
  return false;
}

// Publishes a completed candidate's frame, unless a good frame was already published at this
// step and this one is bad. Several candidates can complete on the same pulse: one that started
// on a pulse inside a frame runs in step with it, and when its length byte happens to match it
// ends on the frame's closing pulse too, with a CRC that fails. Letting it overwrite the record
// would lose the good frame. Otherwise the later record's verdict stands.
void publishFrame(const PulseCandidate& c, RxResult& result, int32_t& publishedThisStep) {
  const int32_t n = c.expectedBytes - 1;
  const int32_t state = frameCrcGood(c.bytes + 1, n) ? kRxGoodFrame : kRxBadFrame;
  if (state == kRxBadFrame && publishedThisStep == kRxGoodFrame) return;
  memcpy(result.frame, c.bytes + 1, static_cast<size_t>(n));
  result.length = n;
  result.state = state;
  publishedThisStep = state;
}

// Steps every record whose next pulse is due at q, in index order, and finds the next step.
[[gnu::noinline]] void stepCandidates(PulseRx& rx, RxResult& pulseResult, int64_t q) {
  int32_t publishedThisStep = kRxIdle;
  int64_t next = kNoCandidateStep;
  for (PulseCandidate& c : rx.candidates) {
    if (c.origin == 0) continue;
    if (c.nextPulse == q && stepCandidate(rx, c, q)) {
      publishFrame(c, pulseResult, publishedThisStep);
      freeCandidate(c);
      continue;
    }
    if (c.origin != 0 && c.nextPulse < next) next = c.nextPulse;  // still in use after its step
  }
  rx.nextCandidateStep = next;
}

// A pulse onset was seen at step q: a located pulse followed by the sync byte's first gap starts
// a candidate in the lowest free record.
[[gnu::noinline]] void detectPulse(PulseRx& rx, int64_t q) {
  const int32_t v = pulseTemplateLength(pulseWidth(rx, q));
  if (v == 0) return;

  const int64_t p = q + strongestPosition(rx, v, q);
  rx.lastDetection = p;

  if (strongestGap(rx, v, p, nullptr) != kSyncFirstSymbol) return;
  for (PulseCandidate& c : rx.candidates) {
    if (c.origin != 0) continue;
    c.origin = p;  // at least 995: detection starts after the warm-up
    c.nextPulse = p + pulseGaps[kSyncFirstSymbol];
    c.symbolCount = 1;
    c.partialByte = kSyncFirstSymbol;
    c.templateLength = v;
    if (c.nextPulse < rx.nextCandidateStep) rx.nextCandidateStep = c.nextPulse;
    return;
  }
  // All records busy: the detection is dropped.
}

}  // namespace

int64_t pulseTemplateScore(const PulseRx& rx, int32_t v, int64_t s) {
  const int16_t* n = rx.normMirror + ringCell(s);
  const int32_t blocks = (v + kPulseBlock - 1) / kPulseBlock;
  if (v > kLongTemplate) {
    return 1 + int64_t{cappedDotBlocks(rx.templates16[v], rx.capLimits[v], n, blocks)};
  }
  return 1 + int64_t{dotBlocks(rx.templates16[v], n, blocks)};
}

// The span wraps round the end of the ring at most once, so it is at most two contiguous runs.
int64_t pulseTemplateScoreReference(const PulseRx& rx, int32_t v, int64_t s) {
  const int32_t* t = rx.pulseTemplates[v];
  const int32_t first = static_cast<int32_t>(ringCell(s));
  const int32_t head = std::min(v, kPulseRingSize - first);
  const bool capped = v > kLongTemplate;
  return 1 + int64_t{correlate(t, rx.normRing + first, head, capped)} +
         correlate(t + head, rx.normRing, v - head, capped);
}

void storeNormalisedEnergy(PulseRx& rx, int64_t p, int32_t value) {
  const size_t cell = ringCell(p);
  rx.normRing[cell] = value;
  rx.normMirror[cell] = static_cast<int16_t>(value);
  if (cell < static_cast<size_t>(kPulseMirrorTail)) {
    rx.normMirror[cell + kPulseRingSize] = static_cast<int16_t>(value);
  }
}

int32_t pulseTemplateLength(int32_t width) {
  const int32_t v = width * 150 / 100;
  return v < kPulseMinTemplate || v > kPulseMaxTemplate ? 0 : v;
}

void buildPulseTemplates(PulseRx& rx) {
  for (int32_t len = kPulseMinTemplate; len < kPulseTemplateEntries; ++len) {
    const int32_t b = len >> 1;
    const double a = len % 2 == 0 ? 0.5 : 0.0;  // centres the bell between the two middle cells
    const double c = 3.14159265 / b;            // the bell spans about +-pi standard deviations
    for (int32_t j = 0; j < len; ++j) {
      const double e = c * ((j - b) + a);
      rx.pulseTemplates[len][j] = static_cast<int32_t>(std::exp(e * (e * -0.5)) * 100 + 0.9);
    }
    for (int32_t j = 0; j < kPulsePaddedTemplate; ++j) {
      const int32_t t = j < len ? rx.pulseTemplates[len][j] : 0;
      rx.templates16[len][j] = static_cast<int16_t>(t);
      rx.capLimits[len][j] =
          static_cast<int16_t>(t == 0 ? 0 : (kLongTemplateProductCap + t - 1) / t);
    }
  }
  rx.templatesBuilt = true;
}

void demodulatePulse(PulseRx& rx, RxResult& pulseResult, int32_t sample) {
  const int16_t x = static_cast<int16_t>(sample);
  demodulatePulseRun(rx, pulseResult, &x, 1);
}

int32_t demodulatePulseRun(PulseRx& rx, RxResult& pulseResult, const int16_t* samples, int32_t n) {
  constexpr int32_t kRun = CascadeRun::kMax;
  constexpr int32_t kTerms = 6;  // energy terms summed
  const int32_t entry = pulseResult.state;
  CascadeRun band;
  // The energy terms of the run after the last five of the steps before (the oldest first).
  alignas(16) int32_t terms[kTerms - 1 + kRun];
  for (int32_t done = 0; done < n;) {
    const int32_t m = std::min(n - done, kRun);
    band.run(rx.highPass, kHighPassTerms, rx.lowPass, kLowPassTerms, samples + done, m);
    // energyTerms is a ring whose next cell (energyTermPos) holds the oldest of the six terms.
    for (int32_t k = 1; k < kTerms; ++k) {
      terms[k - 1] = rx.energyTerms[(rx.energyTermPos + k) % kTerms];
    }
    int32_t* const fresh = terms + kTerms - 1;
    for (int32_t i = 0; i < m; ++i) fresh[i] = energyTerm(band.out(i));

    // The running values of the steps in locals (the rarer parts do not read them), written back
    // at the end of the run.
    int64_t q = rx.pulseClock;
    int32_t energy = rx.energy;
    int64_t ringSum = rx.energyRingSum;
    int32_t oldest = rx.energyTerms[rx.energyTermPos];  // the term that leaves the sum next
    // Without templates there is nothing to correlate with, so no pulse is detected and no
    // candidate exists; the envelope keeps running so that it is ready once they are built.
    const bool detecting = rx.templatesBuilt;
    int64_t nextStep = rx.nextCandidateStep;  // changed only by detectPulse and stepCandidates
    // Step taken's energy term into the six-term sum; then, with the step's normalised energy
    // formed, the energy into the 1024-step ring and its sum.
    auto addTerm = [&](int32_t i) {
      energy += fresh[i] - oldest;
      oldest = terms[i];  // i + 1 - kTerms + (kTerms - 1): the term six steps before the next
    };
    auto ringIn = [&](size_t cell) {
      ringSum += int64_t{energy} - rx.energyRing[cell];
      rx.energyRing[cell] = energy;
      ++q;
    };
    int32_t taken = 0;
    // Steps up to kWarmUpSteps only fill the ring.
    for (const int64_t warm = std::clamp<int64_t>(kWarmUpSteps + 1 - q, 0, m); taken < warm;
         ++taken) {
      addTerm(taken);
      ringIn(ringCell(q));
    }
    bool changed = false;
    while (taken < m) {
      const size_t cell = ringCell(q);
      addTerm(taken);
      storeNormalisedEnergy(rx, q, normalisedEnergy(rx.energyRing[cell], ringSum));
      if (detecting && onsetSeen(rx, q)) {
        detectPulse(rx, q);
        nextStep = rx.nextCandidateStep;
      }
      if (q >= nextStep) {
        stepCandidates(rx, pulseResult, q);
        nextStep = rx.nextCandidateStep;
        changed = pulseResult.state != entry;
      }
      ringIn(cell);
      ++taken;
      if (changed) break;
    }
    // The six-term ring as the single steps leave it: its next cell the oldest term.
    const int32_t through = kTerms - 1 + taken;  // terms[0..through) are the ones seen
    if (through >= kTerms) {                     // always: a run takes at least one sample
      for (int32_t k = 0; k < kTerms; ++k) rx.energyTerms[k] = terms[through - kTerms + k];
    }
    rx.energyTermPos = 0;
    rx.pulseClock = q;
    rx.energy = energy;
    rx.energyRingSum = ringSum;
    done += taken;
    if (changed) {
      band.rewind(rx.highPass, rx.lowPass, taken);  // as the last sample left them
      return done;
    }
  }
  return n;
}

int32_t pulseQuietSamples(const PulseRx& rx) {
  // A verdict comes only with a candidate's last step, on the pulse that closes its frame: the
  // step at which it has decided four symbols for every byte of the frame and of the sync byte.
  // Steps come at least kMinStep samples apart (the shortest gap, less a timing adjustment), a
  // frame and its sync byte have at least kFrameOverhead + 1 bytes, and a candidate started from
  // now on has its first step (with one symbol decided) firstStepLead samples on at the earliest.
  constexpr int64_t kMinStep = 95;
  constexpr int32_t kLeastBytes = kFrameOverhead + 1;
  const int64_t firstStepLead = kSearchFirst + pulseGaps[kSyncFirstSymbol];
  int64_t earliest = rx.pulseClock + firstStepLead + kMinStep * (4 * kLeastBytes - 1);
  if (rx.nextCandidateStep != kNoCandidateStep) {
    for (const PulseCandidate& c : rx.candidates) {
      if (c.origin == 0) continue;
      const int32_t bytes = c.expectedBytes != 0 ? c.expectedBytes : kLeastBytes;
      earliest = std::min(earliest, c.nextPulse + kMinStep * (4 * bytes - c.symbolCount));
    }
  }
  return static_cast<int32_t>(std::clamp<int64_t>(earliest - rx.pulseClock, 0, INT32_MAX));
}

}  // namespace quorvel
