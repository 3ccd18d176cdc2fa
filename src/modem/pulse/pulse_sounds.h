// The two recorded sounds of pulse mode: introSound opens every transmission, outroSound closes
// it. Both are audible chimes with nearly all of their energy below 10 kHz, clear of the pulse
// band, and peak low enough that the largest transmit gain (1.9) keeps them within 16 bits.
#pragma once

#include <cstdint>

#include "quorvel/sounds.h"

namespace quorvel {

constexpr int32_t kRecordedSoundLength = kPulseRecordedSoundLength;  // samples of each sound

// Opens in silence (samples 0..6 are 0), stays quiet for about its first fifth, then plays at full
// level up to its last samples, where it stops abruptly.
extern const int16_t introSound[kRecordedSoundLength];
// Starts at full level at once and dies away; its last 8000 samples are below 100 in magnitude.
extern const int16_t outroSound[kRecordedSoundLength];

}  // namespace quorvel
