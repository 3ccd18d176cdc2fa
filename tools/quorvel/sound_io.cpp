// Reading and writing sounds with libsndfile, rate conversion with libsamplerate.
#include "sound_io.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

namespace quorvel::cli {

namespace {

// libsndfile maps 16-bit samples to floats by dividing by 32768, so this scale is exact both ways.
constexpr float kPcmScale = 32768.0f;

int16_t toPcm(float x) {
  const float v = std::nearbyint(x * kPcmScale);
  return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

std::string lowerExtension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool formatFor(const std::string& path, int& format, std::string& error) {
  const std::string ext = lowerExtension(path);
  if (ext == "wav") format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  else if (ext == "flac") format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  else if (ext == "aiff" || ext == "aif") format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
  else if (ext == "ogg") format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  else {
    error = "cannot tell the sound format of " + path +
            " from its name: use .wav, .flac, .aiff or .ogg (or - for raw PCM)";
    return false;
  }
  return true;
}

bool writeRaw(const std::vector<int16_t>& samples, std::string& error) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const uint16_t v = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  if (fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || fflush(stdout) != 0) {
    error = std::string("cannot write to standard output: ") + strerror(errno);
    return false;
  }
  return true;
}

// Writes interleaved 16-bit frames.
bool writeInterleaved(const std::string& path, const std::vector<int16_t>& frames, int rate,
                      int channels, std::string& error) {
  int format = 0;
  if (!formatFor(path, format, error)) return false;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) {
    error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  const sf_count_t n = static_cast<sf_count_t>(frames.size() / static_cast<size_t>(channels));
  const sf_count_t written = sf_writef_short(f, frames.data(), n);
  const int closed = sf_close(f);
  if (written != n || closed != 0) {
    error = "cannot write " + path + ": the file is incomplete";
    return false;
  }
  return true;
}

}  // namespace

size_t readRawBlock(FILE* in, int16_t* samples, size_t count) {
  std::vector<uint8_t> bytes(count * 2);
  size_t got = 0;
  while (got < bytes.size()) {
    const size_t n = fread(bytes.data() + got, 1, bytes.size() - got, in);
    if (n == 0) break;
    got += n;
  }
  const size_t whole = got / 2;  // an odd last byte is not a sample
  for (size_t i = 0; i < whole; ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
  }
  return whole;
}

bool convertRate(const std::vector<float>& in, int fromRate, int toRate, std::vector<float>& out,
                 std::string& error) {
  if (fromRate == toRate) {
    out = in;
    return true;
  }
  const double ratio = static_cast<double>(toRate) / fromRate;
  out.assign(static_cast<size_t>(std::ceil(in.size() * ratio)) + 16, 0.0f);
  SRC_DATA d{};
  d.data_in = in.data();
  d.input_frames = static_cast<long>(in.size());
  d.data_out = out.data();
  d.output_frames = static_cast<long>(out.size());
  d.src_ratio = ratio;
  const int rc = src_simple(&d, SRC_SINC_BEST_QUALITY, 1);
  if (rc != 0) {
    error = std::string("sample-rate conversion failed: ") + src_strerror(rc);
    return false;
  }
  out.resize(static_cast<size_t>(d.output_frames_gen));
  return true;
}

bool readRecording(const std::string& path, Recording& out, std::string& error) {
  out = Recording{};
  if (path == "-") {
    int16_t block[4096];
    for (size_t n; (n = readRawBlock(stdin, block, 4096)) > 0;) {
      out.samples.insert(out.samples.end(), block, block + n);
    }
    if (out.samples.empty()) {
      error = "empty input: standard input held no samples";
      return false;
    }
    return true;
  }

  // libsndfile gives one message for every kind of failure; look first whether the file is there
  // and readable, so that a missing file is not called an unknown format.
  std::ifstream probe(path, std::ios::binary);
  if (!probe) {
    error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  if (probe.peek() == std::ifstream::traits_type::eof()) {
    error = "empty input: " + path + " is an empty file";
    return false;
  }
  probe.close();

  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    error = path + " is not a sound file that can be read (" + sf_strerror(nullptr) + ")";
    return false;
  }
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(f);
    error = path + " declares no channels or no sample rate";
    return false;
  }
  // Mixed to mono while reading, in slices, so that a damaged length field cannot make us reserve
  // more than the file really holds.
  const int channels = info.channels;
  std::vector<float> mono;
  std::vector<float> slice(static_cast<size_t>(4096) * static_cast<size_t>(channels));
  for (;;) {
    const sf_count_t n = sf_readf_float(f, slice.data(), 4096);
    if (n <= 0) break;
    for (sf_count_t i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += slice[static_cast<size_t>(i * channels + c)];
      mono.push_back(sum / static_cast<float>(channels));
    }
  }
  sf_close(f);
  if (mono.empty()) {
    error = "empty input: " + path + " holds no samples";
    return false;
  }
  out.sourceRate = info.samplerate;
  out.sourceChannels = channels;
  std::vector<float> converted;
  if (!convertRate(mono, info.samplerate, kEngineRate, converted, error)) return false;
  out.samples.reserve(converted.size());
  for (float x : converted) out.samples.push_back(toPcm(x));
  return true;
}

bool writeSound(const std::string& path, const std::vector<int16_t>& samples, int rate,
                int channels, std::string& error) {
  std::vector<int16_t> mono = samples;
  if (rate != kEngineRate) {
    std::vector<float> in(samples.size()), converted;
    for (size_t i = 0; i < samples.size(); ++i) in[i] = samples[i] / kPcmScale;
    if (!convertRate(in, kEngineRate, rate, converted, error)) return false;
    mono.clear();
    for (float x : converted) mono.push_back(toPcm(x));
  }
  std::vector<int16_t> frames;
  frames.reserve(mono.size() * static_cast<size_t>(channels));
  for (int16_t x : mono) frames.insert(frames.end(), static_cast<size_t>(channels), x);
  if (path == "-") return writeRaw(frames, error);
  return writeInterleaved(path, frames, rate, channels, error);
}

bool writeChannels(const std::string& path, const std::vector<std::vector<int16_t>>& channels,
                   std::string& error) {
  size_t length = 0;
  for (const auto& c : channels) length = std::max(length, c.size());
  const size_t k = channels.size();
  std::vector<int16_t> frames(length * k, 0);
  for (size_t c = 0; c < k; ++c) {
    for (size_t i = 0; i < channels[c].size(); ++i) frames[i * k + c] = channels[c][i];
  }
  if (path == "-") return writeRaw(frames, error);
  return writeInterleaved(path, frames, kEngineRate, static_cast<int>(k), error);
}

}  // namespace quorvel::cli
