// Room receiver for pulse mode (robust profile): a steep high-pass keeps only the pulse band for
// the energy of each pulse (five samples carry 90 % of it), summed over 8-sample windows every 4
// samples, the sync byte is recognised by its five pulses, and each candidate frame measures
// every pulse it follows, so a clock offset never accumulates. Same sounds, same verdicts as the
// exact receiver; frames of 6 to 246 bytes.
#pragma once

#include <cstdint>

#include "modem/pulse/robust_pulse_band.h"
#include "modem/pulse/robust_pulse_seq.h"
#include "modem/pulse/robust_pulse_shape.h"
#include "quorvel/rx_result.h"

namespace quorvel {

constexpr int32_t kRobustPulseBlock = 4;    // samples per energy value
constexpr int32_t kRobustPulseRing = 1024;  // energy values kept: 4096 samples
constexpr int32_t kRobustPulseCandidates = 8;
constexpr int32_t kRobustPulseMaxFrame = 246;
// Samples of the recording kept for the band filter and the matched filter, and the copy of the
// first cells after the last, so that every filter reads one contiguous stretch.
constexpr int32_t kRobustPulseSampleRing = 4096;
constexpr int32_t kRobustPulseSampleTail =
    kPulseShapeLength > 8 * kHalfPulseShapeBlocks ? kPulseShapeLength : 8 * kHalfPulseShapeBlocks;

struct RobustPulseCandidate {
  bool active = false;
  int64_t origin = 0;    // block of the sync byte's first pulse
  int64_t position = 0;  // the sync's last pulse, then the frame's closing pulse, in 1/16 sample
  int32_t symbols = 0;   // frame symbols decided
  int32_t length = 0;    // the length byte once read
  PulseSeq seq;          // the paths through the train (robust_pulse_seq.h)
  int64_t bestSum = 0;   // sums of the winning and of the runner-up gap's matched filter output
  int64_t secondSum = 0;
  uint8_t bytes[kRobustPulseMaxFrame + 2] = {};
};

struct RobustPulseRx {
  int64_t clock = 0;      // samples processed since init
  int64_t energyAcc = 0;  // energy of the block under way
  int64_t lastBlockEnergy = 0;
  int64_t blocks = 0;  // energy values stored; value b covers samples 4b - 8 .. 4b - 1
  int64_t ring[2 * kRobustPulseRing] = {};  // value b in cells b mod ring and the one a ring later
  // Sample i in cell i mod kRobustPulseSampleRing, and cells 0 .. tail - 1 again after the last.
  int16_t samples[kRobustPulseSampleRing + kRobustPulseSampleTail] = {};
  PulseShape shape = buildPulseShape();  // the matched filter, built with the state
  HalfPulseShape halfShape = buildHalfPulseShape(shape);  // the same half a sample later
  int64_t backgroundSum = 0;                              // sum of the last kBackground values
  int64_t combs[2] = {};     // the sync comb one and two blocks after the newest first-pulse place
  int64_t lastGoodEnd = -1;  // block of the closing pulse of the last good frame
  RobustPulseCandidate candidates[kRobustPulseCandidates];
  int64_t nextReady = INT64_MAX;  // the first block at which some candidate can decide
};

void initRobustPulse(RobustPulseRx& rx);
// The work of each completed energy value (every 4 samples): sync search and candidates.
void robustPulseBlock(RobustPulseRx& rx, RxResult& result);

// Matched filter output for a pulse whose energy centre lies at sample c (positive for a pulse of
// the positive wavelet). The samples c - 20 .. c + 20 or so must still be stored.
int64_t robustPulseMatched(const RobustPulseRx& rx, int64_t c);
// The same for a pulse centred half a sample after sample c (the samples up to c + 32 or so
// stored).
int64_t robustPulseMatchedHalf(const RobustPulseRx& rx, int64_t c);

// One sample. Verdicts as the exact receiver: kRxGoodFrame with the bytes (CRC included) and
// length, kRxBadFrame for a frame whose CRC fails (only when no other frame is under way or was
// just taken, and only for a clear pulse train). The receiver is never reset by the dispatcher.
// Inline: the per-sample part is a few instructions, the rest runs once per energy value.
inline void stepRobustPulse(RobustPulseRx& rx, RxResult& result, int32_t sample) {
  const int64_t cell = rx.clock & (kRobustPulseSampleRing - 1);
  rx.samples[cell] = static_cast<int16_t>(sample);
  if (cell < kRobustPulseSampleTail)
    rx.samples[kRobustPulseSampleRing + cell] = static_cast<int16_t>(sample);
  // The band filter at odd samples: its window ends at this one.
  if ((rx.clock & 1) != 0) {
    rx.energyAcc += robustPulseBandEnergy(robustPulseBandAt(
        rx.samples + ((rx.clock - (kRobustPulseBandTaps - 1)) & (kRobustPulseSampleRing - 1))));
  }
  ++rx.clock;
  if ((rx.clock & (kRobustPulseBlock - 1)) == 0) robustPulseBlock(rx, result);
}

// stepRobustPulse over samples[0..n), stopping after the first sample on which result's state
// changes; returns the samples taken. The same integers as single steps, with the filter's state
// held in registers over the run.
int32_t runRobustPulse(RobustPulseRx& rx, RxResult& result, const int16_t* samples, int32_t n);

}  // namespace quorvel
