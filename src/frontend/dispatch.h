// Per-sample dispatch to the receivers, the frame filter and the ambient level tracker.
#pragma once

#include <cstdint>

namespace quorvel {

struct Engine;

void processSample(Engine& e, int32_t sample);

}  // namespace quorvel
