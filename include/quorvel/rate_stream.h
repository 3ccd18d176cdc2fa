// Rate conversion of a stream of mono float samples, block by block with the converter's state
// carried from block to block: a sound card's or a recording's rate to the engine's 44100 Hz and
// back. A Kaiser-windowed sinc filter, flat (within 0.1 dB) up to 91% of the lower rate's Nyquist
// frequency (20.1 kHz when one side is 44100 Hz, so the whole band both modes use), with about
// 100 dB of attenuation from that Nyquist frequency on. The output is not delayed: sample n of the
// output lies at time n / toRate of the input. Built from the C++ standard library alone, so the
// engine core keeps no further dependency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/export.h"

namespace quorvel {

class QUORVEL_API RateStream {
 public:
  RateStream() = default;
  RateStream(const RateStream&) = delete;
  RateStream& operator=(const RateStream&) = delete;

  // Equal rates make a converter that copies. Rates must be positive and finite, with a ratio
  // from 1/256 to 256; otherwise false and the reason in error.
  bool open(double fromRate, double toRate, std::string& error);
  // Appends the converted block to out.
  void process(const float* in, size_t n, std::vector<float>& out);
  // Appends what the converter still holds, as at the end of the stream (round(n * toRate /
  // fromRate) samples in all for n samples in), and makes it ready for a new stream.
  void finish(std::vector<float>& out);

 private:
  void restart();
  // Output sample outCount_: the input position it lies at, as a whole sample and a phase.
  void position(uint64_t& whole, size_t& phase, double& mix) const;
  float convolve(const float* at, size_t phase, double mix) const;
  void produce(std::vector<float>& out, uint64_t limit);

  bool copy_ = true;
  double step_ = 1.0;  // input samples per output sample
  // The ratio as whole numbers when both rates are: output n lies at n * inStep_ / outStep_.
  uint64_t inStep_ = 0, outStep_ = 0;
  size_t half_ = 0;          // half the filter's length, in input samples
  size_t taps_ = 0;          // coefficients per filter: the filter's length, padded
  size_t phases_ = 0;        // filters for as many fractional positions between two input samples
  std::vector<float> bank_;  // phases_ + 1 filters of taps_ coefficients
  std::vector<float> history_;  // input samples from index historyStart_ on (half_ zeros first)
  int64_t historyStart_ = 0;    // negative at first: zeros before the stream
  uint64_t inCount_ = 0;        // input samples of this stream so far
  uint64_t outCount_ = 0;       // output samples of this stream so far
};

// Rate conversion of a recording's 16-bit mono samples to the engine's 44100 Hz, in integers:
// for the rates above 44100 Hz up to 48000 Hz whose ratio to it has at most kMaxPhases
// fractional positions (48000 Hz: 147). A Kaiser-windowed sinc of 24 taps per position in Q14,
// passing 19.7 kHz and below for images from 26 kHz on: at 48000 Hz a tone anywhere up to 20 kHz
// comes out within 47 dB of the ideal one at 44100 Hz (the ripple, the images and the rounding
// together; 20 kHz 0.013 dB down), and the image of what lies up to 22 kHz, which lands below
// 18.1 kHz, is 45 dB down or more. The images of 22 to 24 kHz, where recordings hold next to
// nothing, are less attenuated (23 kHz: 28 dB) and land at 18.1 to 20.1 kHz; what lies above
// 22.05 kHz itself folds into 20.1 to 22.05 kHz, where no receiver listens. That buys a filter of
// a fifth the length of RateStream's, at a fraction of its cost per sample
// (tools/perf/rate_quality.sh measures both the cost and the frames decoded). The output is not
// delayed, as RateStream's. The loops (AVX2 where an x86-64 processor has it, else SSE2; NEON on
// arm64; a portable one elsewhere) give the same integers.
namespace detail {
// An allocator whose resize() leaves new int16_t samples unset: a converter's input space is
// written over at once, and zero-filling it first cost as much as a tenth of the conversion.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) {}
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
}  // namespace detail

class QUORVEL_API PcmRateStream {
 public:
  static constexpr uint32_t kMaxPhases = 1024;

  // False when fromRate is not one this converter serves (then RateStream does).
  bool open(uint32_t fromRate);
  // Takes n more input samples.
  void write(const int16_t* in, size_t n);
  // Room for up to n more input samples, to be filled in place (a reader mixes its channels
  // straight into it); commit(m) then takes the first m of them. No other call in between.
  int16_t* inputSpace(size_t n);
  void commit(size_t m);
  // Marks the end of the input: the samples the converter still holds become available.
  void end();
  // The converted samples ready to be read.
  size_t available() const;
  // Writes up to most converted samples to out and returns how many.
  size_t read(int16_t* out, size_t most);
  // Appends the converted block to out (write and read).
  void process(const int16_t* in, size_t n, std::vector<int16_t>& out);
  // Appends what the converter still holds, as at the end of the stream (round(n * 44100 /
  // fromRate) samples in all for n samples in), and makes it ready for a new stream.
  void finish(std::vector<int16_t>& out);
  // Which loop converts: the widest the machine has (AVX2 where an x86-64 processor has it), the
  // 128-bit one (SSE2, NEON) or the portable one. They give the same samples; for tests.
  enum class PcmLoop { widest, vector128, portable };
  void setLoop(PcmLoop loop) { loop_ = loop; }

 private:
  void restart();
  // The input sample at or before output outCount_.
  uint64_t whole() const { return base_ + static_cast<uint64_t>(whole_[r_]); }

  uint32_t inStep_ = 1, outStep_ = 1;  // output n lies at n * inStep_ / outStep_ input samples
  // outStep_ + 7 filters of kPcmTaps coefficients, Q14, in the order the outputs of
  // one period of the ratio take them: filter r serves output r, at fraction (r * inStep_) %
  // outStep_; the last 7 repeat the first, so that a group of 8 outputs never wraps.
  std::vector<int16_t> bank_;
  std::vector<int32_t> whole_;  // output r's input sample at or before it, from the period's start
  // Input from historyStart_ on (kPcmHalf - 1 zeros first).
  std::vector<int16_t, detail::UnsetAllocator<int16_t>> history_;
  int64_t historyStart_ = 0;
  uint64_t inCount_ = 0, outCount_ = 0;
  uint64_t limit_ = UINT64_MAX;  // outputs in all, once the input has ended
  uint64_t base_ = 0;            // input sample at the start of output outCount_'s period
  uint32_t r_ = 0;               // output outCount_'s place in its period
  size_t staged_ = 0;            // history_'s length before inputSpace()
  PcmLoop loop_ = PcmLoop::widest;
};

}  // namespace quorvel
