// The pulse as the robust pulse-mode receiver's matched filter looks for it: the transmitter's
// wavelet through its shaping filter and a gentle high-pass, cut to the 40 samples that hold
// nearly all of its energy, and folded with the same high-pass, so that the matched filter runs
// on the recording itself, only where a pulse can be.
#pragma once

#include <cstdint>

namespace quorvel {

// Taps of the folded filter: the 40-sample pulse convolved with the 23 taps of the high-pass
// (62), and zeros to make 8 blocks of 8.
constexpr int32_t kPulseShapeLength = 64;

struct PulseShape {
  // Applied to raw samples x[a .. a + 63]: the high-passed pulse of a positive wavelet
  // correlated with the high-passed recording. Largest magnitude 8192; the magnitudes sum
  // to 46898, below 65536, so every sum of 16-bit samples times them fits 32 bits.
  alignas(16) int16_t taps[kPulseShapeLength] = {};
  // Samples from the first one the filter reads (a) to the pulse's energy centre: where the
  // receiver's energy peak lies.
  int32_t centre = 0;
};

PulseShape buildPulseShape();

}  // namespace quorvel
