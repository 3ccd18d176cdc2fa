// The matched filter's pulse, computed in integers from the transmitter's own tables, so it is
// the same on every platform.
#include "modem/pulse/robust_pulse_shape.h"

#include <algorithm>
#include <cstdlib>

#include "modem/pulse/pulse_tables.h"
#include "modem/pulse/pulse_tx.h"
#include "modem/pulse/robust_pulse_rx.h"

namespace quorvel {

PulseShape buildPulseShape() {
  // The wavelet and the filters' decay: the shaped pulse rings for about 60 samples.
  constexpr int32_t kSpan = 128;
  int64_t y[kSpan] = {};
  PulseTx tx;
  Biquad20State band[3];
  for (int32_t i = 0; i < kSpan; ++i) {
    const int32_t x = shapeSample(tx, i < kPulseWaveletLength ? pulseWavelet[i] : 0);
    int64_t v = int64_t{x} * (1 << kRobustPulseInputShift);
    for (int32_t k = 0; k < 3; ++k) v = runBiquad20(band[k], kRobustPulseBand[k], v);
    y[i] = v;
  }
  // The window of kPulseShapeLength samples with the most energy.
  int32_t from = 0;
  int64_t best = -1;
  for (int32_t s = 0; s + kPulseShapeLength <= kSpan; ++s) {
    int64_t e = 0;
    for (int32_t i = 0; i < kPulseShapeLength; ++i) e += y[s + i] * y[s + i];
    if (e > best) {
      best = e;
      from = s;
    }
  }
  int64_t peak = 1;
  for (int32_t i = 0; i < kPulseShapeLength; ++i)
    peak = std::max<int64_t>(peak, std::llabs(y[from + i]));
  PulseShape shape;
  int64_t total = 0, moment = 0;
  for (int32_t i = 0; i < kPulseShapeLength; ++i) {
    const int64_t v = y[from + i];
    shape.taps[i] = static_cast<int32_t>(v * 4096 / peak);
    total += v * v / 256;
    moment += v * v / 256 * i;
  }
  shape.centre = static_cast<int32_t>((moment + total / 2) / std::max<int64_t>(total, 1));
  return shape;
}

}  // namespace quorvel
