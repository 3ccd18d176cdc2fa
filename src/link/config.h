// Engine configuration by the host, and the conversation reset.
#pragma once

#include <cstdint>

namespace quorvel {

struct Engine;

// Builds the tables of the modes set at that moment the first time, resets the conversation and
// sets the answer timeout to 5000 ms. value is ignored.
void initEngine(Engine& e, int32_t value);
// Records the mode bits; builds the carrier table (bit 0x2) and the pulse templates (bit 0x1).
void setMode(Engine& e, int32_t flags);
// Bounds of the phase-mode receiver's length byte: min + 8 and max + 8. Returns 1 when taken
// (lo > 0 and hi <= 240), 0 when refused.
int32_t setExpectedLength(Engine& e, int32_t min, int32_t max);
void setAskTimeout(Engine& e, int32_t ms);
void setAppId(Engine& e, int32_t id);
void resetConversation(Engine& e);

}  // namespace quorvel
