// Phase-mode receiver: round trips through the transmitter and the real receive path for every
// frame length and several block sizes, run-length limits, a weak and noisy channel, the filter
// arithmetic, the reset, and the two mends (partial length byte, carrier that never syncs).
#include "modem/phase/phase_rx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "crc.h"
#include "engine.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/send.h"
#include "modem/phase/phase_tx.h"
#include "phase_channel.h"
#include "test_engine.h"
#include "round_trip.h"

namespace quorvel {
namespace {

using test::Bytes;
using test::Samples;
using test::TestEngine;

using test::ChannelScore;
using test::levelDb;
using test::phaseSound;
using test::Random;
using test::randomPhaseFrame;
using test::Receiver;

int bitOf(const Bytes& f, int32_t k) {
  return (f[static_cast<size_t>(k / 8)] >> (k % 8)) & 1;
}
void setBit(Bytes& f, int32_t k, int v) {
  uint8_t& b = f[static_cast<size_t>(k / 8)];
  b = static_cast<uint8_t>(v ? b | (1 << (k % 8)) : b & ~(1 << (k % 8)));
}

// Makes the CRC good by choosing bytes 4 and 5 (a CRC-16 over a fixed rest takes every value
// exactly once as two adjacent bytes run through all 65536 pairs); false when bits outside
// those bytes would have to change.
bool solveCrc(Bytes& f) {
  for (uint32_t v = 0; v < 65536; ++v) {
    f[4] = static_cast<uint8_t>(v);
    f[5] = static_cast<uint8_t>(v >> 8);
    if (frameCrcGood(f.data(), static_cast<int32_t>(f.size()))) return true;
  }
  return false;
}

std::string hex(const Bytes& f) {
  std::string s;
  char buf[4];
  for (uint8_t b : f) {
    snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

// Feeds one frame's sound to a fresh receiver; returns the verdicts acted on.
std::vector<test::Verdict> receive(const Bytes& frame, size_t block = 4096) {
  Receiver r(kModePhase, ReceiverProfile::kExact);
  r.feed(phaseSound(frame), block);
  return r.verdicts();
}

bool receivedGood(const std::vector<test::Verdict>& v, const Bytes& frame) {
  return v.size() == 1 && v[0].mode == kModePhase && v[0].state == kRxGoodFrame &&
         v[0].frame == frame;
}

TEST(PhaseRoundTrip, EveryLengthInSeveralBlockSizes) {
  // Block sizes 1, 61 and 256 split symbols, 4096 and 44100 hold many; each length is fed in one
  // of them, in turn, through one engine that hears the frames one after the other (one sample
  // per call is slow under the sanitizers, so frames above 64 bytes take 61 in its place). Even
  // lengths start with a 0-bit (a first run of exactly 10 periods, all preamble), odd ones with
  // 1-bits that share the first run with the preamble.
  const size_t blocks[] = {1, 256, 4096, 44100};
  const uint32_t seed = 4201;
  Random rng(seed);
  Receiver r(kModePhase, ReceiverProfile::kExact);
  for (int32_t len = 9; len <= 248; ++len) {
    const Bytes frame = randomPhaseFrame(rng, len);
    const size_t block = len > 64 && len % 4 == 0 ? 61 : blocks[len % 4];
    const size_t before = r.verdicts().size();
    r.feed(phaseSound(frame), block);
    ASSERT_EQ(r.verdicts().size(), before + 1)
        << "len " << len << " block " << block << " seed " << seed;
    const test::Verdict& v = r.verdicts().back();
    EXPECT_EQ(v.mode, kModePhase);
    ASSERT_EQ(v.state, kRxGoodFrame) << "len " << len << " block " << block << " " << hex(frame);
    EXPECT_EQ(v.frame, frame) << "len " << len << " block " << block;
  }
}

TEST(PhaseRoundTrip, BlockSizeDoesNotChangeTheOutcome) {
  const uint32_t seed = 77;
  Random rng(seed);
  const Bytes frame = randomPhaseFrame(rng, 40);
  for (size_t block : {1u, 7u, 256u, 4096u, 44100u}) {
    EXPECT_TRUE(receivedGood(receive(frame, block), frame))
        << "block " << block << " seed " << seed;
  }
}

// A frame of len bytes whose bits from position `start` hold a run of exactly `run` equal bits of
// value v (bit 0 of byte 0 is position 0), with a valid CRC; empty when the run would have to
// cover bytes 4 and 5, which solve the CRC.
Bytes frameWithRun(int32_t start, int32_t run, int v, int32_t len = 24) {
  Random rng(static_cast<uint32_t>(start * 100 + run * 2 + v));
  for (;;) {
    Bytes f(static_cast<size_t>(len));
    f[0] = static_cast<uint8_t>(len);
    for (size_t i = 1; i < f.size(); ++i) f[i] = rng.byte();
    const int32_t last = std::min(start + run, 8 * len);  // one past the run
    if (start < 48 && last > 32) return {};
    if (start > 0) setBit(f, start - 1, 1 - v);
    for (int32_t k = start; k < last; ++k) setBit(f, k, v);
    if (last < 8 * len) setBit(f, last, 1 - v);
    if (!solveCrc(f)) continue;
    // Solving may have cut the run or its borders (when they lie in bytes 4 and 5): check.
    bool intact =
        (start == 0 || bitOf(f, start - 1) != v) && (last == 8 * len || bitOf(f, last) != v);
    for (int32_t k = start; k < last; ++k) intact = intact && bitOf(f, k) == v;
    // Elsewhere no run may come near the limits under test.
    if (intact && longestPhaseRun(f.data(), len) <= std::max(run, 20)) return f;
  }
}

TEST(PhaseRuns, UpToThirtyTwoEqualBitsBetweenTurnsAreReceived) {
  struct Case {
    int32_t run;
    int v;
    bool received;
  };
  const Case cases[] = {
      {31, 1, true}, {32, 1, true}, {32, 0, true}, {33, 1, false}, {33, 0, false}};
  for (const Case& c : cases) {
    const Bytes f = frameWithRun(64, c.run, c.v);
    ASSERT_FALSE(f.empty());
    const auto v = receive(f);
    if (c.received) {
      EXPECT_TRUE(receivedGood(v, f)) << c.run << " x " << c.v << ": " << hex(f);
    } else {
      // The timeout (2049 samples after the last turn) closes the frame before the decision
      // that would end the run (2112 samples): a bad frame. The receiver then searches again and
      // may pick up the rest of the sound as another (bad) frame; no verdict is good.
      ASSERT_GE(v.size(), 1u) << c.run << " x " << c.v;
      for (const test::Verdict& x : v) EXPECT_EQ(x.state, kRxBadFrame) << c.run << " x " << c.v;
    }
  }
}

// The frame's last run is followed by no turn (the tail is steady); it is closed at the end
// predicted from the length byte, 700 samples past the last bit, or by the timeout 2049 samples
// after the last turn, whichever comes first. A timeout leaves the missing bits 0, so a last run
// of 1-bits is received only while the prediction comes first; a last run of 0-bits always is.
TEST(PhaseRuns, LastRunOfOnesIsLimitedByTheTimeoutZerosAreNot) {
  struct Case {
    int32_t run;
    int v;
    bool received;
  };
  const Case cases[] = {{8, 1, true},   {20, 1, true}, {21, 1, true}, {22, 1, false},
                        {28, 1, false}, {40, 0, true}, {70, 0, true}};
  const int32_t len = 24;
  for (const Case& c : cases) {
    const Bytes f = frameWithRun(8 * len - c.run, c.run, c.v, len);
    ASSERT_FALSE(f.empty()) << c.run;
    const auto v = receive(f);
    ASSERT_EQ(v.size(), 1u) << c.run << " x " << c.v;
    EXPECT_EQ(v[0].state == kRxGoodFrame && v[0].frame == f, c.received)
        << "last run " << c.run << " x " << c.v << ": " << hex(f);
  }
}

TEST(PhaseChannel, WeakNoisySoundStillDecodes) {
  // The sound at 1/20 of full level (26 dB down) with white noise 10 dB below it, and 50 ms of
  // that noise before every frame. The sweep behind this point (bench/phase_sweep) still finds
  // 100 of 100 32-byte frames at 8 dB (99 at 7 and 6 dB, 41 at 4 dB), so at 10 dB a single lost
  // frame already means a fault.
  const uint32_t seed = 2024;
  const ChannelScore s = test::runPhaseChannel(100, 32, levelDb(20), 10.0, seed);
  EXPECT_EQ(s.good, 100) << "seed " << seed;
  EXPECT_EQ(s.wrong, 0) << "seed " << seed;
}

TEST(PhaseFilter, EachTermIsTruncatedByItself) {
  // Impulse response to 10000, worked by hand from the two sections with every product divided
  // by 8191 and truncated toward zero term by term (truncating each section's sum instead gives
  // 1091, -760, -2198, 1763, ...).
  PhaseRx rx;
  const int32_t expected[8] = {1091, -761, -2199, 1764, 1016, -1260, 223, 264};
  for (int n = 0; n < 8; ++n) EXPECT_EQ(phaseBandPass(rx, n == 0 ? 10000 : 0), expected[n]) << n;
}

TEST(PhaseFilter, PassesTheCarrierWithAGainOfAboutTwoThirds) {
  PhaseRx rx;
  int32_t peak = 0;
  for (int k = 0; k < 4096; ++k) {
    const int32_t w = phaseBandPass(
        rx, static_cast<int32_t>(std::lround(9666 * std::sin(6.283185307179586 * 19 * k / 64))));
    if (k >= 2048) peak = std::max(peak, std::abs(w));
  }
  EXPECT_NEAR(peak / 9666.0, 0.66, 0.03);
}

// The dispatcher's cycle around a lone receiver: a reset before the first sample and after every
// verdict. Counts what the receiver reports.
struct ReceiverLoop {
  PhaseRx rx;
  RxResult result;
  bool pending = true;
  int frames = 0, abandoned = 0;
  int64_t busyRun = 0, longestBusyRun = 0;  // consecutive samples with a frame in progress
  void step(int32_t x) {
    if (pending) {
      clearResult(result);
      demodulatePhase(rx, result, 0, 1, 9, 248);
      pending = false;
    }
    demodulatePhase(rx, result, x, 0, 9, 248);
    busyRun = result.state == kRxInProgress ? busyRun + 1 : 0;
    longestBusyRun = std::max(longestBusyRun, busyRun);
    if (result.state == kRxGoodFrame || result.state == kRxBadFrame) ++frames;
    if (result.state == kRxAbandoned) ++abandoned;
    pending = result.state >= kRxGoodFrame;
  }
};

int16_t carrierSample(int32_t amplitude, int64_t k) {
  return static_cast<int16_t>(
      std::lround(amplitude * std::sin(6.283185307179586 * 19 * (k % 64) / 64)));
}

// A steady carrier as a microphone hears it, with white noise at noiseDbfs (none when minus
// infinity), block by block.
struct NoisyCarrier {
  NoisyCarrier(int32_t amplitude, double noiseDbfs)
      : amplitude(amplitude), air([&] {
          sim::ChannelConfig config;
          config.noiseDbfs = noiseDbfs;
          return config;
        }()) {}
  Samples next(size_t n) {
    Samples tone(n);
    for (int16_t& x : tone) x = carrierSample(amplitude, k++);
    return air.run(tone.data(), tone.size());
  }
  int32_t amplitude;
  sim::Channel air;
  int64_t k = 0;
};

TEST(PhaseSyncTimeout, SteadyCarrierIsGivenUpAgainAndAgain) {
  // Five seconds of carrier without a phase turn: detected after about 500 samples, given up
  // 2048 samples after each detection, searched for again.
  struct Case {
    int32_t amplitude;
    double noiseDbfs;
    int minAbandoned;
  };
  const int64_t n = 5 * 44100;
  const int cycles = static_cast<int>(n / (2048 + 600));
  const Case cases[] = {
      {9666, -60.0, cycles},
      {2000, -60.0, cycles},
      {300, -70.0, cycles},
      // A noiseless digital tone cancels in the comb to within rounding, with no sign change
      // left: the comb swing measured across the reset stays at its value and the receiver,
      // given up once, detects nothing more until the sound changes. Nothing stays busy.
      {3000, -INFINITY, 1},
  };
  for (const Case& c : cases) {
    ReceiverLoop loop;
    NoisyCarrier tone{c.amplitude, c.noiseDbfs};
    for (int16_t x : tone.next(static_cast<size_t>(n))) loop.step(x);
    EXPECT_EQ(loop.frames, 0) << c.amplitude << " " << c.noiseDbfs;
    EXPECT_GE(loop.abandoned, c.minAbandoned) << c.amplitude << " " << c.noiseDbfs;
    EXPECT_LE(loop.longestBusyRun, 2048) << c.amplitude << " " << c.noiseDbfs;
  }
}

TEST(PhaseSyncTimeout, GivenUpExactly2048SamplesAfterDetectionUnlessAWindowIsOpen) {
  struct Case {
    uint64_t sinceDetection;
    bool windowOpen;
    int32_t state;
  };
  const Case cases[] = {{2047, false, kRxInProgress},
                        {2048, false, kRxAbandoned},
                        {2048, true, kRxInProgress},  // the window runs to its end first
                        {5000, true, kRxInProgress}};
  for (const Case& c : cases) {
    PhaseRx rx;
    rx.phaseClock = 100000;
    rx.frame.stage = PhaseRxStage::kSync;
    rx.frame.syncEnteredAt = rx.phaseClock - c.sinceDetection;
    if (c.windowOpen) rx.frame.syncAnchor = rx.phaseClock - 10;
    RxResult result;
    result.state = kRxInProgress;
    demodulatePhase(rx, result, 0, 0, 9, 248);
    EXPECT_EQ(result.state, c.state) << c.sinceDetection << " " << c.windowOpen;
    EXPECT_EQ(rx.frame.stage,
              c.state == kRxAbandoned ? PhaseRxStage::kSearch : PhaseRxStage::kSync);
  }
}

TEST(PhaseSyncTimeout, FrameAfterAGivenUpCarrierIsReceived) {
  // A tone, then a frame. The tone is given up (or, when it stops while the receiver waits for
  // a turn, its end is taken for one and gives a bad frame); either way the frame's own lead-in
  // is found afresh. Tone lengths put the end of the tone before, at and after the timeout.
  Random rng(5);
  const Bytes f = randomPhaseFrame(rng, 30);
  const Samples sound = phaseSound(f);
  for (int64_t toneLength : {400, 1000, 2560, 2600, 3000, 5200, 9000}) {
    NoisyCarrier tone{3000, -60.0};
    Samples s = tone.next(static_cast<size_t>(toneLength));
    s.insert(s.end(), sound.begin(), sound.end());
    Receiver r(kModePhase, ReceiverProfile::kExact);
    r.feed(s, 256);
    int good = 0;
    for (const test::Verdict& v : r.verdicts()) {
      if (v.state == kRxGoodFrame) {
        EXPECT_EQ(v.frame, f) << toneLength;
        ++good;
      }
    }
    EXPECT_EQ(good, 1) << "tone of " << toneLength << " samples";
  }
}

TEST(PhaseSyncTimeout, SteadyToneNoLongerHoldsOffRetransmissions) {
  // Ack mode, three retransmissions 500 ms apart, while a steady carrier plays for a minute. Each
  // retransmission waits while the receiver reports a frame in progress; a receiver stuck on the
  // tone would defer them for ever. The engine does not hear its own sounds here.
  auto t = test::testEngineOn(ReceiverProfile::kExact);
  Engine& e = t->engine;
  initEngine(e, 0);
  setMode(e, kModePhase);
  const uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
  sendMessage(e, data, 5, 500, 3, 0);
  size_t played = 0;
  NoisyCarrier tone{3000, -60.0};
  // The tone would last a minute; once the error is out there is nothing left to send (with this
  // seed that is after 8.6 s, several retransmissions having waited out a busy receiver).
  while (tone.k < 60 * 44100 && t->host.errors.empty()) {
    while (played < t->host.sounds.size()) {
      onSoundPlayed(e);
      ++played;
    }
    const Samples block = tone.next(4096);
    feedSamples(e, block.data(), static_cast<int32_t>(block.size()));
  }
  EXPECT_EQ(t->host.sounds.size(), 4u);  // the first sending and three retransmissions
  ASSERT_EQ(t->host.errors.size(), 1u);
  EXPECT_EQ(t->host.errors[0].first, kErrorExceededRetries);
  EXPECT_EQ(t->host.errors[0].second, "Exceeded retries (3)");
  EXPECT_TRUE(t->host.verdicts.empty());
}

TEST(PhaseLengthByte, FrameCutOffBeforeItsLengthByteIsBad) {
  // Six bytes sent as they are: after the first bits of the length byte the signal stays steady,
  // so the timeout closes the frame with the length byte incomplete. Bits 0,1,0 (and 0,1,1,0)
  // leave a partial length of 2 (and 6) over zero bytes, whose CRC (0) matches: such a frame is
  // rejected. With a first bit 1 the packed byte is not zero and the CRC fails anyway.
  for (uint8_t first : {0x02, 0x06, 0x03}) {
    const Bytes sent = {first, 0, 0, 0, 0, 0};
    Receiver r(kModePhase, ReceiverProfile::kExact);
    r.feed(phaseSound(sent), 4096);
    ASSERT_EQ(r.verdicts().size(), 1u) << int{first};
    EXPECT_EQ(r.verdicts()[0].state, kRxBadFrame) << int{first};
    EXPECT_TRUE(r.host().delivered.empty());
  }
}

TEST(PhaseLengthByte, OutOfBoundLengthIsReadAsTheUpperBound) {
  // 7 bytes (below 9) are read as 248: the frame runs out and ends with a CRC mismatch. After
  // setExpectedLength the bound is at most 240, and a 246-byte frame is rejected the same way.
  Random rng(9);
  Bytes shortFrame(7);
  const uint8_t payload[1] = {kContinueRequestByte};
  buildFrame(shortFrame.data(), payload, 1, 0x123, 0x456, kLastFragment);
  EXPECT_EQ(receive(shortFrame).at(0).state, kRxBadFrame);

  const Bytes longFrame = randomPhaseFrame(rng, 246);
  Receiver r(kModePhase, ReceiverProfile::kExact);
  ASSERT_EQ(setExpectedLength(r.engine(), 1, 232), 1);
  r.feed(phaseSound(longFrame), 4096);
  ASSERT_GE(r.verdicts().size(), 1u);
  for (const test::Verdict& v : r.verdicts()) EXPECT_EQ(v.state, kRxBadFrame);
}

TEST(PhaseLengthByte, NonsenseBoundsCannotOverrunTheBuffers) {
  // setExpectedLength takes any upper bound up to 240, 0 and negative ones included (1, -100
  // gives 9 and -92). Every length byte is then out of bounds; the receiver must still end each
  // frame safely, as a bad one.
  Random rng(3);
  const Bytes f = randomPhaseFrame(rng, 20);
  Receiver r(kModePhase, ReceiverProfile::kExact);
  ASSERT_EQ(setExpectedLength(r.engine(), 1, -100), 1);
  r.feed(phaseSound(f), 4096);
  for (const test::Verdict& v : r.verdicts()) EXPECT_EQ(v.state, kRxBadFrame);
}

TEST(PhaseReset, TouchesOnlyPerFrameStateAndAdvancesTheClock) {
  Random rng(8);
  const Samples sound = phaseSound(randomPhaseFrame(rng, 20));
  PhaseRx rx;
  RxResult result;
  demodulatePhase(rx, result, 0, 1, 9, 248);
  for (size_t i = 0; i < 5000; ++i) demodulatePhase(rx, result, sound[i], 0, 9, 248);
  ASSERT_EQ(rx.frame.stage, PhaseRxStage::kData);  // in the middle of the frame's bits
  ASSERT_GT(rx.frame.rxBitCount, 0);
  const PhaseRx before = rx;
  demodulatePhase(rx, result, 12345, 1, 9, 248);

  EXPECT_EQ(rx.phaseClock, before.phaseClock + 1);
  const int32_t kept[] = {rx.highPass.in1, rx.highPass.in2, rx.highPass.out1, rx.highPass.out2,
                          rx.lowPass.in1,  rx.lowPass.in2,  rx.lowPass.out1,  rx.lowPass.out2,
                          rx.swingSpread,  rx.directSpread, rx.refDirectSum};
  const int32_t keptBefore[] = {before.highPass.in1,  before.highPass.in2, before.highPass.out1,
                                before.highPass.out2, before.lowPass.in1,  before.lowPass.in2,
                                before.lowPass.out1,  before.lowPass.out2, before.swingSpread,
                                before.directSpread,  before.refDirectSum};
  for (size_t i = 0; i < std::size(kept); ++i) EXPECT_EQ(kept[i], keptBefore[i]) << i;
  EXPECT_TRUE(
      std::equal(std::begin(rx.combDelay), std::end(rx.combDelay), std::begin(before.combDelay)));
  EXPECT_EQ(rx.lastEventTime, before.lastEventTime);
  EXPECT_EQ(rx.combPos, 0);
  EXPECT_EQ(result.state, kRxInProgress);  // the reset leaves the published record alone

  const PhaseRxFrame fresh;
  const PhaseRxFrame& f = rx.frame;
  EXPECT_EQ(f.stage, PhaseRxStage::kSearch);
  EXPECT_EQ(f.currentBit, 1);
  EXPECT_EQ(f.rxBitCount, 0);
  EXPECT_EQ(f.frameBits, 0);
  EXPECT_EQ(f.expectedEnd, 0u);
  EXPECT_EQ(f.direct.max, -32767);
  EXPECT_EQ(f.comb.min, 32767);
  EXPECT_EQ(f.syncAnchor, 0u);
  EXPECT_TRUE(std::equal(std::begin(f.rxBits), std::end(f.rxBits), std::begin(fresh.rxBits)));
}

// A receiver positioned on the first sample after a data window (offset 96 from the sync anchor),
// where the decision on that window's sums is made; the previous turn was one period earlier.
PhaseRx atDecision() {
  PhaseRx rx;
  PhaseRxFrame& f = rx.frame;
  f.stage = PhaseRxStage::kData;
  f.syncAnchor = 10000;
  rx.phaseClock = f.syncAnchor + 96;
  rx.lastEventTime = rx.phaseClock - 64;
  f.bitReference = rx.phaseClock - 64;
  f.wasInWindow = 1;
  f.syncTransitionTaken = 1;
  f.preambleRemoved = 1;
  f.hitCount = 20;
  f.refHitCount = 20;
  return rx;
}

TEST(PhaseDecision, RulesOnWindowSumsAndZeroOrExtremeSumsAreSafe) {
  struct Case {
    const char* name;
    int32_t hitCount, swingSum, refSwingSum, directSum, refDirectSum;
    int32_t swingSpread, directSpread;
    bool turn;
    int32_t swingSpreadAfter;
  };
  const int32_t kMax = INT32_MAX;
  const Case cases[] = {
      // Fewer than 6 marked samples: the swing ratio counts as 0 and never makes a turn.
      {"five hits", 5, 50000, 50000, 40000, 40000, 0, 0, false, 0},
      // Swing ratio 45 from half the marked samples of the last turn: judged on the mean swing
      // (ratio 90), it outweighs a direct ratio of 30 while both spreads are 0.
      {"partial window", 10, 4500, 10000, 3000, 10000, 0, 0, true, 166},
      // A zero reference reads as a ratio of 0: no evidence, no turn.
      {"both references 0", 20, 50000, 0, 40000, 0, 0, 0, false, 0},
      // Direct ratio 0 against a swing ratio of 100; with both spreads 0 the swing ratio decides.
      {"direct reference 0", 20, 50000, 50000, 40000, 0, 0, 0, true, 0},
      // Ratios near 4e8 and 2e8: 100 x the distance from 100 needs 64 bits; held at INT32_MAX.
      {"huge ratios", 20, 4000000, 1, 2000000, 1, 0, 0, true, kMax},
      // Disagreeing ratios weighed against saturated spreads: products near 9e17.
      {"saturated spreads", 20, 4000000, 1, -2000000, 1, kMax, kMax, true, kMax},
      {"saturated spreads, far direct", 20, 60, 100, -2000000, 1, kMax, kMax, false, kMax},
  };
  for (const Case& c : cases) {
    PhaseRx rx = atDecision();
    rx.frame.hitCount = c.hitCount;
    rx.frame.swingSum = c.swingSum;
    rx.frame.refSwingSum = c.refSwingSum;
    rx.frame.directSum = c.directSum;
    rx.refDirectSum = c.refDirectSum;
    rx.swingSpread = c.swingSpread;
    rx.directSpread = c.directSpread;
    const uint64_t now = rx.phaseClock;
    RxResult result;
    demodulatePhase(rx, result, 0, 0, 9, 248);
    EXPECT_EQ(rx.lastEventTime == now, c.turn) << c.name;
    EXPECT_EQ(rx.frame.rxBitCount, c.turn ? 1 : 0) << c.name;
    EXPECT_EQ(rx.swingSpread, c.swingSpreadAfter) << c.name;
  }
}

TEST(PhaseRobustness, ArbitraryInputNeverBreaksTheReceiver) {
  // Full-scale noise, square waves of drifting period and bursts of carrier with random phase
  // flips, through the dispatcher's cycle: every verdict must be well formed. Under the sanitizers
  // this also shows the arithmetic free of overflow on all three states' paths.
  const uint32_t seed = 99;
  Random rng(seed);
  ReceiverLoop loop;
  int64_t k = 0;
  for (int segment = 0; segment < 60; ++segment) {
    const int kind = static_cast<int>(rng() % 3);
    const int64_t len = 2000 + static_cast<int64_t>(rng() % 6000);
    const int64_t period = 2 + static_cast<int64_t>(rng() % 40);
    int sign = 1;
    for (int64_t i = 0; i < len; ++i, ++k) {
      int32_t x = 0;
      if (kind == 0) x = static_cast<int16_t>(rng());
      if (kind == 1) x = (i / period) % 2 ? 32767 : -32768;
      if (kind == 2) {
        if (i % 64 == 0 && rng() % 3 == 0) sign = -sign;
        x = sign * carrierSample(32767, k);
      }
      loop.step(x);
      if (loop.result.state == kRxGoodFrame) {
        ASSERT_GT(loop.result.length, 0) << "seed " << seed;
        ASSERT_LE(loop.result.length, 255) << "seed " << seed;
      }
      ASSERT_GE(static_cast<int32_t>(loop.rx.frame.stage), 0);
      ASSERT_LE(static_cast<int32_t>(loop.rx.frame.stage), 2);
      ASSERT_LE(loop.rx.frame.rxBitCount, kPhaseBitCells);
    }
  }
  EXPECT_GT(loop.frames, 0) << "the data state was never reached; seed " << seed;
}
}  // namespace
}  // namespace quorvel
