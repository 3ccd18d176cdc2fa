// The frames this engine has sent, kept so that its own sound heard back is never taken for the
// peer's: every frame of the conversation in progress, and every frame whose sound may still be
// reaching the microphone, whatever conversation it belonged to. A closing frame resets the
// conversation while the opening frame's retransmission may still be playing; heard then, that
// opening would otherwise start a new conversation with this engine's own message.
#pragma once

#include <cstdint>

#include "quorvel/protocol.h"

namespace quorvel {

// Samples after the estimated end of an own sound during which it may still be heard back: the
// host's recording path (hundreds of milliseconds on some phones), the room's reverberation, a
// host that starts a sound later than it was handed over, and a receiver's decision after the
// frame's end. A peer's frame is never byte-equal to one of this engine's (it carries the peer's
// own frame identifier), so a generous span costs nothing.
constexpr uint64_t kOwnEchoSpan = 2 * kSampleRate;

struct OwnFrames {
  static constexpr int32_t kKept = 16;  // the newest frames sent; older ones have long been played
  static constexpr uint64_t kNotPlayedYet = UINT64_MAX;
  struct Entry {
    uint8_t bytes[kMaxFrameLength] = {};
    int32_t length = 0;        // 0: no frame
    int32_t conversation = 0;  // the number of the conversation it was sent in (LinkState)
    // sampleClock value from which its sound can no longer be heard; kNotPlayedYet while it waits
    // to be played.
    uint64_t heardUntil = 0;
  };
  Entry entries[kKept];
  int32_t oldest = 0;  // the entry a new frame replaces
};

// A frame built to be sent in the conversation numbered conversation.
void rememberOwnFrame(OwnFrames& own, const uint8_t* frame, int32_t length, int32_t conversation);
// A playing of a frame (the first or a retransmission) handed to the host, its sound over at
// soundEnd (sampleClock); a frame not remembered yet is remembered now, in conversation.
void noteOwnFramePlayed(OwnFrames& own, const uint8_t* frame, int32_t length, uint64_t soundEnd,
                        int32_t conversation);
// Whether a frame heard at sample now, while the conversation numbered conversation is in
// progress (0: none is), is one of this engine's own.
bool isOwnFrame(const OwnFrames& own, const uint8_t* frame, int32_t length, uint64_t now,
                int32_t conversation);

}  // namespace quorvel
