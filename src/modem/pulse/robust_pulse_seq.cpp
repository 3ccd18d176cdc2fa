// The robust pulse receiver's sequence decision (see the header). Per step each path offers 12
// places (four gaps, timing steps -1, 0, +1); the paths lie near each other, so the matched
// filter is evaluated once per sample of the span they reach, not once per place.
#include "modem/pulse/robust_pulse_seq.h"

#include <algorithm>

#include "modem/pulse/robust_pulse_rx.h"

namespace quorvel {

namespace {

constexpr int32_t kGaps[4] = {96, 120, 144, 168};  // samples, symbols 0..3
// Samples of the span whose matched filter outputs one step keeps; paths further apart than
// this allows evaluate their places one by one.
constexpr int32_t kSpan = 256;
// The single reading (the strongest place of the expected polarity, kReadingJitter samples either
// side of each of the four, from its own last pulse) never skips a pulse: at any place a pulse of
// the other polarity leaves a side lobe of this one's sign a sample off its peak, and between two
// samples the lobe is as large as the peak, so a path that skipped a pulse could run along the
// lobes of the train one pulse ahead and overtake. Paths further than kReadingBound from the
// reading are such paths; a wrong gap of the reading puts it at most 72 samples off.
constexpr int32_t kReadingJitter = 2;
constexpr int32_t kReadingBound = 84;

struct Place {
  int64_t at = 0;
  int64_t metric = 0;
  int32_t parent = 0;
  int32_t symbol = 0;
};

// Keeps places[0..n) the best kPulseSeqPaths of distinct samples, best first; the first of equal
// metrics stays ahead.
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

}  // namespace

void startPulseSeq(PulseSeq& seq, int64_t at, int32_t sign, int64_t level) {
  seq = PulseSeq{};
  seq.paths[0].at = at;
  seq.reading = at;
  seq.count = 1;
  seq.sign = sign;
  seq.stepCost = std::max<int64_t>(level, 0) / 4;
}

int64_t pulseSeqReach(const PulseSeq& seq) {
  int64_t last = seq.reading;
  for (int32_t i = 0; i < seq.count; ++i) last = std::max(last, seq.paths[i].at);
  return last + kGaps[3] + kReadingJitter;
}

PulseSeqStep stepPulseSeq(PulseSeq& seq, const RobustPulseRx& rx, bool keepSign) {
  const int32_t sign = keepSign ? seq.sign : -seq.sign;
  seq.sign = sign;
  int64_t first = seq.reading, last = first;
  for (int32_t i = 0; i < seq.count; ++i) {
    first = std::min(first, seq.paths[i].at);
    last = std::max(last, seq.paths[i].at);
  }
  // Outputs of the span first + 94 .. last + 170, each evaluated once.
  const int64_t base = first + kGaps[0] - kReadingJitter;
  const bool spanned = last + kGaps[3] + kReadingJitter - base < kSpan;
  int64_t memo[kSpan];
  bool known[kSpan] = {};
  const auto output = [&](int64_t c) {
    if (!spanned) return sign * robustPulseMatched(rx, c);
    const size_t i = static_cast<size_t>(c - base);
    if (!known[i]) {
      memo[i] = sign * robustPulseMatched(rx, c);
      known[i] = true;
    }
    return memo[i];
  };

  // The single reading: the strongest place of the four, +-2 samples.
  int64_t read = seq.reading + kGaps[0] - kReadingJitter;
  for (const int32_t gap : kGaps)
    for (int32_t d = -kReadingJitter; d <= kReadingJitter; ++d)
      if (output(seq.reading + gap + d) > output(read)) read = seq.reading + gap + d;
  seq.reading = read;

  Place places[kPulseSeqPaths];
  int32_t n = 0;
  int64_t gapBest[kPulseSeqPaths][4] = {};
  for (int32_t near = 1; near >= 0 && n == 0; --near) {  // without the reading's bound if need be
    for (int32_t i = 0; i < seq.count; ++i) {
      const PulseSeqPath& path = seq.paths[i];
      for (int32_t j = 0; j < 4; ++j) {
        gapBest[i][j] = INT64_MIN;
        for (int32_t d = -1; d <= 1; ++d) {
          const int64_t c = path.at + kGaps[j] + d;
          const int64_t v = output(c);
          gapBest[i][j] = std::max(gapBest[i][j], v);
          if (near != 0 && c - read > kReadingBound) continue;
          offer(places, n, {c, path.metric + v - (d != 0 ? seq.stepCost : 0), i, j});
        }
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
