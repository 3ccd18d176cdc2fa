// Phase-mode receiver: finds the carrier, synchronises on the first phase turn and reads the bits
// from the distances between phase turns, in integer arithmetic, one sample per call.
#pragma once

#include <cstdint>

#include "rx_result.h"

namespace quorvel {

struct PhaseRx {
  // --- signal path, kept across resets ---
  int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;  // high-pass section: previous inputs and outputs
  int32_t u1 = 0, u2 = 0, w1 = 0, w2 = 0;  // low-pass section: previous inputs and outputs
  int32_t combDelay[32] = {};              // last 32 direct samples (16-bit values)
  int32_t combPos = 0;

  // --- per-frame state (the reset gives each its starting value) ---
  int32_t prevDirect = 0, prevComb = 0;
  int32_t directMax = -32767, directMin = 32767, combMax = -32767, combMin = 32767;
  int32_t directSwing = 0, combSwing = 0, swingExcess = 0;
  int32_t demodState = 0;  // 0 search, 1 sync, 2 data
  int32_t searchCount = 0;
  // Times are phaseClock values; syncAnchor and expectedEnd use 0 for "not set".
  uint64_t syncAnchor = 0, lastEventTime = 0, bitReference = 0, expectedEnd = 0;
  uint64_t syncEnteredAt = 0;  // when the sync state was entered
  int32_t hitCount = 0, swingSum = 0, directSum = 0;
  int32_t refHitCount = 0, refSwingSum = 0, refDirectSum = 0;
  int32_t inWindow = 0, wasInWindow = 0;
  int32_t syncTransitionTaken = 0, preambleRemoved = 0, frameComplete = 0;
  int32_t runLength = 0;
  int32_t currentBit = 1;
  uint8_t rxBits[2080] = {};
  int32_t rxBitCount = 0, rxLength = 0, frameBits = 0;
  uint8_t rxFrame[256] = {};

  // --- kept across frames ---
  uint64_t phaseClock = 0;  // calls of demodulatePhase since load, reset calls included
  int32_t swingSpread = 0, directSpread = 0;
};

// One receiver step. With resetFlag != 0 the sample is ignored and only the reset is performed.
// Verdicts go to phaseResult; length bytes outside [expectedMinLen, expectedMaxLen] are replaced by
// expectedMaxLen.
void demodulatePhase(PhaseRx& rx, RxResult& phaseResult, int32_t sample, int32_t resetFlag,
                     int32_t expectedMinLen, int32_t expectedMaxLen);

}  // namespace quorvel
