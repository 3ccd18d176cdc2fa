// Pulse-mode transmitter: the pulse train, its shaping filter, the recorded sounds around it and
// the transmit gain.
#include "modem/pulse/pulse_tx.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "dsp.h"
#include "modem/pulse/pulse_sounds.h"
#include "modem/pulse/pulse_tables.h"

namespace quorvel {

namespace {

constexpr BiquadMultipliers kShapeHighPassTerms = biquadMultipliers(kShapeHighPass, kShapeScale);
constexpr BiquadMultipliers kShapeLowPassTerms = biquadMultipliers(kShapeLowPass, kShapeScale);
static_assert(fastBiquadExact(kShapeHighPass, kShapeScale) &&
              fastBiquadExact(kShapeLowPass, kShapeScale));
// Brings the pass band, about 11 to 20 kHz, to a gain between about 0.9 and 1.4.
constexpr double kShapeGain = 1.2;
// A host copies every sound into a Java short array, whose length is a signed 32-bit count.

inline int32_t symbolOf(uint8_t b, uint32_t k) {
  return (b >> (2 * k)) & 3;
}

// Train length of one byte: the sum of its four gaps.
inline uint64_t byteGaps(uint8_t b) {
  uint64_t sum = 0;
  for (uint32_t k = 0; k < kPulseSymbolsPerByte; ++k) sum += pulseGaps[symbolOf(b, k)];
  return sum;
}

inline void writeWavelet(int16_t* at, int32_t sign) {
  for (int32_t i = 0; i < kPulseWaveletLength; ++i) {
    at[i] = static_cast<int16_t>(sign * pulseWavelet[i]);
  }
}

// repeatCount is never negative; a negative value is taken as 0.
inline int64_t copiesOf(int32_t repeatCount) {
  return int64_t{std::max(repeatCount, 0)} + 1;
}

}  // namespace

int32_t shapeSample(PulseTx& tx, int32_t x) {
  const int32_t y = runBiquadFast(tx.highPass, kShapeHighPassTerms, x);
  const int32_t w = runBiquadFast(tx.lowPass, kShapeLowPassTerms, y);
  return truncWrap16(w * kShapeGain);
}

uint64_t pulseSoundLength(const uint8_t* frame, int32_t length, int32_t repeatCount) {
  uint64_t perCopy = byteGaps(kPulseSyncByte);
  for (int32_t i = 0; i < length; ++i) perCopy += byteGaps(frame[i]);
  const uint64_t copies = static_cast<uint64_t>(copiesOf(repeatCount));
  constexpr uint64_t kFixed = kPulseTrainStart + kPulseSoundTail;
  // Saturates rather than wraps, so that a caller's size check cannot be fooled.
  if (perCopy > (UINT64_MAX - kFixed) / copies) return UINT64_MAX;
  return kFixed + perCopy * copies;
}

int64_t writePulseTrain(int16_t* out, const uint8_t* frame, int32_t length, int32_t repeatCount) {
  const int64_t copies = copiesOf(repeatCount);
  int64_t c = kPulseTrainStart;
  int32_t sign = 1;
  const auto sendByte = [&](uint8_t b) {
    for (uint32_t k = 0; k < kPulseSymbolsPerByte; ++k) {
      sign = -sign;
      writeWavelet(out + c, sign);
      c += pulseGaps[symbolOf(b, k)];
    }
  };
  for (int64_t copy = 0; copy < copies; ++copy) {
    sendByte(kPulseSyncByte);
    for (int32_t i = 0; i < length; ++i) sendByte(frame[i]);
  }
  // The closing pulse keeps the sign of the last data pulse; it ends the last gap.
  writeWavelet(out + c, sign);
  return c;
}

Sound modulatePulse(PulseTx& tx, const uint8_t* frame, int32_t length, int32_t repeatCount,
                    double gain) {
  const uint64_t count = pulseSoundLength(frame, length, repeatCount);
  Sound sound = allocateSound(count);
  if (!sound.samples) return sound;
  int16_t* s = sound.samples.get();
  const int64_t c = writePulseTrain(s, frame, length, repeatCount);

  // The leading silence and every gap go through the filter too, so its state runs on
  // continuously through the sound and into the next one.
  for (uint64_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>(shapeSample(tx, s[i]));

  std::copy(introSound, introSound + kRecordedSoundLength, s);
  std::copy(outroSound, outroSound + kRecordedSoundLength, s + c + kPulseOutroOffset);

  for (uint64_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>(truncWrap16(s[i] * gain));
  return sound;
}

}  // namespace quorvel
