// The cost of the sound card's rate conversion, streamed as the live commands do it: 10 ms blocks
// from a 48000 Hz device to the engine's 44100 Hz (capture) and back (playing), with libsamplerate
// and libsoxr at the qualities that keep the band the engine uses (11 to 20 kHz), and with the
// engine's own RateStream, which the tool and qv_decode use. Each benchmark
// converts one second of sound per iteration; the counter gain_20k_dB is the level of a 20 kHz
// tone after the conversion (0 dB: untouched), so that a fast converter that cuts the top of the
// band shows it.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/rate_stream.h"

namespace {

constexpr int kEngineRate = 44100;
constexpr int kDeviceRate = 48000;
constexpr double kPi = 3.14159265358979323846;

std::vector<float> tone(double hz, int rate, int samples) {
  std::vector<float> s(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i)
    s[static_cast<size_t>(i)] = 0.5f * std::sin(2 * kPi * hz * i / rate);
  return s;
}

// RMS level of the middle half (away from the converter's start-up) against 0.5 / sqrt(2).
double gainDb(const std::vector<float>& out) {
  const size_t from = out.size() / 4, to = out.size() * 3 / 4;
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double{out[i]} * out[i];
  const double rms = std::sqrt(sum / static_cast<double>(to - from));
  return 20 * std::log10(rms / (0.5 / std::sqrt(2.0)));
}

// One converter behind one interface: process a block, keep what came out.
struct Converter {
  virtual ~Converter() = default;
  virtual void process(const float* in, size_t n, std::vector<float>& out) = 0;
};

struct Lsr : Converter {
  Lsr(int type, double ratio) : ratio(ratio) {
    int error = 0;
    state = src_new(type, 1, &error);
  }
  ~Lsr() override { src_delete(state); }
  void process(const float* in, size_t n, std::vector<float>& out) override {
    buffer.resize(static_cast<size_t>(n * ratio) + 64);
    SRC_DATA d{};
    d.data_in = in;
    d.input_frames = static_cast<long>(n);
    d.data_out = buffer.data();
    d.output_frames = static_cast<long>(buffer.size());
    d.src_ratio = ratio;
    src_process(state, &d);
    out.insert(out.end(), buffer.begin(), buffer.begin() + d.output_frames_gen);
  }
  SRC_STATE* state;
  double ratio;
  std::vector<float> buffer;
};

struct Soxr : Converter {
  Soxr(unsigned long recipe, double from, double to) : ratio(to / from) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
    state = soxr_create(from, to, 1, nullptr, &io, &q, nullptr);
  }
  ~Soxr() override { soxr_delete(state); }
  void process(const float* in, size_t n, std::vector<float>& out) override {
    buffer.resize(static_cast<size_t>(n * ratio) + 64);
    size_t used = 0, made = 0;
    soxr_process(state, in, n, &used, buffer.data(), buffer.size(), &made);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(made));
  }
  soxr_t state;
  double ratio;
  std::vector<float> buffer;
};

// The engine's own conversion, behind qv_decode and the tool.
struct Core : Converter {
  Core(double from, double to) {
    std::string error;
    stream.open(from, to, error);
  }
  void process(const float* in, size_t n, std::vector<float>& out) override {
    stream.process(in, n, out);
  }
  quorvel::RateStream stream;
};

// kind: 0..2 libsamplerate (fastest, medium, best sinc), 3..5 libsoxr (MQ, HQ, VHQ), 6 the
// engine's RateStream.
std::unique_ptr<Converter> make(int kind, int from, int to) {
  static const int kLsr[] = {SRC_SINC_FASTEST, SRC_SINC_MEDIUM_QUALITY, SRC_SINC_BEST_QUALITY};
  static const unsigned long kSoxr[] = {SOXR_MQ, SOXR_HQ, SOXR_VHQ};
  if (kind == 6) return std::make_unique<Core>(from, to);
  if (kind < 3) return std::make_unique<Lsr>(kLsr[kind], static_cast<double>(to) / from);
  return std::make_unique<Soxr>(kSoxr[kind - 3], from, to);
}

void convert(benchmark::State& state, int from, int to) {
  const int kind = static_cast<int>(state.range(0));
  const std::vector<float> second = tone(20000, from, from);
  const size_t block = static_cast<size_t>(from / 100);  // 10 ms, as a device callback delivers
  std::vector<float> out;
  out.reserve(static_cast<size_t>(to) + 256);
  std::unique_ptr<Converter> c = make(kind, from, to);
  for (auto _ : state) {
    out.clear();
    for (size_t at = 0; at + block <= second.size(); at += block)
      c->process(&second[at], block, out);
    benchmark::DoNotOptimize(out.data());
  }
  static const char* kNames[] = {"libsamplerate sinc fastest",
                                 "libsamplerate sinc medium",
                                 "libsamplerate sinc best",
                                 "libsoxr MQ",
                                 "libsoxr HQ",
                                 "libsoxr VHQ",
                                 "quorvel RateStream"};
  state.SetLabel(kNames[kind]);
  state.counters["gain_20k_dB"] = gainDb(out);
  state.SetItemsProcessed(state.iterations() * from);
}

void BM_CaptureToEngineRate(benchmark::State& state) {
  convert(state, kDeviceRate, kEngineRate);
}
void BM_SoundToDeviceRate(benchmark::State& state) {
  convert(state, kEngineRate, kDeviceRate);
}

// The tool's integer conversion of a 16-bit 48000 Hz recording (PcmRateStream), one second per
// iteration in the reader's slices of 4096 samples, through each of its loops (0 the widest the
// machine has, 1 the 128-bit one, 2 the portable one); the same counter as above.
void BM_RecordingToEngineRate(benchmark::State& state) {
  using Loop = quorvel::PcmRateStream::PcmLoop;
  const Loop loop = static_cast<Loop>(state.range(0));
  const std::vector<float> level = tone(20000, kDeviceRate, kDeviceRate);
  std::vector<int16_t> second(level.size());
  for (size_t i = 0; i < level.size(); ++i)
    second[i] = static_cast<int16_t>(std::lround(level[i] * 32768));
  quorvel::PcmRateStream c;
  c.open(kDeviceRate);
  c.setLoop(loop);
  std::vector<int16_t> out(kEngineRate + 256);
  size_t made = 0;
  for (auto _ : state) {
    made = 0;
    for (size_t at = 0; at < second.size(); at += 4096) {
      const size_t n = std::min<size_t>(4096, second.size() - at);
      // The reader mixes a file's frames into this space; here they are copied.
      std::copy(second.begin() + static_cast<long>(at), second.begin() + static_cast<long>(at + n),
                c.inputSpace(n));
      c.commit(n);
      made += c.read(out.data() + made, out.size() - made);
    }
    benchmark::DoNotOptimize(out.data());
  }
  std::vector<float> converted(made);
  for (size_t i = 0; i < made; ++i) converted[i] = out[i] / 32768.0f;
  static const char* kNames[] = {"PcmRateStream widest loop", "PcmRateStream 128-bit loop",
                                 "PcmRateStream portable loop"};
  state.SetLabel(kNames[state.range(0)]);
  state.counters["gain_20k_dB"] = gainDb(converted);
  state.SetItemsProcessed(state.iterations() * kDeviceRate);
}

BENCHMARK(BM_CaptureToEngineRate)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoundToDeviceRate)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordingToEngineRate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
