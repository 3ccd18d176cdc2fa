// The single timer.
#include "timer.h"

namespace quorvel {

void armTimer(Timer& t, TimerRoutine routine, uint64_t now, uint64_t delaySamples) {
  t.routine = routine;
  t.deadline = now + delaySamples;
  t.fromBadFrame = false;
}

void cancelTimer(Timer& t) {
  t.routine = nullptr;
  t.deadline = kNoTimer;
  t.fromBadFrame = false;
}

TimerRoutine takeDueTimer(Timer& t, uint64_t now) {
  // The comparison is strict: with a deadline of 1000, a now of 1000 gives null and 1001 gives the
  // routine. No now exceeds kNoTimer.
  if (!(t.deadline < now && t.routine != nullptr)) return nullptr;
  const TimerRoutine routine = t.routine;
  cancelTimer(t);
  return routine;
}

}  // namespace quorvel
