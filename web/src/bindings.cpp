// The functions the package's JavaScript calls: the C interface with plain numbers for arguments
// (no struct crosses into JavaScript), and the events of a call (messages, sounds, errors) raised
// through the imports of events.js, tagged with the sink the JavaScript side gave.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "quorvel/quorvel_c.h"
#include "quorvel/rate_stream.h"

// Forwards calls with plain numbers to the C interface and carries the events back. The sink
// number given by the caller travels through the C interface as its user pointer; the callbacks
// turn it back into a number and pass it to the imported functions. Live input may first go
// through a RateIn, which the caller creates, passes along with each block and frees, while the
// one-shot decoders take the rate as an argument. The export macro also keeps functions that
// nothing in C++ calls from being dropped.
#define QVW_EXPORT extern "C" __attribute__((used, visibility("default")))

extern "C" {
// events.js
void qvw_js_message(int32_t sink, const uint8_t* data, int32_t length, int32_t mode, int32_t kind,
                    double timeMs, double levelDb, int32_t frameId);
void qvw_js_sound(int32_t sink, const int16_t* samples, uint32_t count, int32_t mode,
                  int32_t frameId);
void qvw_js_error(int32_t sink, int32_t code, const char* text);
}

namespace {

// The number is only carried in the pointer, which is never dereferenced here. Going through
// intptr_t makes the round trip exact whatever the pointer size, negative numbers included.
void* sinkOf(int32_t sink) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(sink));
}
int32_t sinkFrom(void* user) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(user));
}

void onMessage(void* user, const uint8_t* data, int32_t length, const qv_message_info* info) {
  // Seconds become milliseconds, so 1.5 arrives as 1500. The level is passed as NAN, meaning that
  // no figure is given.
  qvw_js_message(sinkFrom(user), data, length, info->mode, info->kind, info->time * 1000.0, NAN,
                 info->first_frame_id);
}

void onSound(void* user, const int16_t* samples, uint32_t count, const qv_sound_info* info) {
  qvw_js_sound(sinkFrom(user), samples, count, info->mode, info->frame_id);
}

void onError(void* user, int32_t code, const char* text) {
  qvw_js_error(sinkFrom(user), code, text);
}

// The decoders take a callback that returns int, unlike the engine's on_message, so this wraps
// onMessage and returns 0 after each message.
int decoded(void* user, const uint8_t* data, int32_t length, const qv_message_info* info) {
  onMessage(user, data, length, info);
  return 0;
}

// Float samples in -1..1 as the engine's 16-bit samples, clipped.
int16_t toInt16(float s) {
  // 0.5 becomes 16384 and -1.0 becomes -32768, but 1.0 becomes 32768, one more than 16 bits can
  // hold.
  const float scaled = std::nearbyint(s * 32768.0f);
  // The limits are applied while the value is still a float, since converting one outside the
  // range of int16_t is undefined.
  return static_cast<int16_t>(scaled >= 32767.0f ? 32767.0f : scaled <= -32768.0f ? -32768.0f : scaled);
}

// A rate converter to 44100 Hz for one engine's recorded stream, with its output blocks.
struct RateIn {
  // The stream carries its state from block to block, so one RateIn must serve a single recording.
  // The two vectors are kept beside it to reuse their memory.
  quorvel::RateStream stream;
  std::vector<float> converted;
  std::vector<int16_t> samples;
};

}  // namespace

QVW_EXPORT const char* qvw_version() {
  return qv_version();
}

QVW_EXPORT const char* qvw_strerror(int32_t code) {
  return qv_strerror(code);
}

QVW_EXPORT qv_engine* qvw_engine_new(int32_t sink) {
  // The braces zero the whole struct, so callbacks not set below are null.
  qv_host host{};
  host.user = sinkOf(sink);
  host.on_message = onMessage;
  host.on_sound = onSound;
  host.on_error = onError;
  return qv_engine_new(&host);
}

QVW_EXPORT void qvw_engine_free(qv_engine* e) {
  qv_engine_free(e);
}

QVW_EXPORT int32_t qvw_set_mode(qv_engine* e, int32_t bits) {
  return qv_set_mode(e, bits);
}

QVW_EXPORT int32_t qvw_set_receiver(qv_engine* e, int32_t profile) {
  return qv_set_receiver(e, profile);
}

QVW_EXPORT int32_t qvw_set_app_id(qv_engine* e, int32_t id) {
  return qv_set_app_id(e, id);
}

QVW_EXPORT int32_t qvw_set_answer_timeout(qv_engine* e, int32_t ms) {
  return qv_set_answer_timeout(e, ms);
}

QVW_EXPORT int32_t qvw_reset(qv_engine* e) {
  return qv_reset(e);
}

QVW_EXPORT int32_t qvw_send(qv_engine* e, const uint8_t* data, int32_t length, int32_t ackMs,
                            int32_t retries, int32_t close, int32_t repeat) {
  qv_send_options o{};
  o.ack_ms = ackMs;
  o.retries = retries;
  o.repeat = repeat;
  o.close = close;
  return qv_send(e, data, length, &o);
}

QVW_EXPORT int32_t qvw_feed(qv_engine* e, const int16_t* samples, int32_t count) {
  return qv_feed(e, samples, count);
}

QVW_EXPORT void qvw_sound_played(qv_engine* e) {
  qv_sound_played(e);
}

QVW_EXPORT RateIn* qvw_rate_new(int32_t fromRate, int32_t toRate) {
  // Running out of memory gives null here instead of an exception that would have to cross into
  // JavaScript.
  auto* r = new (std::nothrow) RateIn;
  if (!r) return nullptr;
  std::string error;
  // The error text is dropped: a rate pair that cannot be opened looks to the caller like a failed
  // allocation, a null result.
  if (!r->stream.open(fromRate, toRate, error)) {
    delete r;
    return nullptr;
  }
  return r;
}

QVW_EXPORT void qvw_rate_free(RateIn* r) {
  delete r;
}

// Converts a block of the stream; the output stays in the converter until the next call:
// *out points to it, and the count is returned. finish != 0 also flushes the stream's end.
QVW_EXPORT int32_t qvw_rate_push(RateIn* r, const float* in, int32_t count, int32_t finish,
                                 const float** out) {
  // Clearing keeps the capacity, so blocks of similar size need no new memory. The pointer from
  // the previous call is no longer valid from here on.
  r->converted.clear();
  r->stream.process(in, static_cast<size_t>(count), r->converted);
  // Comes after process, so that the end of the stream follows the samples of this block.
  if (finish) r->stream.finish(r->converted);
  *out = r->converted.data();
  return static_cast<int32_t>(r->converted.size());
}

// Float samples at the converter's input rate (or at 44100 Hz when r is null) to the engine.
QVW_EXPORT int32_t qvw_feed_float(qv_engine* e, RateIn* r, const float* in, int32_t count) {
  // Used without a converter, and then just for its samples buffer; its stream is never opened.
  // Being static, it keeps that buffer between calls.
  static thread_local RateIn direct;
  RateIn& c = r ? *r : direct;
  const float* at = in;
  size_t n = static_cast<size_t>(count);
  if (r) {
    c.converted.clear();
    c.stream.process(in, n, c.converted);
    at = c.converted.data();
    // From here on n counts converted samples, which is what the engine is told, not the caller's
    // count. The stream is not finished, so successive calls continue one recording.
    n = c.converted.size();
  }
  c.samples.resize(n);
  for (size_t i = 0; i < n; ++i) c.samples[i] = toInt16(at[i]);
  return qv_feed(e, c.samples.data(), static_cast<int32_t>(n));
}

QVW_EXPORT int32_t qvw_encode(const uint8_t* data, int32_t length, int32_t mode, int32_t useSeed,
                              double seed, int32_t repeat, int32_t close, int32_t appId,
                              int32_t force, int16_t** samples, uint32_t* count,
                              int32_t* frameId) {
  qv_encode_options o{};
  o.mode = mode;
  o.app_id = appId;
  o.repeat = repeat;
  o.close = close;
  o.use_seed = useSeed;
  // The seed comes as a double, the number type of JavaScript. Whole numbers up to 2^53 arrive
  // exactly, and a fraction is cut off, so 3.7 becomes 3.
  o.seed = static_cast<int64_t>(seed);
  o.force = force;
  return qv_encode(data, length, &o, samples, count, frameId);
}

QVW_EXPORT void qvw_free(void* p) {
  qv_free(p);
}

namespace {
// Shared by both decoders so that they treat the options alike; fields not set here stay zero.
qv_decode_options decodeOptions(int32_t mode, int32_t receiver, int32_t appId) {
  qv_decode_options o{};
  o.mode = mode;
  o.receiver = receiver;
  o.app_id = appId;
  return o;
}
}  // namespace

QVW_EXPORT int32_t qvw_decode_int16(int32_t sink, const int16_t* samples, int32_t count,
                                    int32_t rate, int32_t mode, int32_t receiver, int32_t appId) {
  const qv_decode_options o = decodeOptions(mode, receiver, appId);
  // The null at the end is where native_decode.c receives the number of messages. Here they are
  // reported one by one through decoded instead.
  return qv_decode_int16(samples, count, rate, &o, decoded, sinkOf(sink), nullptr);
}

QVW_EXPORT int32_t qvw_decode_float(int32_t sink, const float* samples, int32_t count,
                                    int32_t rate, int32_t mode, int32_t receiver, int32_t appId) {
  const qv_decode_options o = decodeOptions(mode, receiver, appId);
  // The rate goes straight to the decoder, so no RateIn is needed, unlike in qvw_feed_float.
  return qv_decode_float(samples, count, rate, &o, decoded, sinkOf(sink), nullptr);
}
