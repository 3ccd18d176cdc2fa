// Dispatch: runs the receivers of the active modes over runs of samples, acts on their verdicts
// (good frames to the link layer unless they are copies of one sound or self-heard, bad frames
// restart the answer timeout), and measures the ambient level that sets the pulse-mode transmit
// gain. The receivers are those of the engine's profile (exact or robust); their verdicts are
// acted on the same way, each at the sample on which it came, as if every sample were dispatched
// by itself.
#include "frontend/dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine.h"
#include "link/air.h"
#include "link/frame.h"
#include "link/receive.h"
#include "link/send.h"
#include "modem/robust_runs.h"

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
// of 120 or less, rising linearly to 1.9 at 3120 and above. The gain is worked out once a second
// (every kLevelSpan samples), from the samples of that second alone, so their absolute values are
// summed as they come and the sum starts again.
void trackLevel(Frontend& f, const int16_t* x, int32_t n) {
  while (n > 0) {
    const int32_t run = static_cast<int32_t>(
        std::min<uint32_t>(static_cast<uint32_t>(n), kLevelSpan - f.levelCell));
    int32_t sum = 0;  // at most 44100 * 32768
    for (int32_t j = 0; j < run; ++j) sum += std::abs(int32_t{x[j]});
    f.levelSum += sum;
    f.levelCell += static_cast<uint32_t>(run);
    x += run;
    n -= run;
    if (f.levelCell == kLevelSpan) {
      f.levelCell = 0;
      const int32_t mean = f.levelSum / static_cast<int32_t>(kLevelSpan);
      f.levelSum = 0;
      const double g = (mean - 120.0) / 3000.0;
      f.txGain = g < 0 ? 0.8 : (g > 1.0 ? 1.9 : g * 1.1 + 0.8);
    }
  }
}

// --- the receivers of the engine's profile ---------------------------------------------------

// Beyond its bounds the phase-mode receiver takes the continueRequests answering this engine's
// fragments.
int32_t alsoLengthOf(const LinkState& s) {
  return s.sendingFragments ? kContinueRequestLength : 0;
}

// The phase-mode receiver over up to n samples, until its state changes; returns the samples
// taken.
int32_t runPhaseReceiver(Engine& e, ReceiverProfile profile, const int16_t* x, int32_t n) {
  const LinkState& s = e.link;
  switch (profile) {
    case ReceiverProfile::kExact:
      return demodulatePhaseRun(e.phaseRx, e.front.phaseResult, x, n,
                                PhaseLengths{s.expectedMinLen, s.expectedMaxLen, alsoLengthOf(s)});
    case ReceiverProfile::kRobust:
      return stepRobustPhaseRun(e.robustPhaseRx, e.front.phaseResult, x, n, s.expectedMinLen,
                                s.expectedMaxLen, alsoLengthOf(s));
  }
  return n;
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

// The pulse-mode receiver over up to n samples, until its state changes; returns the samples
// taken.
int32_t runPulseReceiver(Engine& e, ReceiverProfile profile, const int16_t* x, int32_t n) {
  switch (profile) {
    case ReceiverProfile::kExact:
      return demodulatePulseRun(e.pulseRx, e.front.pulseResult, x, n);
    case ReceiverProfile::kRobust:
      return stepRobustPulseRun(e.robustPulseRx, e.front.pulseResult, x, n);
  }
  return n;
}

// Samples from now on which the pulse-mode receiver cannot publish a verdict.
int32_t pulseQuiet(const Engine& e, ReceiverProfile profile) {
  switch (profile) {
    case ReceiverProfile::kExact:
      return pulseQuietSamples(e.pulseRx);
    case ReceiverProfile::kRobust:
      return robustPulseQuietSamples(e.robustPulseRx);
  }
  return 0;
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
      e.host->traceAttempt(kModePhase, f.phaseResult);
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

namespace {

bool holdsVerdict(int32_t state) {
  return state == kRxGoodFrame || state == kRxBadFrame;
}

// Acts on the pulse-mode receiver's state: a verdict, or an attempt given up (the robust
// receiver's: traced, and its record cleared, which is all of that receiver's reset).
void actOnPulse(Engine& e, int32_t state) {
  if (holdsVerdict(state)) {
    takePulseVerdict(e, state);
  } else if (state == kRxAbandoned) {
    e.host->traceAttempt(kModePulse, e.front.pulseResult);
    clearResult(e.front.pulseResult);
  }
}

// The level tracker and the pulse-mode receiver over n samples, on none of which but the last
// can it publish a verdict.
void feedPulse(Engine& e, ReceiverProfile profile, const int16_t* x, int32_t n) {
  trackLevel(e.front, x, n);
  for (int32_t done = 0; done < n;) done += runPulseReceiver(e, profile, x + done, n - done);
}

// feedPulse, then the pulse-mode verdict acted on at f.readIndex, the last of the samples.
void pulseStep(Engine& e, ReceiverProfile profile, const int16_t* x, int32_t n) {
  feedPulse(e, profile, x, n);
  actOnPulse(e, e.front.pulseResult.state);
}

// Pulse mode alone over up to n samples; returns the samples taken.
int32_t pulseMode(Engine& e, ReceiverProfile profile, const int16_t* x, int32_t n) {
  Frontend& f = e.front;
  if (f.phaseResult.state == kRxInProgress) {
    // Phase mode was switched off during a frame. The receiver no longer runs, so the frame would
    // stay "in progress" for good: the receive side busy (ack-mode retransmissions put off without
    // end) and bad pulse-mode verdicts held back. It is dropped, and the reset cycle runs at the
    // next sample.
    clearResult(f.phaseResult);
    f.rxResetPending = true;
    pulseStep(e, profile, x, 1);
    return 1;
  }
  if (holdsVerdict(f.pulseResult.state)) {  // a verdict left standing is acted on now
    pulseStep(e, profile, x, 1);
    return 1;
  }
  const int32_t took = runPulseReceiver(e, profile, x, n);
  trackLevel(f, x, took);
  f.readIndex += static_cast<uint64_t>(took - 1);
  actOnPulse(e, f.pulseResult.state);
  return took;
}

// Phase mode alone over up to n samples; returns the samples taken.
int32_t phaseMode(Engine& e, ReceiverProfile profile, const int16_t* x, int32_t n) {
  Frontend& f = e.front;
  const int32_t took = runPhaseReceiver(e, profile, x, n);
  f.readIndex += static_cast<uint64_t>(took - 1);
  const int32_t state = f.phaseResult.state;
  if (state != kRxIdle) takePhaseVerdict(e, state);
  return took;
}

// Both modes over up to n samples; returns the samples taken. The phase-mode receiver runs
// ahead, no further than the pulse-mode receiver is sure to stay without a verdict, and stops at
// its own change of state; the pulse-mode receiver then takes the samples before that one, the
// change is acted on, and the last sample reaches pulse mode unless the verdict ended it.
int32_t bothModes(Engine& e, ReceiverProfile profile, const int16_t* x, int32_t n) {
  Frontend& f = e.front;
  int32_t span = std::min(n, std::max(pulseQuiet(e, profile), 1));
  // A pulse-mode verdict that stands is acted on at the first sample at which no phase-mode frame
  // is in progress.
  if (holdsVerdict(f.pulseResult.state) && f.phaseResult.state != kRxInProgress) span = 1;
  const int32_t took = runPhaseReceiver(e, profile, x, span);
  const int32_t state = f.phaseResult.state;
  if (state == kRxIdle) {
    f.readIndex += static_cast<uint64_t>(took - 1);
    pulseStep(e, profile, x, took);
    return took;
  }
  feedPulse(e, profile, x, took - 1);  // quiet samples: they publish nothing
  f.readIndex += static_cast<uint64_t>(took - 1);
  if (takePhaseVerdict(e, state)) return took;
  pulseStep(e, profile, x + took - 1, 1);
  return took;
}

}  // namespace

void processSamples(Engine& e, const int16_t* x, int32_t n) {
  Frontend& f = e.front;
  const LinkState& s = e.link;
  // f.readIndex is the sample being dispatched whenever a verdict is acted on.
  const uint64_t end = f.readIndex + static_cast<uint64_t>(n);
  for (int32_t i = 0; i < n;) {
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
    // Host calls come only with verdicts, and each verdict ends a stretch: the modes and the
    // profile hold for the stretch.
    const int32_t m = s.modeFlags;
    const ReceiverProfile profile = e.receiverProfile;
    const uint64_t first = f.readIndex;
    int32_t took = n - i;
    if ((m & kModePhase) && (m & kModePulse)) {
      took = bothModes(e, profile, x + i, took);
    } else if (m & kModePhase) {
      took = phaseMode(e, profile, x + i, took);
    } else if (m & kModePulse) {
      took = pulseMode(e, profile, x + i, took);
    }
    i += took;
    f.readIndex = first + static_cast<uint64_t>(took);
  }
  f.readIndex = end;
}

void processSample(Engine& e, int32_t x) {
  const int16_t sample = static_cast<int16_t>(x);
  processSamples(e, &sample, 1);
}

}  // namespace quorvel
