// The sound card through PortAudio: the device list, finding a device by index or name, and one
// capture and one playback stream whose callbacks only move samples through lock-free rings. The
// engine thread reads and writes the rings; counters tell it of overruns, underruns and a device
// that stopped.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_ring.h"

namespace quorvel::cli {

struct DeviceInfo {
  int index = -1;
  std::string name;
  std::string hostApi;  // "ALSA", "JACK Audio Connection Kit", ...
  int inputs = 0;       // channels
  int outputs = 0;
  double defaultRate = 0;
  bool defaultInput = false;
  bool defaultOutput = false;
};

// PortAudio, started for the lifetime of this object. The sound libraries under it print their
// probing of absent devices on standard error; that chatter is kept off the user's terminal.
class AudioSystem {
 public:
  AudioSystem() = default;
  AudioSystem(const AudioSystem&) = delete;
  AudioSystem& operator=(const AudioSystem&) = delete;
  ~AudioSystem();

  bool start(std::string& error);
  std::vector<DeviceInfo> devices() const;
  // The device the user asked for: "" the default one, digits an index, otherwise a name
  // (exactly, or a part of it that only one device's name holds). It must be able to record (input)
  // or play.
  bool find(const std::string& wanted, bool input, DeviceInfo& device, std::string& error) const;

 private:
  bool started_ = false;
};

// What a stream's callback counts. The engine thread reads them; the callback only adds.
struct StreamCounters {
  std::atomic<uint64_t> callbacks{0};
  std::atomic<uint64_t> lostSamples{0};   // capture: the ring was full; playback: ran dry mid-sound
  std::atomic<uint64_t> lostEvents{0};    // how many times that happened
  std::atomic<uint64_t> hostReported{0};  // the card itself flagged an overflow or underflow
};

// A stream of one direction on one device, mono towards the engine thread.
class DeviceStream {
 public:
  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;
  virtual ~DeviceStream();

  const DeviceInfo& device() const { return device_; }
  double rate() const { return rate_; }
  int channels() const { return channels_; }
  const StreamCounters& counters() const { return counters_; }
  // The stream's clock in seconds (PortAudio's stream time, the clock of the callbacks' times).
  double time() const;
  // Engine thread: checks that the stream still runs and its callbacks keep coming; otherwise
  // says why.
  bool healthy(std::string& why);
  // Stops the callbacks and closes the stream (a subclass's destructor calls it, before the
  // members that its callback uses go away).
  void close();

 protected:
  explicit DeviceStream(size_t ringCapacity) : ring_(ringCapacity) {}
  bool open(const DeviceInfo& device, bool input, double rate, int channels, std::string& error);

  PaStream* stream_ = nullptr;
  DeviceInfo device_;
  double rate_ = 0;
  int channels_ = 1;
  SpscRing<float> ring_;
  StreamCounters counters_;

 private:
  friend int streamCallback(const void*, void*, unsigned long, const PaStreamCallbackTimeInfo*,
                            PaStreamCallbackFlags, void*);
  virtual void callback(const float* in, float* out, unsigned long frames,
                        const PaStreamCallbackTimeInfo& time, PaStreamCallbackFlags flags) = 0;

  // Engine thread: when the callbacks were last seen to advance.
  uint64_t seenCallbacks_ = 0;
  std::chrono::steady_clock::time_point progress_;
};

// The microphone: every frame of the device becomes one mono sample, from one channel or the mix
// of all.
class CaptureStream : public DeviceStream {
 public:
  CaptureStream() : DeviceStream(1 << 17) {}  // 2.7 s at 48000 Hz before an overrun
  ~CaptureStream() override { close(); }
  // channel: 1 for the first, ..., 0 for the mix of all channels.
  bool open(const DeviceInfo& device, double rate, int channels, int channel, std::string& error);
  size_t read(float* out, size_t n) { return ring_.read(out, n); }
  int channel() const { return channel_; }
  // Stream time at which the sample just past the last one read was captured (by the callbacks'
  // times); 0 while unknown.
  double readUntil() const;

 private:
  void callback(const float* in, float* out, unsigned long frames,
                const PaStreamCallbackTimeInfo& time, PaStreamCallbackFlags flags) override;
  int channel_ = 1;
  // Callback only writes: samples written to the ring so far, and the stream time just past the
  // last of them. Read together they may be a buffer apart, which readUntil tolerates.
  std::atomic<uint64_t> written_{0};
  std::atomic<double> writtenUntil_{0.0};
};

// The loudspeaker: mono samples written by the engine thread go to every channel of the device.
// Each callback also reports when its first sample leaves the device, so that the engine thread
// can tell when a given sample has been played.
class PlaybackStream : public DeviceStream {
 public:
  struct Timing {
    uint64_t first = 0;  // index (in samples ever written) of the first sample in the buffer
    uint32_t count = 0;  // samples from the ring in it (the rest was silence)
    double leaves = 0;   // stream time at which the first of them leaves the device
  };

  PlaybackStream() : DeviceStream(1 << 18), timings_(512) {}  // 5.4 s at 48000 Hz
  ~PlaybackStream() override { close(); }
  bool open(const DeviceInfo& device, double rate, int channels, std::string& error);
  size_t write(const float* in, size_t n) { return ring_.write(in, n); }
  size_t space() const { return ring_.space(); }
  // The index just past the last sample of the sound being written: a ring that runs dry before
  // it is an underrun.
  void expectUntil(uint64_t end) { expected_.store(end, std::memory_order_release); }
  bool nextTiming(Timing& t) { return timings_.pop(t); }
  // Samples the callbacks have taken from the ring so far.
  uint64_t played() const { return ring_.totalRead(); }
  double latency() const { return latency_; }

 private:
  void callback(const float* in, float* out, unsigned long frames,
                const PaStreamCallbackTimeInfo& time, PaStreamCallbackFlags flags) override;
  SpscRing<Timing> timings_;
  std::atomic<uint64_t> expected_{0};
  bool sounding_ = false;  // callback only: the last buffer held sound
  double latency_ = 0;
};

}  // namespace quorvel::cli
