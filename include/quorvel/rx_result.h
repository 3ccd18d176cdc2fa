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

struct RxResult {
  int32_t state = kRxIdle;
  uint8_t frame[1024] = {};
  int32_t length = 0;
};

inline void clearResult(RxResult& r) {
  r = RxResult{};
}

}  // namespace quorvel
