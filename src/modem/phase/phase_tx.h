// Phase-mode transmitter: binary phase keying of a 13092.1875 Hz carrier, 64 samples per bit.
#pragma once

#include <cstdint>

#include "sound.h"

namespace quorvel {

struct PhaseTx {
  // One 64-sample period of the plain carrier for the lead-in; all zero until built.
  double carrierTable[64] = {};
};

// A sound ends with the last bit's steady waveform for kPhaseTail samples (fading over its second
// half), then kPhaseClosingSilence samples of silence.
constexpr int32_t kPhaseTail = 1024;
constexpr int32_t kPhaseClosingSilence = 3072;

void buildCarrierTable(PhaseTx& tx);
// The sound of one frame (length >= 1 bytes, only read), sent repeatCount + 1 times (a negative
// count sends it once). A frame of no bytes gives no sound and no refusal; a sound too long for a
// host sample array, or one that cannot be allocated, is refused.
Sound modulatePhase(const PhaseTx& tx, const uint8_t* frame, int32_t length, int32_t repeatCount);

// The phase-mode receiver takes at most 32 equal bits in a row between two phase turns (the
// first run counting the ten preamble 1-bits).
constexpr int32_t kMaxPhaseRun = 32;
// Longest run of equal bits in what modulatePhase sends for a frame: the preamble, then the frame's
// bits least significant first.
int32_t longestPhaseRun(const uint8_t* frame, int32_t length);

// The last run of a frame is closed by the receiver's predicted end, 700 samples after its bits
// run out, unless 32 bit periods without a phase turn end the frame first; the missing bits then
// stay 0. So a frame may end in at most 21 1-bits.
constexpr int32_t kMaxPhaseTrailingOnes = 21;
// Whether the phase-mode receiver can take every run of this frame's bits.
bool phaseFrameReceivable(const uint8_t* frame, int32_t length);

// Number of samples of the sound modulatePhase makes for a frame of length bytes.
uint64_t phaseSoundLength(int32_t length, int32_t repeatCount);

}  // namespace quorvel
