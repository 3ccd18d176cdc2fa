// Cost per recorded sample of the room receivers (robust profile): each alone on white noise and
// on a stream of its mode's frames, and the whole receive path (feedSamples, both modes) on noise
// and on frames of both modes, beside the same path on the exact receivers for a ratio within one
// run. s_per_sample is the time per recorded sample; realtime_x is seconds of audio processed per
// second (44100 samples = 1 s).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "engine.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/send.h"
#include "modem/phase/robust_phase_rx.h"
#include "modem/pulse/robust_pulse_rx.h"
#include "test_engine.h"

namespace quorvel {
namespace {

using Samples = std::vector<int16_t>;

// Five seconds of white noise at an RMS of 1000 (about -30 dB of full scale).
const Samples& noise() {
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
Samples framesOf(int32_t modes) {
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

void setCounters(benchmark::State& state, size_t samplesPerIteration) {
  const double samples = static_cast<double>(samplesPerIteration) * state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["s_per_sample"] =
      benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_x"] = benchmark::Counter(samples / 44100.0, benchmark::Counter::kIsRate);
}

// One receiver as the dispatcher drives it: the verdict cleared (and the phase-mode receiver
// reset) after each one.
template <typename Rx, typename Step, typename Reset>
void receiver(benchmark::State& state, const Samples& s, Step step, Reset reset) {
  auto rx = std::make_unique<Rx>();
  RxResult result;
  int64_t good = 0;
  for (auto _ : state) {
    for (const int16_t x : s) {
      step(*rx, result, x);
      if (result.state >= kRxGoodFrame) {
        good += result.state == kRxGoodFrame;
        clearResult(result);
        reset(*rx);
      }
    }
  }
  state.counters["good_per_pass"] = static_cast<double>(good) / state.iterations();
  setCounters(state, s.size());
}

void robustPhase(benchmark::State& state, const Samples& s) {
  receiver<RobustPhaseRx>(
      state, s,
      [](RobustPhaseRx& rx, RxResult& r, int32_t x) { stepRobustPhase(rx, r, x, 9, 248); },
      [](RobustPhaseRx& rx) { resetRobustPhase(rx); });
}
void robustPulse(benchmark::State& state, const Samples& s) {
  receiver<RobustPulseRx>(
      state, s, [](RobustPulseRx& rx, RxResult& r, int32_t x) { stepRobustPulse(rx, r, x); },
      [](RobustPulseRx&) {});
}

void BM_RobustPhaseNoise(benchmark::State& state) {
  robustPhase(state, noise());
}
void BM_RobustPhaseFrames(benchmark::State& state) {
  static const Samples s = framesOf(kModePhase);
  robustPhase(state, s);
}
void BM_RobustPulseNoise(benchmark::State& state) {
  robustPulse(state, noise());
}
void BM_RobustPulseFrames(benchmark::State& state) {
  static const Samples s = framesOf(kModePulse);
  robustPulse(state, s);
}
BENCHMARK(BM_RobustPhaseNoise);
BENCHMARK(BM_RobustPhaseFrames);
BENCHMARK(BM_RobustPulseNoise);
BENCHMARK(BM_RobustPulseFrames);

// feedSamples in both modes on a profile, in 4410-sample blocks as a host records them; the
// conversation is reset after each delivery, so every frame is taken as a new opening message.
void receivePath(benchmark::State& state, ReceiverProfile profile, const Samples& s) {
  auto t = std::make_unique<test::TestEngine>();
  Engine& e = t->engine;
  initEngine(e, 0);
  setReceiverProfile(e, profile);
  setMode(e, kModePhase | kModePulse);
  size_t delivered = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < s.size(); i += 4410) {
      const size_t n = std::min<size_t>(4410, s.size() - i);
      feedSamples(e, s.data() + i, static_cast<int32_t>(n));
      if (!t->host.delivered.empty()) {
        delivered += t->host.delivered.size();
        t->host.delivered.clear();
        resetConversation(e);
      }
    }
    t->host.verdicts.clear();
    t->host.sounds.clear();
  }
  state.counters["delivered_per_pass"] = static_cast<double>(delivered) / state.iterations();
  setCounters(state, s.size());
}

void BM_FeedSamplesBothModes(benchmark::State& state, ReceiverProfile profile, bool frames) {
  static const Samples both = framesOf(kModePhase | kModePulse);
  receivePath(state, profile, frames ? both : noise());
}
BENCHMARK_CAPTURE(BM_FeedSamplesBothModes, RobustNoise, ReceiverProfile::kRobust, false);
BENCHMARK_CAPTURE(BM_FeedSamplesBothModes, RobustFrames, ReceiverProfile::kRobust, true);
BENCHMARK_CAPTURE(BM_FeedSamplesBothModes, ExactNoise, ReceiverProfile::kExact, false);
BENCHMARK_CAPTURE(BM_FeedSamplesBothModes, ExactFrames, ReceiverProfile::kExact, true);

}  // namespace
}  // namespace quorvel
