// The frames this engine has sent, for the echo filter.
#include "link/own_frames.h"

#include <cstring>

namespace quorvel {

namespace {

bool fits(const uint8_t* frame, int32_t length) {
  return frame != nullptr && length > 0 && length <= kMaxFrameLength;
}

const OwnFrames::Entry* find(const OwnFrames& own, const uint8_t* frame, int32_t length) {
  for (const OwnFrames::Entry& entry : own.entries) {
    // Lengths are compared first, so memcmp runs only over entries of exactly the frame's length.
    if (entry.length == length && memcmp(entry.bytes, frame, static_cast<size_t>(length)) == 0)
      return &entry;
  }
  return nullptr;
}

OwnFrames::Entry* find(OwnFrames& own, const uint8_t* frame, int32_t length) {
  // Casting const away is sound here because own itself came in as non-const.
  return const_cast<OwnFrames::Entry*>(find(static_cast<const OwnFrames&>(own), frame, length));
}

// The entry of a frame, made (in place of the oldest) when there is none.
OwnFrames::Entry& entryOf(OwnFrames& own, const uint8_t* frame, int32_t length,
                          int32_t conversation) {
  OwnFrames::Entry* entry = find(own, frame, length);
  // A frame already kept reuses its entry, so resending it pushes no other frame out. It also
  // keeps its place in the order of replacement.
  if (entry != nullptr) return *entry;
  entry = &own.entries[own.oldest];
  // The index moves round the kKept entries, so it points at the entry filled longest ago.
  own.oldest = (own.oldest + 1) % OwnFrames::kKept;
  memcpy(entry->bytes, frame, static_cast<size_t>(length));
  entry->length = length;
  entry->conversation = conversation;
  entry->heardUntil = OwnFrames::kNotPlayedYet;
  return *entry;
}

}  // namespace

void rememberOwnFrame(OwnFrames& own, const uint8_t* frame, int32_t length, int32_t conversation) {
  if (!fits(frame, length)) return;
  OwnFrames::Entry& entry = entryOf(own, frame, length, conversation);
  // Set again because an entry found by its bytes may still carry the number of an earlier
  // conversation.
  entry.conversation = conversation;
  entry.heardUntil = OwnFrames::kNotPlayedYet;
}

void noteOwnFramePlayed(OwnFrames& own, const uint8_t* frame, int32_t length, uint64_t soundEnd,
                        int32_t conversation) {
  if (!fits(frame, length)) return;
  // The conversation passed in matters only if the entry has to be made anew; an existing entry
  // keeps its own number, and just its time limit changes.
  entryOf(own, frame, length, conversation).heardUntil = soundEnd + kOwnEchoSpan;
}

bool isOwnFrame(const OwnFrames& own, const uint8_t* frame, int32_t length, uint64_t now,
                int32_t conversation) {
  if (!fits(frame, length)) return false;
  const OwnFrames::Entry* entry = find(own, frame, length);
  if (entry == nullptr) return false;
  // Either reason is enough: the frame belongs to the conversation in progress, however long ago
  // it was played, or its echo span has not yet run out. Number 0 means no conversation, so two
  // zeros do not count as a match and only the time decides.
  return (conversation != 0 && entry->conversation == conversation) || now < entry->heardUntil;
}

}  // namespace quorvel
