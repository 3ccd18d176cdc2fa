// Reflections of a phase-mode frame's bits, for the robust receiver: a decision-feedback echo
// canceller. A reflection delayed by d samples adds to each bit's window a copy of the bits sent
// d / 64 and d / 64 + 1 bits before it; so the window of bit m holds the direct bit plus
// sum_k g_k s_{m-k}, k = 1..kEchoTaps, with complex taps g_k relative to the direct sound's
// 0-bit window (they stay put while the carrier's phase drifts) and s the symbols already
// decided. The taps are estimated from the known lead-in and preamble at the sync and follow the
// frame by least mean squares on the decided bits.
#pragma once

#include <algorithm>
#include <cstdint>

#include "modem/robust_dsp.h"

namespace quorvel {

constexpr int32_t kEchoTaps = 30;  // 30 bits of reflections: 1920 samples, 43.5 ms
constexpr int32_t kEchoRing = 32;  // symbols kept, a power of two above kEchoTaps
// A symbol is +16 for the plain carrier, -16 for the inverted one, 0 for silence (Q4).
constexpr int32_t kSymbolOne = 16;
// Taps are Q14 (16384 = as strong as the direct sound) and held within +-4 times that.
constexpr int64_t kTapLimit = int64_t{1} << 16;

struct PhaseEcho {
  int32_t re[kEchoTaps + 1] = {};  // tap k at index k; index 0 unused (the direct sound)
  int32_t im[kEchoTaps + 1] = {};
  int8_t symbols[kEchoRing] = {};  // symbol of bit n at n mod kEchoRing
  int32_t next = 0;                // the bit whose window is read next
};

// The reflections expected in the window of the next bit, Q14 relative to the direct sound.
inline Cplx64 echoOf(const PhaseEcho& e) {
  int64_t re = 0, im = 0;
  for (int32_t k = 1; k <= kEchoTaps; ++k) {
    const int32_t s = e.symbols[(e.next - k) & (kEchoRing - 1)];
    re += static_cast<int64_t>(e.re[k]) * s;
    im += static_cast<int64_t>(e.im[k]) * s;
  }
  return {re / kSymbolOne, im / kSymbolOne};
}

// Moves every tap against the error of the window just read (Q14, the window less the direct bit
// and echoOf), by 2^-shift of the error times that tap's symbol: least mean squares.
inline void adaptEcho(PhaseEcho& e, Cplx64 error, int32_t shift) {
  const int64_t er = std::clamp(error.re, -kTapLimit, kTapLimit);
  const int64_t ei = std::clamp(error.im, -kTapLimit, kTapLimit);
  for (int32_t k = 1; k <= kEchoTaps; ++k) {
    const int32_t s = e.symbols[(e.next - k) & (kEchoRing - 1)];
    if (s == 0) continue;
    const int64_t r = e.re[k] + (er * s / kSymbolOne >> shift);
    const int64_t i = e.im[k] + (ei * s / kSymbolOne >> shift);
    e.re[k] = static_cast<int32_t>(std::clamp(r, -kTapLimit, kTapLimit));
    e.im[k] = static_cast<int32_t>(std::clamp(i, -kTapLimit, kTapLimit));
  }
}

// The symbol of the bit just read; the next window is the following bit's.
inline void pushSymbol(PhaseEcho& e, int32_t symbol) {
  e.symbols[e.next & (kEchoRing - 1)] = static_cast<int8_t>(symbol);
  ++e.next;
}

}  // namespace quorvel
