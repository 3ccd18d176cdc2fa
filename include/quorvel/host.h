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
  // The conversation the frame belongs to (MessageInfo::conversation); 0 for a frame sent outside
  // any conversation (a repeat answered after this engine closed one).
  int32_t conversation = 0;
};

// What a delivered message is within its conversation.
enum class MessageKind : int32_t {
  kOpening = 0,  // it opened the conversation: it carried the sender's application id
  kReply = 1,    // a later message of the conversation, which goes on after it
  kClosing = 2,  // the sender ended the conversation with it (it may also have opened it)
};

// The facts of one delivered message. Frame identifiers are 11-bit (1 to 2040; 0 = none).
struct MessageInfo {
  MessageKind kind = MessageKind::kReply;
  // The message was the first of its conversation: true for every kOpening message, and for a
  // kClosing one that opened and closed the conversation in one. appId is valid only then.
  bool opensConversation = false;
  // The mode its last frame came on: kModePulse 1 or kModePhase 2.
  int32_t mode = 0;
  // frameId of its first and of its last frame (the same for a message of one frame).
  int32_t firstFrameId = 0;
  int32_t lastFrameId = 0;
  // replyToId of its first frame: the frame of this engine that it answers (0 when it opens).
  int32_t replyToId = 0;
  // Frames it came in: 1, or the number of fragments of a longer message.
  int32_t fragmentCount = 0;
  // The conversation it belongs to: this engine numbers its conversations 1, 2, 3 ... in the
  // order they start, whichever side opens them. Both sides see the same openingFrameId.
  int32_t conversation = 0;
  // frameId of the frame that opened the conversation, sent by either side.
  int32_t openingFrameId = 0;
  // The application id the opening message carried (the engine's own, since only a matching one
  // is delivered), as the signed 16-bit number it is compared as.
  int32_t appId = 0;
};

// The facts of one reported error. Every error ends the conversation it names; the identifiers
// are those that stood just before it ended.
struct ErrorInfo {
  int32_t code = 0;            // kErrorExceededRetries, kErrorAskTimeout or kErrorInvalidAppId
  int32_t conversation = 0;    // as MessageInfo::conversation; 0 when none had started
  int32_t openingFrameId = 0;  // as MessageInfo::openingFrameId
  // The mode the conversation travelled on (kModePulse 1 or kModePhase 2).
  int32_t mode = 0;
  // frameId of this engine's last frame and of the peer's last frame taken (0: none yet).
  int32_t lastSentFrameId = 0;
  int32_t lastHeardFrameId = 0;
  // kErrorExceededRetries: the retransmissions made, the limit that ran out; 0 otherwise.
  int32_t retries = 0;
  // kErrorInvalidAppId: the application id the opening message carried, as the signed 16-bit
  // number it is compared as; 0 otherwise.
  int32_t appId = 0;
};

struct RxResult;

class QUORVEL_API Host {
 public:
  virtual ~Host() = default;

  // One received message, without the sender's application id. The engine keeps ownership of
  // data. The engine calls deliverMessage, whose default forwards here: a host that does not
  // override deliverMessage gets every message here, one that does gets none.
  virtual void deliverData(const uint8_t* data, int32_t length);
  // A link-protocol failure; text is already formatted (at most 16383 characters). The engine
  // calls reportConversationError, whose default forwards here.
  virtual void reportError(int32_t code, const char* text);
  // One received message with what it is: the default passes data and length to deliverData.
  virtual void deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info);
  // One error with the conversation it ended: the default passes info.code and text to
  // reportError.
  virtual void reportConversationError(const ErrorInfo& info, const char* text);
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
  // Diagnostics: every attempt a receiver gave up (kRxAbandoned: a sync, or a carrier, that
  // turned out to carry no frame it could read), with why and how far it got. No link-layer
  // effect follows one beyond the receive side's reset.
  virtual void traceAttempt(int32_t mode, const RxResult& result);
};

}  // namespace quorvel
