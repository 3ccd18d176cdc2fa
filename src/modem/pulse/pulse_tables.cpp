// Pulse-mode tables: the wavelet every pulse is made of and the four gap lengths.
#include "modem/pulse/pulse_tables.h"

namespace quorvel {

// 96 + 24 * symbol samples: 2.2 ms to 3.8 ms at 44100 samples per second.
const int32_t pulseGaps[4] = {96, 120, 144, 168};

// A short burst around its central swing at entries 22..23; the shaping filter turns it into a
// pulse of energy between about 10.5 and 20 kHz.
const int16_t pulseWavelet[kPulseWaveletLength] = {
    -11,  -40,   36,   35,   -7,  -80,  17,    86,  32,   -143, -58,   159,
    163,  -224,  -282, 230,  565, -221, -1016, -25, 2018, 780,  -6554, 6554,
    -780, -2019, 26,   1017, 222, -565, -233,  282, 223,  -162, -160,  58,
};

}  // namespace quorvel
