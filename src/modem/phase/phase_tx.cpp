// Phase-mode transmitter: silence, a rising lead-in of plain carrier, ten preamble 1-bits, the
// frame's bits least significant first, and a fading tail; optionally repeated in one sound.
#include "modem/phase/phase_tx.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

#include "modem/phase/phase_tables.h"

namespace quorvel {

namespace {

constexpr int32_t kSilence = 2048;  // samples of silence opening every block
constexpr int32_t kLeadIn = 1024;   // samples of plain carrier
constexpr int32_t kRamp = 512;      // the lead-in rises linearly over its first 512 samples
constexpr int32_t kPreambleBits = 10;
constexpr int32_t kBitSamples = 64;
constexpr int32_t kTail = kPhaseTail;
constexpr int32_t kTrailingSilence = kPhaseClosingSilence;
constexpr double kAmplitude = 29000.0;
static_assert(kSilence + kLeadIn + kPreambleBits * kBitSamples == kPhaseSoundLead &&
                  kBitSamples == kPhaseBitSamples,
              "the layout the public figures give");

// Entry m of the bit list: ten preamble 1-bits, then each frame byte least significant bit first.
inline int bitAt(const uint8_t* frame, int32_t m) {
  if (m < kPreambleBits) return 1;
  const int32_t k = m - kPreambleBits;
  return (frame[k / 8] >> (k % 8)) & 1;
}

inline int16_t truncSample(double v) {
  return static_cast<int16_t>(std::trunc(v));
}

}  // namespace

void buildCarrierTable(PhaseTx& tx) {
  // 19/32 of 3.14159265: the carrier's phase step per sample (19 cycles in 64 samples).
  constexpr double kStep = 1.8653206359375;
  double angle = 0.0;
  tx.carrierTable[0] = 0.0;
  for (int k = 1; k < 64; ++k) {
    angle += kStep;
    tx.carrierTable[k] = std::sin(angle);
  }
}

int32_t longestPhaseRun(const uint8_t* frame, int32_t length) {
  const int32_t bits = 8 * length + kPreambleBits;
  int32_t longest = 0;
  int32_t run = 0;
  int prev = -1;
  for (int32_t m = 0; m < bits; ++m) {
    const int b = bitAt(frame, m);
    run = b == prev ? run + 1 : 1;
    prev = b;
    if (run > longest) longest = run;
  }
  return longest;
}

bool phaseFrameReceivable(const uint8_t* frame, int32_t length) {
  if (longestPhaseRun(frame, length) > kMaxPhaseRun) return false;
  int32_t trailingOnes = 0;
  for (int32_t m = 8 * length + kPreambleBits - 1; m >= 0 && bitAt(frame, m) == 1; --m) {
    ++trailingOnes;
  }
  return trailingOnes <= kMaxPhaseTrailingOnes;
}

uint64_t phaseSoundLength(int32_t length, int32_t repeatCount) {
  const uint64_t block = 512u * static_cast<uint64_t>(length > 0 ? length : 0) + 4736u;
  const uint64_t copies = static_cast<uint64_t>(repeatCount > 0 ? repeatCount : 0) + 1;
  return block * copies + kTrailingSilence;
}

Sound modulatePhase(const PhaseTx& tx, const uint8_t* frame, int32_t length, int32_t repeatCount) {
  if (length < 1) return Sound{};  // every frame has at least its length byte
  const int32_t repeats = repeatCount > 0 ? repeatCount : 0;
  const uint64_t count = phaseSoundLength(length, repeats);
  Sound sound = allocateSound(count);
  if (!sound.samples) return sound;
  int16_t* work = sound.samples.get();
  const size_t block = 512u * static_cast<size_t>(length) + 4736u;

  // Lead-in: (table value * 29000) * r, r = k / 512 as a single-precision value while rising.
  const double* carrier = tx.carrierTable;
  for (int32_t k = 0; k < kLeadIn; ++k) {
    const double r = k < kRamp ? static_cast<double>(static_cast<float>(k) / 512.0f) : 1.0;
    work[kSilence + k] = truncSample(carrier[k % 64] * kAmplitude * r);
  }

  // Symbols: each bit's waveform depends on the bit before it, so phase turns are smooth.
  const int32_t bits = 8 * length + kPreambleBits;
  int prev = 0;
  for (int32_t m = 0; m < bits; ++m) {
    const int b = bitAt(frame, m);
    const double* wave = phaseWaveforms[2 * b + prev];
    int16_t* out = work + kSilence + kLeadIn + static_cast<size_t>(kBitSamples) * m;
    for (int l = 0; l < kBitSamples; ++l) out[l] = truncSample(wave[l] * kAmplitude);
    prev = b;
  }

  // Tail: the last bit's steady waveform, full level for 514 samples, then fading by 0.002 per
  // sample in single precision.
  const double* steady = phaseWaveforms[3 * prev];
  int16_t* tail = work + block - kTail;
  float g = 1.0f;
  for (int32_t l = 0; l < kTail; ++l) {
    tail[l] = truncSample(steady[l % 64] * kAmplitude * static_cast<double>(g));
    if (l >= 513) {
      g = static_cast<float>(static_cast<double>(g) - 0.002);
      if (g < 0.0f) g = 0.0f;
    }
  }

  for (int32_t copy = 1; copy <= repeats; ++copy)
    std::copy(work, work + block, work + copy * block);

  // Output at a third of the working level: the loudest sample is +-9666. Done in place; the
  // sound is the same as from a second buffer.
  for (uint64_t i = 0; i < count; ++i) work[i] = static_cast<int16_t>(work[i] / 3);
  return sound;
}

}  // namespace quorvel
