// The engine's rate conversion on its own: what it keeps, what it removes, the rates it takes, and
// the same result for the grid of positions (rates that are not whole numbers) as for exact ones.
// Its use on the sound card path is tested with the tool (tests/audio/live_audio.cpp).
#include "quorvel/rate_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorvel {
namespace {

std::vector<float> tone(double hz, double rate, size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
  return s;
}

std::vector<float> convert(const std::vector<float>& in, double from, double to) {
  RateStream r;
  std::string error;
  EXPECT_TRUE(r.open(from, to, error)) << error;
  std::vector<float> out;
  r.process(in.data(), in.size(), out);
  r.finish(out);
  return out;
}

// Level of the middle half, in dB against a tone of amplitude 0.5.
double levelDb(const std::vector<float>& s) {
  double sum = 0;
  const size_t from = s.size() / 4, to = s.size() * 3 / 4;
  for (size_t i = from; i < to; ++i) sum += double{s[i]} * s[i];
  return 20 * std::log10(std::sqrt(sum / static_cast<double>(to - from)) / (0.5 / std::sqrt(2.0)));
}

// The band both modes use passes unchanged; what lies above the lower rate's Nyquist frequency
// would fold back into it and is removed. Rates are those of sound cards and files, and one that
// is not a whole number (a measured device clock), which takes the grid of filter positions.
TEST(RateStream, PassesTheBandAndRemovesWhatWouldFoldIntoIt) {
  struct Case {
    double from, to, hz;
    bool kept;
  };
  const Case cases[] = {
      {48000, 44100, 11000, true},  {48000, 44100, 20000, true},   {44100, 48000, 20000, true},
      {96000, 44100, 19000, true},  {44100.5, 44100, 20000, true}, {22050, 44100, 9000, true},
      {48000, 44100, 23000, false}, {96000, 44100, 30000, false},  {44100.5, 30000, 20000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " Hz, tone " << c.hz);
    const std::vector<float> out =
        convert(tone(c.hz, c.from, static_cast<size_t>(c.from)), c.from, c.to);
    EXPECT_NEAR(static_cast<double>(out.size()), c.to, 1.0);
    if (c.kept) {
      EXPECT_NEAR(levelDb(out), 0.0, 0.05);
    } else {
      EXPECT_LT(levelDb(out), -90.0);
    }
  }
}

// A rate just off a whole number goes through the grid of positions; it must give what the exact
// positions give for the neighbouring whole rate, to well below the 16-bit step.
TEST(RateStream, TheGridOfPositionsMatchesTheExactOnes) {
  const std::vector<float> in = tone(15000, 48000, 20000);
  const std::vector<float> exact = convert(in, 48000, 44100);
  const std::vector<float> grid = convert(in, 48000 + 1e-7, 44100);
  ASSERT_EQ(exact.size(), grid.size());
  double worst = 0;
  for (size_t i = 0; i < exact.size(); ++i)
    worst = std::max(worst, double{std::fabs(exact[i] - grid[i])});
  EXPECT_LT(worst, 1.0 / 32768 / 4);
}

TEST(RateStream, RefusesRatesItCannotConvert) {
  for (const auto& [from, to] :
       {std::pair{0.0, 44100.0}, std::pair{44100.0, -1.0}, std::pair{double{NAN}, 44100.0},
        std::pair{44100.0, double{INFINITY}}, std::pair{100.0, 44100.0},
        std::pair{44100.0 * 257, 44100.0}}) {
    RateStream r;
    std::string error;
    EXPECT_FALSE(r.open(from, to, error)) << from << " -> " << to;
    EXPECT_NE(error.find("rate conversion cannot start"), std::string::npos);
  }
  RateStream r;
  std::string error;
  EXPECT_TRUE(r.open(44100.0 * 256, 44100, error)) << error;
  EXPECT_TRUE(r.open(44100.0 / 256, 44100, error)) << error;
}

}  // namespace
}  // namespace quorvel
