// Phase-mode transmitter: sound layout, sample-exact values, waveform choice, repetition.
#include "modem/phase/phase_tx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bytes.h"
#include "engine.h"
#include "frames.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/send.h"
#include "modem/phase/phase_tables.h"
#include "test_engine.h"

namespace quorvel {
namespace {

using test::TestEngine;

std::vector<uint8_t> sevenByteFrame() {
  return test::frameOf({kContinueRequestByte}, 0x123, 0x456);
}

// The sound of a frame, built on a fresh engine; withCarrier decides whether the carrier table
// has been built (setMode with the phase bit).
std::vector<int16_t> soundOf(const std::vector<uint8_t>& frame, bool withCarrier = true,
                             int32_t repeatCount = 0) {
  auto t = std::make_unique<TestEngine>();
  // Phase mode either way; only setMode builds the carrier table.
  if (withCarrier) setMode(t->engine, kModePhase);
  t->engine.link.modeFlags = kModePhase;
  t->engine.link.repeatCount = repeatCount;
  playFrame(t->engine, frame.data(), static_cast<int32_t>(frame.size()), 77);
  EXPECT_EQ(t->host.sounds.size(), 1u);
  EXPECT_EQ(t->host.sounds[0].playValue, 77);
  return t->host.sounds[0].samples;
}

bool allZero(const std::vector<int16_t>& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (s[i] != 0) return false;
  return true;
}

// Expected output sample of symbol waveform w at offset l: trunc(value * 29000) / 3.
int16_t symbolSample(int w, int l) {
  return static_cast<int16_t>(static_cast<int32_t>(std::trunc(phaseWaveforms[w][l] * 29000.0)) / 3);
}

TEST(PhaseTx, SevenByteFrameLayout) {
  const std::vector<int16_t> s = soundOf(sevenByteFrame());
  ASSERT_EQ(s.size(), 11392u);
  EXPECT_EQ(phaseSoundLength(7, 0), 11392u);
  EXPECT_EQ(phaseSoundLength(246, 0), 133760u);
  EXPECT_TRUE(allZero(s, 0, 2048));
  EXPECT_FALSE(allZero(s, 2048, 3072));         // lead-in
  EXPECT_FALSE(allZero(s, 7296, 7296 + 514));   // tail at full level
  EXPECT_TRUE(allZero(s, 7296 + 1014, 11392));  // faded tail, then silence
  // Worked values: lead-in samples 1 and 513, and entry 1 of the first symbol (waveform 2).
  EXPECT_EQ(s[2049], 18);
  EXPECT_EQ(s[2561], 9250);
  EXPECT_EQ(s[3073], 9250);
  int16_t peak = 0;
  for (int16_t v : s) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(v)));
  EXPECT_EQ(peak, 9666);
}

TEST(PhaseTx, SymbolsFollowTheBitListWithSmoothTurns) {
  const std::vector<uint8_t> f = sevenByteFrame();
  const std::vector<int16_t> s = soundOf(f);
  // Bit list: ten preamble 1-bits, then each byte least significant bit first.
  std::vector<int> bits(10, 1);
  for (uint8_t b : f)
    for (int j = 0; j < 8; ++j) bits.push_back((b >> j) & 1);
  int prev = 0;
  for (size_t m = 0; m < bits.size(); ++m) {
    const int w = 2 * bits[m] + prev;
    for (int l = 0; l < 64; ++l)
      ASSERT_EQ(s[3072 + 64 * m + l], symbolSample(w, l)) << m << "/" << l;
    prev = bits[m];
  }
}

TEST(PhaseTx, FirstFrameBitWaveformAndTailFollowTheBits) {
  struct Case {
    uint8_t firstByte;
    int firstBitWave;  // bit 0 of the length byte after the preamble's 1
  };
  for (const Case c : {Case{0x06, 1}, Case{0x07, 3}}) {
    std::vector<uint8_t> f(c.firstByte, 0);
    f[0] = c.firstByte;
    const std::vector<int16_t> s = soundOf(f);
    for (int l = 0; l < 64; ++l) ASSERT_EQ(s[3072 + 640 + l], symbolSample(c.firstBitWave, l));
  }
  // The tail repeats the steady waveform of the last bit: plain carrier after 0, inverted after 1.
  for (const uint8_t last : {uint8_t{0x00}, uint8_t{0x80}}) {
    std::vector<uint8_t> f = {9, 1, 2, 3, 4, 5, 6, 7, last};
    const std::vector<int16_t> s = soundOf(f);
    const size_t tail = 3072 + 64 * (8 * f.size() + 10);
    const int w = last ? 3 : 0;
    for (int l = 0; l < 514; ++l) ASSERT_EQ(s[tail + l], symbolSample(w, l % 64)) << l;
  }
}

TEST(PhaseTx, RepeatCountCopiesTheWholeBlock) {
  const std::vector<uint8_t> f = sevenByteFrame();
  const std::vector<int16_t> s = soundOf(f, true, 2);
  const size_t block = 8320;
  ASSERT_EQ(s.size(), 3 * block + 3072);
  for (size_t i = 0; i < block; ++i) {
    ASSERT_EQ(s[block + i], s[i]);
    ASSERT_EQ(s[2 * block + i], s[i]);
  }
  EXPECT_TRUE(allZero(s, block, block + 2048));
  EXPECT_TRUE(allZero(s, 3 * block, s.size()));
}

TEST(PhaseTx, LeadInIsSilentUntilTheCarrierTableIsBuilt) {
  const std::vector<uint8_t> f = sevenByteFrame();
  const std::vector<int16_t> without = soundOf(f, false);
  const std::vector<int16_t> with = soundOf(f, true);
  EXPECT_TRUE(allZero(without, 0, 3072));
  for (size_t i = 3072; i < with.size(); ++i) ASSERT_EQ(without[i], with[i]);
}

TEST(PhaseTx, SoundTooLongForAHostArrayIsNotBuilt) {
  // The repeat count comes from the host's send request; 2^20 copies of a 246-byte frame would
  // need 137 billion samples, and 32-bit size arithmetic would wrap to a small buffer.
  auto t = std::make_unique<TestEngine>();
  setMode(t->engine, kModePhase);
  t->engine.link.repeatCount = 1 << 20;
  std::vector<uint8_t> f(246, 0x55);
  f[0] = 246;
  playFrame(t->engine, f.data(), 246, 60);
  EXPECT_TRUE(t->host.sounds.empty());
  ASSERT_EQ(t->host.debugLines.size(), 1u);
  EXPECT_NE(t->host.debugLines[0].second.find("too long"), std::string::npos);
  EXPECT_GT(phaseSoundLength(246, 1 << 20), uint64_t{1} << 32);
}

TEST(PhaseTx, LongestRunCountsThePreamble) {
  EXPECT_EQ(longestPhaseRun(std::vector<uint8_t>{0xFF}.data(), 1), 18);
  EXPECT_EQ(longestPhaseRun(std::vector<uint8_t>{0x00}.data(), 1), 10);
  const std::vector<uint8_t> zeros = {0x10, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(longestPhaseRun(zeros.data(), 6), 3 + 32);  // bits 5..7 of 0x10, then four zero bytes
  EXPECT_FALSE(phaseFrameReceivable(zeros.data(), 6));
  // A final run of 1-bits: 21 fit before the receiver's timeout, 22 do not.
  const std::vector<uint8_t> ends21 = {0x09, 0x55, 0xF8, 0xFF, 0xFF};  // 5 + 16 trailing ones
  const std::vector<uint8_t> ends22 = {0x09, 0x55, 0xFC, 0xFF, 0xFF};  // 6 + 16
  EXPECT_TRUE(phaseFrameReceivable(ends21.data(), 5));
  EXPECT_FALSE(phaseFrameReceivable(ends22.data(), 5));
}

}  // namespace
}  // namespace quorvel
