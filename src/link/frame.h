// The frame: [length][flags and identifier bits][identifier nibbles][identifier nibbles]
// [payload 0..240][CRC-16/XMODEM, low byte first]. The same in both modulations.
#pragma once

#include <cstdint>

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
// returns its length. Identifiers are 11-bit.
int32_t buildFrame(uint8_t* out, const uint8_t* payload, int32_t length, int32_t frameId,
                   int32_t replyToId, FrameFlags flags);

struct FrameHeader {
  int32_t frameId;
  int32_t replyToId;
  bool lastFragment;
  bool closeConversation;
};

// Reads the header of a frame of at least 4 bytes; byte 0 (the length) is not looked at.
FrameHeader readFrameHeader(const uint8_t* frame);

}  // namespace quorvel
