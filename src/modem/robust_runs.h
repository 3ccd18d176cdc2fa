// The room receivers over runs of samples, for the dispatcher: each steps until its verdict
// changes, and the pulse-mode one says how far ahead of it another receiver may run.
#pragma once

#include <algorithm>
#include <cstdint>

#include "modem/phase/robust_phase_rx.h"
#include "modem/pulse/robust_pulse_rx.h"
#include "quorvel/rx_result.h"

namespace quorvel {

// stepRobustPhase over samples[0..n), stopping after the first sample on which result's state
// changes (or after the first sample at all when it holds a verdict: good, bad or abandoned).
// Returns the samples taken.
inline int32_t stepRobustPhaseRun(RobustPhaseRx& rx, RxResult& result, const int16_t* samples,
                                  int32_t n, int32_t minLen, int32_t maxLen, int32_t alsoLength) {
  return runRobustPhase(rx, result, samples, n, minLen, maxLen, alsoLength);
}

// stepRobustPulse over samples[0..n), stopping after the first sample on which result's state
// changes. Returns the samples taken.
inline int32_t stepRobustPulseRun(RobustPulseRx& rx, RxResult& result, const int16_t* samples,
                                  int32_t n) {
  return runRobustPulse(rx, result, samples, n);
}

// Samples from now on which the pulse-mode room receiver cannot publish a verdict. Verdicts come
// (and attempts given up) come only from the candidates' decisions, in the energy value (block)
// at which robustPulseBlock finds blocks >= nextReady. A sync found at block b starts a candidate
// that is ready at b + 28 at the earliest: its first pulse lies 168 blocks back, the fifth 150
// blocks after it (placed to within 8 samples by the matched filter), and a candidate waits for
// the samples its matched filter reads around the longest gap, about 200 samples past that pulse;
// kSyncLeadBlocks stays below that. tests/receiver_runs_test.cpp checks the bound on frames and
// noise.
inline int32_t robustPulseQuietSamples(const RobustPulseRx& rx) {
  constexpr int64_t kSyncLeadBlocks = 24;
  // The samples before the one that completes the next energy value (block rx.blocks + 1).
  const int64_t beforeBlock = kRobustPulseBlock - 1 - (rx.clock & (kRobustPulseBlock - 1));
  const int64_t firstLoud = std::min(rx.nextReady, rx.blocks + kSyncLeadBlocks);
  const int64_t quietBlocks = std::max<int64_t>(firstLoud - rx.blocks - 1, 0);
  return static_cast<int32_t>(beforeBlock + kRobustPulseBlock * quietBlocks);
}

}  // namespace quorvel
