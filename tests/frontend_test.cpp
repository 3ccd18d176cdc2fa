// Receive front end: the timer rule, the time budget, a backlog beyond the ring, the dispatcher's
// reset cycle, the frame filter, the bad-frame answer timeout, phase mode switched off during a
// frame, the level tracker, and counters past 32 bits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bytes.h"
#include "engine.h"
#include "frames.h"
#include "frontend/dispatch.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/send.h"
#include "modem/phase/phase_tx.h"
#include "round_trip.h"
#include "test_engine.h"

namespace quorvel {
namespace {

using test::TestEngine;

int g_fired = 0;
void countingRoutine(Engine&) {
  ++g_fired;
}
void rearmingRoutine(Engine& e) {
  ++g_fired;
  armTimer(e, rearmingRoutine, 0);
}

void feedSilence(Engine& e, int32_t count) {
  std::vector<int16_t> zeros(static_cast<size_t>(count), 0);
  feedSamples(e, zeros.data(), count);
}

class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fired = 0;
    t = test::testEngineOn(ReceiverProfile::kExact);
  }
  Engine& e() { return t->engine; }
  std::unique_ptr<TestEngine> t;
};

TEST_F(FrontendTest, TimerRuleConvertsMillisecondsWithoutOverflow) {
  EXPECT_EQ(msToSamples(5000), 441000u);
  EXPECT_EQ(msToSamples(60000), 5292000u);
  EXPECT_EQ(msToSamples(0), 0u);
  EXPECT_EQ(msToSamples(UINT32_MAX), uint64_t{UINT32_MAX} * 88200 / 1000);
}

TEST_F(FrontendTest, TimerFiresOnlyInACallThatStartsPastItsDeadline) {
  feedSilence(e(), 100);
  armTimer(e(), countingRoutine, 50);  // deadline 150
  feedSilence(e(), 50);                // starts at 100
  EXPECT_EQ(g_fired, 0);
  feedSilence(e(), 10);  // starts at 150 = deadline: not yet
  EXPECT_EQ(g_fired, 0);
  feedSilence(e(), 10);  // starts at 160 > deadline
  EXPECT_EQ(g_fired, 1);
  EXPECT_EQ(e().timer.routine, nullptr);
  EXPECT_EQ(e().timer.deadline, kNoTimer);
  feedSilence(e(), 10);
  EXPECT_EQ(g_fired, 1);
}

TEST_F(FrontendTest, ZeroDelayFiresAfterOneMoreSampleAndReArmedRoutinesRunInLaterCalls) {
  armTimerMs(e(), rearmingRoutine, 0);  // deadline = sampleClock = 0
  feedSilence(e(), 0);
  EXPECT_EQ(g_fired, 0);
  feedSilence(e(), 1);
  EXPECT_EQ(g_fired, 0);  // the test uses sampleClock before the block
  feedSilence(e(), 1);
  EXPECT_EQ(g_fired, 1);  // fired once, re-armed for a later call
  EXPECT_EQ(e().timer.routine, &rearmingRoutine);
  feedSilence(e(), 1);
  EXPECT_EQ(g_fired, 2);
}

TEST_F(FrontendTest, BudgetEqualDoesNotStopOneMillisecondMoreDoes) {
  struct StepHost : test::RecordingHost {
    std::vector<uint32_t> readings;
    size_t next = 0;
    uint32_t timeOfDayMs() override {
      return next < readings.size() ? readings[next++] : readings.back();
    }
  };
  for (const uint32_t late : {25u, 26u}) {
    auto h = std::make_unique<StepHost>();
    h->readings = {1000, 1000, 1000 + late};  // entry, after sample 1, after sample 129
    auto eng = std::make_unique<Engine>(*h);
    std::vector<int16_t> block(4410, 0);
    feedSamples(*eng, block.data(), 4410);
    EXPECT_EQ(eng->front.readIndex, late == 25 ? 4410u : 129u) << late;
  }
}

TEST_F(FrontendTest, CountZeroProcessesTheBacklogAndNegativeCountOrNoSamplesRecordNothing) {
  t->host.clockStepMs = 10;  // each reading 10 ms on: past any budget here (1000 samples: 5 ms)
  feedSilence(e(), 1000);
  EXPECT_EQ(e().front.readIndex, 1u);
  feedSilence(e(), 0);  // budget 0: one sample at least, stop at the first checkpoint
  EXPECT_EQ(e().front.readIndex, 2u);
  int16_t dummy = 0;
  feedSamples(e(), &dummy, -5);
  feedSamples(e(), nullptr, 100);
  EXPECT_EQ(e().front.sampleClock, 1000u);
  t->host.clockStepMs = 0;
  feedSilence(e(), 0);
  EXPECT_EQ(e().front.readIndex, 1000u);
}

TEST_F(FrontendTest, BacklogBeyondTheRingResumesAtTheOldestSampleStillHeld) {
  // Each call processes one sample only (every clock reading is far past the budget). Pulse mode,
  // so that the level tracker sums the absolute value of every processed sample.
  t->host.clockStepMs = 1000000;
  setMode(e(), kModePulse);
  auto valueOf = [](uint64_t n) { return static_cast<int16_t>(n % 20000 + 1); };
  std::vector<int16_t> block(1000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = valueOf(i);
  feedSamples(e(), block.data(), 1000);
  EXPECT_EQ(e().front.readIndex, 1u);
  block.resize(kSampleRingSize);
  for (size_t i = 0; i < block.size(); ++i) block[i] = valueOf(1000 + i);
  feedSamples(e(), block.data(), static_cast<int32_t>(block.size()));
  // Samples 1 to 999 were overwritten before they were processed; sample 1000 is next, not
  // whatever newer sample sits at position 1 of the ring.
  EXPECT_EQ(e().front.readIndex, 1001u);
  EXPECT_EQ(e().front.levelSum, valueOf(0) + valueOf(1000));
  ASSERT_EQ(t->host.debugLines.size(), 2u);  // "recording!!!", then the lost stretch
  EXPECT_NE(t->host.debugLines[1].second.find("999 unprocessed samples lost"), std::string::npos);
}

TEST_F(FrontendTest, CountersContinuePastThirtyTwoBits) {
  // A device that has listened for 27 hours: sampleClock and readIndex near 2^32.
  const uint64_t start = (uint64_t{1} << 32) - 1000;
  e().front.sampleClock = e().front.readIndex = start;
  armTimer(e(), countingRoutine, 3000);  // deadline past the 32-bit wrap
  feedSilence(e(), 2000);
  EXPECT_EQ(g_fired, 0) << "the timer must not fire at the wrap";
  EXPECT_EQ(e().front.readIndex, start + 2000);
  feedSilence(e(), 2000);
  EXPECT_EQ(g_fired, 0);
  feedSilence(e(), 1);
  EXPECT_EQ(g_fired, 1);
  EXPECT_EQ(e().front.readIndex, e().front.sampleClock);
}

// A good frame placed in a receiver's record is taken at the next sample, as if just decoded.
void publish(RxResult& r, int32_t state, const std::vector<uint8_t>& frame) {
  r.state = state;
  memcpy(r.frame, frame.data(), frame.size());
  r.length = static_cast<int32_t>(frame.size());
}

TEST_F(FrontendTest, FirstSampleTracesAndResetsThenVerdictsRunTheResetCycle) {
  setMode(e(), kModePhase);
  processSample(e(), 0);
  ASSERT_EQ(t->host.debugLines.size(), 1u);
  EXPECT_EQ(t->host.debugLines[0], (std::pair<int32_t, std::string>{1, "recording!!!"}));
  EXPECT_EQ(e().front.rxResetPending, 0);
  EXPECT_EQ(e().phaseRx.phaseClock, 2u);  // the reset call and the sample

  e().front.phaseResult.state = kRxInProgress;
  processSample(e(), 0);
  EXPECT_EQ(e().front.rxBusy, 1);
  publish(e().front.phaseResult, kRxBadFrame, test::frameOf(test::bytesOf("x"), 1, 2));
  processSample(e(), 0);
  EXPECT_EQ(e().front.rxResetPending, 1);
  EXPECT_EQ(e().front.rxBusy, 1);  // cleared by the reset at the next sample
  processSample(e(), 0);
  EXPECT_EQ(e().front.rxBusy, 0);
  EXPECT_EQ(e().front.phaseResult.state, kRxIdle);
  EXPECT_EQ(t->host.debugLines.size(), 1u);
}

TEST_F(FrontendTest, RepeatsAndOwnEchoAreDroppedOthersReachTheLinkLayer) {
  initEngine(e(), 0);
  setMode(e(), kModePhase | kModePulse);
  processSample(e(), 0);
  const std::vector<uint8_t> opening =
      test::frameOf(test::bytesOf(std::string("\0\0hello", 7)), 100, 0);  // appId 0 prefix
  std::vector<uint8_t> msg(opening);
  publish(e().front.phaseResult, kRxGoodFrame, msg);
  processSample(e(), 0);
  ASSERT_EQ(t->host.delivered.size(), 1u);
  // The same frame from the other receiver is a repeat of the last good frame.
  processSample(e(), 0);
  publish(e().front.pulseResult, kRxGoodFrame, msg);
  processSample(e(), 0);
  processSample(e(), 0);
  EXPECT_EQ(t->host.delivered.size(), 1u);
  // The engine's own last frame heard back is dropped too.
  resetConversation(e());
  const uint8_t reply[2] = {'o', 'k'};
  sendMessage(e(), reply, 2, 0, 0, 0);
  std::vector<uint8_t> own(e().link.lastSentFrame,
                           e().link.lastSentFrame + e().link.lastSentLength);
  const int32_t idsBefore = e().link.currentId;
  publish(e().front.pulseResult, kRxGoodFrame, own);
  processSample(e(), 0);
  processSample(e(), 0);
  EXPECT_EQ(e().link.currentId, idsBefore);
  // It leaves the last good frame of the peer as it was.
  EXPECT_EQ(0, memcmp(e().front.lastReceivedFrame, opening.data(), opening.size()));
  ASSERT_EQ(t->host.verdicts.size(), 3u);
  EXPECT_EQ(t->host.verdicts[0].mode, kModePhase);
  EXPECT_EQ(t->host.verdicts[1].mode, kModePulse);
}

// A frame equal to the last good one: a further copy of the same repeat-mode sound, or the same
// frame again while this engine has sent nothing since, is dropped; the peer's retransmission
// after this engine's answer (it missed the answer) reaches the link layer, which answers it. The
// same opening frame long after, once its conversation is over, is a new message.
TEST_F(FrontendTest, RepeatFilterLetsTheRetransmissionOfAFrameAlreadyAnsweredThrough) {
  const std::vector<uint8_t> opening =
      test::frameOf(test::bytesOf(std::string("\0\0hello", 7)), 100, 0);
  const uint64_t spacing = phaseSoundLength(static_cast<int32_t>(opening.size()), 1) -
                           phaseSoundLength(static_cast<int32_t>(opening.size()), 0);
  const uint64_t halfMinute = 30 * kSampleRate;
  struct Case {
    const char* what;
    bool answered;     // this engine answered the first copy
    uint64_t gap;      // samples between the two copies heard
    size_t resends;    // answers played again
    bool reset;        // the conversation was reset in between
    size_t delivered;  // messages delivered in all
  };
  for (const Case c :
       {Case{"next copy of a repeat-mode sound", true, spacing, 0, false, 1},
        Case{"same frame from the other receiver", true, 3, 0, false, 1},
        Case{"retransmission, nothing sent since", false, spacing + 50000, 0, false, 1},
        Case{"retransmission after the answer", true, spacing + 50000, 1, false, 1},
        Case{"retransmission into a conversation reset since", false, spacing + 50000, 0, true, 1},
        Case{"same opening half a minute later, still its conversation", false, halfMinute, 0,
             false, 1},
        Case{"same opening half a minute later, a new conversation", false, halfMinute, 0, true,
             2}}) {
    t = std::make_unique<TestEngine>();
    initEngine(e(), 0);
    setMode(e(), kModePhase);
    e().air.originalTiming = true;  // the answer goes out at once: no clock runs here
    processSample(e(), 0);
    publish(e().front.phaseResult, kRxGoodFrame, opening);
    processSample(e(), 0);
    ASSERT_EQ(t->host.delivered.size(), 1u) << c.what;
    if (c.answered) {
      const uint8_t reply[2] = {'o', 'k'};
      sendMessage(e(), reply, 2, 0, 0, 0);
    }
    if (c.reset) resetConversation(e());
    const size_t sounds = t->host.sounds.size();
    e().front.readIndex += c.gap;
    processSample(e(), 0);
    publish(e().front.phaseResult, kRxGoodFrame, opening);
    processSample(e(), 0);
    EXPECT_EQ(t->host.delivered.size(), c.delivered) << c.what;
    EXPECT_EQ(t->host.sounds.size(), sounds + c.resends) << c.what;
  }
}

TEST_F(FrontendTest, BadFrameRearmsTheAnswerTimeoutOnlyInAnOpenConversationOutsideAckMode) {
  struct Case {
    int32_t ackMode, previousId;
    bool armed;
  };
  for (const Case c : {Case{0, 5, true}, Case{1, 5, false}, Case{0, 0, false}}) {
    auto h = test::testEngineOn(ReceiverProfile::kExact);
    Engine& en = h->engine;
    initEngine(en, 0);
    setMode(en, kModePhase);
    processSample(en, 0);
    en.link.ackMode = c.ackMode;
    en.link.previousId = c.previousId;
    feedSilence(en, 100);
    armTimer(en, retransmitTimer, 100000);
    publish(en.front.phaseResult, kRxBadFrame, test::frameOf(test::bytesOf("x"), 1, 2));
    feedSilence(en, 1);
    if (c.armed) {
      EXPECT_EQ(en.timer.routine, &answerTimeoutTimer);
      EXPECT_EQ(en.timer.deadline, 101 + 441000u);
    } else {
      EXPECT_EQ(en.timer.routine, &retransmitTimer);
    }
  }
}

TEST_F(FrontendTest, BadFramesRestartTheAnswerTimeoutOncePerStep) {
  initEngine(e(), 0);
  setMode(e(), kModePhase);
  processSample(e(), 0);
  e().link.previousId = 5;
  auto badFrameAt = [&](int32_t silence) {
    feedSilence(e(), silence);
    publish(e().front.phaseResult, kRxBadFrame, test::frameOf(test::bytesOf("x"), 1, 2));
    feedSilence(e(), 1);
    feedSilence(e(), 1);  // the reset cycle
  };
  badFrameAt(100);
  const uint64_t first = e().timer.deadline;
  EXPECT_EQ(first, 101 + 441000u);
  badFrameAt(1000);  // steady noise yields false frames: they must not put the timeout off
  EXPECT_EQ(e().timer.deadline, first);
  armTimerMs(e(), answerTimeoutTimer, 5000);  // a real step of the conversation
  badFrameAt(1000);
  EXPECT_EQ(e().timer.deadline, e().front.sampleClock - 1 + 441000u);
}

TEST_F(FrontendTest, BadPulseVerdictWaitsWhilePhaseFrameInProgress) {
  initEngine(e(), 0);
  setMode(e(), kModePhase | kModePulse);
  processSample(e(), 0);
  e().front.phaseResult.state = kRxInProgress;
  publish(e().front.pulseResult, kRxBadFrame, test::frameOf(test::bytesOf("x"), 1, 2));
  processSample(e(), 0);
  EXPECT_EQ(e().front.rxResetPending, 0);
  EXPECT_EQ(e().front.pulseResult.state, kRxBadFrame);
  e().front.phaseResult.state = kRxIdle;
  processSample(e(), 0);
  EXPECT_EQ(e().front.rxResetPending, 1);
}

TEST_F(FrontendTest, SwitchingPhaseModeOffMidFrameFreesTheReceiveSide) {
  // Ack mode with both modes on; a phase-mode sound has begun (its carrier is heard, a frame is in
  // progress) when the host switches to pulse mode alone. The phase receiver no longer runs, so
  // that frame never ends: it must not keep the receive side busy and hold off retransmissions.
  initEngine(e(), 0);
  setMode(e(), kModePhase | kModePulse);
  const uint8_t data[2] = {'h', 'i'};
  sendMessage(e(), data, 2, 500, 1, 0);
  ASSERT_EQ(t->host.sounds.size(), 1u);
  onSoundPlayed(e());  // retransmission due 500 ms (44100 samples) from now

  const uint8_t payload[3] = {'a', 'b', 'c'};
  uint8_t frame[9];
  buildFrame(frame, payload, 3, 77, 0, kLastFragment);
  auto tx = std::make_unique<TestEngine>();
  setMode(tx->engine, kModePhase);
  playFrame(tx->engine, frame, 9, 60);
  const std::vector<int16_t>& sound = tx->host.sounds.at(0).samples;
  feedSamples(e(), sound.data(), 3000);  // silence, then the lead-in: the carrier is found
  ASSERT_EQ(e().front.phaseResult.state, kRxInProgress);
  ASSERT_EQ(e().front.rxBusy, 1);

  setMode(e(), kModePulse);
  for (int i = 0; i < 40; ++i) feedSilence(e(), 4410);  // 4 s
  EXPECT_EQ(e().front.rxBusy, 0);
  ASSERT_EQ(t->host.sounds.size(), 2u) << "the retransmission was held off";
  onSoundPlayed(e());
  for (int i = 0; i < 20; ++i) feedSilence(e(), 4410);
  ASSERT_EQ(t->host.errors.size(), 1u);
  EXPECT_EQ(t->host.errors[0].first, kErrorExceededRetries);
}

// A new engine hears through the robust receivers. Choosing a profile, even the one in use, drops
// the frame being heard (the receive side is free at once) and the receivers then take the next
// frame.
TEST_F(FrontendTest, ChoosingAReceiverProfileDropsTheFrameBeingHeard) {
  auto tx = std::make_unique<TestEngine>();
  EXPECT_EQ(tx->engine.receiverProfile, ReceiverProfile::kRobust);
  setMode(tx->engine, kModePhase);
  const auto soundOf = [&](const char* text, int32_t id) {
    const test::Bytes frame = test::frameOf(test::bytesOf(text), id, 0);
    playFrame(tx->engine, frame.data(), static_cast<int32_t>(frame.size()), 60);
    std::vector<int16_t> s = tx->host.sounds.back().samples;
    s.resize(s.size() + 4000, 0);
    return std::make_pair(frame, s);
  };
  for (const ReceiverProfile p : {ReceiverProfile::kExact, ReceiverProfile::kRobust}) {
    auto rx = test::testEngineOn(p);
    Engine& en = rx->engine;
    setMode(en, kModePhase);
    const auto [dropped, first] = soundOf("dropped", 100);
    const size_t half = first.size() / 2;
    feedSamples(en, first.data(), static_cast<int32_t>(half));
    ASSERT_TRUE(en.front.rxBusy);
    setReceiverProfile(en, p);
    EXPECT_EQ(en.receiverProfile, p);
    EXPECT_FALSE(en.front.rxBusy);
    EXPECT_EQ(en.front.phaseResult.state, kRxIdle);
    feedSamples(en, first.data() + half, static_cast<int32_t>(first.size() - half));
    const auto [taken, second] = soundOf("taken", 200);
    feedSamples(en, second.data(), static_cast<int32_t>(second.size()));
    std::vector<test::Bytes> good;
    for (const test::Verdict& v : rx->host.verdicts)
      if (v.state == kRxGoodFrame) good.push_back(v.frame);
    EXPECT_EQ(good, std::vector<test::Bytes>{taken}) << static_cast<int>(p);
  }
}

TEST_F(FrontendTest, AmbientLevelSetsTransmitGainEverySecondOfPulseModeSamples) {
  struct Case {
    int16_t level;
    double gain;
  };
  for (const Case c : {Case{100, 0.8}, Case{1620, 1.35}, Case{5000, 1.9}}) {
    auto h = test::testEngineOn(ReceiverProfile::kExact);
    setMode(h->engine, kModePulse);
    std::vector<int16_t> block(44099);
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<int16_t>(i % 2 ? c.level : -c.level);
    feedSamples(h->engine, block.data(), static_cast<int32_t>(block.size()));
    EXPECT_EQ(h->engine.front.txGain, 1.0);
    feedSamples(h->engine, block.data(), 1);
    EXPECT_NEAR(h->engine.front.txGain, c.gain, 1e-12) << c.level;
  }
}

}  // namespace
}  // namespace quorvel
