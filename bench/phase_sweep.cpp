// The sweep behind phase_rx_test's operating point (PhaseChannel.WeakNoisySoundStillDecodes):
// frames received through the channel simulator against noise and level, then frames heard in a
// minute of noise alone. Prints one line per point; run by hand:
//   build/bench/phase_sweep
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "channel.h"
#include "phase_channel.h"
#include "round_trip.h"

namespace {

using quorvel::test::ChannelScore;
using quorvel::test::levelDb;
using quorvel::test::runPhaseChannel;

constexpr int kFrames = 100;
constexpr uint32_t kSeed = 11;

void print(const char* what, const ChannelScore& s) {
  std::printf("%s: %3d/%d good, %d wrong\n", what, s.good, kFrames, s.wrong);
}

}  // namespace

int main() {
  char what[96];
  for (double snr : {12.0, 10.0, 9.0, 8.0, 7.0, 6.0, 5.0, 4.0, 3.0}) {
    std::snprintf(what, sizeof what, "len 32, level 1/20, noise %4.1f dB below", snr);
    print(what, runPhaseChannel(kFrames, 32, levelDb(20), snr, kSeed));
  }
  for (double div : {20.0, 100.0, 105.0, 110.0, 120.0, 150.0}) {
    std::snprintf(what, sizeof what, "len 32, level 1/%.0f, silence", div);
    print(what, runPhaseChannel(kFrames, 32, levelDb(div), INFINITY, kSeed));
  }
  for (double div : {40.0, 60.0, 80.0, 100.0}) {
    std::snprintf(what, sizeof what, "len 32, level 1/%.0f, noise 10 dB below", div);
    print(what, runPhaseChannel(kFrames, 32, levelDb(div), 10.0, kSeed));
  }
  for (int32_t len : {9, 100, 246}) {
    for (double snr : {10.0, 8.0, 6.0}) {
      std::snprintf(what, sizeof what, "len %d, level 1/20, noise %.0f dB below", len, snr);
      print(what, runPhaseChannel(kFrames, len, levelDb(20), snr, kSeed));
    }
  }
  for (double dbfs : {-50.0, -20.0}) {
    // A minute of noise alone: frames heard in it, and any that would pass the CRC.
    quorvel::sim::ChannelConfig config;
    config.noiseDbfs = dbfs;
    quorvel::sim::Channel air(config);
    quorvel::test::Receiver r(quorvel::kModePhase);
    const quorvel::test::Samples silence(44100, 0);
    for (int second = 0; second < 60; ++second) {
      r.feed(air.run(silence.data(), silence.size()), 4096);
    }
    int good = 0;
    for (const quorvel::test::Verdict& v : r.verdicts()) good += v.state == quorvel::kRxGoodFrame;
    std::printf("60 s of noise at %.0f dBFS: %zu verdicts, %d good\n", dbfs, r.verdicts().size(),
                good);
  }
  return 0;
}
