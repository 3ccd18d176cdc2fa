// Receive front end state: the sample ring and the single timer, the dispatcher's reset cycle,
// the frame filter and the ambient level tracker.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rx_result.h"

namespace quorvel {

struct Engine;
using TimerRoutine = void (*)(Engine&);

constexpr uint32_t kSampleRingSize = 352800;  // 8 s at 44100 samples per second
constexpr uint32_t kLevelRingSize = 44100;    // 1 s of absolute sample values
constexpr uint64_t kNoTimer = ~uint64_t{0};   // timerDeadline when no timer is armed

// The counters are 64 bits wide so that a device that listens for days never sees them wrap;
// up to 2^32 samples they hold the same values as 32-bit counters would.
struct Frontend {
  std::unique_ptr<int16_t[]> sampleRing;  // allocated zero-filled by the first feedSamples
  uint64_t sampleClock = 0;               // samples written since load
  uint64_t readIndex = 0;                 // samples passed to processSample since load
  uint64_t timerDeadline = kNoTimer;
  TimerRoutine timerCallback = nullptr;
  // The pending timer was armed by a bad frame (any other arming or cancelling clears this).
  int32_t timerFromBadFrame = 0;

  RxResult phaseResult;
  RxResult pulseResult;
  int32_t rxResetPending = 1;  // the very first sample begins with a reset
  int32_t recordingTraced = 0;
  int32_t rxBusy = 0;  // a receiver reports a frame in progress
  uint8_t lastReceivedFrame[1024] = {};

  std::vector<int32_t> levelRing = std::vector<int32_t>(kLevelRingSize, 0);
  int32_t levelSum = 0;  // at most 44100 * 32768, fits in 32 bits
  uint64_t levelCount = 0;
  uint32_t levelCell = 0;  // levelCount mod kLevelRingSize: the cell the next sample goes to
  double txGain = 1.0;     // pulse-mode transmit gain, 0.8 to 1.9
};

}  // namespace quorvel
