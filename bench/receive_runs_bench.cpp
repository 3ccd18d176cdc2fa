// Cost per recorded sample of each receiver over runs of samples, as the dispatcher drives them:
// 128-sample runs (what feedSamples hands on between its time checks), each receiver stepping
// until its verdict changes, the verdict then cleared (and a phase-mode receiver reset). On white
// noise and on a stream of the receiver's own frames. Then the whole feed (feedSamples in
// 4410-sample blocks) of each mode on each profile, on frames of both modes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "bench_streams.h"
#include "engine.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "modem/phase/phase_rx.h"
#include "modem/pulse/pulse_rx.h"
#include "modem/robust_runs.h"

namespace quorvel {
namespace {

using bench::framesOf;
using bench::noise;
using bench::Samples;
using bench::setCounters;

constexpr int32_t kRun = 128;

template <typename Rx, typename Run, typename Reset>
void runs(benchmark::State& state, const Samples& s, Run run, Reset reset) {
  bench::driveReceiver<Rx>(state, s, kRun, run, reset);
}

void exactPhase(benchmark::State& state, const Samples& s) {
  runs<PhaseRx>(
      state, s,
      [](PhaseRx& rx, RxResult& r, const int16_t* x, int32_t n) {
        return demodulatePhaseRun(rx, r, x, n, PhaseLengths{9, 248, 0});
      },
      [](PhaseRx& rx) {
        RxResult unused;
        demodulatePhase(rx, unused, 0, true, 9, 248);
      });
}
void exactPulse(benchmark::State& state, const Samples& s) {
  runs<PulseRx>(
      state, s,
      [](PulseRx& rx, RxResult& r, const int16_t* x, int32_t n) {
        return demodulatePulseRun(rx, r, x, n);
      },
      [](PulseRx& rx) {
        if (!rx.templatesBuilt) buildPulseTemplates(rx);
      });
}
void robustPhase(benchmark::State& state, const Samples& s) {
  runs<RobustPhaseRx>(
      state, s,
      [](RobustPhaseRx& rx, RxResult& r, const int16_t* x, int32_t n) {
        return stepRobustPhaseRun(rx, r, x, n, 9, 248, 0);
      },
      [](RobustPhaseRx& rx) { resetRobustPhase(rx); });
}
void robustPulse(benchmark::State& state, const Samples& s) {
  runs<RobustPulseRx>(
      state, s,
      [](RobustPulseRx& rx, RxResult& r, const int16_t* x, int32_t n) {
        return stepRobustPulseRun(rx, r, x, n);
      },
      [](RobustPulseRx&) {});
}

const Samples& framesOfMode(int32_t mode) {
  static const Samples phase = framesOf(kModePhase);
  static const Samples pulse = framesOf(kModePulse);
  return mode == kModePhase ? phase : pulse;
}

void BM_RunExactPhase(benchmark::State& state) {
  exactPhase(state, state.range(0) ? framesOfMode(kModePhase) : noise());
}
void BM_RunExactPulse(benchmark::State& state) {
  exactPulse(state, state.range(0) ? framesOfMode(kModePulse) : noise());
}
void BM_RunRobustPhase(benchmark::State& state) {
  robustPhase(state, state.range(0) ? framesOfMode(kModePhase) : noise());
}
void BM_RunRobustPulse(benchmark::State& state) {
  robustPulse(state, state.range(0) ? framesOfMode(kModePulse) : noise());
}
BENCHMARK(BM_RunExactPhase)->ArgName("frames")->Arg(0)->Arg(1);
BENCHMARK(BM_RunExactPulse)->ArgName("frames")->Arg(0)->Arg(1);
BENCHMARK(BM_RunRobustPhase)->ArgName("frames")->Arg(0)->Arg(1);
BENCHMARK(BM_RunRobustPulse)->ArgName("frames")->Arg(0)->Arg(1);

// feedSamples on a profile and modes over frames of both modes, in 4410-sample blocks; the
// conversation is reset after each delivery, so every frame is taken as a new opening message.
void BM_Feed(benchmark::State& state) {
  static const Samples s = framesOf(kModePhase | kModePulse);
  auto t = std::make_unique<test::TestEngine>();
  Engine& e = t->engine;
  initEngine(e, 0);
  setReceiverProfile(e, state.range(0) ? ReceiverProfile::kRobust : ReceiverProfile::kExact);
  setMode(e, static_cast<int32_t>(state.range(1)));
  for (auto _ : state) {
    for (size_t i = 0; i < s.size(); i += 4410) {
      const size_t n = std::min<size_t>(4410, s.size() - i);
      feedSamples(e, s.data() + i, static_cast<int32_t>(n));
      if (!t->host.delivered.empty()) {
        t->host.delivered.clear();
        resetConversation(e);
      }
    }
    t->host.verdicts.clear();
    t->host.sounds.clear();
  }
  setCounters(state, s.size());
}
BENCHMARK(BM_Feed)->ArgNames({"robust", "modes"})->ArgsProduct({{0, 1}, {1, 2, 3}});

}  // namespace
}  // namespace quorvel
