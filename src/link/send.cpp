// Sending and retransmission: fragmentation of a message into frames, the transmit-mode rule,
// ack-mode retransmission and the answer timeout.
#include "link/send.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine.h"
#include "link/air.h"
#include "link/config.h"
#include "link/conversation.h"
#include "link/frame.h"

namespace quorvel {

namespace {

// A phase-mode frame whose identifiers happen to give runs of equal bits that the receiver cannot
// take (more than 32 in a row, or a final run of more than 21 1-bits) would be lost; the
// identifier is random and never checked by the peer, so another one is drawn.
constexpr int kMaxIdentifierDraws = 16;
constexpr uint64_t kBusyDeferral = 35280;  // 400 ms by the timer rule

// The mode value of the transmit-mode rule: the mode bits when opening a conversation or in ack
// mode, otherwise the mode the conversation travels on.
int32_t transmitModeValue(const LinkState& s) {
  return (s.ackMode || s.previousId == 0) ? s.modeFlags : s.conversationMode;
}

int32_t currentMode(const LinkState& s) {
  return (transmitModeValue(s) & kModePulse) ? kModePulse : kModePhase;
}

// A message cut for its mode: a pulse-mode receiver takes frames of at most 239 bytes.
int32_t fragmentPayload(const LinkState& s) {
  const int32_t mode = (s.ackMode || s.currentId == 0) ? s.modeFlags : s.conversationMode;
  return (mode & kModePulse) ? kPulseFragmentPayload : kFragmentPayload;
}

}  // namespace

int32_t currentPlayValue(Engine& e) {
  return playValueFromText(e.host->readConfText());
}

void playFrame(Engine& e, const uint8_t* frame, int32_t length, int32_t playValue) {
  playFrameInMode(e, frame, length, playValue, currentMode(e.link), e.link.conversation);
}

void playFrameInMode(Engine& e, const uint8_t* frame, int32_t length, int32_t playValue,
                     int32_t mode, int32_t conversation) {
  const Sound sound =
      mode == kModePulse
          ? modulatePulse(e.pulseTx, frame, length, e.link.repeatCount, e.front.txGain)
          : modulatePhase(e.phaseTx, frame, length, e.link.repeatCount);
  AirState& air = e.air;
  if (!sound.samples) {
    // Nothing goes on the air.
    noteOwnFramePlayed(e.link.ownFrames, frame, length, e.front.sampleClock, conversation);
    if (sound.refusal == Sound::Refusal::kNone) return;
    debugLogf(e, 1, "%s sound of %llu samples not played: %s",
              mode == kModePulse ? "pulse" : "phase", static_cast<unsigned long long>(sound.count),
              sound.refusal == Sound::Refusal::kTooLong ? "too long" : "no memory");
    return;
  }
  SoundBuffer buffer;
  buffer.count = static_cast<uint32_t>(sound.count);
  buffer.samples = sound.samples.get();
  SoundInfo info;
  info.mode = mode;
  info.frame = frame;
  info.frameLength = length;
  info.conversation = conversation;
  ++air.soundsPlaying;
  air.soundsEnd = std::max(air.soundsEnd, e.front.sampleClock) + sound.count;
  noteOwnFramePlayed(e.link.ownFrames, frame, length, air.soundsEnd, conversation);
  // A phase-mode sound closes with 3072 samples of silence; a pulse-mode sound is heard to its end.
  air.ownQuietTail = mode == kModePhase ? kPhaseClosingSilence : 0;
  e.host->playSound(buffer, playValue, info);
}

int32_t playValueFromText(const std::string& text) {
  // atoi: optional white space and sign, then digits up to the first other character.
  const int32_t v = static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
  return v == 0 ? 60 : v;
}

void resendLastFrame(Engine& e) {
  LinkState& s = e.link;
  if (s.resendFrameLength <= 0) return;  // no frame has been built yet: nothing to send again
  startSound(e, s.resendFrame, s.resendFrameLength, currentMode(s));
}

void transmitFrame(Engine& e, const uint8_t* payload, int32_t length, FrameFlags flags) {
  LinkState& s = e.link;
  if (length < 0) length = 0;
  if (length > kFragmentPayload) length = kFragmentPayload;
  if (payload == nullptr && length > 0) {
    // Nothing to read the payload from: no frame, and the conversation stays as it was.
    debugLogf(e, 1, "transmitFrame refused: no payload for %d bytes", length);
    return;
  }
  cancelTimer(e);

  s.olderId = s.previousId;
  s.previousId = s.currentId;
  s.currentTakenWhole = false;
  s.sendingFragments = false;
  e.air.answerAllowance = 0;
  e.air.askedAgain = false;
  const bool opening = s.previousId == 0;
  if (opening) {
    s.rng.seed(e.host->calendarSeconds());
    // A conversation's frames go out in the mode its opening frame travelled on.
    s.conversationMode = (s.modeFlags & kModePulse) ? kModePulse : kModePhase;
  }
  const bool phase = (transmitModeValue(s) & kModePulse) == 0;

  uint8_t frame[kMaxFrameLength];
  const int32_t n = length + kFrameOverhead;
  for (int draw = 0; draw < kMaxIdentifierDraws; ++draw) {
    s.currentId = s.rng.next() % kMaxFrameId + kMinFrameId;
    buildFrame(frame, payload, length, s.currentId, s.previousId, flags);
    if (!phase || phaseFrameReceivable(frame, n)) break;
  }
  if (opening) startConversation(s, s.currentId);
  s.lastSentFrameId = s.currentId;
  if (phase && !phaseFrameReceivable(frame, n)) {
    debugLogf(e, 1,
              "frame of %d bytes holds a run of equal bits that phase mode cannot carry "
              "(more than %d in a row, or more than %d 1-bits at its end)",
              n, kMaxPhaseRun, kMaxPhaseTrailingOnes);
  }

  memcpy(s.lastSentFrame, frame, static_cast<size_t>(n));
  s.lastSentLength = n;
  rememberOwnFrame(s.ownFrames, frame, n, s.conversation);
  memcpy(s.resendFrame, frame, static_cast<size_t>(n));
  s.resendFrameLength = n;
  startSound(e, frame, n, currentMode(s));
}

void sendMessage(Engine& e, const uint8_t* data, int32_t length, int32_t interval, int32_t count,
                 int32_t closeRequested) {
  LinkState& s = e.link;
  const bool opening = s.currentId == 0 && s.previousId == 0;
  const int32_t room = opening ? kMessageBufferSize - kAppIdPrefixLength : kMessageBufferSize;
  if (length < 0 || length > room || (length > 0 && data == nullptr)) {
    debugLogf(e, 1,
              "sendMessage refused: length %d does not fit the %d-byte send buffer (at most "
              "%d data bytes here)",
              length, kMessageBufferSize, room);
    return;
  }

  if (interval > 0) {
    s.ackMode = true;
    s.maxRetries = count;
    s.retryCount = 0;
    s.retryIntervalMs = static_cast<uint32_t>(interval);
    s.repeatCount = 0;
  } else {
    s.ackMode = false;
    s.maxRetries = 0;
    s.retryCount = 0;
    s.retryIntervalMs = 0;
    s.repeatCount = (interval == 0 && count >= 1) ? count - 1 : 0;
  }
  if (closeRequested != 0) s.closeAfterSend = true;

  int32_t n = length;
  if (opening) {
    s.sendBuffer[0] = static_cast<uint8_t>(s.appId & 0xFF);
    s.sendBuffer[1] = static_cast<uint8_t>((s.appId >> 8) & 0xFF);
    if (length > 0) memcpy(s.sendBuffer + kAppIdPrefixLength, data, static_cast<size_t>(length));
    n = length + kAppIdPrefixLength;
  } else if (length > 0) {
    memcpy(s.sendBuffer, data, static_cast<size_t>(length));
  }
  s.sendOffset = 0;
  s.sendTotal = n;
  sendNextFragment(e);
}

void sendNextFragment(Engine& e) {
  LinkState& s = e.link;
  const int32_t rest = s.sendTotal - s.sendOffset;
  const int32_t piece = fragmentPayload(s);
  if (rest > piece) {
    s.retryCount = 0;
    transmitFrame(e, s.sendBuffer + s.sendOffset, piece, kMoreFragments);
    s.sendingFragments = true;
    s.conversationOpen = true;
    if (!s.ackMode) armAnswerTimeout(e);
    s.sendOffset += piece;  // a pending close waits for the last fragment
    return;
  }
  const bool fragments = s.sendOffset > 0;  // the last of several fragments

  bool close = false;
  if (s.closeAfterSend) {
    s.closedCurrentId = s.currentId;
    s.closedPreviousId = s.previousId;
    s.closeAfterSend = false;
    close = true;
  }
  s.retryCount = 0;
  if (rest <= 0) {
    // Nothing left (an empty reply sends nothing); a pending close is used up.
    s.sendOffset = s.sendTotal;
    return;
  }
  transmitFrame(e, s.sendBuffer + s.sendOffset, rest, close ? kClosingFragment : kLastFragment);
  // The reset of a closing frame clears sendOffset and sendTotal; the offset then counts the last
  // fragment alone.
  if (close) {
    resetConversation(e);
  } else {
    s.conversationOpen = true;
    if (!s.ackMode) armAnswerTimeout(e);
  }
  // A peer that missed the last fragment repeats its continueRequest, also after a close.
  s.sendingFragments = fragments;
  s.sendOffset += rest;
}

void onSoundPlayed(Engine& e) {
  AirState& air = e.air;
  Frontend& f = e.front;
  if (air.soundsPlaying > 0) --air.soundsPlaying;
  // A phase-mode frame attempt that began before the own sound's carrier ended follows that sound
  // (or a sound it drowned): the receivers listen afresh for the peer's answer. One that began
  // in the closing silence may be the peer's, and goes on.
  if (air.soundsPlaying == 0 && f.rxBusy && f.rxBusySince + air.ownQuietTail < f.sampleClock) {
    f.rxResetPending = true;
  }
  if (e.link.ackMode) {
    armTimerMs(e, retransmitTimer, e.link.retryIntervalMs);
  } else if (!air.originalTiming && e.timer.routine == answerTimeoutTimer) {
    armAnswerTimeout(e);  // no answer could come while the own sound played
  }
}

void retransmitTimer(Engine& e) {
  // This engine's own sound still on the air (playing, queued or held) is the frame's latest
  // playing, the answer to a repeat of the peer's: the retransmission waits as it does for a busy
  // receiver, and the end of that playing arms the timer afresh (onSoundPlayed). Made now, it
  // would count a retry for a playing the peer cannot have missed yet, and could give up while
  // that playing is still on its way.
  const bool ownSound = !e.air.originalTiming && ownSoundOnAir(e);
  retransmitLastFrame(e, e.front.rxBusy || ownSound);
}

void retransmitLastFrame(Engine& e, bool busy) {
  LinkState& s = e.link;
  if (s.ackMode) {
    if (busy) {
      armTimer(e, retransmitTimer, kBusyDeferral);  // a deferral is not a retry
      return;
    }
    if (s.retryCount++ >= s.maxRetries) {
      ErrorInfo info = conversationErrorInfo(e, kErrorExceededRetries);
      info.retries = s.maxRetries;
      resetConversation(e);
      reportErrorf(e, info, "Exceeded retries (%d)", s.maxRetries);
      return;
    }
  }
  resendLastFrame(e);
}

void armAnswerTimeout(Engine& e) {
  const uint64_t allowance = e.air.originalTiming ? 0 : e.air.answerAllowance;
  armTimer(e, answerTimeoutTimer, msToSamples(e.link.answerTimeoutMs) + allowance);
}

void answerTimeoutTimer(Engine& e) {
  LinkState& s = e.link;
  AirState& air = e.air;
  if (!air.originalTiming && s.reassemblyFrames > 0 && !air.askedAgain) {
    // In the middle of a message: the fragment may be on its way in the sender's retransmissions,
    // or the sender missed the continueRequest. Ask once more before giving up.
    air.askedAgain = true;
    resendLastFrame(e);
    armAnswerTimeout(e);
    return;
  }
  const ErrorInfo info = conversationErrorInfo(e, kErrorAskTimeout);
  resetConversation(e);
  reportErrorf(e, info, "Ask Timeout");
}

}  // namespace quorvel
