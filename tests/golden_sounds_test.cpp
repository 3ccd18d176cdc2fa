// The golden transmitted sounds: a digest of every sample the transmitters make for a table of
// messages in both modes (frames from 1 payload byte to the largest each mode takes, the close
// flag, repeats within one sound, continueRequest-like one-byte replies, the first fragment of a
// long message, a run of equal bits that makes phase mode draw identifiers again, pulse mode at
// several transmit gains and over several sounds of one engine). The digests in
// tests/golden/sounds.txt are the same on every architecture; the sounds are what other phones
// hear, so none of them may change.
//
// QUORVEL_GOLDEN_UPDATE=1 writes the file from the code as it stands (tools/golden/make_corpus.sh)
// instead of checking it: only for a change that is meant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frontend/intake.h"
#include "golden.h"
#include "link/config.h"
#include "link/link_state.h"
#include "link/send.h"
#include "test_engine.h"

namespace quorvel::test {
namespace {

const std::string kDigests = std::string(QUORVEL_GOLDEN_DIR) + "/sounds.txt";

// n bytes that never hold two equal bytes in a row (phase mode takes every one of them).
std::vector<uint8_t> pattern(size_t n, uint8_t salt = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 73 + salt * 29 + 41);
  return b;
}

GoldenSend once(std::vector<uint8_t> data, int32_t count = 0, bool close = false) {
  return {std::move(data), 0, count, close};
}

struct SoundCase {
  const char* name;
  int32_t mode;
  // Mean absolute level of the second of samples fed before sending, which sets the pulse-mode
  // transmit gain (0.8 up to a level of 120, 1.9 from 3120); -1 feeds nothing (gain 1.0).
  int32_t level;
  std::vector<GoldenSend> sends;  // on one engine, in order
  const char* confText = "";
};

// Opening messages carry the 2-byte application id in front: 231 bytes make pulse mode's largest
// frame (239 bytes), 238 phase mode's (246). A second message on the same engine answers the
// first, without the prefix: "{" makes a 7-byte frame like a continueRequest.
std::vector<SoundCase> soundCases() {
  const GoldenSend opening = once(pattern(19));
  // Three sounds of one engine: the pulse-mode shaping filter runs on from one to the next.
  const std::vector<GoldenSend> sequence = {once(pattern(40, 5)), once(pattern(10, 6)),
                                            once(pattern(3, 7), 0, true)};
  return {
      {"pulse_open_empty", kModePulse, -1, {once({})}},
      {"pulse_open_1", kModePulse, -1, {once(pattern(1))}},
      {"pulse_open_19", kModePulse, -1, {opening}},
      {"pulse_open_120", kModePulse, -1, {once(pattern(120, 1))}},
      {"pulse_open_231", kModePulse, -1, {once(pattern(231, 2))}},
      {"pulse_close_19", kModePulse, -1, {once(pattern(19), 0, true)}},
      {"pulse_repeat2_19", kModePulse, -1, {once(pattern(19), 2)}},
      {"pulse_repeat3_60", kModePulse, -1, {once(pattern(60, 3), 3)}},
      {"pulse_continue", kModePulse, -1, {opening, once({'{'})}},
      {"pulse_long_600", kModePulse, -1, {once(pattern(600, 4))}},
      {"pulse_gain_low", kModePulse, 50, {opening}},
      {"pulse_gain_1000", kModePulse, 1000, {opening}},
      {"pulse_gain_1620", kModePulse, 1620, {opening}},
      {"pulse_gain_high", kModePulse, 4000, {opening}},
      {"pulse_sequence", kModePulse, 2500, sequence},
      {"pulse_play_value", kModePulse, -1, {opening}, "123"},
      {"both_open_19", kModePulse | kModePhase, -1, {opening}},
      {"phase_open_1", kModePhase, -1, {once(pattern(1))}},
      {"phase_open_19", kModePhase, -1, {opening}},
      {"phase_open_120", kModePhase, -1, {once(pattern(120, 1))}},
      {"phase_open_238", kModePhase, -1, {once(pattern(238, 2))}},
      {"phase_close_19", kModePhase, -1, {once(pattern(19), 0, true)}},
      {"phase_repeat2_19", kModePhase, -1, {once(pattern(19), 2)}},
      {"phase_repeat3_5", kModePhase, -1, {once(pattern(5, 3), 3)}},
      {"phase_continue", kModePhase, -1, {opening, once({'{'})}},
      {"phase_long_600", kModePhase, -1, {once(pattern(600, 4))}},
      {"phase_equal_run", kModePhase, -1, {once(std::vector<uint8_t>(8, 0))}},
      {"phase_sequence", kModePhase, -1, sequence},
  };
}

// One line per sound: "NAME K samples N play V fnv HASH".
std::vector<std::string> soundLines(const SoundCase& c) {
  auto t = std::make_unique<TestEngine>();
  Engine& e = t->engine;
  t->host.confText = c.confText;
  initEngine(e, 0);
  setMode(e, c.mode);
  if (c.level >= 0) {
    const std::vector<int16_t> steady(44100, static_cast<int16_t>(c.level));
    feedSamples(e, steady.data(), static_cast<int32_t>(steady.size()));
  }
  for (const GoldenSend& s : c.sends) {
    sendMessage(e, s.data.data(), static_cast<int32_t>(s.data.size()), s.interval, s.count,
                s.close ? 1 : 0);
  }
  std::vector<std::string> lines;
  for (size_t k = 0; k < t->host.sounds.size(); ++k) {
    const PlayedSound& p = t->host.sounds[k];
    lines.push_back(std::string(c.name) + " " + std::to_string(k + 1) + " samples " +
                    std::to_string(p.samples.size()) + " play " + std::to_string(p.playValue) +
                    " fnv " + hex64(fnv1a64(p.samples.data(), p.samples.size())));
  }
  return lines;
}

TEST(GoldenSounds, EveryTransmittedSampleIsUnchanged) {
  const std::vector<SoundCase> cases = soundCases();
  const char* update = std::getenv("QUORVEL_GOLDEN_UPDATE");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream out(kDigests);
    out << "# FNV-1a 64 of the int16 samples (low byte first) of each sound of "
           "tests/golden_sounds_test.cpp,\n# as the engine made them when "
           "tools/golden/make_corpus.sh wrote this file.\n";
    for (const SoundCase& c : cases) {
      for (const std::string& line : soundLines(c)) out << line << "\n";
    }
    return;
  }

  std::map<std::string, std::vector<std::string>> stored;
  std::ifstream in(kDigests);
  ASSERT_TRUE(in) << "cannot read " << kDigests << " (tools/golden/make_corpus.sh writes it)";
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') stored[line.substr(0, line.find(' '))].push_back(line);
  }
  for (const SoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(sameEvents(stored[c.name], soundLines(c)));
  }
  EXPECT_EQ(stored.size(), cases.size()) << "sounds.txt holds cases that the table lacks";
}

}  // namespace
}  // namespace quorvel::test
