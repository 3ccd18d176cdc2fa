// Sharing the air: the hold before a sound starts, and the answer timeout that counts only time
// in which the answer could have come.
#include "link/air.h"

#include "engine.h"
#include "link/send.h"

namespace quorvel {

namespace {

// Whether a sound starting now would begin while the peer is still playing.
bool airBusy(const Engine& e) {
  return e.front.sampleClock < e.air.peerSoundEnd || e.front.rxBusy;
}

void playHeld(Engine& e) {
  AirState& air = e.air;
  air.holding = false;
  const LinkState& s = e.link;
  playFrameInMode(e, s.resendFrame, s.resendFrameLength, currentPlayValue(e), air.heldMode);
}

}  // namespace

static_assert(kPhaseSoundAfterDecode == kPhaseTail - kPhaseEndMargin + kPhaseClosingSilence,
              "a phase-mode sound goes on for the rest of its tail and its closing silence");

uint64_t repeatCopySpacing(int32_t mode, const uint8_t* frame, int32_t length) {
  if (mode == kModePhase) return phaseSoundLength(length, 1) - phaseSoundLength(length, 0);
  return pulseSoundLength(frame, length, 1) - pulseSoundLength(frame, length, 0);
}

uint64_t frameAirtime(int32_t mode, const uint8_t* frame, int32_t length) {
  if (mode == kModePhase) return phaseSoundLength(length, 0);
  return pulseSoundLength(frame, length, 0);
}

void armAnswerTimeout(Engine& e) {
  const uint64_t allowance = e.air.originalTiming ? 0 : e.air.answerAllowance;
  armTimer(e, askTimeoutTimer, msToSamples(e.link.askTimeoutMs) + allowance);
}

void startSound(Engine& e, int32_t mode) {
  AirState& air = e.air;
  air.sentSinceGoodFrame = true;
  if (!air.originalTiming && airBusy(e)) {
    // A newer frame takes the place of one that is still held.
    if (!air.holding) {
      air.holdLimit = e.front.sampleClock + msToSamples(e.link.askTimeoutMs) / 4;
    }
    air.holding = true;
    air.heldMode = mode;
    return;
  }
  air.heldMode = mode;
  playHeld(e);
}

void releaseHeldSound(Engine& e) {
  const AirState& air = e.air;
  if (!air.holding) return;
  if (airBusy(e) && e.front.sampleClock < air.holdLimit) return;
  playHeld(e);
}

}  // namespace quorvel
