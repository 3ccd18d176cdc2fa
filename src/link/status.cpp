// engineStatus and setPhaseLengthBytes: the engine's state as the public interface shows it.
#include "quorvel/status.h"

#include "engine.h"
#include "link/air.h"

namespace quorvel {

EngineStatus engineStatus(const Engine& e) {
  const LinkState& s = e.link;
  EngineStatus out;
  out.samplesFed = e.front.sampleClock;
  out.samplesProcessed = e.front.readIndex;
  out.receiving = e.front.rxBusy;
  out.modeFlags = s.modeFlags;
  out.conversation = s.conversation;
  out.openingFrameId = s.openingFrameId;
  out.conversationMode = s.conversationMode;
  out.currentId = s.currentId;
  out.previousId = s.previousId;
  out.olderId = s.olderId;
  out.conversationOpen = s.conversationOpen;
  out.messageBytes = s.sendTotal;
  out.messageBytesSent = s.sendOffset;
  out.ackMode = s.ackMode;
  out.soundHeld = e.air.holding;
  out.heldSoundDueMs = heldSoundDueMs(e);
  out.soundsPlaying = static_cast<int32_t>(e.air.soundsPlaying);
  out.timerPending = e.timer.routine != nullptr;
  out.phaseMinLengthByte = s.expectedMinLen;
  out.phaseMaxLengthByte = s.expectedMaxLen;
  return out;
}

int32_t setPhaseLengthBytes(Engine& e, int32_t minLengthByte, int32_t maxLengthByte) {
  // A length byte is one byte; the receiver's frame record holds far more than 255 bytes.
  if (minLengthByte < 1 || maxLengthByte > 255 || minLengthByte > maxLengthByte) return 0;
  e.link.expectedMinLen = minLengthByte;
  e.link.expectedMaxLen = maxLengthByte;
  return 1;
}

}  // namespace quorvel
