// The integer converter for recordings (PcmRateStream): the rates it takes, the length of its
// output and its independence of how the input is cut into blocks and read, the accuracy of tones
// across the band the receivers use, the attenuation of the images that land in it, saturation,
// and the vector loop's samples against the portable loop's.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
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

// The whole input through process() in blocks, then finish().
std::vector<int16_t> convert(const std::vector<int16_t>& in, size_t block, uint32_t rate = 48000) {
  PcmRateStream c;
  EXPECT_TRUE(c.open(rate));
  std::vector<int16_t> out;
  for (size_t at = 0; at < in.size(); at += block) {
    c.process(in.data() + at, std::min(block, in.size() - at), out);
  }
  c.finish(out);
  return out;
}

// The same through write(), end() and read() of at most `most` samples at a time, as the sound
// reader takes them.
std::vector<int16_t> pull(const std::vector<int16_t>& in, size_t block, size_t most,
                          uint32_t rate) {
  PcmRateStream c;
  EXPECT_TRUE(c.open(rate));
  std::vector<int16_t> out;
  auto drain = [&] {
    for (;;) {
      const size_t at = out.size();
      out.resize(at + most);
      const size_t n = c.read(out.data() + at, most);
      out.resize(at + n);
      if (n == 0) return;
    }
  };
  for (size_t at = 0; at < in.size(); at += block) {
    c.write(in.data() + at, std::min(block, in.size() - at));
    drain();
  }
  c.end();
  drain();
  return out;
}

// The amplitude of the tone at hz in a 44100 Hz signal (a Hann-windowed projection; the ends,
// where the filter fills up and empties, left out).
double amplitudeAt(const std::vector<int16_t>& s, double hz) {
  const size_t from = 200, to = s.size() - 200;
  double re = 0, im = 0, weight = 0;
  for (size_t i = from; i < to; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i - from) / double(to - from));
    re += w * s[i] * std::cos(2 * M_PI * hz * double(i) / 44100);
    im += w * s[i] * std::sin(2 * M_PI * hz * double(i) / 44100);
    weight += w;
  }
  return 2 * std::hypot(re, im) / weight;
}

TEST(PcmRateStream, TakesRatesAbove44100UpTo48000Only) {
  PcmRateStream c;
  EXPECT_TRUE(c.open(48000));
  EXPECT_TRUE(c.open(46000));
  for (uint32_t rate : {8000u, 32000u, 44100u, 88200u, 96000u}) EXPECT_FALSE(c.open(rate)) << rate;
}

// Outputs are computed eight at a time where they can be and one at a time at the end of a block:
// through every rate's period (147, 49 and 441 positions), blocks of any size and reads of any
// size give the same samples.
TEST(PcmRateStream, OutputLengthAndSamplesDoNotDependOnTheBlocks) {
  std::mt19937 rng(5);
  std::vector<int16_t> in(48011);
  for (int16_t& x : in) x = static_cast<int16_t>(rng());
  for (const uint32_t rate : {48000u, 47250u, 46000u}) {
    const std::vector<int16_t> whole = convert(in, in.size(), rate);
    EXPECT_EQ(whole.size(), (in.size() * 44100 + rate / 2) / rate) << rate;
    for (size_t block : {1u, 7u, 1024u, 8193u}) {
      EXPECT_EQ(convert(in, block, rate), whole) << rate << " Hz, blocks of " << block;
    }
    EXPECT_EQ(pull(in, 4096, 3, rate), whole) << rate;
    EXPECT_EQ(pull(in, 1000, 4096, rate), whole) << rate;
  }
}

// Tones to 20 kHz come out as the same tones at 44100 Hz, within 45 dB below their level (the
// filter's ripple, the images it leaves and the rounding to 16 bits).
TEST(PcmRateStream, TonesAcrossTheBandArriveIntact) {
  for (const double hz : {1000.0, 8000.0, 13092.0, 15000.0, 18000.0, 19400.0, 19700.0, 20000.0}) {
    const std::vector<int16_t> out = convert(tone(hz, 48000, 48000, 16000), 4096);
    const std::vector<int16_t> want = tone(hz, 44100, out.size(), 16000);
    double error = 0, power = 0;
    for (size_t i = 200; i + 200 < out.size(); ++i) {
      error += std::pow(double(out[i]) - want[i], 2);
      power += std::pow(double(want[i]), 2);
    }
    EXPECT_LT(10 * std::log10(error / power), -45) << hz << " Hz";
  }
}

// A tone at f in 48000 Hz leaves an image at 48000 - f, which the new rate folds to f - 3900:
// below 18.1 kHz (from tones up to 22 kHz) it lies 45 dB or more below the tone.
TEST(PcmRateStream, ImagesInTheBandAreAttenuated) {
  for (double hz : {8000.0, 17000.0, 20500.0, 21000.0, 22000.0}) {
    const std::vector<int16_t> out = convert(tone(hz, 48000, 96000, 16000), 4096);
    EXPECT_LT(20 * std::log10(amplitudeAt(out, hz - 3900) / 16000), -45) << hz << " Hz";
  }
}

// The vector loops (AVX2 where the machine has it, SSE2 or NEON; eight outputs at a time) give
// the portable loop's samples, on random input and on full-scale input that drives sums to
// saturation, at rates whose periods are 147, 49, 441 and 15 outputs long.
TEST(PcmRateStream, VectorAndPortableLoopsGiveTheSameSamples) {
  using Loop = PcmRateStream::PcmLoop;
  std::mt19937 rng(11);
  std::vector<int16_t> random(30011), extreme(30011);
  for (int16_t& x : random) x = static_cast<int16_t>(rng());
  for (int16_t& x : extreme) x = rng() % 2 == 0 ? 32767 : -32768;
  for (const uint32_t rate : {48000u, 47250u, 46000u, 47040u}) {
    for (const std::vector<int16_t>* in : {&random, &extreme}) {
      std::vector<int16_t> out[3];
      for (const Loop loop : {Loop::widest, Loop::vector128, Loop::portable}) {
        PcmRateStream c;
        ASSERT_TRUE(c.open(rate));
        c.setLoop(loop);
        std::vector<int16_t>& o = out[static_cast<int>(loop)];
        for (size_t at = 0; at < in->size(); at += 5003) {
          c.process(in->data() + at, std::min<size_t>(5003, in->size() - at), o);
        }
        c.finish(o);
      }
      EXPECT_EQ(out[0], out[2]) << rate << " Hz, the widest loop";
      EXPECT_EQ(out[1], out[2]) << rate << " Hz, the 128-bit loop";
    }
  }
}

// A full-scale input whose signs follow the filter of one output (a sinc cut off at 22.05 kHz,
// centred on the output's place) drives that output's sum to over twice full scale: it comes out
// held at full scale, its 32-bit sum not wrapped round.
TEST(PcmRateStream, AWorstCaseFullScaleInputSaturates) {
  for (const uint32_t rate : {48000u, 46000u}) {
    const size_t k = 1001;  // the output aimed at
    const double at = double(k) * rate / 44100, cycles = 22050.0 / rate;
    std::vector<int16_t> in(2000);
    for (size_t i = 0; i < in.size(); ++i) {
      const double u = 2 * cycles * (double(i) - at);
      const double sinc = u == 0 ? 1 : std::sin(M_PI * u) / (M_PI * u);
      in[i] = sinc >= 0 ? 32767 : -32767;
    }
    const std::vector<int16_t> out = convert(in, in.size(), rate);
    EXPECT_EQ(out.at(k), 32767) << rate;
    std::vector<int16_t> negated(in.size());
    for (size_t i = 0; i < in.size(); ++i) negated[i] = static_cast<int16_t>(-in[i]);
    EXPECT_EQ(convert(negated, negated.size(), rate).at(k), -32768) << rate;
  }
}

}  // namespace
}  // namespace quorvel
