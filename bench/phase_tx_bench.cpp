// Phase-mode transmitter: building the sound of a frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/send.h"
#include "modem/phase/phase_tx.h"
#include "null_host.h"

namespace quorvel {
namespace {

void BM_ModulatePhase(benchmark::State& state) {
  test::NullHost host;
  auto e = std::make_unique<Engine>(host);
  setMode(*e, kModePhase);
  // The argument is the whole frame length, six bytes more than the payload: 7 leaves 1 payload
  // byte, 246 leaves 240. Below 6 the vector size would wrap to a huge value.
  const int32_t payload = static_cast<int32_t>(state.range(0)) - 6;
  std::vector<uint8_t> data(static_cast<size_t>(payload));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> frame(static_cast<size_t>(payload + 6));
  buildFrame(frame.data(), data.data(), payload, 1234, 567, kLastFragment);
  // The frame is built once, before the loop, so only playFrame is timed.
  for (auto _ : state) playFrame(*e, frame.data(), payload + 6, 60);
  // Items count sound length, not frames, so short and long frames compare by rate.
  state.SetItemsProcessed(state.iterations() * phaseSoundLength(payload + 6, 0));
}
BENCHMARK(BM_ModulatePhase)->Arg(7)->Arg(246)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel
