// Phase-mode frames and sounds for tests, and runs of frames through the channel simulator to one
// receiver: shared by phase_rx_test and the sweep behind its operating point (bench/phase_sweep).
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "bytes.h"
#include "channel.h"
#include "crc.h"
#include "frames.h"
#include "link/send.h"
#include "modem/phase/phase_tx.h"
#include "test_engine.h"
#include "round_trip.h"

namespace quorvel::test {

// A frame of len bytes (9..248) with random contents and a valid CRC. Up to 246 bytes it is a
// link-layer frame from buildFrame; longer ones exist only as raw bytes (the CRC of the rest in
// the last two, low byte first). Frames holding more than 32 equal bits in a row (which phase
// mode cannot carry) are drawn again.
inline Bytes randomPhaseFrame(Random& rng, int32_t len) {
  Bytes f;
  do {
    if (len <= kMaxFrameLength) {
      f = randomFrame(rng, len);
    } else {
      f.assign(static_cast<size_t>(len), 0);
      f[0] = static_cast<uint8_t>(len);
      for (size_t i = 1; i < f.size(); ++i) f[i] = rng.byte();
      const uint16_t crc = crc16(f.data(), len - 2);
      f[f.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
      f[f.size() - 1] = static_cast<uint8_t>(crc >> 8);
    }
  } while (longestPhaseRun(f.data(), len) > kMaxPhaseRun);
  return f;
}

// The sound modulatePhase makes for a frame (bytes sent as they are, whatever they hold).
inline Samples phaseSound(const Bytes& frame) {
  auto t = std::make_unique<TestEngine>();
  setMode(t->engine, kModePhase);
  playFrame(t->engine, frame.data(), static_cast<int32_t>(frame.size()), 60);
  return std::move(t->host.sounds.at(0).samples);
}

struct ChannelScore {
  int good = 0;   // frames received intact
  int wrong = 0;  // good verdicts whose bytes differ from what was sent
};

// Sends `frames` random frames of len bytes one after the other through the channel simulator
// to one receiver, each behind 50 ms (2205 samples) of lead time, fed in blocks of 4096. The
// sound is attenuated by gainDb; white noise snrDb below the RMS of the attenuated sound (its
// silences included) plays from the start of each frame's lead time on (none when infinite).
inline ChannelScore runPhaseChannel(int frames, int32_t len, double gainDb, double snrDb,
                                    uint32_t seed) {
  Random rng(seed);
  sim::ChannelConfig config;
  config.gainDb = gainDb;
  config.snrDb = snrDb;
  config.seed = seed;
  sim::Channel air(config);
  Receiver r(kModePhase, ReceiverProfile::kExact);
  ChannelScore score;
  for (int i = 0; i < frames; ++i) {
    const Bytes f = randomPhaseFrame(rng, len);
    const Samples sound = phaseSound(f);
    Samples played(2205, 0);
    played.insert(played.end(), sound.begin(), sound.end());
    air.admitSound(sound.data(), sound.size());
    const size_t before = r.verdicts().size();
    r.feed(air.run(played.data(), played.size()), 4096);
    bool got = false;
    for (size_t k = before; k < r.verdicts().size(); ++k) {
      const Verdict& v = r.verdicts()[k];
      if (v.state != kRxGoodFrame) continue;
      if (v.frame == f) {
        got = true;
      } else {
        ++score.wrong;
      }
    }
    score.good += got ? 1 : 0;
  }
  return score;
}

// Attenuation in dB for 1/divisor of full level.
inline double levelDb(double divisor) {
  return -20.0 * std::log10(divisor);
}

}  // namespace quorvel::test
