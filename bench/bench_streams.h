// The streams the receive benchmarks run on, their counters per recorded sample, and the loop
// that drives one receiver.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "engine.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/send.h"
#include "quorvel/rx_result.h"
#include "test_engine.h"

namespace quorvel::bench {

using Samples = std::vector<int16_t>;

// Five seconds of white noise at an RMS of 1000 (about -30 dB of full scale).
inline const Samples& noise() {
  static const Samples s = [] {
    Samples out(5 * 44100);
    std::mt19937 rng(7);
    std::normal_distribution<double> n(0.0, 1000.0);
    for (int16_t& x : out) x = static_cast<int16_t>(n(rng));
    return out;
  }();
  return s;
}

// Eight 40-byte opening frames (application id 0) of each mode in modes, as the transmitters send
// them, back to back, with the noise above 12 dB down under them.
inline Samples framesOf(int32_t modes) {
  auto t = std::make_unique<test::TestEngine>();
  for (int i = 0; i < 8; ++i) {
    for (const int32_t m : {kModePhase, kModePulse}) {
      if (!(modes & m)) continue;
      setMode(t->engine, m);
      uint8_t payload[34];
      for (int k = 0; k < 34; ++k) payload[k] = k < 2 ? 0 : static_cast<uint8_t>(k * 37 + i * 11);
      uint8_t frame[40];
      buildFrame(frame, payload, 34, 100 + i, 0, kLastFragment);
      playFrame(t->engine, frame, 40, 60);
    }
  }
  Samples s;
  for (const test::PlayedSound& p : t->host.sounds)
    s.insert(s.end(), p.samples.begin(), p.samples.end());
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(s[i] / 2 + noise()[i % noise().size()] / 4);
  return s;
}

// s_per_sample is the time per recorded sample; realtime_x is seconds of audio processed per
// second (44100 samples = 1 s).
inline void setCounters(benchmark::State& state, size_t samplesPerIteration) {
  const double samples = static_cast<double>(samplesPerIteration) * state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["s_per_sample"] =
      benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_x"] = benchmark::Counter(samples / 44100.0, benchmark::Counter::kIsRate);
}

// One receiver as the dispatcher drives it, over runs of up to runLength samples:
// Run(rx, result, samples, n) returns the samples taken, and a verdict is counted and cleared,
// Reset(rx) following it (and coming once before the first sample).
template <typename Rx, typename Run, typename Reset>
void driveReceiver(benchmark::State& state, const Samples& s, int32_t runLength, Run run,
                   Reset reset) {
  auto rx = std::make_unique<Rx>();
  auto result = std::make_unique<RxResult>();
  reset(*rx);
  int64_t good = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < s.size();) {
      const int32_t n =
          static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(runLength), s.size() - i));
      i += static_cast<size_t>(run(*rx, *result, s.data() + i, n));
      if (result->state >= kRxGoodFrame) {
        good += result->state == kRxGoodFrame;
        clearResult(*result);
        reset(*rx);
      }
    }
  }
  state.counters["good_per_pass"] = static_cast<double>(good) / state.iterations();
  setCounters(state, s.size());
}

}  // namespace quorvel::bench
