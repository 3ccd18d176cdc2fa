// The transmitters' sounds: what an engine plays for a frame, and where in the sound each part
// lies. For tools that write sounds or measure them in a recording; an engine makes and plays its
// sounds by itself. Every figure counts samples at 44100 per second.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/export.h"

namespace quorvel {

// --- phase mode: silence, a lead-in of plain carrier, ten preamble bits, the frame's bits least
// significant first, the last bit held for kPhaseTail samples, closing silence ---
constexpr int32_t kPhaseBitSamples = 64;
// Samples before the first frame bit: 2048 of silence, 1024 of lead-in, 10 preamble bits.
constexpr int32_t kPhaseSoundLead = 2048 + 1024 + 10 * kPhaseBitSamples;
// The last bit's steady waveform (fading over its second half), then silence.
constexpr int32_t kPhaseTail = 1024;
constexpr int32_t kPhaseClosingSilence = 3072;

// --- pulse mode: the recorded intro sound, the pulse train, the closing pulse, the recorded
// outro sound ---
constexpr int32_t kPulseRecordedSoundLength = 28020;  // each recorded sound, 0.635 s
constexpr int32_t kPulseSoundTail = 28368;  // from the closing pulse to the end of the sound

// The sound that a fresh transmitter of mode (kModePulse or kModePhase) makes for the frame of
// length bytes, played repeatCount + 1 times in one sound; a pulse-mode sound is scaled by
// pulseGain (the engine sends at 0.8 to 1.9 by the room's level; 1.0 is the sound's own level).
// An engine's pulse-mode transmitter runs its shaping filter on from its previous sound, so only
// its first sound is sample for sample this one. Empty for another mode or a sound too long to
// build.
QUORVEL_API std::vector<int16_t> frameSound(int32_t mode, const uint8_t* frame, int32_t length,
                                            int32_t repeatCount = 0, double pulseGain = 1.0);

}  // namespace quorvel
