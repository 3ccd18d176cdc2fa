// Rate conversion of a live stream with libsoxr: a sound card's rate to the engine's 44100 Hz and
// back, block by block with the converter's state carried from block to block. libsoxr's high
// quality keeps the whole band the engine uses (flat to 20 kHz) at about a hundredth of the cost
// of libsamplerate's best converter, and the cheaper libsamplerate converters cut the top of that
// band (bench/resample_bench.cpp measures both).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct soxr;

namespace quorvel::cli {

class RateStream {
 public:
  RateStream() = default;
  RateStream(const RateStream&) = delete;
  RateStream& operator=(const RateStream&) = delete;
  ~RateStream();

  // Equal rates make a converter that copies.
  bool open(double fromRate, double toRate, std::string& error);
  // Appends the converted block to out.
  void process(const float* in, size_t n, std::vector<float>& out);
  // Appends what the converter still holds, as at the end of the stream, and makes it ready for
  // a new stream.
  void finish(std::vector<float>& out);

 private:
  soxr* state_ = nullptr;
  double ratio_ = 1.0;
  std::vector<float> buffer_;
};

}  // namespace quorvel::cli
