// RxResult: the record in which a receiver publishes its verdict for the dispatcher.
#pragma once

#include <cstdint>

namespace quorvel {

enum RxState : int32_t {
  kRxIdle = 0,
  kRxInProgress = 1,  // the phase-mode receiver has heard a carrier
  kRxGoodFrame = 2,
  kRxBadFrame = 3,
  // The phase-mode receiver gave up a carrier on which no sync came: no frame, nothing to answer,
  // but the dispatcher runs its reset cycle so that the receive side stops being busy.
  kRxAbandoned = 4,
};

// Why a receiver gave up what it had synchronised on (with kRxAbandoned).
enum RxGiveUp : int32_t {
  kRxGaveUpNoSync = 0,    // a carrier on which no sync came
  kRxGaveUpLength = 1,    // the length byte is one no frame of the mode has
  kRxGaveUpPreamble = 2,  // the preamble's bits came out wrong
  kRxGaveUpFaded = 3,     // the decisions fell to what noise alone gives
  kRxGaveUpCrc = 4,       // a complete frame with a bad CRC, not reported as a bad frame (it
                          // overlapped an earlier attempt)
};

struct RxResult {
  int32_t state = kRxIdle;
  uint8_t frame[1024] = {};  // with kRxAbandoned: the bytes decided (the length byte first)
  int32_t length = 0;
  // kRxAbandoned only: why, how many bytes had been decided, and how many samples before the
  // verdict the attempt began (its sync).
  int32_t gaveUp = kRxGaveUpNoSync;
  int32_t bytesDecided = 0;
  int32_t sinceSync = 0;
};

inline void clearResult(RxResult& r) {
  r = RxResult{};
}

}  // namespace quorvel
