// Fuzz target for the whole way of a message through the air: a fuzzed payload sent by a real
// engine's transmitter (either mode, repeated or closing), the sound scaled by a fuzzed gain,
// buried in noise, overwritten in places, shifted by leading silence, and fed in fuzzed block sizes
// to a receiving engine running both receivers. Whatever the damage, that engine may deliver the
// payload or nothing: any other delivery is a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/send.h"

namespace {

using namespace quorvel;

// Reads the input front to back; past its end every byte reads as its default.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte(uint8_t otherwise) { return pos_ < size_ ? data_[pos_++] : otherwise; }
  size_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class Sender : public Host {
 public:
  std::vector<int16_t> sound;
  void deliverData(const uint8_t*, int32_t) override {}
  void reportError(int32_t, const char*) override {}
  void playSound(const SoundBuffer& b, int32_t, const SoundInfo&) override {
    sound.insert(sound.end(), b.samples, b.samples + b.count);
  }
  std::string readConfText() override { return {}; }
  uint32_t timeOfDayMs() override { return 0; }
  // A fixed calendar, so that a run reproduces its identifiers.
  int64_t calendarSeconds() override { return 1700000000; }
};

class Receiver : public Sender {
 public:
  std::vector<uint8_t> payload;
  void deliverData(const uint8_t* data, int32_t length) override {
    if (std::vector<uint8_t>(data, data + length) != payload) {
      fprintf(stderr, "delivered %d bytes that are not the %zu bytes sent\n", length,
              payload.size());
      abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t control = in.byte(0);
  const int32_t mode = (control & 1) ? kModePhase : kModePulse;
  const int32_t repeat = (control >> 1) & 3;  // 0: once
  const bool close = (control >> 3) & 1;
  const double gain = in.byte(64) / 64.0;      // 0 to 4, 1 by default
  const int32_t noise = in.byte(0) * 16;       // noise amplitude, up to about 4000
  const size_t offset = in.byte(0) * 37u;      // leading silence, samples
  const size_t block = 1 + in.byte(255) * 5u;  // samples per feedSamples call
  // A message that opens a conversation fits one frame: 231 bytes in pulse mode, 238 in phase.
  const size_t most = mode == kModePulse ? kMaxPulseFrame - kFrameOverhead - kAppIdPrefixLength
                                         : kFragmentPayload - kAppIdPrefixLength;
  const size_t n = 1 + in.byte(4) % most;
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < n; ++i) payload.push_back(in.byte(static_cast<uint8_t>('a' + i % 26)));

  Sender sender;
  auto tx = std::make_unique<Engine>(sender);
  initEngine(*tx, 0);
  setMode(*tx, mode);
  sendMessage(*tx, payload.data(), static_cast<int32_t>(payload.size()), 0, repeat, close);

  std::vector<int16_t> air(offset, 0);
  uint32_t seed = 12345u + size;
  for (int16_t s : sender.sound) {
    seed = seed * 1103515245u + 12345u;
    const int32_t hiss = noise > 0 ? static_cast<int32_t>(seed >> 16) % (2 * noise + 1) - noise : 0;
    const double v = s * gain + hiss;
    air.push_back(static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v));
  }
  air.resize(air.size() + 8192, 0);  // let the last frame end
  // Overwritten stretches: [position high][position low][length][value high][value low].
  while (in.left() >= 5 && !air.empty()) {
    const size_t at = (in.byte(0) << 8 | in.byte(0)) * air.size() / 65536;
    const size_t run = in.byte(0) % 64;
    const int16_t value = static_cast<int16_t>(in.byte(0) << 8 | in.byte(0));
    for (size_t i = at; i < at + run && i < air.size(); ++i) air[i] = value;
  }

  Receiver receiver;
  receiver.payload = payload;
  auto rx = std::make_unique<Engine>(receiver);
  initEngine(*rx, 0);
  setMode(*rx, kModePulse | kModePhase);
  for (size_t i = 0; i < air.size(); i += block) {
    const size_t k = block < air.size() - i ? block : air.size() - i;
    feedSamples(*rx, air.data() + i, static_cast<int32_t>(k));
  }
  return 0;
}
