// Phase-mode transmitter: binary phase keying of a 13092.1875 Hz carrier, 64 samples per bit.
#pragma once

#include <cstdint>

#include "quorvel/frame.h"
#include "quorvel/sounds.h"
#include "sound.h"

namespace quorvel {

struct PhaseTx {
  // One 64-sample period of the plain carrier for the lead-in; all zero until built.
  double carrierTable[64] = {};
};

void buildCarrierTable(PhaseTx& tx);
// The sound of one frame (length >= 1 bytes, only read), sent repeatCount + 1 times (a negative
// count sends it once). A frame of no bytes gives no sound and no refusal; a sound too long for a
// host sample array, or one that cannot be allocated, is refused.
Sound modulatePhase(const PhaseTx& tx, const uint8_t* frame, int32_t length, int32_t repeatCount);

// Longest run of equal bits in what modulatePhase sends for a frame: the preamble, then the frame's
// bits least significant first. phaseFrameReceivable (quorvel/frame.h) bounds it by kMaxPhaseRun.
int32_t longestPhaseRun(const uint8_t* frame, int32_t length);

// Number of samples of the sound modulatePhase makes for a frame of length bytes.
uint64_t phaseSoundLength(int32_t length, int32_t repeatCount);

}  // namespace quorvel
