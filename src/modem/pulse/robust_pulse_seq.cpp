// The robust pulse receiver's sequence decision (see the header). Per step each path offers 12
// places (four gaps, timing steps of -1, 0, +1 half samples); the paths lie near each other, so
// the matched filter is evaluated once per place of the span they reach, not once per path.
#include "modem/pulse/robust_pulse_seq.h"

#include <algorithm>
#include <cstdlib>

#include "modem/pulse/robust_pulse_rx.h"

namespace quorvel {

namespace {

constexpr int32_t kGaps[4] = {192, 240, 288, 336};  // half samples (96..168 samples), symbols 0..3
// Samples of the span whose matched filter outputs one step keeps; paths further apart than this
// allows evaluate their places one by one.
constexpr int32_t kSpan = 512;  // half samples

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

// The matched filter outputs a step reads, of one polarity, each computed once.
class Outputs {
 public:
  Outputs(const RobustPulseRx& rx, int32_t sign, int64_t first, int64_t last)
      : rx_(rx), sign_(sign), base_(first), spanned_(last - first < kSpan) {}

  // The output at a position in half samples.
  int64_t at(int64_t half) {
    if (!spanned_) return compute(half);
    const size_t i = static_cast<size_t>(half - base_);
    if (!known_[i]) {
      memo_[i] = compute(half);
      known_[i] = true;
    }
    return memo_[i];
  }

 private:
  int64_t compute(int64_t half) const {
    const int64_t c = half >> 1;
    return sign_ * ((half & 1) == 0 ? robustPulseMatched(rx_, c) : robustPulseMatchedHalf(rx_, c));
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
  // Half a pulse (white -6 dB, 400 trials: a quarter 348 frames, a half 353, a whole 351).
  seq.stepCost = std::max<int64_t>(level, 0) / 2;
}

int64_t pulseSeqReach(const PulseSeq& seq) {
  int64_t last = seq.paths[0].at;
  for (int32_t i = 1; i < seq.count; ++i) last = std::max(last, seq.paths[i].at);
  return ((last + kGaps[3] + 1) >> 1) + kHalfReach;
}

PulseSeqStep stepPulseSeq(PulseSeq& seq, const RobustPulseRx& rx, bool closing) {
  const int32_t sign = -seq.sign;
  seq.sign = sign;
  int64_t first = seq.paths[0].at, last = first;
  for (int32_t i = 1; i < seq.count; ++i) {
    first = std::min(first, seq.paths[i].at);
    last = std::max(last, seq.paths[i].at);
  }
  Outputs output(rx, sign, first + kGaps[0] - 1, last + kGaps[3] + 1);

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

HalfPulseShape buildHalfPulseShape(const PulseShape& shape) {
  HalfPulseShape half;
  for (int32_t j = 0; j < kHalfPulseShapeLength; ++j) {
    int64_t sum = 0;
    for (int32_t k = 0; k < kHalfTaps; ++k)
      if (j - k >= 0 && j - k < kPulseShapeLength) sum += int64_t{kHalf[k]} * shape.taps[j - k];
    half.taps[j] = static_cast<int16_t>((sum + (1 << 13)) >> 14);
  }
  half.start = shape.centre + kHalfBefore;
  return half;
}

}  // namespace quorvel
