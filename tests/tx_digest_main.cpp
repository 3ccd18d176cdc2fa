// Digests of the transmitted sounds for a fixed table of frames, so that two builds (two
// architectures, two compilers) can be shown to put the same samples on the air.
//
//   tx_digest                 prints one line per case: the case, its sample count and digest
//   tx_digest --expect FILE   also compares with FILE (the output of another build), names every
//                             case whose sound differs and exits 1 when any does
//
// The digest is FNV-1a 64 over the samples, each as two bytes, low byte first. Every sound is
// computed here at run time; nothing is stored. Phase mode runs lengths and repeat counts; pulse
// mode also runs transmit gains, each set the way a device sets it, by the level tracker from a
// second of recorded samples. The pulse-mode cases go through one engine in order, so the shaping
// filter's state runs on from sound to sound as it does on a device. The receiver's pulse
// templates (built at run time with exp) are digested too, as they decide what a device hears.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "frames.h"
#include "frontend/dispatch.h"
#include "frontend/frontend_state.h"
#include "link/config.h"
#include "link/link_state.h"
#include "modem/phase/phase_tx.h"
#include "modem/pulse/pulse_tx.h"

namespace {

using quorvel::Engine;

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325u;
constexpr uint64_t kFnvPrime = 0x100000001b3u;

uint64_t fnvByte(uint64_t h, uint8_t b) {
  return (h ^ b) * kFnvPrime;
}

uint64_t fnvSamples(const int16_t* s, uint32_t count) {
  uint64_t h = kFnvOffset;
  for (uint32_t i = 0; i < count; ++i) {
    const auto u = static_cast<uint16_t>(s[i]);
    h = fnvByte(fnvByte(h, static_cast<uint8_t>(u & 0xFF)), static_cast<uint8_t>(u >> 8));
  }
  return h;
}

// Keeps the digest of every sound played and nothing else.
class DigestHost : public quorvel::Host {
 public:
  struct Sound {
    uint32_t count;
    uint64_t digest;
  };
  std::vector<Sound> sounds;

  void deliverData(const uint8_t*, int32_t) override {}
  void reportError(int32_t, const char*) override {}
  void playSound(const quorvel::SoundBuffer& b, int32_t, const quorvel::SoundInfo&) override {
    sounds.push_back({b.count, fnvSamples(b.samples, b.count)});
  }
  std::string readConfText() override { return ""; }
  uint32_t timeOfDayMs() override { return 0; }
  int64_t calendarSeconds() override { return 1700000000; }
};

struct Station {
  DigestHost host;
  Engine engine{host};
};

// A frame of the given total length (6..246) whose payload and identifier come from a fixed seed
// (the tests' random source gives the same stream on every platform), so that every build sends
// the same bytes.
std::vector<uint8_t> tableFrame(int32_t length) {
  quorvel::test::Random rng(7919u * static_cast<uint32_t>(length));
  return quorvel::test::randomFrame(rng, length);
}

// Level tracker input: a second of samples of mean absolute level `level`, alternating in sign.
// The tracker sets the pulse-mode transmit gain from it when the second is complete.
void hearLevel(Engine& e, int32_t level) {
  for (uint32_t i = 0; i < quorvel::kLevelSpan; ++i) {
    quorvel::processSample(e, i % 2 == 0 ? level : -level);
  }
}

constexpr int32_t kDefaultGain = -1;  // a pulse case that keeps the gain at load (1.0)

struct Case {
  int32_t mode;
  int32_t length;
  int32_t repeatCount;
  int32_t level;  // pulse mode: the level heard before sending, or kDefaultGain
};

// The cases at the gain at load come first, before any level is heard. Levels 744, 920 and 1575
// give gains that come out one bit apart when the tracker's g * 1.1 + 0.8 is fused into one
// multiply-add, and for some sample values the truncated product then changes; levels 0 and 5000
// give the bounds 0.8 and 1.9.
const Case kCases[] = {
    {quorvel::kModePhase, 6, 0, 0},
    {quorvel::kModePhase, 7, 0, 0},
    {quorvel::kModePhase, 13, 1, 0},
    {quorvel::kModePhase, 64, 0, 0},
    {quorvel::kModePhase, 64, 2, 0},
    {quorvel::kModePhase, 246, 0, 0},
    {quorvel::kModePulse, 6, 0, kDefaultGain},
    {quorvel::kModePulse, 13, 0, kDefaultGain},
    {quorvel::kModePulse, 13, 2, kDefaultGain},
    {quorvel::kModePulse, 239, 0, kDefaultGain},
    {quorvel::kModePulse, 7, 0, 0},
    {quorvel::kModePulse, 13, 0, 920},
    {quorvel::kModePulse, 64, 1, 920},
    {quorvel::kModePulse, 13, 0, 1575},
    {quorvel::kModePulse, 64, 0, 5000},
    {quorvel::kModePulse, 246, 2, 744},
};

std::vector<std::pair<std::string, std::string>> computeDigests() {
  std::vector<std::pair<std::string, std::string>> lines;
  char text[160];

  // One station per mode, set up as a host would; each sends its cases in table order.
  auto phase = std::make_unique<Station>();
  auto pulse = std::make_unique<Station>();
  quorvel::initEngine(phase->engine, 0);
  quorvel::setMode(phase->engine, quorvel::kModePhase);
  quorvel::initEngine(pulse->engine, 0);
  quorvel::setMode(pulse->engine, quorvel::kModePulse);

  for (const Case& c : kCases) {
    const bool isPhase = c.mode == quorvel::kModePhase;
    Station& s = isPhase ? *phase : *pulse;
    Engine& e = s.engine;
    if (!isPhase && c.level != kDefaultGain) hearLevel(e, c.level);
    const std::vector<uint8_t> frame = tableFrame(c.length);
    const size_t before = s.host.sounds.size();
    const quorvel::Sound sound =
        isPhase ? quorvel::modulatePhase(e.phaseTx, frame.data(), c.length, c.repeatCount)
                : quorvel::modulatePulse(e.pulseTx, frame.data(), c.length, c.repeatCount,
                                         e.front.txGain);
    if (sound.samples) {
      const uint32_t count = static_cast<uint32_t>(sound.count);
      s.host.sounds.push_back({count, fnvSamples(sound.samples.get(), count)});
    }
    std::string key = isPhase ? "phase" : "pulse";
    key += " length=" + std::to_string(c.length) + " repeat=" + std::to_string(c.repeatCount);
    std::string result;
    if (!isPhase) {
      key += " level=" + (c.level == kDefaultGain ? "none" : std::to_string(c.level));
      // The gain in hexadecimal floating point: exact, so a difference in it shows.
      std::snprintf(text, sizeof text, "gain=%a ", e.front.txGain);
      result = text;
    }
    if (s.host.sounds.size() != before + 1) {
      result += "played " + std::to_string(s.host.sounds.size() - before) + " sounds, not 1";
    } else {
      const DigestHost::Sound& sound = s.host.sounds.back();
      std::snprintf(text, sizeof text, "samples=%" PRIu32 " fnv1a64=%016" PRIx64, sound.count,
                    sound.digest);
      result += text;
    }
    lines.emplace_back(key, result);
  }

  uint64_t h = kFnvOffset;
  for (const auto& row : pulse->engine.pulseRx.pulseTemplates) {
    for (const int32_t v : row) {
      for (int shift = 0; shift < 32; shift += 8) {
        h = fnvByte(h, static_cast<uint8_t>(static_cast<uint32_t>(v) >> shift));
      }
    }
  }
  std::snprintf(text, sizeof text, "fnv1a64=%016" PRIx64, h);
  lines.emplace_back("pulse receiver templates", text);
  return lines;
}

// Lines are "<case>: <result>".
int compareWith(const char* path, const std::vector<std::pair<std::string, std::string>>& lines) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "tx_digest: cannot read %s\n", path);
    return 2;
  }
  std::map<std::string, std::string> expected;
  std::vector<std::string> order;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    order.push_back(line.substr(0, colon));
    expected[order.back()] = line.substr(colon + 2);
  }
  int differing = 0;
  std::map<std::string, std::string> here;
  for (const auto& [key, value] : lines) {
    here[key] = value;
    const auto it = expected.find(key);
    if (it == expected.end()) {
      std::printf("DIFFERS %s: %s here, no such case in %s\n", key.c_str(), value.c_str(), path);
      ++differing;
    } else if (it->second != value) {
      std::printf("DIFFERS %s: %s here, %s in %s\n", key.c_str(), value.c_str(), it->second.c_str(),
                  path);
      ++differing;
    }
  }
  for (const std::string& key : order) {
    if (here.count(key) == 0) {
      std::printf("DIFFERS %s: only in %s\n", key.c_str(), path);
      ++differing;
    }
  }
  if (differing > 0) {
    std::printf("%d of %zu cases differ from %s\n", differing, lines.size(), path);
    return 1;
  }
  std::printf("all %zu cases equal to %s\n", lines.size(), path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* expectPath = nullptr;
  if (argc == 3 && std::strcmp(argv[1], "--expect") == 0) {
    expectPath = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: tx_digest [--expect FILE]\n");
    return 2;
  }
  const auto lines = computeDigests();
  for (const auto& [key, value] : lines) std::printf("%s: %s\n", key.c_str(), value.c_str());
  return expectPath != nullptr ? compareWith(expectPath, lines) : 0;
}
