// Pulse-mode transmitter: a train of identical wavelets whose gaps carry two bits each, framed by
// the intro and outro sounds.
#pragma once

#include <cstdint>

#include "dsp.h"
#include "quorvel/sounds.h"
#include "sound.h"

namespace quorvel {

// Layout of a pulse-mode sound whose closing pulse starts at sample c: introSound over 0..28019,
// 180 samples of shaped silence, the pulse train from kPulseTrainStart, the closing pulse at c
// with 312 samples of filter decay after it, and outroSound over the last 28020 samples.
constexpr int32_t kPulseTrainStart = 28200;
constexpr int32_t kPulseOutroOffset = 348;    // from c to outroSound's first sample
// kPulseSoundTail (quorvel/sounds.h): from c to the end of the sound.
constexpr uint32_t kPulseSymbolsPerByte = 4;  // two bits per gap, least significant pair first

// The shaping filter: a high-pass with its corner near 12 kHz, then a low-pass near 20 kHz;
// coefficients x 8191.
constexpr int32_t kShapeScale = 8191;
constexpr BiquadCoefficients kShapeHighPass = {2360, -4720, 2360, 1515, 2765};
constexpr BiquadCoefficients kShapeLowPass = {6674, 13348, 6674, 13061, 5444};

struct PulseTx {
  // shapeSample's two sections. Never reset: every transmission continues from the state the
  // previous one left.
  BiquadState highPass;  // inputs x1, x2 and outputs y1, y2
  BiquadState lowPass;   // inputs u1, u2 (the high-pass output) and outputs w1, w2
};

// The transmit shaping filter: a high-pass near 12 kHz and a low-pass near 20 kHz in integers,
// then a gain of 1.2. x is one sample in the 16-bit range; the result is a 16-bit sample.
int32_t shapeSample(PulseTx& tx, int32_t x);

// Samples of the sound that carries the length frame bytes repeatCount + 1 times. Wide enough
// for any arguments; modulatePulse refuses what a SoundBuffer cannot hold.
uint64_t pulseSoundLength(const uint8_t* frame, int32_t length, int32_t repeatCount);

// Writes the unshaped pulse train into out, which holds pulseSoundLength samples, all zero, and
// returns the position of the closing pulse.
int64_t writePulseTrain(int16_t* out, const uint8_t* frame, int32_t length, int32_t repeatCount);

// The sound of one frame (only read), sent repeatCount + 1 times and scaled by gain (the transmit
// gain, 0.8 to 1.9). The shaping filter in tx runs on from the previous sound. A sound too long
// for a host sample array (more than 2^31 - 1 samples, only reachable with an absurd repeatCount)
// or one that cannot be allocated is refused, and tx is left as it was.
Sound modulatePulse(PulseTx& tx, const uint8_t* frame, int32_t length, int32_t repeatCount,
                    double gain);

}  // namespace quorvel
