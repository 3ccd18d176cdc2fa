// Frames for tests, built by the engine's own frame builder.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "link/frame.h"
#include "quorvel/protocol.h"

namespace quorvel::test {

// The frame of payload with these identifiers and flags (by default the last fragment of a
// message, not closing).
inline Bytes frameOf(const Bytes& payload, int32_t id, int32_t replyTo,
                     FrameFlags flags = kLastFragment) {
  Bytes f(payload.size() + kFrameOverhead);
  buildFrame(f.data(), payload.data(), static_cast<int32_t>(payload.size()), id, replyTo, flags);
  return f;
}

// A frame of the given total length (6..246) with a random payload, opening a conversation.
inline Bytes randomFrame(Random& rng, int32_t length) {
  const Bytes payload = randomBytes(rng, static_cast<size_t>(length - kFrameOverhead));
  return frameOf(payload, kMinFrameId + static_cast<int32_t>(rng() % kMaxFrameId), 0);
}

}  // namespace quorvel::test
