// Round trips for tests: a pulse-mode sending engine, and a receiving engine in either mode fed
// through feedSamples that counts the verdicts the dispatcher acts on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "bytes.h"
#include "engine.h"
#include "frames.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/send.h"
#include "modem/pulse/pulse_tx.h"
#include "test_engine.h"

namespace quorvel::test {

// The sending side: one transmitter engine whose shaping filter runs on from sound to sound.
class Sender {
 public:
  Sender() : t_(std::make_unique<TestEngine>()) {}
  Samples sound(const Bytes& frame, double txGain = 1.0, int32_t repeatCount = 0) {
    Engine& e = t_->engine;
    e.front.txGain = txGain;
    e.link.repeatCount = repeatCount;
    playFrame(e, frame.data(), static_cast<int32_t>(frame.size()), 60);
    Samples s = std::move(t_->host.sounds.back().samples);
    t_->host.sounds.clear();
    return s;
  }

 private:
  std::unique_ptr<TestEngine> t_;
};

// A test engine that hears through the receivers of profile.
inline std::unique_ptr<TestEngine> testEngineOn(ReceiverProfile profile) {
  auto t = std::make_unique<TestEngine>();
  setReceiverProfile(t->engine, profile);
  return t;
}

// The receiving side: an engine in the given mode on the given receivers, fed through
// feedSamples in blocks of changing sizes (one sample, odd sizes, a whole second) so that block
// boundaries fall everywhere.
class Receiver {
 public:
  Receiver(int32_t mode, ReceiverProfile profile) : t_(testEngineOn(profile)) {
    initEngine(t_->engine, 0);
    setMode(t_->engine, mode);
  }
  Engine& engine() { return t_->engine; }
  RecordingHost& host() { return t_->host; }

  // Fed in blocks of exactly this size (the last one shorter).
  void feed(const Samples& s, size_t block) {
    for (size_t i = 0; i < s.size(); i += block) {
      const size_t n = std::min(block, s.size() - i);
      feedSamples(t_->engine, s.data() + i, static_cast<int32_t>(n));
    }
  }
  const std::vector<Verdict>& verdicts() const { return t_->host.verdicts; }
  // Fed in blocks of changing sizes.
  void feed(const Samples& s) {
    static const size_t kBlocks[] = {1, 7, 333, 4410, 1021, 44100};
    for (size_t pos = 0; pos < s.size();) {
      const size_t n = std::min(kBlocks[block_++ % 6], s.size() - pos);
      feedSamples(t_->engine, s.data() + pos, static_cast<int32_t>(n));
      pos += n;
    }
  }
  // Pulse-mode verdicts with this state and exactly these bytes.
  int32_t count(int32_t state, const Bytes& frame) const {
    return static_cast<int32_t>(
        std::count_if(t_->host.verdicts.begin(), t_->host.verdicts.end(), [&](const Verdict& v) {
          return v.mode == kModePulse && v.state == state && v.frame == frame;
        }));
  }
  int32_t goodVerdicts() const {
    return static_cast<int32_t>(
        std::count_if(t_->host.verdicts.begin(), t_->host.verdicts.end(),
                      [](const Verdict& v) { return v.state == kRxGoodFrame; }));
  }

 private:
  std::unique_ptr<TestEngine> t_;
  size_t block_ = 0;
};

// The part of a sound that a frame's reception depends on: the loud last 8000 samples of the
// intro sound, the train, and the outro sound's first 3000 samples, past the 1930 samples by
// which the receiver lags behind its input.
inline Samples receptionPart(const Samples& s) {
  const size_t closingPulse = s.size() - kPulseSoundTail;
  return Samples(s.begin() + 20000, s.begin() + closingPulse + kPulseOutroOffset + 3000);
}

}  // namespace quorvel::test
