// The pulse as the robust pulse-mode receiver sees it: the transmitter's wavelet through its
// shaping filter and the receiver's own band filter, as the band filter's half-rate samples, cut
// to the stretch that holds nearly all of its energy. The receiver's matched filter correlates
// the kept half-rate samples with it.
#pragma once

#include <cstdint>

namespace quorvel {

constexpr int32_t kPulseShapeTaps = 20;  // half-rate samples: 40 samples of the recording

struct PulseShape {
  // The filtered pulse of a positive wavelet that starts on an even sample (taps[0]) and on an
  // odd one (taps[1]): the half-rate samples cut the pulse differently. Both at one scale, the
  // largest magnitude 4096 (Q12).
  int32_t taps[2][kPulseShapeTaps] = {};
  // Half-rate samples from the one taken at the wavelet's first sample (or just after it) to
  // the first tap.
  int32_t first = 0;
  // Samples from the wavelet's first sample to its energy centre: where the receiver's energy
  // peak lies.
  int32_t centre = 0;
};

PulseShape buildPulseShape();

}  // namespace quorvel
