// Per-sample dispatch: runs the receivers of the active modes, acts on their verdicts (good frames
// to the link layer unless they are copies of one sound or self-heard, bad frames restart the
// answer timeout), and measures the ambient level that sets the pulse-mode transmit gain. The
// receivers are those of the engine's profile (exact or robust); their verdicts are acted on the
// same way.
#include "frontend/dispatch.h"

#include <cstdlib>
#include <cstring>

#include "engine.h"
#include "link/air.h"
#include "link/frame.h"
#include "link/receive.h"
#include "link/send.h"

namespace quorvel {

namespace {

// Whether a frame equal to the last good one, heard gap samples after it, is a further copy of
// the same sound: the next copy of a repeat-mode sound, or the same frame decoded by the other
// receiver at once. A retransmission comes at least the sound's closing part plus the
// retransmission interval later than a next copy would. The tolerance covers the receivers'
// timing and clocks up to 2000 ppm apart.
bool sameSound(uint64_t gap, uint64_t spacing) {
  const uint64_t tolerance = 256 + spacing / 256;
  const uint64_t off = gap > spacing ? gap - spacing : spacing - gap;
  return gap <= tolerance || off <= tolerance;
}

// Samples after the last copy of a frame within which the peer may send it again: a peer
// retransmits a frame it has no answer for well within an answer timeout (about this engine's
// own), and the next copy comes one playing of the frame after the one before.
uint64_t retransmissionSpan(const Engine& e) {
  return msToSamples(e.link.answerTimeoutMs) + e.air.copySpacing;
}

// A good frame goes to the link layer unless it is this engine's own sound heard back, a further
// copy of the sound the last good frame came in, or a repeat of the last good frame while this
// engine has sent nothing since (the link layer would collect a whole message again). A repeat
// after this engine has sent something is the peer's retransmission: it missed that frame, and
// the link layer answers it. A repeat is one only while a retransmission could come or while the
// frame is still the newest of the conversation: the same bytes heard later, once the
// conversation is over, are a new message (the same text opening a conversation draws the same
// frame identifier about once in 2040 times).
void takeGoodFrame(Engine& e, const RxResult& r, int32_t mode) {
  Frontend& f = e.front;
  AirState& air = e.air;
  e.host->traceVerdict(mode, r);
  int32_t len = r.length;
  if (len <= 0) return;
  if (len > static_cast<int32_t>(sizeof f.lastReceivedFrame)) len = sizeof f.lastReceivedFrame;
  const size_t n = static_cast<size_t>(len);
  const LinkState& s = e.link;
  const uint64_t now = f.readIndex;
  if (s.lastSentLength > 0 && memcmp(r.frame, s.lastSentFrame, n) == 0) return;  // own echo
  if (isOwnFrame(s.ownFrames, r.frame, len, now, s.conversation)) return;
  if (mode == kModePhase) {
    air.peerSoundEnd =
        now + (e.receiverProfile == ReceiverProfile::kRobust ? kPhaseSoundAfterRobustDecode
                                                             : kPhaseSoundAfterDecode);
  }
  if (memcmp(r.frame, f.lastReceivedFrame, n) == 0) {
    const uint64_t gap = now - air.lastGoodAt;
    air.lastGoodAt = now;
    if (sameSound(gap, air.copySpacing)) {
      // The peer is still playing its repeat-mode sound: its answer cannot come before the end.
      if (!air.originalTiming && e.timer.routine == answerTimeoutTimer) armAnswerTimeout(e);
      return;
    }
    const bool inConversation =
        n >= 4 && s.currentId != 0 && readFrameHeader(r.frame).frameId == s.currentId;
    if (!air.sentSinceGoodFrame && (gap <= retransmissionSpan(e) || inConversation)) return;
  } else {
    memcpy(f.lastReceivedFrame, r.frame, n);
    air.lastGoodAt = now;
    air.copySpacing = repeatCopySpacing(mode, r.frame, len);
  }
  air.sentSinceGoodFrame = false;
  handleFrame(e, r.frame, len, mode);
}

// A bad frame in an open conversation may be the peer's next frame, so the answer timeout starts
// again. Only once per step, though: false frames come out of steady background noise about
// once a second, and a timeout that every one of them restarted would never fire, leaving the
// engine stuck in a conversation whose peer has gone.
void handleBadFrame(Engine& e, const RxResult& r, int32_t mode) {
  e.host->traceVerdict(mode, r);
  if (!e.link.ackMode && e.link.previousId != 0 && !e.timer.fromBadFrame) {
    armAnswerTimeout(e);
    e.timer.fromBadFrame = true;
  }
}

// The mean absolute level of the last second of pulse-mode samples sets txGain: 0.8 at a level
// of 120 or less, rising linearly to 1.9 at 3120 and above.
void trackLevel(Frontend& f, int32_t x) {
  const int32_t a = std::abs(x);
  const uint32_t i = f.levelCell;
  f.levelSum += a - f.levelRing[i];
  f.levelRing[i] = a;
  ++f.levelCount;
  f.levelCell = i + 1 == kLevelRingSize ? 0 : i + 1;
  if (f.levelCell == 0) {  // levelCount is a multiple of kLevelRingSize
    const int32_t mean = f.levelSum / static_cast<int32_t>(kLevelRingSize);
    const double g = (mean - 120.0) / 3000.0;
    f.txGain = g < 0 ? 0.8 : (g > 1.0 ? 1.9 : g * 1.1 + 0.8);
  }
}

// --- the receivers of the engine's profile ---------------------------------------------------

// Beyond its bounds the phase-mode receiver takes the continueRequests answering this engine's
// fragments.
int32_t alsoLengthOf(const LinkState& s) {
  return s.sendingFragments ? kContinueRequestLength : 0;
}

void stepPhaseReceiver(Engine& e, ReceiverProfile profile, int32_t x) {
  const LinkState& s = e.link;
  switch (profile) {
    case ReceiverProfile::kExact:
      // The bounds are read only when a length byte is (in a frame's data).
      stepPhaseRx(e.phaseRx, e.front.phaseResult, x, [&s] {
        return PhaseLengths{s.expectedMinLen, s.expectedMaxLen, alsoLengthOf(s)};
      });
      return;
    case ReceiverProfile::kRobust:
      stepRobustPhase(e.robustPhaseRx, e.front.phaseResult, x, s.expectedMinLen, s.expectedMaxLen,
                      alsoLengthOf(s));
      return;
  }
}

void resetPhaseReceiver(Engine& e) {
  const LinkState& s = e.link;
  switch (e.receiverProfile) {
    case ReceiverProfile::kExact:
      demodulatePhase(e.phaseRx, e.front.phaseResult, 0, true, s.expectedMinLen, s.expectedMaxLen);
      return;
    case ReceiverProfile::kRobust:
      resetRobustPhase(e.robustPhaseRx);
      return;
  }
}

void stepPulseReceiver(Engine& e, ReceiverProfile profile, int32_t x) {
  switch (profile) {
    case ReceiverProfile::kExact:
      demodulatePulse(e.pulseRx, e.front.pulseResult, x);
      return;
    case ReceiverProfile::kRobust:
      stepRobustPulse(e.robustPulseRx, e.front.pulseResult, x);
      return;
  }
}

// Acts on the phase-mode receiver's state after a step other than idle; true when the sample
// goes no further (a frame's verdict).
[[gnu::noinline]] bool takePhaseVerdict(Engine& e, int32_t state) {
  Frontend& f = e.front;
  switch (state) {
    case kRxGoodFrame:
      takeGoodFrame(e, f.phaseResult, kModePhase);
      f.rxResetPending = true;
      return true;
    case kRxInProgress:
      if (!f.rxBusy) f.rxBusySince = f.readIndex;
      f.rxBusy = true;
      return false;
    case kRxBadFrame:
      handleBadFrame(e, f.phaseResult, kModePhase);
      f.rxResetPending = true;
      return true;
    case kRxAbandoned:
      // No frame came: only the reset cycle runs, and the sample still reaches pulse mode.
      f.rxResetPending = true;
      return false;
    default:
      return false;
  }
}

// Acts on a pulse-mode verdict (a good or bad frame).
[[gnu::noinline]] void takePulseVerdict(Engine& e, int32_t state) {
  Frontend& f = e.front;
  if (state == kRxGoodFrame) {
    takeGoodFrame(e, f.pulseResult, kModePulse);
    f.rxResetPending = true;
    return;
  }
  // A phase-mode frame in progress keeps the pulse verdict standing until it is over.
  if (f.phaseResult.state == kRxInProgress) return;
  handleBadFrame(e, f.pulseResult, kModePulse);
  f.rxResetPending = true;
}

}  // namespace

void setReceiverProfile(Engine& e, ReceiverProfile profile) {
  if (profile != ReceiverProfile::kExact && profile != ReceiverProfile::kRobust) return;
  e.receiverProfile = profile;
  // The room receivers start afresh; the exact pulse-mode receiver drops the candidates it
  // follows (its only frame state). No verdict stands, the receive side is not busy, and the
  // reset cycle at the next sample resets the phase-mode receiver.
  initRobustPhase(e.robustPhaseRx);
  initRobustPulse(e.robustPulseRx);
  for (PulseCandidate& c : e.pulseRx.candidates) c = PulseCandidate{};
  e.pulseRx.nextCandidateStep = kNoCandidateStep;
  Frontend& f = e.front;
  clearResult(f.phaseResult);
  clearResult(f.pulseResult);
  f.rxBusy = false;
  f.rxResetPending = true;
}

void processSample(Engine& e, int32_t x) {
  Frontend& f = e.front;
  const LinkState& s = e.link;
  if (!f.recordingTraced) {
    debugLogf(e, 1, "recording!!!");
    f.recordingTraced = true;
  }
  if (f.rxResetPending) {
    clearResult(f.phaseResult);
    clearResult(f.pulseResult);
    resetPhaseReceiver(e);
    f.rxResetPending = false;
    f.rxBusy = false;
  }

  const int32_t m = s.modeFlags;
  // Read once: the phase-mode step and what follows it up to the pulse-mode step make no host
  // call (a verdict that does ends the sample), so the profile cannot change in between.
  const ReceiverProfile profile = e.receiverProfile;
  if (m & kModePhase) {
    stepPhaseReceiver(e, profile, x);
    // Idle (searching) is the state of almost every sample; the rest is decided out of line.
    const int32_t state = f.phaseResult.state;
    if (state != kRxIdle && takePhaseVerdict(e, state)) return;
  } else if (f.phaseResult.state == kRxInProgress) {
    // Phase mode was switched off during a frame. The receiver no longer runs, so the frame would
    // stay "in progress" for good: the receive side busy (ack-mode retransmissions put off without
    // end) and bad pulse-mode verdicts held back. It is dropped and the reset cycle runs.
    clearResult(f.phaseResult);
    f.rxResetPending = true;
  }
  if (!(m & kModePulse)) return;

  trackLevel(f, x);
  stepPulseReceiver(e, profile, x);
  const int32_t state = f.pulseResult.state;
  if (state == kRxGoodFrame || state == kRxBadFrame) takePulseVerdict(e, state);
}

}  // namespace quorvel
