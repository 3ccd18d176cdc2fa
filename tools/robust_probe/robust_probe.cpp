// robust_probe: a receiving engine fed from a sound file through either receiver profile, printing
// every delivered message (hex) and, with --frames, every verdict. The exact profile is the
// engine's own receive path (feedSamples); the robust profile runs the room receivers under a
// dispatcher that acts on their verdicts the way the engine's does, and hands good frames to the
// engine's link layer, so a delivery means the same in both.
//   robust_probe [--receiver exact|robust] [--mode pulse|phase|both] [--frames] [--app-id N] FILE
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/receive.h"
#include "modem/phase/robust_phase_rx.h"
#include "modem/pulse/robust_pulse_rx.h"

namespace {

using namespace quorvel;

// What the command line chose. parse fills it and main keeps it alive for the whole run, since
// ProbeHost holds only a reference to it.
struct Options {
  bool robust = true;
  // Bit flags: 1 is pulse, 2 is phase, and 3 sets both, so the dispatcher can test each mode
  // separately.
  int32_t mode = 3;
  bool frames = false;
  int32_t appId = 0;
  std::string input;
};

// The engine's callbacks for a run without a device: deliveries and verdicts are printed, while
// sounds, errors and debug text are dropped.
class ProbeHost : public Host {
 public:
  explicit ProbeHost(const Options& o) : options(o) {}
  const Options& options;
  int32_t messages = 0;
  // Set by a delivery and acted on by main once the engine's call has returned, so the
  // conversation is not reset while the engine is still inside deliverData's caller.
  bool resetPending = false;
  // Position in the file in seconds, set by main before each feeding call. The exact profile feeds
  // blocks, so its times are the block's end: 0.023 for anything found in the first 1024 samples.
  // The robust profile's times are exact to the sample.
  double now = 0;

  void deliverData(const uint8_t* data, int32_t length) override {
    ++messages;
    resetPending = true;
    printf("%9.3f message ", now);
    for (int32_t i = 0; i < length; ++i) printf("%02x", data[i]);
    printf("\n");
  }
  void reportError(int32_t, const char*) override {}
  void playSound(const SoundBuffer&, int32_t) override {}
  std::string readConfText() override { return ""; }
  void debugLog(int32_t, const char*) override {}
  uint32_t timeOfDayMs() override { return 1000; }  // a file: every block is processed at once
  void traceVerdict(int32_t mode, const RxResult& r) override { printVerdict(mode, r); }

  void printVerdict(int32_t mode, const RxResult& r) const {
    if (!options.frames) return;
    // A state that is neither good nor bad prints as abandoned, so the dispatcher calls this only
    // once a verdict has been reached.
    const char* state = r.state == kRxGoodFrame  ? "good"
                        : r.state == kRxBadFrame ? "bad"
                                                 : "abandoned";
    printf("%9.3f frame %s %s length %d byte0 %d\n", now, mode == kModePhase ? "phase" : "pulse",
           state, r.length, r.frame[0]);
  }
};

// The robust profile's dispatcher: the engine's verdict rules around the room receivers.
struct RobustDispatch {
  RobustPhaseRx phase;
  RobustPulseRx pulse;
  RxResult phaseResult;
  RxResult pulseResult;
  // Separate from the host's flag: this one restarts reception at the next sample. It starts true
  // so that the first step clears both results before anything reads them.
  bool resetPending = true;
  uint8_t lastFrame[1024] = {};

  // Handles a good frame from either receiver. The verdict is printed before the repeat test, so
  // --frames also shows repeats that never reach the link layer. lastFrame is shared by both modes
  // and survives resets.
  void take(Engine& e, ProbeHost& host, const RxResult& r, int32_t mode) {
    host.printVerdict(mode, r);
    const size_t n = static_cast<size_t>(r.length);
    if (memcmp(r.frame, lastFrame, n) == 0) return;  // a repeat of the last good frame
    memcpy(lastFrame, r.frame, n);
    handleFrame(e, r.frame, r.length, mode);
  }

  // Advances both receivers by one sample. The reset a verdict asks for waits until the next call,
  // so the result stays intact while handleFrame reads it.
  void step(Engine& e, ProbeHost& host, int32_t x) {
    if (resetPending) {
      clearResult(phaseResult);
      clearResult(pulseResult);
      resetRobustPhase(phase);
      resetPending = false;
    }
    // Read from the engine at every sample, as are the expected lengths below, so a change made by
    // the link layer applies from the next sample.
    const int32_t m = e.link.modeFlags;
    if (m & kModePhase) {
      stepRobustPhase(phase, phaseResult, x, e.link.expectedMinLen, e.link.expectedMaxLen);
      switch (phaseResult.state) {
        case kRxGoodFrame:
          take(e, host, phaseResult, kModePhase);
          resetPending = true;
          // The pulse receiver does not get this sample: a phase verdict, good or bad, ends the
          // step.
          return;
        case kRxBadFrame:
          host.printVerdict(kModePhase, phaseResult);
          resetPending = true;
          return;
        case kRxAbandoned:
          host.printVerdict(kModePhase, phaseResult);
          resetPending = true;
          // An abandoned phase frame does not end the step, so the pulse receiver still gets this
          // sample and may give its own verdict.
          break;
        default:
          break;
      }
    }
    if (!(m & kModePulse)) return;
    stepRobustPulse(pulse, pulseResult, x);
    if (pulseResult.state == kRxGoodFrame) {
      take(e, host, pulseResult, kModePulse);
      resetPending = true;
    } else if (pulseResult.state == kRxBadFrame && phaseResult.state != kRxInProgress) {
      host.printVerdict(kModePulse, pulseResult);
      resetPending = true;
    }
  }
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--receiver" && hasValue) {
      const std::string v = argv[++i];
      if (v != "exact" && v != "robust") return false;
      o.robust = v == "robust";
    } else if (a == "--mode" && hasValue) {
      const std::string v = argv[++i];
      o.mode = v == "pulse" ? 1 : v == "phase" ? 2 : v == "both" ? 3 : 0;
      if (o.mode == 0) return false;
    } else if (a == "--frames") {
      o.frames = true;
    } else if (a == "--app-id" && hasValue) {
      // The value is taken even when it starts with a minus, so negative ids work. Text that is
      // not a number gives 0.
      o.appId = atoi(argv[++i]);
    } else if (!a.empty() && a[0] != '-' && o.input.empty()) {
      o.input = a;
    } else {
      return false;
    }
  }
  return !o.input.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    fprintf(stderr,
            "usage: robust_probe [--receiver exact|robust] [--mode pulse|phase|both] [--frames] "
            "[--app-id N] FILE\n");
    return 2;
  }
  SF_INFO info{};
  SNDFILE* f = sf_open(o.input.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    fprintf(stderr, "robust_probe: cannot open %s: %s\n", o.input.c_str(), sf_strerror(nullptr));
    return 1;
  }
  if (info.samplerate != 44100 || info.channels != 1) {
    fprintf(stderr, "robust_probe: %s is not mono 44100 Hz\n", o.input.c_str());
    sf_close(f);
    return 1;
  }
  std::vector<int16_t> samples(static_cast<size_t>(info.frames));
  // Shrinks to the frames actually read, which may be fewer than the header announced. With one
  // channel, a frame is one sample.
  samples.resize(static_cast<size_t>(sf_readf_short(f, samples.data(), info.frames)));
  sf_close(f);
  samples.resize(samples.size() + 44100, 0);  // a second of silence lets a last frame complete

  auto host = std::make_unique<ProbeHost>(o);
  auto engine = std::make_unique<Engine>(*host);
  initEngine(*engine, 0);
  setMode(*engine, o.mode);
  setAppId(*engine, o.appId);
  constexpr size_t kBlock = 1024;
  if (!o.robust) {
    for (size_t i = 0; i < samples.size(); i += kBlock) {
      const size_t n = std::min(kBlock, samples.size() - i);
      host->now = static_cast<double>(i + n) / 44100;
      feedSamples(*engine, samples.data() + i, static_cast<int32_t>(n));
      // Checked once per block, so two messages within the same 1024 samples share one reset. The
      // robust loop checks after every sample.
      if (host->resetPending) {
        resetConversation(*engine);
        host->resetPending = false;
      }
    }
  } else {
    auto d = std::make_unique<RobustDispatch>();
    initRobustPhase(d->phase);
    initRobustPulse(d->pulse);
    for (size_t i = 0; i < samples.size(); ++i) {
      host->now = static_cast<double>(i) / 44100;
      d->step(*engine, *host, samples[i]);
      if (host->resetPending) {
        resetConversation(*engine);
        host->resetPending = false;
      }
    }
  }
  printf("delivered %d\n", host->messages);
  // Zero even when nothing was delivered; scripts must read the count from the last line.
  return 0;
}
