// The robust phase-mode receiver in rooms, heard through a whole receiving engine: a loud frame
// (whose products once left 64 bits), reflections, a small room, noise far below the carrier,
// and silence, which must give no frame at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "channel.h"
#include "harness.h"
#include "link/config.h"
#include "link/send.h"
#include "recording_host.h"
#include "round_trip.h"

namespace quorvel {
namespace {

using test::Bytes;
using test::Samples;

// The sound of one message sent in phase mode by a fresh engine (a fixed calendar, so a fixed
// frame identifier).
struct PhaseMessage {
  Bytes payload;
  Samples sound;
};
PhaseMessage phaseMessage(const std::string& text, int32_t repeats = 0) {
  auto t = std::make_unique<test::TestEngine>();
  initEngine(t->engine, 0);
  setMode(t->engine, kModePhase);
  PhaseMessage m{Bytes(text.begin(), text.end()), {}};
  sendMessage(t->engine, m.payload.data(), static_cast<int32_t>(m.payload.size()), 0, repeats,
              false);
  m.sound = t->host.sounds.at(0).samples;
  return m;
}

// What a robust engine listening in phase mode delivers from samples.
std::vector<Bytes> delivered(const Samples& samples) {
  test::Receiver r(kModePhase, ReceiverProfile::kRobust);
  r.feed(samples);
  return r.host().delivered;
}

// A 5-byte message sent with three repeats, 1.83 times as loud as sent (-5 dBFS peak) under a
// little noise: the windows here are near 2^28 while the lead-in's own complex sum comes out
// small, and the receiver's products once overflowed (the sanitizer build stopped on it).
TEST(RobustPhaseRoom, LoudFrameIsHeard) {
  const PhaseMessage m = phaseMessage("abcde", 3);
  Samples air;
  uint32_t seed = 12345u + 5u;
  for (const int16_t s : m.sound) {
    seed = seed * 1103515245u + 12345u;
    const double v = s * (117.0 / 64.0) + static_cast<int32_t>(seed >> 16) % 33 - 16;
    air.push_back(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
  }
  air.resize(air.size() + 8192, 0);
  EXPECT_EQ(delivered(air), std::vector<Bytes>{m.payload});
}

// The message through a channel: 0.5 s of silence before and after, white noise 30 dB below the
// sound's RMS from the sound's start on (a quiet room's floor).
std::vector<Bytes> throughRoom(const PhaseMessage& m, sim::ChannelConfig cfg) {
  cfg.snrDb = 30;
  sim::Channel air(cfg);
  Samples played(22050, 0);
  played.insert(played.end(), m.sound.begin(), m.sound.end());
  played.resize(played.size() + 22050, 0);
  air.admitSound(m.sound.data(), m.sound.size());
  return delivered(air.run(played.data(), played.size()));
}

// One reflection beside the phones (the frame's sound once more, delay ms later, gain dB below).
// The reflection cells of the channel sweep deliver 19 or 20 of 20 each; at these seeds each
// delivers, and nothing else is delivered.
TEST(RobustPhaseRoom, HearsThroughOneReflection) {
  struct Cell {
    double ms, db;
  };
  const PhaseMessage m = phaseMessage("Hello, twenty bytes!");
  for (const Cell c : {Cell{2, -3}, Cell{5, -3}, Cell{10, -3}, Cell{14, -3}, Cell{3, -6},
                       Cell{7, -6}, Cell{10, -6}}) {
    sim::ChannelConfig cfg;
    cfg.echoes = {{static_cast<uint32_t>(std::lround(c.ms * 44.1)), c.db}};
    cfg.seed = 3;
    EXPECT_EQ(throughRoom(m, cfg), std::vector<Bytes>{m.payload})
        << c.ms << " ms " << c.db << " dB";
  }
}

// A small room (20 reflections 2 to 40 ms, direct sound 2 dB above them). The sweep delivers
// 18 to 20 of 20 trials of each decay, and the receivers before the echo canceller 1 to 5; ten
// seeds each must give at least 8 and never a wrong message. Seeds 11 and 20 of the 60 ms room
// were lost while the carrier's loops followed the late reflections and these were unknown at the
// length byte; they must be heard.
TEST(RobustPhaseRoom, HearsInASmallRoom) {
  const PhaseMessage m = phaseMessage("Hello, twenty bytes!");
  const auto heardIn = [&](double decayMs, uint64_t seed) {
    sim::ChannelConfig cfg;
    cfg.room = {decayMs, 2.0};
    cfg.seed = seed;
    const std::vector<Bytes> got = throughRoom(m, cfg);
    for (const Bytes& b : got) EXPECT_EQ(b, m.payload) << decayMs << " ms, seed " << seed;
    return !got.empty();
  };
  for (const double decayMs : {10.0, 30.0, 60.0}) {
    int heard = 0;
    for (uint64_t seed = 1; seed <= 10; ++seed) heard += heardIn(decayMs, seed);
    EXPECT_GE(heard, 8) << decayMs << " ms";
  }
  for (const uint64_t seed : {11, 20}) EXPECT_TRUE(heardIn(60.0, seed)) << "60 ms, seed " << seed;
}

// Noise below 8 kHz 40 dB louder than the sound (music, traffic, voices): the high-pass before
// the mixer leaves the carrier's band to the sound. Without it the receiver delivered none.
TEST(RobustPhaseRoom, HearsUnderLoudLowBandNoise) {
  const PhaseMessage m = phaseMessage("Hello, twenty bytes!");
  test::Random rng(test::seedOr(9));
  // White noise through a 16th-order low-pass at 7 kHz (eight identical second-order sections
  // in double precision, 86 dB down at the carrier), scaled 40 dB above the sound's RMS.
  std::vector<double> noise(m.sound.size() + 44100);
  std::normal_distribution<double> gauss(0.0, 1.0);
  double z[8][2] = {};
  const double k = std::tan(3.14159265358979 * 7000.0 / 44100.0), q = 0.7071;
  const double norm = 1.0 / (1.0 + k / q + k * k);
  const double b0 = k * k * norm, b1 = 2 * b0, a1 = 2 * (k * k - 1) * norm;
  const double a2 = (1 - k / q + k * k) * norm;
  for (double& v : noise) {
    double x = gauss(rng);
    for (auto& st : z) {
      const double y = b0 * x + st[0];
      st[0] = b1 * x - a1 * y + st[1];
      st[1] = b0 * x - a2 * y;
      x = y;
    }
    v = x;
  }
  const double level =
      sim::rms(m.sound.data(), m.sound.size()) * 100.0 / sim::rms(noise.data(), noise.size());
  // The mix is brought to a peak of 30000, as a microphone's gain control would.
  std::vector<double> mix(noise.size());
  double peak = 0;
  for (size_t i = 0; i < mix.size(); ++i) {
    const double s = i >= 22050 && i - 22050 < m.sound.size() ? m.sound[i - 22050] : 0.0;
    mix[i] = s + noise[i] * level;
    peak = std::max(peak, std::fabs(mix[i]));
  }
  Samples air;
  for (const double v : mix) air.push_back(static_cast<int16_t>(std::lround(v * 30000.0 / peak)));
  EXPECT_EQ(delivered(air), std::vector<Bytes>{m.payload});
}

// A long message in phase mode with no noise at all: every frame a phone hears is one the other
// sent, so no bad frame is heard (a sync on the end of a frame's sound once read its tail and
// the silence after it as a frame and held up the next fragment).
TEST(RobustPhaseRoom, SilenceGivesNoFrame) {
  std::vector<uint8_t> text;
  const std::string words = "The quick brown fox jumps over the lazy dog. ";
  while (text.size() < 600) text.push_back(static_cast<uint8_t>(words[text.size() % words.size()]));
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    sim::HarnessConfig cfg;
    sim::ChannelConfig ch;
    ch.seed = seed;
    sim::setSymmetricChannel(cfg, ch);
    sim::Harness h(cfg);
    h.hostA().calendarBase += static_cast<int64_t>(seed) * 3600;
    setMode(h.a(), kModePhase);
    setMode(h.b(), kModePhase);
    h.send(sim::Side::kA, text);
    h.runUntil([&] { return !h.hostB().delivered.empty(); }, 30 * kSampleRate);
    ASSERT_EQ(h.hostB().delivered, std::vector<std::vector<uint8_t>>{text}) << "seed " << seed;
    h.runUntilQuiet(10 * kSampleRate);
    for (const sim::Event& e : h.transcript()) {
      EXPECT_FALSE(e.kind == sim::EventKind::kVerdict && e.state == kRxBadFrame)
          << "seed " << seed << ": " << sim::formatEvent(e);
    }
  }
}

}  // namespace
}  // namespace quorvel
