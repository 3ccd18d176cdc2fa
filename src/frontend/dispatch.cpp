// Per-sample dispatch: runs the receivers of the active modes, acts on their verdicts (good frames
// to the link layer unless repeated or self-heard, bad frames restart the answer timeout), and
// measures the ambient level that sets the pulse-mode transmit gain.
#include "frontend/dispatch.h"

#include <cstdlib>
#include <cstring>

#include "engine.h"
#include "frontend/intake.h"
#include "link/receive.h"
#include "link/send.h"

namespace quorvel {

namespace {

void takeGoodFrame(Engine& e, const RxResult& r, int32_t mode) {
  Frontend& f = e.front;
  e.host->traceVerdict(mode, r);
  int32_t len = r.length;
  if (len <= 0) return;
  if (len > static_cast<int32_t>(sizeof f.lastReceivedFrame)) len = sizeof f.lastReceivedFrame;
  const size_t n = static_cast<size_t>(len);
  if (memcmp(r.frame, f.lastReceivedFrame, n) == 0) return;  // repeat of the last good frame
  memcpy(f.lastReceivedFrame, r.frame, n);
  const LinkState& s = e.link;
  if (s.lastSentLength > 0 && memcmp(r.frame, s.lastSentFrame, n) == 0) return;  // own echo
  handleFrame(e, r.frame, len, mode);
}

// A bad frame in an open conversation may be the peer's next frame, so the answer timeout starts
// again. Only once per step, though: false frames come out of steady background noise about
// once a second, and a timeout that every one of them restarted would never fire, leaving the
// engine stuck in a conversation whose peer has gone.
void handleBadFrame(Engine& e, const RxResult& r, int32_t mode) {
  e.host->traceVerdict(mode, r);
  Frontend& f = e.front;
  if (e.link.ackMode == 0 && e.link.previousId != 0 && !f.timerFromBadFrame) {
    armTimerMs(e, askTimeoutTimer, e.link.askTimeoutMs);
    f.timerFromBadFrame = 1;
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

}  // namespace

void processSample(Engine& e, int32_t x) {
  Frontend& f = e.front;
  const LinkState& s = e.link;
  if (f.recordingTraced == 0) {
    debugLogf(e, 1, "recording!!!");
    f.recordingTraced = 1;
  }
  if (f.rxResetPending) {
    clearResult(f.phaseResult);
    clearResult(f.pulseResult);
    demodulatePhase(e.phaseRx, f.phaseResult, 0, 1, s.expectedMinLen, s.expectedMaxLen);
    f.rxResetPending = 0;
    f.rxBusy = 0;
  }

  const int32_t m = s.modeFlags;
  if (m & kModePhase) {
    demodulatePhase(e.phaseRx, f.phaseResult, x, 0, s.expectedMinLen, s.expectedMaxLen);
    switch (f.phaseResult.state) {
      case kRxGoodFrame:
        takeGoodFrame(e, f.phaseResult, kModePhase);
        f.rxResetPending = 1;
        return;
      case kRxInProgress:
        f.rxBusy = 1;
        break;
      case kRxBadFrame:
        handleBadFrame(e, f.phaseResult, kModePhase);
        f.rxResetPending = 1;
        return;
      case kRxAbandoned:
        // No frame came: only the reset cycle runs, and the sample still reaches pulse mode.
        f.rxResetPending = 1;
        break;
      default:
        break;
    }
  } else if (f.phaseResult.state == kRxInProgress) {
    // Phase mode was switched off during a frame. The receiver no longer runs, so the frame would
    // stay "in progress" for good: the receive side busy (ack-mode retransmissions put off without
    // end) and bad pulse-mode verdicts held back. It is dropped and the reset cycle runs.
    clearResult(f.phaseResult);
    f.rxResetPending = 1;
  }
  if (!(m & kModePulse)) return;

  trackLevel(f, x);
  demodulatePulse(e.pulseRx, f.pulseResult, x);
  switch (f.pulseResult.state) {
    case kRxGoodFrame:
      takeGoodFrame(e, f.pulseResult, kModePulse);
      f.rxResetPending = 1;
      return;
    case kRxBadFrame:
      // A phase-mode frame in progress keeps the pulse verdict standing until it is over.
      if (f.phaseResult.state == kRxInProgress) return;
      handleBadFrame(e, f.pulseResult, kModePulse);
      f.rxResetPending = 1;
      return;
    default:
      return;
  }
}

}  // namespace quorvel
