// Dispatch of recorded samples to the receivers, the frame filter and the ambient level tracker.
#pragma once

#include <cstdint>

namespace quorvel {

struct Engine;

// Dispatches the n samples that follow front.readIndex and advances it past them. The receivers
// take runs of samples; every verdict is acted on at the sample on which it came, and the result
// is that of dispatching the samples one at a time.
void processSamples(Engine& e, const int16_t* x, int32_t n);
// One sample (a 16-bit value).
void processSample(Engine& e, int32_t sample);

}  // namespace quorvel
