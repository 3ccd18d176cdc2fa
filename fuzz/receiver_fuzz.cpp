// Fuzz target for the receive path: any samples, in any block sizes, through both receivers, the
// dispatcher and whatever the link layer does with what they decode.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "null_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  if (size < 2) return 0;
  test::NullHost host;
  auto e = std::make_unique<Engine>(host);
  initEngine(*e, 0);
  setMode(*e, (data[0] & 3) == 0 ? 3 : data[0] & 3);
  const size_t block = 1 + data[1] % 64 * 37;
  std::vector<int16_t> samples((size - 2) / 2);
  if (!samples.empty()) memcpy(samples.data(), data + 2, samples.size() * 2);
  // A short input is played again and again, so that it still covers a receiver's lead-in and
  // some frame time; each sample stays one sample, so the input reaches the whole band.
  std::vector<int16_t> stream;
  constexpr size_t kAtLeast = 16384;
  while (!samples.empty() && stream.size() < kAtLeast)
    stream.insert(stream.end(), samples.begin(), samples.end());
  for (size_t i = 0; i < stream.size(); i += block) {
    const size_t n = block < stream.size() - i ? block : stream.size() - i;
    feedSamples(*e, stream.data() + i, static_cast<int32_t>(n));
  }
  return 0;
}
