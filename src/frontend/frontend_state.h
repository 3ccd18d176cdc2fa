// Receive front end state: the sample ring and the sample clock, the dispatcher's reset cycle,
// the frame filter and the ambient level tracker.
#pragma once

#include <cstdint>
#include <memory>

#include "quorvel/protocol.h"
#include "quorvel/rx_result.h"

namespace quorvel {

constexpr uint32_t kSampleRingSize = 8 * kSampleRate;  // 8 s, 352800 samples
constexpr uint32_t kLevelSpan = kSampleRate;           // samples of one level measurement, 1 s

// The counters are 64 bits wide so that a device that listens for days never sees them wrap;
// up to 2^32 samples they hold the same values as 32-bit counters would.
struct Frontend {
  std::unique_ptr<int16_t[]> sampleRing;  // allocated zero-filled by the first feedSamples
  uint64_t sampleClock = 0;               // samples written since load
  uint64_t readIndex = 0;                 // samples passed to processSample since load

  RxResult phaseResult;
  RxResult pulseResult;
  bool rxResetPending = true;  // the very first sample begins with a reset
  bool recordingTraced = false;
  bool rxBusy = false;       // a receiver reports a frame in progress
  uint64_t rxBusySince = 0;  // readIndex of the sample at which rxBusy was last set
  uint8_t lastReceivedFrame[1024] = {};

  // The ambient level: the absolute values of this second's pulse-mode samples summed, and how
  // many of them there were.
  int32_t levelSum = 0;    // at most 44100 * 32768, fits in 32 bits
  uint32_t levelCell = 0;  // below kLevelSpan
  double txGain = 1.0;     // pulse-mode transmit gain, 0.8 to 1.9
};

}  // namespace quorvel
