// The frames this engine has sent, for the echo filter.
#include "link/own_frames.h"

#include <cstring>

namespace quorvel {

namespace {

const OwnFrames::Entry* find(const OwnFrames& own, const uint8_t* frame, int32_t length) {
  for (const OwnFrames::Entry& entry : own.entries) {
    if (entry.length == length && memcmp(entry.bytes, frame, static_cast<size_t>(length)) == 0)
      return &entry;
  }
  return nullptr;
}

OwnFrames::Entry* find(OwnFrames& own, const uint8_t* frame, int32_t length) {
  return const_cast<OwnFrames::Entry*>(find(static_cast<const OwnFrames&>(own), frame, length));
}

bool fits(const uint8_t* frame, int32_t length) {
  return frame != nullptr && length > 0 && length <= kMaxFrameLength;
}

OwnFrames::Entry& remember(OwnFrames& own, const uint8_t* frame, int32_t length) {
  OwnFrames::Entry* entry = find(own, frame, length);
  if (entry == nullptr) {
    entry = &own.entries[own.oldest];
    own.oldest = (own.oldest + 1) % OwnFrames::kKept;
    memcpy(entry->bytes, frame, static_cast<size_t>(length));
    entry->length = length;
    entry->heardUntil = OwnFrames::kNotPlayedYet;
  }
  entry->conversation = own.conversation;
  return *entry;
}

}  // namespace

void beginOwnConversation(OwnFrames& own) {
  ++own.conversation;
}

void rememberOwnFrame(OwnFrames& own, const uint8_t* frame, int32_t length) {
  if (!fits(frame, length)) return;
  remember(own, frame, length).heardUntil = OwnFrames::kNotPlayedYet;
}

void noteOwnFramePlayed(OwnFrames& own, const uint8_t* frame, int32_t length, uint64_t soundEnd) {
  if (!fits(frame, length)) return;
  OwnFrames::Entry* entry = find(own, frame, length);
  if (entry == nullptr) entry = &remember(own, frame, length);
  entry->heardUntil = soundEnd + kOwnEchoSpan;
}

bool isOwnFrame(const OwnFrames& own, const uint8_t* frame, int32_t length, uint64_t now) {
  if (!fits(frame, length)) return false;
  const OwnFrames::Entry* entry = find(own, frame, length);
  return entry != nullptr && (entry->conversation == own.conversation || now < entry->heardUntil);
}

}  // namespace quorvel
