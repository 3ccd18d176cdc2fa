// Room receivers (robust profile) of both modes: round trips of every frame length through the
// real transmitters, clock offsets both ways on long frames, two frames 0.3 s apart with a wall
// reflection, noise that must never produce a good frame, phase-mode frames outside the length
// bounds, and music with no message in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "bytes.h"
#include "frames.h"
#include "modem/phase/phase_tx.h"
#include "modem/phase/robust_phase_rx.h"
#include "modem/pulse/pulse_tx.h"
#include "modem/pulse/robust_pulse_band.h"
#include "modem/pulse/robust_pulse_rx.h"
#include "modem/pulse/robust_pulse_shape.h"

namespace quorvel {
namespace {

using test::Bytes;
using test::Samples;

enum class Mode { kPhase, kPulse };

// A frame of a length (6..246) with a random payload that phase mode can carry.
Bytes frameFor(Mode mode, test::Random& rng, int32_t length) {
  for (;;) {
    Bytes f = test::randomFrame(rng, length);
    if (mode == Mode::kPulse || phaseFrameReceivable(f.data(), length)) return f;
  }
}

Samples soundOf(Mode mode, const Bytes& frame) {
  const int32_t n = static_cast<int32_t>(frame.size());
  Sound sound;
  if (mode == Mode::kPhase) {
    PhaseTx tx;
    buildCarrierTable(tx);
    sound = modulatePhase(tx, frame.data(), n, 0);
  } else {
    PulseTx tx;
    sound = modulatePulse(tx, frame.data(), n, 0, 1.0);
  }
  return Samples(sound.samples.get(), sound.samples.get() + sound.count);
}

// A receiver under a dispatcher that resets it after each verdict, as the engine's does.
struct Verdicts {
  std::vector<Bytes> good;
  int32_t bad = 0;
};

class Receiver {
 public:
  // Phase mode takes length bytes minLen..maxLen and also (0: none).
  explicit Receiver(Mode mode, int32_t minLen = 6, int32_t maxLen = 255, int32_t also = 0)
      : mode_(mode), minLen_(minLen), maxLen_(maxLen), also_(also) {
    initRobustPhase(*phase_);
    initRobustPulse(*pulse_);
  }
  Verdicts run(const std::vector<double>& x) {
    Verdicts v;
    const auto sampleAt = [&](size_t i) {
      return i < x.size() ? static_cast<int32_t>(std::lround(std::clamp(x[i], -32768.0, 32767.0)))
                          : 0;
    };
    for (size_t i = 0; i < x.size() + 20000; ++i) {
      RxResult& r = *result_;
      if (mode_ == Mode::kPhase) {
        stepRobustPhase(*phase_, r, sampleAt(i), minLen_, maxLen_, also_);
      } else {
        stepRobustPulse(*pulse_, r, sampleAt(i));
      }
      if (r.state == kRxGoodFrame) v.good.emplace_back(r.frame, r.frame + r.length);
      if (r.state == kRxBadFrame) ++v.bad;
      if (r.state != kRxIdle && r.state != kRxInProgress) {
        clearResult(r);
        if (mode_ == Mode::kPhase) resetRobustPhase(*phase_);
      }
    }
    return v;
  }

 private:
  Mode mode_;
  int32_t minLen_, maxLen_, also_;
  std::unique_ptr<RobustPhaseRx> phase_ = std::make_unique<RobustPhaseRx>();
  std::unique_ptr<RobustPulseRx> pulse_ = std::make_unique<RobustPulseRx>();
  std::unique_ptr<RxResult> result_ = std::make_unique<RxResult>();
};

std::vector<double> withLead(const Samples& s, size_t lead = 4000) {
  std::vector<double> x(lead, 0.0);
  x.insert(x.end(), s.begin(), s.end());
  return x;
}

// The sound as heard by a receiver whose clock runs fast by ppm (stretched), linear interpolation.
std::vector<double> stretched(const std::vector<double>& x, double ppm) {
  const double step = 1.0 / (1.0 + ppm * 1e-6);
  std::vector<double> y;
  for (double t = 0; t + 1 < static_cast<double>(x.size()); t += step) {
    const size_t i = static_cast<size_t>(t);
    const double f = t - static_cast<double>(i);
    y.push_back(x[i] * (1 - f) + x[i + 1] * f);
  }
  return y;
}

class RobustRx : public ::testing::TestWithParam<Mode> {};

TEST_P(RobustRx, EveryFrameLengthRoundTrips) {
  const Mode mode = GetParam();
  test::Random rng(test::seedOr(13));
  // Several frames per sound, so that each frame starts where the last one's verdict left the
  // receiver. Pulse mode takes 240..246 too.
  for (int32_t first = 6; first <= 246; first += 16) {
    std::vector<double> x;
    std::vector<Bytes> sent;
    for (int32_t len = first; len < std::min(first + 16, 247); ++len) {
      sent.push_back(frameFor(mode, rng, len));
      const std::vector<double> s = withLead(soundOf(mode, sent.back()), 2000);
      x.insert(x.end(), s.begin(), s.end());
    }
    const Verdicts v = Receiver(mode).run(x);
    EXPECT_EQ(v.good, sent) << "lengths from " << first;
    EXPECT_EQ(v.bad, 0) << "lengths from " << first;
  }
}

TEST_P(RobustRx, FollowsClockOffsetsBothWaysOnLongFrames) {
  const Mode mode = GetParam();
  test::Random rng(test::seedOr(7));
  for (const double ppm : {-1000.0, 1000.0}) {
    const Bytes frame = frameFor(mode, rng, 230);
    const Verdicts v = Receiver(mode).run(stretched(withLead(soundOf(mode, frame)), ppm));
    ASSERT_EQ(v.good.size(), 1u) << ppm << " ppm";
    EXPECT_EQ(v.good[0], frame) << ppm << " ppm";
  }
}

TEST_P(RobustRx, TwoFramesWithAReflectionBothArriveOnce) {
  const Mode mode = GetParam();
  test::Random rng(test::seedOr(5));
  const Bytes a = frameFor(mode, rng, 28), b = frameFor(mode, rng, 28);
  std::vector<double> x = withLead(soundOf(mode, a));
  x.resize(x.size() + 13230, 0.0);  // 0.3 s apart
  const Samples sb = soundOf(mode, b);
  x.insert(x.end(), sb.begin(), sb.end());
  std::vector<double> y = x;
  constexpr size_t kDelay = 529;                                             // 12 ms
  for (size_t i = kDelay; i < y.size(); ++i) y[i] += x[i - kDelay] * 0.355;  // -9 dB
  std::normal_distribution<double> noise(0.0, 300.0);
  for (double& v : y) v += noise(rng);
  const Verdicts v = Receiver(mode).run(y);
  EXPECT_EQ(v.good, (std::vector<Bytes>{a, b}));
  EXPECT_EQ(v.bad, 0);
}

TEST_P(RobustRx, NoiseGivesNoGoodFrame) {
  test::Random rng(test::seedOr(3));
  std::normal_distribution<double> noise(0.0, 3000.0);
  std::vector<double> x(44100 * 20);
  for (double& v : x) v = noise(rng);
  EXPECT_TRUE(Receiver(GetParam()).run(x).good.empty());
}

double rmsOf(const Samples& s) {
  double e = 0;
  for (const int16_t v : s) e += static_cast<double>(v) * v;
  return std::sqrt(e / static_cast<double>(std::max<size_t>(s.size(), 1)));
}

// The sound scaled by gainDb with white noise snrDb below the scaled sound's RMS (the RMS of the
// whole sound, its recorded intro and outro included); the receiver rounds to whole samples.
std::vector<double> noisy(const Samples& s, double gainDb, double snrDb, test::Random& rng) {
  const double g = std::pow(10.0, gainDb / 20);
  std::normal_distribution<double> noise(0.0, rmsOf(s) * g * std::pow(10.0, -snrDb / 20));
  std::vector<double> x = withLead(s);
  for (double& v : x) v = v * g + noise(rng);
  return x;
}

// A far phone: the pulse is judged against the noise around it, never by its level, so a clean
// frame 55 or 60 dB down (pulses about 12 and 7 sample steps high) still arrives.
TEST(RobustPulseLevel, FaintFramesArrive) {
  test::Random rng(test::seedOr(17));
  for (const double down : {55.0, 60.0}) {
    const Bytes frame = frameFor(Mode::kPulse, rng, 28);
    const Verdicts v =
        Receiver(Mode::kPulse).run(noisy(soundOf(Mode::kPulse, frame), -down, 20, rng));
    EXPECT_EQ(v.good, std::vector<Bytes>{frame}) << down << " dB down";
  }
}

// The pulses alternate in sign; which sign comes first the sound itself says, so a channel that
// inverts the sound changes nothing.
TEST(RobustPulsePolarity, InvertedSoundArrives) {
  test::Random rng(test::seedOr(19));
  const Bytes frame = frameFor(Mode::kPulse, rng, 40);
  std::vector<double> x = noisy(soundOf(Mode::kPulse, frame), 0, 6, rng);
  for (double& v : x) v = -v;
  EXPECT_EQ(Receiver(Mode::kPulse).run(x).good, std::vector<Bytes>{frame});
}

// In white noise 6 dB above the sound the gaps are decided by the matched filter over the whole
// pulse train: the energy of 8-sample windows, which the receiver uses only to find where to look,
// delivers 0 to 2 frames of 20 there, the matched filter deciding gap by gap about 9, the
// sequence decision about 15 (tools/channel_sweep). On these seeds gap by gap took 3 of 10, the
// sequence decision 9; 7 separates them.
TEST(RobustPulseNoise, MatchedFilterHearsFramesUnderHeavyWhiteNoise) {
  test::Random rng(test::seedOr(23));
  int32_t arrived = 0;
  for (int32_t i = 0; i < 10; ++i) {
    const Bytes frame = frameFor(Mode::kPulse, rng, 28);
    const Verdicts v = Receiver(Mode::kPulse).run(noisy(soundOf(Mode::kPulse, frame), 0, -6, rng));
    arrived += v.good == std::vector<Bytes>{frame};
  }
  EXPECT_GE(arrived, 7) << "frames of 10";
}

// A sync byte 8 or 11 dB weaker than the frame after it, in white noise as strong as the sound:
// its pulses stand out of the noise by too little to pass the level test or to win each gap by
// energy, but their energy summed over the sync's five places stands out. On these seeds the sum
// finds 17 of 20 frames 8 dB down, the level test alone 9; 11 dB down one of the five places
// often falls below a background mean while the sum stands out: with every place held to one
// mean the sum found 8 of 20 there, with two thirds 15.
TEST(RobustPulseNoise, WeakSyncPulsesAreFoundTogether) {
  struct Case {
    double sync;  // the sync byte's amplitude against the frame's
    int32_t least;
  };
  for (const Case c : {Case{0.4, 13}, Case{0.28, 12}}) {
    test::Random rng(test::seedOr(29));
    int32_t arrived = 0;
    for (int32_t i = 0; i < 20; ++i) {
      const Bytes frame = frameFor(Mode::kPulse, rng, 28);
      Samples sound = soundOf(Mode::kPulse, frame);
      const double rms = rmsOf(sound);
      // The sync byte's pulses and their ring: from the first pulse at 28200 to just before the
      // first frame pulse, 600 samples later.
      for (size_t j = 28200; j < 28800; ++j)
        sound[j] = static_cast<int16_t>(std::lround(sound[j] * c.sync));
      std::normal_distribution<double> noise(0.0, rms);  // 0 dB under the whole sound
      std::vector<double> x = withLead(sound);
      for (double& v : x) v += noise(rng);
      arrived += Receiver(Mode::kPulse).run(x).good == std::vector<Bytes>{frame};
    }
    EXPECT_GE(arrived, c.least) << "frames of 20, sync at " << c.sync;
  }
}

constexpr int32_t kGaps[4] = {96, 120, 144, 168};  // samples, symbols 0..3

// A pulse-mode frame's sound, the symbols on the air (sync byte first) and where each pulse
// starts in the sound.
struct PulseTrain {
  Samples sound;
  std::vector<int32_t> symbols;
  std::vector<size_t> start;
};
PulseTrain pulseTrainOf(const Bytes& frame) {
  PulseTrain t;
  t.sound = soundOf(Mode::kPulse, frame);
  t.symbols = {3, 2, 2, 2};
  for (const uint8_t b : frame)
    for (int32_t i = 0; i < 4; ++i) t.symbols.push_back((b >> (2 * i)) & 3);
  t.start = {28200};
  for (const int32_t sym : t.symbols) t.start.push_back(t.start.back() + kGaps[sym]);
  return t;
}

// The train's sound after a lead of silence, with a click added at sample `at` of the sound: pulse
// `pulse` of the train (90 samples, its ring included) times gain.
std::vector<double> withClick(const PulseTrain& t, size_t at, size_t pulse, double gain) {
  constexpr size_t kLead = 4000;
  std::vector<double> x = withLead(t.sound, kLead);
  for (size_t i = 0; i < 90; ++i) x[kLead + at + i] += gain * t.sound[t.start[pulse] + i];
  return x;
}

// A click shaped like a pulse, stronger than the real one and of its polarity, where the
// shortest gap would put the next pulse while the real gap is the longest: a decision gap by gap
// takes the click, cannot reach the next pulses from it and loses the frame; the sequence
// decision keeps the path through the real pulse, which the pulses after it show to be the right
// one. Each click is chosen so that no path through it meets the train at the next pulse (the
// real gap after it is not the shortest).
TEST(RobustPulseSequence, AStrongerClickInAGapDoesNotLoseTheFrame) {
  test::Random rng(test::seedOr(29));
  for (int32_t trial = 0; trial < 3; ++trial) {
    const Bytes frame = frameFor(Mode::kPulse, rng, 28);
    const PulseTrain train = pulseTrainOf(frame);
    size_t k = 8 + static_cast<size_t>(trial) * 30;  // past the sync and the length byte
    while (k + 2 < train.symbols.size() && !(train.symbols[k] == 3 && train.symbols[k + 1] != 0))
      ++k;
    ASSERT_LT(k + 2, train.symbols.size());
    const std::vector<double> x = withClick(train, train.start[k] + 96, k + 1, 1.25);
    EXPECT_EQ(Receiver(Mode::kPulse).run(x).good, std::vector<Bytes>{frame})
        << "click after pulse " << k;
  }
}

// A click shaped like the next pulse, of its polarity and 3.75 times as strong, one sample off
// the place where another gap would put it: a path reaches it, and the train again after it, only
// by timing steps of half a sample. At a quarter of a pulse a step, the click's path overtook the
// right one at 3.5 times the pulse in every case here; at half a pulse it never does up to 4.
TEST(RobustPulseSequence, AClickOffTheGridDoesNotPayForItsTimingSteps) {
  test::Random rng(test::seedOr(29));
  for (int32_t trial = 0; trial < 3; ++trial) {
    const Bytes frame = frameFor(Mode::kPulse, rng, 28);
    const PulseTrain train = pulseTrainOf(frame);
    const size_t k = 8 + static_cast<size_t>(trial) * 30;  // past the sync and the length byte
    for (int32_t j = 0; j < 4; ++j) {
      if (j == train.symbols[k]) continue;
      const std::vector<double> x = withClick(train, train.start[k] + kGaps[j] + 1, k + 1, 3.75);
      EXPECT_EQ(Receiver(Mode::kPulse).run(x).good, std::vector<Bytes>{frame})
          << "click after pulse " << k << " at gap " << j;
    }
  }
}

// The pulse detector's band filter: what lies below 8 kHz (speech, music, the intro and outro,
// low-band noise) must not reach the energy that finds the pulses. Full-scale tones, the output
// power against the input's (both at the sample scale), at the odd samples the receiver uses.
TEST(RobustPulseBand, KeepsThePulseBandOnly) {
  struct Case {
    double hz;
    double lowestDb, highestDb;  // the gain must lie within
  };
  const Case cases[] = {{1000, -200, -80}, {4000, -200, -80},  {6000, -200, -78},
                        {8000, -200, -50}, {12000, -0.8, 0.8}, {16000, -0.8, 0.8},
                        {21000, -0.8, 0.8}};
  for (const Case& c : cases) {
    std::vector<int16_t> x(8192);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<int16_t>(std::lround(32000 * std::sin(2 * M_PI * c.hz * i / 44100)));
    double in = 0, out = 0;
    for (size_t t = 1001; t < x.size(); t += 2) {
      const double y = robustPulseBandAt(&x[t - (kRobustPulseBandTaps - 1)]) / 16.0;
      in += static_cast<double>(x[t]) * x[t];
      out += y * y;
    }
    const double db = 10 * std::log10(std::max(out, 1e-3) / in);
    EXPECT_GE(db, c.lowestDb) << c.hz << " Hz";
    EXPECT_LE(db, c.highestDb) << c.hz << " Hz";
  }
}

// Four outputs at once (16-bit multiply-adds where the machine has them) are the integers of
// one at a time, also at full scale where a wider product or sum would matter: random samples
// and the extremes in the signs of the taps.
TEST(RobustPulseBand, FourAtOnceGiveTheIntegersOfOneAtATime) {
  test::Random rng(test::seedOr(29));
  std::vector<int16_t> x(4096 + 38);
  for (int16_t& v : x) v = static_cast<int16_t>(rng() & 0xFFFF);
  for (int32_t j = 0; j < kRobustPulseBandTaps; ++j) {  // the worst case for outputs 0 and 1
    x[j] = kRobustPulseBand[j] < 0 ? -32768 : 32767;
    x[j + 2] = kRobustPulseBand[j] < 0 ? 32767 : -32768;
  }
  for (size_t i = 0; i + 38 <= x.size(); i += 3) {
    int64_t four[2];
    robustPulseBandFour(&x[i], four);
    for (int32_t r = 0; r < 2; ++r) {
      const int64_t one = robustPulseBandEnergy(robustPulseBandAt(&x[i + 4 * r])) +
                          robustPulseBandEnergy(robustPulseBandAt(&x[i + 4 * r + 2]));
      ASSERT_EQ(four[r], one) << "at " << i << ", pair " << r;
    }
  }
}

// The matched filter sums 64 products of its taps and 16-bit samples in 32-bit lanes, and its
// half-sample shape 88: that holds for any recording only while the taps' magnitudes sum to less
// than 2^16.
TEST(RobustPulseBand, MatchedFilterSumsFit32Bits) {
  const PulseShape shape = buildPulseShape();
  int64_t sum = 0, largest = 0;
  for (const int16_t t : shape.taps) {
    sum += std::abs(int32_t{t});
    largest = std::max<int64_t>(largest, std::abs(int32_t{t}));
  }
  EXPECT_EQ(largest, 8192);
  EXPECT_LT(sum * 32768, int64_t{1} << 31);
  const HalfPulseShape half = buildHalfPulseShape(shape);
  int64_t halfSum = 0;
  for (const int16_t t : half.taps) halfSum += std::abs(int32_t{t});
  EXPECT_LT(halfSum * 32768, int64_t{1} << 31);
}

// Synthetic music as the channel sweep's music sound makes it: every quarter second three notes
// (fundamentals 110 Hz to 1.76 kHz on the equal-tempered scale, harmonics h at 0.6 / h up to 18
// kHz) start at full level and decay as exp(-6 t) for half a second, then stop; every other beat
// a short bright noise burst. Scaled to an RMS of 3000. Partials are rotating phasors, so the
// seconds cost a few multiplications a sample each.
std::vector<double> music(test::Random& rng, double seconds) {
  constexpr double kRate = 44100;
  const size_t n = static_cast<size_t>(seconds * kRate);
  const size_t beat = static_cast<size_t>(kRate / 4);
  std::vector<double> x(n, 0.0);
  std::normal_distribution<double> burst(0.0, 0.8);
  const double decay = std::exp(-6.0 / kRate);
  for (size_t start = 0; start < n; start += beat) {
    const size_t length = std::min(2 * beat, n - start);
    for (int note = 0; note < 3; ++note) {
      const double f0 = 110.0 * std::pow(2.0, static_cast<double>(rng() % 36) / 12.0);
      for (int h = 1; h < 12 && f0 * h <= 18000; ++h) {
        const double w = 2 * M_PI * f0 * h / kRate;
        const std::complex<double> step = std::polar(decay, w);
        std::complex<double> p(0.0, 0.6 / h);  // sin(0) at the note's start
        for (size_t i = 0; i < length; ++i) {
          x[start + i] += p.imag();
          p *= step;
        }
      }
    }
    if ((start / beat) % 2 == 0) {
      const size_t hit = std::min(static_cast<size_t>(kRate * 0.05), n - start);
      for (size_t i = 0; i < hit; ++i) x[start + i] += burst(rng) * std::exp(-double(i) / 300.0);
    }
  }
  double e = 0;
  for (const double v : x) e += v * v;
  const double gain = 3000.0 / std::sqrt(e / static_cast<double>(n));
  for (double& v : x) v *= gain;
  return x;
}

// 40 s of music. Its loud partials near 2.07, 2.76 and 7.58 kHz once reached the bit windows 63
// to 73 dB down as steady tones (the block filter's stop band where the windows fold sound onto
// the carrier, and the rounded carrier's lines every 689 Hz), and a click at the end of the
// lead-in side passed for a steady lead-in: this sound gave 4 bad frames. Over seeds 1 to 10 of
// it 52 before, 5 now (held tones of a partial 9 Hz off 2067 Hz, 84 dB down in the windows).
TEST(RobustPhaseMusic, ChordsAndDrumsGiveNoFrame) {
  test::Random rng(test::seedOr(1));
  // The engine's length bounds at load.
  const Verdicts heard = Receiver(Mode::kPhase, 9, 248).run(music(rng, 40));
  EXPECT_TRUE(heard.good.empty());
  EXPECT_EQ(heard.bad, 0);
}

// A clear phase-mode frame whose length byte lies outside the bounds (a 7-byte continue request
// with the bounds at load, 9..248) ends as a bad frame, as with the exact receiver, so the
// link layer restarts its answer timeout on it; the extra length takes it.
TEST(RobustPhaseLengths, FrameOutsideTheBoundsIsBadUnlessItsLengthIsAlsoTaken) {
  test::Random rng(test::seedOr(11));
  for (const int32_t length : {7, 30}) {
    const Bytes frame = frameFor(Mode::kPhase, rng, length);
    const std::vector<double> x = withLead(soundOf(Mode::kPhase, frame));
    const Verdicts refused = Receiver(Mode::kPhase, 9, 20).run(x);
    EXPECT_TRUE(refused.good.empty()) << length;
    EXPECT_EQ(refused.bad, 1) << length;
    const Verdicts taken = Receiver(Mode::kPhase, 9, 20, length).run(x);
    EXPECT_EQ(taken.good, std::vector<Bytes>{frame}) << length;
    EXPECT_EQ(taken.bad, 0) << length;
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, RobustRx, ::testing::Values(Mode::kPhase, Mode::kPulse),
                         [](const auto& info) {
                           return std::string(info.param == Mode::kPhase ? "Phase" : "Pulse");
                         });

}  // namespace
}  // namespace quorvel
