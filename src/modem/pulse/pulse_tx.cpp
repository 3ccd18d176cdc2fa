// Pulse-mode transmitter (placeholder until the transmitter lands).
#include "modem/pulse/pulse_tx.h"

#include "engine.h"

namespace quorvel {

int32_t shapeSample(PulseTx&, int32_t x) { return x; }

void modulatePulse(Engine& e, const uint8_t*, int32_t, int32_t playValue) {
  SoundBuffer buffer;
  e.host->playSound(buffer, playValue);
}

}  // namespace quorvel
