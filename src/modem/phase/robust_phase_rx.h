// Room receiver for phase mode (robust profile): coherent detection of the 13092 Hz carrier. The
// samples are mixed down to a complex baseband whose running sums give any window's complex
// amplitude; the lead-in and the first preamble turn are found by a normalised correlation, and
// each bit is read from its 64-sample window against a carrier reference that tracks phase,
// frequency and symbol timing. Same sounds, same verdicts as the exact receiver.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "modem/phase/phase_echo.h"
#include "modem/phase/robust_phase_front.h"
#include "modem/robust_dsp.h"
#include "quorvel/rx_result.h"

namespace quorvel {

constexpr int32_t kRobustPhaseRing = 1024;  // stored sums: 8192 samples of history
constexpr int32_t kRobustPhaseSlots = 3;    // frames followed at once
constexpr int32_t kRobustPhaseMaxBytes = 256;
// Samples kept for the front end's filter: when full, its last kRobustPhaseFirTail samples move to
// the front.
constexpr int32_t kRobustPhaseHistory = 512;

// One frame being read. Times are sample positions scaled by 256 (Q8).
struct RobustPhaseSlot {
  bool active = false;
  int64_t turn = 0;       // centre of the first preamble turn, Q8
  int64_t syncTurn = 0;   // the turn as the sync search placed it, Q8
  int64_t nextStart = 0;  // start of the next bit's window, Q8
  int32_t bit = 0;        // index of the next bit; 0..9 preamble, then the frame's bits
  Cplx64 ref;             // complex amplitude of a 0-bit window at the last bit
  Cplx64 rotation;        // carrier rotation per bit, Q14 unit phasor
  Cplx64 rotationSum;     // running estimate the rotation is taken from
  Cplx64 previous;        // the last bit's window less its reflections, turned to the 0-bit phase
  Cplx64 previousEcho;    // the reflections expected in the last bit's window, Q14
  bool trained = false;   // the reflections have been looked for in the preamble
  bool echoOn = false;    // and found: they are followed through the frame
  PhaseEcho echo;
  int32_t previousSign = 0;
  int32_t preambleErrors = 0;
  int64_t softSum = 0;       // sum of the decisions' margins, each scaled to 1024 per clean bit
  int64_t preambleSoft = 0;  // softSum at the end of the preamble
  int32_t syncScore = 0;     // correlation at sync, per mille
  int32_t shiftBits = 0;     // window sums are shifted by this to about 2^15 for a clean bit
  int32_t length = 0;        // the length byte once read
  bool refused = false;      // the length lies outside the bounds: the frame ends as a bad one
  uint8_t frame[kRobustPhaseMaxBytes] = {};
  // Each frame bit's window relative to the direct 0-bit window, before the reflections are
  // taken off (Q10, held within +-32 clean bits), so that the frame can be read again with the
  // reflections learnt over all of it.
  int16_t heardRe[kRobustPhaseMaxBytes * 8] = {};
  int16_t heardIm[kRobustPhaseMaxBytes * 8] = {};
  PhaseEcho echoAtFrame;  // the canceller as the frame's first bit met it (its symbols)
  int64_t residual = 0;   // sum of the squared errors of the decisions, Q14 squared >> 14
};

struct RobustPhaseRx {
  // --- signal path, never reset ---
  int64_t clock = 0;                        // samples processed since init
  int16_t samples[kRobustPhaseBlock] = {};  // the block under way (16-bit samples)
  // The samples the front end's filter reads: history[0..historyEnd) ends with the latest whole
  // block (zeros stand before the first sample).
  alignas(16) int16_t history[kRobustPhaseHistory] = {};
  int32_t historyEnd = kRobustPhaseFirTail;
  uint64_t sumRe = 0;  // running sums of the block sums (modular; differences are exact)
  uint64_t sumIm = 0;
  int64_t blocks = 0;  // running sums stored; cell b holds the sums over samples 0..8b-1
  uint64_t ringRe[kRobustPhaseRing] = {};
  uint64_t ringIm[kRobustPhaseRing] = {};
  // Running sum of the power of the 64-sample window ending at each block boundary.
  uint64_t powerSum = 0;
  uint64_t ringPower[kRobustPhaseRing] = {};
  int64_t lastScored = -1;  // the latest turn time the sync search has scored, samples

  // --- detection and frames, cleared by a reset ---
  int64_t holdoff = 0;       // no sync turn before this sample is taken (the last frame's end)
  int64_t nextHoldoff = -1;  // the holdoff the next reset sets; -1: the moment of the reset
  bool tracking = false;
  int64_t trackFirst = 0, trackLast = 0;  // sync candidates above the threshold, samples
  int32_t trackPeak = 0;
  int64_t trackPeakAt = 0;  // where the run's score peaked
  RobustPhaseSlot slots[kRobustPhaseSlots];
};

// Clears everything; the receiver then needs about 1300 samples before it can find a sync.
void initRobustPhase(RobustPhaseRx& rx);
// The work of each stored running sum (every 8 samples): the block's 8 samples (the last of
// them is sample rx.clock - 1) through the front end's filter, the sync search and the frames'
// bits.
void robustPhaseBlock(RobustPhaseRx& rx, RxResult& result, const int16_t* block, int32_t minLen,
                      int32_t maxLen, int32_t alsoLength);
// robustPhaseBlock over count whole blocks of samples (rx.clock a multiple of 8), stopping after
// the first block on which result's state changes; returns the blocks taken.
int32_t robustPhaseBlocks(RobustPhaseRx& rx, RxResult& result, const int16_t* samples,
                          int32_t count, int32_t minLen, int32_t maxLen, int32_t alsoLength);
// Drops every frame under way (after the dispatcher has acted on a verdict). The signal history
// stays, and no sync turn that lies before this moment is taken again, so a frame's own
// reflection cannot start a second, false frame.
void resetRobustPhase(RobustPhaseRx& rx);
// One sample. Verdicts as the exact receiver: kRxInProgress once a sync is found, then
// kRxGoodFrame with the bytes (CRC included) and length, kRxBadFrame for a frame whose CRC fails
// or whose length byte lies outside [minLen, maxLen] (alsoLength, unless 0, is taken as well),
// read to the end its length byte gives; kRxAbandoned for a sync whose length byte is below 6 or
// whose bits fade into noise. Only length bytes of 6 to 255 are ever taken.
// Inline: a sample is only stored; the front end and the rest run once per block of 8.
inline void stepRobustPhase(RobustPhaseRx& rx, RxResult& result, int32_t sample, int32_t minLen,
                            int32_t maxLen, int32_t alsoLength = 0) {
  rx.samples[rx.clock & (kRobustPhaseBlock - 1)] = static_cast<int16_t>(sample);
  ++rx.clock;
  if ((rx.clock & (kRobustPhaseBlock - 1)) == 0)
    robustPhaseBlock(rx, result, rx.samples, minLen, maxLen, alsoLength);
}

// stepRobustPhase over samples[0..n), stopping after the first sample on which result's state
// changes (or after the first sample at all when it holds a verdict: good, bad or abandoned).
// Whole blocks are taken straight from samples. Returns the samples taken.
inline int32_t runRobustPhase(RobustPhaseRx& rx, RxResult& result, const int16_t* samples,
                              int32_t n, int32_t minLen, int32_t maxLen, int32_t alsoLength) {
  const int32_t entry = result.state;
  if (entry != kRxIdle && entry != kRxInProgress) {
    if (n > 0) stepRobustPhase(rx, result, samples[0], minLen, maxLen, alsoLength);
    return std::min(n, 1);
  }
  // The state changes only at a block's last sample: a block under way is filled first.
  int32_t i = 0;
  if (const int32_t pending = static_cast<int32_t>(rx.clock & (kRobustPhaseBlock - 1))) {
    i = std::min(n, kRobustPhaseBlock - pending);
    std::copy(samples, samples + i, rx.samples + pending);
    rx.clock += i;
    if (pending + i < kRobustPhaseBlock) return n;
    robustPhaseBlock(rx, result, rx.samples, minLen, maxLen, alsoLength);
    if (result.state != entry) return i;
  }
  if (n - i >= kRobustPhaseBlock) {
    i += kRobustPhaseBlock * robustPhaseBlocks(rx, result, samples + i, (n - i) / kRobustPhaseBlock,
                                               minLen, maxLen, alsoLength);
    if (result.state != entry) return i;
  }
  std::copy(samples + i, samples + n, rx.samples);
  rx.clock += n - i;
  return n;
}

}  // namespace quorvel
