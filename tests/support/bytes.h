// Byte and sample vectors for tests, and the seeded random sources they are filled from.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace quorvel::test {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// The bytes of a text, without a terminating zero.
inline Bytes bytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Seeds are fixed; QUORVEL_SEED overrides them for a reproduction or a wider search.
inline uint32_t seedOr(uint32_t fallback) {
  const char* s = std::getenv("QUORVEL_SEED");
  return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : fallback;
}

// n random bytes from rng.
inline Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A seeded generator (splitmix64) for frame contents and test signals where a 64-bit draw is
// wanted.
class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint8_t byte() { return static_cast<uint8_t>(next() >> 56); }

 private:
  uint64_t s_;
};

}  // namespace quorvel::test
