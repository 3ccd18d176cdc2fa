// The Host interface: everything the engine needs from the world around it. The engine never
// plays, records, logs or reads a clock by itself; the Android library realises this interface
// over JNI, the desktop tool and the tests with plain C++ hosts.
#pragma once

#include <cstdint>
#include <string>

#include "quorvel/export.h"

namespace quorvel {

// One sound, mono signed 16-bit at 44100 samples per second. The transmitter that builds it owns
// it and frees it as soon as playSound returns, so a host copies the samples it wants to keep.
struct SoundBuffer {
  uint32_t count = 0;
  int16_t* samples = nullptr;
};

// What a sound carries: the mode it is modulated in (kModePulse 1 or kModePhase 2) and the frame
// it sends. The frame belongs to the engine and is valid only during playSound.
struct SoundInfo {
  int32_t mode = 0;
  const uint8_t* frame = nullptr;
  int32_t frameLength = 0;
};

struct RxResult;

class QUORVEL_API Host {
 public:
  virtual ~Host() = default;

  // One received message, without the sender's application id. The engine keeps ownership of
  // data.
  virtual void deliverData(const uint8_t* data, int32_t length) = 0;
  // A link-protocol failure; text is already formatted (at most 16383 characters).
  virtual void reportError(int32_t code, const char* text) = 0;
  // A sound to play; playValue is the leading integer of readConfText (60 when it has none),
  // passed through unchanged for the host's own use (the engine does not use it); info says which
  // frame it carries in which mode. The host reports the end of playing later through
  // onSoundPlayed.
  virtual void playSound(const SoundBuffer& buffer, int32_t playValue, const SoundInfo& info) = 0;
  // The host's configuration text, read at every transmission; empty when it has none.
  virtual std::string readConfText() = 0;
  // Trace lines of the engine. The Android library discards them.
  virtual void debugLog(int32_t level, const char* text);
  // The system log (on Android: tag "NDKMain" at this priority; 3 debug, 6 error).
  virtual void systemLog(int32_t priority, const char* text);

  // Time of day in milliseconds, seconds * 1000 + microseconds / 1000 in 32-bit arithmetic
  // (differences are taken modulo 2^32). Drives the receive time budget of feedSamples.
  virtual uint32_t timeOfDayMs();
  // Calendar time in whole seconds; seeds the identifier generator of a new conversation.
  virtual int64_t calendarSeconds();

  // Diagnostics: every receiver verdict (good or bad frame) that the dispatcher acts on, with the
  // mode it came on (1 pulse, 2 phase). Lets tools show a frame that was heard but rejected.
  virtual void traceVerdict(int32_t mode, const RxResult& result);
};

}  // namespace quorvel
