// The public interface of the engine: a host implements quorvel::Host, creates any number of
// engines and drives each one through the routines below. Nothing else needs to be included.
#pragma once

#include <cstdint>
#include <memory>

#include "quorvel/codec.h"
#include "quorvel/export.h"
#include "quorvel/frame.h"
#include "quorvel/host.h"
#include "quorvel/protocol.h"
#include "quorvel/rx_result.h"
#include "quorvel/sounds.h"
#include "quorvel/status.h"
#include "quorvel/version.h"

namespace quorvel {

// One engine: all of its state, bound to one host. Opaque outside the library.
struct Engine;

struct QUORVEL_API EngineDeleter {
  void operator()(Engine* e) const;
};
using EnginePtr = std::unique_ptr<Engine, EngineDeleter>;

// A new engine talking to host, which must outlive it. Null only when memory runs out.
QUORVEL_API EnginePtr createEngine(Host& host);

// Builds the tables of the modes set at that moment the first time, resets the conversation and
// sets the answer timeout to 5000 ms. value is ignored.
QUORVEL_API void initEngine(Engine& e, int32_t value);
// Records the mode bits (kModePulse, kModePhase); builds the carrier table (bit 0x2) and the pulse
// templates (bit 0x1).
QUORVEL_API void setMode(Engine& e, int32_t flags);
// Bounds of the phase-mode receiver's length byte: min + 8 and max + 8. Returns 1 when taken
// (lo > 0 and hi <= 240), 0 when refused.
QUORVEL_API int32_t setExpectedLength(Engine& e, int32_t min, int32_t max);
// The answer timeout in milliseconds, used from its next arming on.
QUORVEL_API void setAskTimeout(Engine& e, int32_t ms);
QUORVEL_API void setAppId(Engine& e, int32_t id);
// Ends the conversation: identifiers, timer and partial messages are cleared.
QUORVEL_API void resetConversation(Engine& e);

// Sends length bytes (up to 4096, 4094 when the message opens a conversation) in one frame or as
// 240-byte fragments. interval > 0: ack mode, retransmitted every interval ms up to count times;
// interval 0 and count >= 1: the frame played count times within one sound. closeRequested != 0
// closes the conversation with this message.
QUORVEL_API void sendMessage(Engine& e, const uint8_t* data, int32_t length, int32_t interval,
                             int32_t count, int32_t closeRequested);
// Which receivers hear the recorded samples. kRobust (the default) runs the room receivers, which
// take every frame the exact receivers take on a clean channel and hold on through noise,
// reflections and clock offsets; kExact runs the exact receivers, bit for bit. Both publish the
// same verdicts, so the link layer behaves the same, and the sounds sent do not change. Any call,
// even with the profile already set, drops a frame being heard and puts both receivers back to
// listening.
enum class ReceiverProfile : int32_t { kExact = 0, kRobust = 1 };
QUORVEL_API void setReceiverProfile(Engine& e, ReceiverProfile profile);

// Appends a recorded block, fires a due timer first, and processes the backlog within a quarter
// of the block's duration of wall-clock time.
QUORVEL_API void feedSamples(Engine& e, const int16_t* samples, int32_t count);
// The host has finished playing the last sound handed to playSound.
QUORVEL_API void onSoundPlayed(Engine& e);
// An answer waits while the peer's sound is still on the air, for at most a quarter of the answer
// timeout, counted in recorded samples and on the host's clock (Host::timeOfDayMs): feedSamples
// plays it once the air is clear or either bound has passed. A host that stops feeding samples
// while it waits to play calls serviceEngine instead (EngineStatus::heldSoundDueMs says when),
// which plays a waiting sound whose bound has passed by the host's clock, and does nothing else.
QUORVEL_API void serviceEngine(Engine& e);

}  // namespace quorvel
