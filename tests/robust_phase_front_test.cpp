// The robust phase receiver's front end (one FIR per 8-sample block for the band filter, the
// carrier mixer and the block's sum): its vector paths give the plain sums' integers for any
// 16-bit input, and its taps give the carrier the block sum's scale, keep the bit's band flat
// and keep sound far from the carrier out, also out of the bit windows where the block sums'
// decimation folds it onto the carrier.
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

// The block sums of a tone of amplitude 10000 as the receiver forms them (block b through row
// b & 7), 400 blocks after the filter's first.
std::vector<Cplx64> blockSums(double hz) {
  constexpr int32_t kBlocks = 400, kSkip = kRobustPhaseFirLength / kRobustPhaseBlock;
  std::vector<int16_t> x(static_cast<size_t>(kRobustPhaseBlock * (kBlocks + kSkip)));
  for (size_t n = 0; n < x.size(); ++n)
    x[n] = static_cast<int16_t>(std::lround(10000.0 * std::cos(2 * M_PI * hz * n / 44100.0 + 0.3)));
  std::vector<Cplx64> sums;
  for (int32_t b = kSkip; b < kBlocks + kSkip; ++b) {
    const int16_t* first = x.data() + kRobustPhaseBlock * (b + 1) - kRobustPhaseFirLength;
    sums.push_back(robustPhaseFirBlock(first, kRobustPhaseFir.rows[b & 7]));
  }
  return sums;
}

// The root mean square magnitude of sums of `span` consecutive block sums of a tone: span 1 the
// block sums, span 8 the 64-sample windows the bits are read from.
double levelOf(double hz, int32_t span = 1) {
  const std::vector<Cplx64> b = blockSums(hz);
  double sum = 0;
  const size_t count = b.size() - static_cast<size_t>(span) + 1;
  for (size_t i = 0; i < count; ++i) {
    double re = 0, im = 0;
    for (size_t j = i; j < i + static_cast<size_t>(span); ++j) {
      re += static_cast<double>(b[j].re);
      im += static_cast<double>(b[j].im);
    }
    sum += re * re + im * im;
  }
  return std::sqrt(sum / static_cast<double>(count));
}

TEST(RobustPhaseFront, CarrierAtTheBlockScaleAndFarSoundOut) {
  constexpr double kCarrier = 44100.0 * 19 / 64;
  // The carrier: half its amplitude times the carrier table's 512 times the block's 8 samples,
  // the scale every window and bound of the receiver is worked out for.
  const double carrier = levelOf(kCarrier);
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
    const double db = 20 * std::log10(levelOf(c.hz) / carrier);
    EXPECT_GE(db, c.lowDb) << c.hz << " Hz";
    EXPECT_LE(db, c.highDb) << c.hz << " Hz";
  }
}

// The windows take the block sums every 8 samples, so sound whose offset from the carrier is a
// multiple of 5512.5 Hz (2067, 3445, 7580 and 8958 Hz below 9 kHz) folds onto the carrier, and
// so does sound on the carrier's own lines every 689 Hz wherever the taps' carrier repeats an
// error every 64 samples. Loud low notes there (music's partials near 2.07 kHz) reached the
// windows 63 to 73 dB down, held tones the sync took for frames; now 82 dB down or more.
TEST(RobustPhaseFront, LowSoundStaysOutOfTheBitWindows) {
  constexpr double kCarrier = 44100.0 * 19 / 64, kLine = 44100.0 / 64;
  const double carrier = levelOf(kCarrier, 8);
  for (const double hz : {3 * kLine, 3 * kLine + 9.3, 4 * kLine, 5 * kLine, 6 * kLine, 8 * kLine,
                          11 * kLine, 13 * kLine, 500.0, 1000.0, 5000.0}) {
    EXPECT_LE(20 * std::log10(levelOf(hz, 8) / carrier), -82) << hz << " Hz";
  }
}

}  // namespace
}  // namespace quorvel
