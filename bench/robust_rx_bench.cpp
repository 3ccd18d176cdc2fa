// Cost per recorded sample of the room receivers (robust profile): each alone on white noise and
// on a stream of its mode's frames, the phase receiver's front end alone, and the whole receive
// path (feedSamples, both modes) on noise and on frames of both modes, beside the same path on the
// exact receivers for a ratio within one run. s_per_sample is the time per recorded sample;
// realtime_x is seconds of audio processed per second (44100 samples = 1 s).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench_streams.h"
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

using bench::framesOf;
using bench::noise;
using bench::Samples;
using bench::setCounters;

// One receiver as the dispatcher drives it, one sample at a time.
template <typename Rx, typename Step, typename Reset>
void receiver(benchmark::State& state, const Samples& s, Step step, Reset reset) {
  bench::driveReceiver<Rx>(
      state, s, 1,
      [step](Rx& rx, RxResult& r, const int16_t* x, int32_t) {
        step(rx, r, *x);
        return 1;
      },
      reset);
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
// The robust phase receiver's front end alone: one block filter per 8 samples of noise, as the
// receiver runs it (the block's 8 samples and the 32 before it, the row of the block's phase).
void BM_RobustPhaseFrontEnd(benchmark::State& state) {
  const Samples& s = noise();
  const int32_t blocks =
      static_cast<int32_t>((s.size() - kRobustPhaseFirLength) / kRobustPhaseBlock);
  for (auto _ : state) {
    Cplx64 sum{0, 0};
    for (int32_t b = 0; b < blocks; ++b) {
      sum =
          sum + robustPhaseFirBlock(s.data() + kRobustPhaseBlock * b, kRobustPhaseFir.rows[b & 7]);
    }
    benchmark::DoNotOptimize(sum);
  }
  setCounters(state, static_cast<size_t>(blocks) * kRobustPhaseBlock);
}

BENCHMARK(BM_RobustPhaseNoise);
BENCHMARK(BM_RobustPhaseFrames);
BENCHMARK(BM_RobustPhaseFrontEnd);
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
