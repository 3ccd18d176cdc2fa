// Pulse-mode tables shared by the transmitter, the receiver and their tests.
#pragma once

#include <cstdint>

namespace quorvel {

constexpr int32_t kPulseWaveletLength = 36;

// Sent in front of every copy of a frame; its symbols 3, 2, 2, 2 are what a receiver locks on to.
constexpr uint8_t kPulseSyncByte = 0xAB;

// Distance in samples from the first sample of one pulse to the first sample of the next,
// indexed by the two-bit symbol the gap carries. Every gap exceeds the wavelet length, so
// pulses never overlap.
extern const int32_t pulseGaps[4];

// The shape of every pulse before shaping, in 16-bit sample units.
extern const int16_t pulseWavelet[kPulseWaveletLength];

}  // namespace quorvel
