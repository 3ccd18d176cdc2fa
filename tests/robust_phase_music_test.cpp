// The robust phase-mode receiver under music with no message in it: chords of harmonic notes
// whose loud low partials, clicks at note ends and drum hits once made it synchronise on held
// tones and report frames of length byte 255 that a link layer answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "bytes.h"
#include "modem/phase/robust_phase_rx.h"

namespace quorvel {
namespace {

// Synthetic music as the channel sweep's music sound makes it: every quarter second three notes
// (fundamentals 110 Hz to 1.76 kHz on the equal-tempered scale, harmonics h at 0.6 / h up to 18
// kHz) start at full level and decay as exp(-6 t) for half a second, then stop; every other beat
// a short bright noise burst. Scaled to an RMS of 3000. Partials are rotating phasors, so the
// seconds cost a few multiplications a sample each.
std::vector<double> music(test::Random& rng, double seconds) {
  constexpr double kRate = 44100;
  const size_t n = static_cast<size_t>(seconds * kRate);
  const size_t beat = static_cast<size_t>(kRate / 4);
  std::vector<double> x(n, 0.0);
  std::normal_distribution<double> burst(0.0, 0.8);
  const double decay = std::exp(-6.0 / kRate);
  for (size_t start = 0; start < n; start += beat) {
    const size_t length = std::min(2 * beat, n - start);
    for (int note = 0; note < 3; ++note) {
      const double f0 = 110.0 * std::pow(2.0, static_cast<double>(rng() % 36) / 12.0);
      for (int h = 1; h < 12 && f0 * h <= 18000; ++h) {
        const double w = 2 * M_PI * f0 * h / kRate;
        const std::complex<double> step = std::polar(decay, w);
        std::complex<double> p(0.0, 0.6 / h);  // sin(0) at the note's start
        for (size_t i = 0; i < length; ++i) {
          x[start + i] += p.imag();
          p *= step;
        }
      }
    }
    if ((start / beat) % 2 == 0) {
      const size_t hit = std::min(static_cast<size_t>(kRate * 0.05), n - start);
      for (size_t i = 0; i < hit; ++i) x[start + i] += burst(rng) * std::exp(-double(i) / 300.0);
    }
  }
  double e = 0;
  for (const double v : x) e += v * v;
  const double gain = 3000.0 / std::sqrt(e / static_cast<double>(n));
  for (double& v : x) v *= gain;
  return x;
}

struct Heard {
  int32_t good = 0, bad = 0;
};

// The receiver with the engine's length bounds at load, reset after each verdict.
Heard hear(const std::vector<double>& x) {
  auto rx = std::make_unique<RobustPhaseRx>();
  auto result = std::make_unique<RxResult>();
  initRobustPhase(*rx);
  Heard heard;
  for (const double v : x) {
    stepRobustPhase(*rx, *result,
                    static_cast<int32_t>(std::lround(std::clamp(v, -32768.0, 32767.0))), 9, 248);
    if (result->state == kRxGoodFrame) ++heard.good;
    if (result->state == kRxBadFrame) ++heard.bad;
    if (result->state != kRxIdle && result->state != kRxInProgress) {
      clearResult(*result);
      resetRobustPhase(*rx);
    }
  }
  return heard;
}

// 40 s of music. Its loud partials near 2.07, 2.76 and 7.58 kHz once reached the bit windows 63
// to 73 dB down as steady tones (the block filter's stop band where the windows fold sound onto
// the carrier, and the rounded carrier's lines every 689 Hz), and a click at the end of the
// lead-in side passed for a steady lead-in: this sound gave 4 bad frames. Over seeds 1 to 10 of
// it 52 before, 5 now (held tones of a partial 9 Hz off 2067 Hz, 84 dB down in the windows).
TEST(RobustPhaseMusic, ChordsAndDrumsGiveNoFrame) {
  test::Random rng(test::seedOr(1));
  const Heard heard = hear(music(rng, 40));
  EXPECT_EQ(heard.good, 0);
  EXPECT_EQ(heard.bad, 0);
}

}  // namespace
}  // namespace quorvel
