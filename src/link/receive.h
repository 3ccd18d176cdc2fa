// Frame reception: places a good frame in the conversation, collects fragments, answers
// continueRequests and repeats, checks the application id and delivers complete messages.
#pragma once

#include <cstdint>

namespace quorvel {

struct Engine;

// frame holds a whole CRC-checked frame of length bytes (CRC included); mode is 1 for pulse mode,
// 2 for phase mode.
void handleFrame(Engine& e, const uint8_t* frame, int32_t length, int32_t mode);

}  // namespace quorvel
