// quorvel encode: the sound that a fresh engine plays for one message.
#include <quorvel/quorvel.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "sound_io.h"

namespace quorvel::cli {

namespace {

// Keeps the one sound the engine plays.
class CaptureHost : public Host {
 public:
  std::vector<int16_t> sound;
  std::vector<uint8_t> frame;  // the frame the sound carries
  int32_t sounds = 0;
  std::vector<std::string> lines;

  void playSound(const SoundBuffer& b, int32_t, const SoundInfo& info) override {
    ++sounds;
    sound.assign(b.samples, b.samples + b.count);
    frame.assign(info.frame, info.frame + info.frameLength);
  }
  std::string readConfText() override { return ""; }
  void debugLog(int32_t, const char* text) override { lines.emplace_back(text); }
  // The identifier generator is seeded from the calendar; a fixed seed fixes the frame's
  // identifier and with it every sample of the sound.
  int64_t calendarSeconds() override { return seed >= 0 ? seed : Host::calendarSeconds(); }
  int64_t seed = -1;
};

// More than any message can be (4096 bytes fill the engine's send buffer): reading stops here, so
// that an endless input such as /dev/zero is refused as too long instead of filling the memory.
constexpr size_t kReadCap = kMaxMessageLength + 1;

// Reads a stream up to kReadCap bytes with stdio, which reports a read error (a directory, a
// device failing) through ferror where a C++ stream would throw.
bool readAll(FILE* in, const std::string& name, std::vector<uint8_t>& data) {
  uint8_t buf[4096];
  for (size_t n; data.size() < kReadCap && (n = fread(buf, 1, sizeof buf, in)) > 0;) {
    data.insert(data.end(), buf, buf + n);
  }
  if (ferror(in)) {
    printError("cannot read " + name + ": " + strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool readMessage(const EncodeOptions& o, std::vector<uint8_t>& data) {
  if (o.inputFile.empty()) {
    data.assign(o.text.begin(), o.text.end());
    return true;
  }
  if (o.inputFile == "-") return readAll(stdin, "standard input", data);
  FILE* in = fopen(o.inputFile.c_str(), "rb");
  if (in == nullptr) {
    printError("cannot open " + o.inputFile + ": " + strerror(errno));
    return false;
  }
  const bool ok = readAll(in, o.inputFile, data);
  fclose(in);
  return ok;
}

int runEncode(const EncodeOptions& o) {
  std::string error;
  if (!checkSoundName(o.output, error)) {
    printError(error);
    return kExitFailure;
  }
  if (o.output == "-" && isatty(1)) {
    printError(
        "standard output is a terminal: pipe the raw sound into a player (| aplay -f S16_LE "
        "-r 44100 -c 1) or name a sound file with -o");
    return kExitFailure;
  }
  std::vector<uint8_t> data;
  if (!readMessage(o, data)) return kExitFailure;
  if (data.empty()) {
    printError("empty input: there is no message to encode");
    return kExitFailure;
  }
  const int32_t mode = modeBits(o.mode);
  // A message that opens a conversation travels in one frame behind its 2-byte prefix.
  const int32_t limit = mode == kModePhase ? kFragmentPayload - kAppIdPrefixLength
                                           : kMaxPulseFrame - kFrameOverhead - kAppIdPrefixLength;
  if (static_cast<int64_t>(data.size()) > limit) {
    const std::string size = data.size() >= kReadCap
                                 ? "more than " + std::to_string(kMaxMessageLength)
                                 : std::to_string(data.size());
    printError("message too long: " + size + " bytes; a message that opens " +
               "a conversation travels in one frame, at most " + std::to_string(limit) +
               " bytes in " + o.mode + " mode");
    return kExitFailure;
  }

  auto host = std::make_unique<CaptureHost>();
  host->seed = o.seed;
  EnginePtr engine = createEngine(*host);
  if (!engine) {
    printError("out of memory");
    return kExitFailure;
  }
  Engine& e = *engine;
  initEngine(e, 0);
  setMode(e, mode);
  setAppId(e, o.appId);
  sendMessage(e, data.data(), static_cast<int32_t>(data.size()), 0, o.repeat, o.close ? 1 : 0);
  if (host->sounds != 1 || host->sound.empty()) {
    printError(o.mode + " mode made no sound for this message in this build");
    return kExitFailure;
  }
  if (mode == kModePhase &&
      !phaseFrameReceivable(host->frame.data(), static_cast<int32_t>(host->frame.size()))) {
    const std::string reason =
        "the frame holds more than " + std::to_string(kMaxPhaseRun) +
        " equal bits in a row (four equal bytes 0x00 or 0xFF may be enough) or ends in more "
        "than " +
        std::to_string(kMaxPhaseTrailingOnes) +
        " 1-bits: the exact phase-mode receivers, which every engine has, cannot take it";
    if (!o.force) {
      printError(reason + "; use pulse mode (or --force to write it all the same)");
      return kExitFailure;
    }
    printWarning(reason + " (written because of --force)");
  }
  if (o.rate < kFullBandRate) printWarning(bandLossNote(o.rate));
  if (!writeSound(o.output, host->sound, o.rate, o.channels, error)) {
    printError(error);
    return kExitFailure;
  }
  if (o.output != "-") {
    const FrameHeader h = readFrameHeader(host->frame.data());
    // The samples the file holds, at its own rate (converted from the engine's 44100 Hz).
    SF_INFO info{};
    SNDFILE* written = sf_open(o.output.c_str(), SFM_READ, &info);
    const long long count = written != nullptr ? static_cast<long long>(info.frames)
                                               : static_cast<long long>(host->sound.size());
    if (written != nullptr) sf_close(written);
    const std::string rate = o.rate == kSampleRate ? "" : " at " + std::to_string(o.rate) + " Hz";
    fprintf(stderr, "%s: %s in %s mode, frame id %d, %lld samples%s (%.3f s)\n", o.output.c_str(),
            plural(data.size(), "byte").c_str(), o.mode.c_str(), h.frameId, count, rate.c_str(),
            static_cast<double>(host->sound.size()) / kSampleRate);
  }
  return kExitOk;
}

}  // namespace quorvel::cli
