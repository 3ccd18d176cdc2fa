// Allocation of the transmitters' sounds.
#include "sound.h"

#include <new>

namespace quorvel {

Sound allocateSound(uint64_t count) {
  Sound s;
  s.count = count;
  if (count > kMaxSoundSamples) {
    s.refusal = Sound::Refusal::kTooLong;
    return s;
  }
  // A count of 0 still gives a non-null pointer, so an empty sound is not refused; nothrow makes
  // failure null.
  s.samples.reset(new (std::nothrow) int16_t[count]());
  if (!s.samples) s.refusal = Sound::Refusal::kNoMemory;
  return s;
}

}  // namespace quorvel
