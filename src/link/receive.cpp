// Frame reception: places each good frame in the conversation chain by its two identifiers,
// collects fragments, answers continueRequests and repeated frames, checks the application id
// of an opening message and delivers complete messages.
#include "link/receive.h"

#include <cstring>

#include "engine.h"
#include "link/air.h"
#include "link/config.h"
#include "link/conversation.h"
#include "link/frame.h"
#include "link/send.h"

namespace quorvel {

namespace {

// Sends the next fragment of this engine's own message in answer to a continueRequest.
void answerContinueRequest(Engine& e) {
  LinkState& s = e.link;
  sendNextFragment(e);
  s.retryCount = 0;
  s.reassemblyLength = 0;
  s.reassemblyFrames = 0;
}

// The peer repeated a frame because it missed this engine's answer: send the answer again, unless
// it is on the air already (playing, queued or held), which answers the repeat as well; in ack
// mode another playing would only use up a retry.
// The receive side is busy at this verdict only with the peer's sound that carried the repeat
// (the frame itself, or the other mode's receiver misreading it): the peer is now waiting for the
// answer, and its next retransmission comes one retry interval after its sound. The answer goes
// out at once, held only while that sound is still on the air (link/air.h); put off by a busy
// receiver's 400 ms, as original timing does, it lands on the peer's next retransmission.
void answerRepeat(Engine& e) {
  if (e.air.originalTiming) {
    retransmitLastFrame(e, e.front.rxBusy);
    return;
  }
  if (ownSoundOnAir(e)) return;
  retransmitLastFrame(e, false);
}

// The facts of the message just completed by the frame with header h, heard in mode.
MessageInfo completedMessageInfo(const LinkState& s, const FrameHeader& h, int32_t mode) {
  MessageInfo info;
  info.opensConversation = s.reassemblyOpens;
  info.kind = h.closeConversation ? MessageKind::kClosing
              : s.reassemblyOpens ? MessageKind::kOpening
                                  : MessageKind::kReply;
  info.mode = mode;
  info.firstFrameId = s.reassemblyFirstId;
  info.lastFrameId = h.frameId;
  info.replyToId = s.reassemblyReplyTo;
  info.fragmentCount = s.reassemblyFrames;
  info.conversation = s.conversation;
  info.openingFrameId = s.openingFrameId;
  return info;
}

// A complete message that opened the conversation: check its appIdPrefix and deliver the rest.
void deliverOpeningMessage(Engine& e, int32_t mode, MessageInfo info) {
  LinkState& s = e.link;
  if (s.reassemblyLength < kAppIdPrefixLength) {
    // No prefix to read: nothing to deliver, and the conversation it opened is dropped.
    debugLogf(e, 1, "opening message of %d bytes has no application id: dropped",
              s.reassemblyLength);
    resetConversation(e);
    return;
  }
  const int16_t prefix = static_cast<int16_t>(s.reassemblyBuffer[0] | (s.reassemblyBuffer[1] << 8));
  if (prefix == s.appId) {
    s.conversationMode = mode;
    info.appId = prefix;
    // Open before the host hears of it, so that an answer sent from within deliverMessage is a
    // reply in this conversation.
    s.conversationOpen = true;
    e.host->deliverMessage(s.reassemblyBuffer + kAppIdPrefixLength,
                           s.reassemblyLength - kAppIdPrefixLength, info);
  } else {
    ErrorInfo error = conversationErrorInfo(e, kErrorInvalidAppId);
    error.appId = prefix;
    reportErrorf(e, error, "Invalid appId");
    e.host->systemLog(3, "invalid appid");
    resetConversation(e);
  }
}

}  // namespace

void handleFrame(Engine& e, const uint8_t* frame, int32_t length, int32_t mode) {
  LinkState& s = e.link;
  if (length < kFrameOverhead) return;  // no room for a header and a CRC
  const FrameHeader h = readFrameHeader(frame);
  const int32_t r = h.replyToId;
  const int32_t id = h.frameId;
  // 0 means "no frame" in the chain and no sender draws it; taken in sequence it would empty the
  // chain in mid-conversation.
  if (id == 0) return;

  if (r == s.currentId) {
    // In sequence (with currentId 0, any frame that opens a conversation).
    s.olderId = s.previousId;
    s.previousId = r;
    s.currentId = id;
    // The replies of a conversation the peer opened go out in the mode its opening frame came on.
    if (r == 0) {
      s.conversationMode = mode;
      startConversation(s, id);
    }
    s.lastHeardFrameId = id;
  } else if (r == s.olderId && id == s.previousId) {
    // The peer sent again the frame that this engine's last frame answered.
    if (!s.ackMode) armAnswerTimeout(e);
    answerRepeat(e);
    return;
  } else if (s.previousId == 0 && r == s.closedPreviousId && id == s.closedCurrentId) {
    // The peer missed this engine's closing frame and repeated the frame it answered.
    answerRepeat(e);
    return;
  } else if (r == s.previousId && id == s.currentId && h.lastFragment) {
    // The peer repeated its last fragment, already taken and not yet answered: collect it again,
    // when it was a whole message by itself.
    if (!s.currentTakenWhole) return;
  } else {
    return;
  }

  const int32_t payload = length - kFrameOverhead;
  if (s.reassemblyFrames == 0) {
    s.reassemblyOpens = r == 0;
    s.reassemblyFirstId = id;
    s.reassemblyReplyTo = r;
  }
  if (payload > kMessageBufferSize - s.reassemblyLength) {
    // A conforming peer never sends more than its own 4096-byte buffer holds.
    debugLogf(e, 1, "message longer than %d bytes: dropped", kMessageBufferSize);
    resetConversation(e);
    return;
  }
  memcpy(s.reassemblyBuffer + s.reassemblyLength, frame + 4, static_cast<size_t>(payload));
  s.reassemblyLength += payload;
  ++s.reassemblyFrames;

  if (!h.lastFragment) {
    const uint8_t continueRequest = kContinueRequestByte;
    transmitFrame(e, &continueRequest, 1, kLastFragment);
    // The next fragment is due: a sender that has gone (or never heard the request) must not
    // leave this engine inside the message for ever, deaf to every later conversation. In ack
    // mode the request is retransmitted after each playing instead. The fragment takes about as
    // long to play as the one before it, and only then can it have come.
    e.air.answerAllowance = frameAirtime(mode, frame, length);
    if (!s.ackMode) armAnswerTimeout(e);
    return;
  }
  s.currentTakenWhole = s.reassemblyFrames == 1;
  if (length == kContinueRequestLength && s.reassemblyBuffer[0] == kContinueRequestByte) {
    answerContinueRequest(e);
    return;
  }

  // A complete message.
  if (!s.ackMode && s.previousId != 0) armAnswerTimeout(e);
  const MessageInfo info = completedMessageInfo(s, h, mode);
  if (r == 0 || s.reassemblyOpens) {
    deliverOpeningMessage(e, mode, info);
  } else if (s.conversationOpen) {
    e.host->deliverMessage(s.reassemblyBuffer, s.reassemblyLength, info);
  }
  if (h.closeConversation) {
    cancelTimer(e);
    resetConversation(e);
  }
  s.retryCount = 0;
  s.reassemblyLength = 0;
  s.reassemblyFrames = 0;
  s.reassemblyOpens = false;
}

}  // namespace quorvel
