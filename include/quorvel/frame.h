// The frame, what every engine sends and hears: [length][flags and identifier bits][identifier
// nibbles][identifier nibbles][payload 0..240][CRC-16/XMODEM, low byte first]. The same in both
// modulations. These routines build and read frames for tools that follow conversations on the
// air; an engine does all of it by itself.
#pragma once

#include <cstdint>

#include "quorvel/export.h"

namespace quorvel {

constexpr uint8_t kContinueRequestByte = 0x7B;  // '{', the one-byte payload of a continueRequest

// The two flag bits of a frame's header.
struct FrameFlags {
  bool lastFragment;       // the message ends with this frame
  bool closeConversation;  // the conversation ends with this frame
};
constexpr FrameFlags kMoreFragments{false, false};
constexpr FrameFlags kLastFragment{true, false};
constexpr FrameFlags kClosingFragment{true, true};

// Writes the frame of a payload of length bytes (0..240) into out (room for length + 6 bytes) and
// returns its length. Identifiers are 11-bit (only their low 11 bits are sent).
QUORVEL_API int32_t buildFrame(uint8_t* out, const uint8_t* payload, int32_t length,
                               int32_t frameId, int32_t replyToId, FrameFlags flags);

struct FrameHeader {
  int32_t frameId;    // 1..2040 from a conforming sender
  int32_t replyToId;  // the frame it answers; 0 when it opens a conversation
  bool lastFragment;
  bool closeConversation;
};

// Reads the header of a frame of at least 4 bytes; byte 0 (the length) is not looked at. The
// payload is bytes 4 to length - 3; an opening message's payload begins with the application id,
// low byte first.
QUORVEL_API FrameHeader readFrameHeader(const uint8_t* frame);

// The phase-mode receiver takes at most 32 equal bits in a row between two phase turns (the
// first run counting the ten preamble 1-bits) ...
constexpr int32_t kMaxPhaseRun = 32;
// ... and a frame that ends in at most 21 1-bits (its last run is closed by the receiver's
// predicted end, 700 samples after its bits run out, unless 32 bit periods without a phase turn
// end the frame first; the missing bits then stay 0).
constexpr int32_t kMaxPhaseTrailingOnes = 21;
// Whether a phase-mode receiver can take every run of this frame's bits. An engine draws another
// identifier for a frame that fails; a payload that itself holds such a run cannot be helped.
QUORVEL_API bool phaseFrameReceivable(const uint8_t* frame, int32_t length);

}  // namespace quorvel
