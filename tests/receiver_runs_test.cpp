// The receivers over runs of samples, as the dispatcher drives them, against the same receivers
// stepped one sample at a time: every change of state at the same sample with the same bytes, for
// runs of several lengths (streaming faults hide at run boundaries, where a receiver that stops
// inside a run must leave its filters as single steps would). And the pulse-mode receivers' quiet
// spans, which let the phase-mode receiver run ahead: no verdict may come inside one.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "frames.h"
#include "golden.h"
#include "modem/phase/phase_rx.h"
#include "modem/phase/phase_tx.h"
#include "modem/pulse/pulse_rx.h"
#include "modem/pulse/pulse_tx.h"
#include "modem/robust_runs.h"

namespace quorvel {
namespace {

using test::Bytes;
using test::Samples;

// Noise with frames of both modes in it, one of each with a byte spoilt (a bad CRC), and a steady
// tone at the carrier (a phase-mode attempt given up).
Samples testStream() {
  test::Random rng(test::seedOr(23));
  PhaseTx phaseTx;
  buildCarrierTable(phaseTx);
  PulseTx pulseTx;
  std::vector<Samples> parts;
  for (int32_t k = 0; k < 6; ++k) {
    Bytes f = test::randomFrame(rng, 8 + 17 * k);
    const bool phase = k % 2 == 1;
    while (phase && !phaseFrameReceivable(f.data(), static_cast<int32_t>(f.size()))) {
      f = test::randomFrame(rng, 8 + 17 * k);
    }
    if (k >= 4) f[5] ^= 0x10;
    const Sound s = phase
                        ? modulatePhase(phaseTx, f.data(), static_cast<int32_t>(f.size()), 0)
                        : modulatePulse(pulseTx, f.data(), static_cast<int32_t>(f.size()), 0, 1.0);
    parts.emplace_back(s.samples.get(), s.samples.get() + s.count);
  }
  Samples tone(6000);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 13092.0 / 44100.0 * double(i)));
  }
  parts.push_back(tone);

  std::normal_distribution<double> noise(0.0, 300.0);
  Samples out;
  for (const Samples& p : parts) {
    for (int32_t i = 0; i < 9000; ++i) out.push_back(static_cast<int16_t>(noise(rng)));
    for (int16_t v : p)
      out.push_back(static_cast<int16_t>(std::clamp(v + noise(rng), -32768.0, 32767.0)));
  }
  for (int32_t i = 0; i < 30000; ++i) out.push_back(static_cast<int16_t>(noise(rng)));
  return out;
}

// One receiver with a stand-in for the dispatcher: a verdict (good, bad, abandoned) is recorded
// and cleared, and a phase-mode receiver is then reset.
struct Receiver {
  std::string name;
  // Steps over up to n samples; returns the samples taken (one sample for the single step).
  std::function<int32_t(RxResult&, const int16_t*, int32_t, bool single)> run;
  std::function<void()> reset;
  std::function<int32_t()> quiet;  // empty for the phase-mode receivers
};

std::vector<Receiver> receivers() {
  auto phase = std::make_shared<PhaseRx>();
  auto pulse = std::make_shared<PulseRx>();
  auto robustPhase = std::make_shared<RobustPhaseRx>();
  auto robustPulse = std::make_shared<RobustPulseRx>();
  buildPulseTemplates(*pulse);
  initRobustPhase(*robustPhase);
  initRobustPulse(*robustPulse);
  RxResult scratch;
  demodulatePhase(*phase, scratch, 0, true, 6, 255);
  return {
      {"exact phase",
       [phase](RxResult& r, const int16_t* x, int32_t n, bool single) {
         if (!single) return demodulatePhaseRun(*phase, r, x, n, PhaseLengths{6, 255, 0});
         demodulatePhase(*phase, r, x[0], false, 6, 255);
         return 1;
       },
       [phase] {
         RxResult unused;
         demodulatePhase(*phase, unused, 0, true, 6, 255);
       },
       {}},
      {"exact pulse",
       [pulse](RxResult& r, const int16_t* x, int32_t n, bool single) {
         if (!single) return demodulatePulseRun(*pulse, r, x, n);
         demodulatePulse(*pulse, r, x[0]);
         return 1;
       },
       [] {}, [pulse] { return pulseQuietSamples(*pulse); }},
      {"robust phase",
       [robustPhase](RxResult& r, const int16_t* x, int32_t n, bool single) {
         if (!single) return stepRobustPhaseRun(*robustPhase, r, x, n, 6, 255, 0);
         stepRobustPhase(*robustPhase, r, x[0], 6, 255);
         return 1;
       },
       [robustPhase] { resetRobustPhase(*robustPhase); },
       {}},
      {"robust pulse",
       [robustPulse](RxResult& r, const int16_t* x, int32_t n, bool single) {
         if (!single) return stepRobustPulseRun(*robustPulse, r, x, n);
         stepRobustPulse(*robustPulse, r, x[0]);
         return 1;
       },
       [] {}, [robustPulse] { return robustPulseQuietSamples(*robustPulse); }},
  };
}

struct Events {
  std::vector<std::string> changes;  // "sample state length fnv"
  int32_t verdicts = 0;
  int64_t quietBroken = -1;  // the first verdict inside a quiet span, or -1
};

// Feeds the stream in runs of up to runLength samples (0: single steps).
Events feed(const Receiver& rx, const Samples& x, int32_t runLength) {
  Events ev;
  auto result = std::make_unique<RxResult>();
  int32_t last = kRxIdle;
  int64_t quietUntil = 0;
  for (size_t i = 0; i < x.size();) {
    if (runLength == 0 && rx.quiet) {
      quietUntil = std::max(quietUntil, static_cast<int64_t>(i) + rx.quiet());
    }
    const int32_t left = static_cast<int32_t>(x.size() - i);
    const int32_t took =
        rx.run(*result, x.data() + i, std::min(left, std::max(runLength, 1)), runLength == 0);
    i += static_cast<size_t>(took);
    const int32_t state = result->state;
    if (state == last) continue;
    const int64_t at = static_cast<int64_t>(i) - 1;
    const size_t n = static_cast<size_t>(std::clamp(result->length, 0, 1024));
    ev.changes.push_back(std::to_string(at) + " " + std::to_string(state) + " " +
                         std::to_string(result->length) + " " +
                         test::hex64(test::fnv1a64(result->frame, n)));
    last = state;
    if (state == kRxIdle || state == kRxInProgress) continue;
    ++ev.verdicts;
    if (at < quietUntil && ev.quietBroken < 0) ev.quietBroken = at;
    clearResult(*result);
    last = kRxIdle;
    rx.reset();
  }
  return ev;
}

TEST(ReceiverRuns, EveryRunLengthGivesTheVerdictsOfSingleSteps) {
  const Samples x = testStream();
  for (size_t k = 0; k < receivers().size(); ++k) {
    const Events single = feed(receivers()[k], x, 0);
    const std::string name = receivers()[k].name;
    // Good and bad frames of both modes and the given-up tone are in the stream; each receiver
    // hears at least its two good frames.
    EXPECT_GE(single.verdicts, 2) << name;
    for (int32_t runLength : {1, 3, 64, 128, 257, 5000}) {
      SCOPED_TRACE(name + ", runs of " + std::to_string(runLength));
      EXPECT_EQ(feed(receivers()[k], x, runLength).changes, single.changes);
    }
  }
}

TEST(ReceiverRuns, NoPulseModeVerdictComesInsideAQuietSpan) {
  const Samples x = testStream();
  for (const Receiver& rx : receivers()) {
    if (!rx.quiet) continue;
    const Events ev = feed(rx, x, 0);
    EXPECT_GE(ev.verdicts, 2) << rx.name;
    EXPECT_EQ(ev.quietBroken, -1) << rx.name << ": a verdict at sample " << ev.quietBroken;
  }
}

}  // namespace
}  // namespace quorvel
