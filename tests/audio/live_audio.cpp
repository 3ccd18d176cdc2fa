// The parts of the sound card path that need no sound card: the lock-free ring between a callback
// thread and the engine thread, and the stream rate conversion between the device's rate and the
// engine's (block by block, sound by sound), down to a message surviving the round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <quorvel/quorvel.h>
#include <quorvel/rate_stream.h>

#include "audio_ring.h"
#include "recording_host.h"

namespace quorvel::cli {
namespace {

TEST(SpscRing, TakesWhatFitsAndGivesWhatItHolds) {
  SpscRing<int> ring(5);  // rounded up to 8
  ASSERT_EQ(ring.capacity(), 8u);
  const int in[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(ring.write(in, 10), 8u);  // full: the rest is refused, not overwritten
  EXPECT_EQ(ring.space(), 0u);
  int out[10] = {};
  EXPECT_EQ(ring.read(out, 3), 3u);
  EXPECT_EQ(ring.write(in + 8, 2), 2u);  // wraps around the end
  EXPECT_EQ(ring.read(out + 3, 10), 7u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], i);
  EXPECT_EQ(ring.available(), 0u);
  EXPECT_EQ(ring.totalRead(), 10u);
}

// A writer and a reader thread, each with blocks of random sizes, as a sound card callback and the
// engine thread: every item arrives once, in order.
TEST(SpscRing, CarriesAStreamBetweenTwoThreadsInOrder) {
  constexpr uint32_t kItems = 2'000'000;
  SpscRing<uint32_t> ring(1024);
  std::thread writer([&] {
    std::mt19937 rng(1);
    std::vector<uint32_t> block(700);
    for (uint32_t next = 0; next < kItems;) {
      const size_t n = std::min<size_t>(1 + rng() % block.size(), kItems - next);
      for (size_t i = 0; i < n; ++i) block[i] = next + static_cast<uint32_t>(i);
      size_t done = 0;
      while (done < n) {
        done += ring.write(block.data() + done, n - done);
        if (done < n) std::this_thread::yield();
      }
      next += static_cast<uint32_t>(n);
    }
  });
  std::mt19937 rng(2);
  std::vector<uint32_t> block(900);
  uint32_t expected = 0;
  size_t mismatches = 0;
  while (expected < kItems) {
    const size_t n = ring.read(block.data(), 1 + rng() % block.size());
    for (size_t i = 0; i < n; ++i) mismatches += block[i] != expected++;
    if (n == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(ring.available(), 0u);
}

std::vector<float> tone(double hz, double rate, size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
  return s;
}

double rmsOfMiddle(const std::vector<float>& s) {
  double sum = 0;
  const size_t from = s.size() / 4, to = s.size() * 3 / 4;
  for (size_t i = from; i < to; ++i) sum += double{s[i]} * s[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Capture arrives in blocks of whatever size the card's callbacks had; the result must not depend
// on where the blocks were cut.
TEST(RateStream, GivesTheSameStreamWhateverTheBlockSizes) {
  const std::vector<float> in = tone(15000, 48000, 48000);
  std::string error;
  std::vector<float> whole;
  {
    RateStream r;
    ASSERT_TRUE(r.open(48000, 44100, error)) << error;
    r.process(in.data(), in.size(), whole);
    r.finish(whole);
  }
  for (const size_t block : {1, 7, 480, 4096}) {
    SCOPED_TRACE(block);
    RateStream r;
    ASSERT_TRUE(r.open(48000, 44100, error)) << error;
    std::vector<float> pieces;
    for (size_t at = 0; at < in.size(); at += block)
      r.process(in.data() + at, std::min(block, in.size() - at), pieces);
    r.finish(pieces);
    ASSERT_EQ(pieces.size(), whole.size());
    double worst = 0;
    for (size_t i = 0; i < whole.size(); ++i)
      worst = std::max(worst, double{std::fabs(pieces[i] - whole[i])});
    EXPECT_LT(worst, 1e-5);
  }
  // One second in, one second out (the converter's delay is not added to the stream).
  EXPECT_NEAR(static_cast<double>(whole.size()), 44100.0, 2.0);
}

// The band the engine uses reaches up to 20 kHz; the conversion in both directions keeps it.
TEST(RateStream, KeepsTheTopOfTheBandBothWays) {
  std::string error;
  for (const auto& [from, to] : {std::pair{48000.0, 44100.0}, std::pair{44100.0, 48000.0}}) {
    SCOPED_TRACE(from);
    RateStream r;
    ASSERT_TRUE(r.open(from, to, error)) << error;
    const std::vector<float> in = tone(20000, from, static_cast<size_t>(from));
    std::vector<float> out;
    r.process(in.data(), in.size(), out);
    r.finish(out);
    EXPECT_NEAR(20 * std::log10(rmsOfMiddle(out) / rmsOfMiddle(in)), 0.0, 0.5);
  }
}

// Each played sound is converted as a stream of its own: after finish, the next sound comes out
// exactly as the first did, with nothing of the one before in it.
TEST(RateStream, StartsEachSoundAfresh) {
  std::string error;
  RateStream r;
  ASSERT_TRUE(r.open(44100, 48000, error)) << error;
  const std::vector<float> sound = tone(13000, 44100, 5000);
  std::vector<float> first, second;
  r.process(sound.data(), sound.size(), first);
  r.finish(first);
  r.process(sound.data(), sound.size(), second);
  r.finish(second);
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) ASSERT_FLOAT_EQ(first[i], second[i]) << i;
  EXPECT_NEAR(static_cast<double>(first.size()), 5000 * 48000.0 / 44100.0, 2.0);
}

// A message played at 48000 Hz and recorded back at 48000 Hz, through both conversions as the live
// commands make them (played sound whole, capture in 10 ms blocks), is delivered in each mode.
TEST(RateStream, AMessageSurvivesTheDeviceRateBothWays) {
  for (const int32_t mode : {kModePulse, kModePhase}) {
    SCOPED_TRACE(mode);
    sim::RecordingHost txHost, rxHost;
    EnginePtr tx = createEngine(txHost);
    EnginePtr rx = createEngine(rxHost);
    for (Engine* e : {tx.get(), rx.get()}) {
      initEngine(*e, 0);
      setMode(*e, mode);
    }
    const std::string text = "through the card";
    sendMessage(*tx, reinterpret_cast<const uint8_t*>(text.data()),
                static_cast<int32_t>(text.size()), 0, 0, 0);
    ASSERT_EQ(txHost.sounds.size(), 1u);
    std::string error;
    RateStream out, in;
    ASSERT_TRUE(out.open(44100, 48000, error)) << error;
    ASSERT_TRUE(in.open(48000, 44100, error)) << error;
    std::vector<float> played(txHost.sounds[0].samples.size() + 44100, 0.0f);
    for (size_t i = 0; i < txHost.sounds[0].samples.size(); ++i)
      played[i] = txHost.sounds[0].samples[i] / 32768.0f;
    std::vector<float> device;
    out.process(played.data(), played.size(), device);
    out.finish(device);
    std::vector<float> engine;
    for (size_t at = 0; at < device.size(); at += 480)
      in.process(device.data() + at, std::min<size_t>(480, device.size() - at), engine);
    std::vector<int16_t> pcm(engine.size());
    for (size_t i = 0; i < engine.size(); ++i)
      pcm[i] = static_cast<int16_t>(std::lround(std::clamp(engine[i], -1.0f, 1.0f) * 32767));
    feedSamples(*rx, pcm.data(), static_cast<int32_t>(pcm.size()));
    ASSERT_EQ(rxHost.delivered.size(), 1u);
    EXPECT_EQ(std::string(rxHost.delivered[0].begin(), rxHost.delivered[0].end()), text);
  }
}

}  // namespace
}  // namespace quorvel::cli
