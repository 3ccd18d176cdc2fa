// Link-protocol state: the conversation chain, the configuration the host sets, and the buffers
// of sending and reception. Initial values are those of a freshly loaded engine.
#pragma once

#include <cstdint>

#include "link/own_frames.h"
#include "link/rand48.h"
#include "quorvel/protocol.h"

namespace quorvel {

// sendBuffer, reassemblyBuffer, frame copies
constexpr int32_t kMessageBufferSize = kMaxMessageLength;

struct LinkState {
  // --- configuration (set by the host) ---
  int32_t modeFlags = kModePulse;
  uint32_t answerTimeoutMs = 0;  // 5000 from initEngine on
  int32_t appId = 0;
  int32_t expectedMinLen = 9;    // phase-mode receiver: smallest length byte accepted
  int32_t expectedMaxLen = 248;  // phase-mode receiver: largest length byte accepted
  bool engineInitialised = false;

  // --- the conversation chain: frameIds of the newest three frames, 0 = none ---
  int32_t currentId = 0;
  int32_t previousId = 0;
  int32_t olderId = 0;
  // currentId and previousId just before the engine last sent a closing frame; -1 matches nothing.
  int32_t closedCurrentId = -1;
  int32_t closedPreviousId = -1;
  // The conversation's mode (1 pulse, 2 phase): what its later frames go out on, the mode its
  // opening frame travelled on.
  int32_t conversationMode = kModePulse;
  Rand48 rng;
  // The conversation in progress as the host sees it (MessageInfo): its number, 0 while none is,
  // and the frameId of the frame that opened it. conversationsStarted counts them from 1 on.
  int32_t conversation = 0;
  int32_t conversationsStarted = 0;
  int32_t openingFrameId = 0;
  int32_t lastHeardFrameId = 0;  // the peer's last frame taken in sequence in this conversation
  int32_t lastSentFrameId = 0;   // this engine's last frame in this conversation

  // --- sending ---
  bool ackMode = false;  // retransmit every retryIntervalMs until answered
  uint32_t retryIntervalMs = 0;
  int32_t maxRetries = 0;
  int32_t retryCount = 0;
  int32_t repeatCount = 0;  // extra playings of a frame inside one sound
  bool closeAfterSend = false;
  bool conversationOpen = false;
  uint8_t sendBuffer[kMessageBufferSize] = {};
  int32_t sendOffset = 0;
  int32_t sendTotal = 0;
  // Last frame built, kept for the echo filter; lastSentLength 0 while no frame has been sent.
  uint8_t lastSentFrame[kMessageBufferSize] = {};
  int32_t lastSentLength = 0;
  // The frames of the conversation and those still on the air, for the echo filter as well.
  OwnFrames ownFrames;
  // Last frame built, kept for retransmission; every retransmission sends it byte for byte.
  uint8_t resendFrame[kMessageBufferSize] = {};
  int32_t resendFrameLength = 0;
  // The last frame sent is a fragment of a message of several frames: the peer answers it with a
  // continueRequest, or repeats one, which the phase-mode receiver then takes whatever its
  // expected-length bounds.
  bool sendingFragments = false;

  // --- reception ---
  uint8_t reassemblyBuffer[kMessageBufferSize] = {};
  int32_t reassemblyLength = 0;
  // Frames collected into the message being received; 0 while none is in progress.
  int32_t reassemblyFrames = 0;
  // The message being collected began with an opening frame (replyToId 0), so it carries the
  // appIdPrefix even when it needs several frames.
  bool reassemblyOpens = false;
  // frameId and replyToId of the first frame of the message being collected.
  int32_t reassemblyFirstId = 0;
  int32_t reassemblyReplyTo = 0;
  // currentId names the peer's frame that was taken as a whole message (or continueRequest) on
  // its own. Only such a frame is taken again when the peer repeats it; the last fragment of a
  // longer message is not a message by itself. Cleared by every frame this engine sends.
  bool currentTakenWhole = false;
};

}  // namespace quorvel
