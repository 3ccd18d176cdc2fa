// Stream rate conversion with libsoxr.
#include "rate_stream.h"

#include <soxr.h>

#include <cmath>

namespace quorvel::cli {

// Owns one mono libsoxr converter: open creates it, process feeds it, finish drains it and the
// destructor frees it. A null state_ means equal rates, and then process copies and finish adds
// nothing.
RateStream::~RateStream() {
  if (state_ != nullptr) soxr_delete(state_);
}

bool RateStream::open(double fromRate, double toRate, std::string& error) {
  ratio_ = toRate / fromRate;
  if (fromRate == toRate) return true;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t e = nullptr;
  state_ = soxr_create(fromRate, toRate, 1, &e, &io, &quality, nullptr);
  if (state_ == nullptr || e != nullptr) {
    error = std::string("rate conversion cannot start: ") + (e != nullptr ? e : "libsoxr failed");
    return false;
  }
  return true;
}

void RateStream::process(const float* in, size_t n, std::vector<float>& out) {
  if (state_ == nullptr) {
    out.insert(out.end(), in, in + n);
    return;
  }
  // 1024 samples from 48000 to 44100 Hz need ceil(940.8) + 64 = 1005 places. If the buffer fills
  // before the input is used up, the loop goes round again.
  buffer_.resize(static_cast<size_t>(std::ceil(static_cast<double>(n) * ratio_)) + 64);
  size_t used = 0;
  while (used < n) {
    size_t took = 0, made = 0;
    soxr_process(state_, in + used, n - used, &took, buffer_.data(), buffer_.size(), &made);
    out.insert(out.end(), buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(made));
    used += took;
    // A call that neither takes nor gives would repeat for ever.
    if (took == 0 && made == 0) break;
  }
}

void RateStream::finish(std::vector<float>& out) {
  if (state_ == nullptr) return;
  buffer_.resize(4096);
  for (;;) {
    size_t made = 0;
    // No input: the end of the stream, and the converter gives out what it holds.
    soxr_process(state_, nullptr, 0, nullptr, buffer_.data(), buffer_.size(), &made);
    if (made == 0) break;
    out.insert(out.end(), buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(made));
  }
  // The drain told the converter that its stream has ended, so it must be reset before it takes
  // new input.
  soxr_clear(state_);
}

}  // namespace quorvel::cli
