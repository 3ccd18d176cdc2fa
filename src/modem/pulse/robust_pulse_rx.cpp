// Room receiver for pulse mode. The recording goes through a linear-phase high-pass
// (robust_pulse_band.h: -3 dB at 11.36 kHz, 52 dB down at 8 kHz, 81 below 6 kHz), so speech,
// music, the recorded intro and outro and low-band noise hardly reach the detector. The squared
// output is summed over 8-sample windows every 4 samples, from the filter's outputs at every
// second sample (the band above 11 kHz needs no more): a pulse puts 90 % of its energy into five
// samples, so one window holds it and its neighbours hold little. The matched filter reads the
// recording itself, its taps folded with the band filter, only at the places a pulse can be.
//
// Sync: a local energy peak well above the background is the sync byte's first pulse when the
// four gaps after it (168, 144, 144, 144) are each the strongest of the four possible gaps; in
// heavy noise, where no single pulse of the sync stands out, the energy summed over the sync's
// five places (a comb) finds it instead. The matched filter confirms either. A
// candidate frame then follows the train: of the four places the next pulse can be, the one with
// the most energy wins, and the pulse found there is measured to a fraction of a sample (parabola
// through three energy values) and the expected position moves half way to it. Every gap is thus
// measured from a measured pulse, and a clock offset of 1000 ppm (0.17 samples per gap) never
// adds up. Frames of 6 to 246 bytes are taken.
//
// Verdicts: a good CRC publishes the frame and ends every other candidate (they are pulses inside
// it or its reflections). A bad CRC is published only for a clear pulse train (the winning gaps
// held at least twice the runner-up's energy on average), when no earlier candidate is still
// running and the frame does not start inside the last good one.
#include "modem/pulse/robust_pulse_rx.h"

#include <algorithm>
#include <cstring>

#include "crc.h"
#include "dot16.h"

namespace quorvel {

namespace {

constexpr int32_t kMask = kRobustPulseRing - 1;
static_assert((kRobustPulseRing & kMask) == 0, "ring size is a power of two");
constexpr int32_t kBackground = 256;  // energy values in the background mean (1024 samples)
// Least energy value that can be a pulse: a few times what the 16-bit converter's rounding alone
// leaves in an energy value (8 samples of 1/12 LSB^2, half of it above the band edge). Above it
// a pulse is judged only against the background around it, so a far phone's frame is heard as
// long as it stands out of its own noise.
constexpr int64_t kFloor = 16;
// Gaps in energy values (4 samples each): 96, 120, 144, 168 samples.
constexpr int32_t kGapBlocks[4] = {24, 30, 36, 42};
constexpr int32_t kSyncGaps[4] = {3, 2, 2, 2};  // the sync byte 0xAB, least significant first
// Blocks from the sync's first pulse to the newest: the fifth pulse lies 150 blocks after the
// first, and the matched filter's probes of the last gap reach 46 samples past it (the longest
// gap's place 24 samples later, the search 2 and the filter's reach past a centre 20).
constexpr int32_t kSyncDelay = 168;
constexpr int32_t kSyncSpan = 150;  // blocks from the sync's first pulse to its fifth
constexpr int32_t kSyncAnchors = 5;
// The comb: blocks from the sync's first pulse to each of its five, and how many background
// means their summed energy must reach (16: 3.2 a pulse), every place at least two thirds of one
// (kCombPlace). Pulses 6 dB under white noise each stand out by too little to pass the level test
// reliably, or lose a gap by energy, but their sum stands out (white -6 dB: 82 -> 86 frames of
// 100, -8 dB 7 -> 13 of 60). The sum costs about 5 instructions a sample (pulse mode in noise
// 21.4 -> 26.2; no sum of that noise passed in 60 s). Every place at least one mean missed syncs
// whose sum passed (white -8 dB, 300 trials: 73 frames, two thirds 78); half a mean let espeak-ng
// speech through as 2 bad-CRC frames more in 10 minutes (two thirds: 1 more in 20). A peak of 14
// finds 90 of those 300 but costs 0.2 instructions a sample in noise (26.2 -> 26.4, as 15 does);
// 13 let noise reach the matched filter (28.6), 12 (30.9) found no frame more.
constexpr int32_t kSyncOffsets[5] = {0, 42, 78, 114, 150};
constexpr int64_t kCombPeak = 16;
constexpr int64_t kCombPlace[2] = {2, 3};
// The sync's four winning gaps against their runners-up, at least 3 to 2 in sum: a train 6 dB
// under white noise gives 1.8 or more in 99 of 100 frames, 7 dB under 1.6; four gaps of noise
// that each happen to win give less, and each false sync costs a candidate's paths.
constexpr int64_t kSyncMargin[2] = {3, 2};
constexpr int64_t kQ4 = 16;  // positions in 1/16 sample
constexpr int32_t kMinLength = 6;
constexpr int64_t kSampleMask = kRobustPulseSampleRing - 1;
static_assert((kRobustPulseSampleRing & kSampleMask) == 0, "ring size is a power of two");
// Samples searched either side of where a pulse is expected: a pulse measured a sample off, and a
// clock offset of 2000 ppm over a gap, stay well inside.
constexpr int32_t kJitter = 2;
constexpr int32_t kJudgedAfter = 16;  // symbols decided before a candidate's train is judged
// The energy's part of the sync: a first pulse this many times the background mean, and gaps of
// which this many may lose to another. Letting one gap lose sends about 100 possible syncs a
// second of noise to the matched filter, 16 instructions per sample (callgrind, pulse mode, the
// noise of tools/perf/make_inputs.sh), for one frame more of 20 under white noise 6 dB above the
// sound; a first pulse of twice the background cost 70 more for no frame more.
constexpr int64_t kSyncPeak = 3;
constexpr int32_t kSyncMisses = 0;

int64_t at(const RobustPulseRx& rx, int64_t b) {
  return rx.ring[static_cast<size_t>(b & kMask)];
}

// The largest value of blocks b-1..b+1 and where it is.
int64_t peak3(const RobustPulseRx& rx, int64_t b, int64_t* where) {
  int64_t best = b - 1;
  if (at(rx, b) > at(rx, best)) best = b;
  if (at(rx, b + 1) > at(rx, best)) best = b + 1;
  if (where != nullptr) *where = best;
  return at(rx, best);
}

// Block whose energy window is centred nearest a position (1/16 sample). Value b is centred on
// sample 4b - 4.
int64_t blockAt(int64_t position) {
  return (position + 4 * kQ4 + 2 * kQ4) / (kRobustPulseBlock * kQ4);
}

// Position (1/16 sample) of the energy peak at block b, refined by a parabola through b's
// neighbours.
int64_t refine(const RobustPulseRx& rx, int64_t b) {
  const int64_t l = at(rx, b - 1), m = at(rx, b), r = at(rx, b + 1);
  const int64_t den = l - 2 * m + r;
  int64_t offset = 0;
  if (den < 0) offset = std::clamp<int64_t>(32 * (l - r) / den, -32, 32);
  return (kRobustPulseBlock * b - 4) * kQ4 + offset;
}

// Matched filter output for a pulse whose energy centre lies at sample c: the folded taps
// against the kept samples. Each product of a tap and a sample, and each sum, fits 32 bits
// (robust_pulse_shape.h), so the multiply-add forms give the plain loop's integers.
int64_t matched(const RobustPulseRx& rx, int64_t c) {
  static_assert(kPulseShapeLength % 8 == 0, "blocks of 8 taps");
  return dotInt16Blocks(rx.shape.taps, rx.samples + ((c - rx.shape.centre) & kSampleMask),
                        kPulseShapeLength / 8);
}

// The strongest pulse of polarity sign within kJitter samples of a position (1/16 sample): its
// matched filter output, and its position refined by a parabola through its neighbours.
struct Probe {
  int64_t value = 0;
  int64_t position = 0;
};
Probe probe(const RobustPulseRx& rx, int64_t position, int32_t sign) {
  const int64_t c = (position + kQ4 / 2) / kQ4;
  int64_t v[2 * kJitter + 1];
  int32_t best = 0;
  for (int32_t d = 0; d <= 2 * kJitter; ++d) {
    v[d] = sign * matched(rx, c + d - kJitter);
    if (v[d] > v[best]) best = d;
  }
  int64_t offset = 0;
  if (best > 0 && best < 2 * kJitter) {
    const int64_t l = v[best - 1], m = v[best], r = v[best + 1];
    const int64_t den = l - 2 * m + r;
    if (den < 0) offset = std::clamp<int64_t>(8 * (l - r) / den, -8, 8);
  }
  return {v[best], (c + best - kJitter) * kQ4 + offset};
}

// Last sample a candidate's next step reads, and the first block at which it is stored.
int64_t lastSampleOf(const RobustPulseRx& rx, const RobustPulseCandidate& k) {
  return pulseSeqReach(k.seq) - rx.shape.centre + kPulseShapeLength - 1;
}
int64_t readyAt(const RobustPulseRx& rx, const RobustPulseCandidate& k) {
  return lastSampleOf(rx, k) / kRobustPulseBlock + 1;
}
bool ready(const RobustPulseRx& rx, const RobustPulseCandidate& k) {
  return readyAt(rx, k) <= rx.blocks;
}

// Follows the sync byte's four gaps by the matched filter from a first pulse at position (1/16
// sample) of polarity sign: each must be the strongest of the four possible gaps (when
// eachGapWins), and together clearly so (kSyncMargin). Returns the sum of the five pulses' outputs
// (0 when the sync fails) and leaves the last pulse's position.
int64_t followSync(const RobustPulseRx& rx, int64_t position, int32_t sign, int64_t* last,
                   bool eachGapWins) {
  Probe p = probe(rx, position, sign);
  if (p.value <= 0) return 0;
  int64_t sum = p.value;
  int64_t won = 0, runnersUp = 0;
  position = p.position;
  for (const int32_t gap : kSyncGaps) {
    sign = -sign;
    Probe q[4];
    for (int32_t j = 0; j < 4; ++j)
      q[j] = probe(rx, position + kGapBlocks[j] * kRobustPulseBlock * kQ4, sign);
    int64_t runnerUp = 0;
    for (int32_t j = 0; j < 4; ++j) {
      if (j == gap) continue;
      if (eachGapWins && q[j].value >= q[gap].value) return 0;
      runnerUp = std::max(runnerUp, q[j].value);
    }
    if (q[gap].value <= 0) return 0;
    sum += q[gap].value;
    won += q[gap].value;
    runnersUp += runnerUp;
    const int64_t expected = position + kGapBlocks[gap] * kRobustPulseBlock * kQ4;
    position = expected + (q[gap].position - expected) / 2;
  }
  if (kSyncMargin[1] * won < kSyncMargin[0] * runnersUp) return 0;
  *last = position;
  return sum;
}

// Stores the energy value of the block just completed (energy: its second half) and moves the
// background sum on; true when the value kSyncDelay blocks back passes the sync's level test:
// at least kFloor and kSyncPeak times the background mean (rounded down). Inline in the run: in
// noise it rejects nearly every value, and it costs a few instructions.
inline bool storeValue(int64_t* ring, int64_t& blocks, int64_t& lastEnergy, int64_t& backgroundSum,
                       int64_t energy) {
  ++blocks;
  const int64_t value = energy + lastEnergy;
  lastEnergy = energy;
  backgroundSum += value - ring[static_cast<size_t>((blocks - kBackground) & kMask)];
  ring[static_cast<size_t>(blocks & kMask)] = value;
  ring[static_cast<size_t>(blocks & kMask) + kRobustPulseRing] = value;
  const int64_t first = ring[static_cast<size_t>((blocks - kSyncDelay) & kMask)];
  // first >= floor(kSyncPeak * backgroundSum / kBackground), the sum never negative.
  static_assert(kBackground == 256, "the mean as a shift");
  return first >= kFloor && kSyncPeak * backgroundSum < (first + 1) * kBackground;
}

// A sync byte whose pulses stand out only together: the energy values at the five places of the
// sync for a first pulse at block blocks - kSyncDelay, summed, form a local peak of at least
// kCombPeak times the background mean, and none of the five is below kCombPlace of the mean. The
// sums for the next two first-pulse places are carried in combs between calls (the newest first).
inline bool combPeak(const int64_t* ring, int64_t blocks, int64_t backgroundSum, int64_t& comb0,
                     int64_t& comb1) {
  const int64_t* const v =
      ring + ((blocks - kSyncDelay) & kMask);  // the mirror keeps it contiguous
  const int64_t next = v[1] + v[1 + kSyncOffsets[1]] + v[1 + kSyncOffsets[2]] +
                       v[1 + kSyncOffsets[3]] + v[1 + kSyncOffsets[4]];
  const int64_t here = comb0, before = comb1;
  comb1 = here;
  comb0 = next;
  if (here * kBackground < kCombPeak * backgroundSum || here <= before || here < next ||
      here < 5 * kFloor)
    return false;
  for (const int32_t offset : kSyncOffsets)
    if (kCombPlace[1] * v[offset] * kBackground < kCombPlace[0] * backgroundSum) return false;
  return true;
}

// The sync byte's first pulse by energy when the pulse at block x is its pulse `anchor` (0..4):
// every gap of the sync, before and after it, must be the strongest of its four. Returns the
// first pulse's block, or -1.
int64_t syncByEnergy(const RobustPulseRx& rx, int64_t x, int32_t anchor) {
  int64_t pulse = x;
  for (int32_t g = anchor - 1; g >= 0; --g) {
    int64_t values[4], where[4];
    for (int32_t j = 0; j < 4; ++j) values[j] = peak3(rx, pulse - kGapBlocks[j], &where[j]);
    const int32_t gap = kSyncGaps[g];
    for (int32_t j = 0; j < 4; ++j)
      if (j != gap && values[j] >= values[gap]) return -1;
    pulse = where[gap];
  }
  const int64_t first = pulse;
  pulse = x;
  int32_t misses = 0;
  for (int32_t g = anchor; g < 4; ++g) {
    int64_t values[4], where[4];
    for (int32_t j = 0; j < 4; ++j) values[j] = peak3(rx, pulse + kGapBlocks[j], &where[j]);
    const int32_t gap = kSyncGaps[g];
    for (int32_t j = 0; j < 4; ++j) {
      if (j != gap && values[j] >= values[gap]) {
        ++misses;
        break;
      }
    }
    if (misses > kSyncMisses) return -1;
    pulse = where[gap];
  }
  return first;
}

// A candidate for a sync byte whose first pulse lies near block c, when the matched filter
// confirms it (followSync; eachGapWins as there). True when the search around this peak is over:
// a candidate started, the same sync is already running, or no candidate is free.
bool newCandidate(RobustPulseRx& rx, int64_t c, bool eachGapWins) {
  RobustPulseCandidate* free = nullptr;
  for (RobustPulseCandidate& k : rx.candidates) {
    // The same sync again, seen from another of its pulses or by the other test.
    if (k.active && k.origin >= c - 4 && k.origin <= c + 4) return true;
    if (!k.active && free == nullptr) free = &k;
  }
  if (free == nullptr) return true;
  // Either polarity: a channel may invert the sound.
  const int64_t start = refine(rx, c);
  int64_t lastUp = 0, lastDown = 0;
  const int64_t up = followSync(rx, start, 1, &lastUp, eachGapWins);
  const int64_t down = followSync(rx, start, -1, &lastDown, eachGapWins);
  if (up <= 0 && down <= 0) return false;
  *free = RobustPulseCandidate{};
  free->active = true;
  free->origin = c;
  // The sync's last pulse has the sign of its first (an even number of pulses apart).
  free->position = up >= down ? lastUp : lastDown;
  startPulseSeq(free->seq, (free->position + kQ4 / 4) / (kQ4 / 2), up >= down ? 1 : -1,
                std::max(up, down) / 5);
  rx.nextReady = std::min(rx.nextReady, readyAt(rx, *free));
  return true;
}

// The ring holds the values a sync reads (from its first pulse, kSyncSpan before x at most, up to
// its last gap) once x is past the first background span; the comb's newest place lies behind
// the newest value.
static_assert(kSyncDelay + kSyncSpan + 2 < kRobustPulseRing, "the ring holds the sync's values");
static_assert(kSyncOffsets[4] + 1 < kSyncDelay, "the comb reads stored values");

// A sync byte around a strong pulse at block x, its level test passed (storeValue). The energy
// finds it cheaply (an energy peak well above the background, taken as each of the sync's five
// pulses in turn, so a first pulse that the noise weakened does not lose the frame, and gaps
// each the strongest of their four); the matched filter, with the pulses' alternating polarity,
// then decides.
[[gnu::noinline]] void detectSync(RobustPulseRx& rx) {
  const int64_t x = rx.blocks - kSyncDelay;
  if (x < kBackground) return;
  const int64_t level = at(rx, x);
  if (level < at(rx, x - 1) || level <= at(rx, x + 1)) return;
  for (int32_t anchor = 0; anchor < kSyncAnchors; ++anchor) {
    const int64_t c = syncByEnergy(rx, x, anchor);
    if (c >= 0 && newCandidate(rx, c, true)) return;
  }
}

// A sync byte whose first pulse lies at block x, its comb test passed (combPeak): no pulse needs
// to stand out or win its gap by energy, so the matched filter asks only that the five pulses at
// the sync's own gaps together beat the other gaps.
[[gnu::noinline]] void detectSyncByComb(RobustPulseRx& rx) {
  const int64_t x = rx.blocks - kSyncDelay;
  if (x >= kBackground) newCandidate(rx, x, false);
}

// How a candidate ends: still running, its length byte impossible, its train lost in noise, a
// frame with a good or a bad CRC.
enum class End { kNone, kLength, kLost, kGood, kBad };

void takeSymbol(RobustPulseCandidate& k, int32_t symbol) {
  const int32_t byte = k.symbols / 4;
  k.bytes[byte] = static_cast<uint8_t>(k.bytes[byte] | (symbol << (2 * (k.symbols % 4))));
  ++k.symbols;
}

// Takes the next pulse of a candidate whose paths' places are all stored (robust_pulse_seq.h);
// a symbol is decided kPulseSeqDelay pulses later, and the frame's last ones at its closing pulse.
End decide(const RobustPulseRx& rx, RobustPulseCandidate& k) {
  const int32_t steps = k.symbols + k.seq.pending + 1;  // with this one
  const bool closing = k.length != 0 && steps == 4 * k.length;
  const PulseSeqStep step = stepPulseSeq(k.seq, rx, closing);
  k.bestSum += step.best;
  k.secondSum += step.runnerUp;
  if (step.decided >= 0) {
    takeSymbol(k, step.decided);
    if (k.symbols == 4) {
      k.length = k.bytes[0];
      if (k.length < kMinLength || k.length > kRobustPulseMaxFrame) return End::kLength;
    }
  }
  if (closing) {
    int32_t rest[kPulseSeqDelay + 1];
    int64_t at = 0;
    const int32_t n = pulseSeqRest(k.seq, rest, &at);
    for (int32_t i = 0; i < n; ++i) takeSymbol(k, rest[i]);
    k.position = at * (kQ4 / 2);
    return frameCrcGood(k.bytes, k.length) ? End::kGood : End::kBad;
  }
  // In noise the best of four places wins over the runner-up by about 1.3 on average; a pulse
  // train, even 6 dB under white noise, by 1.6 or more. A candidate that has lost its train, or
  // never had one, gives its record up instead of running to the end of a random length.
  if (steps >= kJudgedAfter && 4 * k.bestSum < 5 * k.secondSum) return End::kLost;
  return End::kNone;
}

bool earlierRunning(const RobustPulseRx& rx, const RobustPulseCandidate& k) {
  for (const RobustPulseCandidate& o : rx.candidates)
    if (&o != &k && o.active && o.origin < k.origin) return true;
  return false;
}

// A candidate given up, for diagnosis: what it decided, why it stopped, when it began.
void publishAttempt(const RobustPulseRx& rx, const RobustPulseCandidate& k, RxGiveUp why,
                    RxResult& result) {
  const int32_t bytes = std::min((k.symbols + 3) / 4, kRobustPulseMaxFrame);
  memcpy(result.frame, k.bytes, static_cast<size_t>(bytes));
  result.length = 0;
  result.bytesDecided = bytes;
  result.gaveUp = why;
  result.sinceSync = static_cast<int32_t>(rx.clock - kRobustPulseBlock * k.origin);
  result.state = kRxAbandoned;
}

void stepCandidates(RobustPulseRx& rx, RxResult& result) {
  bool verdict = false;
  int64_t next = INT64_MAX;
  for (RobustPulseCandidate& k : rx.candidates) {
    while (k.active && !verdict && ready(rx, k)) {
      const End end = decide(rx, k);
      if (end == End::kNone) continue;
      k.active = false;
      if (end == End::kGood) {
        for (RobustPulseCandidate& o : rx.candidates) o.active = false;
        rx.lastGoodEnd = blockAt(k.position);
        memcpy(result.frame, k.bytes, static_cast<size_t>(k.length));
        result.length = k.length;
        result.state = kRxGoodFrame;
        verdict = true;
      } else if (end == End::kBad && k.bestSum >= 2 * k.secondSum && k.origin > rx.lastGoodEnd &&
                 !earlierRunning(rx, k)) {
        memcpy(result.frame, k.bytes, static_cast<size_t>(k.length));
        result.length = k.length;
        result.state = kRxBadFrame;
        verdict = true;
      } else if (result.state == kRxIdle && k.origin > rx.lastGoodEnd) {
        // Not a part of the frame just taken: an attempt that came to nothing.
        const bool clear = end == End::kBad && k.bestSum >= 2 * k.secondSum;
        publishAttempt(rx, k,
                       end == End::kLength ? kRxGaveUpLength
                       : clear             ? kRxGaveUpCrc
                                           : kRxGaveUpFaded,
                       result);
      }
    }
    if (k.active) next = std::min(next, readyAt(rx, k));
  }
  rx.nextReady = verdict ? rx.blocks + 1 : next;
}

}  // namespace

int32_t runRobustPulse(RobustPulseRx& rx, RxResult& result, const int16_t* samples, int32_t n) {
  const int32_t entry = result.state;
  int16_t* const kept = rx.samples;
  int64_t clock = rx.clock;
  int64_t energy = rx.energyAcc;
  int64_t blocks = rx.blocks, lastEnergy = rx.lastBlockEnergy, background = rx.backgroundSum;
  int64_t comb0 = rx.combs[0], comb1 = rx.combs[1];
  // A completed energy value; true when the run stops here (a verdict).
  const auto endBlock = [&] {
    const bool sync = storeValue(rx.ring, blocks, lastEnergy, background, energy);
    const bool comb = combPeak(rx.ring, blocks, background, comb0, comb1);
    energy = 0;
    if (!sync && !comb && blocks < rx.nextReady) return false;
    rx.clock = clock;
    rx.blocks = blocks;
    if (sync) detectSync(rx);
    if (comb) detectSyncByComb(rx);
    if (blocks >= rx.nextReady) stepCandidates(rx, result);
    return result.state != entry;
  };
  // An energy value's second half from the band filter, and the value completed.
  const auto takeValue = [&](int64_t e) {
    energy += e;
    clock += kRobustPulseBlock;
    return endBlock();
  };
  // The window of the band filter's output at sample t.
  const auto window = [&](int64_t t) {
    return kept + ((t - (kRobustPulseBandTaps - 1)) & kSampleMask);
  };
  // Chunks that the ring holds with room to spare for what the probes read behind.
  constexpr int32_t kChunk = 1024;
  int32_t i = 0;
  bool stop = false;
  while (i < n && !stop) {
    const int32_t chunk = std::min(n - i, kChunk);
    // The chunk into the ring (at most two pieces), and the tail's copy where it was written.
    const int32_t cell = static_cast<int32_t>(clock & kSampleMask);
    const int32_t first = std::min(chunk, kRobustPulseSampleRing - cell);
    memcpy(kept + cell, samples + i, sizeof(int16_t) * static_cast<size_t>(first));
    if (chunk > first)
      memcpy(kept, samples + i + first, sizeof(int16_t) * static_cast<size_t>(chunk - first));
    if (cell < kRobustPulseSampleTail || chunk > first)
      memcpy(kept + kRobustPulseSampleRing, kept, sizeof(int16_t) * kRobustPulseSampleTail);
    const int64_t end = clock + chunk;
    const int64_t start = clock;
    while (clock < end) {
      const bool aligned = (clock & (kRobustPulseBlock - 1)) == 0;
      if (aligned && end - clock >= kRobustPulseBlock) {
        // Two energy values' outputs at once (the common case): samples clock + 1, + 3, + 5, + 7,
        // the second value's taken when its samples are in the chunk.
        const bool both = end - clock >= 2 * kRobustPulseBlock;
        int64_t e[2];
        robustPulseBandFour(window(clock + 1), e);
        if (takeValue(e[0]) || (both && takeValue(e[1]))) {
          stop = true;
          break;
        }
        continue;
      }
      if ((clock & 1) != 0) energy += robustPulseBandEnergy(robustPulseBandAt(window(clock)));
      ++clock;
      if ((clock & (kRobustPulseBlock - 1)) == 0 && endBlock()) {
        stop = true;
        break;
      }
    }
    i += static_cast<int32_t>(clock - start);
  }
  rx.clock = clock;
  rx.energyAcc = energy;
  rx.blocks = blocks;
  rx.lastBlockEnergy = lastEnergy;
  rx.backgroundSum = background;
  rx.combs[0] = comb0;
  rx.combs[1] = comb1;
  return i;
}

int64_t robustPulseMatched(const RobustPulseRx& rx, int64_t c) {
  return matched(rx, c);
}

int64_t robustPulseMatchedHalf(const RobustPulseRx& rx, int64_t c) {
  // The tail copy after the ring holds the padded shape's reach, so the stretch is contiguous.
  static_assert(8 * kHalfPulseShapeBlocks <= kRobustPulseSampleTail, "the tail holds the shape");
  return dotInt16Blocks(rx.halfShape.taps, rx.samples + ((c - rx.halfShape.start) & kSampleMask),
                        kHalfPulseShapeBlocks);
}

void initRobustPulse(RobustPulseRx& rx) {
  rx = RobustPulseRx{};
}

void robustPulseBlock(RobustPulseRx& rx, RxResult& result) {
  const bool sync =
      storeValue(rx.ring, rx.blocks, rx.lastBlockEnergy, rx.backgroundSum, rx.energyAcc);
  const bool comb = combPeak(rx.ring, rx.blocks, rx.backgroundSum, rx.combs[0], rx.combs[1]);
  rx.energyAcc = 0;
  if (sync) detectSync(rx);
  if (comb) detectSyncByComb(rx);
  if (rx.blocks >= rx.nextReady) stepCandidates(rx, result);
}

}  // namespace quorvel
