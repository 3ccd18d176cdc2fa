// The engine's single timer: one routine and a deadline, counted in recorded samples. Time passes
// only while the host delivers samples.
#pragma once

#include <cstdint>

namespace quorvel {

struct Engine;
using TimerRoutine = void (*)(Engine&);

constexpr uint64_t kNoTimer = ~uint64_t{0};  // deadline when no timer is armed

// A delay of ms milliseconds is ms * 88200 / 1000 samples (88.2 per millisecond).
constexpr uint64_t msToSamples(uint32_t ms) {
  return uint64_t{ms} * 88200u / 1000u;
}

struct Timer {
  uint64_t deadline = kNoTimer;  // a sampleClock value
  TimerRoutine routine = nullptr;
  // The pending timer was armed by a bad frame (any other arming or cancelling clears this).
  bool fromBadFrame = false;
};

// Arming replaces whatever was pending; the deadline is now + delay.
void armTimer(Timer& t, TimerRoutine routine, uint64_t now, uint64_t delaySamples);
void cancelTimer(Timer& t);
// The routine whose deadline lies before now, taken off the timer (which is then cancelled, so
// the routine may arm it again); null when none is due.
TimerRoutine takeDueTimer(Timer& t, uint64_t now);

}  // namespace quorvel
