// The sound a transmitter builds: samples it owns, or the reason it could not make them.
#pragma once

#include <cstdint>
#include <memory>

namespace quorvel {

// A sound longer than a host's sample array can hold (2^31 - 1 samples) is never built.
constexpr uint64_t kMaxSoundSamples = INT32_MAX;

struct Sound {
  enum class Refusal { kNone, kTooLong, kNoMemory };

  std::unique_ptr<int16_t[]> samples;  // mono 16-bit at 44100 per second; null when refused
  uint64_t count = 0;                  // samples of the sound, also of one that was refused
  Refusal refusal = Refusal::kNone;
};

// A zeroed sound of count samples, or a refusal (too long, or no memory) without samples.
Sound allocateSound(uint64_t count);

}  // namespace quorvel
