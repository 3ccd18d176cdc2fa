// Phase-mode receiver. The band-passed signal (direct) is added to itself 32 samples (9.5 carrier
// cycles) earlier (comb): a steady carrier cancels in the comb, while in the 32 samples after a
// phase turn the two add up. The receiver waits for a quiet comb under a loud carrier (search),
// for the first phase turn (sync), and then decides once per 64-sample bit period whether a turn
// happened; the distances between turns are runs of equal bits, alternating from the preamble's 1.
#include "modem/phase/phase_rx.h"

#include <algorithm>
#include <cstring>

#include "crc.h"
#include "dsp.h"

namespace quorvel {

namespace {

constexpr int32_t kBitPeriod = 64;    // samples per bit
constexpr int32_t kHalfPeriod = 32;   // the window: first half of each bit period
constexpr int32_t kSyncExcess = 101;  // comb swing above direct swing that marks a turn
constexpr int32_t kSyncWindow = 32;   // the sync window spans 33 samples from its anchor
constexpr int32_t kSyncMinHits = 17;  // more than half of those must mark a turn
constexpr int32_t kMinHits = 6;       // fewer marked samples in a window never make a turn
constexpr int32_t kPreambleBits = 10;
constexpr int32_t kLengthBits = 8;
// The last run is closed this many samples (about eleven bit periods) past the predicted end.
constexpr int32_t kEndMargin = kPhaseEndMargin;
constexpr int32_t kMaxLengthByte = 255;

static_assert(kMaxLengthByte * kLengthBits + 1 <= kPhaseBitCells, "bit cells hold a frame");
static_assert(kMaxLengthByte * kLengthBits + 1 <= kPhaseFrameBytes * 8, "rxFrame holds a frame");

// A window sum in percent of its reference, truncated toward zero. A zero reference (the sums of
// the sync window, or their running halving, came to exactly 0) gives 0: no evidence of a turn.
// A window holds at most 33 samples of swings up to 131070, so 100 * sum stays below 4.4e8; the
// 64-bit product keeps the rule independent of that bound.
int32_t percentOf(int32_t sum, int32_t reference) {
  if (reference == 0) return 0;
  return static_cast<int32_t>(int64_t{100} * sum / reference);
}

// Running mean of a ratio's distance from 100, scaled by 100: one part new to five parts old.
// At extreme input the ratio reaches about 4.4e8, so 100 times its distance needs 64 bits; the
// spread is held at INT32_MAX, which also keeps the products of the weighing within 64 bits.
int32_t nextSpread(int32_t spread, int32_t ratio) {
  const int64_t distance = ratio >= 100 ? int64_t{ratio} - 100 : 100 - int64_t{ratio};
  const int64_t v = (100 * distance + 5 * int64_t{spread}) / 6;
  return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
}

// Where the two ratios disagree about 50, each one's distance from 50 is weighed against the
// spread it has shown at past turns. Products are formed in 64 bits (ratio x spread can reach
// about 9e17 at extreme input).
bool phaseTurnFound(int32_t directRatio, int32_t swingRatio, int32_t directSpread,
                    int32_t swingSpread) {
  const int64_t dr = directRatio, sr = swingRatio;
  if (dr >= 50 && sr >= 50) return true;
  if (dr < 50 && sr < 50) return false;
  if (dr < 50) return (sr - 50) * directSpread >= (50 - dr) * swingSpread;
  if (sr <= 0) return false;
  return (50 - sr) * directSpread < (dr - 50) * swingSpread;
}

void clearWindowSums(PhaseRxFrame& f) {
  f.hitCount = 0;
  f.swingSum = 0;
  f.directSum = 0;
}

// The comb swing above the direct swing; 0 when not above.
int32_t swingExcess(const PhaseRxFrame& f) {
  return std::max(f.comb.swing - f.direct.swing, 0);
}

// Returns true when the attempt is given up (a verdict without a frame).
bool syncStep(PhaseRx& rx, uint64_t now, RxResult& result) {
  PhaseRxFrame& f = rx.frame;
  if (swingExcess(f) >= kSyncExcess) {
    if (f.syncAnchor == 0) {
      f.syncAnchor = now;
      rx.lastEventTime = now;
    }
    ++f.hitCount;
    f.swingSum += f.direct.swing + f.comb.swing;
    f.directSum += f.direct.swing;
  }
  if (f.syncAnchor != 0 && now == f.syncAnchor + kSyncWindow) {
    if (f.hitCount < kSyncMinHits) {
      clearWindowSums(f);
      f.syncAnchor = 0;  // not a turn: wait for another one
    } else {
      // The window's own sums stay: the first decision reads them and finds the sync turn.
      f.refHitCount = f.hitCount;
      f.refSwingSum = f.swingSum;
      rx.refDirectSum = f.directSum;
      f.bitReference = now - kBitPeriod;
      f.wasInWindow = true;
      f.stage = PhaseRxStage::kData;
      return false;
    }
  }
  // A carrier that never turns (a steady tone) would otherwise hold the receiver, and with it
  // the dispatcher's busy flag, in this state for good. An anchored window always runs to its end.
  if (f.syncAnchor == 0 && now - f.syncEnteredAt >= kPhaseSyncTimeout) {
    result.state = kRxAbandoned;
    return true;
  }
  return false;
}

// Decides on the sums of the window just passed; returns the run to append (0 for none).
int32_t decide(PhaseRx& rx, uint64_t now) {
  PhaseRxFrame& f = rx.frame;
  const int32_t directRatio = percentOf(f.directSum, rx.refDirectSum);
  int32_t swingRatio = 0;
  if (f.hitCount >= kMinHits) {
    swingRatio = percentOf(f.swingSum, f.refSwingSum);
    if (swingRatio >= 41 && swingRatio <= 49) {
      // A turn that fell partly outside the counted samples: judge the mean swing instead, as
      // if the window had as many marked samples as at the last turn.
      f.swingSum = (f.swingSum / f.hitCount) * f.refHitCount;
      swingRatio = percentOf(f.swingSum, f.refSwingSum);
    }
  }
  if (!phaseTurnFound(directRatio, swingRatio, rx.directSpread, rx.swingSpread)) return 0;

  rx.swingSpread = nextSpread(rx.swingSpread, swingRatio);
  rx.directSpread = nextSpread(rx.directSpread, directRatio);
  // Bit periods since the previous turn, rounded to the nearest. Decisions come once per 64
  // samples and the timeout closes the frame 2049 samples after a turn, so this stays small.
  const int32_t run = static_cast<int32_t>((now + kHalfPeriod - f.bitReference) / kBitPeriod);
  if (run == 0) return 0;
  f.refSwingSum = (f.refSwingSum + f.swingSum) / 2;
  rx.refDirectSum = (rx.refDirectSum + f.directSum) / 2;
  f.refHitCount = f.hitCount;
  rx.lastEventTime = now;
  f.bitReference = now;
  if (!f.syncTransitionTaken) {
    f.syncTransitionTaken = true;  // the sync turn itself: it only fixes bitReference
    return 0;
  }
  return run;
}

// The length byte is complete: fix the frame's size and predict where its bits run out, counted
// from this decision (rem bits of the current run are still to come).
void lengthByteComplete(PhaseRxFrame& f, uint64_t now, int32_t rem, const PhaseLengths& taken) {
  // Bounds outside 0..255 (setExpectedLength takes any upper bound up to 240, negative ones
  // included) are held to what a length byte can say, so the buffers always suffice.
  const int32_t maxLen = std::clamp(taken.max, 0, kMaxLengthByte);
  const bool inBounds = f.rxLength >= taken.min && f.rxLength <= maxLen;
  const bool alsoTaken = taken.also > 0 && f.rxLength == taken.also;
  if (!inBounds && !alsoTaken) f.rxLength = maxLen;
  f.frameBits = kLengthBits * f.rxLength;
  if (f.frameBits == 0) return;  // a length of 0 holds no frame: it ends by timeout, as bad
  // Modular arithmetic, as with a 32-bit clock: a prediction before time 0 wraps far ahead and
  // never arrives (the timeout ends such a frame).
  const int64_t offset = kEndMargin + int64_t{kBitPeriod} * (f.frameBits - kLengthBits - rem);
  f.expectedEnd = now + static_cast<uint64_t>(offset);
}

void appendRun(PhaseRx& rx, int32_t runLength, uint64_t now, const PhaseLengths& taken) {
  PhaseRxFrame& f = rx.frame;
  if (!f.preambleRemoved) {
    // The first run reaches from the sync turn through the ten preamble 1-bits.
    runLength -= runLength >= kPreambleBits ? kPreambleBits : 1;
    f.preambleRemoved = true;
  }
  for (int32_t i = 0; i < runLength; ++i) {
    if (f.frameBits != 0 && f.rxBitCount >= f.frameBits) break;  // bits beyond the frame
    if (f.rxBitCount >= kPhaseBitCells) break;
    f.rxBits[f.rxBitCount] = static_cast<uint8_t>(f.currentBit);
    if (f.rxBitCount < kLengthBits) f.rxLength |= f.currentBit << f.rxBitCount;
    ++f.rxBitCount;
    if (f.rxBitCount == kLengthBits) lengthByteComplete(f, now, runLength - 1 - i, taken);
  }
  f.currentBit = 1 - f.currentBit;
}

// Packs the bits and publishes the verdict: 2 with the frame for a right CRC, 3 otherwise.
void endFrame(PhaseRxFrame& f, RxResult& result) {
  std::memset(f.rxFrame, 0, sizeof f.rxFrame);
  // frameBits + 1 cells: the last is always still 0 (cell 0 alone while the length is unknown).
  for (int32_t j = 0; j <= f.frameBits; ++j) {
    f.rxFrame[j / 8] = static_cast<uint8_t>(f.rxFrame[j / 8] | (f.rxBits[j] << (j % 8)));
  }
  // A frame cut off before its length byte was complete packs to zero bytes, whose CRC (0) would
  // "match"; it is rejected, and so is a length of 0.
  const bool lengthKnown = f.rxBitCount >= kLengthBits;
  const bool good = lengthKnown && f.rxLength != 0 && frameCrcGood(f.rxFrame, f.rxLength);
  std::memcpy(result.frame, f.rxFrame, static_cast<size_t>(f.rxLength));
  if (good) {
    result.state = kRxGoodFrame;
    result.length = f.rxLength;
  } else {
    result.state = kRxBadFrame;
  }
}

// Returns true when the frame ended and a verdict was published.
bool dataStep(PhaseRx& rx, uint64_t now, RxResult& result, const PhaseLengths& taken) {
  PhaseRxFrame& f = rx.frame;
  const bool inWindow = ((now - f.syncAnchor) & kHalfPeriod) == 0;
  if (now - rx.lastEventTime > kPhaseEventTimeout) f.frameComplete = true;

  int32_t runLength = 0;
  if (inWindow) {
    if (swingExcess(f) != 0) {
      ++f.hitCount;
      f.swingSum += f.direct.swing + f.comb.swing;
    }
    f.directSum += f.direct.swing;
  } else if (f.wasInWindow) {
    if (f.hitCount != 0) runLength = decide(rx, now);
    clearWindowSums(f);
  }

  // No turn follows the last run (the tail is steady): it is closed at the predicted end.
  if (f.expectedEnd != 0 && f.expectedEnd < now) {
    runLength = f.frameBits - f.rxBitCount;
    f.frameComplete = true;
  }
  if (runLength != 0) appendRun(rx, runLength, now, taken);
  f.wasInWindow = inWindow;
  if (!f.frameComplete) return false;
  endFrame(f, result);
  return true;
}

}  // namespace

void resetPhaseRxFrame(PhaseRx& rx) {
  rx.frame = PhaseRxFrame{};
  rx.combPos = 0;
}

void enterPhaseSync(PhaseRx& rx, uint64_t now, RxResult& result) {
  rx.frame.stage = PhaseRxStage::kSync;
  rx.frame.syncEnteredAt = now;
  rx.lastEventTime = now;
  result.state = kRxInProgress;
}

bool phaseSyncStep(PhaseRx& rx, uint64_t now, RxResult& result) {
  return syncStep(rx, now, result);
}

bool phaseDataStep(PhaseRx& rx, uint64_t now, RxResult& result, const PhaseLengths& taken) {
  return dataStep(rx, now, result, taken);
}

int32_t demodulatePhaseRun(PhaseRx& rx, RxResult& phaseResult, const int16_t* samples, int32_t n,
                           const PhaseLengths& taken) {
  static_assert(fastBiquadExact(kPhaseHighPass, kPhaseFilterScale) &&
                fastBiquadExact(kPhaseLowPass, kPhaseFilterScale));
  constexpr BiquadMultipliers kHighPassTerms = biquadMultipliers(kPhaseHighPass, kPhaseFilterScale);
  constexpr BiquadMultipliers kLowPassTerms = biquadMultipliers(kPhaseLowPass, kPhaseFilterScale);
  const int32_t entry = phaseResult.state;
  // A verdict standing on entry: one sample only.
  if (entry != kRxIdle && entry != kRxInProgress) n = std::min(n, 1);
  const auto lengths = [&taken] { return taken; };
  CascadeRun band;
  for (int32_t done = 0; done < n;) {
    const int32_t m = std::min(n - done, CascadeRun::kMax);
    band.run(rx.highPass, kHighPassTerms, rx.lowPass, kLowPassTerms, samples + done, m);
    for (int32_t i = 0; i < m;) {
      if (rx.frame.stage == PhaseRxStage::kSearch) {
        // The search's steps with their state in locals, written back when it ends.
        PhaseRxFrame& f = rx.frame;
        SwingTracker direct = f.direct, comb = f.comb;
        int32_t pos = rx.combPos, count = f.searchCount;
        const uint64_t start = rx.phaseClock;
        bool found = false;
        int32_t j = i;
        while (j < m && !found) {
          trackPhaseSignal(rx.combDelay, pos, direct, comb, wrap16(band.out(j)));
          found = carrierFound(direct, comb, count);
          ++j;
        }
        f.direct = direct;
        f.comb = comb;
        rx.combPos = pos;
        f.searchCount = count;
        rx.phaseClock = start + static_cast<uint64_t>(j - i);
        i = j;
        if (!found) continue;
        enterPhaseSync(rx, rx.phaseClock - 1, phaseResult);
      } else {
        stepPhaseRxFiltered(rx, phaseResult, wrap16(band.out(i)), lengths);
        ++i;
      }
      if (phaseResult.state != entry) {
        band.rewind(rx.highPass, rx.lowPass, i);  // as the last sample taken left them
        return done + i;
      }
    }
    done += m;
  }
  return n;
}

}  // namespace quorvel
