// Pulse-mode receiver: energy envelope of the band-passed signal, normalised to its surroundings,
// Gaussian template matching and up to 16 candidate frames followed at once.
#pragma once

#include <cstdint>

#include "dsp.h"
#include "quorvel/rx_result.h"

namespace quorvel {

constexpr int32_t kPulseCandidates = 16;
constexpr int32_t kPulseRingSize = 1024;   // envelope history, in receiver steps
constexpr int32_t kPulseMinTemplate = 10;  // shortest template the receiver correlates with
constexpr int32_t kPulseMaxTemplate = 89;  // longest one (entry 90 is built but never used)
constexpr int32_t kPulseTemplateEntries = 91;
constexpr int64_t kNoCandidateStep = INT64_MAX;
constexpr int32_t kMaxNormalisedEnergy = 20460;  // the largest value normRing can hold
// The correlations run over blocks of 8 cells (one 128-bit vector of 16-bit values); the templates
// are kept again as 16-bit values, zero up to a whole number of blocks.
constexpr int32_t kPulseBlock = 8;
constexpr int32_t kPulsePaddedTemplate = 96;  // kPulseTemplateEntries - 1 rounded up to blocks
// normMirror repeats the first cells of the ring after its end, so that a window of up to this many
// cells starting at any cell is one contiguous run.
constexpr int32_t kPulseMirrorTail = kPulsePaddedTemplate;

// Prefilter coefficients, scaled by 15000 (k / 15000). A high-pass and a low-pass section;
// together a band-pass peaking at about 0.71 near 15 kHz, at least half of that from about 10 to
// 18 kHz, where the transmitted pulses have their energy.
constexpr int32_t kPulseFilterScale = 15000;
constexpr BiquadCoefficients kPulseHighPass = {2963, -5926, 2963, 6251, 3105};
constexpr BiquadCoefficients kPulseLowPass = {8085, 16170, 8085, 12751, 4590};

// One candidate frame being followed pulse by pulse. Positions are pulseClock values.
struct PulseCandidate {
  int64_t origin = 0;  // position of the first pulse; non-zero marks the record as in use
  int64_t nextPulse = 0;
  int32_t symbolCount = 0;    // symbols decided so far, the sync byte's included
  int32_t expectedBytes = 0;  // length byte + 1 (the sync byte counts); 0 until it is known
  int32_t templateLength = 0;
  int32_t byteCount = 0;
  int32_t partialByte = 0;  // symbol k of the byte under way in bits 2k and 2k + 1
  uint8_t bytes[420] = {};  // bytes[0] the sync byte, then the frame; at most 240 are used
};

struct PulseRx {
  // pulseTemplates[L] for L = 10..90: a sampled Gaussian bell of L values 1..100.
  int32_t pulseTemplates[kPulseTemplateEntries][90] = {};
  bool templatesBuilt = false;
  // pulseTemplates as 16-bit values, zero from L on. For the long templates (L > 60, whose products
  // are capped at 2000) capLimits[L][k] is the smallest envelope value at which the product
  // reaches the cap, ceil(2000 / t); below it the product is t times the value.
  alignas(16) int16_t templates16[kPulseTemplateEntries][kPulsePaddedTemplate] = {};
  alignas(16) int16_t capLimits[kPulseTemplateEntries][kPulsePaddedTemplate] = {};

  BiquadState highPass;  // prefilter, first section
  BiquadState lowPass;   // prefilter, second section
  int32_t energy = 0;    // E: sum of the last six terms v * v / 6, at most 2^30
  int32_t energyTerms[6] = {};
  int32_t energyTermPos = 0;
  int32_t energyRing[kPulseRingSize] = {};  // E of the last 1024 steps, cell pulseClock mod 1024
  int64_t energyRingSum = 0;
  // Energy normalised to its surroundings: a steady signal reads about 8. The cell of position p
  // is p mod 1024; at step Q the cell of Q + k holds the value of step Q + k - 2048.
  int32_t normRing[kPulseRingSize] = {};
  // normRing's values again as 16 bits (they are at most 20460), cell c also at c + 1024 for c
  // below kPulseMirrorTail: the envelope as one linear run for the correlations.
  alignas(16) int16_t normMirror[kPulseRingSize + kPulseMirrorTail] = {};
  int64_t pulseClock = 0;  // samples processed; 64 bits so that it never overflows
  int64_t lastDetection = 0;
  PulseCandidate candidates[kPulseCandidates];
  // The earliest nextPulse of the records in use (kNoCandidateStep when none), so that a step
  // without a candidate due looks at none of them. Whoever fills a record by hand sets it too.
  int64_t nextCandidateStep = kNoCandidateStep;
};

// Builds pulseTemplates[10..90] again. Until the first call the receiver follows the envelope but
// detects no pulses: there is nothing to correlate with.
void buildPulseTemplates(PulseRx& rx);

// One receiver step on one recorded sample. Verdicts (kRxGoodFrame, kRxBadFrame) are written to
// pulseResult's state, frame bytes and length; nothing else in it is touched.
void demodulatePulse(PulseRx& rx, RxResult& pulseResult, int32_t sample);
// Receiver steps over samples[0..n), stopping after the first sample on which pulseResult's state
// changes. Returns the samples taken; the receiver is then exactly as after that many single
// steps. The prefilter and the energy terms of the run are formed first, in vector lanes where
// they serve.
int32_t demodulatePulseRun(PulseRx& rx, RxResult& pulseResult, const int16_t* samples, int32_t n);
// Samples from now on which no verdict can be published (at least 0): a dispatcher may run
// another receiver that far ahead of this one.
int32_t pulseQuietSamples(const PulseRx& rx);

// 1 + the correlation of template v with the normalised envelope from position s on: the sum of
// pulseTemplates[v][k] * normRing[(s + k) mod 1024] over k < v, each product capped at 2000 when
// v > 60. pulseTemplateScore is the receiver's form, over normMirror in blocks of 8 cells;
// pulseTemplateScoreReference is the formula as written, over normRing.
int64_t pulseTemplateScore(const PulseRx& rx, int32_t v, int64_t s);
int64_t pulseTemplateScoreReference(const PulseRx& rx, int32_t v, int64_t s);

// Writes the normalised energy of position p into normRing and normMirror.
void storeNormalisedEnergy(PulseRx& rx, int64_t p, int32_t value);

// Template length for a pulse whose envelope is width steps wide: 1.5 times the width, or 0 when
// no template of 10 to 89 fits.
int32_t pulseTemplateLength(int32_t width);

}  // namespace quorvel
