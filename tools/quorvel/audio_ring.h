// A lock-free ring between exactly one writer thread and one reader thread: the sound card's
// callbacks on one side, the engine thread on the other. Neither side ever waits, allocates or
// takes a lock, so a callback cannot be held up by the engine.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvel::cli {

template <typename T>
class SpscRing {
 public:
  // Room for at least capacity items (rounded up to a power of two).
  explicit SpscRing(size_t capacity) {
    size_t size = 1;
    while (size < capacity) size <<= 1;
    mask_ = size - 1;
    items_ = std::make_unique<T[]>(size);
  }
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  size_t capacity() const { return mask_ + 1; }

  // Writer side: copies up to n items in and returns how many fitted.
  size_t write(const T* in, size_t n) {
    const uint64_t w = write_.load(std::memory_order_relaxed);
    const uint64_t r = read_.load(std::memory_order_acquire);
    const size_t room = capacity() - static_cast<size_t>(w - r);
    n = std::min(n, room);
    for (size_t i = 0; i < n; ++i) items_[(w + i) & mask_] = in[i];
    write_.store(w + n, std::memory_order_release);
    return n;
  }
  bool push(const T& item) { return write(&item, 1) == 1; }
  // Writer side: how many items fit now.
  size_t space() const {
    return capacity() - static_cast<size_t>(write_.load(std::memory_order_relaxed) -
                                            read_.load(std::memory_order_acquire));
  }

  // Reader side: copies up to n items out and returns how many there were.
  size_t read(T* out, size_t n) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t w = write_.load(std::memory_order_acquire);
    n = std::min(n, static_cast<size_t>(w - r));
    for (size_t i = 0; i < n; ++i) out[i] = items_[(r + i) & mask_];
    read_.store(r + n, std::memory_order_release);
    return n;
  }
  bool pop(T& item) { return read(&item, 1) == 1; }
  // Reader side: how many items wait.
  size_t available() const {
    return static_cast<size_t>(write_.load(std::memory_order_acquire) -
                               read_.load(std::memory_order_relaxed));
  }
  // Items taken out since the ring was made (reader side, or anyone after the reader stopped).
  uint64_t totalRead() const { return read_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<T[]> items_;
  size_t mask_ = 0;
  // Counts of items ever written and read; 64 bits never wrap in practice, so their difference is
  // always the fill level. Kept on separate cache lines so that the two threads do not contend.
  alignas(64) std::atomic<uint64_t> write_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
};

}  // namespace quorvel::cli
