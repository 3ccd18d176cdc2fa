// The robust pulse receiver's sequence decision (see the header). Per step each path offers 12
// places (four gaps, timing steps of -1, 0, +1 half samples); the paths lie near each other, so
// the matched filter is evaluated once per sample of the span they reach, not once per place, and
// the outputs between two samples are interpolated from those on the samples.
#include "modem/pulse/robust_pulse_seq.h"

#include <algorithm>
#include <cstdlib>

#include "modem/pulse/robust_pulse_rx.h"

namespace quorvel {

namespace {

constexpr int32_t kGaps[4] = {192, 240, 288, 336};  // half samples (96..168 samples), symbols 0..3
// The output half a sample after sample c: sum over k of kHalf[k] * output(c - 11 + k), Q14
// (sinc(k - 11.5) under a Kaiser window, beta 4, summing to 1; within 0.4 % of the true value up
// to 19.4 kHz, where the pulse has nearly all of its energy).
constexpr int32_t kHalfTaps = 24;
constexpr int32_t kHalfBefore = 11;  // taps before sample c
constexpr int32_t kHalf[kHalfTaps] = {-40,   79,   -133,  208,   -309,  444,   -627, 883,
                                      -1268, 1924, -3381, 10412, 10412, -3381, 1924, -1268,
                                      883,   -627, 444,   -309,  208,   -133,  79,   -40};
// Samples of the span whose matched filter outputs one step keeps; paths further apart than this
// allows evaluate their places one by one.
constexpr int32_t kSpan = 320;

struct Place {
  int64_t at = 0;
  int64_t metric = 0;
  int32_t parent = 0;
  int32_t symbol = 0;
};

// Keeps places[0..n) the best kPulseSeqPaths of distinct positions, best first; the first of
// equal metrics stays ahead.
void offer(Place* places, int32_t& n, const Place& p) {
  for (int32_t e = 0; e < n; ++e) {
    if (places[e].at != p.at) continue;
    if (places[e].metric >= p.metric) return;
    for (int32_t f = e; f + 1 < n; ++f) places[f] = places[f + 1];  // the better one goes in below
    --n;
    break;
  }
  if (n == kPulseSeqPaths) {
    if (places[n - 1].metric >= p.metric) return;
    --n;
  }
  int32_t i = n++;
  for (; i > 0 && places[i - 1].metric < p.metric; --i) places[i] = places[i - 1];
  places[i] = p;
}

// The matched filter outputs a step reads, of one polarity, each sample's computed once.
class Outputs {
 public:
  Outputs(const RobustPulseRx& rx, int32_t sign, int64_t first, int64_t last)
      : rx_(rx), sign_(sign), base_(first), spanned_(last - first < kSpan) {}

  // The output at a position in half samples.
  int64_t at(int64_t half) {
    const int64_t c = half >> 1;
    if ((half & 1) == 0) return sample(c);
    int64_t sum = 0;
    for (int32_t k = 0; k < kHalfTaps; ++k) sum += kHalf[k] * sample(c - kHalfBefore + k);
    return sum >> 14;
  }

 private:
  int64_t sample(int64_t c) {
    if (!spanned_) return sign_ * robustPulseMatched(rx_, c);
    const size_t i = static_cast<size_t>(c - base_);
    if (!known_[i]) {
      memo_[i] = sign_ * robustPulseMatched(rx_, c);
      known_[i] = true;
    }
    return memo_[i];
  }

  const RobustPulseRx& rx_;
  const int32_t sign_;
  const int64_t base_;
  const bool spanned_;
  int64_t memo_[kSpan];
  bool known_[kSpan] = {};
};

}  // namespace

void startPulseSeq(PulseSeq& seq, int64_t at, int32_t sign, int64_t level) {
  seq = PulseSeq{};
  seq.paths[0].at = at;
  seq.count = 1;
  seq.sign = sign;
  seq.stepCost = std::max<int64_t>(level, 0) / 4;
}

int64_t pulseSeqReach(const PulseSeq& seq) {
  int64_t last = seq.paths[0].at;
  for (int32_t i = 1; i < seq.count; ++i) last = std::max(last, seq.paths[i].at);
  return ((last + kGaps[3] + 1) >> 1) + kHalfTaps - kHalfBefore;
}

PulseSeqStep stepPulseSeq(PulseSeq& seq, const RobustPulseRx& rx, bool closing) {
  const int32_t sign = -seq.sign;
  seq.sign = sign;
  int64_t first = seq.paths[0].at, last = first;
  for (int32_t i = 1; i < seq.count; ++i) {
    first = std::min(first, seq.paths[i].at);
    last = std::max(last, seq.paths[i].at);
  }
  Outputs output(rx, sign, ((first + kGaps[0] - 1) >> 1) - kHalfBefore,
                 ((last + kGaps[3] + 1) >> 1) + kHalfTaps - kHalfBefore);

  Place places[kPulseSeqPaths];
  int32_t n = 0;
  int64_t gapBest[kPulseSeqPaths][4] = {};
  for (int32_t i = 0; i < seq.count; ++i) {
    const PulseSeqPath& path = seq.paths[i];
    for (int32_t j = 0; j < 4; ++j) {
      gapBest[i][j] = INT64_MIN;
      for (int32_t d = -1; d <= 1; ++d) {
        const int64_t c = path.at + kGaps[j] + d;
        const int64_t v = closing ? std::llabs(output.at(c)) : output.at(c);
        gapBest[i][j] = std::max(gapBest[i][j], v);
        offer(places, n, {c, path.metric + v - (d != 0 ? seq.stepCost : 0), i, j});
      }
    }
  }

  PulseSeqStep step;
  const Place& top = places[0];
  step.best = std::max<int64_t>(gapBest[top.parent][top.symbol], 0);
  for (int32_t j = 0; j < 4; ++j)
    if (j != top.symbol) step.runnerUp = std::max(step.runnerUp, gapBest[top.parent][j]);

  PulseSeqPath next[kPulseSeqPaths];
  for (int32_t e = 0; e < n; ++e) {
    const PulseSeqPath& parent = seq.paths[places[e].parent];
    next[e].at = places[e].at;
    next[e].metric = places[e].metric;
    next[e].pending =
        parent.pending | (static_cast<uint32_t>(places[e].symbol) << (2 * seq.pending));
  }
  ++seq.pending;
  seq.count = 0;
  if (seq.pending > kPulseSeqDelay) {
    // The best path decides the oldest symbol; paths that read it otherwise end here.
    step.decided = static_cast<int32_t>(next[0].pending & 3);
    for (int32_t e = 0; e < n; ++e) {
      if (static_cast<int32_t>(next[e].pending & 3) != step.decided) continue;
      next[e].pending >>= 2;
      seq.paths[seq.count++] = next[e];
    }
    --seq.pending;
  } else {
    for (int32_t e = 0; e < n; ++e) seq.paths[seq.count++] = next[e];
  }
  return step;
}

int32_t pulseSeqRest(const PulseSeq& seq, int32_t* symbols, int64_t* at) {
  for (int32_t i = 0; i < seq.pending; ++i)
    symbols[i] = static_cast<int32_t>((seq.paths[0].pending >> (2 * i)) & 3);
  *at = seq.paths[0].at;
  return seq.pending;
}

}  // namespace quorvel
