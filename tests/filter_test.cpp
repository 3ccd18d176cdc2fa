// The fast form of the integer filter sections (runBiquadFast) against the reference form
// (runBiquad): every 16-bit input from states at the edges of what the engine reaches, and the
// loudest stream a cascade can be driven with, which also shows the state bound the packed form
// relies on; the run forms over runs of several lengths. And the inline truncation to 16 bits
// against its wide form, which handles any double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "dsp.h"
#include "modem/phase/phase_rx.h"
#include "modem/pulse/pulse_rx.h"
#include "modem/pulse/pulse_tx.h"

namespace quorvel {
namespace {

struct Cascade {
  const char* name;
  BiquadCoefficients first, second;
  int32_t scale;
  int64_t bound;  // the largest filter value a 16-bit input can produce, as documented
};
const Cascade kCascades[] = {
    {"phase receiver", kPhaseHighPass, kPhaseLowPass, kPhaseFilterScale, 300000},
    {"pulse receiver", kPulseHighPass, kPulseLowPass, kPulseFilterScale, 300000},
    {"transmit shaping", kShapeHighPass, kShapeLowPass, kShapeScale, 4000000},
};

void expectSameState(const BiquadState& a, const BiquadState& b, int64_t x) {
  EXPECT_EQ(a.in1, b.in1) << x;
  EXPECT_EQ(a.in2, b.in2) << x;
  EXPECT_EQ(a.out1, b.out1) << x;
  EXPECT_EQ(a.out2, b.out2) << x;
}

TEST(FastBiquad, EveryInputFromEdgeStatesGivesTheReferenceOutput) {
  for (const Cascade& c : kCascades) {
    for (const BiquadCoefficients& k : {c.first, c.second}) {
      const BiquadMultipliers m = biquadMultipliers(k, c.scale);
      const int32_t b = static_cast<int32_t>(c.bound);
      const BiquadState states[] = {{0, 0, 0, 0},
                                    {1, -1, 7, -7},
                                    {b, b, b, b},
                                    {-b, -b, -b, -b},
                                    {b, -b, -b, b},
                                    {32767, -32768, b, -b},
                                    {8191, 15000, -8191, -15000}};
      for (const BiquadState& start : states) {
        int mismatches = 0;
        for (int32_t x = -32768; x <= 32767; ++x) {
          BiquadState reference = start, fast = start;
          const int32_t expected = runBiquad(reference, k, c.scale, x);
          if (runBiquadFast(fast, m, x) != expected || fast.out1 != reference.out1) ++mismatches;
          if (x % 4099 == 0) expectSameState(fast, reference, x);
        }
        EXPECT_EQ(mismatches, 0) << c.name;
      }
    }
  }
}

// The input that drives a linear cascade hardest at sample n is full scale with the sign of its
// impulse response at the lag, reversed in time; the integer filter follows the linear one
// closely, so this stream shows how large its values get.
std::vector<int32_t> loudestStream(const Cascade& c, int n) {
  auto section = [&](const BiquadCoefficients& k, const std::vector<double>& in) {
    std::vector<double> out(in.size());
    double i1 = 0, i2 = 0, o1 = 0, o2 = 0;
    for (size_t t = 0; t < in.size(); ++t) {
      out[t] = (k.b0 * in[t] + k.b1 * i1 + k.b2 * i2 - k.a1 * o1 - k.a2 * o2) / c.scale;
      i2 = i1, i1 = in[t], o2 = o1, o1 = out[t];
    }
    return out;
  };
  std::vector<double> impulse(n, 0.0);
  impulse[0] = 1.0;
  const std::vector<double> h = section(c.second, section(c.first, impulse));
  std::vector<int32_t> x(n);
  for (int t = 0; t < n; ++t) x[t] = h[n - 1 - t] >= 0 ? 32767 : -32768;
  return x;
}

TEST(FastBiquad, TheLoudestStreamStaysWithinTheBoundAndMatches) {
  for (const Cascade& c : kCascades) {
    const BiquadMultipliers m1 = biquadMultipliers(c.first, c.scale);
    const BiquadMultipliers m2 = biquadMultipliers(c.second, c.scale);
    BiquadState r1, r2, f1, f2;
    int64_t largest = 0;
    for (int32_t x : loudestStream(c, 400)) {
      const int32_t y = runBiquad(r1, c.first, c.scale, x);
      const int32_t w = runBiquad(r2, c.second, c.scale, y);
      ASSERT_EQ(runBiquadFast(f1, m1, x), y) << c.name;
      ASSERT_EQ(runBiquadFast(f2, m2, y), w) << c.name;
      largest = std::max<int64_t>({largest, std::abs(int64_t{y}), std::abs(int64_t{w})});
    }
    EXPECT_LT(largest, c.bound) << c.name;
    EXPECT_GT(largest, 32768) << c.name << ": the stream should drive the cascade above full scale";
  }
}

// The run form (runBiquadRun) over the loudest stream and over random 16-bit samples, cut into
// runs of several lengths, gives the reference outputs, and the state read back after any count
// of a run's samples is the reference state there.
TEST(FastBiquad, RunsOfEveryLengthGiveTheReferenceOutputsAndStates) {
  std::srand(23);
  for (const Cascade& c : kCascades) {
    std::vector<int32_t> input = loudestStream(c, 400);
    for (int32_t i = 0; i < 3000; ++i) input.push_back(std::rand() % 65536 - 32768);
    for (const BiquadCoefficients& k : {c.first, c.second}) {
      const BiquadMultipliers m = biquadMultipliers(k, c.scale);
      for (int32_t run : {1, 2, 3, 4, 5, 7, 64, 255}) {
        BiquadState reference, fast;
        std::vector<int32_t> in(static_cast<size_t>(run) + 5, 0), out(in.size(), 0);
        for (size_t at = 0; at < input.size(); at += static_cast<size_t>(run)) {
          const int32_t n = static_cast<int32_t>(std::min<size_t>(run, input.size() - at));
          std::copy_n(input.begin() + static_cast<ptrdiff_t>(at), n, in.begin() + 2);
          const BiquadState before = fast;
          runBiquadRun(fast, m, in.data(), out.data(), n);
          for (int32_t j = 0; j < n; ++j) {
            ASSERT_EQ(out[static_cast<size_t>(j) + 2], runBiquad(reference, k, c.scale, in[j + 2]))
                << c.name << ", runs of " << run << ", sample " << at + static_cast<size_t>(j);
            if (j + 1 < n) {
              const BiquadState part = biquadStateAfter(before, in.data(), out.data(), j + 1);
              expectSameState(part, reference, at + static_cast<size_t>(j));
            }
          }
          expectSameState(fast, reference, static_cast<int64_t>(at));
        }
      }
    }
  }
}

// The receivers' cascades over runs (CascadeRun: with SSE2 both sections in the lanes of one
// vector), from the rest state and from edge states within the documented bound, over the loudest
// stream and random samples: the reference outputs, and the states read back after any count of a
// run's samples, the run's end included.
TEST(FastBiquad, CascadeRunsGiveTheReferenceOutputsAndStates) {
  std::srand(29);
  for (const Cascade& c : kCascades) {
    if (c.bound > 300000) continue;  // the receivers' cascades
    const BiquadMultipliers m1 = biquadMultipliers(c.first, c.scale);
    const BiquadMultipliers m2 = biquadMultipliers(c.second, c.scale);
    std::vector<int16_t> input;
    for (int32_t x : loudestStream(c, 400)) input.push_back(static_cast<int16_t>(x));
    for (int32_t i = 0; i < 2000; ++i) input.push_back(static_cast<int16_t>(std::rand()));
    const int32_t b = static_cast<int32_t>(c.bound);
    const BiquadState starts[] = {{0, 0, 0, 0}, {32767, -32768, b, -b}, {-b, b, b, -b}};
    for (const BiquadState& start : starts) {
      for (int32_t run : {1, 2, 3, 4, 5, 7, 64, 255, 256}) {
        BiquadState r1 = start, r2 = start, f1 = start, f2 = start;
        auto band = std::make_unique<CascadeRun>();
        for (size_t at = 0; at < input.size(); at += static_cast<size_t>(run)) {
          const int32_t n = static_cast<int32_t>(std::min<size_t>(run, input.size() - at));
          band->run(f1, m1, f2, m2, input.data() + at, n);
          for (int32_t j = 0; j < n; ++j) {
            const int32_t y = runBiquad(r1, c.first, c.scale, input[at + static_cast<size_t>(j)]);
            ASSERT_EQ(band->out(j), runBiquad(r2, c.second, c.scale, y))
                << c.name << ", runs of " << run << ", sample " << at + static_cast<size_t>(j);
            BiquadState g1, g2;
            band->rewind(g1, g2, j + 1);
            expectSameState(g1, r1, static_cast<int64_t>(at) + j);
            expectSameState(g2, r2, static_cast<int64_t>(at) + j);
          }
          expectSameState(f1, r1, static_cast<int64_t>(at));
          expectSameState(f2, r2, static_cast<int64_t>(at));
        }
      }
    }
  }
}

TEST(TruncWrap16, TheInlineRangeGivesWhatTheWideFormGives) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0,           -0.0,          0.999,        -0.999,        1.5,
                           -1.5,          32767.9,       32768.0,      -32768.9,      65535.5,
                           -65536.5,      2147483647.0,  2147483647.9, 2147483648.0,  -2147483648.0,
                           -2147483648.9, -2147483649.0, 4294967296.5, -4294967297.0, 1e18,
                           -1e18,         inf,           -inf,         std::nan("")};
  for (double x : values) EXPECT_EQ(truncWrap16(x), truncWrap16Wide(x)) << x;
  // The shaping and gain products of the transmitter: a 16-bit range times the gains it uses.
  for (int32_t v = -70000; v <= 70000; v += 7) {
    for (double g : {0.8, 1.2, 1.35, 1.9}) EXPECT_EQ(truncWrap16(v * g), truncWrap16Wide(v * g));
  }
}

}  // namespace
}  // namespace quorvel
