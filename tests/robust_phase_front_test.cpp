// The robust phase receiver's front end (one FIR per 8-sample block for the band filter, the
// carrier mixer and the block's sum): its vector paths give the plain sums' integers for any
// 16-bit input, and its taps give the carrier the block sum's scale, keep the bit's band flat
// and keep sound far from the carrier out.
#include "modem/phase/robust_phase_front.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quorvel {
namespace {

// The block sum as plain 64-bit arithmetic on the same taps.
Cplx64 plainBlock(const int16_t* x, const RobustPhaseFirRow& row) {
  int64_t re = 0, im = 0;
  for (int32_t k = 0; k < kRobustPhaseFirLength; ++k) {
    re += int64_t{x[k]} * row.re[k];
    im += int64_t{x[k]} * row.im[k];
  }
  constexpr int64_t kHalf = int64_t{1} << (kRobustPhaseFirShift - 1);
  return {(re + kHalf) >> kRobustPhaseFirShift, (im + kHalf) >> kRobustPhaseFirShift};
}

TEST(RobustPhaseFront, VectorSumsAreThePlainSums) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> any(-32768, 32767);
  std::vector<int16_t> x(kRobustPhaseFirLength);
  for (int32_t trial = 0; trial < 2000; ++trial) {
    const RobustPhaseFirRow& row = kRobustPhaseFir.rows[trial % 8];
    for (int32_t k = 0; k < kRobustPhaseFirLength; ++k) {
      switch (trial % 4) {
        case 0:  // any samples
          x[k] = static_cast<int16_t>(any(rng));
          break;
        case 1:  // full scale with the real taps' signs: the largest real sum
          x[k] = row.re[k] < 0 ? int16_t{-32768} : int16_t{32767};
          break;
        case 2:  // the same against the imaginary taps, negated
          x[k] = row.im[k] < 0 ? int16_t{32767} : int16_t{-32768};
          break;
        default:  // full scale throughout
          x[k] = (trial / 4) % 2 == 0 ? int16_t{-32768} : int16_t{32767};
      }
    }
    const Cplx64 got = robustPhaseFirBlock(x.data(), row), want = plainBlock(x.data(), row);
    ASSERT_EQ(got.re, want.re) << "trial " << trial;
    ASSERT_EQ(got.im, want.im) << "trial " << trial;
  }
}

// The magnitude of the block sums of a tone of amplitude 10000, as the receiver forms them (block b
// through row b & 7), root mean square over 400 blocks.
double blockLevel(double hz) {
  constexpr int32_t kBlocks = 400, kSkip = kRobustPhaseFirLength / kRobustPhaseBlock;
  std::vector<int16_t> x(static_cast<size_t>(kRobustPhaseBlock * kBlocks));
  for (size_t n = 0; n < x.size(); ++n)
    x[n] = static_cast<int16_t>(std::lround(10000.0 * std::cos(2 * M_PI * hz * n / 44100.0 + 0.3)));
  double sum = 0;
  for (int32_t b = kSkip; b < kBlocks; ++b) {
    const int16_t* first = x.data() + kRobustPhaseBlock * (b + 1) - kRobustPhaseFirLength;
    const Cplx64 v = robustPhaseFirBlock(first, kRobustPhaseFir.rows[b & 7]);
    sum += static_cast<double>(v.re) * v.re + static_cast<double>(v.im) * v.im;
  }
  return std::sqrt(sum / (kBlocks - kSkip));
}

TEST(RobustPhaseFront, CarrierAtTheBlockScaleAndFarSoundOut) {
  constexpr double kCarrier = 44100.0 * 19 / 64;
  // The carrier: half its amplitude times the carrier table's 512 times the block's 8 samples,
  // the scale every window and bound of the receiver is worked out for.
  const double carrier = blockLevel(kCarrier);
  EXPECT_NEAR(carrier / (10000.0 / 2 * 512 * 8), 1.0, 0.005);
  struct Case {
    double hz, lowDb, highDb;  // the block level relative to the carrier's lies in [low, high]
  };
  const Case cases[] = {
      {kCarrier - 689, -0.5, 0.0},  // the bit's band
      {kCarrier + 689, -0.5, 0.0},
      {kCarrier - 1378, -1.5, 0.0},
      {kCarrier + 1378, -1.5, 0.0},
      {8000, -200, -50},  // low-band noise, speech, music
      {6000, -200, -55},
      {3000, -200, -55},
      {500, -200, -55},
      {18500, -200, -50},  // above the carrier
      {21000, -200, -55},
  };
  for (const Case& c : cases) {
    const double db = 20 * std::log10(blockLevel(c.hz) / carrier);
    EXPECT_GE(db, c.lowDb) << c.hz << " Hz";
    EXPECT_LE(db, c.highDb) << c.hz << " Hz";
  }
}

}  // namespace
}  // namespace quorvel
