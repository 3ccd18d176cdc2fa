// The band filter of the robust pulse-mode receiver: a half-band high-pass in polyphase form
// (two branches of first-order allpass sections) that keeps 11 to 22 kHz and hands out every
// second sample. A band of [fs/4, fs/2] is sampled at fs/2 without aliasing, so the half-rate
// samples keep all the pulse band says, at half the work of a full-rate filter, with nothing
// multiplied at full rate.
#pragma once

#include <cstdint>

namespace quorvel {

// H(z) = (A0(z^2) - z^-1 A1(z^2)) / 2, each Ai two sections (a + z^-1) / (1 + a z^-1) at the half
// rate, coefficients x 2^15 (a minimax design for the stop band): -3 dB at 11.025 kHz, -0.5 dB
// at 11.6, -0.1 at 12.0; at least 63 dB down below 8 kHz, 70 below 7 kHz, 92 below 6 kHz.
constexpr int64_t kRobustPulseAllpass0[2] = {1752, 14759};  // branch of the odd samples
constexpr int64_t kRobustPulseAllpass1[2] = {6807, 25667};  // branch of the even samples
constexpr int32_t kRobustPulseAllpassShift = 15;
// The filter runs at 16 times the sample scale: the sections' truncation stays far below the
// 16-bit converter's own rounding.
constexpr int32_t kRobustPulseInputShift = 4;

// One branch: its input's last value and each section's last output.
struct RobustPulseBranch {
  int64_t x1 = 0, y1 = 0, z1 = 0;
};

// One allpass section at the half rate: y = x1 + a (x - y1), a in Q15. Values stay below 2^22
// (16-bit input at 16 times, allpass gains), so a (x - y1) needs 64 bits.
inline int64_t robustPulseSection(int64_t a, int64_t x, int64_t x1, int64_t y1) {
  return x1 + ((a * (x - y1)) >> kRobustPulseAllpassShift);
}

// The branch over one input (already scaled); returns the branch's output.
inline int64_t robustPulseBranch(RobustPulseBranch& b, const int64_t (&a)[2], int64_t x) {
  const int64_t y = robustPulseSection(a[0], x, b.x1, b.y1);
  const int64_t z = robustPulseSection(a[1], y, b.y1, b.z1);
  b.x1 = x;
  b.y1 = y;
  b.z1 = z;
  return z;
}

// The whole filter: an even sample goes into branch 1 and waits; the odd sample after it goes
// into branch 0 and gives the half-rate output at that odd sample, at the input's scale times
// 2^kRobustPulseInputShift (the gain is 1).
struct RobustPulseBand {
  RobustPulseBranch odd, even;
  int64_t evenOut = 0;  // branch 1's output for the even sample taken last
};

inline void robustPulseBandEven(RobustPulseBand& f, int32_t sample) {
  f.evenOut = robustPulseBranch(f.even, kRobustPulseAllpass1,
                                int64_t{sample} * (1 << kRobustPulseInputShift));
}
inline int64_t robustPulseBandOdd(RobustPulseBand& f, int32_t sample) {
  const int64_t u = robustPulseBranch(f.odd, kRobustPulseAllpass0,
                                      int64_t{sample} * (1 << kRobustPulseInputShift));
  return (u - f.evenOut) >> 1;
}

}  // namespace quorvel
