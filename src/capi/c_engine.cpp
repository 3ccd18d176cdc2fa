// The engine behind the C interface: a Host that passes the engine's up-calls to the C callbacks,
// and the guard that lets a callback send on its own engine (the message waits until the engine
// call that made the callback is done) while any other call from a callback is refused.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "capi/c_convert.h"
#include "capi/c_message.h"
#include "engine.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/send.h"
#include "quorvel/quorvel_c.h"

using quorvel::capi::kMaxMilliseconds;
using quorvel::capi::timerUnits;

namespace quorvel::capi {
namespace {

// A call a callback made on its own engine, run once the engine call in progress is done: a
// message to send, or (soundPlayed) the end of a sound.
struct PendingCall {
  bool soundPlayed = false;
  std::vector<uint8_t> data;
  int32_t interval = 0;  // timer units
  int32_t count = 0;
  int32_t close = 0;
};

class CHost : public Host {
 public:
  explicit CHost(const qv_host& h) : c(h) {}

  void deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info) override;
  void reportError(int32_t code, const char* text) override {
    if (c.on_error != nullptr) c.on_error(c.user, code, text);
  }
  void playSound(const SoundBuffer& b, int32_t, const SoundInfo& info) override;
  std::string readConfText() override { return ""; }
  void debugLog(int32_t level, const char* text) override {
    if (c.on_log != nullptr) c.on_log(c.user, level, text);
  }
  uint32_t timeOfDayMs() override { return c.now_ms != nullptr ? c.now_ms(c.user) : 1000; }

  qv_host c;
  Engine* engine = nullptr;

 private:
  std::vector<uint8_t> lastSound_;  // the frame of the sound played last
};

void CHost::deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& m) {
  qv_message_info info{};
  fillMessageInfo(m, static_cast<double>(engine->front.readIndex) / kSampleRate, info);
  if (c.on_message != nullptr) c.on_message(c.user, data, length, &info);
}

void CHost::playSound(const SoundBuffer& b, int32_t, const SoundInfo& info) {
  qv_sound_info si{};
  si.mode = info.mode;
  si.frame = info.frame;
  si.frame_length = info.frameLength;
  si.conversation = info.conversation;
  if (info.frameLength >= kFrameOverhead) si.frame_id = readFrameHeader(info.frame).frameId;
  const std::vector<uint8_t> frame(info.frame, info.frame + info.frameLength);
  si.retransmission = !frame.empty() && frame == lastSound_;
  lastSound_ = frame;
  if (c.on_sound != nullptr) c.on_sound(c.user, b.samples, b.count, &si);
}

}  // namespace
}  // namespace quorvel::capi

struct qv_engine {
  explicit qv_engine(const qv_host& h) : host(h), engine(host) { host.engine = &engine; }
  quorvel::capi::CHost host;
  quorvel::Engine engine;
  int depth = 0;           // engine calls in progress: nonzero while a callback runs
  bool freeLater = false;  // qv_engine_free from a callback
  std::vector<quorvel::capi::PendingCall> pending;
};

namespace {

using quorvel::capi::PendingCall;

constexpr int32_t kFeedPiece = 1024;  // samples per feedSamples call

// Runs one engine call; the outermost one then sends what callbacks queued, and frees the engine
// when a callback asked for that. Returns false when the engine is gone.
template <typename F>
bool guarded(qv_engine* q, F&& call) {
  ++q->depth;
  call(q->engine);
  if (q->depth == 1) {
    while (!q->pending.empty() && !q->freeLater) {
      PendingCall p = std::move(q->pending.front());
      q->pending.erase(q->pending.begin());
      if (p.soundPlayed) {
        quorvel::onSoundPlayed(q->engine);
      } else {
        quorvel::sendMessage(q->engine, p.data.data(), static_cast<int32_t>(p.data.size()),
                             p.interval, p.count, p.close);
      }
    }
  }
  --q->depth;
  if (q->depth == 0 && q->freeLater) {
    delete q;
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

qv_engine* qv_engine_new(const qv_host* host) {
  qv_host h{};
  if (host != nullptr) h = *host;
  qv_engine* q = new (std::nothrow) qv_engine(h);
  if (q == nullptr) return nullptr;
  quorvel::initEngine(q->engine, 0);
  return q;
}

void qv_engine_free(qv_engine* engine) {
  if (engine == nullptr) return;
  if (engine->depth > 0) {
    engine->freeLater = true;
    return;
  }
  delete engine;
}

int qv_set_mode(qv_engine* engine, int32_t mode_bits) {
  if (engine == nullptr || mode_bits < QV_MODE_PULSE || mode_bits > QV_MODE_BOTH)
    return QV_ERR_ARGUMENT;
  if (engine->depth > 0) return QV_ERR_BUSY;
  guarded(engine, [&](quorvel::Engine& e) { quorvel::setMode(e, mode_bits); });
  return QV_OK;
}

int qv_set_receiver(qv_engine* engine, int32_t profile) {
  if (engine == nullptr || (profile != QV_RECEIVER_ROBUST && profile != QV_RECEIVER_EXACT))
    return QV_ERR_ARGUMENT;
  if (engine->depth > 0) return QV_ERR_BUSY;
  const auto p = profile == QV_RECEIVER_EXACT ? quorvel::ReceiverProfile::kExact
                                              : quorvel::ReceiverProfile::kRobust;
  guarded(engine, [&](quorvel::Engine& e) { quorvel::setReceiverProfile(e, p); });
  return QV_OK;
}

int qv_set_app_id(qv_engine* engine, int32_t app_id) {
  // The receiving side reads the prefix as a signed 16-bit number.
  if (engine == nullptr || app_id < INT16_MIN || app_id > INT16_MAX) return QV_ERR_ARGUMENT;
  if (engine->depth > 0) return QV_ERR_BUSY;
  quorvel::setAppId(engine->engine, app_id);
  return QV_OK;
}

int qv_set_answer_timeout(qv_engine* engine, int32_t ms) {
  if (engine == nullptr || ms < 1 || ms > kMaxMilliseconds) return QV_ERR_ARGUMENT;
  if (engine->depth > 0) return QV_ERR_BUSY;
  quorvel::setAskTimeout(engine->engine, timerUnits(ms));
  return QV_OK;
}

int qv_set_expected_lengths(qv_engine* engine, int32_t min_length, int32_t max_length) {
  if (engine == nullptr) return QV_ERR_ARGUMENT;
  if (engine->depth > 0) return QV_ERR_BUSY;
  return quorvel::setExpectedLength(engine->engine, min_length, max_length) == 1 ? QV_OK
                                                                                 : QV_ERR_ARGUMENT;
}

int qv_reset(qv_engine* engine) {
  if (engine == nullptr) return QV_ERR_ARGUMENT;
  if (engine->depth > 0) return QV_ERR_BUSY;
  engine->pending.clear();
  guarded(engine, [](quorvel::Engine& e) { quorvel::resetConversation(e); });
  return QV_OK;
}

int qv_send(qv_engine* engine, const uint8_t* data, int32_t length,
            const qv_send_options* options) {
  if (engine == nullptr || (data == nullptr && length > 0) || length < 0) return QV_ERR_ARGUMENT;
  if (length == 0) return QV_ERR_EMPTY;
  // An opening message carries the app id first; sendMessage's buffer holds 4096 bytes.
  const bool opening = engine->engine.link.currentId == 0;
  if (length > (opening ? QV_MAX_MESSAGE : QV_MAX_MESSAGE + 2)) return QV_ERR_TOO_LONG;
  qv_send_options o{};
  if (options != nullptr) o = *options;
  if (o.ack_ms < 0 || o.ack_ms > kMaxMilliseconds || o.retries < 0 || o.repeat < 0 ||
      o.repeat > 100 || (o.ack_ms > 0 && o.retries > 1000))
    return QV_ERR_ARGUMENT;
  PendingCall p;
  // The count is the retransmissions in ack mode, the playings within one sound otherwise.
  p.interval = o.ack_ms > 0 ? timerUnits(o.ack_ms) : 0;
  p.count = o.ack_ms > 0 ? o.retries : o.repeat;
  p.close = o.close != 0 ? 1 : 0;
  try {
    p.data.assign(data, data + length);
    if (engine->depth > 0) {
      engine->pending.push_back(std::move(p));
      return QV_OK;
    }
  } catch (const std::bad_alloc&) {
    return QV_ERR_NO_MEMORY;
  }
  guarded(engine, [&](quorvel::Engine& e) {
    quorvel::sendMessage(e, p.data.data(), length, p.interval, p.count, p.close);
  });
  return QV_OK;
}

int qv_feed(qv_engine* engine, const int16_t* samples, int32_t count) {
  if (engine == nullptr || count < 0 || (samples == nullptr && count > 0)) return QV_ERR_ARGUMENT;
  if (engine->depth > 0) return QV_ERR_BUSY;
  // In pieces: the engine runs at most one timer routine per block and keeps the last 8 s of a
  // longer block only, so a whole recording fed in one call loses nothing and its timers fire on
  // time (within a piece, 23 ms).
  int32_t at = 0;
  do {
    const int32_t n = std::min(count - at, kFeedPiece);
    if (!guarded(engine, [&](quorvel::Engine& e) { quorvel::feedSamples(e, samples + at, n); }))
      return QV_OK;  // a callback freed the engine
    at += n;
  } while (at < count);
  return QV_OK;
}

void qv_sound_played(qv_engine* engine) {
  if (engine == nullptr) return;
  if (engine->depth > 0) {
    try {
      PendingCall p;
      p.soundPlayed = true;
      engine->pending.push_back(std::move(p));
    } catch (const std::bad_alloc&) {
    }
    return;
  }
  guarded(engine, [](quorvel::Engine& e) { quorvel::onSoundPlayed(e); });
}

}  // extern "C"
