// The tool's sound reader: 16-bit files are read as integers and mixed in integers; the samples
// must be exactly those of the float path that every other file takes (libsndfile's floats, the
// mean of the channels, rounding to the nearest sample with halves to even), at 44100 Hz and
// through the rate converter.
#include "../sound_io.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace quorvel::cli {
namespace {

// What the float path makes of one frame of 16-bit samples.
int16_t floatPathSample(const int16_t* frame, int channels) {
  float sum = 0.0f;
  for (int c = 0; c < channels; ++c) sum += frame[c] / 32768.0f;
  const float x = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
  return static_cast<int16_t>(std::clamp(std::nearbyint(x * 32768.0f), -32768.0f, 32767.0f));
}

std::string writeWav(const std::vector<int16_t>& frames, int channels, int format,
                     int rate = kSampleRate) {
  std::string path = testing::TempDir() + "sound_io_XXXXXX.wav";
  const int fd = mkstemps(path.data(), 4);
  EXPECT_GE(fd, 0);
  close(fd);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr);
  const sf_count_t count = static_cast<sf_count_t>(frames.size()) / channels;
  if (format == SF_FORMAT_FLOAT) {  // each sample / 32768, as libsndfile reads 16-bit samples
    std::vector<float> values(frames.begin(), frames.end());
    for (float& v : values) v /= 32768.0f;
    sf_writef_float(f, values.data(), count);
  } else {
    sf_writef_short(f, frames.data(), count);
  }
  sf_close(f);
  return path;
}

std::vector<int16_t> readAll(const std::string& path) {
  SoundReader reader;
  std::string error;
  EXPECT_TRUE(reader.open(path, RawFormat{}, error)) << error;
  std::vector<int16_t> out;
  int16_t block[1000];  // not a divisor of the reader's slices
  for (size_t n; (n = reader.read(block, 1000)) > 0;) out.insert(out.end(), block, block + n);
  EXPECT_TRUE(reader.damage().empty());
  return out;
}

TEST(SoundReader, SixteenBitFilesGiveTheSamplesOfTheFloatPath) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (const int channels : {1, 2, 3, 4, 8}) {
    // Extremes and neighbours (sums that fall on halves of both parities), then random frames.
    std::vector<int16_t> frames;
    const int16_t edges[] = {-32768, -32767, -2, -1, 0, 1, 2, 3, 32766, 32767};
    for (int16_t a : edges) {
      for (int16_t b : edges) {
        for (int c = 0; c < channels; ++c) frames.push_back(c % 2 == 0 ? a : b);
      }
    }
    for (int i = 0; i < 30000 * channels; ++i) frames.push_back(static_cast<int16_t>(any(rng)));
    const size_t count = frames.size() / static_cast<size_t>(channels);
    std::vector<int16_t> expected(count);
    for (size_t i = 0; i < count; ++i)
      expected[i] = floatPathSample(&frames[i * channels], channels);
    for (const int format : {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24}) {  // integer and float paths
      const std::string path = writeWav(frames, channels, format);
      EXPECT_EQ(readAll(path), expected) << channels << " channels, format " << format;
      unlink(path.c_str());
    }
  }
}

// At a rate that the integer converter does not take (96000 Hz), the 16-bit integer mix feeds
// RateStream the very floats of the float path: a 16-bit file and a float file of the same samples
// (each stored as the sample / 32768) convert to the same samples.
TEST(SoundReader, SixteenBitFilesAtOtherRatesConvertLikeFloatFiles) {
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (const int channels : {1, 2, 4}) {
    std::vector<int16_t> frames(20000 * channels);
    for (int16_t& x : frames) x = static_cast<int16_t>(any(rng) / (1 + rng() % 64));
    const std::string pcm = writeWav(frames, channels, SF_FORMAT_PCM_16, 96000);
    const std::string real = writeWav(frames, channels, SF_FORMAT_FLOAT, 96000);
    const std::vector<int16_t> fromPcm = readAll(pcm);
    EXPECT_GT(fromPcm.size(), 9000u);
    EXPECT_EQ(fromPcm, readAll(real)) << channels << " channels";
    unlink(pcm.c_str());
    unlink(real.c_str());
  }
}

// A 16-bit file at 48000 Hz is mixed to mono in integers (the mean rounded down) and converted in
// integers: its samples are PcmRateStream's of the mixed samples.
TEST(SoundReader, SixteenBitFilesAt48000HzGoThroughTheIntegerConverter) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (const int channels : {1, 2, 4, 8}) {
    // The length leaves the last slice (3627 frames) for every width of the mix: 16 frames at a
    // time, 8, then one at a time; full-scale frames first.
    std::vector<int16_t> frames(20011 * channels);
    for (int16_t& x : frames) x = static_cast<int16_t>(any(rng) / (1 + rng() % 64));
    for (int i = 0; i < 8 * channels; ++i) frames[i] = i % 3 == 0 ? 32767 : -32768;
    std::vector<int16_t> mono(20011), expected;
    for (size_t i = 0; i < mono.size(); ++i) {
      int32_t sum = 0;
      for (int k = 0; k < channels; ++k) sum += frames[i * channels + k];
      mono[i] = static_cast<int16_t>(std::floor(sum / double(channels)));
    }
    PcmRateStream c;
    ASSERT_TRUE(c.open(48000));
    c.process(mono.data(), mono.size(), expected);
    c.finish(expected);
    const std::string pcm = writeWav(frames, channels, SF_FORMAT_PCM_16, 48000);
    EXPECT_EQ(readAll(pcm), expected) << channels << " channels";
    unlink(pcm.c_str());
  }
}

}  // namespace
}  // namespace quorvel::cli
