// Conversions shared by the C interface's functions: real milliseconds to the engine's timer
// units, and float samples to the engine's 16-bit samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorvel::capi {

// The engine's timer routines count in units of 2 ms (a unit is 88.2 samples), which the hosts of
// its C++ and JNI routines rely on; the C interface takes real milliseconds, rounded to the
// nearest unit (at least one).
inline int32_t timerUnits(int32_t ms) {
  return std::max<int32_t>(1, static_cast<int32_t>((int64_t{ms} + 1) / 2));
}

// Full scale at -1.0 and 1.0, rounded to the nearest sample and clipped; NaN is silence.
inline int16_t pcmOf(float x) {
  if (std::isnan(x)) return 0;
  const float v = std::nearbyint(x * 32768.0f);
  return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

constexpr int32_t kMaxMilliseconds = 2000000000;

}  // namespace quorvel::capi
