// Pulse-mode transmitter: the pulse train, the shaping filter, the sound around the train, the
// transmit gain and the two recorded sounds.
#include "modem/pulse/pulse_tx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "bytes.h"
#include "frames.h"
#include "link/frame.h"
#include "link/send.h"
#include "modem/pulse/pulse_sounds.h"
#include "modem/pulse/pulse_tables.h"
#include "test_engine.h"

namespace quorvel {
namespace {

using test::TestEngine;

constexpr uint32_t kSeed = 20240611;
constexpr int32_t kGapOf[4] = {96, 120, 144, 168};
constexpr int32_t kSoundLength = 28020;

struct Pulse {
  int64_t start;
  int32_t sign;
};

// Pulses the train must hold: one per symbol (sync byte 0xAB, then the frame bytes, least
// significant pair first, repeatCount + 1 times), signs alternating from a negated first wavelet,
// and the closing pulse with the sign of the one before it.
std::vector<Pulse> expectedPulses(const std::vector<uint8_t>& frame, int32_t repeatCount) {
  std::vector<uint8_t> bytes;
  for (int32_t copy = 0; copy <= repeatCount; ++copy) {
    bytes.push_back(0xAB);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  std::vector<Pulse> pulses;
  int64_t at = 28200;
  int32_t sign = 1;
  for (uint8_t b : bytes) {
    for (int shift = 0; shift < 8; shift += 2) {
      sign = -sign;
      pulses.push_back({at, sign});
      at += kGapOf[(b >> shift) & 3];
    }
  }
  pulses.push_back({at, sign});
  return pulses;
}

// Reads the pulses back out of an unshaped train: every wavelet sample is non-zero, so each run
// of non-zero samples starts a pulse, which must be a whole signed wavelet. Adds a failure for
// anything else.
std::vector<Pulse> findPulses(const std::vector<int16_t>& train) {
  std::vector<Pulse> pulses;
  for (size_t i = 0; i < train.size(); ++i) {
    if (train[i] == 0) continue;
    const int32_t sign = train[i] == -pulseWavelet[0] ? -1 : 1;
    for (int32_t k = 0; k < kPulseWaveletLength; ++k) {
      if (i + k >= train.size() || train[i + k] != sign * pulseWavelet[k]) {
        ADD_FAILURE() << "not a wavelet at sample " << i;
        return pulses;
      }
    }
    pulses.push_back({static_cast<int64_t>(i), sign});
    i += kPulseWaveletLength - 1;
  }
  return pulses;
}

std::vector<int16_t> unshapedTrain(const std::vector<uint8_t>& frame, int32_t repeatCount,
                                   int64_t* closing) {
  const int32_t n = static_cast<int32_t>(frame.size());
  std::vector<int16_t> train(pulseSoundLength(frame.data(), n, repeatCount), 0);
  *closing = writePulseTrain(train.data(), frame.data(), n, repeatCount);
  return train;
}

using test::randomBytes;

std::vector<uint8_t> sixByteFrame() {
  return test::frameOf({}, 1234, 567);
}

TEST(PulseTrain, SixByteFrameLayout) {
  const std::vector<uint8_t> frame = sixByteFrame();
  ASSERT_EQ(frame[0], 0x06);
  int64_t c = 0;
  const std::vector<int16_t> train = unshapedTrain(frame, 0, &c);
  const std::vector<Pulse> pulses = findPulses(train);
  ASSERT_EQ(pulses.size(), 29u);  // 7 bytes of 4 symbols, then the closing pulse

  const int64_t starts[] = {28200, 28368, 28512, 28656, 28800, 28944, 29064, 29160, 29256};
  for (size_t i = 0; i < std::size(starts); ++i) EXPECT_EQ(pulses[i].start, starts[i]) << i;
  EXPECT_EQ(pulses[0].sign, -1);
  EXPECT_EQ(pulses[1].sign, 1);

  int64_t frameGaps = 0;
  for (uint8_t b : frame) {
    for (int shift = 0; shift < 8; shift += 2) frameGaps += kGapOf[(b >> shift) & 3];
  }
  EXPECT_EQ(c, pulses.back().start);
  EXPECT_EQ(static_cast<int64_t>(train.size()), c + 28368);
  EXPECT_EQ(static_cast<int64_t>(train.size()), 56568 + 600 + frameGaps);
}

struct TrainCase {
  const char* name;
  std::vector<uint8_t> frame;
  int32_t repeatCount;
};

TEST(PulseTrain, PositionsSignsAndLengthMatchTheSymbolStream) {
  test::Random rng(kSeed);
  SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
  const TrainCase cases[] = {
      {"six bytes", sixByteFrame(), 0},
      {"random 20 bytes, three copies", randomBytes(rng, 20), 2},
      {"239 zero bytes", std::vector<uint8_t>(239, 0x00), 0},
      {"246 0xFF bytes, two copies", std::vector<uint8_t>(246, 0xFF), 1},
      {"random 246 bytes", randomBytes(rng, 246), 0},
  };
  for (const TrainCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    int64_t c = 0;
    const std::vector<int16_t> train = unshapedTrain(tc.frame, tc.repeatCount, &c);
    const std::vector<Pulse> found = findPulses(train);
    const std::vector<Pulse> expected = expectedPulses(tc.frame, tc.repeatCount);
    const size_t dataPulses = 4 * (tc.frame.size() + 1) * (tc.repeatCount + 1);
    ASSERT_EQ(found.size(), dataPulses + 1);
    ASSERT_EQ(expected.size(), dataPulses + 1);
    for (size_t i = 0; i < found.size(); ++i) {
      ASSERT_EQ(found[i].start, expected[i].start) << "pulse " << i;
      ASSERT_EQ(found[i].sign, expected[i].sign) << "pulse " << i;
    }
    EXPECT_EQ(found.back().sign, 1);
    EXPECT_EQ(c, found.back().start);
    EXPECT_EQ(static_cast<int64_t>(train.size()), c + 28368);
  }
  // Every frame byte 0xFF gives the longest sound for a length.
  const int64_t longest = 56568 + 2 * (600 + 672 * 246);
  EXPECT_EQ(pulseSoundLength(std::vector<uint8_t>(246, 0xFF).data(), 246, 1),
            static_cast<uint64_t>(longest));
}

// The shaping filter written out plainly: C++ integer division truncates toward zero.
struct ReferenceShaper {
  int64_t x1 = 0, x2 = 0, y1 = 0, y2 = 0, u1 = 0, u2 = 0, w1 = 0, w2 = 0;
  bool cut = false;  // some output left the 16-bit range and was cut to its low 16 bits

  int32_t operator()(int64_t x) {
    const int64_t y = 2360 * x / 8191 + -4720 * x1 / 8191 + 2360 * x2 / 8191 - 1515 * y1 / 8191 -
                      2765 * y2 / 8191;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    const int64_t w = 6674 * y / 8191 + 13348 * u1 / 8191 + 6674 * u2 / 8191 - 13061 * w1 / 8191 -
                      5444 * w2 / 8191;
    u2 = u1, u1 = y, w2 = w1, w1 = w;
    const int64_t scaled = static_cast<int64_t>(std::trunc(static_cast<double>(w) * 1.2));
    if (scaled != static_cast<int16_t>(scaled)) cut = true;
    return static_cast<int16_t>(static_cast<uint16_t>(scaled & 0xFFFF));
  }
};

TEST(ShapeSample, FirstStepsOfAStepWorkedByHand) {
  // y = 2360*1000/8191 = 288.1 -> 288; w = 6674*288/8191 = 234.7 -> 234; 234 * 1.2 = 280.8.
  // Then y = -576.2 -> -576, minus 1515*288/8191 = 53.3 -> 53: y = -629;
  // w = -512.5 -> -512, + 469.3 -> 469, - 373.1 -> 373: w = -416; -416 * 1.2 = -499.2.
  PulseTx tx;
  EXPECT_EQ(shapeSample(tx, 1000), 280);
  EXPECT_EQ(shapeSample(tx, 0), -499);
  EXPECT_EQ(tx.highPass.in1, 0);
  EXPECT_EQ(tx.highPass.in2, 1000);
  EXPECT_EQ(tx.highPass.out1, -629);
  EXPECT_EQ(tx.highPass.out2, 288);
  EXPECT_EQ(tx.lowPass.in1, -629);
  EXPECT_EQ(tx.lowPass.in2, 288);
  EXPECT_EQ(tx.lowPass.out1, -416);
  EXPECT_EQ(tx.lowPass.out2, 234);
}

TEST(ShapeSample, MatchesTheFormulaOnPulsesAndFullScaleNoise) {
  test::Random rng(kSeed);
  SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
  std::vector<int32_t> input;
  for (int rep = 0; rep < 3; ++rep) {
    for (int32_t k = 0; k < kPulseWaveletLength; ++k) input.push_back(pulseWavelet[k]);
    input.insert(input.end(), 200, 0);
  }
  std::uniform_int_distribution<int32_t> full(-32768, 32767);
  for (int i = 0; i < 20000; ++i) input.push_back(full(rng));
  // A square wave at a quarter of the sampling rate, 11 kHz, sits in the pass band.
  for (int i = 0; i < 2000; ++i) input.push_back((i / 2) % 2 ? -32768 : 32767);

  PulseTx tx;
  ReferenceShaper ref;
  for (size_t i = 0; i < input.size(); ++i) {
    ASSERT_EQ(shapeSample(tx, input[i]), ref(input[i])) << "sample " << i;
  }
  EXPECT_TRUE(ref.cut);  // the 16-bit cut was exercised
}

// The whole sound worked out from scratch: train, shaping with the given filter state,
// recorded sounds, gain. Flags a gain product that would leave the 16-bit range.
std::vector<int16_t> referenceSound(const std::vector<uint8_t>& frame, int32_t repeatCount,
                                    double gain, ReferenceShaper& shaper, bool* overflow) {
  const std::vector<Pulse> pulses = expectedPulses(frame, repeatCount);
  const int64_t c = pulses.back().start;
  std::vector<int32_t> s(static_cast<size_t>(c + 28368), 0);
  for (const Pulse& p : pulses) {
    for (int32_t k = 0; k < kPulseWaveletLength; ++k) s[p.start + k] = p.sign * pulseWavelet[k];
  }
  for (int32_t& v : s) v = shaper(v);
  for (int32_t k = 0; k < kSoundLength; ++k) {
    s[k] = introSound[k];
    s[c + 348 + k] = outroSound[k];
  }
  std::vector<int16_t> out(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const double product = std::trunc(s[i] * gain);
    if (product > 32767 || product < -32768) *overflow = true;
    out[i] = static_cast<int16_t>(static_cast<int64_t>(product));
  }
  return out;
}

TEST(ModulatePulse, SoundsMatchTheReferenceAcrossGainsAndConsecutiveTransmissions) {
  test::Random rng(kSeed);
  SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
  struct Case {
    double gain;
    int32_t repeatCount;
    std::vector<uint8_t> frame;
  };
  const Case cases[] = {
      {1.0, 0, sixByteFrame()},        {0.8, 1, randomBytes(rng, 40)},
      {1.35, 2, randomBytes(rng, 13)}, {1.9, 0, std::vector<uint8_t>(246, 0xFF)},
      {1.9, 0, randomBytes(rng, 239)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "gain " << tc.gain << ", " << tc.frame.size()
                                      << " bytes, repeatCount " << tc.repeatCount);
    TestEngine t;
    t.engine.front.txGain = tc.gain;
    t.engine.link.repeatCount = tc.repeatCount;
    ReferenceShaper shaper;  // one filter state through both transmissions, as in the engine
    const int32_t n = static_cast<int32_t>(tc.frame.size());
    for (int32_t round = 0; round < 2; ++round) {
      playFrame(t.engine, tc.frame.data(), n, 60 + round);
      ASSERT_EQ(t.host.sounds.size(), static_cast<size_t>(round + 1));
      bool overflow = false;
      const std::vector<int16_t> expected =
          referenceSound(tc.frame, tc.repeatCount, tc.gain, shaper, &overflow);
      EXPECT_FALSE(overflow);  // no gain up to 1.9 may push a sample out of 16 bits
      EXPECT_EQ(t.host.sounds[round].playValue, 60 + round);
      const std::vector<int16_t>& got = t.host.sounds[round].samples;
      ASSERT_EQ(got.size(), expected.size()) << "round " << round;
      const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
      EXPECT_TRUE(diff.first == got.end())
          << "round " << round << ": first difference at sample " << (diff.first - got.begin());
    }
  }
}

TEST(ModulatePulse, RecordedSoundsFrameTheTrain) {
  TestEngine t;
  const std::vector<uint8_t> frame = sixByteFrame();
  playFrame(t.engine, frame.data(), 6, 60);
  ASSERT_EQ(t.host.sounds.size(), 1u);
  const std::vector<int16_t>& s = t.host.sounds[0].samples;
  const int64_t c = expectedPulses(frame, 0).back().start;
  ASSERT_EQ(static_cast<int64_t>(s.size()), c + 28368);

  EXPECT_TRUE(std::equal(introSound, introSound + kSoundLength, s.begin()));
  EXPECT_TRUE(std::equal(outroSound, outroSound + kSoundLength, s.begin() + c + 348));
  EXPECT_EQ(s.back(), outroSound[kSoundLength - 1]);
  // The fresh filter's output for the silence after intro is silence; the first pulse follows.
  EXPECT_TRUE(
      std::all_of(s.begin() + kSoundLength, s.begin() + 28200, [](int16_t v) { return v == 0; }));
  EXPECT_NE(s[28200], 0);
  // The closing pulse and its decay are shaped output, not silence.
  int32_t decayPeak = 0;
  for (int64_t i = c; i < c + 348; ++i) decayPeak = std::max(decayPeak, std::abs(int32_t{s[i]}));
  EXPECT_GT(decayPeak, 1000);
}

TEST(ModulatePulse, GainTurnsShapedTwoIntoOneAndScalesIntroExtreme) {
  const std::vector<uint8_t> frame = sixByteFrame();
  // Pre-gain sound: the same transmission at gain 1.
  TestEngine plain;
  playFrame(plain.engine, frame.data(), 6, 60);
  const std::vector<int16_t>& unit = plain.host.sounds.at(0).samples;
  const int64_t outroStart = expectedPulses(frame, 0).back().start + 348;
  const auto two = std::find(unit.begin() + kSoundLength, unit.begin() + outroStart, 2);
  ASSERT_NE(two, unit.begin() + outroStart);
  const size_t at = static_cast<size_t>(two - unit.begin());

  const int16_t* lowest = std::min_element(introSound, introSound + kSoundLength);
  const size_t lowestAt = static_cast<size_t>(lowest - introSound);
  const int32_t expectedLowest = static_cast<int32_t>(std::trunc(*lowest * 1.9));

  TestEngine quiet;
  quiet.engine.front.txGain = 0.8;
  playFrame(quiet.engine, frame.data(), 6, 60);
  EXPECT_EQ(quiet.host.sounds.at(0).samples.at(at), 1);

  TestEngine loud;
  loud.engine.front.txGain = 1.9;
  playFrame(loud.engine, frame.data(), 6, 60);
  EXPECT_EQ(loud.host.sounds.at(0).samples.at(lowestAt), expectedLowest);
}

TEST(ModulatePulse, RefusesSoundsTooLongForAHostArray) {
  const std::vector<uint8_t> frame(246, 0xFF);
  // 56568 + 20001 * 165912 samples exceed 2^31 - 1; INT32_MAX copies exceed even 32 bits.
  for (int32_t repeatCount : {20000, INT32_MAX}) {
    TestEngine t;
    t.engine.link.repeatCount = repeatCount;
    playFrame(t.engine, frame.data(), 246, 60);
    EXPECT_TRUE(t.host.sounds.empty()) << repeatCount;
    EXPECT_FALSE(t.host.debugLines.empty()) << repeatCount;
  }
  PulseTx tx;
  const Sound refused = modulatePulse(tx, frame.data(), 246, INT32_MAX, 1.0);
  EXPECT_EQ(refused.samples, nullptr);
  EXPECT_EQ(refused.refusal, Sound::Refusal::kTooLong);
  EXPECT_EQ(pulseSoundLength(frame.data(), 246, INT32_MAX),
            56568u + (uint64_t{INT32_MAX} + 1) * 165912u);
}

// ---- the recorded sounds ---------------------------------------------------------------------

double rms(const int16_t* s, int32_t n) {
  double sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / n);
}

constexpr double kPi = 3.14159265358979323846;

// Share of a sound's energy in [lowHz, highHz), from a zero-padded radix-2 transform.
double bandShare(const int16_t* s, int32_t n, double lowHz, double highHz) {
  size_t size = 1;
  while (size < static_cast<size_t>(n)) size <<= 1;
  std::vector<std::complex<double>> a(size);
  for (int32_t i = 0; i < n; ++i) a[i] = s[i];
  for (size_t i = 1, j = 0; i < size; ++i) {
    size_t bit = size >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= size; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2 * kPi / static_cast<double>(len));
    for (size_t start = 0; start < size; start += len) {
      std::complex<double> w = 1;
      for (size_t k = start; k < start + len / 2; ++k, w *= step) {
        const std::complex<double> v = a[k + len / 2] * w;
        a[k + len / 2] = a[k] - v;
        a[k] += v;
      }
    }
  }
  double total = 0, band = 0;
  for (size_t k = 0; k <= size / 2; ++k) {
    const double hz = 44100.0 * static_cast<double>(k) / static_cast<double>(size);
    const double p = std::norm(a[k]);
    total += p;
    if (hz >= lowHz && hz < highHz) band += p;
  }
  return band / total;
}

TEST(RecordedSounds, IntroRisesFromSilenceAndStaysLoudToItsEnd) {
  ASSERT_EQ(kRecordedSoundLength, kSoundLength);
  EXPECT_TRUE(std::all_of(introSound, introSound + 7, [](int16_t v) { return v == 0; }));
  const int32_t fifth = kSoundLength / 5;
  const double quiet = rms(introSound + 7, fifth - 7);
  const double loud = rms(introSound + fifth, kSoundLength - fifth);
  EXPECT_GT(quiet, 5.0);  // a soft opening, not digital silence
  EXPECT_LT(quiet, 0.1 * loud);
  EXPECT_NEAR(loud, 1800.0, 200.0);
  // Full level in every tenth of a second after the first fifth, the last one included.
  for (int32_t start = fifth; start + 4410 <= kSoundLength; start += 2205) {
    EXPECT_GT(rms(introSound + start, 4410), 1000.0) << start;
  }
  EXPECT_GT(rms(introSound + kSoundLength - 1000, 1000), 1000.0);
}

TEST(RecordedSounds, OutroStartsAtFullLevelAndDiesAway) {
  const int16_t* top = std::max_element(outroSound, outroSound + kSoundLength);
  const int16_t* bottom = std::min_element(outroSound, outroSound + kSoundLength);
  EXPECT_LT(top - outroSound, 800);
  EXPECT_LT(bottom - outroSound, 800);
  EXPECT_GT(*top, 5000);
  EXPECT_TRUE(std::all_of(outroSound + kSoundLength - 8000, outroSound + kSoundLength,
                          [](int16_t v) { return std::abs(int32_t{v}) < 100; }));
  double previous = 1e9;
  for (int32_t start = 0; start + 2802 <= kSoundLength; start += 2802) {
    const double level = rms(outroSound + start, 2802);
    EXPECT_LT(level, previous) << start;
    previous = level;
  }
}

TEST(RecordedSounds, AudibleBandOnlyAndHeadroomForTheLargestGain) {
  for (const int16_t* sound : {introSound, outroSound}) {
    SCOPED_TRACE(sound == introSound ? "introSound" : "outroSound");
    // Everything above 10 kHz would land in the pulse receiver's band. The synthesis leaves only
    // rounding noise there (about 1e-8 of the energy); 1e-6 is -60 dB.
    EXPECT_LT(bandShare(sound, kSoundLength, 10000.0, 1e9), 1e-6);
    EXPECT_GT(bandShare(sound, kSoundLength, 200.0, 5000.0), 0.99);
    int32_t peak = 0;
    for (int32_t i = 0; i < kSoundLength; ++i) peak = std::max(peak, std::abs(int32_t{sound[i]}));
    EXPECT_LT(peak * 1.9, 32767.0);
  }
}

}  // namespace
}  // namespace quorvel
