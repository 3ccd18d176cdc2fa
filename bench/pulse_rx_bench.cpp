// Pulse-mode receiver: cost per recorded sample on silence, on white noise and on a dense stream
// of frames, alone and together with the phase-mode receiver behind feedSamples; and listening
// in each mode setting on faint noise, with and without frames. per_sample is
// the time per recorded sample; x_realtime, printed as a rate, is the seconds of audio (44100
// samples each) processed per second, the real-time factor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "engine.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/send.h"
#include "modem/pulse/pulse_rx.h"
#include "modem/pulse/pulse_tx.h"
#include "null_host.h"
#include "test_engine.h"

namespace quorvel {
namespace {

using Samples = std::vector<int16_t>;

Samples silence() {
  return Samples(44100, 0);
}

Samples whiteNoise() {
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 1000.0);
  Samples s(44100);
  for (int16_t& x : s) x = static_cast<int16_t>(noise(rng));
  return s;
}

// Eight 239-byte frames, each played twice in its sound, back to back: about 16 s, nearly all of
// it pulse train. Their replyToId matches no conversation, so the link layer ignores them.
Samples denseFrames() {
  test::TestEngine tx;
  tx.engine.link.repeatCount = 1;
  std::mt19937 rng(2);
  Samples all;
  for (int32_t k = 0; k < 8; ++k) {
    std::vector<uint8_t> payload(233);
    for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
    uint8_t frame[239];
    buildFrame(frame, payload.data(), 233, 100 + k, 2000, kLastFragment);
    playFrame(tx.engine, frame, 239, 60);
    const Samples& s = tx.host.sounds.back().samples;
    all.insert(all.end(), s.begin(), s.end());
  }
  return all;
}

void setCounters(benchmark::State& state, size_t samplesPerIteration) {
  const double samples = static_cast<double>(state.iterations() * samplesPerIteration);
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["per_sample"] =
      benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] = benchmark::Counter(samples / 44100.0, benchmark::Counter::kIsRate);
}

void demodulate(benchmark::State& state, const Samples& input) {
  auto rx = std::make_unique<PulseRx>();
  buildPulseTemplates(*rx);
  RxResult result;
  for (auto _ : state) {
    for (int16_t x : input) {
      demodulatePulse(*rx, result, x);
      result.state = kRxIdle;
    }
    benchmark::DoNotOptimize(result.length);
  }
  setCounters(state, input.size());
}

void BM_DemodulatePulseSilence(benchmark::State& state) {
  demodulate(state, silence());
}
void BM_DemodulatePulseWhiteNoise(benchmark::State& state) {
  demodulate(state, whiteNoise());
}
void BM_DemodulatePulseDenseFrames(benchmark::State& state) {
  demodulate(state, denseFrames());
}
BENCHMARK(BM_DemodulatePulseSilence);
BENCHMARK(BM_DemodulatePulseWhiteNoise);
BENCHMARK(BM_DemodulatePulseDenseFrames)->Unit(benchmark::kMillisecond);

// Both receivers with the dispatcher, fed in 4410-sample blocks (100 ms) as a host records them.
void BM_FeedSamplesBothModes(benchmark::State& state) {
  const Samples input = denseFrames();
  test::NullHost host;
  auto e = std::make_unique<Engine>(host);
  initEngine(*e, 0);
  setReceiverProfile(*e, ReceiverProfile::kExact);  // bench/robust_rx_bench: the other
  setMode(*e, kModePulse | kModePhase);
  for (auto _ : state) {
    for (size_t pos = 0; pos < input.size(); pos += 4410) {
      const size_t n = std::min<size_t>(4410, input.size() - pos);
      feedSamples(*e, input.data() + pos, static_cast<int32_t>(n));
    }
  }
  setCounters(state, input.size());
}
BENCHMARK(BM_FeedSamplesBothModes)->Unit(benchmark::kMillisecond);

// What an app that listens all day hears: 20 s of faint white noise (RMS 100, about -50 dBFS),
// alone or with four 25-byte frames on it, two in each mode, as in the recordings the
// instruction counts of docs/performance.md are taken on.
Samples listeningStream(bool withFrames) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 100.0);
  std::vector<int32_t> mix(20 * 44100);
  for (int32_t& x : mix) x = static_cast<int32_t>(noise(rng));
  if (withFrames) {
    int32_t start = 44100;
    for (const int32_t mode : {kModePulse, kModePhase, kModePulse, kModePhase}) {
      test::TestEngine tx;
      setMode(tx.engine, mode);
      std::vector<uint8_t> payload(19);
      for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
      uint8_t frame[25];
      buildFrame(frame, payload.data(), 19, 300 + start / 44100, 2000, kLastFragment);
      playFrame(tx.engine, frame, 25, 60);
      const Samples& sound = tx.host.sounds.back().samples;
      for (size_t i = 0; i < sound.size() && start + i < mix.size(); ++i)
        mix[start + i] += sound[i];
      start += 5 * 44100;
    }
  }
  Samples out(mix.size());
  for (size_t i = 0; i < mix.size(); ++i) {
    out[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, mix[i])));
  }
  return out;
}

// feedSamples in 1024-sample blocks with the receivers of one mode setting (args: mode bits, 1
// with frames or 0 for noise alone).
void BM_Listen(benchmark::State& state) {
  const int32_t mode = static_cast<int32_t>(state.range(0));
  const Samples input = listeningStream(state.range(1) != 0);
  test::NullHost host;
  auto e = std::make_unique<Engine>(host);
  initEngine(*e, 0);
  setMode(*e, mode);
  for (auto _ : state) {
    for (size_t pos = 0; pos < input.size(); pos += 1024) {
      const size_t n = std::min<size_t>(1024, input.size() - pos);
      feedSamples(*e, input.data() + pos, static_cast<int32_t>(n));
    }
  }
  setCounters(state, input.size());
}
BENCHMARK(BM_Listen)
    ->ArgNames({"mode", "frames"})
    ->ArgsProduct({{kModePulse, kModePhase, kModePulse | kModePhase}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
