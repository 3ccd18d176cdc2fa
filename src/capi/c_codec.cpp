// The C interface's jobs without an engine loop: the sound of one message (qv_encode) and the
// messages of a whole recording at any rate (qv_decode_int16, qv_decode_float).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "capi/c_convert.h"
#include "capi/c_message.h"
#include "engine.h"
#include "link/config.h"
#include "link/frame.h"
#include "modem/phase/phase_tx.h"
#include "quorvel/quorvel_c.h"
#include "quorvel/rate_stream.h"

namespace quorvel::capi {
namespace {

// Keeps the one sound a fresh engine plays; a fixed seed fixes the frame's identifier and with it
// every sample of the sound.
class CaptureHost : public Host {
 public:
  std::vector<int16_t> sound;
  std::vector<uint8_t> frame;
  int32_t sounds = 0;
  // Kept apart from seed, so that a seed of 0 is a real seed and not a missing one.
  bool seeded = false;
  int64_t seed = 0;

  void deliverData(const uint8_t*, int32_t) override {}
  void reportError(int32_t, const char*) override {}
  // The samples and the frame are copied because encode reads them after the engine call has
  // returned. A later sound replaces an earlier one, and only the counter shows that there were
  // several.
  void playSound(const SoundBuffer& b, int32_t, const SoundInfo& info) override {
    ++sounds;
    sound.assign(b.samples, b.samples + b.count);
    frame.assign(info.frame, info.frame + info.frameLength);
  }
  std::string readConfText() override { return ""; }
  int64_t calendarSeconds() override { return seeded ? seed : Host::calendarSeconds(); }
};

// Expects options and length already checked by qv_encode. The outputs are written only on
// success, and the sample buffer then belongs to the caller, who releases it with qv_free.
int encode(const uint8_t* data, int32_t length, const qv_encode_options& o, int16_t** samples,
           uint32_t* count, int32_t* frameId) {
  // The default has to be resolved first, since the length limit depends on the mode. Mode 0 means
  // pulse here, while the decoder takes it as both modes.
  const int32_t mode = o.mode == 0 ? QV_MODE_PULSE : o.mode;
  const int32_t limit = mode == QV_MODE_PHASE ? QV_MAX_ENCODE_PHASE : QV_MAX_ENCODE_PULSE;
  if (length > limit) return QV_ERR_TOO_LONG;
  CaptureHost host;
  host.seeded = o.use_seed != 0;
  host.seed = o.seed;
  auto engine = std::make_unique<Engine>(host);  // too large for the stack
  Engine& e = *engine;
  initEngine(e, 0);
  setMode(e, mode);
  setAppId(e, o.app_id);
  // An interval of 0 leaves ack mode off, so the repeat count means playings within the one sound,
  // not retransmissions.
  sendMessage(e, data, length, 0, o.repeat, o.close != 0 ? 1 : 0);
  // Success is judged by what the host captured: with no sound there is nothing to return, and
  // with several only the last would be left.
  if (host.sounds != 1 || host.sound.empty()) return QV_ERR_UNSENDABLE;
  // The force option skips this check, so a phase frame is then returned even if
  // phaseFrameReceivable rejects it.
  if (mode == QV_MODE_PHASE && o.force == 0 &&
      !phaseFrameReceivable(host.frame.data(), static_cast<int32_t>(host.frame.size())))
    return QV_ERR_UNSENDABLE;
  // Allocated with malloc because qv_free calls std::free; the host's own vector is gone when this
  // function returns.
  auto* out = static_cast<int16_t*>(std::malloc(host.sound.size() * sizeof(int16_t)));
  if (out == nullptr) return QV_ERR_NO_MEMORY;
  std::memcpy(out, host.sound.data(), host.sound.size() * sizeof(int16_t));
  *samples = out;
  *count = static_cast<uint32_t>(host.sound.size());
  if (frameId != nullptr) *frameId = readFrameHeader(host.frame.data()).frameId;
  return QV_OK;
}

// Also the size of pcm_, so feed may convert no more than this many samples at once.
constexpr size_t kBlock = 1024;          // samples per feedSamples call
constexpr size_t kFlush = kSampleRate;   // silence after the end, so a last frame completes
constexpr size_t kConvertBlock = 16384;  // input samples converted at a time

// One receiving engine on a recording: every opening message it delivers is passed on, and the
// conversation is reset after each, so that the next opening message is taken on its own.
class DecodeHost : public Host {
 public:
  // The engine receives a reference to a host still being built, so initEngine waits for the body,
  // when all members are set.
  DecodeHost(const qv_decode_options& o, qv_message_fn fn, void* user)
      : fn_(fn), user_(user), engine_(*this) {
    initEngine(engine_, 0);
    setReceiverProfile(engine_, o.receiver == QV_RECEIVER_EXACT ? ReceiverProfile::kExact
                                                                : ReceiverProfile::kRobust);
    setMode(engine_, o.mode == 0 ? QV_MODE_BOTH : o.mode);
    setAppId(engine_, o.app_id);
  }

  int32_t messages = 0;
  bool stopped = false;

  // Converts piece by piece through pcm_: 2500 samples go in as 1024, 1024 and 452. A stop
  // requested by the callback takes effect between pieces.
  void feed(const float* in, size_t n) {
    for (size_t at = 0; at < n && !stopped; at += kBlock) {
      const size_t m = std::min(kBlock, n - at);
      for (size_t i = 0; i < m; ++i) pcm_[i] = pcmOf(in[at + i]);
      feedPcm(pcm_, m);
    }
  }
  void feedPcm(const int16_t* in, size_t n) {
    for (size_t at = 0; at < n && !stopped; at += kBlock) {
      feedSamples(engine_, in + at, static_cast<int32_t>(std::min(kBlock, n - at)));
      // The reset waits until feedSamples has returned, because deliverMessage runs inside that
      // call and the engine is still working on the conversation.
      if (resetPending_) {
        resetConversation(engine_);
        resetPending_ = false;
      }
    }
  }
  void finish() {
    const std::vector<int16_t> silence(kFlush, 0);
    feedPcm(silence.data(), silence.size());
  }

  // Only marks the reset that feedPcm carries out. The message whose callback asks to stop is
  // still counted; further ones from the same block are neither counted nor passed on.
  void deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& m) override {
    resetPending_ = true;
    if (stopped) return;
    ++messages;
    qv_message_info info{};
    // Seconds at the engine's rate, not the recording's: at 44100 samples per second, a read index
    // of 88200 gives 2.0.
    fillMessageInfo(m, static_cast<double>(engine_.front.readIndex) / kSampleRate, info);
    if (fn_ != nullptr && fn_(user_, data, length, &info) != 0) stopped = true;
  }
  void reportError(int32_t, const char*) override {}
  void playSound(const SoundBuffer&, int32_t, const SoundInfo&) override {}
  std::string readConfText() override { return ""; }
  // The clock stands still, so every block is processed in the call that brings it.
  uint32_t timeOfDayMs() override { return 1000; }

 private:
  qv_message_fn fn_;
  void* user_;
  Engine engine_;
  bool resetPending_ = false;
  int16_t pcm_[kBlock] = {};
};

// A null sample pointer is accepted only with a count of 0. Zero for mode or receiver is valid and
// selects the default.
bool validDecode(const void* samples, int64_t count, int32_t rate, const qv_decode_options& o) {
  return (samples != nullptr || count == 0) && count >= 0 && rate > 0 && o.mode >= 0 &&
         o.mode <= QV_MODE_BOTH &&
         (o.receiver == 0 || o.receiver == QV_RECEIVER_ROBUST || o.receiver == QV_RECEIVER_EXACT) &&
         o.app_id >= INT16_MIN && o.app_id <= INT16_MAX;
}

// Feeds count samples, read as floats by at(i), through the rate conversion into the engine.
template <typename Read>
int decode(int64_t count, int32_t rate, const qv_decode_options& o, qv_message_fn fn, void* user,
           int32_t* messages, Read at) {
  std::string error;
  RateStream conversion;
  // Opened before the engine is built, so an unsupported rate costs no engine and calls no
  // callback.
  if (!conversion.open(rate, kSampleRate, error)) return QV_ERR_RATE;
  auto host = std::make_unique<DecodeHost>(o, fn, user);
  std::vector<float> in, out;
  // Converts block by block, so memory use does not grow with the recording's length; a stop also
  // ends the reading of further input.
  for (int64_t from = 0; from < count && !host->stopped;) {
    const int64_t n = std::min<int64_t>(kConvertBlock, count - from);
    in.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) in[static_cast<size_t>(i)] = at(from + i);
    out.clear();
    conversion.process(in.data(), in.size(), out);
    host->feed(out.data(), out.size());
    from += n;
  }
  out.clear();
  // What the conversion still gives out belongs to the recording, so it has to reach the engine
  // before the closing silence does.
  conversion.finish(out);
  host->feed(out.data(), out.size());
  host->finish();
  // Written after a stop as well, so the caller learns how many messages the callback received.
  if (messages != nullptr) *messages = host->messages;
  return host->stopped ? QV_ERR_CALLBACK : QV_OK;
}

// The arguments checked, the options' defaults applied, no exception let out.
template <typename Read>
int decodeChecked(const void* samples, int64_t count, int32_t rate,
                  const qv_decode_options* options, qv_message_fn fn, void* user, int32_t* messages,
                  Read at) {
  qv_decode_options o{};
  if (options != nullptr) o = *options;
  // Cleared before validation, so a refused call reports 0 messages instead of leaving the old
  // value.
  if (messages != nullptr) *messages = 0;
  if (!validDecode(samples, count, rate, o)) return QV_ERR_ARGUMENT;
  try {
    return decode(count, rate, o, fn, user, messages, at);
  } catch (const std::bad_alloc&) {
    return QV_ERR_NO_MEMORY;
  }
}

}  // namespace
}  // namespace quorvel::capi

using quorvel::capi::pcmOf;

extern "C" {

// The sample pointer and count are cleared once the basic arguments pass, so later errors leave
// them null and 0. The frame_id is optional and is set only on success.
int qv_encode(const uint8_t* data, int32_t length, const qv_encode_options* options,
              int16_t** samples, uint32_t* count, int32_t* frame_id) {
  if (samples == nullptr || count == nullptr || length < 0 || (data == nullptr && length > 0))
    return QV_ERR_ARGUMENT;
  *samples = nullptr;
  *count = 0;
  qv_encode_options o{};
  if (options != nullptr) o = *options;
  if (o.mode < 0 || o.mode > QV_MODE_PHASE || o.app_id < INT16_MIN || o.app_id > INT16_MAX ||
      o.repeat < 0 || o.repeat > 100)
    return QV_ERR_ARGUMENT;
  // Has its own code, apart from the invalid arguments, and is reported only after the options
  // have passed.
  if (length == 0) return QV_ERR_EMPTY;
  try {
    return quorvel::capi::encode(data, length, o, samples, count, frame_id);
  } catch (const std::bad_alloc&) {
    return QV_ERR_NO_MEMORY;
  }
}

int qv_decode_int16(const int16_t* samples, int64_t count, int32_t rate,
                    const qv_decode_options* options, qv_message_fn on_message, void* user,
                    int32_t* messages) {
  return quorvel::capi::decodeChecked(samples, count, rate, options, on_message, user, messages,
                                      [&](int64_t i) { return samples[i] / 32768.0f; });
}

// Full scale is -1.0 to 1.0. Clipping and the handling of NaN come in pcmOf, after the rate
// conversion.
int qv_decode_float(const float* samples, int64_t count, int32_t rate,
                    const qv_decode_options* options, qv_message_fn on_message, void* user,
                    int32_t* messages) {
  return quorvel::capi::decodeChecked(samples, count, rate, options, on_message, user, messages,
                                      [&](int64_t i) { return samples[i]; });
}

}  // extern "C"
