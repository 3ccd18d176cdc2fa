// Phase-mode receiver cost per sample: demodulatePhase alone on silence and on a stream of
// frames, and the whole receive path (feedSamples in phase mode). s_per_sample is the time per
// recorded sample; realtime_x is seconds of audio processed per second (44100 samples = 1 s).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/send.h"
#include "modem/phase/phase_rx.h"
#include "modem/phase/phase_tx.h"
#include "test_engine.h"

namespace quorvel {
namespace {

using Samples = std::vector<int16_t>;

// Ten 64-byte frames as modulatePhase sends them, back to back (each sound carries its own
// silence before and after): about 0.6 s of audio per frame, 40% of it carrier.
const Samples& frameStream() {
  static const Samples stream = [] {
    Samples s;
    auto t = std::make_unique<test::TestEngine>();
    setMode(t->engine, kModePhase);
    for (int i = 0; i < 10; ++i) {
      uint8_t payload[58];
      for (int k = 0; k < 58; ++k) payload[k] = static_cast<uint8_t>(k * 37 + i * 11);
      uint8_t frame[64];
      buildFrame(frame, payload, 58, 100 + i, 0, kLastFragment);
      playFrame(t->engine, frame, 64, 60);
    }
    for (const test::PlayedSound& p : t->host.sounds) {
      s.insert(s.end(), p.samples.begin(), p.samples.end());
    }
    return s;
  }();
  return stream;
}

void setCounters(benchmark::State& state, int64_t samplesPerIteration) {
  const double samples = static_cast<double>(samplesPerIteration) * state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  // Seconds per sample, printed with an SI prefix (n for nanoseconds).
  state.counters["s_per_sample"] =
      benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_x"] = benchmark::Counter(samples / 44100.0, benchmark::Counter::kIsRate);
}

// The receiver driven as the dispatcher drives it: a reset after every verdict.
int64_t runReceiver(PhaseRx& rx, RxResult& result, const Samples& s) {
  int64_t verdicts = 0;
  for (int16_t x : s) {
    demodulatePhase(rx, result, x, 0, 9, 248);
    if (result.state >= kRxGoodFrame) {
      ++verdicts;
      clearResult(result);
      demodulatePhase(rx, result, 0, 1, 9, 248);
    }
  }
  return verdicts;
}

void BM_DemodulatePhaseSilence(benchmark::State& state) {
  const Samples silence(44100, 0);
  auto rx = std::make_unique<PhaseRx>();
  RxResult result;
  for (auto _ : state) benchmark::DoNotOptimize(runReceiver(*rx, result, silence));
  setCounters(state, static_cast<int64_t>(silence.size()));
}
BENCHMARK(BM_DemodulatePhaseSilence);

void BM_DemodulatePhaseFrames(benchmark::State& state) {
  const Samples& s = frameStream();
  auto rx = std::make_unique<PhaseRx>();
  RxResult result;
  int64_t verdicts = 0;
  for (auto _ : state) verdicts += runReceiver(*rx, result, s);
  state.counters["frames_per_pass"] = static_cast<double>(verdicts) / state.iterations();
  setCounters(state, static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_DemodulatePhaseFrames);

// The full receive path in phase mode, fed in 4096-sample blocks: ring, dispatch, frame filter
// and the link layer's handling of each frame.
void BM_FeedSamplesPhaseMode(benchmark::State& state) {
  const Samples& s = frameStream();
  auto t = std::make_unique<test::TestEngine>();
  initEngine(t->engine, 0);
  setReceiverProfile(t->engine, ReceiverProfile::kExact);  // bench/robust_rx_bench: the other
  setMode(t->engine, kModePhase);
  constexpr size_t kBlock = 4096;
  for (auto _ : state) {
    for (size_t i = 0; i < s.size(); i += kBlock) {
      const size_t n = std::min(kBlock, s.size() - i);
      feedSamples(t->engine, s.data() + i, static_cast<int32_t>(n));
    }
    t->host.verdicts.clear();
    t->host.delivered.clear();
    t->host.errors.clear();
  }
  setCounters(state, static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_FeedSamplesPhaseMode);

}  // namespace
}  // namespace quorvel
