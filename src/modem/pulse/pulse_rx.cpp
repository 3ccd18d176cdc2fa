// Pulse-mode receiver (placeholder until the receiver lands).
#include "modem/pulse/pulse_rx.h"

namespace quorvel {

void buildPulseTemplates(PulseRx& rx) { rx.templatesBuilt = 1; }

void demodulatePulse(PulseRx& rx, RxResult&, int32_t) { ++rx.pulseClock; }

}  // namespace quorvel
