// What the host is told about a conversation: its number and opening frame, the facts that go
// with each delivered message and each error.
#pragma once

#include <cstdint>

#include "link/link_state.h"
#include "quorvel/host.h"

namespace quorvel {

struct Engine;

// A conversation begins with the frame openingFrameId, sent or taken by this engine.
void startConversation(LinkState& s, int32_t openingFrameId);
// The facts of an error with this code about the conversation as it stands; taken before the
// reset that every error brings.
ErrorInfo conversationErrorInfo(const Engine& e, int32_t code);

}  // namespace quorvel
