// Engine configuration: expected lengths, initEngine, setMode, resetConversation.
#include "link/config.h"

#include <gtest/gtest.h>

#include "engine.h"
#include "frontend/intake.h"
#include "link/send.h"
#include "modem/phase/phase_tx.h"
#include "test_engine.h"

namespace quorvel {
namespace {

using test::TestEngine;

// An accepted bound is stored with 8 added, so (1, 232) gives 9 and 240. One bad bound refuses the
// pair: for (0, 233) the minimum would fit as 8, yet the engine still holds 9 and 248.
TEST(Config, SetExpectedLengthBounds) {
  struct Case {
    int32_t min, max, result, lo, hi;
  };
  // The rows sit on both sides of each limit: a minimum of -7 passes as 1 while -8 would give 0,
  // and a maximum of 232 passes where 233 does not.
  const Case cases[] = {
      {1, 232, 1, 9, 240},
      {-8, 0, 0, 9, 248},
      {0, 233, 0, 9, 248},
      {-7, -7, 1, 1, 1},
      {10, 2, 1, 18, 10},  // no test that lo <= hi
      {INT32_MAX, INT32_MAX, 0, 9, 248},
      {INT32_MIN, 0, 0, 9, 248},
      {INT32_MAX, 0, 0, 9, 248},  // min + 8 does not fit 32 bits: refused, never stored cut
      {INT32_MAX - 8, 0, 1, INT32_MAX, 8},
  };
  // A new engine for each row keeps bounds accepted in one row from showing up in the next refused
  // one.
  for (const Case& c : cases) {
    auto t = std::make_unique<TestEngine>();
    EXPECT_EQ(setExpectedLength(t->engine, c.min, c.max), c.result) << c.min << "," << c.max;
    EXPECT_EQ(t->engine.link.expectedMinLen, c.lo);
    EXPECT_EQ(t->engine.link.expectedMaxLen, c.hi);
  }
}

TEST(Config, InitEngineBuildsTablesOnceAndRestoresTheAnswerTimeout) {
  auto t = std::make_unique<TestEngine>();
  Engine& e = t->engine;
  EXPECT_EQ(e.link.answerTimeoutMs, 0u);
  // Set directly, because setMode would build the carrier table itself and hide whether initEngine
  // does.
  e.link.modeFlags = kModePhase;
  initEngine(e, 123);
  // Entry 1 is nonzero once the table is built, which makes it a usable marker for the rebuild
  // check below.
  EXPECT_NE(e.phaseTx.carrierTable[1], 0.0);
  EXPECT_EQ(e.link.answerTimeoutMs, 5000u);
  EXPECT_EQ(e.link.engineInitialised, 1);

  // Moves the timeout off 5000, so finding 5000 again proves that the second initEngine wrote it.
  setAskTimeout(e, 100);
  setAppId(e, 77);
  setExpectedLength(e, 1, 100);
  e.phaseTx.carrierTable[1] = 0.0;  // a second initEngine must not rebuild tables
  e.link.currentId = 5;
  e.link.ackMode = 1;
  initEngine(e, 0);
  EXPECT_EQ(e.phaseTx.carrierTable[1], 0.0);
  EXPECT_EQ(e.link.answerTimeoutMs, 5000u);
  EXPECT_EQ(e.link.currentId, 0);
  EXPECT_EQ(e.link.ackMode, 0);
  // Application settings outlive a second initEngine, unlike the conversation state above: 108 is
  // the 100 set earlier plus 8.
  EXPECT_EQ(e.link.appId, 77);
  EXPECT_EQ(e.link.expectedMaxLen, 108);
}

// Whether the next opening frame goes out in phase mode: the phase-mode sound has a known length.
bool opensInPhaseMode(int32_t mode) {
  auto t = std::make_unique<TestEngine>();
  initEngine(t->engine, 0);
  setMode(t->engine, mode);
  const uint8_t msg[3] = {'h', 'i', '!'};
  sendMessage(t->engine, msg, 3, 0, 0, 0);
  EXPECT_EQ(t->host.sounds.size(), 1u);
  // The frame is 11 bytes: 3 of message plus 2 and 6 around it. at(0) throws if nothing was
  // played, since the EXPECT before it does not stop the test.
  return t->host.sounds.at(0).samples.size() == phaseSoundLength(3 + 2 + 6, 0);
}

// The lowest mode bit decides: 1 and 3 do not open in phase mode, 0 and 2 do, so an engine with no
// mode bit set still sends.
TEST(Config, SetModeChoosesTheOpeningTransmitterAndBuildsTables) {
  EXPECT_TRUE(opensInPhaseMode(0));
  EXPECT_FALSE(opensInPhaseMode(1));
  EXPECT_TRUE(opensInPhaseMode(2));
  EXPECT_FALSE(opensInPhaseMode(3));

  // Tables are built per mode bit: pulse alone leaves the carrier table at zero until the phase
  // bit is added.
  auto t = std::make_unique<TestEngine>();
  setMode(t->engine, kModePulse);
  EXPECT_EQ(t->engine.phaseTx.carrierTable[1], 0.0);
  EXPECT_EQ(t->engine.pulseRx.templatesBuilt, 1);
  setMode(t->engine, kModePhase | kModePulse);
  EXPECT_NE(t->engine.phaseTx.carrierTable[1], 0.0);
  setMode(t->engine, 0);  // a built table stays when its bit is cleared
  EXPECT_NE(t->engine.phaseTx.carrierTable[1], 0.0);
  EXPECT_EQ(t->engine.link.modeFlags, 0);
}

TEST(Config, ResetConversationClearsTheConversationAndKeepsTheRest) {
  auto t = std::make_unique<TestEngine>();
  Engine& e = t->engine;
  LinkState& s = e.link;
  // Each field starts nonzero, so a zero afterwards can only come from the reset.
  s.currentId = 1;
  s.previousId = 2;
  s.olderId = 3;
  s.ackMode = 1;
  s.conversationOpen = 1;
  s.reassemblyLength = 9;
  s.sendOffset = 240;
  s.sendTotal = 602;
  s.closedCurrentId = 4;
  s.closedPreviousId = 5;
  s.closeAfterSend = 1;
  s.maxRetries = 3;
  s.retryCount = 2;
  s.repeatCount = 1;
  s.conversationMode = 2;
  s.resendFrameLength = 7;
  armTimerMs(e, answerTimeoutTimer, 10);
  resetConversation(e);
  EXPECT_EQ(e.timer.routine, nullptr);
  EXPECT_EQ(e.timer.deadline, kNoTimer);
  EXPECT_EQ(s.currentId + s.previousId + s.olderId, 0);
  EXPECT_EQ(s.ackMode + s.conversationOpen + s.reassemblyLength + s.sendOffset + s.sendTotal, 0);
  // Closed ids, retry counters, the close request and the resend length must survive a reset.
  EXPECT_EQ(s.closedCurrentId, 4);
  EXPECT_EQ(s.closedPreviousId, 5);
  EXPECT_EQ(s.closeAfterSend, 1);
  EXPECT_EQ(s.maxRetries, 3);
  EXPECT_EQ(s.retryCount, 2);
  EXPECT_EQ(s.repeatCount, 1);
  EXPECT_EQ(s.conversationMode, 2);
  EXPECT_EQ(s.resendFrameLength, 7);
}

}  // namespace
}  // namespace quorvel
