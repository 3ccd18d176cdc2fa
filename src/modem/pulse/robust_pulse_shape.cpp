// The matched filter's pulse, computed in integers from the transmitter's own tables and the
// receivers' filters, so it is the same on every platform.
#include "modem/pulse/robust_pulse_shape.h"

#include <algorithm>
#include <cstdlib>

#include "modem/pulse/pulse_tables.h"
#include "modem/pulse/pulse_tx.h"
#include "modem/pulse/robust_pulse_band.h"

namespace quorvel {

namespace {

// The matched filter's own high-pass, taps x 2^15, symmetric: gentler than the energy's band
// filter (0.6 dB down at 11 kHz, 5 at 10 kHz, 40 at 8 kHz, 50 below 6 kHz), because the matched
// filter applies it twice (once in the pulse it looks for) and the pulse itself lies 34 dB down
// at 8 kHz: far below what the 16-bit taps' rounding leaves (about 76 dB). In white noise 6 dB
// above the sound the energy's steeper band took 75 frames of 100, this one 82; one gentler still
// (22 dB at 8 kHz) took as many and let espeak-ng speech through as 3 bad-CRC frames in 10
// minutes, this one 1 (tools/channel_sweep/quiet_hours.sh's speech, pulse mode).
constexpr int32_t kMatchedBandTaps = 23;
constexpr int16_t kMatchedBand[kMatchedBandTaps] = {
    426,    -919,  47,   886,  359,   -1221, -1148, 1530, 2847, -1756, -10211, 18216,
    -10211, -1756, 2847, 1530, -1148, -1221, 359,   886,  47,   -919,  426};

// The output, at 2^4 times the sample scale, of taps over the window x[0 .. count - 1].
int64_t filtered(const int16_t* taps, int32_t count, const int16_t* x) {
  int64_t sum = 0;
  for (int32_t j = 0; j < count; ++j) sum += int64_t{taps[j]} * x[j];
  return sum >> 11;
}

}  // namespace

PulseShape buildPulseShape() {
  // The wavelet and the filters' decay: the shaped pulse rings for about 60 samples. x holds
  // kLead zeros, then the pulse; y[n] is a filter's output at the pulse's sample n.
  constexpr int32_t kSpan = 128;
  constexpr int32_t kWindow = 40;  // samples of the filtered pulse kept
  constexpr int32_t kLead = kRobustPulseBandTaps - 1;
  static_assert(kMatchedBandTaps <= kRobustPulseBandTaps, "the lead serves both filters");
  static_assert(kWindow + kMatchedBandTaps - 1 <= kPulseShapeLength, "the folded taps fit");
  int16_t x[kLead + kSpan] = {};
  PulseTx tx;
  for (int32_t i = 0; i < kSpan; ++i)
    x[kLead + i] =
        static_cast<int16_t>(shapeSample(tx, i < kPulseWaveletLength ? pulseWavelet[i] : 0));
  // Where the energy the receiver measures has its centre: the band filter's output.
  int64_t total = 0, moment = 0;
  for (int32_t n = 0; n < kSpan; ++n) {
    const int64_t e = filtered(kRobustPulseBand, kRobustPulseBandTaps, x + n) *
                      filtered(kRobustPulseBand, kRobustPulseBandTaps, x + n) / 256;
    total += e;
    moment += e * n;
  }
  const int64_t centre = (moment + total / 2) / std::max<int64_t>(total, 1);
  // The pulse through the matched filter's high-pass, and its window of kWindow samples with
  // the most energy.
  constexpr int32_t kMatchedLead = kMatchedBandTaps - 1;
  int64_t y[kSpan];
  for (int32_t n = 0; n < kSpan; ++n)
    y[n] = filtered(kMatchedBand, kMatchedBandTaps, x + kLead - kMatchedLead + n);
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
  // Folded with the high-pass (Q12 pulse): sum_i pulse[i] y[s + i] = sum_k folded[k] x[s - 22 + k].
  int64_t folded[kPulseShapeLength] = {};
  for (int32_t i = 0; i < kWindow; ++i)
    for (int32_t j = 0; j < kMatchedBandTaps; ++j)
      folded[i + j] += y[from + i] * 4096 / peak * kMatchedBand[j];
  int64_t largest = 1;
  for (const int64_t v : folded) largest = std::max<int64_t>(largest, std::llabs(v));
  PulseShape shape;
  for (int32_t k = 0; k < kPulseShapeLength; ++k) {
    // Rounded to the nearest, halves away from zero.
    const int64_t v = folded[k] * 8192;
    shape.taps[k] = static_cast<int16_t>((v + (v < 0 ? -largest : largest) / 2) / largest);
  }
  // The filter's first sample lies kMatchedLead before the window's, the energy's centre
  // centre - from after it.
  shape.centre = static_cast<int32_t>(centre - from + kMatchedLead);
  return shape;
}

}  // namespace quorvel
