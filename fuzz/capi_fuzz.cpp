// Fuzz target for the C interface: whole recordings of any samples at any rate through
// qv_decode_int16 and qv_decode_float (the rate conversion included), qv_encode of any message and
// options, and an engine driven by any sequence of calls, with callbacks that send, end sounds,
// make refused calls and free their own engine.
#include <cstdint>
#include <cstring>
#include <vector>

#include "quorvel/quorvel_c.h"

namespace {

// A cursor over the fuzz input. Past the end each read gives 0 and n stays at 0, so p cannot run
// beyond the data; later code also takes p and n directly for the unread rest.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() { return n > 0 ? (--n, *p++) : 0; }
  int32_t int32() {
    uint32_t v = 0;
    // The first byte read becomes the highest: 00 00 AC 44 gives 44100. Shifting unsigned keeps a
    // set top bit well defined.
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return static_cast<int32_t>(v);
  }
};

// Rates the converter meets in practice, and now and then any 32-bit number.
int32_t rateOf(Reader& r) {
  static const int32_t kRates[] = {44100, 48000, 8000, 22050, 96000, 11025, 192000, 44101, 172};
  const uint8_t pick = r.byte();
  // Only picks 240 to 255, 16 of 256, read a raw rate; a pick of 10 gives index 1, which is 48000.
  if (pick < 240) return kRates[pick % (sizeof kRates / sizeof kRates[0])];
  return r.int32();
}

// Returns 0 for the first message and 1 from the second on, counting in the int that user points
// to.
int stopAfterOne(void* user, const uint8_t*, int32_t, const qv_message_info*) {
  return ++*static_cast<int*>(user) > 1;
}

// State shared by the driving loop and the engine's callbacks through qv_host.user, so it has to
// outlive the engine.
struct Driven {
  qv_engine* engine = nullptr;
  uint8_t action = 0;
  bool freed = false;
};

void onMessage(void* user, const uint8_t* data, int32_t length, const qv_message_info*) {
  auto* d = static_cast<Driven*>(user);
  if (d->action & 1) qv_send(d->engine, data, length, nullptr);
  if (d->action & 2) qv_set_mode(d->engine, QV_MODE_PHASE);
  // Comes last because the engine must not be touched once freed. The pointer is not cleared;
  // freed is what ends the driving loop and prevents a second free.
  if ((d->action & 4) && !d->freed) {
    qv_engine_free(d->engine);
    d->freed = true;
  }
}

void onSound(void* user, const int16_t*, uint32_t, const qv_sound_info* info) {
  auto* d = static_cast<Driven*>(user);
  if (info->frame_length < 6) __builtin_trap();
  if (d->action & 8) qv_sound_played(d->engine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const uint8_t job = r.byte();
  if (job % 3 == 0) {
    const int32_t rate = rateOf(r);
    qv_decode_options o{};
    o.mode = r.byte() % 4;
    o.receiver = r.byte() % 3;
    int found = 0;
    if (job & 0x10) {
      // Copied out because r.p may not be aligned for a float. Leftover bytes are dropped: 7 bytes
      // give one sample.
      std::vector<float> samples(r.n / 4);
      if (!samples.empty()) std::memcpy(samples.data(), r.p, samples.size() * 4);  // NaN, inf too
      qv_decode_float(samples.data(), static_cast<int64_t>(samples.size()), rate, &o, stopAfterOne,
                      &found, nullptr);
    } else {
      std::vector<int16_t> samples(r.n / 2);
      if (!samples.empty()) std::memcpy(samples.data(), r.p, samples.size() * 2);
      qv_decode_int16(samples.data(), static_cast<int64_t>(samples.size()), rate, &o, stopAfterOne,
                      &found, nullptr);
    }
  } else if (job % 3 == 1) {
    qv_encode_options o{};
    o.mode = r.byte() % 4;
    // The remainder keeps its sign, so ids run from -39999 to 39999.
    o.app_id = r.int32() % 40000;
    o.repeat = r.byte() % 110;
    o.close = r.byte() & 1;
    o.use_seed = 1;
    o.seed = r.int32();
    o.force = r.byte() & 1;
    int16_t* sound = nullptr;
    uint32_t count = 0;
    const int rc = qv_encode(r.p, static_cast<int32_t>(r.n), &o, &sound, &count, nullptr);
    // sound starts as null, so success must set it and failure must leave it null.
    if ((rc == QV_OK) != (sound != nullptr)) __builtin_trap();
    qv_free(sound);
  } else {
    Driven d;
    d.action = r.byte();
    qv_host h{};
    h.user = &d;
    h.on_message = onMessage;
    h.on_sound = onSound;
    d.engine = qv_engine_new(&h);
    qv_set_mode(d.engine, r.byte() % 5);
    qv_set_receiver(d.engine, r.byte() % 3);
    qv_set_expected_lengths(d.engine, r.byte() - 20, r.byte());
    while (r.n > 0 && !d.freed) {
      const uint8_t op = r.byte();
      // The length byte counts units of 16: 3 asks for 48 bytes, 255 for 4080. std::min takes r.n
      // by reference, so the cap already excludes the length byte.
      const size_t n = std::min<size_t>(r.byte() * 16u, r.n);
      switch (op % 5) {
        case 0: {
          qv_send_options so{};
          // One byte sets all three options: op 235 (0xEB) lands here with ack_ms 500, retries 3
          // and close set.
          so.ack_ms = op & 0x20 ? 500 : 0;
          so.retries = op >> 6;
          so.close = op & 0x8;
          qv_send(d.engine, r.p, static_cast<int32_t>(n), &so);
          break;
        }
        case 1: {
          std::vector<int16_t> samples(n / 2);
          if (!samples.empty()) std::memcpy(samples.data(), r.p, samples.size() * 2);
          qv_feed(d.engine, samples.data(), static_cast<int32_t>(samples.size()));
          break;
        }
        case 2:
          qv_sound_played(d.engine);
          break;
        case 3:
          qv_reset(d.engine);
          break;
        default: {
          std::vector<int16_t> silence(op * 64u, 0);  // time passes: timers fire
          qv_feed(d.engine, silence.data(), static_cast<int32_t>(silence.size()));
        }
      }
      // Moves on only after the call, which may have read from r.p. Operations that use no payload
      // skip their n bytes too.
      if (n > 0) {
        r.p += n;
        r.n -= n;
      }
    }
    if (!d.freed) qv_engine_free(d.engine);
  }
  return 0;
}
