// Engine configuration by the host, and the conversation reset.
#include "link/config.h"

#include "engine.h"

namespace quorvel {

void initEngine(Engine& e, int32_t /*value*/) {
  LinkState& s = e.link;
  if (!s.engineInitialised) setMode(e, s.modeFlags);
  resetConversation(e);
  s.engineInitialised = true;
  s.ackMode = false;
  s.answerTimeoutMs = 5000;
}

void setMode(Engine& e, int32_t flags) {
  e.link.modeFlags = flags;
  if (flags & kModePhase) buildCarrierTable(e.phaseTx);
  if (flags & kModePulse) buildPulseTemplates(e.pulseRx);
}

int32_t setExpectedLength(Engine& e, int32_t min, int32_t max) {
  // Widened so that extreme arguments cannot overflow on the way to the test; a bound that does
  // not fit 32 bits is refused rather than stored cut short.
  const int64_t lo = int64_t{min} + 8;
  const int64_t hi = int64_t{max} + 8;
  if (lo > 0 && lo <= INT32_MAX && hi <= 240) {
    e.link.expectedMinLen = static_cast<int32_t>(lo);
    e.link.expectedMaxLen = static_cast<int32_t>(hi);
    return 1;
  }
  return 0;
}

void setAskTimeout(Engine& e, int32_t ms) {
  e.link.answerTimeoutMs = static_cast<uint32_t>(ms);
}

void setAppId(Engine& e, int32_t id) {
  e.link.appId = id;
}

void resetConversation(Engine& e) {
  cancelTimer(e);
  LinkState& s = e.link;
  s.currentId = s.previousId = s.olderId = 0;
  s.conversation = 0;
  s.openingFrameId = 0;
  s.lastHeardFrameId = 0;
  s.lastSentFrameId = 0;
  s.ackMode = false;
  s.conversationOpen = false;
  s.reassemblyLength = 0;
  s.reassemblyFrames = 0;
  s.currentTakenWhole = false;
  s.sendingFragments = false;
  s.sendOffset = 0;
  s.sendTotal = 0;
}

}  // namespace quorvel
