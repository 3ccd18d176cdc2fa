// The numbers of the protocol, defined once: what every engine, host and tool agrees on.
#pragma once

#include <cstdint>

namespace quorvel {

// Every sound, played or recorded, is mono signed 16-bit at this rate (samples per second).
constexpr int32_t kSampleRate = 44100;

// Mode bits of setMode; the values 1 and 2 also name the mode a sound or a frame travels on.
constexpr int32_t kModePulse = 0x1;
constexpr int32_t kModePhase = 0x2;

// Codes of Host::reportError.
constexpr int32_t kErrorExceededRetries = 1;  // "Exceeded retries (n)"
constexpr int32_t kErrorAskTimeout = 2;       // "Ask Timeout"
constexpr int32_t kErrorInvalidAppId = 3;     // "Invalid appId"

// A frame: a 4-byte header, 0 to 240 payload bytes, a 2-byte CRC.
constexpr int32_t kFragmentPayload = 240;  // payload bytes per frame of a long message
constexpr int32_t kFrameOverhead = 6;      // header (4) and CRC (2)
constexpr int32_t kMaxFrameLength = kFragmentPayload + kFrameOverhead;  // 246
// The largest frame a pulse-mode receiver takes: a full 240-byte fragment does not travel in
// pulse mode.
constexpr int32_t kMaxPulseFrame = 239;
// So a message whose conversation travels in pulse mode is cut into fragments of at most 233
// payload bytes. A receiver appends fragments of any size.
constexpr int32_t kPulseFragmentPayload = kMaxPulseFrame - kFrameOverhead;

// The longest message an engine sends or takes: 4096 bytes, the application id prefix of an
// opening message included.
constexpr int32_t kMaxMessageLength = 4096;

// A message that opens a conversation carries the sender's application id in front, low byte
// first.
constexpr int32_t kAppIdPrefixLength = 2;

// Frame identifiers are drawn from 1 to 2040; 0 means "no frame" and is never sent.
constexpr int32_t kMinFrameId = 1;
constexpr int32_t kMaxFrameId = 2040;

// A continueRequest: the one-byte payload '{' with lastFragment set, a frame of 7 bytes.
constexpr int32_t kContinueRequestLength = kFrameOverhead + 1;

}  // namespace quorvel
