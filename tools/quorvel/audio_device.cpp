// PortAudio devices and streams for the live commands.
#include "audio_device.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <pa_linux_alsa.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace quorvel::cli {

namespace {

// ALSA and JACK print every device they probe and do not find on standard error, for each
// initialisation and many a stream opening; none of it helps the user of this tool, whose own
// messages name the device and the cause.
class QuietStderr {
 public:
  QuietStderr() {
    fflush(stderr);
    saved_ = dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, 2);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

void ignoreAlsa(const char*, int, const char*, int, const char*, ...) {}

// Seconds of sound the playback buffer holds at least. Through a sound server the samples pass a
// client thread and a server of ordinary priority on their way; on a machine whose every core is
// busy either can be late by a hundred milliseconds and more (a gap cut into a sound then fails
// its frame), far more than the 35 ms that PulseAudio's ALSA device suggests. A sound waits that
// much longer for the loudspeaker; the engine hears of its end by the device's output time.
constexpr double kPlaybackSlack = 0.3;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const char* direction(bool input) {
  return input ? "input" : "output";
}

std::string quoted(const DeviceInfo& d) {
  return "'" + d.name + "' (index " + std::to_string(d.index) + ")";
}

// Why a stream did not open, in the user's terms.
std::string openError(const DeviceInfo& d, bool input, double rate, int channels, PaError rc) {
  const std::string what =
      "cannot open audio device " + quoted(d) + " to " + (input ? "record" : "play") + " at " +
      std::to_string(static_cast<int>(rate)) + " Hz, " + std::to_string(channels) + " channel(s)";
  const PaHostErrorInfo* host =
      rc == paUnanticipatedHostError ? Pa_GetLastHostErrorInfo() : nullptr;
  // ALSA says EBUSY (16) for a device that another program holds.
  const bool busy = rc == paDeviceUnavailable || (host != nullptr && host->errorCode == -EBUSY);
  if (busy) return "audio device " + quoted(d) + " is busy: another program is using it";
  if (rc == paInvalidSampleRate) return what + ": the device does not take that rate (--rate)";
  if (rc == paInvalidChannelCount) return what + ": the device does not have that many channels";
  std::string cause = Pa_GetErrorText(rc);
  if (host != nullptr && host->errorText != nullptr && *host->errorText != '\0')
    cause += std::string(" (") + host->errorText + ")";
  return what + ": " + cause;
}

}  // namespace

// --- AudioSystem -------------------------------------------------------------------------------

AudioSystem::~AudioSystem() {
  if (!started_) return;
  QuietStderr quiet;
  Pa_Terminate();
}

bool AudioSystem::start(std::string& error) {
  // ALSA also reports what it recovers from (an underrun of a loaded machine) on standard error,
  // while the streams run; this tool counts and reports those itself.
  snd_lib_error_set_handler(ignoreAlsa);
  PaError rc;
  {
    QuietStderr quiet;
    rc = Pa_Initialize();
  }
  if (rc != paNoError) {
    error = std::string("cannot start the sound system (PortAudio): ") + Pa_GetErrorText(rc);
    return false;
  }
  started_ = true;
  return true;
}

std::vector<DeviceInfo> AudioSystem::devices() const {
  std::vector<DeviceInfo> list;
  const int n = Pa_GetDeviceCount();
  const PaDeviceIndex in = Pa_GetDefaultInputDevice(), out = Pa_GetDefaultOutputDevice();
  for (int i = 0; i < n; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr) continue;
    DeviceInfo d;
    d.index = i;
    d.name = info->name != nullptr ? info->name : "";
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    d.hostApi = api != nullptr && api->name != nullptr ? api->name : "";
    d.inputs = info->maxInputChannels;
    d.outputs = info->maxOutputChannels;
    d.defaultRate = info->defaultSampleRate;
    d.defaultInput = i == in;
    d.defaultOutput = i == out;
    list.push_back(d);
  }
  return list;
}

bool AudioSystem::find(const std::string& wanted, bool input, DeviceInfo& device,
                       std::string& error) const {
  const std::vector<DeviceInfo> all = devices();
  if (all.empty()) {
    error =
        "no audio device found: PortAudio sees no sound card and no sound server (is PulseAudio "
        "running, or a sound card present?)";
    return false;
  }
  const auto usable = [&](const DeviceInfo& d) { return (input ? d.inputs : d.outputs) > 0; };
  const auto refuse = [&](const DeviceInfo& d) {
    error = "audio device " + quoted(d) + " cannot " + (input ? "record" : "play") +
            ": it has no " + direction(input) + " channels";
    return false;
  };
  if (wanted.empty()) {
    for (const DeviceInfo& d : all) {
      if (input ? d.defaultInput : d.defaultOutput) {
        device = d;
        return true;
      }
    }
    error = std::string("there is no default audio ") + direction(input) +
            " device; choose one with --device (run 'quorvel devices' for the list)";
    return false;
  }
  if (std::all_of(wanted.begin(), wanted.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const long index = wanted.size() <= 6 ? std::stol(wanted) : -1;
    for (const DeviceInfo& d : all) {
      if (d.index == index) {
        device = d;
        return usable(d) || refuse(d);
      }
    }
    error =
        "there is no audio device with index " + wanted + " (run 'quorvel devices' for the list)";
    return false;
  }
  for (const DeviceInfo& d : all) {
    if (d.name == wanted) {
      device = d;
      return usable(d) || refuse(d);
    }
  }
  std::vector<const DeviceInfo*> matches;
  bool named = false;  // some device has it in its name, usable or not
  for (const DeviceInfo& d : all) {
    if (lower(d.name).find(lower(wanted)) == std::string::npos) continue;
    named = true;
    if (usable(d)) matches.push_back(&d);
  }
  if (matches.size() == 1) {
    device = *matches[0];
    return true;
  }
  if (matches.empty()) {
    error = std::string("no audio ") + (named ? direction(input) + std::string(" ") : "") +
            "device is called '" + wanted + "' or has it in its name (run 'quorvel devices' for " +
            "the list)";
    return false;
  }
  error = "'" + wanted + "' is in the names of several audio devices:";
  for (const DeviceInfo* d : matches) error += " " + quoted(*d);
  error += "; name one exactly or by its index";
  return false;
}

// --- DeviceStream ------------------------------------------------------------------------------

int streamCallback(const void* in, void* out, unsigned long frames,
                   const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* self) {
  auto* s = static_cast<DeviceStream*>(self);
  s->counters_.callbacks.fetch_add(1, std::memory_order_relaxed);
  s->callback(static_cast<const float*>(in), static_cast<float*>(out), frames, *time, flags);
  return paContinue;
}

DeviceStream::~DeviceStream() {
  close();
}

void DeviceStream::close() {
  if (stream_ == nullptr) return;
  QuietStderr quiet;
  Pa_AbortStream(stream_);
  Pa_CloseStream(stream_);
  stream_ = nullptr;
}

bool DeviceStream::open(const DeviceInfo& device, bool input, double rate, int channels,
                        std::string& error) {
  device_ = device;
  rate_ = rate > 0 ? rate : device.defaultRate;
  channels_ = channels;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device.index);
  if (info == nullptr) {
    error = "audio device " + quoted(device) + " has gone";
    return false;
  }
  PaStreamParameters p{};
  p.device = device.index;
  p.channelCount = channels;
  p.sampleFormat = paFloat32;
  // The larger of the device's suggested latencies, and for playing at least kPlaybackSlack: a
  // sound that waits a little longer for the loudspeaker loses nothing (the engine hears of its
  // end by the device's output time), a buffer that runs dry under load cuts a gap into it.
  p.suggestedLatency = input ? info->defaultHighInputLatency
                             : std::max(info->defaultHighOutputLatency, kPlaybackSlack);
  PaError rc;
  {
    QuietStderr quiet;
    rc = Pa_OpenStream(&stream_, input ? &p : nullptr, input ? nullptr : &p, rate_,
                       paFramesPerBufferUnspecified, paNoFlag, streamCallback, this);
    if (rc != paNoError) stream_ = nullptr;
  }
  if (rc != paNoError) {
    error = openError(device, input, rate_, channels, rc);
    return false;
  }
  // The callbacks must keep their pace on a loaded machine: through ALSA their thread asks for
  // real-time scheduling (granted to root and to users with a real-time priority limit; others
  // keep the ordinary scheduling).
  if (Pa_GetHostApiInfo(info->hostApi) != nullptr &&
      Pa_GetHostApiInfo(info->hostApi)->type == paALSA)
    PaAlsa_EnableRealtimeScheduling(stream_, 1);
  {
    QuietStderr quiet;
    rc = Pa_StartStream(stream_);
  }
  if (rc != paNoError) {
    error = openError(device, input, rate_, channels, rc);
    close();
    return false;
  }
  progress_ = std::chrono::steady_clock::now();
  return true;
}

double DeviceStream::time() const {
  return stream_ != nullptr ? Pa_GetStreamTime(stream_) : 0.0;
}

bool DeviceStream::healthy(std::string& why) {
  const PaError active = stream_ != nullptr ? Pa_IsStreamActive(stream_) : 0;
  if (active != 1) {
    why = "audio device " + quoted(device_) + " stopped" +
          (active < 0 ? std::string(": ") + Pa_GetErrorText(active) : std::string());
    return false;
  }
  const uint64_t n = counters_.callbacks.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  if (n != seenCallbacks_) {
    seenCallbacks_ = n;
    progress_ = now;
    return true;
  }
  // A device that has never called back may still be starting up (a sound server can take a
  // moment); one that has called back and then went quiet for two seconds is gone.
  const auto limit = std::chrono::seconds(n == 0 ? 5 : 2);
  if (now - progress_ < limit) return true;
  why = "audio device " + quoted(device_) +
        (n == 0 ? " never began to move sound" : " stopped moving sound") +
        ": it was disconnected, or its sound server stopped";
  return false;
}

// --- CaptureStream -----------------------------------------------------------------------------

bool CaptureStream::open(const DeviceInfo& device, double rate, int channels, int channel,
                         std::string& error) {
  channel_ = channel;
  return DeviceStream::open(device, true, rate, channels, error);
}

double CaptureStream::readUntil() const {
  const double until = writtenUntil_.load(std::memory_order_acquire);
  if (until <= 0) return 0;
  const uint64_t written = written_.load(std::memory_order_acquire);
  const uint64_t read = ring_.totalRead();
  const uint64_t waiting = written > read ? written - read : 0;
  return until - static_cast<double>(waiting) / rate_;
}

void CaptureStream::callback(const float* in, float*, unsigned long frames,
                             const PaStreamCallbackTimeInfo& time, PaStreamCallbackFlags flags) {
  if (flags & paInputOverflow) counters_.hostReported.fetch_add(1, std::memory_order_relaxed);
  if (in == nullptr) return;
  const size_t channels = static_cast<size_t>(channels_);
  constexpr size_t kChunk = 256;
  float mono[kChunk];
  uint64_t lost = 0;
  for (size_t done = 0; done < frames;) {
    const size_t n = std::min(kChunk, static_cast<size_t>(frames) - done);
    const float* frame = in + done * channels;
    for (size_t i = 0; i < n; ++i, frame += channels) {
      if (channel_ > 0) {
        mono[i] = frame[channel_ - 1];
      } else {
        float sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += frame[c];
        mono[i] = sum / static_cast<float>(channels);
      }
    }
    const size_t wrote = ring_.write(mono, n);
    lost += n - wrote;
    written_.fetch_add(wrote, std::memory_order_relaxed);
    done += n;
  }
  // Some host interfaces give no time for the buffer; then it was captured just now.
  const double captured = time.inputBufferAdcTime > 0 ? time.inputBufferAdcTime : time.currentTime;
  writtenUntil_.store(captured + static_cast<double>(frames) / rate_, std::memory_order_release);
  if (lost > 0) {
    counters_.lostSamples.fetch_add(lost, std::memory_order_relaxed);
    counters_.lostEvents.fetch_add(1, std::memory_order_relaxed);
  }
}

// --- PlaybackStream ----------------------------------------------------------------------------

bool PlaybackStream::open(const DeviceInfo& device, double rate, int channels, std::string& error) {
  if (!DeviceStream::open(device, false, rate, channels, error)) return false;
  const PaStreamInfo* info = Pa_GetStreamInfo(stream_);
  latency_ = info != nullptr ? info->outputLatency : 0.0;
  return true;
}

void PlaybackStream::callback(const float*, float* out, unsigned long frames,
                              const PaStreamCallbackTimeInfo& time, PaStreamCallbackFlags flags) {
  const size_t channels = static_cast<size_t>(channels_);
  const uint64_t first = ring_.totalRead();
  const uint64_t expected = expected_.load(std::memory_order_acquire);
  // The card ran dry before this buffer. Between sounds that only stretches the silence; while a
  // sound was on its way it cut a gap into it.
  if ((flags & paOutputUnderflow) && (sounding_ || first < expected))
    counters_.hostReported.fetch_add(1, std::memory_order_relaxed);
  constexpr size_t kChunk = 256;
  float mono[kChunk];
  size_t done = 0;
  while (done < frames) {
    const size_t want = std::min(kChunk, static_cast<size_t>(frames) - done);
    const size_t got = ring_.read(mono, want);
    float* frame = out + done * channels;
    for (size_t i = 0; i < got; ++i, frame += channels) std::fill_n(frame, channels, mono[i]);
    done += got;
    if (got < want) break;
  }
  std::fill(out + done * channels, out + frames * channels, 0.0f);
  sounding_ = done > 0;
  if (done < frames && first + done < expected) {
    counters_.lostSamples.fetch_add(std::min<uint64_t>(frames - done, expected - first - done),
                                    std::memory_order_relaxed);
    counters_.lostEvents.fetch_add(1, std::memory_order_relaxed);
  }
  if (done == 0) return;
  // Some host interfaces give no time for the buffer; then it leaves after the stream's latency.
  const double leaves =
      time.outputBufferDacTime > 0 ? time.outputBufferDacTime : time.currentTime + latency_;
  timings_.push(Timing{first, static_cast<uint32_t>(done), leaves});
}

}  // namespace quorvel::cli
