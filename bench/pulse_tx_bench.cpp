// Pulse-mode transmitter: building, shaping and scaling the whole sound of one frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine.h"
#include "link/frame.h"
#include "link/send.h"
#include "modem/pulse/pulse_tx.h"
#include "null_host.h"

namespace quorvel {
namespace {

// The longest frame pulse mode receives: 239 bytes (233 payload bytes).
void BM_ModulatePulse239(benchmark::State& state) {
  test::NullHost host;
  auto e = std::make_unique<Engine>(host);
  e->front.txGain = 1.35;
  constexpr int32_t kLength = 239;
  std::vector<uint8_t> data(kLength - 6);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> frame(kLength);
  buildFrame(frame.data(), data.data(), kLength - 6, 1234, 567, kLastFragment);
  for (auto _ : state) {
    playFrame(*e, frame.data(), kLength, 60);
    benchmark::DoNotOptimize(host.lastSample);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(pulseSoundLength(frame.data(), kLength, 0)));
}
BENCHMARK(BM_ModulatePulse239)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel
