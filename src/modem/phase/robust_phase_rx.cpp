// Room receiver for phase mode. Every 8 samples the front end (robust_phase_front.h: a band filter
// and the carrier mixer, 19 cycles in 64 samples, as one FIR per block) gives the block's complex
// sum, added to a complex running sum, and the sums are stored, so the complex amplitude of any
// window is the difference of two stored sums, linearly interpolated for fractional times. A
// 64-sample window is itself a matched filter for one bit and a band selection: its nulls fall
// every 689 Hz, sound 5 kHz away arrives another 30 dB down.
//
// Reflections: the echoes of the bits already decided are estimated from the lead-in and the
// preamble and subtracted from each bit's window (phase_echo.h).
//
// Sync: the lead-in (plain carrier) and the nine steady preamble bits after the first turn have
// opposite phase. For a turn time t the lead-in window L (512 samples before t) and the preamble
// window R (576 samples after t) are correlated, normalised by the power of their 64-sample
// windows: rho = -Re(L conj R) / (8 * 9 * rms(L windows) * rms(R windows)), 1 for a clean sound,
// about 0 +- 0.12 for noise. The middle of the run of t where rho passes the threshold is refined
// to the sample by the window that straddles the turn (half plain, half inverted carrier).
//
// Bits: bit m of the preamble and frame holds its phase from the turn centre t + 64m for 64
// samples. Each window is compared with the reference (the 0-bit phase), which is predicted one
// bit ahead by a carrier rotation per bit (frequency offset) and pulled a quarter of the way to
// each decided bit; the window straddling each phase turn corrects the timing (it is 0 when the
// grid is right, and its sign says early or late). This follows clock offsets well beyond
// +-1000 ppm both ways over the longest frames.
#include "modem/phase/robust_phase_rx.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "crc.h"
#include "modem/phase/phase_echo.h"

namespace quorvel {

namespace {

constexpr int64_t kQ8 = 256;  // times are kept in 1/256 sample
constexpr int32_t kBit = 64;
constexpr int32_t kPreambleBits = 10;
constexpr int32_t kMask = kRobustPhaseRing - 1;
static_assert((kRobustPhaseRing & kMask) == 0, "ring size is a power of two");

// Sync windows around a turn at t: L = [t - 552, t - 40), R = [t + 40, t + 616). The guards keep
// the smoothed turn (t +- 9) and the first data bit's turn (t + 631 at the earliest) out of both.
// The centres of L and R are 640 samples (ten bits) apart, so the carrier's rotation per bit,
// taken to the tenth power, turns L onto R whatever the frequency offset.
constexpr int32_t kLeadStart = -560, kLeadEnd = -48, kPreStart = 48, kPreEnd = 624;
constexpr int32_t kLeadWindows = 8, kPreWindows = 9;  // whole 64-sample windows in L and R
static_assert(kLeadStart % kRobustPhaseBlock == 0 && kLeadEnd % kRobustPhaseBlock == 0 &&
                  kPreStart % kRobustPhaseBlock == 0 && kPreEnd % kRobustPhaseBlock == 0,
              "the sync windows start and end on blocks");
constexpr int32_t kPowerShift = 10;      // window sums are shifted before squaring
constexpr int32_t kSyncThreshold = 550;  // rho per mille
// In a room the preamble's windows still hold reflections of the lead-in that have not turned, so
// a turn after a steady lead-in (its windows' coherent sum at least this share of their power,
// which noise almost never reaches) is taken at a lower rho.
constexpr double kSteadyLead = 0.8;
constexpr int32_t kRoomSyncThreshold = 400;
constexpr int32_t kSyncGap = 24;   // samples below threshold that end a run
constexpr int32_t kSyncStep = 16;  // turn times scored within a run
constexpr int32_t kSyncRunMax = 256;
// Another sync within this many samples of a frame being read is that frame's own reflection.
constexpr int64_t kSyncExclusion = 1024;
// A frame is given up at its length byte when its decisions are this weak (per 1024) on average
// or when more than this many preamble bits came out wrong: it was noise that looked like a sync.
constexpr int64_t kMinSoft = 300;
constexpr int32_t kMaxPreambleErrors = 3;
constexpr int32_t kMinLength = 6;
// After a frame's last bit come its tail (1024 samples), 2048 of silence and the next lead-in
// (1024): no turn of another frame lies within 3072 samples, only the tail and its reflections.
constexpr int64_t kAfterFrame = 3072;
constexpr int32_t kMaxLength = 255;

// Running sums at a Q8 time: the stored sum of its block plus the interpolated part of the next.
struct SumAt {
  uint64_t re, im;
};
SumAt sumAt(const RobustPhaseRx& rx, int64_t tq) {
  const int64_t k = tq >> 11;  // 8 samples x 256
  const int64_t frac = tq & 2047;
  const size_t c0 = static_cast<size_t>(k & kMask);
  SumAt s{rx.ringRe[c0], rx.ringIm[c0]};
  if (frac != 0) {
    const size_t c1 = static_cast<size_t>((k + 1) & kMask);
    const int64_t dr = static_cast<int64_t>(rx.ringRe[c1] - s.re);
    const int64_t di = static_cast<int64_t>(rx.ringIm[c1] - s.im);
    s.re += static_cast<uint64_t>((dr * frac) >> 11);
    s.im += static_cast<uint64_t>((di * frac) >> 11);
  }
  return s;
}

// Complex amplitude of the samples from a to b (Q8 times, b > a).
Cplx64 windowSum(const RobustPhaseRx& rx, int64_t a, int64_t b) {
  const SumAt x = sumAt(rx, a), y = sumAt(rx, b);
  return {static_cast<int64_t>(y.re - x.re), static_cast<int64_t>(y.im - x.im)};
}

// Whether the sums needed up to Q8 time tq are stored.
bool available(const RobustPhaseRx& rx, int64_t tq) {
  return (tq >> 11) + 1 <= rx.blocks;
}

int32_t bitLength(int64_t v) {
  int32_t n = 0;
  for (v = v < 0 ? -v : v; v != 0; v >>= 1) ++n;
  return n;
}

Cplx64 scaledBy(Cplx64 v, int32_t shift) {
  return shift > 0 ? shifted(v, shift) : v;
}

// Bounds of a frame's arithmetic. A raw 64-sample window sum is below 2^32 per component (eight
// block sums of the front end, each within 2^27); a frame's shift brings a clean
// bit's window near 2^15, and every shifted window is then held within +-2^23 per component (48 dB
// above a clean bit: louder bursts saturate instead of overflowing). The reference is held within
// +-2^24 per component; a Q14 rotation from unitQ14 has a magnitude of at most 2^14.5, so a
// predicted reference stays below 2^25 in magnitude. Products of a window and a reference are then
// below 2^48.5 and the margins scaled by 2^13 at most stay below 2^62.
constexpr int64_t kWindowLimit = int64_t{1} << 23;
constexpr int64_t kRefLimit = int64_t{1} << 24;

Cplx64 clampedTo(Cplx64 v, int64_t limit) {
  return {std::clamp(v.re, -limit, limit), std::clamp(v.im, -limit, limit)};
}

// A window's amplitude at a frame's scale.
Cplx64 frameWindow(const RobustPhaseRx& rx, int64_t a, int64_t b, int32_t shift) {
  return clampedTo(scaledBy(windowSum(rx, a, b), shift), kWindowLimit);
}

// Sum of per-block values stored as running sums in ring over the 64-sample windows that lie
// wholly inside [t + from, t + to) (t and from multiples of 8).
int64_t rangeSum(const uint64_t* ring, int64_t t, int32_t from, int32_t to) {
  const int64_t last = (t + to) / kRobustPhaseBlock;
  const int64_t first = (t + from) / kRobustPhaseBlock - 1;
  return static_cast<int64_t>(ring[last & kMask] - ring[first & kMask]);
}

// The complex amplitude of the samples from block a to block b (windowSum at whole blocks).
Cplx64 blockSum(const RobustPhaseRx& rx, int64_t a, int64_t b) {
  const size_t end = static_cast<size_t>(b & kMask), start = static_cast<size_t>(a & kMask);
  return {static_cast<int64_t>(rx.ringRe[end] - rx.ringRe[start]),
          static_cast<int64_t>(rx.ringIm[end] - rx.ringIm[start])};
}

// The 64-sample window that ends at block c, shifted by kPowerShift: the power sums' amplitude.
Cplx64 blockWindow(const RobustPhaseRx& rx, int64_t c) {
  return shifted(blockSum(rx, c - kBit / kRobustPhaseBlock, c), kPowerShift);
}

// The sum of w * conj(w 64 samples before) over the windows w that lie wholly inside
// [t + from, t + to) with their predecessor (t and from multiples of 8): the carrier's rotation
// per bit over that span. Worked out only where a sync is weighed, so the blocks do not keep it.
Cplx64 turnSum(const RobustPhaseRx& rx, int64_t t, int32_t from, int32_t to) {
  Cplx64 sum{0, 0};
  for (int64_t c = (t + from) / kRobustPhaseBlock; c <= (t + to) / kRobustPhaseBlock; ++c)
    sum = sum + mulConj(blockWindow(rx, c), blockWindow(rx, c - kBit / kRobustPhaseBlock));
  return sum;
}

// The turn sums of the lead-in side and of the preamble side of a turn at t.
struct SyncTurns {
  Cplx64 lead, pre;
};
SyncTurns syncTurns(const RobustPhaseRx& rx, int64_t t) {
  return {turnSum(rx, t, kLeadStart + 2 * kBit, kLeadEnd),
          turnSum(rx, t, kPreStart + 2 * kBit, kPreEnd)};
}

// The carrier's rotation per bit (Q14) that best carries the lead-in window onto the preamble
// window ten bits later, opposite in phase at a turn; num is -Re(lead u^10 conj(pre)) for it.
// Candidates: the rotation between neighbouring windows of both sides, of the lead-in alone (a
// reflection of the turn, arriving within the preamble, turns its windows too), or none at all
// (the clocks agree and the windows rotate only by the reflections of the lead-in's rise).
Cplx64 bestRotation(const SyncTurns& turns, Cplx64 lead, Cplx64 pre, int64_t& num) {
  Cplx64 best{16384, 0};
  num = -dotRe(lead, pre);
  for (const Cplx64 sum : {turns.lead + turns.pre, turns.lead}) {
    const Cplx64 u = unitQ14(sum);
    const Cplx64 u2 = rotateQ14(u, u), u4 = rotateQ14(u2, u2), u8 = rotateQ14(u4, u4);
    const int64_t n = -dotRe(rotateQ14(lead, rotateQ14(u8, u2)), pre);
    if (n > num) {
      num = n;
      best = u;
    }
  }
  return best;
}

// Each side of a frame's turn is one carrier held over all its windows, so each window follows
// the one a bit before it by the same rotation: a side's turn sum is its windows' mean power
// times their count when clean, and in noise the share of that power the carrier has. A burst in
// one window of a side (a click at a note's end, a drum hit), which alone gives that side a
// coherent sum, or a sound that changes within a side turns the windows apart and its share
// falls near 0. The product of the two sides' shares must reach kMinTurnShares: frames read 0.46
// and more at white noise -9 dB and in music-like noise 20 dB over the sound (the least of 30
// trials each), 0.96 and more through the sweep's rooms and reflections; of the chance syncs in
// synthetic music that passed rho, all but one in ten minutes read 0.27 to 0.44. Doubles of
// correctly rounded operations, with no contraction in the core: the same on every machine.
constexpr double kMinTurnShares = 0.45;
constexpr double kLeadPairs = (kLeadEnd - kLeadStart - 2 * kBit) / kRobustPhaseBlock + 1;
constexpr double kPrePairs = (kPreEnd - kPreStart - 2 * kBit) / kRobustPhaseBlock + 1;
bool turnsHeld(const SyncTurns& turns, double leadPower, double prePower) {
  const auto squared = [](Cplx64 v) {
    const double re = static_cast<double>(v.re), im = static_cast<double>(v.im);
    return re * re + im * im;
  };
  const double lead = kLeadPairs * leadPower, pre = kPrePairs * prePower;
  return squared(turns.lead) * squared(turns.pre) >=
         kMinTurnShares * kMinTurnShares * (lead * lead) * (pre * pre);
}

// rho per mille for a turn at t, the lead-in and preamble sides' sums and the mean power of their
// windows given, once their coherence has passed.
[[gnu::noinline]] int32_t rotatedScore(const RobustPhaseRx& rx, int64_t t, Cplx64 lead, Cplx64 pre,
                                       double leadPower, double prePower) {
  const SyncTurns turns = syncTurns(rx, t);
  if (!turnsHeld(turns, leadPower, prePower)) return 0;
  int64_t num = 0;
  bestRotation(turns, lead, pre, num);
  if (num <= 0) return 0;
  const double den =
      static_cast<double>(kLeadWindows * kPreWindows) * std::sqrt(leadPower) * std::sqrt(prePower);
  const double rho = 1000.0 * static_cast<double>(num) / den;
  return rho >= 2000.0 ? 2000 : static_cast<int32_t>(rho);
}

// rho per mille for a turn at sample t (a multiple of 8 whose preamble side has just been
// stored), or 0 when the history is too short.
static_assert((kPreEnd - kLeadStart) / kRobustPhaseBlock + 2 * kBit / kRobustPhaseBlock <
                  kRobustPhaseRing,
              "the ring holds every window a sync reads");
int32_t syncScore(const RobustPhaseRx& rx, int64_t t, int32_t& needed) {
  needed = kSyncThreshold;
  if (t + kLeadStart - kBit < 0) return 0;
  // Whole blocks from here on (t >= 0): b is the block index of t.
  constexpr int32_t kB = kRobustPhaseBlock;
  const int64_t b = t / kB;
  const Cplx64 lead = shifted(blockSum(rx, b + kLeadStart / kB, b + kLeadEnd / kB), kPowerShift);
  const Cplx64 pre = shifted(blockSum(rx, b + kPreStart / kB, b + kPreEnd / kB), kPowerShift);
  // The power sums of the windows wholly inside each side (rangeSum at whole blocks).
  const auto power = [&](int32_t from, int32_t to) {
    return static_cast<int64_t>(rx.ringPower[(b + to / kB) & kMask] -
                                rx.ringPower[(b + from / kB - 1) & kMask]);
  };
  constexpr double kLeadCount = (kLeadEnd - kLeadStart - kBit) / kRobustPhaseBlock + 1;
  constexpr double kPreCount = (kPreEnd - kPreStart - kBit) / kRobustPhaseBlock + 1;
  const double leadPower = static_cast<double>(power(kLeadStart + kBit, kLeadEnd)) / kLeadCount;
  const double prePower = static_cast<double>(power(kPreStart + kBit, kPreEnd)) / kPreCount;
  if (!(leadPower > 0) || !(prePower > 0)) return 0;
  // A lead-in side 9 dB or more below the preamble side is the start of a sound (a lead-in's
  // rise after silence), not a turn: at a frame's turn both sides carry the same carrier.
  if (8.0 * leadPower < prePower) return 0;
  // Coherence of each side alone (1 for a steady carrier): noise rarely gets past this cheap
  // test, so the rotation below is worked out only for carrier-like sounds.
  constexpr double kLeadSq = kLeadWindows * kLeadWindows, kPreSq = kPreWindows * kPreWindows;
  const double leadCoherence = static_cast<double>(norm2(lead)) / (kLeadSq * leadPower);
  const double preCoherence = static_cast<double>(norm2(pre)) / (kPreSq * prePower);
  if (leadCoherence >= kSteadyLead) needed = kRoomSyncThreshold;
  const double threshold = needed / 1000.0;
  if (leadCoherence * preCoherence < threshold * threshold) return 0;
  return rotatedScore(rx, t, lead, pre, leadPower, prePower);
}

// The sync score of the strongest frame being read, 0 when none is.
int32_t strongestActiveScore(const RobustPhaseRx& rx) {
  int32_t best = 0;
  for (const RobustPhaseSlot& s : rx.slots)
    if (s.active) best = std::max(best, s.syncScore);
  return best;
}

// The strongest sync score of the frames being read whose turn lies within kSyncExclusion of t
// (0 when none does).
int32_t nearActiveScore(const RobustPhaseRx& rx, int64_t t) {
  int32_t best = 0;
  for (const RobustPhaseSlot& s : rx.slots) {
    const int64_t d = t * kQ8 - s.turn;
    if (s.active && d > -kSyncExclusion * kQ8 && d < kSyncExclusion * kQ8)
      best = std::max(best, s.syncScore);
  }
  return best;
}

// Starts a frame on the sync turn found near sample t.
void startSlot(RobustPhaseRx& rx, int64_t t, int32_t score) {
  RobustPhaseSlot* slot = nullptr;
  for (RobustPhaseSlot& s : rx.slots) {
    if (!s.active) {
      slot = &s;
      break;
    }
  }
  // A stronger sync near a frame under way is read beside it, not in its place: it may be an
  // early false start on the lead-in, but in a room it is as often the frame's own first data
  // turn (ten steady preamble bits, then the length byte's low bits), whose reading would lose the
  // frame. The wrong one ends at its length byte, or when the right one's good verdict ends it.
  // Only when every slot is taken does it take the place of a weaker one near it.
  for (RobustPhaseSlot& s : rx.slots) {
    const int64_t d = t * kQ8 - s.turn;
    if (slot == nullptr && s.active && s.syncScore < score && d > -kSyncExclusion * kQ8 &&
        d < kSyncExclusion * kQ8)
      slot = &s;
  }
  if (slot == nullptr) return;
  int64_t tq = t * kQ8;
  // The shift brings the lead-in's typical window (the root of its windows' mean power, which
  // does not depend on how coherent the lead-in is) to about 2^15.
  constexpr int64_t kLeadCount = (kLeadEnd - kLeadStart - kBit) / kRobustPhaseBlock + 1;
  const int64_t leadPower = rangeSum(rx.ringPower, t, kLeadStart + kBit, kLeadEnd) / kLeadCount;
  const int32_t shift = std::max(0, bitLength(isqrt64(leadPower)) + kPowerShift - 15);

  const Cplx64 lead =
      shifted(windowSum(rx, (t + kLeadStart) * kQ8, (t + kLeadEnd) * kQ8), kPowerShift);
  const Cplx64 pre =
      shifted(windowSum(rx, (t + kPreStart) * kQ8, (t + kPreEnd) * kQ8), kPowerShift);
  int64_t num = 0;
  const Cplx64 rotation = bestRotation(syncTurns(rx, t), lead, pre, num);

  // The lead-in's amplitude per bit window, centred 296 samples before t, carried to the centre
  // of the window before bit 0 (t - 32): about four bits on.
  const Cplx64 leadSum = windowSum(rx, tq + kLeadStart * kQ8, tq + kLeadEnd * kQ8);
  Cplx64 ref = clampedTo(scaledBy({leadSum.re / kLeadWindows, leadSum.im / kLeadWindows}, shift),
                         kWindowLimit);
  for (int i = 0; i < 4; ++i) ref = clampedTo(rotateQ14(ref, rotation), kRefLimit);
  const int64_t refPower = norm2(ref);
  if (refPower == 0) return;

  // The window straddling the turn: all plain carrier reads +1, all inverted -1, 0 on the turn.
  for (int pass = 0; pass < 2; ++pass) {
    const Cplx64 mid = frameWindow(rx, tq - 32 * kQ8, tq + 32 * kQ8, shift);
    const int64_t move =
        std::clamp<int64_t>(32 * kQ8 * dotRe(mid, ref) / refPower, -40 * kQ8, 40 * kQ8);
    tq += move;
  }

  *slot = RobustPhaseSlot{};
  slot->active = true;
  slot->syncTurn = t * kQ8;
  slot->turn = tq;
  slot->nextStart = tq;
  slot->ref = ref;
  slot->rotation = rotation;
  slot->rotationSum = {rotation.re * (refPower >> 14), rotation.im * (refPower >> 14)};
  slot->syncScore = score;
  slot->shiftBits = shift;
}

// v in units of the reference p (power = |p|^2), Q14, held within +-2^20.
Cplx64 relativeQ14(Cplx64 v, Cplx64 p, int64_t power) {
  const Cplx64 q = mulConj(v, p);  // below 2^49 (the bounds above)
  constexpr int64_t kLimit = int64_t{1} << 20;
  Cplx64 r;
  if (power >= (int64_t{1} << 28)) {
    r = {q.re / (power >> 14), q.im / (power >> 14)};
  } else {
    r = {q.re * 16384 / power, q.im * 16384 / power};  // |q| < 2^39 here
  }
  return clampedTo(r, kLimit);
}

// The reflections of a frame whose turn lies at tq and whose direct 0-bit window is c0, from
// its lead-in and preamble. With the lead-in's symbols +1 and the preamble's -1, window m of the
// preamble reads (relative to the direct sound) z_m = sum_{k > m} g_k - sum_{k <= m} g_k, so
// neighbouring windows give g_m = (z_{m-1} - z_m) / 2 for m = 1..9; later taps are learnt from
// the frame's bits. A tap smaller than the noise could make it is left at 0. Returns whether any
// tap was kept.
bool estimateEcho(const RobustPhaseRx& rx, const RobustPhaseSlot& s, int64_t tq, Cplx64 c0,
                  PhaseEcho& e) {
  e = PhaseEcho{};
  // Symbols before bit 0: the lead-in, rising over its first 8 bits, silence before it.
  for (int32_t k = 1; k <= kEchoTaps; ++k) {
    const int32_t symbol = k <= 8 ? kSymbolOne : k <= 16 ? 2 * (16 - k) + 1 : 0;
    e.symbols[(-k) & (kEchoRing - 1)] = static_cast<int8_t>(symbol);
  }
  const int64_t power = std::max<int64_t>(norm2(c0), 1);
  const auto window = [&](int32_t m) {
    const int64_t a = tq + m * kBit * kQ8;
    return frameWindow(rx, a, a + kBit * kQ8, s.shiftBits);
  };
  Cplx64 z[kPreambleBits + 1];  // z[m + 1] for m = -1..9
  Cplx64 p = c0;
  for (int32_t m = -1; m < kPreambleBits; ++m) {
    z[m + 1] = relativeQ14(window(m), p, std::max<int64_t>(norm2(p), 1));
    p = rotateQ14(p, s.rotation);
  }
  // The noise: neighbouring windows of the lead-in and of the preamble differ by noise and by
  // reflections of the lead-in's rise and of the turn passing by. The 4 closest pairs of 16 are
  // taken; for noise alone their mean difference power is 0.167 of the mean (the mean of the 4
  // smallest of 16 exponential draws), hence the factor 6.
  constexpr int32_t kPairs = 16, kClosest = 4;
  double pairs[kPairs];
  for (int32_t i = 0; i < kPairs; ++i) {
    const int32_t m = i - 8 + (i >= 7 ? 1 : 0);  // -8..-2 for the lead-in, 0..8 for the preamble
    const Cplx64 v = window(m + 1) - rotateQ14(window(m), s.rotation);
    pairs[i] = static_cast<double>(norm2(v)) / 2.0;
  }
  std::partial_sort(pairs, pairs + kClosest, pairs + kPairs);
  double noise = 0.0;
  for (int32_t i = 0; i < kClosest; ++i) noise += pairs[i];
  noise *= 6.0 / kClosest;
  // Tap estimates are half a difference of two windows: half the noise power of one window,
  // here in Q28. Taps are kept above 4 times that: noise alone passes it once in 55 (e^-4) and
  // so starts the canceller on one frame in six without reflections, where its small steps cost
  // little.
  const double threshold =
      4.0 * 0.5 * noise / static_cast<double>(power) * static_cast<double>(int64_t{1} << 28);
  bool any = false;
  const auto setTap = [&](int32_t k, Cplx64 g) {
    if (static_cast<double>(norm2(g)) <= threshold) return;
    e.re[k] = static_cast<int32_t>(std::clamp(g.re, -kTapLimit, kTapLimit));
    e.im[k] = static_cast<int32_t>(std::clamp(g.im, -kTapLimit, kTapLimit));
    any = true;
  };
  for (int32_t k = 1; k < kPreambleBits; ++k) setTap(k, shifted(z[k] - z[k + 1], 1));
  // Reflections later than the preamble (taps 10 on) still carry the lead-in through all of it:
  // every preamble window holds their sum G besides the direct bit and the taps above,
  // z_m = -1 - sum_{k <= m} g_k + sum_{m < k <= 9} g_k + G. Its mean over windows 1..9 (window 0
  // holds the end of the turn) is shared evenly among the late taps as their first estimate, so
  // the first frame bits, the length byte's, meet the late reflections expected and the loops
  // do not take them for the carrier. The mean has 2/9 of a tap estimate's noise; it is kept
  // above 4 times a tap's threshold.
  Cplx64 late{0, 0};
  for (int32_t m = 1; m < kPreambleBits; ++m) {
    Cplx64 g = z[m + 1] + Cplx64{16384, 0};
    for (int32_t k = 1; k < kPreambleBits; ++k) {
      const Cplx64 tap{e.re[k], e.im[k]};
      g = k <= m ? g + tap : g - tap;
    }
    late = late + g;
  }
  late = {late.re / (kPreambleBits - 1), late.im / (kPreambleBits - 1)};
  if (static_cast<double>(norm2(late)) > 4.0 * threshold) {
    constexpr int32_t kLateTaps = kEchoTaps - kPreambleBits + 1;
    for (int32_t k = kPreambleBits; k <= kEchoTaps; ++k) {
      e.re[k] = static_cast<int32_t>(std::clamp(late.re / kLateTaps, -kTapLimit, kTapLimit));
      e.im[k] = static_cast<int32_t>(std::clamp(late.im / kLateTaps, -kTapLimit, kTapLimit));
    }
    any = true;
  }
  return any;
}

// Once a slot's preamble is stored: looks for reflections. Without any, the frame is read as
// synchronised on its lead-in. With some, the lead-in's level holds them too, so the direct
// sound's 0-bit window is taken as half the step from the last lead-in window to the first
// preamble window, and the turn is placed again on the direct sound: the window straddling it
// reads the mean of its two sides, the reflections' sum (lead - direct) included, and what is left
// reads half a sample for each sample the grid is early.
constexpr int32_t kTurnScanEarly = -128, kTurnScanLate = 256;  // samples around the sync's turn
constexpr int32_t kTurnPasses = 3, kTurnMove = 40;  // the straddling window's corrections
// How far past the sync's turn trainEcho reads: the latest turn it can place, then its preamble.
constexpr int64_t kTrainReach =
    kTurnScanLate + kTurnPasses * kTurnMove + (kPreambleBits + 1) * kBit;

void trainEcho(const RobustPhaseRx& rx, RobustPhaseSlot& s) {
  s.trained = true;
  int64_t tq = s.turn;
  const auto direct = [&](Cplx64& before) {
    before = frameWindow(rx, tq - kBit * kQ8, tq, s.shiftBits);
    return shifted(before - frameWindow(rx, tq, tq + kBit * kQ8, s.shiftBits), 1);
  };
  Cplx64 before;
  Cplx64 c0 = direct(before);
  if (norm2(c0) == 0 || !estimateEcho(rx, s, tq, c0, s.echo)) return;
  // The reflections pulled the lead-in's placing of the turn, and in a room the sync's peak comes
  // early too (its preamble side holds the lead-in's reflections for up to 40 ms): the turn is
  // taken where the windows before and after it differ most, within 128 samples before the
  // sync's place and 256 after it. Only the direct sound turns there by its whole amplitude; a
  // reflection's turn is as much weaker as the reflection.
  int64_t bestStep = -1;
  for (int64_t d = kTurnScanEarly; d <= kTurnScanLate; d += kRobustPhaseBlock) {
    const int64_t x = s.syncTurn + d * kQ8;
    const int64_t step = norm2(frameWindow(rx, x - kBit * kQ8, x, s.shiftBits) -
                               frameWindow(rx, x, x + kBit * kQ8, s.shiftBits));
    if (step > bestStep) {
      bestStep = step;
      tq = x;
    }
  }
  c0 = direct(before);
  for (int pass = 0; pass < kTurnPasses; ++pass) {
    const int64_t power = norm2(c0);
    if (power == 0) return;
    const Cplx64 mid = frameWindow(rx, tq - 32 * kQ8, tq + 32 * kQ8, s.shiftBits);
    tq += std::clamp<int64_t>(64 * kQ8 * dotRe(mid - (before - c0), c0) / power, -kTurnMove * kQ8,
                              kTurnMove * kQ8);
    c0 = direct(before);
  }
  const int64_t power = norm2(c0);
  if (power == 0) return;
  s.echoOn = estimateEcho(rx, s, tq, c0, s.echo);
  s.turn = tq;
  s.nextStart = tq;
  s.ref = c0;
  s.rotationSum = {s.rotation.re * (power >> 14), s.rotation.im * (power >> 14)};
}

bool anyActive(const RobustPhaseRx& rx) {
  for (const RobustPhaseSlot& s : rx.slots)
    if (s.active) return true;
  return false;
}

enum class SlotEnd { kNone, kGood, kBad, kAbandoned };

// The length bytes taken: min to max (within 6..255), and also (0: none).
struct RobustPhaseLengths {
  int32_t min, max, also;
};

int16_t toQ10(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v >> 4, -32767, 32767));
}

// The squared distance of a window (Q14, relative to the direct 0-bit window) from the symbol
// decided for it, >> 14: 16384 for a window halfway between the two symbols.
int64_t squaredError(Cplx64 u, int32_t sign) {
  const Cplx64 e = clampedTo({u.re - sign * 16384, u.im}, int64_t{1} << 24);
  return norm2(e) >> 14;
}

// Frame steps of the canceller's least mean squares: 1/64 of the error at first, down to 1/512
// once the taps have settled. With 30 taps of unit symbols, steps above 1/15 would diverge, and
// each tap's noise grows with the step.
int32_t echoStep(int32_t frameBit) {
  return frameBit < 16 ? 6 : frameBit < 48 ? 7 : frameBit < 112 ? 8 : 9;
}

// A frame's first bits read once more from their stored windows, with the reflections as learnt
// over the whole frame (the first reading met the late reflections only as they were being
// learnt, and an early wrong decision can start a run of them); the decisions go to frame.
// Returns the sum of the squared errors of the decisions.
int64_t readAgain(const RobustPhaseSlot& s, int32_t bits, uint8_t* frame) {
  PhaseEcho e = s.echoAtFrame;
  std::copy(std::begin(s.echo.re), std::end(s.echo.re), std::begin(e.re));
  std::copy(std::begin(s.echo.im), std::end(s.echo.im), std::begin(e.im));
  std::fill(frame, frame + (bits + 7) / 8, uint8_t{0});
  int64_t residual = 0;
  for (int32_t k = 0; k < bits; ++k) {
    const Cplx64 u = Cplx64{int64_t{s.heardRe[k]} * 16, int64_t{s.heardIm[k]} * 16} - echoOf(e);
    const int32_t bitValue = u.re < 0 ? 1 : 0;
    const int32_t sign = bitValue != 0 ? -1 : 1;
    frame[k / 8] = static_cast<uint8_t>(frame[k / 8] | (bitValue << (k % 8)));
    residual += squaredError(u, sign);
    adaptEcho(e, {u.re - sign * 16384, u.im}, 9);
    pushSymbol(e, sign * kSymbolOne);
  }
  return residual;
}

bool lengthRefused(int32_t length, const RobustPhaseLengths& lengths) {
  return (length < std::max(lengths.min, kMinLength) ||
          length > std::min(lengths.max, kMaxLength)) &&
         length != lengths.also;
}

// Reads the next bit of a slot (its window is stored). Returns how the frame ended, if it did.
SlotEnd readBit(const RobustPhaseRx& rx, RobustPhaseSlot& s, const RobustPhaseLengths& lengths) {
  const int64_t a = s.nextStart;
  const Cplx64 y = frameWindow(rx, a, a + kBit * kQ8, s.shiftBits);
  const Cplx64 mid = frameWindow(rx, a - 32 * kQ8, a + 32 * kQ8, s.shiftBits);
  const Cplx64 predicted = rotateQ14(s.ref, s.rotation);
  const int64_t power = std::max<int64_t>(norm2(predicted), 1);
  // The window less the reflections of the bits before it, relative to the direct 0-bit window.
  const Cplx64 echo = echoOf(s.echo);
  const Cplx64 heard = relativeQ14(y, predicted, power);
  const Cplx64 u = heard - echo;
  const bool preamble = s.bit < kPreambleBits;
  const int32_t bitValue = preamble ? 1 : (u.re < 0 ? 1 : 0);
  const int32_t sign = bitValue != 0 ? -1 : 1;
  if (preamble && u.re >= 0) ++s.preambleErrors;
  const int64_t soft = std::clamp<int64_t>(sign * u.re / 16, -2048, 2048);  // 1024: a clean bit
  s.softSum += soft;

  int64_t timing = 0;
  if (s.bit > 0 && sign != s.previousSign) {
    // Late windows see the new phase in the straddling window: move the grid earlier. Its
    // reflections are about the mean of those of the two bits it straddles.
    const Cplx64 straddle = relativeQ14(mid, predicted, power) - shifted(echo + s.previousEcho, 1);
    timing = std::clamp<int64_t>(straddle.re * s.previousSign / 16, -kQ8, kQ8);
  }
  const Cplx64 direct = clampedTo(y - rotateQ14(predicted, echo), kWindowLimit);
  const Cplx64 d{sign * direct.re, sign * direct.im};
  // The carrier's loops: the rotation from 1/8 of each bit-to-bit turn, the reference a quarter
  // of the way to each window. Through a room, while the canceller has not yet learnt the late
  // reflections, each window still holds about as much of them as of the direct sound; loops
  // that fast then follow that instead of the carrier and slip its phase, so from the frame's
  // first bit on they run at 1/64 and 1/8 (the rotation is already known from the sync, and the
  // frame's own clock offset moves it slowly).
  const bool settled = s.echoOn && !preamble;
  if (s.bit > 0) {
    const Cplx64 turn = mulConj(d, s.previous);
    s.rotationSum = s.rotationSum + shifted(turn - s.rotationSum, settled ? 6 : 3);
    s.rotation = unitQ14(s.rotationSum);
  }
  s.ref = clampedTo(predicted + shifted(d - predicted, settled ? 3 : 2), kRefLimit);
  s.previous = d;
  s.previousSign = sign;
  s.previousEcho = echo;
  s.nextStart = a + kBit * kQ8 + timing;
  if (!preamble && s.echoOn) {
    adaptEcho(s.echo, {u.re - sign * 16384, u.im}, echoStep(s.bit - kPreambleBits));
  }
  if (!preamble) s.residual += squaredError(u, sign);
  pushSymbol(s.echo, sign * kSymbolOne);
  const int32_t m = s.bit++;
  if (preamble) {
    s.preambleSoft = s.softSum;
    if (s.bit == kPreambleBits) s.echoAtFrame = s.echo;
    return SlotEnd::kNone;
  }

  const int32_t k = m - kPreambleBits;
  s.frame[k / 8] = static_cast<uint8_t>(s.frame[k / 8] | (bitValue << (k % 8)));
  s.heardRe[k] = toQ10(heard.re);
  s.heardIm[k] = toQ10(heard.im);
  if (k == 7) {
    s.length = s.frame[0];
    if (s.length < kMinLength) return SlotEnd::kAbandoned;
    if (s.preambleErrors > kMaxPreambleErrors) return SlotEnd::kAbandoned;
    if (s.softSum < kMinSoft * s.bit) return SlotEnd::kAbandoned;
    // The length byte's own bits as clear as well: a sync on the end of a sound (the tail of a
    // frame, a held tone) has a strong preamble and then nothing.
    if (s.softSum - s.preambleSoft < kMinSoft * 8) return SlotEnd::kAbandoned;
    // A clear frame whose length lies outside the bounds is still read to its end (the receive
    // side stays busy while it plays) and then reported as a bad frame, as the exact
    // receiver reports it: the link layer restarts its answer timeout on it either way.
    s.refused = lengthRefused(s.length, lengths);
  }
  if (k + 1 == 8 * s.length && s.length > 0) {
    if (s.echoOn) {
      // The whole frame read again; the reading whose decisions lie closer to their symbols is
      // kept, if its length byte is the one the frame was read to. The CRC is checked once.
      uint8_t again[kRobustPhaseMaxBytes];
      if (readAgain(s, k + 1, again) < s.residual && again[0] == s.frame[0])
        std::memcpy(s.frame, again, static_cast<size_t>(s.length));
    }
    return !s.refused && frameCrcGood(s.frame, s.length) ? SlotEnd::kGood : SlotEnd::kBad;
  }
  return SlotEnd::kNone;
}

// Follows the sync search over a scored turn time, or one that may end a run of them (most turn
// times score 0 outside a run).
[[gnu::noinline]] void followSync(RobustPhaseRx& rx, int64_t t, int32_t score, int32_t needed) {
  // Near a frame under way, only a clearly stronger sync counts.
  if (score > 0 && 4 * score <= 5 * nearActiveScore(rx, t)) score = 0;
  // One carrier carries one frame at a time: while a frame is being read, a sync clearly weaker
  // than that frame's is a pattern in its data (whose preamble may pass by chance and whose
  // length byte would then hold back the frame's own verdict), not another frame.
  if (score > 0 && 4 * score < 3 * strongestActiveScore(rx)) score = 0;
  if (score >= needed) {
    if (!rx.tracking) {
      rx.tracking = true;
      rx.trackFirst = t;
      rx.trackPeak = 0;
    }
    rx.trackLast = t;
    if (score > rx.trackPeak) {
      rx.trackPeak = score;
      rx.trackPeakAt = t;
    }
    if (t - rx.trackFirst < kSyncRunMax) return;
  } else if (!rx.tracking || t - rx.trackLast <= kSyncGap) {
    return;
  }
  rx.tracking = false;
  startSlot(rx, rx.trackPeakAt, rx.trackPeak);
}

// Scores the turn time whose windows have just become complete. Outside a run of candidates only
// every other one is scored (every 32 samples); when it scores at all, the one skipped before it
// is scored first: a turn's correlation stays near its peak for +-40 samples, so no run is missed.
void searchSync(RobustPhaseRx& rx) {
  if (!rx.tracking && (rx.blocks & 3) != 0) return;
  const int64_t t = rx.blocks * kRobustPhaseBlock - kPreEnd;
  int32_t needed = kSyncThreshold;
  const int32_t score = t >= rx.holdoff ? syncScore(rx, t, needed) : 0;
  if (score > 0 && !rx.tracking && t - kSyncStep > rx.lastScored && t - kSyncStep >= rx.holdoff) {
    int32_t neededBefore = kSyncThreshold;
    const int32_t before = syncScore(rx, t - kSyncStep, neededBefore);
    if (before > 0) followSync(rx, t - kSyncStep, before, neededBefore);
  }
  rx.lastScored = t;
  if (score > 0 || rx.tracking) followSync(rx, t, score, needed);
}

void publish(RxResult& result, const RobustPhaseSlot& s, SlotEnd end) {
  switch (end) {
    case SlotEnd::kGood:
      std::memcpy(result.frame, s.frame, static_cast<size_t>(s.length));
      result.length = s.length;
      result.state = kRxGoodFrame;
      break;
    case SlotEnd::kBad:
      std::memcpy(result.frame, s.frame, static_cast<size_t>(s.length));
      result.length = 0;  // like the exact receiver: a bad frame carries no length
      result.state = kRxBadFrame;
      break;
    default:
      result.state = kRxAbandoned;
      result.frame[0] = static_cast<uint8_t>(s.length);
      result.bytesDecided = 1;
      result.gaveUp = s.length < kMinLength                   ? kRxGaveUpLength
                      : s.preambleErrors > kMaxPreambleErrors ? kRxGaveUpPreamble
                                                              : kRxGaveUpFaded;
      break;
  }
}

// The frames under way read as far as their windows are stored.
[[gnu::noinline]] void readSlots(RobustPhaseRx& rx, RxResult& result,
                                 const RobustPhaseLengths& lengths) {
  bool verdict = false;
  for (RobustPhaseSlot& s : rx.slots) {
    while (s.active && !verdict && available(rx, s.nextStart + kBit * kQ8)) {
      if (!s.trained) {
        if (!available(rx, s.turn + (kPreambleBits * kBit + kBit) * kQ8) ||
            !available(rx, s.syncTurn + kTrainReach * kQ8))
          break;
        trainEcho(rx, s);
      }
      const SlotEnd end = readBit(rx, s, lengths);
      if (end == SlotEnd::kNone) continue;
      s.active = false;
      // A frame's tail (the last bit held, then fading) follows its verdict: a turn heard in it
      // or in its reflections is that frame's last, not another frame's first.
      if (end != SlotEnd::kAbandoned) rx.nextHoldoff = rx.clock + kAfterFrame;
      if (end == SlotEnd::kGood) {
        for (RobustPhaseSlot& other : rx.slots) other.active = false;
        publish(result, s, end);
        verdict = true;
      } else if (!anyActive(rx)) {
        publish(result, s, end);  // a false or broken frame, only when no other is under way
        verdict = true;
        // Given up at its length byte, it was no frame: a real turn just after its false one
        // may still be found (its sync is scored only once its preamble is stored).
        if (end == SlotEnd::kAbandoned) rx.nextHoldoff = s.turn / kQ8 + 1;
      }
    }
  }
  if (!verdict && anyActive(rx) && result.state == kRxIdle) result.state = kRxInProgress;
}

void onBlock(RobustPhaseRx& rx, RxResult& result, const RobustPhaseLengths& lengths) {
  // Turn times every 16 samples (kSyncStep) at most: the correlation stays near its peak for +-40.
  if ((rx.blocks & 1) == 0) searchSync(rx);
  if (anyActive(rx)) readSlots(rx, result, lengths);  // most blocks: nothing to read
}

}  // namespace

void initRobustPhase(RobustPhaseRx& rx) {
  rx = RobustPhaseRx{};
}

void resetRobustPhase(RobustPhaseRx& rx) {
  for (RobustPhaseSlot& s : rx.slots) s.active = false;
  rx.tracking = false;
  rx.holdoff = rx.nextHoldoff >= 0 ? rx.nextHoldoff : rx.clock;
  rx.nextHoldoff = -1;
}

namespace {

// The front end's sum of the block whose 8 samples end x[0..kRobustPhaseFirLength), stored with
// its window's power.
void storeBlock(RobustPhaseRx& rx, const int16_t* x) {
  // Block b starts at carrier sample 8b.
  const Cplx64 mixed =
      robustPhaseFirBlock(x, kRobustPhaseFir.rows[static_cast<size_t>(rx.blocks & 7)]);
  rx.sumRe += static_cast<uint64_t>(mixed.re);
  rx.sumIm += static_cast<uint64_t>(mixed.im);
  ++rx.blocks;
  const size_t cell = static_cast<size_t>(rx.blocks & kMask);
  rx.ringRe[cell] = rx.sumRe;
  rx.ringIm[cell] = rx.sumIm;
  // Power of the 64-sample window that ends here.
  rx.powerSum += static_cast<uint64_t>(norm2(blockWindow(rx, rx.blocks)));
  rx.ringPower[cell] = rx.powerSum;
}

// The block joins the filter's history (its last samples moved to the front when it is full);
// returns the filter's input for it.
const int16_t* toHistory(RobustPhaseRx& rx, const int16_t* block) {
  if (rx.historyEnd + kRobustPhaseBlock > kRobustPhaseHistory) {
    std::memmove(rx.history, rx.history + rx.historyEnd - kRobustPhaseFirTail,
                 sizeof(int16_t) * kRobustPhaseFirTail);
    rx.historyEnd = kRobustPhaseFirTail;
  }
  std::memcpy(rx.history + rx.historyEnd, block, sizeof(int16_t) * kRobustPhaseBlock);
  rx.historyEnd += kRobustPhaseBlock;
  return rx.history + rx.historyEnd - kRobustPhaseFirLength;
}

}  // namespace

void robustPhaseBlock(RobustPhaseRx& rx, RxResult& result, const int16_t* block, int32_t minLen,
                      int32_t maxLen, int32_t alsoLength) {
  storeBlock(rx, toHistory(rx, block));
  onBlock(rx, result, RobustPhaseLengths{minLen, maxLen, alsoLength});
}

int32_t robustPhaseBlocks(RobustPhaseRx& rx, RxResult& result, const int16_t* samples,
                          int32_t count, int32_t minLen, int32_t maxLen, int32_t alsoLength) {
  const int32_t entry = result.state;
  const RobustPhaseLengths lengths{minLen, maxLen, alsoLength};
  // The first blocks' filter reads samples from before the run (the history); from then on it
  // reads the run itself, and the run's last samples become the history at the end.
  constexpr int32_t kFromHistory = kRobustPhaseFirTail / kRobustPhaseBlock;
  static_assert(kRobustPhaseFirTail % kRobustPhaseBlock == 0, "the tail is whole blocks");
  int32_t j = 0;
  while (j < count) {
    const int16_t* block = samples + kRobustPhaseBlock * j;
    rx.clock += kRobustPhaseBlock;
    storeBlock(rx, j < kFromHistory ? toHistory(rx, block) : block - kRobustPhaseFirTail);
    onBlock(rx, result, lengths);
    ++j;
    if (result.state != entry) break;
  }
  if (j > kFromHistory) {
    std::memcpy(rx.history, samples + kRobustPhaseBlock * j - kRobustPhaseFirTail,
                sizeof(int16_t) * kRobustPhaseFirTail);
    rx.historyEnd = kRobustPhaseFirTail;
  }
  return j;
}

}  // namespace quorvel
