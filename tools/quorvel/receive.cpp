// quorvel decode and quorvel listen: a receiving engine fed from a recording or a live stream,
// printing every delivered message (and with --frames every receiver verdict) with its time.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "commands.h"
#include "engine.h"
#include "frontend/intake.h"
#include "harness.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/link_state.h"
#include "sound_io.h"

namespace quorvel::cli {

namespace {

constexpr size_t kBlock = 1024;                // samples per feedSamples call
constexpr size_t kFlushSamples = kEngineRate;  // silence after the end, so a last frame completes

class Listener : public Host {
 public:
  Listener(const ReceiveOptions& o, bool realTime) : options_(o), realTime_(realTime) {
    initEngine(engine, 0);
    setMode(engine, modeBits(o.mode));
    setAppId(engine, o.appId);
  }

  Engine engine{*this};
  int32_t messages = 0;
  // Called before anything is printed (the progress bar clears its line).
  std::function<void()> beforePrint;

  void feed(const int16_t* samples, size_t count) {
    feedSamples(engine, samples, static_cast<int32_t>(count));
    // A recording may hold many opening messages, one after another; each is taken on its own
    // rather than as a step of the conversation that the one before opened.
    if (resetPending_) {
      resetConversation(engine);
      resetPending_ = false;
    }
  }

  void finish() {
    // With the real clock the last blocks may wait in the ring; give them their turn.
    while (engine.front.readIndex < engine.front.sampleClock) feed(nullptr, 0);
    const std::vector<int16_t> silence(kBlock, 0);
    for (size_t n = 0; n < kFlushSamples; n += kBlock) feed(silence.data(), kBlock);
  }

  void deliverData(const uint8_t* data, int32_t length) override {
    ++messages;
    resetPending_ = true;
    const std::vector<uint8_t> bytes(data, data + length);
    const bool text = printableText(bytes);
    print([&] {
      if (options_.json) {
        printf("{\"type\":\"message\",\"time\":%.3f,\"length\":%d,%s}\n", now(), length,
               text ? ("\"text\":" + jsonString(std::string(bytes.begin(), bytes.end()))).c_str()
                    : ("\"hex\":\"" + hexOf(bytes) + "\"").c_str());
      } else if (text) {
        printf("%9.3f  message, %d bytes: %s\n", now(), length,
               std::string(bytes.begin(), bytes.end()).c_str());
      } else {
        printf("%9.3f  message, %d bytes (hex): %s\n", now(), length, hexOf(bytes).c_str());
      }
    });
  }

  void reportError(int32_t code, const char* text) override {
    // Codes 1 and 2 are this listener's own conversation timers running out: nobody answers here.
    if (code != kErrorInvalidAppId && !options_.frames) return;
    print([&] {
      if (options_.json) {
        printf("{\"type\":\"error\",\"time\":%.3f,\"code\":%d,\"text\":%s}\n", now(), code,
               jsonString(text).c_str());
      } else if (code == kErrorInvalidAppId) {
        printf("%9.3f  rejected: %s (the message is for app id %d, this receiver has %d)\n", now(),
               text, lastPrefix_, options_.appId);
      } else {
        printf("%9.3f  error %d: %s\n", now(), code, text);
      }
    });
  }

  void playSound(const SoundBuffer&, int32_t) override {}
  std::string readConfText() override { return ""; }

  uint32_t timeOfDayMs() override {
    // Decoding a file: the clock stands still, so every block is processed in the call that
    // brings it. Listening: the real clock, and the engine's own receive budget.
    return realTime_ ? Host::timeOfDayMs() : 1000;
  }

  void traceVerdict(int32_t mode, const RxResult& r) override {
    const int32_t n = std::clamp(r.length, 0, static_cast<int32_t>(sizeof r.frame));
    const std::vector<uint8_t> frame(r.frame, r.frame + n);
    if (n >= 6 && readFrameHeader(r.frame).replyToId == 0)
      lastPrefix_ = r.frame[4] | r.frame[5] << 8;
    if (!options_.frames) return;
    const bool good = r.state == kRxGoodFrame;
    const char* modeName = mode == kModePhase ? "phase" : "pulse";
    // The phase-mode receiver publishes a bad frame without its length; the length byte it heard
    // is still the frame's first byte. A frame that broke off before its length byte was complete
    // keeps only its first bit there, so 0 or 1.
    const bool lengthless = !good && n == 0;
    const int32_t lengthByte = r.frame[0];
    print([&] {
      if (options_.json) {
        const std::string heard = lengthless ? ",\"lengthByte\":" + std::to_string(lengthByte) : "";
        printf(
            "{\"type\":\"frame\",\"time\":%.3f,\"mode\":\"%s\",\"crc\":\"%s\",\"length\":%d%s,"
            "\"hex\":\"%s\"}\n",
            now(), modeName, good ? "good" : "bad", n, heard.c_str(), hexOf(frame).c_str());
      } else if (lengthless) {
        printf("%9.3f  frame: %s, bad, %s\n", now(), modeName, lengthlessNote(lengthByte).c_str());
      } else {
        printf("%9.3f  frame: %s, %s CRC, %s\n", now(), modeName, good ? "good" : "bad",
               sim::describeFrame(frame).c_str());
      }
    });
  }

 private:
  std::string lengthlessNote(int32_t lengthByte) const {
    if (lengthByte <= 1) return "broke off before its length byte was complete";
    const LinkState& s = engine.link;
    std::string note = "length byte " + std::to_string(lengthByte);
    if (lengthByte < s.expectedMinLen || lengthByte > s.expectedMaxLen) {
      note += ", outside the " + std::to_string(s.expectedMinLen) + " to " +
              std::to_string(s.expectedMaxLen) + " that this receiver takes";
    } else {
      note += ", CRC wrong";
    }
    return note;
  }

  // Seconds into the recording of the sample being processed.
  double now() const {
    const uint64_t i = engine.front.readIndex;
    return static_cast<double>(i > 0 ? i - 1 : 0) / kEngineRate;
  }

  template <typename F>
  void print(F&& f) {
    if (beforePrint) beforePrint();
    f();
    fflush(stdout);
  }

  ReceiveOptions options_;
  bool realTime_;
  bool resetPending_ = false;
  int32_t lastPrefix_ = 0;
};

// A progress bar on standard error, for long recordings decoded on a terminal.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  void show(double fraction) {
    if (!enabled_ || fraction < 0) return;
    const int percent = std::clamp(static_cast<int>(fraction * 100), 0, 100);
    if (percent == shown_) return;
    shown_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
            kWidth - filled, "", percent);
    fflush(stderr);
    visible_ = true;
  }
  void clear() {
    if (!visible_) return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    visible_ = false;
    shown_ = -1;
  }

 private:
  bool enabled_;
  int shown_ = -1;
  bool visible_ = false;
};

}  // namespace

int runDecode(const ReceiveOptions& o) {
  SoundReader reader;
  std::string error;
  if (!reader.open(o.input, error)) {
    printError(error);
    return kExitFailure;
  }
  std::vector<int16_t> block(kBlock);
  size_t n = reader.read(block.data(), kBlock);
  if (n == 0) {
    printError(o.input == "-" ? "empty input: standard input held no samples"
                              : "empty input: " + o.input + " holds no samples" +
                                    (reader.damage().empty() ? "" : " (" + reader.damage() + ")"));
    return kExitFailure;
  }
  auto listener = std::make_unique<Listener>(o, false);
  // Only recordings of more than ten seconds are worth a bar.
  Progress progress(o.progress && isatty(2) && reader.declaredSeconds() > 10);
  listener->beforePrint = [&] { progress.clear(); };
  for (; n > 0; n = reader.read(block.data(), kBlock)) {
    listener->feed(block.data(), n);
    progress.show(reader.fractionRead());
  }
  listener->finish();
  progress.clear();
  if (!reader.damage().empty()) {
    printWarning("reading " + o.input + " stopped at a damaged part (" + reader.damage() +
                 "); what came before was decoded");
  }
  if (listener->messages == 0) {
    if (!o.json) {
      fprintf(stderr, "no message found in %s\n", o.input.c_str());
      if (reader.sourceRate() < kFullBandRate)
        fprintf(stderr, "(%s)\n", bandLossNote(reader.sourceRate()).c_str());
    }
    return kExitNothing;
  }
  return kExitOk;
}

int runListen(const ReceiveOptions& o) {
  auto listener = std::make_unique<Listener>(o, true);
  if (!o.json && isatty(2))
    fprintf(stderr, "listening to 16-bit mono 44100 Hz PCM on standard input\n");
  int16_t block[kBlock];
  for (size_t n; (n = readRawBlock(stdin, block, kBlock)) > 0;) listener->feed(block, n);
  listener->finish();
  return kExitOk;
}

ListenPrinter makeListenPrinter(const ReceiveOptions& o) {
  auto listener = std::make_unique<Listener>(o, true);
  Engine* engine = &listener->engine;
  return {std::move(listener), engine};
}

}  // namespace quorvel::cli
