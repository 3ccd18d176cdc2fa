// The conversation as the host sees it: numbered in the order they start.
#include "link/conversation.h"

#include "engine.h"

namespace quorvel {

void startConversation(LinkState& s, int32_t openingFrameId) {
  s.conversation = ++s.conversationsStarted;
  s.openingFrameId = openingFrameId;
  s.lastHeardFrameId = 0;
  s.lastSentFrameId = 0;
}

ErrorInfo conversationErrorInfo(const Engine& e, int32_t code) {
  const LinkState& s = e.link;
  ErrorInfo info;
  info.code = code;
  info.conversation = s.conversation;
  info.openingFrameId = s.openingFrameId;
  info.mode = s.conversationMode;
  info.lastSentFrameId = s.lastSentFrameId;
  info.lastHeardFrameId = s.lastHeardFrameId;
  return info;
}

}  // namespace quorvel
