// Sharing the air. A phone hears its own loudspeaker as well as the peer's, and both phones use
// one band: what the engine knows of the sounds on the air, when it lets a sound of its own start,
// and how long it waits for an answer.
//
// The rules (none of them changes a sound or a frame):
// - A sound does not start while the peer's sound that the engine has just decoded is still
//   playing, nor while a phase-mode carrier is heard, for at most a quarter of the answer timeout.
//   A phase-mode sound goes on for 3396 samples after its frame is decoded (the rest of its tail
//   and its closing silence); the peer's receiver must be free of its own sound when the answer
//   begins.
// - The answer timeout counts from the moment the engine's own sound has been played, and starts
//   again whenever a further copy of the peer's repeat-mode frame is heard: no answer can come
//   while either sound is still playing. While a fragment is awaited it also allows the airtime
//   of a fragment like the one before; when it runs out there, the continueRequest goes out once
//   more before the engine gives up.
// - In ack mode a repeat of the peer's is answered as soon as the peer's sound is over, not put
//   off as if a frame were still coming; a retransmission that falls due while the engine's own
//   sound is still on the air waits for that playing to end.
// - originalTiming turns these timing rules off, for a phone that must behave as engines did
//   before them.
#pragma once

#include <cstdint>

#include "modem/phase/phase_tx.h"
#include "quorvel/protocol.h"

namespace quorvel {

struct Engine;

struct AirState {
  // The original timing: answers go out at once, the answer timeout counts from the moment a
  // frame is handed to the host and allows nothing for airtime or for the peer's repeated sound.
  bool originalTiming = false;

  // --- this engine's sounds ---
  uint32_t soundsPlaying = 0;  // handed to the host, end not yet reported by onSoundPlayed
  // sampleClock value by which the sounds handed to the host have been played, if the host plays
  // them back to back from the moment it gets them; bounds soundsPlaying for a host that never
  // reports the end of playing.
  uint64_t soundsEnd = 0;
  uint32_t ownQuietTail = 0;  // samples at the end of the latest own sound with no carrier in them
  // A frame was sent or resent since the last new good frame was taken: a byte-identical frame
  // from the peer may then be its answer to having missed this engine's frame.
  bool sentSinceGoodFrame = false;
  // A frame waits for the air to clear, to go out in heldMode.
  bool holding = false;
  uint8_t heldFrame[kMaxFrameLength] = {};
  int32_t heldLength = 0;
  int32_t heldMode = 0;
  int32_t heldConversation = 0;  // SoundInfo::conversation of the held frame
  uint64_t holdLimit = 0;  // sampleClock value from which a held frame goes out whatever is heard
  // The same bound on the host's clock, for a host that stops recording while it waits to play:
  // the time of day (Host::timeOfDayMs) when the frame was held, and the milliseconds it may wait.
  uint32_t heldAtMs = 0;
  uint32_t holdBoundMs = 0;

  // --- the peer's sounds ---
  uint64_t peerSoundEnd = 0;  // sampleClock value by which the peer's latest sound heard is over
  uint64_t lastGoodAt = 0;    // readIndex at which the last good frame, or a copy of it, was heard
  uint64_t copySpacing = 0;   // samples between two copies of that frame in one repeat-mode sound
  // Airtime of the answer awaited (a fragment like the one before), added to the answer timeout.
  uint64_t answerAllowance = 0;
  // The continueRequest has been sent again once because its answer timeout ran out.
  bool askedAgain = false;
};

// Samples of a phase-mode sound after the receiver has decoded its frame: the exact receiver
// decides kPhaseEndMargin samples into the frame's tail, the robust one as its last bit ends.
constexpr uint64_t kPhaseSoundAfterDecode = 3396;
constexpr uint64_t kPhaseSoundAfterRobustDecode = kPhaseTail + kPhaseClosingSilence;

// Samples from one copy of a frame to the next inside a repeat-mode sound of that mode.
uint64_t repeatCopySpacing(int32_t mode, const uint8_t* frame, int32_t length);
// Samples of the sound of one playing of a frame in that mode.
uint64_t frameAirtime(int32_t mode, const uint8_t* frame, int32_t length);

// Plays a frame in mode now, or holds it while the air is not clear. A frame held before goes out
// first (at once, unless it is this same frame again), so that every frame sent is played.
void startSound(Engine& e, const uint8_t* frame, int32_t length, int32_t mode);
// Whether a sound of this engine is playing, waiting in the host's queue or held.
bool ownSoundOnAir(const Engine& e);
// Called by feedSamples before a block is processed, and by serviceEngine: plays a held frame once
// the air is clear, or once its bound has passed by the sample clock or by the host's clock.
void releaseHeldSound(Engine& e);
// Milliseconds of the host's clock until a held frame goes out whatever is heard; -1 when none is
// held.
int32_t heldSoundDueMs(const Engine& e);

}  // namespace quorvel
