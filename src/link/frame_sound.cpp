// frameSound: the transmitters' sounds for tools, from fresh transmitter state.
#include "modem/phase/phase_tx.h"
#include "modem/pulse/pulse_tx.h"
#include "quorvel/protocol.h"
#include "quorvel/sounds.h"

namespace quorvel {

std::vector<int16_t> frameSound(int32_t mode, const uint8_t* frame, int32_t length,
                                int32_t repeatCount, double pulseGain) {
  // Stays without samples when the mode is neither of the two below, which yields an empty vector.
  Sound s;
  if (mode == kModePulse) {
    PulseTx tx;
    s = modulatePulse(tx, frame, length, repeatCount, pulseGain);
  } else if (mode == kModePhase) {
    PhaseTx tx;
    // A new PhaseTx needs its carrier table before modulatePhase; for the engine's own transmitter
    // setMode does this.
    buildCarrierTable(tx);
    s = modulatePhase(tx, frame, length, repeatCount);
  }
  if (!s.samples) return {};
  return std::vector<int16_t>(s.samples.get(), s.samples.get() + s.count);
}

}  // namespace quorvel
