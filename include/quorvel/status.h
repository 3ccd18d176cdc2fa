// What an engine can tell about itself, for hosts and tools that pace their work by it (when a
// message is out, when the engine has caught up with the sound) and for diagnostics. Reading it
// changes nothing; like every engine call it must not run at the same time as another.
#pragma once

#include <cstdint>

#include "quorvel/export.h"

namespace quorvel {

struct Engine;

struct EngineStatus {
  // --- the sound taken in (samples at 44100 per second since the engine was made) ---
  uint64_t samplesFed = 0;  // handed to feedSamples
  // Worked through by the receivers; the rest, samplesFed - samplesProcessed, wait in the
  // engine's 8-second ring for the next feedSamples calls.
  uint64_t samplesProcessed = 0;
  // A receiver is hearing a frame (or a phase-mode carrier) right now.
  bool receiving = false;

  // --- the conversation ---
  int32_t modeFlags = 0;         // as setMode took them
  int32_t conversation = 0;      // as MessageInfo::conversation; 0 while none is in progress
  int32_t openingFrameId = 0;    // as MessageInfo::openingFrameId
  int32_t conversationMode = 0;  // the mode its frames travel on (kModePulse or kModePhase)
  // The newest three frameIds of its chain, newest first; all 0 while none is in progress.
  int32_t currentId = 0;
  int32_t previousId = 0;
  int32_t olderId = 0;
  // This engine has sent in it, or accepted its opening message: replies are delivered.
  bool conversationOpen = false;

  // --- sending ---
  // The message being sent: its bytes (application id prefix included when it opens the
  // conversation) and how many of them have gone into frames; the rest wait for the peer's
  // continueRequests.
  int32_t messageBytes = 0;
  int32_t messageBytesSent = 0;
  bool ackMode = false;  // the last frame is retransmitted until the peer answers
  // A frame waits for the air to clear (the peer's sound to end) before its sound is made ...
  bool soundHeld = false;
  // ... and goes out in at most this many milliseconds of the host's clock; -1 when none waits.
  int32_t heldSoundDueMs = -1;
  // Sounds handed to playSound whose end has not been reported through onSoundPlayed.
  int32_t soundsPlaying = 0;
  // The engine's one timer is armed: a retransmission or an answer timeout will come (as
  // recorded samples arrive) unless the conversation moves on first.
  bool timerPending = false;

  // --- the phase-mode receiver's length byte bounds (setExpectedLength, setPhaseLengthBytes) ---
  int32_t phaseMinLengthByte = 0;
  int32_t phaseMaxLengthByte = 0;
};

QUORVEL_API EngineStatus engineStatus(const Engine& e);

// Bounds of the length byte (a frame's whole length, 6 to 246 from a conforming sender) that the
// phase-mode receiver takes, set directly: a tool that follows both sides of a conversation takes
// 6 to 248, the continueRequests (7) as well as full fragments (246). setExpectedLength sets the
// same bounds from payload lengths for an application. Returns 1 when taken (1 <= min <= max <=
// 255), 0 when refused, which leaves the bounds as they were.
QUORVEL_API int32_t setPhaseLengthBytes(Engine& e, int32_t minLengthByte, int32_t maxLengthByte);

}  // namespace quorvel
