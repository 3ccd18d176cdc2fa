// The matched filter's pulse, computed in integers from the transmitter's own tables and the
// receiver's band filter, so it is the same on every platform.
#include "modem/pulse/robust_pulse_shape.h"

#include <algorithm>
#include <cstdlib>

#include "modem/pulse/pulse_tables.h"
#include "modem/pulse/pulse_tx.h"
#include "modem/pulse/robust_pulse_band.h"

namespace quorvel {

PulseShape buildPulseShape() {
  // The wavelet and the filters' decay: the shaped pulse rings for about 60 samples. x holds
  // kRobustPulseBandTaps - 1 zeros, then the pulse; y[n] is the band filter's output at the
  // pulse's sample n.
  constexpr int32_t kSpan = 128;
  constexpr int32_t kWindow = 40;  // samples of the band-filtered pulse kept
  constexpr int32_t kLead = kRobustPulseBandTaps - 1;
  int16_t x[kLead + kSpan] = {};
  PulseTx tx;
  for (int32_t i = 0; i < kSpan; ++i)
    x[kLead + i] =
        static_cast<int16_t>(shapeSample(tx, i < kPulseWaveletLength ? pulseWavelet[i] : 0));
  int64_t y[kSpan];
  for (int32_t n = 0; n < kSpan; ++n) y[n] = robustPulseBandAt(x + n);
  // The window of kWindow samples with the most energy.
  int32_t from = 0;
  int64_t best = -1;
  for (int32_t s = 0; s + kWindow <= kSpan; ++s) {
    int64_t e = 0;
    for (int32_t i = 0; i < kWindow; ++i) e += y[s + i] * y[s + i];
    if (e > best) {
      best = e;
      from = s;
    }
  }
  int64_t peak = 1;
  for (int32_t i = 0; i < kWindow; ++i) peak = std::max<int64_t>(peak, std::llabs(y[from + i]));
  int64_t pulse[kWindow];  // Q12: largest magnitude 4096
  int64_t total = 0, moment = 0;
  for (int32_t i = 0; i < kWindow; ++i) {
    pulse[i] = y[from + i] * 4096 / peak;
    total += y[from + i] * y[from + i] / 256;
    moment += y[from + i] * y[from + i] / 256 * i;
  }
  // Folded with the band filter: sum_i pulse[i] y[s + i] = sum_k folded[k] x[s - 31 + k].
  int64_t folded[kPulseShapeLength] = {};
  for (int32_t i = 0; i < kWindow; ++i)
    for (int32_t j = 0; j < kRobustPulseBandTaps; ++j)
      folded[i + j] += pulse[i] * kRobustPulseBand[j];
  int64_t largest = 1;
  for (const int64_t v : folded) largest = std::max<int64_t>(largest, std::llabs(v));
  PulseShape shape;
  for (int32_t k = 0; k < kPulseShapeLength; ++k) {
    // Rounded to the nearest, halves away from zero.
    const int64_t v = folded[k] * 8192;
    shape.taps[k] = static_cast<int16_t>((v + (v < 0 ? -largest : largest) / 2) / largest);
  }
  shape.centre = kLead + static_cast<int32_t>((moment + total / 2) / std::max<int64_t>(total, 1));
  return shape;
}

}  // namespace quorvel
