// The channel simulator and the two-engine harness.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "channel.h"
#include "frontend/intake.h"
#include "harness.h"
#include "link/config.h"
#include "link/send.h"
#include "modem/phase/phase_tx.h"
#include "timer.h"

namespace quorvel::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<int16_t> tone(double hz, double amplitude, size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * i / kSampleRate)));
  }
  return s;
}

std::vector<double> through(Channel& c, const std::vector<int16_t>& in, size_t block = 1000) {
  std::vector<double> out;
  for (size_t at = 0; at < in.size(); at += block) {
    c.process(in.data() + at, std::min(block, in.size() - at), out);
  }
  return out;
}

double db(double ratio) {
  return 20.0 * std::log10(ratio);
}

TEST(Channel, NoiseLevelFollowsTheSnrOfTheSoundAfterGain) {
  struct Case {
    NoiseColour colour;
    double snrDb, gainDb;
  };
  const Case cases[] = {{NoiseColour::kWhite, 10, 0},
                        {NoiseColour::kWhite, 30, -20},
                        {NoiseColour::kPink, 0, -6},
                        {NoiseColour::kPink, 20, 0}};
  const std::vector<int16_t> sound = tone(13092.1875, 8000, 4 * kSampleRate);
  for (const Case& c : cases) {
    ChannelConfig cfg;
    cfg.snrDb = c.snrDb;
    cfg.gainDb = c.gainDb;
    cfg.colour = c.colour;
    cfg.seed = 42;
    Channel ch(cfg);
    ASSERT_TRUE(ch.admitSound(sound.data(), sound.size()));
    std::vector<int16_t> in = sound;
    in.resize(2 * sound.size(), 0);  // as long a silence after the sound
    const std::vector<double> out = through(ch, in);
    ASSERT_EQ(out.size(), in.size());

    const double g = dbToAmplitude(c.gainDb);
    std::vector<double> noiseDuringSound(sound.size());
    for (size_t i = 0; i < sound.size(); ++i) noiseDuringSound[i] = out[i] - g * sound[i];
    const double signal = g * rms(sound.data(), sound.size());
    const double during = rms(noiseDuringSound.data(), noiseDuringSound.size());
    const double after = rms(out.data() + sound.size(), sound.size());
    // Four seconds of white noise estimate its RMS to about 0.02 dB (one standard deviation).
    // Pink noise carries most of its power in slow swings (its slowest section has a time
    // constant of 880 samples), so the same stretch scatters by about 0.15 dB.
    SCOPED_TRACE(testing::Message() << "snr " << c.snrDb << " gain " << c.gainDb << " seed 42");
    const double tolerance = c.colour == NoiseColour::kWhite ? 0.1 : 0.5;
    EXPECT_NEAR(db(signal / during), c.snrDb, tolerance);
    EXPECT_NEAR(db(signal / after), c.snrDb, tolerance);

    // Colour: neighbouring samples of white noise are uncorrelated, of pink noise strongly so.
    double r1 = 0, r0 = 0;
    for (size_t i = sound.size() + 1; i < out.size(); ++i) {
      r1 += out[i] * out[i - 1];
      r0 += out[i] * out[i];
    }
    if (c.colour == NoiseColour::kWhite)
      EXPECT_NEAR(r1 / r0, 0.0, 0.02);
    else
      EXPECT_GT(r1 / r0, 0.5);
  }
}

TEST(Channel, AbsoluteNoiseLevelAndNoNoiseByDefault) {
  ChannelConfig cfg;
  cfg.noiseDbfs = -40;
  Channel noisy(cfg);
  const std::vector<double> out = through(noisy, std::vector<int16_t>(kSampleRate, 0));
  EXPECT_NEAR(db(rms(out.data(), out.size()) / 32767.0), -40.0, 0.2);

  Channel clean;
  const std::vector<int16_t> sound = tone(1000, 5000, 4410);
  clean.admitSound(sound.data(), sound.size());
  EXPECT_EQ(clean.run(sound.data(), sound.size()), sound);
}

// Measures the mean period of a tone from its first and last upward zero crossings (linearly
// interpolated between samples).
double meanPeriod(const std::vector<double>& s, size_t from) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = from + 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double t = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  return (last - first) / (crossings - 1);
}

TEST(Channel, ClockOffsetStretchesTheToneAndKeepsItClean) {
  const double hz = 13092.1875;  // the phase-mode carrier: 19 cycles in 64 samples
  const double amplitude = 10000;
  const std::vector<int16_t> in = tone(hz, amplitude, kSampleRate);
  for (double ppm : {-1000.0, -40.0, 250.0, 3000.0}) {
    SCOPED_TRACE(testing::Message() << "ppm " << ppm);
    ChannelConfig cfg;
    cfg.ppm = ppm;
    Channel ch(cfg);
    const std::vector<double> out = through(ch, in, 777);
    const double stretch = 1.0 + ppm * 1e-6;
    // All but the interpolator's look-ahead has come out.
    EXPECT_NEAR(static_cast<double>(out.size()), in.size() * stretch, Channel::kSincHalfWidth + 1);
    const double period = kSampleRate / hz;
    // Zero crossings found by linear interpolation lean by about 2e-6 at this frequency.
    EXPECT_NEAR(meanPeriod(out, 100) / period, stretch, 5e-6);

    // Against the ideal stretched tone, away from the start where the window reaches before the
    // first sample: what remains is the input's rounding to integers, carried through the kernel.
    // A stretch wrong by 1 ppm would be off by hundreds here after one second.
    double worst = 0;
    for (size_t n = 100; n < out.size(); ++n) {
      const double t = n / stretch;
      worst =
          std::max(worst, std::fabs(out[n] - amplitude * std::sin(2 * kPi * hz * t / kSampleRate)));
    }
    EXPECT_LT(worst, 1.0) << "of an amplitude of " << amplitude;
  }
}

TEST(Channel, ClockOffsetIsFaithfulUpTo20kHz) {
  ChannelConfig cfg;
  cfg.ppm = 120;
  for (double hz : {11000.0, 17500.0, 20000.0}) {
    Channel ch(cfg);
    const std::vector<int16_t> in = tone(hz, 10000, 20000);
    const std::vector<double> out = through(ch, in);
    const double gain =
        rms(out.data() + 200, out.size() - 400) / rms(in.data() + 200, in.size() - 400);
    EXPECT_NEAR(db(gain), 0.0, 0.05) << hz << " Hz";
  }
}

TEST(Channel, GainEchoDelayAndClipping) {
  ChannelConfig cfg;
  cfg.gainDb = -6.0206;  // one half
  cfg.delaySamples = 10;
  cfg.echoes = {{100, -20}, {250, -6.0206}};
  cfg.clipLevel = 3000;
  Channel ch(cfg);
  std::vector<int16_t> in(400, 0);
  in[0] = 10000;
  in[5] = -2000;
  const std::vector<int16_t> out = ch.run(in.data(), in.size());
  ASSERT_EQ(out.size(), in.size() + 10);
  std::vector<int16_t> expected(out.size(), 0);
  expected[10] = 3000;  // 5000, clipped
  expected[15] = -1000;
  expected[110] = 500;  // 5000 at -20 dB
  expected[115] = -100;
  expected[260] = 2500;
  expected[265] = -500;
  EXPECT_EQ(out, expected);
}

// The room's impulse response: the direct sound untouched, 20 reflections between 2 and 40 ms
// whose energy lies DRR dB below the direct sound's, fading with the decay, drawn from the seed.
TEST(Channel, RoomImpulseResponse) {
  struct Case {
    double decayMs, drrDb;
  };
  for (const Case c : {Case{10, 2}, Case{30, 2}, Case{60, -3}}) {
    ChannelConfig cfg;
    cfg.room = {c.decayMs, c.drrDb};
    cfg.seed = 7;
    Channel ch(cfg);
    std::vector<int16_t> impulse(2000, 0);
    impulse[0] = 1;
    std::vector<double> h;
    ch.process(impulse.data(), impulse.size(), h);
    ASSERT_EQ(h.size(), impulse.size());
    EXPECT_EQ(h[0], 1.0);
    size_t taps = 0;
    double reflected = 0, early = 0, late = 0;  // energy, and its share before and after 21 ms
    for (size_t i = 1; i < h.size(); ++i) {
      if (h[i] == 0.0) continue;
      ++taps;
      EXPECT_GE(i, 88u) << "reflection before 2 ms";
      EXPECT_LE(i, 1764u) << "reflection after 40 ms";
      EXPECT_GT(h[i], 0.0);
      reflected += h[i] * h[i];
      if (i < 926) {
        early += h[i] * h[i];
      } else {
        late += h[i] * h[i];
      }
    }
    EXPECT_EQ(taps, static_cast<size_t>(kRoomReflections)) << c.decayMs;
    EXPECT_NEAR(10 * std::log10(1.0 / reflected), c.drrDb, 1e-9) << c.decayMs;
    // Twenty delays drawn evenly over 38 ms: early and late halves hold about ten each, so the
    // energy ratio follows exp(2 * 19 ms / decay) within the scatter of the draws.
    EXPECT_GT(early, late) << c.decayMs;
    if (c.decayMs == 10) {
      EXPECT_GT(early, 5 * late);
    }
    EXPECT_EQ(ch.reflections().size(), static_cast<size_t>(kRoomReflections));
  }
  const auto delays = [](uint64_t seed) {
    std::vector<uint32_t> d;
    for (const EchoTap& t : roomReflections({30, 2}, seed)) d.push_back(t.delaySamples);
    return d;
  };
  EXPECT_EQ(delays(3), delays(3));
  EXPECT_NE(delays(3), delays(4));
  EXPECT_TRUE(roomReflections({0, 2}, 3).empty());
}

TEST(Channel, DropsTheListedSoundsAndIsDeterministicBySeed) {
  ChannelConfig cfg;
  cfg.dropSounds = {2, 4};
  Channel listed(cfg);
  const int16_t s[1] = {1};
  std::vector<bool> admitted;
  for (int i = 0; i < 5; ++i) admitted.push_back(listed.admitSound(s, 1));
  EXPECT_EQ(admitted, (std::vector<bool>{true, false, true, false, true}));

  ChannelConfig random;
  random.dropProbability = 0.5;
  random.noiseDbfs = -30;
  random.colour = NoiseColour::kPink;
  random.ppm = 77;
  const std::vector<int16_t> in = tone(15000, 3000, 5000);
  auto runWith = [&](uint64_t seed) {
    random.seed = seed;
    Channel ch(random);
    std::string drops;
    for (int i = 0; i < 32; ++i) drops += ch.admitSound(s, 1) ? '.' : 'x';
    return std::make_pair(drops, ch.run(in.data(), in.size()));
  };
  const auto first = runWith(7), again = runWith(7), other = runWith(8);
  EXPECT_EQ(first, again);
  EXPECT_NE(first.first, other.first);
  EXPECT_NE(first.second, other.second);
  EXPECT_NE(first.first.find('x'), std::string::npos);
  EXPECT_NE(first.first.find('.'), std::string::npos);
}

// --- harness ----------------------------------------------------------------------------------

HarnessConfig phaseConfig() {
  HarnessConfig cfg;
  cfg.captureAir = true;
  return cfg;
}

void usePhaseMode(Harness& h) {
  setMode(h.a(), 2);
  setMode(h.b(), 2);
}

TEST(Harness, CarriesEachSoundIntoThePeersMicrophoneUnlessDropped) {
  for (bool drop : {false, true}) {
    HarnessConfig cfg = phaseConfig();
    cfg.blockSize = 1000;
    cfg.selfEchoDb = -6.0206;
    if (drop) cfg.aToB.dropSounds = {1};
    Harness h(cfg);
    usePhaseMode(h);
    h.send(Side::kA, "hi");
    h.runFor(20000);
    const AirCapture& air = h.capture();
    const std::vector<int16_t>& played = air.played[0];
    const uint32_t length = phaseSoundLength(10, 0);  // "hi" behind the 2-byte prefix, in a frame
    ASSERT_EQ(played.size(), 20000u);
    for (size_t i = 0; i < played.size(); ++i) {
      const int16_t heard = drop ? 0 : played[i];
      ASSERT_EQ(air.microphone[1][i], heard) << i;
      ASSERT_EQ(air.microphone[0][i], std::lround(played[i] * dbToAmplitude(cfg.selfEchoDb)))
          << i;  // own echo
    }
    EXPECT_GT(rms(played.data(), length), 1000.0);
    const std::vector<Event> started = h.events(EventKind::kSoundStarted, Side::kA);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].time, 0u);
    EXPECT_EQ(started[0].mode, 2);
    EXPECT_EQ(started[0].samples, length);
    EXPECT_EQ(started[0].data.size(), 10u);
    const std::vector<Event> ended = h.events(EventKind::kSoundEnded, Side::kA);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].time, length);
    EXPECT_EQ(h.events(EventKind::kSoundDropped, Side::kA).size(), drop ? 1u : 0u);
  }
}

TEST(Harness, ReportsTheEndOfPlayingSoAckModeRetransmitsOnTime) {
  HarnessConfig cfg;
  cfg.aToB.dropProbability = 1.0;  // B never hears A
  Harness h(cfg);
  usePhaseMode(h);
  h.send(Side::kA, "ping", 500, 1);
  ASSERT_TRUE(h.runUntil([&] { return !h.hostA().errors.empty(); }, 10 * kSampleRate));
  EXPECT_EQ(h.hostA().errors[0], std::make_pair(1, std::string("Exceeded retries (1)")));

  const std::vector<Event> started = h.events(EventKind::kSoundStarted, Side::kA);
  const std::vector<Event> ended = h.events(EventKind::kSoundEnded, Side::kA);
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_FALSE(started[0].retransmission);
  EXPECT_TRUE(started[1].retransmission);
  EXPECT_EQ(started[0].data, started[1].data);
  // onSoundPlayed comes at the end of the block in which the sound ended; 500 ms of the timer rule
  // is 44100 samples; the timer fires in the first block that starts past its deadline, and the
  // retransmission starts playing with the block after that.
  const uint64_t block = cfg.blockSize;
  const uint64_t armedAt = (ended[0].time / block + 1) * block;
  EXPECT_GE(started[1].time, armedAt + msToSamples(500));
  EXPECT_LE(started[1].time, armedAt + msToSamples(500) + 2 * block);
  const Event error = h.events(EventKind::kError, Side::kA).at(0);
  EXPECT_GE(error.time, ended[1].time + msToSamples(500));
  EXPECT_LE(error.time, ended[1].time + msToSamples(500) + 2 * block);

  const std::string text = h.transcriptText();
  EXPECT_NE(text.find("(retransmission)"), std::string::npos) << text;
  EXPECT_NE(text.find("error 1 \"Exceeded retries (1)\""), std::string::npos) << text;
}

class HarnessProfiles : public ::testing::TestWithParam<ReceiverProfile> {};

TEST_P(HarnessProfiles, PhaseModeMessageReachesThePeer) {
  HarnessConfig cfg;
  cfg.receivers = GetParam();
  Harness h(cfg);
  usePhaseMode(h);
  h.send(Side::kA, "hello");
  ASSERT_TRUE(h.runUntil([&] { return !h.hostB().delivered.empty(); }, 2 * kSampleRate))
      << h.transcriptText();
  EXPECT_EQ(h.hostB().delivered[0], (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(h.hostB().errors.empty());
  EXPECT_NE(h.transcriptText().find("B delivers 5 B \"hello\""), std::string::npos);

  h.send(Side::kB, "hi there");
  ASSERT_TRUE(h.runUntil([&] { return !h.hostA().delivered.empty(); }, 2 * kSampleRate))
      << h.transcriptText();
  EXPECT_EQ(h.hostA().delivered[0], (std::vector<uint8_t>{'h', 'i', ' ', 't', 'h', 'e', 'r', 'e'}));
}

INSTANTIATE_TEST_SUITE_P(BothProfiles, HarnessProfiles,
                         ::testing::Values(ReceiverProfile::kExact, ReceiverProfile::kRobust),
                         [](const auto& info) {
                           return info.param == ReceiverProfile::kExact ? "Exact" : "Robust";
                         });

}  // namespace
}  // namespace quorvel::sim
