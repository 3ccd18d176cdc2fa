// Byte and sample vectors for tests, and the seeded random source they are filled from.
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

// The tests' one random source: std::mt19937, whose stream the C++ standard fixes, so that a seed
// gives the same inputs on every platform and compiler. It also drives the standard
// distributions, exactly as the bare std::mt19937 would.
class Random {
 public:
  using result_type = std::mt19937::result_type;
  explicit Random(uint32_t seed) : gen_(seed) {}
  static constexpr result_type min() { return std::mt19937::min(); }
  static constexpr result_type max() { return std::mt19937::max(); }
  result_type operator()() { return gen_(); }
  // The low byte of the next draw.
  uint8_t byte() { return static_cast<uint8_t>(gen_()); }

 private:
  std::mt19937 gen_;
};

// n random bytes from rng.
inline Bytes randomBytes(Random& rng, size_t n) {
  Bytes v(n);
  for (uint8_t& b : v) b = rng.byte();
  return v;
}

}  // namespace quorvel::test
