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
  // The wavelet and the filters' decay: the shaped pulse rings for about 60 samples. Phase p
  // starts the wavelet at sample p; the band filter gives half-rate sample m at sample 2m + 1.
  constexpr int32_t kSpan = 64;  // half-rate samples
  int64_t y[2][kSpan] = {};
  for (int32_t p = 0; p < 2; ++p) {
    PulseTx tx;
    RobustPulseBand band;
    for (int32_t n = 0; n < 2 * kSpan; ++n) {
      const int32_t i = n - p;
      const int32_t x = i < 0 ? 0 : shapeSample(tx, i < kPulseWaveletLength ? pulseWavelet[i] : 0);
      if ((n & 1) == 0) {
        robustPulseBandEven(band, x);
      } else {
        y[p][n / 2] = robustPulseBandOdd(band, x);
      }
    }
  }
  // The window of kPulseShapeTaps half-rate samples with the most energy in both phases.
  const auto energy = [&](int32_t p, int32_t m) { return y[p][m] * y[p][m] / 256; };
  int32_t from = 0;
  int64_t best = -1;
  for (int32_t s = 0; s + kPulseShapeTaps <= kSpan; ++s) {
    int64_t e = 0;
    for (int32_t i = 0; i < kPulseShapeTaps; ++i) e += energy(0, s + i) + energy(1, s + i);
    if (e > best) {
      best = e;
      from = s;
    }
  }
  int64_t peak = 1;
  for (int32_t p = 0; p < 2; ++p)
    for (int32_t i = 0; i < kPulseShapeTaps; ++i)
      peak = std::max<int64_t>(peak, std::llabs(y[p][from + i]));
  PulseShape shape;
  shape.first = from;
  // The energy centre over both phases, each half-rate sample standing at its odd sample, in
  // samples from the wavelet's first sample.
  int64_t total = 0, moment = 0;
  for (int32_t p = 0; p < 2; ++p) {
    for (int32_t i = 0; i < kPulseShapeTaps; ++i) {
      const int32_t m = from + i;
      shape.taps[p][i] = static_cast<int32_t>(y[p][m] * 4096 / peak);
      total += energy(p, m);
      moment += energy(p, m) * (2 * m + 1 - p);
    }
  }
  shape.centre = static_cast<int32_t>((moment + total / 2) / std::max<int64_t>(total, 1));
  return shape;
}

}  // namespace quorvel
