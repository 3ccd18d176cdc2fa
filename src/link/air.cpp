// Sharing the air: the hold before a sound starts, and the answer timeout that counts only time
// in which the answer could have come.
#include "link/air.h"

#include <algorithm>
#include <cstring>

#include "engine.h"
#include "link/send.h"

namespace quorvel {

namespace {

// Whether a sound starting now would begin while the peer is still playing.
bool airBusy(const Engine& e) {
  // Two signs count: the clock has not yet reached the end worked out for the peer's decoded
  // sound, or a receiver reports a frame in progress.
  return e.front.sampleClock < e.air.peerSoundEnd || e.front.rxBusy;
}

void playHeld(Engine& e) {
  // The frame goes out under the conversation and mode noted when it was stored, while
  // currentPlayValue is read only now, at the moment of playing.
  AirState& air = e.air;
  air.holding = false;
  playFrameInMode(e, air.heldFrame, air.heldLength, currentPlayValue(e), air.heldMode,
                  air.heldConversation);
}

}  // namespace

static_assert(kPhaseSoundAfterDecode == kPhaseTail - kPhaseEndMargin + kPhaseClosingSilence,
              "a phase-mode sound goes on for the rest of its tail and its closing silence");

uint64_t repeatCopySpacing(int32_t mode, const uint8_t* frame, int32_t length) {
  // Subtracting the sound without extra copies from the sound with one leaves the cost of a single
  // further copy; whatever a sound contains only once cancels out.
  if (mode == kModePhase) return phaseSoundLength(length, 1) - phaseSoundLength(length, 0);
  return pulseSoundLength(frame, length, 1) - pulseSoundLength(frame, length, 0);
}

uint64_t frameAirtime(int32_t mode, const uint8_t* frame, int32_t length) {
  if (mode == kModePhase) return phaseSoundLength(length, 0);
  return pulseSoundLength(frame, length, 0);
}

void startSound(Engine& e, const uint8_t* frame, int32_t length, int32_t mode) {
  AirState& air = e.air;
  air.sentSinceGoodFrame = true;
  if (length < 1 || length > kMaxFrameLength) return;
  const size_t n = static_cast<size_t>(length);
  if (air.holding) {
    // The first hold stands with its original limits, so sending the same frame again neither
    // prolongs the wait nor plays it twice.
    if (length == air.heldLength && memcmp(frame, air.heldFrame, n) == 0) return;  // held already
    // There is room for one held frame only, so a different one must go out before the copy below
    // overwrites it.
    playHeld(e);
  }
  memcpy(air.heldFrame, frame, n);
  air.heldLength = length;
  air.heldMode = mode;
  air.heldConversation = e.link.conversation;
  if (!air.originalTiming && airBusy(e)) {
    air.holding = true;
    // A timeout of 5000 ms is 220500 samples, so the bound is 55125 samples, or 1250 ms on the
    // host's clock.
    const uint64_t bound = msToSamples(e.link.answerTimeoutMs) / 4;
    air.holdLimit = e.front.sampleClock + bound;
    air.heldAtMs = e.host->timeOfDayMs();
    // Capped at INT32_MAX because heldSoundDueMs returns the remaining wait as a signed 32-bit
    // value.
    air.holdBoundMs =
        static_cast<uint32_t>(std::min<uint64_t>(bound * 1000 / kSampleRate, INT32_MAX));
    return;
  }
  // Even a frame that need not wait is played from the held copy, so both paths share playHeld.
  playHeld(e);
}

bool ownSoundOnAir(const Engine& e) {
  const AirState& air = e.air;
  return air.holding || (air.soundsPlaying > 0 && e.front.sampleClock < air.soundsEnd);
}

void releaseHeldSound(Engine& e) {
  const AirState& air = e.air;
  if (!air.holding) return;
  // The frame keeps waiting only while all three conditions hold; a clear air or either expired
  // bound releases it.
  if (airBusy(e) && e.front.sampleClock < air.holdLimit && heldSoundDueMs(e) > 0) return;
  playHeld(e);
}

int32_t heldSoundDueMs(const Engine& e) {
  const AirState& air = e.air;
  if (!air.holding) return -1;
  // Differences of two readings are taken modulo 2^32.
  const uint32_t waited = e.host->timeOfDayMs() - air.heldAtMs;
  // With heldAtMs 4294967290 and a reading of 10, the unsigned difference is 16 ms, so the host's
  // clock may wrap during a hold.
  return waited >= air.holdBoundMs ? 0 : static_cast<int32_t>(air.holdBoundMs - waited);
}

void serviceEngine(Engine& e) {
  releaseHeldSound(e);
}

}  // namespace quorvel
