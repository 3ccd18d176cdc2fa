// The pulse as the robust pulse-mode receiver sees it: the transmitter's wavelet through its
// shaping filter and the receiver's own band filter, cut to the stretch that holds nearly all of
// its energy. The receiver's matched filter correlates the recording with it.
#pragma once

#include <cstdint>

namespace quorvel {

constexpr int32_t kPulseShapeLength = 40;  // samples

struct PulseShape {
  // The filtered pulse of a positive wavelet, largest magnitude 4096 (Q12).
  int32_t taps[kPulseShapeLength] = {};
  // Tap at the pulse's energy centre: where the receiver's energy peak lies.
  int32_t centre = 0;
};

PulseShape buildPulseShape();

}  // namespace quorvel
