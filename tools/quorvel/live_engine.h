// An engine on a real sound card. One thread, the caller's, runs the engine: it takes the captured
// sound from the capture ring, converts it to 44100 Hz and feeds it; it converts every sound the
// engine plays to the device rate and writes it to the playback ring; and it tells the engine a
// sound has played once its last sample has left the device. The sound card's callbacks do nothing
// but move samples through the rings.
//
//   LiveEngine live(setup);              // devices and their rates
//   MyClient client;                     // what the command does with messages and errors
//   LiveHost host(live, client);
//   EnginePtr engine = createEngine(host);
//   if (!live.open(error)) ...
//   while (running) if (!live.turn(engine, error)) ...   // device gone: error names it
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quorvel/quorvel.h>
#include <quorvel/rate_stream.h>

#include "audio_device.h"

namespace quorvel::cli {

struct LiveSetup {
  std::string input;  // devices as AudioSystem::find takes them; "" the default
  std::string output;
  bool play = true;           // open the output device (the engine's time runs on captured
                              // samples, so the input device is always opened)
  bool playOptional = false;  // go on without an output device (with a warning) when none opens
  double rate = 0;            // the devices' rate; 0: each device's own default
  int channel = 1;            // the capture channel, 1 the first; 0 the mix of all
  double volumeDb = 0;        // gain of the played sounds
};

// What a live command sees of its engine. Called on the engine thread, inside LiveEngine::turn.
class LiveClient {
 public:
  virtual ~LiveClient() = default;
  virtual void onMessage(const uint8_t* data, int32_t length, const MessageInfo& info) = 0;
  virtual void onError(const ErrorInfo& info, const char* text) = 0;
  virtual void onVerdict(int32_t, const RxResult&) {}
  // A sound the engine hands over (samples at 44100 Hz; info names its mode and frame):
  // what to say when it begins to leave the loudspeaker, or nothing.
  virtual std::string soundNote(const SoundInfo&, uint32_t) { return ""; }
  // The sound with that note has begun to leave the loudspeaker.
  virtual void onSoundStarted(const std::string&) {}
  virtual std::string confText() { return ""; }
};

class LiveEngine;

// The engine's host: sounds go to the sound card, the time of day is the real clock, everything
// else goes to the command's client.
class LiveHost : public Host {
 public:
  LiveHost(LiveEngine& live, LiveClient& client);

  void deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info) override;
  void reportConversationError(const ErrorInfo& info, const char* text) override;
  void playSound(const SoundBuffer& buffer, int32_t playValue, const SoundInfo& info) override;
  std::string readConfText() override { return client_.confText(); }
  void traceVerdict(int32_t mode, const RxResult& result) override;

 private:
  LiveEngine& live_;
  LiveClient& client_;
};

class LiveEngine {
 public:
  explicit LiveEngine(const LiveSetup& setup);
  ~LiveEngine();
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  // Starts the sound system, finds the devices and starts their streams.
  bool open(std::string& error);
  // One turn of the engine thread: waits a few milliseconds for sound, feeds what was captured,
  // moves the engine's sounds on and reports those that have played. False when a device stopped;
  // error names it.
  bool turn(Engine& e, std::string& error);

  // Called by LiveHost on the engine thread; note goes back to onStarted when the sound begins
  // to leave the device.
  void play(const int16_t* samples, uint32_t count, std::string note);
  std::function<void(const std::string&)> onStarted;
  // Called with every block of captured samples after the engine has taken it.
  std::function<void(const int16_t*, size_t)> onFed;
  // A sound is waiting, playing, or has not yet been reported as played.
  bool playing() const { return !sounds_.empty(); }
  // Seconds of captured sound fed to the engine.
  double secondsHeard() const { return static_cast<double>(fed_) / 44100.0; }
  const CaptureStream* capture() const { return capture_.get(); }
  const PlaybackStream* playback() const { return playback_.get(); }
  // Overruns and underruns so far, in a sentence; empty when there were none.
  std::string lossReport() const;

 private:
  // Takes what was captured since the last turn, at 44100 Hz, into block_.
  void capture();
  // Feeds block_, with an onSoundPlayed before the sample at each of notices (ascending).
  void feed(Engine& e, const std::vector<size_t>& notices);
  // Writes the sounds into the playback ring, finds when they begin and leave the device, and
  // announces those that have begun.
  void movePlayback();
  // The sounds that have played by the end of block_, each with the sample of block_ at which its
  // end lies; the engine hears of each in turn.
  std::vector<size_t> takeNotices();
  // Moves the timing cursor on to the callback buffer that played sample index; false when it has
  // not been played yet. at becomes the stream time at which that sample (plus offset samples)
  // leaves the device.
  bool locate(uint64_t index, uint64_t offset, double& at);
  void reportLosses();

  LiveSetup setup_;
  AudioSystem system_;
  std::unique_ptr<CaptureStream> capture_;
  std::unique_ptr<PlaybackStream> playback_;
  RateStream toEngine_, toDevice_;
  float gain_ = 1.0f;

  uint64_t fed_ = 0;          // samples at 44100 Hz fed to the engine
  double capturedUntil_ = 0;  // stream time just past block_'s last sample; 0 unknown
  std::vector<float> captured_, converted_;
  std::vector<int16_t> block_;

  // Played sounds at the device rate, in the order they play.
  struct Sound {
    std::vector<float> samples;
    std::string note;
    size_t written = 0;  // samples already in the ring
    uint64_t start = 0;  // index of its first sample among all samples written
    uint64_t end = 0;    // index just past its last sample
    double begins = -1;  // stream time at which its first sample leaves the device; -1 unknown
    double leaves = -1;  // stream time at which its last sample has left the device
    bool announced = false;
  };
  std::deque<Sound> sounds_;
  uint64_t written_ = 0;  // samples ever written to the playback ring
  PlaybackStream::Timing timing_;

  uint64_t reportedLost_[2] = {0, 0};
  uint64_t reportedHost_[2] = {0, 0};
};

}  // namespace quorvel::cli
