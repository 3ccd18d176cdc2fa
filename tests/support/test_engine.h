// An engine with the recording host, for tests that reach into the engine's state.
#pragma once

#include "engine.h"
#include "recording_host.h"

namespace quorvel::test {

using sim::PlayedSound;
using sim::RecordingHost;
using sim::Verdict;

// An engine with its recording host, both on the heap (the engine holds its buffers inline).
struct TestEngine {
  RecordingHost host;
  Engine engine{host};
};

}  // namespace quorvel::test
