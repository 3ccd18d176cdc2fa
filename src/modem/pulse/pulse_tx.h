// Pulse-mode transmitter: a train of identical wavelets whose gaps carry two bits each, framed by
// the intro and outro sounds.
#pragma once

#include <cstdint>

namespace quorvel {

struct Engine;

struct PulseTx {
  // shapeSample's two sections: previous inputs and outputs. Never reset: every transmission
  // continues from the state the previous one left.
  int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  int32_t u1 = 0, u2 = 0, w1 = 0, w2 = 0;
};

int32_t shapeSample(PulseTx& tx, int32_t x);
void modulatePulse(Engine& e, const uint8_t* frame, int32_t length, int32_t playValue);

}  // namespace quorvel
