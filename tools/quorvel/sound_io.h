// Sound files and raw PCM streams for the tool: any file libsndfile reads, brought to the engine's
// format (mono, 16-bit, 44100 samples per second), and sounds written back out.
#pragma once

#include <quorvel/rate_stream.h>
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"

namespace quorvel::cli {

// Both modes sound between 11 and 20 kHz; a file needs twice the top of that band to hold it all.
constexpr int kFullBandRate = 40000;
// Says what a file at rate (below kFullBandRate) loses of the band.
std::string bandLossNote(int rate);

// Standard input for libsndfile's virtual I/O: the first bytes, already read to look for a
// container header, then the rest of the stream. A pipe cannot seek; libsndfile only asks for the
// position it is at.
struct StreamSource {
  int fd = 0;
  bool ownsFd = false;  // closed with the reader (a file read as a stream; not standard input)
  std::vector<uint8_t> head;
  sf_count_t position = 0;
  sf_count_t limit = -1;  // bytes the stream holds, -1: until the descriptor runs dry
};

// A recording read block by block and brought to the engine's format on the way, so that a long
// file never has to fit in memory and a progress bar can follow the reading.
class SoundReader {
 public:
  SoundReader() = default;
  SoundReader(const SoundReader&) = delete;
  SoundReader& operator=(const SoundReader&) = delete;
  ~SoundReader();

  // Opens path ("-" for raw PCM on standard input, laid out as raw says). On failure returns false
  // with a message in error that names the file and the cause. A recording below kFullBandRate is
  // refused here, before any conversion: it cannot hold the band the modes sound in.
  bool open(const std::string& path, const RawFormat& raw, std::string& error);
  // Fills samples with up to count samples (mono, 44100 per second); 0 at the end.
  size_t read(int16_t* samples, size_t count);
  // What share of the source has been read, 0 to 1; negative when its length is unknown.
  double fractionRead() const;
  // Seconds of sound the source declares; negative when unknown (a pipe).
  double declaredSeconds() const;
  // The cause when reading stopped at a damaged part of the file; empty after a clean end.
  const std::string& damage() const { return damage_; }
  // After the end: "file ends at 0.68 s of 1.44 s declared" when the file held fewer frames than
  // its header declares; empty otherwise.
  std::string shortfall() const;

  int sourceRate() const { return rate_; }
  int sourceChannels() const { return channels_; }

 private:
  bool fillInput();
  // Reads an open file's samples as raw PCM from where its header puts them (a WAV that
  // libsndfile cannot read as one).
  bool openAsStream(int fd, const std::string& path, int format, int rate, int channels,
                    int64_t offset, int64_t bytes, std::string& error);
  bool startConverter(const std::string& path, int format, std::string& error);
  size_t readPcm16(int16_t* samples, size_t count, bool down);
  size_t readPcmConverted(int16_t* samples, size_t count);

  SNDFILE* file_ = nullptr;
  std::unique_ptr<RateStream> converter_;  // another rate than the engine's
  // 16-bit files at the rates it serves go through this one instead, in integers.
  std::unique_ptr<PcmRateStream> pcmConverter_;
  // 16-bit PCM at the engine's rate with 1, 2, 4 or 8 channels: read as integers and mixed in
  // integers, which gives exactly the samples of the float path at a fraction of its cost.
  bool pcm16_ = false;
  // 16-bit PCM with 1, 2, 4 or 8 channels at another rate: read as integers, mixed into exactly the
  // floats the float path would give, then converted (by PcmRateStream: mixed to the integer mean
  // rounded down).
  bool shortInput_ = false;
  std::vector<int16_t> pcmSlice_;
  std::unique_ptr<StreamSource> stream_;  // standard input, for libsndfile's virtual I/O
  int64_t headerFrames_ = -1;  // frames the container's header declares, read by this tool
  bool inputEnded_ = false;
  bool finished_ = false;
  int rate_ = kSampleRate;
  int channels_ = 1;
  int64_t declaredFrames_ = -1;
  int64_t framesRead_ = 0;
  std::vector<float> slice_;  // interleaved frames as read
  std::vector<float> mono_;   // the slice mixed to mono, waiting for the converter
  size_t monoUsed_ = 0;
  std::vector<float> converted_;  // out of the converter, from convertedUsed_ on not yet read
  size_t convertedUsed_ = 0;
  bool flushed_ = false;  // the converter has given out what it held at the end
  std::string damage_;
};

// Checks that path names a sound file this tool can write (or is "-"), before any work is done.
bool checkSoundName(const std::string& path, std::string& error);

// Writes samples (mono, 44100 per second) to path ("-": raw 16-bit PCM on standard output); the
// container follows the file name's extension (.wav, .flac, .aiff/.aif, .ogg). rate and channels
// other than 44100 and 1 convert the rate and copy the sound to every channel.
bool writeSound(const std::string& path, const std::vector<int16_t>& samples, int rate,
                int channels, std::string& error);
// Writes several channels of equal length (shorter ones are padded with silence) at 44100.
bool writeChannels(const std::string& path, const std::vector<std::vector<int16_t>>& channels,
                   std::string& error);

// Mono float samples from one rate to another, with the engine's rate conversion (RateStream).
bool convertRate(const std::vector<float>& in, int fromRate, int toRate, std::vector<float>& out,
                 std::string& error);

// Reads up to count samples of raw 16-bit little-endian PCM from a stream; returns how many.
size_t readRawBlock(FILE* in, int16_t* samples, size_t count);

}  // namespace quorvel::cli
