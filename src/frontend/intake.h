// Sample intake and the engine's single timer. Time is counted in recorded samples.
#pragma once

#include <cstdint>

#include "frontend/frontend_state.h"
#include "quorvel/quorvel.h"

namespace quorvel {

struct Engine;

// A delay of ms milliseconds is ms * 88200 / 1000 samples (88.2 per millisecond).
constexpr uint64_t msToSamples(uint32_t ms) {
  return uint64_t{ms} * 88200u / 1000u;
}

// Arming replaces whatever was pending; the deadline is sampleClock + delay.
void armTimer(Engine& e, TimerRoutine routine, uint64_t delaySamples);
void armTimerMs(Engine& e, TimerRoutine routine, uint32_t ms);
void cancelTimer(Engine& e);

}  // namespace quorvel
