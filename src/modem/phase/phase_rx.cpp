// Phase-mode receiver (placeholder until the receiver lands).
#include "modem/phase/phase_rx.h"

namespace quorvel {

void demodulatePhase(PhaseRx& rx, RxResult&, int32_t, int32_t, int32_t, int32_t) {
  ++rx.phaseClock;
}

}  // namespace quorvel
