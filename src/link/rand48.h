// The identifier generator: the 48-bit linear congruential generator of the C library's
// srand48/lrand48, held per engine so that two engines in one process draw independently.
#pragma once

#include <cstdint>

namespace quorvel {

class Rand48 {
 public:
  // srand48: the low 32 bits of the seed become the high bits of the state, 0x330E the low ones.
  void seed(int64_t seedValue) {
    state_ = ((static_cast<uint64_t>(seedValue) & 0xFFFFFFFFu) << 16) | 0x330Eu;
  }
  // lrand48: advance X = (0x5DEECE66D * X + 0xB) mod 2^48 and return its top 31 bits.
  int32_t next() {
    state_ = (0x5DEECE66DULL * state_ + 0xBu) & kMask;
    return static_cast<int32_t>(state_ >> 17);
  }

 private:
  static constexpr uint64_t kMask = (1ULL << 48) - 1;
  // The C library's state before any srand48 call.
  uint64_t state_ = 0x1234ABCD330EULL;
};

}  // namespace quorvel
