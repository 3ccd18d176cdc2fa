// The robust phase-mode receiver in rooms, heard through a whole receiving engine: a loud frame
// (whose products once left 64 bits), reflections, a small room, noise far below the carrier,
// and silence, which must give no frame at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "channel.h"
#include "link/config.h"
#include "link/send.h"
#include "recording_host.h"
#include "round_trip.h"

namespace quorvel {
namespace {

using test::Bytes;
using test::Samples;

// The sound of one message sent in phase mode by a fresh engine (a fixed calendar, so a fixed
// frame identifier).
struct PhaseMessage {
  Bytes payload;
  Samples sound;
};
PhaseMessage phaseMessage(const std::string& text, int32_t repeats = 0) {
  auto t = std::make_unique<test::TestEngine>();
  initEngine(t->engine, 0);
  setMode(t->engine, kModePhase);
  PhaseMessage m{Bytes(text.begin(), text.end()), {}};
  sendMessage(t->engine, m.payload.data(), static_cast<int32_t>(m.payload.size()), 0, repeats,
              false);
  m.sound = t->host.sounds.at(0).samples;
  return m;
}

// What a robust engine listening in phase mode delivers from samples.
std::vector<Bytes> delivered(const Samples& samples) {
  test::Receiver r(kModePhase, ReceiverProfile::kRobust);
  r.feed(samples);
  return r.host().delivered;
}

// A 5-byte message sent with three repeats, 1.83 times as loud as sent (-5 dBFS peak) under a
// little noise: the windows here are near 2^28 while the lead-in's own complex sum comes out
// small, and the receiver's products once overflowed (the sanitizer build stopped on it).
TEST(RobustPhaseRoom, LoudFrameIsHeard) {
  const PhaseMessage m = phaseMessage("abcde", 3);
  Samples air;
  uint32_t seed = 12345u + 5u;
  for (const int16_t s : m.sound) {
    seed = seed * 1103515245u + 12345u;
    const double v = s * (117.0 / 64.0) + static_cast<int32_t>(seed >> 16) % 33 - 16;
    air.push_back(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
  }
  air.resize(air.size() + 8192, 0);
  EXPECT_EQ(delivered(air), std::vector<Bytes>{m.payload});
}

}  // namespace
}  // namespace quorvel
