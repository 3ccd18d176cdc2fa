// Pulse-mode receiver: its templates and width rule, frames completing on the same pulse, and
// round trips from the transmitter through feedSamples and the dispatcher at several levels, in
// noise, with repeats, overlapping, with clock offsets, past 2^31 samples and at the length
// limit. Every frame length is covered by pulse_rx_lengths_test.
#include "modem/pulse/pulse_rx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "channel.h"
#include "engine.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/frame.h"
#include "modem/pulse/pulse_tables.h"
#include "modem/pulse/pulse_tx.h"
#include "test_engine.h"
#include "round_trip.h"

namespace quorvel {
namespace {

using test::Bytes;
using test::randomFrame;
using test::Receiver;
using test::receptionPart;
using test::Samples;
using test::seedOr;
using test::Sender;
using test::TestEngine;

Samples scaled(const Samples& s, double factor) {
  Samples out(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const double x = s[i] * factor;
    out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, x)));
  }
  return out;
}

Samples concat(Samples a, const Samples& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Adds seeded white Gaussian noise of the given RMS, saturating to 16 bits.
Samples withNoise(const Samples& s, double noiseRms, test::Random& rng) {
  std::normal_distribution<double> noise(0.0, noiseRms);
  Samples out(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const double x = s[i] + noise(rng);
    out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, x)));
  }
  return out;
}

// RMS of a sound's pulse train, from its first pulse to the start of its outro sound.
double pulseTrainRms(const Samples& s) {
  const size_t first = kPulseTrainStart, last = s.size() - (kPulseSoundTail - kPulseOutroOffset);
  double sum = 0;
  for (size_t i = first; i < last; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(last - first));
}

TEST(PulseTemplates, FirstEntriesAndTheShapeOfEveryEntry) {
  auto rx = std::make_unique<PulseRx>();
  buildPulseTemplates(*rx);
  const std::vector<int32_t> expected[] = {
      {2, 9, 30, 65, 96, 96, 65, 30, 9, 2},
      {1, 5, 17, 46, 82, 100, 82, 46, 17, 5, 1},
      {2, 7, 19, 43, 74, 97, 97, 74, 43, 19, 7, 2},
  };
  for (int32_t len = 10; len <= 12; ++len) {
    EXPECT_EQ(std::vector<int32_t>(rx->pulseTemplates[len], rx->pulseTemplates[len] + len),
              expected[len - 10])
        << "L = " << len;
  }
  // Every bell is symmetric and rises to its middle, where it reaches 100 for every odd length
  // and for the even lengths from 24 on.
  for (int32_t len = 10; len <= 90; ++len) {
    const int32_t* t = rx->pulseTemplates[len];
    for (int32_t j = 0; j < len; ++j) {
      ASSERT_EQ(t[j], t[len - 1 - j]) << len << " " << j;
    }
    for (int32_t j = 1; j <= (len - 1) / 2; ++j) {
      ASSERT_LE(t[j - 1], t[j]) << len << " " << j;
    }
    ASSERT_GE(t[0], 1);
    if (len % 2 == 1 || len >= 24) {
      ASSERT_EQ(t[len / 2], 100) << len;
    }
    if (len < 90) {
      ASSERT_EQ(t[len], 0) << "no value beyond entry " << len;
    }
  }
}

TEST(PulseTemplates, WidthChoosesATemplateOneAndAHalfTimesAsWide) {
  const struct {
    int32_t width, length;
  } cases[] = {{2, 0}, {6, 0}, {7, 10}, {8, 12}, {20, 30}, {59, 88}, {60, 0}, {100, 0}};
  for (const auto& c : cases) EXPECT_EQ(pulseTemplateLength(c.width), c.length) << c.width;
}

struct Variant {
  const char* name;
  int32_t mode;
  double txGain;
  double level;          // factor applied on the way to the receiver
  double snrDb;          // white noise over the whole recording, against the pulse train's RMS
  int32_t leadingNoise;  // samples of noise alone before the sound
};

TEST(PulseRoundTrip, LevelsModesAndNoise) {
  // Reception holds down to about -3 dB (see the report of the sweep); 6 dB leaves a margin.
  const Variant variants[] = {
      {"both modes", kModePulse | kModePhase, 1.0, 1.0, INFINITY, 0},
      {"quietest transmit gain", kModePulse, 0.8, 1.0, INFINITY, 0},
      {"loudest transmit gain", kModePulse, 1.9, 1.0, INFINITY, 0},
      {"1/20 of the level", kModePulse, 1.0, 0.05, INFINITY, 0},
      {"clipped at 8 times the level", kModePulse, 1.9, 8.0, INFINITY, 0},
      {"white noise", kModePulse, 1.0, 1.0, 6.0, 0},
      {"half a second of noise first", kModePulse, 1.0, 1.0, 6.0, 22050},
      {"both modes in noise at 1/20 of the level", kModePulse | kModePhase, 1.0, 0.05, 6.0, 22050},
  };
  const int32_t lengths[] = {6, 13, 64, 150, 239};
  const uint32_t seed = seedOr(777);
  for (const Variant& v : variants) {
    SCOPED_TRACE(std::string(v.name) + ", seed " + std::to_string(seed));
    test::Random rng(seed);
    Sender tx;
    Receiver rx(v.mode, ReceiverProfile::kExact);
    for (int32_t len : lengths) {
      const Bytes frame = randomFrame(rng, len);
      const Samples sound = tx.sound(frame, v.txGain);
      Samples s = scaled(sound, v.level);
      if (v.leadingNoise > 0) s = concat(Samples(static_cast<size_t>(v.leadingNoise), 0), s);
      if (std::isfinite(v.snrDb)) {
        s = withNoise(s, pulseTrainRms(sound) * v.level / std::pow(10.0, v.snrDb / 20), rng);
      }
      rx.feed(s);
      EXPECT_EQ(rx.count(kRxGoodFrame, frame), 1) << "length " << len;
    }
  }
}

// Two phones' sample clocks differ, so the receiver sees every gap stretched or shrunk by the
// offset: at -800 ppm the pulses of a 239-byte frame (about 126000 samples of train) come 100
// samples early by its end, four times the 24 samples between neighbouring gaps. Only the
// once-per-byte timing adjustment keeps a candidate on its pulses; without it even 100 ppm loses
// the longest frame. Its probes sit up to 3 positions late and its late move is withheld once
// the late side clearly outscores the next pulse, so it follows a slower receiving clock (pulses
// arriving early) much further than a faster one (pulses arriving late): for this frame about
// -1000 ppm against +150.
TEST(PulseRoundTrip, TheByteTimingFollowsAClockOffsetThroughTheLongestFrame) {
  const uint32_t seed = seedOr(41);
  SCOPED_TRACE("seed " + std::to_string(seed));
  test::Random rng(seed);
  Sender tx;
  Receiver rx(kModePulse, ReceiverProfile::kExact);
  for (const double ppm : {-800.0, 50.0}) {
    const Bytes frame = randomFrame(rng, 239);
    const Samples sound = receptionPart(tx.sound(frame));
    sim::ChannelConfig config;
    config.ppm = ppm;
    sim::Channel channel(config);
    rx.feed(channel.run(sound.data(), sound.size()));
    EXPECT_EQ(rx.count(kRxGoodFrame, frame), 1) << ppm << " ppm";
  }
}

TEST(PulseRoundTrip, ARepeatedFrameIsPublishedTwiceAndDeliveredOnce) {
  const uint8_t payload[] = {0, 0, 'h', 'e', 'l', 'l', 'o'};  // behind application id 0
  Bytes frame(13);
  buildFrame(frame.data(), payload, 7, 321, 0, kLastFragment);
  Sender tx;
  Receiver rx(kModePulse, ReceiverProfile::kExact);
  rx.feed(tx.sound(frame, 1.0, 1));
  // Completed at the first pulse of the second copy and again at the closing pulse.
  EXPECT_EQ(rx.count(kRxGoodFrame, frame), 2);
  ASSERT_EQ(rx.host().delivered.size(), 1u);
  EXPECT_EQ(rx.host().delivered[0], Bytes(payload + 2, payload + 7));
}

// The robust receivers take the full 240-byte fragments (246-byte frames) that the exact ones drop.
TEST(PulseRoundTrip, LengthBytesAbove239AreDroppedAtTheLengthByteByTheExactReceivers) {
  test::Random rng(seedOr(5));
  Sender tx;
  Receiver rx(kModePulse, ReceiverProfile::kExact);
  Receiver robust(kModePulse, ReceiverProfile::kRobust);
  for (int32_t len = 239; len <= 246; ++len) {
    const Bytes frame = randomFrame(rng, len);
    const size_t before = rx.host().verdicts.size();
    const test::Samples sound = tx.sound(frame);
    robust.feed(sound);
    EXPECT_EQ(robust.count(kRxGoodFrame, frame), 1) << "robust, length " << len;
    rx.feed(sound);
    // A candidate on the frame's own sync byte would publish the frame's first bytes.
    int32_t fromThisFrame = 0;
    for (size_t i = before; i < rx.host().verdicts.size(); ++i) {
      const Bytes& got = rx.host().verdicts[i].frame;
      if (got.size() >= 4 && std::equal(got.begin(), got.begin() + 4, frame.begin())) {
        ++fromThisFrame;
      }
    }
    EXPECT_EQ(fromThisFrame, len == 239 ? 1 : 0) << "length " << len;
  }
}

TEST(PulseRoundTrip, AFrameWithAWrongCrcIsPublishedAsBadWithItsBytes) {
  test::Random rng(seedOr(11));
  Bytes frame = randomFrame(rng, 20);
  frame[9] ^= 0x10;
  Sender tx;
  Receiver rx(kModePulse, ReceiverProfile::kExact);
  rx.feed(tx.sound(frame));
  EXPECT_EQ(rx.count(kRxBadFrame, frame), 1);
  EXPECT_EQ(rx.goodVerdicts(), 0);
}

TEST(PulseRoundTrip, ReceptionCarriesOnAcrossTwoToThe31And32Samples) {
  test::Random rng(seedOr(3));
  for (const int64_t start : {(int64_t{1} << 31) - 40000, (int64_t{1} << 32) - 40000}) {
    SCOPED_TRACE("pulseClock from " + std::to_string(start));
    Sender tx;
    Receiver rx(kModePulse, ReceiverProfile::kExact);
    rx.engine().pulseRx.pulseClock = start;
    for (int32_t len : {6, 100}) {  // the first frame's pulses cross the mark
      const Bytes frame = randomFrame(rng, len);
      rx.feed(tx.sound(frame));
      EXPECT_EQ(rx.count(kRxGoodFrame, frame), 1) << "length " << len;
    }
  }
}

TEST(PulseRoundTrip, SamplesBeforeTheTemplatesAreBuiltDetectNothing) {
  test::Random rng(seedOr(8));
  Sender tx;
  auto t =
      test::testEngineOn(ReceiverProfile::kExact);  // pulse mode by default, setMode never called
  Engine& e = t->engine;
  const Bytes first = randomFrame(rng, 30);
  const Samples s1 = tx.sound(first);
  feedSamples(e, s1.data(), static_cast<int32_t>(s1.size()));
  EXPECT_TRUE(t->host.verdicts.empty());
  for (const PulseCandidate& c : e.pulseRx.candidates) EXPECT_EQ(c.origin, 0);

  setMode(e, kModePulse);
  const Bytes second = randomFrame(rng, 30);
  const Samples s2 = tx.sound(second);
  feedSamples(e, s2.data(), static_cast<int32_t>(s2.size()));
  EXPECT_EQ(std::count_if(t->host.verdicts.begin(), t->host.verdicts.end(),
                          [&](const test::Verdict& v) {
                            return v.state == kRxGoodFrame && v.frame == second;
                          }),
            1);
}

// Two records due at the same step, each one byte short of its frame: the byte under way
// completes on the next decision. In silence every gap scores alike and symbol 0 wins.
class SameStepCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    rx = std::make_unique<PulseRx>();
    buildPulseTemplates(*rx);
    rx->pulseClock = 5000;
    const uint8_t payload[] = {'o', 'k'};
    good.resize(8);
    buildFrame(good.data(), payload, 2, 77, 0, kLastFragment);
    bad = good;
    bad[5] ^= 0x01;
  }
  void arm(int32_t record, const Bytes& frame) {
    PulseCandidate& c = rx->candidates[record];
    c.origin = 1000;
    c.nextPulse = rx->pulseClock;
    c.templateLength = 20;
    c.bytes[0] = kPulseSyncByte;
    std::copy(frame.begin(), frame.end() - 1, c.bytes + 1);
    c.byteCount = static_cast<int32_t>(frame.size());
    c.expectedBytes = c.byteCount + 1;
    c.symbolCount = 4 * c.byteCount;
    c.partialByte = frame.back();
    rx->nextCandidateStep = rx->pulseClock;
  }
  RxResult step() {
    RxResult r;
    demodulatePulse(*rx, r, 0);
    for (const PulseCandidate& c : rx->candidates) EXPECT_EQ(c.origin, 0);
    return r;
  }
  std::unique_ptr<PulseRx> rx;
  Bytes good, bad;
};

TEST_F(SameStepCompletion, AGoodFrameIsNotReplacedByABadOneCompletingOnTheSamePulse) {
  for (const bool goodFirst : {true, false}) {
    SetUp();  // a fresh receiver for each order
    arm(0, goodFirst ? good : bad);
    arm(1, goodFirst ? bad : good);
    const RxResult r = step();
    EXPECT_EQ(r.state, kRxGoodFrame) << goodFirst;
    EXPECT_EQ(Bytes(r.frame, r.frame + r.length), good) << goodFirst;
  }
}

TEST_F(SameStepCompletion, OfTwoBadFramesTheHigherRecordStands) {
  Bytes other = bad;
  other[4] ^= 0x40;
  arm(2, bad);
  arm(9, other);
  const RxResult r = step();
  EXPECT_EQ(r.state, kRxBadFrame);
  EXPECT_EQ(Bytes(r.frame, r.frame + r.length), other);
}

// The sum of two sounds, the second starting offset samples after the first, as one microphone
// hears two phones.
Samples overlap(const Samples& first, const Samples& second, size_t offset) {
  std::vector<int32_t> sum(std::max(first.size(), offset + second.size()), 0);
  for (size_t i = 0; i < first.size(); ++i) sum[i] += first[i];
  for (size_t i = 0; i < second.size(); ++i) sum[offset + i] += second[i];
  Samples mix(sum.size());
  for (size_t i = 0; i < sum.size(); ++i) {
    mix[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, sum[i])));
  }
  return mix;
}

TEST(PulseRoundTrip, OverlappingTransmissionsYieldOnlyTheFramesSent) {
  test::Random rng(seedOr(5));
  Sender tx;
  const Bytes a = randomFrame(rng, 64), b = randomFrame(rng, 20);
  const Samples sa = tx.sound(a), sb = tx.sound(b);

  // b's intro sound plays over the second half of a's pulse train and a's outro sound over b's
  // pulses: the recorded sounds lie below the pulse band, so both frames come through.
  const size_t closingA = sa.size() - kPulseSoundTail;
  Receiver apart(kModePulse, ReceiverProfile::kExact);
  apart.feed(overlap(sa, sb, closingA + 2000 - kPulseTrainStart));
  EXPECT_EQ(apart.count(kRxGoodFrame, a), 1);
  EXPECT_EQ(apart.count(kRxGoodFrame, b), 1);
  EXPECT_EQ(apart.goodVerdicts(), 2);

  // Pulse trains interleaved (b 300 ms after a): candidates may lose either frame, but whatever
  // is published as good is one of the two.
  Receiver interleaved(kModePulse, ReceiverProfile::kExact);
  interleaved.feed(overlap(sa, sb, 13230));
  EXPECT_LE(interleaved.count(kRxGoodFrame, a), 1);
  EXPECT_LE(interleaved.count(kRxGoodFrame, b), 1);
  EXPECT_EQ(interleaved.goodVerdicts(),
            interleaved.count(kRxGoodFrame, a) + interleaved.count(kRxGoodFrame, b));
}

}  // namespace
}  // namespace quorvel
