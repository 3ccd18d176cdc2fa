// Pulse-mode receiver: energy envelope of the band-passed signal, normalised to its surroundings,
// Gaussian template matching and up to 16 candidate frames followed at once.
#pragma once

#include <cstdint>

#include "rx_result.h"

namespace quorvel {

constexpr int32_t kPulseCandidates = 16;
constexpr int32_t kPulseRingSize = 1024;

struct PulseCandidate {
  int64_t origin = 0;  // position of the first pulse; non-zero marks the record as in use
  int64_t nextPulse = 0;
  int32_t symbolCount = 0;
  int32_t expectedBytes = 0;
  int32_t templateLength = 0;
  int32_t byteCount = 0;
  int32_t partialByte = 0;
  uint8_t bytes[420] = {};
};

struct PulseRx {
  // pulseTemplates[L] for L = 10..90: a sampled Gaussian bell of L values 1..100.
  int32_t pulseTemplates[91][90] = {};
  int32_t templatesBuilt = 0;

  int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;  // prefilter, first section
  int32_t u1 = 0, u2 = 0, w1 = 0, w2 = 0;  // prefilter, second section
  int32_t energy = 0;                      // E, sum of the last six terms
  int32_t energyTerms[6] = {};
  int32_t energyTermPos = 0;
  int32_t energyRing[kPulseRingSize] = {};
  int64_t energyRingSum = 0;
  int32_t normRing[kPulseRingSize] = {};
  int64_t pulseClock = 0;  // samples processed; 64 bits so that it never overflows
  int64_t lastDetection = 0;
  PulseCandidate candidates[kPulseCandidates];
};

void buildPulseTemplates(PulseRx& rx);
void demodulatePulse(PulseRx& rx, RxResult& pulseResult, int32_t sample);

}  // namespace quorvel
