// Two engines on one desk: phone A and phone B, each an Engine with a SimHost, connected through a
// Channel in each direction. Simulated time advances in blocks; what each phone plays goes through
// the air into the other's microphone, and the harness plays the host's part (queueing sounds,
// reporting their end through onSoundPlayed). Everything that happens lands in a timestamped
// transcript.
//
//   quorvel::sim::Harness h;                       // default: clean channels, pulse mode
//   setMode(h.a(), 2); setMode(h.b(), 2);
//   h.send(Side::kA, "hello");
//   ASSERT_TRUE(h.runUntil([&] { return h.hostB().delivered.size() == 1; }, 5 * 44100));
//
// Clocks: simulated time counts samples of phone A (44100 per second). Each block, each phone
// plays blockSize samples and its engine is fed what its microphone took in that block (a sample
// more or less with a clock offset). A host's time of day is the simulated time; it stands still
// during a feedSamples call, so the receive budget never cuts processing short and every block is
// processed completely in the call that brings it.
//
// One block: each phone plays the next blockSize samples of its queue (sounds back to back; a
// sound handed over by playSound, during a feed or between runs, starts with the next block);
// both channels carry them; A's engine is fed, then B's; then onSoundPlayed is called once for
// each sound that ended in the block. Events are stamped with the sample they happened at.
#pragma once

#include <quorvel/quorvel.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "recording_host.h"

namespace quorvel::sim {

enum class Side { kA = 0, kB = 1 };
inline Side peerOf(Side s) {
  return s == Side::kA ? Side::kB : Side::kA;
}
inline char sideName(Side s) {
  return s == Side::kA ? 'A' : 'B';
}

enum class EventKind {
  kSoundStarted,  // a sound began to play; frame and mode describe it
  kSoundEnded,    // it finished; onSoundPlayed follows at the end of that block
  kSoundDropped,  // the channel towards the peer lost it (the phone still played it)
  kVerdict,       // a receiver verdict (good or bad frame) that the engine acted on
  kDelivered,     // deliverMessage
  kError,         // reportConversationError
  kDebug,         // debugLog (recorded only when HarnessConfig::transcriptDebug is set)
  kNote,          // a line added by the caller (Harness::note)
};

struct Event {
  uint64_t time = 0;  // simulated samples since start
  Side side = Side::kA;
  EventKind kind = EventKind::kNote;
  int32_t mode = 0;             // 1 pulse, 2 phase (sounds and verdicts)
  int32_t state = 0;            // verdicts: kRxGoodFrame or kRxBadFrame
  int32_t lengthByte = 0;       // verdicts: the first byte heard, the frame's length byte
  int32_t code = 0;             // errors
  uint32_t samples = 0;         // sounds: length in samples
  bool retransmission = false;  // sounds: the engine played its previous frame again
  bool ownFrame = false;        // verdicts: the frame is the one this engine sent last
  std::vector<uint8_t> data;    // the frame (sounds, verdicts) or the delivered message
  MessageInfo message;          // deliveries: what the message is
  ErrorInfo error;              // errors: the conversation it ended
  std::string text;             // error, debug or note text
};

// One line of the transcript: "  1.234 A plays phase 13 B frame id 17 reply 0 last 7424 samples".
std::string formatEvent(const Event& e);
// Printable text in quotes, otherwise hex; at most 48 bytes shown.
std::string describeBytes(const std::vector<uint8_t>& data);
// A frame's length, identifiers, flags and payload ("13 B frame id 17 reply 0 last app 0 ...").
std::string describeFrame(const std::vector<uint8_t>& frame);

class Harness;

// The host of one simulated phone: records what the engine hands it, as the recording host does,
// and forwards to the harness. Its sounds go to the harness's play queue (sounds stays empty);
// its clocks are the simulated time.
class SimHost : public RecordingHost {
 public:
  // Added to the simulated time in readings of the time of day and the calendar.
  uint32_t clockBaseMs = 1000;
  int64_t calendarBase = 1700000000;

  void deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info) override;
  void reportConversationError(const ErrorInfo& info, const char* text) override;
  void playSound(const SoundBuffer& buffer, int32_t playValue, const SoundInfo& info) override;
  void debugLog(int32_t level, const char* text) override;
  void systemLog(int32_t priority, const char* text) override;
  uint32_t timeOfDayMs() override;
  int64_t calendarSeconds() override;
  void traceVerdict(int32_t mode, const RxResult& result) override;

 private:
  friend class Harness;
  Harness* harness_ = nullptr;
  Side side_ = Side::kA;
};

struct HarnessConfig {
  uint32_t blockSize = 1024;  // samples per step of simulated time (per feedSamples call)
  ChannelConfig aToB;         // from A's loudspeaker to B's microphone
  ChannelConfig bToA;
  // Each phone hears its own sound at this level (dB; minus infinity: not at all).
  double selfEchoDb = -INFINITY;
  // Keep what each phone played and what each microphone took in (Harness::capture).
  bool captureAir = false;
  bool transcriptDebug = false;
  ReceiverProfile receivers = ReceiverProfile::kRobust;  // of both phones
};

// Sets both directions to the same channel, with the seeds kept apart, and the clock offset as B's
// against A's: sounds from A reach B stretched by 1 + ppm / 1e6, sounds from B reach A shrunk by
// it.
void setSymmetricChannel(HarnessConfig& config, const ChannelConfig& channel);

struct AirCapture {
  std::vector<int16_t> played[2];      // by side, in the phone's own samples
  std::vector<int16_t> microphone[2];  // what each engine was fed
};

class Harness {
 public:
  explicit Harness(const HarnessConfig& config = {});
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness();

  Engine& engine(Side s);
  SimHost& host(Side s);
  Engine& a() { return engine(Side::kA); }
  Engine& b() { return engine(Side::kB); }
  SimHost& hostA() { return host(Side::kA); }
  SimHost& hostB() { return host(Side::kB); }
  Channel& channel(Side from);

  // sendMessage on that phone's engine (interval and count as sendMessage takes them).
  void send(Side s, const std::vector<uint8_t>& data, int32_t interval = 0, int32_t count = 0,
            bool close = false);
  void send(Side s, const std::string& text, int32_t interval = 0, int32_t count = 0,
            bool close = false);

  // Advances simulated time by at least samples (whole blocks).
  void runFor(uint64_t samples);
  // Runs block by block until done() holds (checked before the first block and after each) or
  // limit samples have passed; returns whether done() held.
  bool runUntil(const std::function<bool()>& done, uint64_t limit);
  // Runs until neither phone has played or queued anything for quietSamples and no sound is in
  // flight, or until limit; returns whether it got quiet. Timers may still be armed.
  bool runUntilQuiet(uint64_t limit, uint64_t quietSamples = kSampleRate / 2);

  uint64_t now() const { return now_; }
  double seconds() const { return static_cast<double>(now_) / kSampleRate; }
  bool playing(Side s) const;
  // Sounds a phone has started playing so far.
  uint32_t soundsPlayed(Side s) const;

  const std::vector<Event>& transcript() const { return events_; }
  std::vector<Event> events(EventKind kind, Side s) const;
  std::string transcriptText() const;
  // Called with every event as it is recorded (e.g. to print a live transcript).
  std::function<void(const Event&)> onEvent;
  void note(Side s, const std::string& text);

  const AirCapture& capture() const { return capture_; }

 private:
  friend class SimHost;
  struct Phone;

  void record(Event e);
  // An up-call's event, placed at the sample that phone's engine is processing.
  void recordFrom(Side s, Event e);
  void queueSound(Side s, const SoundBuffer& b, const SoundInfo& info);
  uint64_t eventTime(Side s) const;
  void step();

  HarnessConfig config_;
  std::unique_ptr<Phone> phones_[2];
  Channel channels_[2];  // by sending side
  uint64_t now_ = 0;
  uint64_t lastSound_ = 0;  // end of the last sound played by either phone
  std::vector<Event> events_;
  AirCapture capture_;
};

}  // namespace quorvel::sim
