// The engine's MessageInfo as the C interface's qv_message_info.
#pragma once

#include "quorvel/host.h"
#include "quorvel/quorvel_c.h"

namespace quorvel::capi {

// time: seconds of samples heard when the message was complete.
inline void fillMessageInfo(const MessageInfo& m, double time, qv_message_info& out) {
  out = qv_message_info{};
  out.kind = m.kind == MessageKind::kOpening   ? QV_KIND_OPENING
             : m.kind == MessageKind::kClosing ? QV_KIND_CLOSING
                                               : QV_KIND_REPLY;
  out.mode = m.mode;
  out.first_frame_id = m.firstFrameId;
  out.last_frame_id = m.lastFrameId;
  out.fragments = m.fragmentCount;
  out.conversation = m.conversation;
  out.app_id = m.opensConversation ? m.appId : -1;
  out.time = time;
  out.reply_to_id = m.replyToId;
  out.opening_frame_id = m.openingFrameId;
}

}  // namespace quorvel::capi
