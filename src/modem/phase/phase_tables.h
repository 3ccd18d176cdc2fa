// Phase-mode waveform tables shared by the transmitter and its tests.
#pragma once

namespace quorvel {

extern const double phaseWaveforms[4][64];

}  // namespace quorvel
