// The sequence decision of the robust pulse-mode receiver: a candidate frame's pulse train read
// as a whole instead of gap by gap. A pulse placed wrong changes two gaps, and both must stay
// within 96..168 samples, so most places a noise peak offers lead nowhere; a path through them
// falls behind the right one within a pulse or two.
//
// The paths run on a grid of half samples: from each path's last pulse the next pulse lies one of
// the four gaps later, give or take half a sample (a clock offset of 1000 ppm moves a pulse by
// 0.17 samples a gap; each step costs half the sync's mean pulse output, so a path keeps its grid
// unless the pulses move: in heavy noise a cheaper step lets a path gather the best of three
// noisy places at every pulse, and a wrong path gains more by it than the right one, whose
// pulses already lie on its grid). The pulse's matched filter output turns sign from one sample
// to the next (most of its energy lies near 18 kHz): on whole samples alone, a pulse that lies
// between two samples shows its side lobes of the other sign as large as its peak, and a path
// that skipped a pulse could run along the lobes of the train one pulse ahead and overtake the
// right one; half a sample off at most, the lobes stay near half the peak. A path scores the
// matched filter output of every pulse it takes, of the polarity that pulse must have: the pulses
// alternate from the sync on, and the closing pulse keeps its predecessor's sign. Paths that end on
// the same sample are merged, the best kPulseSeqPaths kept, and each symbol is decided
// kPulseSeqDelay pulses late from the best path (the paths that disagree are dropped). One frame
// comes out of it, checked once against the CRC.
#pragma once

#include <cstdint>

#include "modem/pulse/robust_pulse_shape.h"

namespace quorvel {

struct RobustPulseRx;

// The pulse half a sample later, for the matched filter between two samples: the pulse's taps
// through a half-sample interpolator of 24 taps (sinc(k - 11.5) under a Kaiser window, beta 4;
// within 0.4 % of the true delay up to 19.4 kHz, where the pulse has nearly all of its energy).
// The output for a pulse centred half a sample after sample c correlates taps[j] with sample
// c - start + j.
constexpr int32_t kHalfTaps = 24;
constexpr int32_t kHalfBefore = 11;  // interpolator taps before the sample
constexpr int32_t kHalf[kHalfTaps] = {-40,   79,   -133,  208,   -309,  444,   -627, 883,
                                      -1268, 1924, -3381, 10412, 10412, -3381, 1924, -1268,
                                      883,   -627, 444,   -309,  208,   -133,  79,   -40};  // Q14
constexpr int32_t kHalfPulseShapeLength = kPulseShapeLength + kHalfTaps - 1;
// How much further than a whole-sample output the half-sample one reads.
constexpr int32_t kHalfReach = kHalfTaps - 1 - kHalfBefore;
// The taps in blocks of 8 (the last block padded with zeros), so that the correlation runs in
// 16-bit multiply-adds: their magnitudes stay below 2^14 and sum below 2^16 (the pulse's own taps
// through an interpolator of gain near 1; the receiver's tests hold the bound), so every sum over
// 16-bit samples fits 32 bits.
constexpr int32_t kHalfPulseShapeBlocks = (kHalfPulseShapeLength + 7) / 8;
struct HalfPulseShape {
  alignas(16) int16_t taps[8 * kHalfPulseShapeBlocks] = {};  // Q12, as the pulse's own
  int32_t start = 0;
};
HalfPulseShape buildHalfPulseShape(const PulseShape& shape);

constexpr int32_t kPulseSeqPaths = 6;
constexpr int32_t kPulseSeqDelay = 8;  // pulses
static_assert(2 * (kPulseSeqDelay + 1) <= 32, "a path's undecided symbols fit its word");

struct PulseSeqPath {
  int64_t at = 0;        // its last pulse (the pulse's energy centre), in half samples
  int64_t metric = 0;    // matched filter outputs of its pulses less the cost of its timing steps
  uint32_t pending = 0;  // its symbols not yet decided, 2 bits each, the oldest lowest
};

struct PulseSeq {
  PulseSeqPath paths[kPulseSeqPaths];  // paths[0..count), best first
  int32_t count = 0;
  int32_t pending = 0;   // symbols every path holds undecided
  int32_t sign = 1;      // polarity of the last pulse taken
  int64_t stepCost = 0;  // what a timing step of half a sample costs a path
};

// What a step gives its candidate: the symbol decided kPulseSeqDelay pulses back (-1 while the
// paths are younger), and for the judging of the train the best path's new pulse output and the
// best output its parent offers at the other three gaps (noise gives about 1.3 to 1, a train
// clearly more).
struct PulseSeqStep {
  int32_t decided = -1;
  int64_t best = 0;
  int64_t runnerUp = 0;
};

// A train whose last pulse (the sync byte's last) lies at `at` (half samples) with polarity `sign`;
// `level` is the mean matched filter output of the sync's pulses.
void startPulseSeq(PulseSeq& seq, int64_t at, int32_t sign, int64_t level);

// The furthest pulse centre the next step reads: the step can run once the matched filter's
// samples around it are stored.
int64_t pulseSeqReach(const PulseSeq& seq);

// Takes the next pulse of every path, of the polarity opposite to the last one's; the closing
// pulse of the frame (`closing`) counts with either sign: the last copy of a sound ends with a
// pulse of the last data pulse's sign, an earlier copy with the next copy's first sync pulse, of
// the other sign.
PulseSeqStep stepPulseSeq(PulseSeq& seq, const RobustPulseRx& rx, bool closing);

// The best path's symbols not yet decided, oldest first, into symbols[0..kPulseSeqDelay];
// returns how many, and its last pulse's position (half samples) in *at.
int32_t pulseSeqRest(const PulseSeq& seq, int32_t* symbols, int64_t* at);

}  // namespace quorvel
