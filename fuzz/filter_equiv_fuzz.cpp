// Fuzz target holding the fast forms of the integer filters to their reference forms: any input,
// the same outputs and the same filter state after every step.
//  - A section of the engine (the receivers' band-passes, the transmit shaping) from a state
//    within +-2^20 (a state reached from 16-bit samples stays below 4e6), on a stream of 16-bit
//    samples.
//  - The run form (runBiquadRun) of a section of the engine from such a state, on runs of any
//    length from 1 to 256 of 16-bit samples, and the state read back inside a run.
//  - A receiver's cascade (CascadeRun, both sections stepping together) from such states, on
//    runs of any length from 1 to 256, and the states read back inside a run.
//  - Any coefficients within the fast form's bound (|k| <= 2 * scale, scale below 2^15), one step
//    from any state below 2^30 in magnitude with any 32-bit input.
//  - The pulse-mode receiver's template correlation over its 16-bit mirror of the envelope against
//    the formula over the envelope ring, on any envelope values (0 to 20460), any template length
//    it uses and any position, wrapping round the ring's end included.
//  - The inline truncation to 16 bits against its wide form, on any double.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dsp.h"
#include "modem/phase/phase_rx.h"
#include "modem/pulse/pulse_rx.h"
#include "modem/pulse/pulse_tx.h"

namespace {

using namespace quorvel;

void require(bool condition) {
  if (!condition) std::abort();
}

// Reads little-endian values off the input; past its end every value is 0.
struct Reader {
  const uint8_t* data;
  size_t size;
  uint32_t next32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(next8()) << (8 * i);
    return v;
  }
  uint16_t next16() { return static_cast<uint16_t>(next8() | next8() << 8); }
  uint8_t next8() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // A value in [-limit, limit].
  int32_t within(int64_t limit) {
    return static_cast<int32_t>(static_cast<int64_t>(next32() % (2 * limit + 1)) - limit);
  }
};

bool sameState(const BiquadState& a, const BiquadState& b) {
  return a.in1 == b.in1 && a.in2 == b.in2 && a.out1 == b.out1 && a.out2 == b.out2;
}

struct Section {
  BiquadCoefficients coefficients;
  int32_t scale;
};
constexpr Section kSections[] = {
    {kPhaseHighPass, kPhaseFilterScale}, {kPhaseLowPass, kPhaseFilterScale},
    {kPulseHighPass, kPulseFilterScale}, {kPulseLowPass, kPulseFilterScale},
    {kShapeHighPass, kShapeScale},       {kShapeLowPass, kShapeScale},
};

BiquadState stateWithin(Reader& r, int64_t limit) {
  BiquadState s;
  s.in1 = r.within(limit);
  s.in2 = r.within(limit);
  s.out1 = r.within(limit);
  s.out2 = r.within(limit);
  return s;
}

void engineSectionStream(Reader& r) {
  const Section& section = kSections[r.next8() % (sizeof kSections / sizeof kSections[0])];
  const BiquadMultipliers m = biquadMultipliers(section.coefficients, section.scale);
  BiquadState reference = r.next8() % 2 == 0 ? BiquadState{} : stateWithin(r, 1 << 20);
  BiquadState fast = reference;
  while (r.size >= 2) {
    const int32_t x = static_cast<int16_t>(r.next16());
    const int32_t expected = runBiquad(reference, section.coefficients, section.scale, x);
    require(runBiquadFast(fast, m, x) == expected);
    require(sameState(fast, reference));
  }
}

void engineSectionRuns(Reader& r) {
  const Section& section = kSections[r.next8() % (sizeof kSections / sizeof kSections[0])];
  const BiquadMultipliers m = biquadMultipliers(section.coefficients, section.scale);
  BiquadState reference = stateWithin(r, 1 << 20);
  BiquadState fast = reference;
  int32_t in[256 + 5], out[256 + 5];
  while (r.size > 0) {
    const int32_t n = 1 + r.next8();
    const int32_t stop = 1 + r.next8() % n;  // a sample at which a receiver might stop
    for (int32_t i = 0; i < n; ++i) in[i + 2] = static_cast<int16_t>(r.next16());
    in[n + 2] = in[n + 3] = in[n + 4] = 0;
    const BiquadState before = fast;
    runBiquadRun(fast, m, in, out, n);
    for (int32_t i = 0; i < n; ++i) {
      require(out[i + 2] == runBiquad(reference, section.coefficients, section.scale, in[i + 2]));
      if (i + 1 == stop) require(sameState(biquadStateAfter(before, in, out, stop), reference));
    }
    require(sameState(fast, reference));
  }
}

// A receiver's cascade (CascadeRun) from states within +-2^20 on runs of 1 to 256 16-bit samples:
// every output, and the states read back at a sample inside the run and at its end.
void receiverCascadeRuns(Reader& r) {
  const bool phase = r.next8() % 2 == 0;
  const Section& high = kSections[phase ? 0 : 2];
  const Section& low = kSections[phase ? 1 : 3];
  const BiquadMultipliers mh = biquadMultipliers(high.coefficients, high.scale);
  const BiquadMultipliers ml = biquadMultipliers(low.coefficients, low.scale);
  BiquadState r1 = stateWithin(r, 1 << 20), r2 = stateWithin(r, 1 << 20);
  BiquadState f1 = r1, f2 = r2;
  auto band = std::make_unique<CascadeRun>();
  int16_t in[CascadeRun::kMax];
  while (r.size > 0) {
    const int32_t n = 1 + r.next8();
    const int32_t stop = 1 + r.next8() % n;
    for (int32_t i = 0; i < n; ++i) in[i] = static_cast<int16_t>(r.next16());
    band->run(f1, mh, f2, ml, in, n);
    for (int32_t i = 0; i < n; ++i) {
      const int32_t y = runBiquad(r1, high.coefficients, high.scale, in[i]);
      require(band->out(i) == runBiquad(r2, low.coefficients, low.scale, y));
      if (i + 1 == stop) {
        BiquadState g1, g2;
        band->rewind(g1, g2, stop);
        require(sameState(g1, r1) && sameState(g2, r2));
      }
    }
    require(sameState(f1, r1) && sameState(f2, r2));
  }
}

void anySectionOneStep(Reader& r) {
  const int32_t scale = 1 + static_cast<int32_t>(r.next16() % ((1 << 15) - 1));
  BiquadCoefficients c;
  c.b0 = r.within(2 * scale);
  c.b1 = r.within(2 * scale);
  c.b2 = r.within(2 * scale);
  c.a1 = r.within(2 * scale);
  c.a2 = r.within(2 * scale);
  require(fastBiquadExact(c, scale));
  const BiquadMultipliers m = biquadMultipliers(c, scale);
  BiquadState reference = stateWithin(r, (1 << 30) - 1);
  BiquadState fast = reference;
  const int32_t x = static_cast<int32_t>(r.next32());
  const int32_t expected = runBiquad(reference, c, scale, x);
  require(runBiquadFast(fast, m, x) == expected);
  require(sameState(fast, reference));
}

void templateScores(Reader& r) {
  auto rx = std::make_unique<PulseRx>();
  buildPulseTemplates(*rx);
  // Envelope values: mostly small like a real envelope, some at the largest value it can take.
  for (int64_t p = 0; p < kPulseRingSize; ++p) {
    const uint16_t v = r.next16();
    storeNormalisedEnergy(*rx, p, v % 4 == 0 ? kMaxNormalisedEnergy - v % 7 : v % 64);
  }
  while (r.size > 0) {
    const int32_t v = kPulseMinTemplate + r.next8() % (kPulseMaxTemplate - kPulseMinTemplate + 1);
    const int64_t s = r.next16();
    require(pulseTemplateScore(*rx, v, s) == pulseTemplateScoreReference(*rx, v, s));
  }
}

void truncations(Reader& r) {
  while (r.size >= 8) {
    const uint64_t bits = r.next32() | uint64_t{r.next32()} << 32;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    require(truncWrap16(x) == truncWrap16Wide(x));
    // The same near the edges of the inline range, where a double still has fractions.
    const double near =
        static_cast<double>(static_cast<int32_t>(bits)) + (bits >> 32) / 4294967296.0;
    require(truncWrap16(near) == truncWrap16Wide(near));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Reader r{data + 1, size - 1};
  switch (data[0] % 6) {
    case 0:
      engineSectionStream(r);
      break;
    case 4:
      engineSectionRuns(r);
      break;
    case 5:
      receiverCascadeRuns(r);
      break;
    case 1:
      while (r.size > 0) anySectionOneStep(r);
      break;
    case 2:
      templateScores(r);
      break;
    default:
      truncations(r);
      break;
  }
  return 0;
}
