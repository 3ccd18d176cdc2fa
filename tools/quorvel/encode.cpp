// quorvel encode: the sound that a fresh engine plays for one message.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "commands.h"
#include "engine.h"
#include "link/config.h"
#include "link/link_state.h"
#include "link/send.h"
#include "modem/phase/phase_tx.h"
#include "sound_io.h"

namespace quorvel::cli {

namespace {

// The pulse-mode receiver drops frames whose length byte is above 239.
constexpr int32_t kPulseMaxFrame = 239;
constexpr int32_t kPrefixBytes = 2;  // the appIdPrefix in front of an opening message

// Keeps the one sound the engine plays.
class CaptureHost : public Host {
 public:
  std::vector<int16_t> sound;
  int32_t sounds = 0;
  std::vector<std::string> lines;

  void deliverData(const uint8_t*, int32_t) override {}
  void reportError(int32_t, const char*) override {}
  void playSound(const SoundBuffer& b, int32_t) override {
    ++sounds;
    sound.assign(b.samples, b.samples + b.count);
  }
  std::string readConfText() override { return ""; }
  void debugLog(int32_t, const char* text) override { lines.emplace_back(text); }
};

bool readMessage(const EncodeOptions& o, std::vector<uint8_t>& data) {
  if (o.inputFile.empty()) {
    data.assign(o.text.begin(), o.text.end());
    return true;
  }
  if (o.inputFile == "-") {
    data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(o.inputFile, std::ios::binary);
  if (!in) {
    printError("cannot open " + o.inputFile + ": " + strerror(errno));
    return false;
  }
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int runEncode(const EncodeOptions& o) {
  std::vector<uint8_t> data;
  if (!readMessage(o, data)) return kExitFailure;
  if (data.empty()) {
    printError("empty input: there is no message to encode");
    return kExitFailure;
  }
  const int32_t mode = modeBits(o.mode);
  // A message that opens a conversation travels in one frame behind its 2-byte prefix.
  const int32_t limit = mode == kModePhase ? kFragmentPayload - kPrefixBytes
                                           : kPulseMaxFrame - kFrameOverhead - kPrefixBytes;
  if (static_cast<int64_t>(data.size()) > limit) {
    printError("message too long: " + std::to_string(data.size()) + " bytes; a message that opens " +
               "a conversation travels in one frame, at most " + std::to_string(limit) +
               " bytes in " + o.mode + " mode");
    return kExitFailure;
  }

  auto host = std::make_unique<CaptureHost>();
  auto engine = std::make_unique<Engine>(*host);
  Engine& e = *engine;
  initEngine(e, 0);
  setMode(e, mode);
  setAppId(e, o.appId);
  sendMessage(e, data.data(), static_cast<int32_t>(data.size()), 0, o.repeat, o.close ? 1 : 0);
  if (host->sounds != 1 || host->sound.empty()) {
    printError(o.mode + " mode made no sound for this message in this build");
    return kExitFailure;
  }
  if (mode == kModePhase && !phaseFrameReceivable(e.link.lastSentFrame, e.link.lastSentLength)) {
    printWarning("the frame holds more than " + std::to_string(kMaxPhaseRun) +
                 " equal bits in a row (five equal bytes 0x00 or 0xFF in the message) or ends in "
                 "more than " + std::to_string(kMaxPhaseTrailingOnes) +
                 " 1-bits: no phase-mode receiver can take it; use pulse mode");
  }
  std::string error;
  if (!writeSound(o.output, host->sound, o.rate, o.channels, error)) {
    printError(error);
    return kExitFailure;
  }
  if (o.output != "-") {
    fprintf(stderr, "%s: %zu bytes in %s mode, %zu samples (%.3f s)\n", o.output.c_str(),
            data.size(), o.mode.c_str(), host->sound.size(),
            static_cast<double>(host->sound.size()) / kEngineRate);
  }
  return kExitOk;
}

}  // namespace quorvel::cli
