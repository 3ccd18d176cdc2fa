// The integer converter for recordings (PcmRateStream): the rates it takes, the length of its
// output and its independence of how the input is cut into blocks, and the accuracy of tones
// across the band the receivers use.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quorvel/rate_stream.h"

namespace quorvel {
namespace {

std::vector<int16_t> tone(double hz, double rate, size_t n, double amplitude) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) {
    s[i] =
        static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / rate)));
  }
  return s;
}

std::vector<int16_t> convert(const std::vector<int16_t>& in, size_t block) {
  PcmRateStream c;
  EXPECT_TRUE(c.open(48000));
  std::vector<int16_t> out;
  for (size_t at = 0; at < in.size(); at += block) {
    c.process(in.data() + at, std::min(block, in.size() - at), out);
  }
  c.finish(out);
  return out;
}

TEST(PcmRateStream, TakesRatesAbove44100UpTo48000Only) {
  PcmRateStream c;
  EXPECT_TRUE(c.open(48000));
  EXPECT_TRUE(c.open(46000));
  for (uint32_t rate : {8000u, 32000u, 44100u, 88200u, 96000u}) EXPECT_FALSE(c.open(rate)) << rate;
}

TEST(PcmRateStream, OutputLengthAndSamplesDoNotDependOnTheBlocks) {
  const std::vector<int16_t> in = tone(1000, 48000, 48011, 10000);
  const std::vector<int16_t> whole = convert(in, in.size());
  EXPECT_EQ(whole.size(), 44110u);  // round(48011 * 44100 / 48000)
  for (size_t block : {1u, 7u, 1024u, 8193u}) EXPECT_EQ(convert(in, block), whole) << block;
}

// Tones from 1 to 20 kHz come out as the same tones at 44100 Hz, within 60 dB below their level
// (the filter's ripple and the rounding to 16 bits); the edges, where the filter fills up and
// empties, are left out.
TEST(PcmRateStream, TonesAcrossTheBandArriveIntact) {
  for (double hz : {1000.0, 8000.0, 13092.0, 15000.0, 18000.0, 20000.0}) {
    const std::vector<int16_t> out = convert(tone(hz, 48000, 48000, 16000), 4096);
    const std::vector<int16_t> want = tone(hz, 44100, out.size(), 16000);
    double error = 0, power = 0;
    for (size_t i = 200; i + 200 < out.size(); ++i) {
      error += std::pow(double(out[i]) - want[i], 2);
      power += std::pow(double(want[i]), 2);
    }
    EXPECT_LT(10 * std::log10(error / power), -60) << hz << " Hz";
  }
}

}  // namespace
}  // namespace quorvel
