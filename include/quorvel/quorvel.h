// The public interface of the engine: a host implements quorvel::Host, creates any number of
// engines and drives each one through the routines below. Nothing else needs to be included.
// An engine takes no locks: calls on one engine (the host's up-calls run inside them) must not
// overlap; different engines share nothing and may run on different threads.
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

// Timer units: the engine's one timer counts recorded samples, and every time it is given (the
// answer timeout, the ack-mode interval) is in units of 88.2 samples, 2 ms of sound each: 5000
// lasts 10 s. Time passes only while feedSamples is called.
//
// Call initEngine first, then setMode and the other settings. initEngine builds the tables of the
// modes set at that moment the first time, resets the conversation and sets the answer timeout to
// 5000 units (10 s). value is ignored.
QUORVEL_API void initEngine(Engine& e, int32_t value);
// Records the mode bits (kModePulse, kModePhase); builds the carrier table (bit 0x2) and the pulse
// templates (bit 0x1).
QUORVEL_API void setMode(Engine& e, int32_t flags);
// Bounds of the phase-mode receiver's length byte: min + 8 and max + 8, so min and max count the
// bytes of an opening message as passed to sendMessage (the frame adds 6, the app id 2); a reply
// of n bytes has the length byte n + 6. Returns 1 when taken (min + 8 > 0 and max + 8 <= 240),
// 0 when refused. At load the bounds are 9 and 248; once any bounds are taken the receiver no
// longer takes a full 240-byte fragment (length byte 246).
QUORVEL_API int32_t setExpectedLength(Engine& e, int32_t min, int32_t max);
// The answer timeout in 2 ms units (3000: 6 s of samples), used from its next arming on.
QUORVEL_API void setAskTimeout(Engine& e, int32_t ms);
// The application id sent with an opening message and checked on one received. It travels as two
// bytes, low byte first, and is read back as a signed 16-bit number: only -32768..32767 can match.
QUORVEL_API void setAppId(Engine& e, int32_t id);
// Ends the conversation: identifiers, timer and partial messages are cleared.
QUORVEL_API void resetConversation(Engine& e);

// Sends length bytes (up to 4096, 4094 when the message opens a conversation) in one frame or as
// 240-byte fragments (233 when the conversation travels in pulse mode). interval > 0: ack mode,
// resent interval 2 ms units (interval * 2 ms of samples) after the sound was played, up to
// count times, until the peer answers; interval 0 and count >= 1: the frame played count times
// within one sound; both 0: played once. closeRequested != 0 closes the conversation with this
// message. The sound is handed to playSound before this returns, unless the peer's sound is still
// on the air: then a later feedSamples starts it.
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
// of the block's duration of wall-clock time. Received messages, errors and the sounds of replies
// and retransmissions reach the host from inside this call. A sending engine must be fed too (its
// own microphone, or silence): its timer runs on the samples it is given.
QUORVEL_API void feedSamples(Engine& e, const int16_t* samples, int32_t count);
// The host has finished playing the last sound handed to playSound (its last sample has left the
// loudspeaker): the ack-mode interval and the answer timeout count from here, and the receivers
// listen afresh.
QUORVEL_API void onSoundPlayed(Engine& e);
// An answer waits while the peer's sound is still on the air, for at most a quarter of the answer
// timeout, counted in recorded samples and on the host's clock (Host::timeOfDayMs): feedSamples
// plays it once the air is clear or either bound has passed. A host that stops feeding samples
// while it waits to play calls serviceEngine instead (EngineStatus::heldSoundDueMs says when),
// which plays a waiting sound whose bound has passed by the host's clock, and does nothing else.
QUORVEL_API void serviceEngine(Engine& e);

}  // namespace quorvel
