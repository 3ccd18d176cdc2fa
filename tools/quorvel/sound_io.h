// Sound files and raw PCM streams for the tool: any file libsndfile reads, brought to the engine's
// format (mono, 16-bit, 44100 samples per second), and sounds written back out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quorvel::cli {

constexpr int kEngineRate = 44100;

struct Recording {
  std::vector<int16_t> samples;  // mono, 44100 per second
  int sourceRate = kEngineRate;
  int sourceChannels = 1;
};

// Reads path ("-" for raw 16-bit little-endian mono 44100 Hz PCM on standard input), mixes the
// channels to mono and converts the rate to 44100. On failure returns false with a message in
// error that names the file and the cause.
bool readRecording(const std::string& path, Recording& out, std::string& error);

// Writes samples (mono, 44100 per second) to path ("-": raw 16-bit PCM on standard output); the
// container follows the file name's extension (.wav, .flac, .aiff/.aif, .ogg). rate and channels
// other than 44100 and 1 convert the rate and copy the sound to every channel.
bool writeSound(const std::string& path, const std::vector<int16_t>& samples, int rate,
                int channels, std::string& error);
// Writes several channels of equal length (shorter ones are padded with silence) at 44100.
bool writeChannels(const std::string& path, const std::vector<std::vector<int16_t>>& channels,
                   std::string& error);

// Mono float samples from one rate to another (libsamplerate, best sinc converter).
bool convertRate(const std::vector<float>& in, int fromRate, int toRate, std::vector<float>& out,
                 std::string& error);

// Reads up to count samples of raw 16-bit little-endian PCM from a stream; returns how many.
size_t readRawBlock(FILE* in, int16_t* samples, size_t count);

}  // namespace quorvel::cli
