// The engine thread of the live commands: captured sound in, played sounds out, played notices.
#include "live_engine.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "commands.h"
#include "sound_io.h"

namespace quorvel::cli {

namespace {

constexpr size_t kFeedBlock = 1024;  // samples per feedSamples call
// The engine's receive budget is a quarter of each block's duration, meant for a recording thread
// that must not be held up; this thread has nothing else to do, so it lets the engine work off a
// backlog (after a stall) in extra calls without new samples.
constexpr int kBacklogCalls = 64;
constexpr long kTurnNs = 5'000'000;  // 5 ms between turns: a tenth of a typical device buffer

int16_t toPcm(float x) {
  const float v = std::nearbyint(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<int16_t>(v);
}

bool backlog(const Engine& e) {
  const EngineStatus s = engineStatus(e);
  return s.samplesProcessed < s.samplesFed;
}

// The nice value asked for the engine thread and the sound card's threads. A loaded machine runs
// other work at nice 0; at -10 a thread of ours gets about nine tenths of a core against a busy
// loop, so the sound keeps its pace: the sound server's client thread (which moves the played
// samples on, with 100 ms of buffer) and the engine thread (which answers in time). A user
// without the right to raise priority keeps the ordinary one.
constexpr int kLiveNice = -10;

int channelsFor(int available, int wanted) {
  return std::max(1, std::min(available, wanted));
}

}  // namespace

// --- LiveHost ----------------------------------------------------------------------------------

void LiveHost::deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info) {
  client_.onMessage(data, length, info);
}

void LiveHost::reportConversationError(const ErrorInfo& info, const char* text) {
  client_.onError(info, text);
}

LiveHost::LiveHost(LiveEngine& live, LiveClient& client) : live_(live), client_(client) {
  live_.onStarted = [this](const std::string& note) { client_.onSoundStarted(note); };
}

void LiveHost::playSound(const SoundBuffer& buffer, int32_t, const SoundInfo& info) {
  live_.play(buffer.samples, buffer.count, client_.soundNote(info, buffer.count));
}

void LiveHost::traceVerdict(int32_t mode, const RxResult& result) {
  client_.onVerdict(mode, result);
}

// --- LiveEngine --------------------------------------------------------------------------------

LiveEngine::LiveEngine(const LiveSetup& setup) : setup_(setup) {
  gain_ = static_cast<float>(std::pow(10.0, setup.volumeDb / 20.0));
}

LiveEngine::~LiveEngine() {
  // The streams stop before the sound system does.
  capture_.reset();
  playback_.reset();
}

bool LiveEngine::open(std::string& error) {
  // Before the sound system starts: its threads, and those of the sound server's client library,
  // inherit this thread's nice value (on Linux a thread's own, which threads it creates take on).
  setpriority(PRIO_PROCESS, 0, kLiveNice);
  if (!system_.start(error)) return false;
  DeviceInfo in;
  if (!system_.find(setup_.input, true, in, error)) return false;
  if (setup_.channel > in.inputs) {
    error = "audio device '" + in.name + "' has " + std::to_string(in.inputs) +
            " input channel(s); --channel " + std::to_string(setup_.channel) + " is not among them";
    return false;
  }
  capture_ = std::make_unique<CaptureStream>();
  const int inChannels = std::max(setup_.channel, channelsFor(in.inputs, 2));
  if (!capture_->open(in, setup_.rate, inChannels, setup_.channel, error)) return false;
  if (capture_->rate() < kFullBandRate)
    printWarning("audio device '" + in.name + "' records at " +
                 std::to_string(static_cast<int>(capture_->rate())) +
                 " Hz: " + bandLossNote(static_cast<int>(capture_->rate())));
  if (!toEngine_.open(capture_->rate(), kSampleRate, error)) return false;

  if (setup_.play) {
    DeviceInfo out;
    std::string why;
    auto stream = std::make_unique<PlaybackStream>();
    const bool found = system_.find(setup_.output, false, out, why);
    if (found && stream->open(out, setup_.rate, channelsFor(out.outputs, 2), why)) {
      playback_ = std::move(stream);
      if (!toDevice_.open(kSampleRate, playback_->rate(), error)) return false;
    } else if (setup_.playOptional) {
      printWarning(why +
                   "; listening without playing, so long messages cannot be fetched and "
                   "nothing is answered");
    } else {
      error = why;
      return false;
    }
  }
  // Open is over once sound moves both ways: a listener that says it listens hears from then on,
  // and the first sound does not go to a device that is still starting up.
  const auto moving = [this] {
    return capture_->counters().callbacks.load() > 0 &&
           (playback_ == nullptr || playback_->counters().callbacks.load() > 0);
  };
  const timespec pause{0, kTurnNs};
  while (!moving()) {
    if (!capture_->healthy(error) || (playback_ != nullptr && !playback_->healthy(error)))
      return false;
    nanosleep(&pause, nullptr);
  }
  return true;
}

void LiveEngine::play(const int16_t* samples, uint32_t count, std::string note) {
  Sound s;
  s.note = std::move(note);
  if (playback_ != nullptr) {
    std::vector<float> in(count);
    for (uint32_t i = 0; i < count; ++i) in[i] = samples[i] / 32768.0f * gain_;
    toDevice_.process(in.data(), in.size(), s.samples);
    toDevice_.finish(s.samples);
  }
  sounds_.push_back(std::move(s));
}

bool LiveEngine::turn(Engine& e, std::string& error) {
  const timespec pause{0, kTurnNs};
  nanosleep(&pause, nullptr);
  if (!capture_->healthy(error)) return false;
  if (playback_ != nullptr && !playback_->healthy(error)) return false;
  capture();
  movePlayback();
  feed(e, takeNotices());
  reportLosses();
  return true;
}

void LiveEngine::capture() {
  captured_.resize(16384);
  const size_t n = capture_->read(captured_.data(), captured_.size());
  capturedUntil_ = capture_->readUntil();
  converted_.clear();
  toEngine_.process(captured_.data(), n, converted_);
  block_.resize(converted_.size());
  std::transform(converted_.begin(), converted_.end(), block_.begin(), toPcm);
}

std::vector<size_t> LiveEngine::takeNotices() {
  // The sounds' end times are on the stream clock; the block's last sample was captured just
  // before capturedUntil_. Without capture times, a sound that has left is noticed at once.
  // Should the capture times lag the playback clock, a sound is noticed kNoticeSlack after it
  // left all the same, at the end of the block.
  constexpr double kNoticeSlack = 0.25;
  const double now = playback_ != nullptr && !sounds_.empty() ? playback_->time() : 0.0;
  const double until = capturedUntil_ > 0 ? capturedUntil_ : now;
  std::vector<size_t> at;
  while (!sounds_.empty() && sounds_.front().announced && sounds_.front().leaves >= 0) {
    const double leaves = sounds_.front().leaves;
    if (until >= leaves) {
      const double after = (until - leaves) * kSampleRate;
      at.push_back(block_.size() - static_cast<size_t>(std::min<double>(after, block_.size())));
    } else if (now >= leaves + kNoticeSlack) {
      at.push_back(block_.size());
    } else {
      break;
    }
    sounds_.pop_front();
  }
  return at;
}

void LiveEngine::feed(Engine& e, const std::vector<size_t>& notices) {
  // The engine hears that a sound has played where its end lies in the recorded stream, not
  // later: a receiver that began on the peer's answer just after that end keeps it (a late notice
  // would take the answer for a frame that began on the engine's own sound).
  size_t next = 0;
  for (size_t at = 0; at < block_.size() || next < notices.size();) {
    while (next < notices.size() && notices[next] <= at) {
      onSoundPlayed(e);
      ++next;
    }
    if (at >= block_.size()) break;
    size_t k = std::min(kFeedBlock, block_.size() - at);
    if (next < notices.size()) k = std::min(k, notices[next] - at);
    feedSamples(e, block_.data() + at, static_cast<int32_t>(k));
    if (onFed) onFed(block_.data() + at, k);
    fed_ += k;
    at += k;
  }
  for (int k = 0; k < kBacklogCalls && backlog(e); ++k) feedSamples(e, nullptr, 0);
}

bool LiveEngine::locate(uint64_t index, uint64_t offset, double& at) {
  while (timing_.count == 0 || timing_.first + timing_.count <= index) {
    if (!playback_->nextTiming(timing_)) return false;
  }
  // A buffer that begins after the sample means the callbacks' reports got ahead of this thread
  // and the one that played it was dropped: it has left already.
  at = index < timing_.first
           ? timing_.leaves
           : timing_.leaves +
                 static_cast<double>(index + offset - timing_.first) / playback_->rate();
  return true;
}

void LiveEngine::movePlayback() {
  // Into the ring, in order, as far as it has room.
  for (Sound& s : sounds_) {
    if (s.written == s.samples.size()) continue;
    if (s.written == 0) s.start = written_;
    const size_t n = playback_->write(s.samples.data() + s.written, s.samples.size() - s.written);
    s.written += n;
    written_ += n;
    s.end = s.start + s.samples.size();
    // Set after the samples are in, so that the callback never counts the gap before a sound
    // begins to arrive as an underrun.
    playback_->expectUntil(s.end);
    if (s.written < s.samples.size()) break;
  }
  // When the first and the last sample of each sound leave the device, from the callbacks' times.
  for (Sound& s : sounds_) {
    if (s.leaves >= 0) continue;
    if (s.samples.empty()) {
      s.begins = s.leaves = 0;  // nothing to wait for (or no device to play it on)
      continue;
    }
    if (s.written == 0 || (s.begins < 0 && !locate(s.start, 0, s.begins))) break;
    if (s.written < s.samples.size() || !locate(s.end - 1, 1, s.leaves)) break;
  }
  // The stream's clock is asked only while a sound waits for it: through a sound server each
  // reading is a round trip.
  const double now = playback_ != nullptr && !sounds_.empty() ? playback_->time() : 0.0;
  for (Sound& s : sounds_) {
    if (s.announced) continue;
    if (s.begins < 0 || now < s.begins) break;
    s.announced = true;
    if (onStarted && !s.note.empty()) onStarted(s.note);
  }
}

void LiveEngine::reportLosses() {
  const DeviceStream* streams[2] = {capture_.get(), playback_.get()};
  for (int i = 0; i < 2; ++i) {
    if (streams[i] == nullptr) continue;
    const StreamCounters& c = streams[i]->counters();
    const uint64_t lost = c.lostSamples.load(), host = c.hostReported.load();
    const std::string name = "'" + streams[i]->device().name + "'";
    if (lost > reportedLost_[i]) {
      printWarning(i == 0 ? "input overrun: " + std::to_string(lost - reportedLost_[i]) +
                                " samples captured on " + name +
                                " were lost because the engine fell behind; a message heard "
                                "then may be lost"
                          : "output underrun: " + name + " ran out of sound for " +
                                std::to_string(lost - reportedLost_[i]) +
                                " samples in the middle of a sound; the peer may not hear it");
      reportedLost_[i] = lost;
    }
    if (host > reportedHost_[i]) {
      printWarning(name + " reported " + std::to_string(host - reportedHost_[i]) + " " +
                   (i == 0 ? "input overflow(s)" : "output underflow(s)") +
                   " of the sound card itself");
      reportedHost_[i] = host;
    }
  }
}

std::string LiveEngine::lossReport() const {
  std::string s;
  const DeviceStream* streams[2] = {capture_.get(), playback_.get()};
  for (int i = 0; i < 2; ++i) {
    if (streams[i] == nullptr) continue;
    const StreamCounters& c = streams[i]->counters();
    if (c.lostEvents.load() == 0 && c.hostReported.load() == 0) continue;
    if (!s.empty()) s += "; ";
    s += std::string(i == 0 ? "input overruns: " : "output underruns: ") +
         std::to_string(c.lostEvents.load()) + " (" + std::to_string(c.lostSamples.load()) +
         " samples), reported by the card: " + std::to_string(c.hostReported.load());
  }
  return s;
}

}  // namespace quorvel::cli
