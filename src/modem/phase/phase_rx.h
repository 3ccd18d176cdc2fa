// Phase-mode receiver: finds the carrier, synchronises on the first phase turn and reads the bits
// from the distances between phase turns, in integer arithmetic, one sample per call.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dsp.h"
#include "quorvel/rx_result.h"

namespace quorvel {

constexpr int32_t kPhaseCombDelay = 32;  // 9.5 carrier cycles: a steady carrier cancels
static_assert((kPhaseCombDelay & (kPhaseCombDelay - 1)) == 0, "the comb position wraps by a mask");
constexpr int32_t kPhaseBitCells = 2080;   // received bits of one frame
constexpr int32_t kPhaseFrameBytes = 256;  // packed frame; a length byte reads at most 255
// A frame is decided this many samples after its bits have run out.
constexpr int32_t kPhaseEndMargin = 700;
// Without a phase turn for more than this many samples (32 bit periods) a frame is closed.
constexpr uint64_t kPhaseEventTimeout = 2048;
// A carrier on which no sync is confirmed within this many samples is given up (kRxAbandoned).
// In a sound of the transmitter the sync is confirmed about 560 samples after the carrier
// detection (the detection needs 501 samples of the 1024-sample lead-in).
constexpr uint64_t kPhaseSyncTimeout = 2048;

// Half-wave extremes and the peak-to-peak value of the last full cycle of one signal.
struct SwingTracker {
  int32_t previous = 0;  // previous sample, 16-bit range
  int32_t max = -32767;  // largest value of the current positive half-wave
  int32_t min = 32767;   // smallest value of the current negative half-wave
  int32_t swing = 0;     // max - min at the last sign change, -65534..65535
};

// What the receiver waits for: a carrier (search), the first phase turn on it (sync), then the
// turns that carry the bits (data).
enum class PhaseRxStage : int32_t { kSearch, kSync, kData };

// Everything one frame attempt builds up; the reset gives each field its starting value here.
struct PhaseRxFrame {
  SwingTracker direct;  // the band-passed signal cut to 16 bits
  SwingTracker comb;    // direct + direct of 32 samples before, cut to 16 bits
  PhaseRxStage stage = PhaseRxStage::kSearch;
  int32_t searchCount = 0;  // carrier evidence; the sync state starts above 500
  // Times are phaseClock values; syncAnchor and expectedEnd use 0 for "not set".
  uint64_t syncEnteredAt = 0;
  uint64_t syncAnchor = 0;    // first sample of the sync turn; the bit grid counts from it
  uint64_t bitReference = 0;  // time of the last phase turn
  uint64_t expectedEnd = 0;   // the last run is closed after this time
  // Sums over the counted samples of the current window (sync window or first half of a bit).
  int32_t hitCount = 0;
  int32_t swingSum = 0;                      // sum of direct swing + comb swing
  int32_t directSum = 0;                     // sum of direct swing
  int32_t refHitCount = 0, refSwingSum = 0;  // the same sums at the last phase turn
  bool wasInWindow = false;
  bool syncTransitionTaken = false, preambleRemoved = false, frameComplete = false;
  int32_t currentBit = 1;  // value of the bits of the current run; the preamble is 1s
  uint8_t rxBits[kPhaseBitCells] = {};
  int32_t rxBitCount = 0;
  int32_t rxLength = 0;   // built from the first eight bits
  int32_t frameBits = 0;  // 8 * rxLength once the length byte is complete, 0 before
  uint8_t rxFrame[kPhaseFrameBytes] = {};
};

struct PhaseRx {
  // --- signal path, kept across resets ---
  BiquadState highPass;                     // first section: previous inputs and outputs
  BiquadState lowPass;                      // second section, fed with the first one's output
  int32_t combDelay[kPhaseCombDelay] = {};  // last 32 direct samples (16-bit values)
  int32_t combPos = 0;                      // write position; the reset sets it to 0

  PhaseRxFrame frame;

  // --- kept across frames ---
  uint64_t phaseClock = 0;  // calls of demodulatePhase since load, reset calls included
  // Mean distance of the two ratios from 100 (x 100) at past phase turns.
  int32_t swingSpread = 0, directSpread = 0;
  // Not reset; always set again at carrier detection and at sync before being read.
  uint64_t lastEventTime = 0;  // time of the last phase turn (or the carrier detection)
  int32_t refDirectSum = 0;
};

// The length bytes a frame attempt takes: min to max, and also (0: none).
struct PhaseLengths {
  int32_t min;
  int32_t max;
  int32_t also;
};

// The band-pass sections, coefficients x 8191, each term truncated alone. The high-pass
// has its -3 dB point near 12 kHz, the low-pass near 14 kHz; together they pass the carrier with a
// gain of about 0.66.
constexpr int32_t kPhaseFilterScale = 8191;
constexpr BiquadCoefficients kPhaseHighPass{2054, -4108, 2054, 1465, 1491};
constexpr BiquadCoefficients kPhaseLowPass{3567, 7134, 3567, 4244, 1833};

// The receiver's band-pass (high-pass then low-pass section) on one sample: advances the filter
// state and returns the output before the 16-bit cut. Part of every demodulatePhase step.
inline int32_t phaseBandPass(PhaseRx& rx, int32_t x) {
  static_assert(fastBiquadExact(kPhaseHighPass, kPhaseFilterScale) &&
                fastBiquadExact(kPhaseLowPass, kPhaseFilterScale));
  constexpr BiquadMultipliers kHighPassTerms = biquadMultipliers(kPhaseHighPass, kPhaseFilterScale);
  constexpr BiquadMultipliers kLowPassTerms = biquadMultipliers(kPhaseLowPass, kPhaseFilterScale);
  return runBiquadFast(rx.lowPass, kLowPassTerms, runBiquadFast(rx.highPass, kHighPassTerms, x));
}

// The rare parts of a receiver step, out of line so that the step of every sample stays small
// enough to fold into its caller. Each takes now, the count of the calls before this one.
// The reset: a new frame attempt.
void resetPhaseRxFrame(PhaseRx& rx);
// The carrier was found: the receiver waits for the sync turn.
void enterPhaseSync(PhaseRx& rx, uint64_t now, RxResult& result);
// The sync and data stages; true when the attempt ended with a verdict.
bool phaseSyncStep(PhaseRx& rx, uint64_t now, RxResult& result);
bool phaseDataStep(PhaseRx& rx, uint64_t now, RxResult& result, const PhaseLengths& taken);

// A sign change (exactly one of the two samples negative, 0 counting as not negative) closes a
// half-wave: the swing of the last full cycle is taken and the new half-wave starts at v.
inline void trackSwing(SwingTracker& t, int32_t v) {
  if ((v < 0) != (t.previous < 0)) {
    t.swing = t.max - t.min;
    if (v > 0) {
      t.max = v;
    } else {
      t.min = v;
    }
  } else {
    if (v < t.min) t.min = v;
    if (v > t.max) t.max = v;
  }
  t.previous = v;
}

// The signal part of every receiver step on d, the band-passed sample cut to 16 bits: the comb
// (combDelay holds the last 32 direct samples, pos the oldest's cell) and both swing trackers.
[[gnu::always_inline]] inline void trackPhaseSignal(int32_t* combDelay, int32_t& pos,
                                                    SwingTracker& direct, SwingTracker& comb,
                                                    int32_t d) {
  const int32_t delayed = combDelay[pos];  // direct sample of 32 calls before
  combDelay[pos] = d;
  pos = (pos + 1) & (kPhaseCombDelay - 1);
  trackSwing(direct, d);
  trackSwing(comb, wrap16(int64_t{d} + delayed));
}

// The search stage's evidence after a step: samples of quiet comb (net) that mean "carrier",
// decaying by 5 per loud-comb sample while at least 6. True once it exceeds 500: a carrier.
[[gnu::always_inline]] inline bool carrierFound(const SwingTracker& direct,
                                                const SwingTracker& comb, int32_t& count) {
  if (comb.swing < direct.swing) {
    ++count;
  } else if (count >= 6) {
    count -= 5;
  }
  return count > 500;
}

// The receiver step after the band-pass, on its output d cut to 16 bits. lengths() gives the
// PhaseLengths a frame attempt takes; it is asked only in the data stage, where the length byte
// is read. Folded into every caller: the call and its arguments would cost about as much as the
// comb and both swing trackers. Returns false for a step of the search that found no carrier,
// which leaves phaseResult as it was; true otherwise.
template <typename Lengths>
[[gnu::always_inline]] inline bool stepPhaseRxFiltered(PhaseRx& rx, RxResult& phaseResult,
                                                       int32_t d, const Lengths& lengths) {
  const uint64_t now = rx.phaseClock;  // the count of the calls before this one
  ++rx.phaseClock;
  PhaseRxFrame& f = rx.frame;
  trackPhaseSignal(rx.combDelay, rx.combPos, f.direct, f.comb, d);

  if (f.stage == PhaseRxStage::kSearch) {
    if (!carrierFound(f.direct, f.comb, f.searchCount)) return false;
    enterPhaseSync(rx, now, phaseResult);
    return true;
  }
  const bool verdict = f.stage == PhaseRxStage::kSync
                           ? phaseSyncStep(rx, now, phaseResult)
                           : phaseDataStep(rx, now, phaseResult, lengths());
  // The sample was fully processed; the filter state runs on without a gap.
  if (verdict) resetPhaseRxFrame(rx);
  return true;
}

// One receiver step on a sample (see stepPhaseRxFiltered).
template <typename Lengths>
[[gnu::always_inline]] inline void stepPhaseRx(PhaseRx& rx, RxResult& phaseResult, int32_t sample,
                                               const Lengths& lengths) {
  stepPhaseRxFiltered(rx, phaseResult, wrap16(phaseBandPass(rx, sample)), lengths);
}

// Receiver steps over samples[0..n), stopping after the first sample on which phaseResult's state
// changes (or after the first sample at all when it holds a verdict: good, bad or abandoned).
// Returns the samples taken; the receiver is then exactly as after that many single steps. The
// band-pass of the run is formed first, in vector lanes where they serve.
int32_t demodulatePhaseRun(PhaseRx& rx, RxResult& phaseResult, const int16_t* samples, int32_t n,
                           const PhaseLengths& taken);

// One receiver step. With reset set the sample is ignored and only the reset is performed.
// Verdicts go to phaseResult; length bytes outside [expectedMinLen, expectedMaxLen] are replaced by
// expectedMaxLen, except alsoLength (0: none), which is taken as well.
inline void demodulatePhase(PhaseRx& rx, RxResult& phaseResult, int32_t sample, bool reset,
                            int32_t expectedMinLen, int32_t expectedMaxLen,
                            int32_t alsoLength = 0) {
  if (reset) {
    resetPhaseRxFrame(rx);
    ++rx.phaseClock;
    return;
  }
  stepPhaseRx(rx, phaseResult, sample, [&] {
    return PhaseLengths{expectedMinLen, expectedMaxLen, alsoLength};
  });
}

}  // namespace quorvel
