// Reading and writing sounds with libsndfile, rate conversion with the engine's converters
// (PcmRateStream for 16-bit files above 44100 up to 48000 Hz, RateStream otherwise).
#include "sound_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace quorvel::cli {

namespace {

// The mean of each pair of 16-bit samples, rounded down, a half going up to the even neighbour:
// the float path's rounding. Eight frames at a time where SSE2 serves (pmaddwd adds each pair).
void mixStereo(const int16_t* in, int16_t* out, size_t frames) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i ones16 = _mm_set1_epi16(1), one = _mm_set1_epi32(1);
  auto means = [&](const int16_t* at) {
    const __m128i sum =
        _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), ones16);
    const __m128i mean = _mm_srai_epi32(sum, 1);
    return _mm_add_epi32(mean, _mm_and_si128(_mm_and_si128(sum, mean), one));
  };
  for (; i + 8 <= frames; i += 8) {
    // Every mean lies within 16 bits: the packing changes none.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packs_epi32(means(in + 2 * i), means(in + 2 * i + 8)));
  }
#endif
  for (; i < frames; ++i) {
    const int32_t sum = int32_t{in[2 * i]} + in[2 * i + 1];
    const int32_t mean = sum >> 1;
    out[i] = static_cast<int16_t>(mean + (sum & mean & 1));
  }
}

// The sum of n channels' samples divided by n, rounded down (with no shift of a negative value).
int16_t meanDown(int32_t sum, int32_t n) {
  const int32_t rest = (sum % n + n) % n;  // 0 .. n - 1
  return static_cast<int16_t>((sum - rest) / n);
}

// The mean of each pair of 16-bit samples rounded down, for the integer converter: its own
// rounding is coarser than the half a sample this loses, and it costs half of mixStereo's (pmaddwd
// adds each pair, on arm64 saddlp; a shift halves the sums).
void mixStereoDown(const int16_t* in, int16_t* out, size_t frames) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i ones16 = _mm_set1_epi16(1);
  for (; i + 8 <= frames; i += 8) {
    const __m128i a =
        _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i)), ones16);
    const __m128i b =
        _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 8)), ones16);
    // Every mean lies within 16 bits: the packing changes none.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packs_epi32(_mm_srai_epi32(a, 1), _mm_srai_epi32(b, 1)));
  }
#elif defined(__ARM_NEON) && defined(__aarch64__)
  for (; i + 8 <= frames; i += 8) {
    const int32x4_t a = vpaddlq_s16(vld1q_s16(in + 2 * i));
    const int32x4_t b = vpaddlq_s16(vld1q_s16(in + 2 * i + 8));
    vst1q_s16(out + i, vcombine_s16(vshrn_n_s32(a, 1), vshrn_n_s32(b, 1)));
  }
#endif
  for (; i < frames; ++i) out[i] = meanDown(int32_t{in[2 * i]} + in[2 * i + 1], 2);
}

// libsndfile maps 16-bit samples to floats by dividing by 32768, so this scale is exact both ways.
constexpr float kPcmScale = 32768.0f;
constexpr size_t kSliceFrames = 4096;  // frames per libsndfile read
// Rates are converted by ratios from 1/256 to 256.
constexpr int kLowestRate = (kSampleRate + 255) / 256;
constexpr int kHighestRate = kSampleRate * 256;

int16_t toPcm(float x) {
  if (std::isnan(x)) return 0;
  const float v = std::nearbyint(x * kPcmScale);
  return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

std::string lowerExtension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool formatFor(const std::string& path, int& format, std::string& error) {
  const std::string ext = lowerExtension(path);
  if (ext == "wav")
    format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  else if (ext == "flac")
    format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  else if (ext == "aiff" || ext == "aif")
    format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
  else if (ext == "ogg")
    format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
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
  RateStream conversion;
  if (!conversion.open(fromRate, toRate, error)) return false;
  out.clear();
  conversion.process(in.data(), in.size(), out);
  conversion.finish(out);
  return true;
}

SoundReader::~SoundReader() {
  if (file_ != nullptr) sf_close(file_);
  if (stream_ != nullptr && stream_->ownsFd) ::close(stream_->fd);
}

// --- raw input and declared lengths --------------------------------------------------------

namespace {

// A length for a stream that has none: libsndfile reads a raw stream until it runs dry.
constexpr sf_count_t kEndlessStream = SF_COUNT_MAX / 4;

sf_count_t streamLength(void*) {
  return kEndlessStream;
}

sf_count_t streamSeek(sf_count_t offset, int whence, void* user) {
  auto* s = static_cast<StreamSource*>(user);
  const sf_count_t to = whence == SEEK_SET   ? offset
                        : whence == SEEK_CUR ? s->position + offset
                                             : -1;
  return to == s->position ? to : -1;
}

sf_count_t streamRead(void* out, sf_count_t count, void* user) {
  auto* s = static_cast<StreamSource*>(user);
  auto* bytes = static_cast<uint8_t*>(out);
  sf_count_t done = 0;
  while (done < count && s->position < static_cast<sf_count_t>(s->head.size())) {
    bytes[done++] = s->head[static_cast<size_t>(s->position++)];
  }
  if (s->limit >= 0) count = std::min(count, std::max<sf_count_t>(s->limit - s->position, 0));
  while (done < count) {
    const ssize_t n = ::read(s->fd, bytes + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
    s->position += n;
  }
  return done;
}

sf_count_t streamWrite(const void*, sf_count_t, void*) {
  return 0;
}

sf_count_t streamTell(void* user) {
  return static_cast<StreamSource*>(user)->position;
}

// The container whose header opens bytes, or empty when none is known.
std::string containerOf(const std::vector<uint8_t>& b) {
  const auto is = [&](size_t at, const char* tag) {
    const size_t n = strlen(tag);
    return b.size() >= at + n && memcmp(b.data() + at, tag, n) == 0;
  };
  if ((is(0, "RIFF") || is(0, "RIFX") || is(0, "RF64")) && is(8, "WAVE")) return "RIFF/WAVE (WAV)";
  if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) return "FORM/AIFF (AIFF)";
  if (is(0, "fLaC")) return "fLaC (FLAC)";
  if (is(0, "OggS")) return "OggS (Ogg)";
  if (is(0, ".snd")) return ".snd (Sun/NeXT AU)";
  if (is(0, "caff")) return "caff (Core Audio)";
  if (is(0, "wvpk")) return "wvpk (WavPack)";
  if (is(0, "ID3") || (b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE6) == 0xE2)) return "MP3";
  return "";
}

uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// What a WAV or AIFF header says, read from the file's first bytes by this tool: libsndfile trims
// its own frame count to what the file holds, and has no message of its own for some headers.
struct HeaderFacts {
  int64_t frames = -1;  // declared; -1 when the header is another kind or says nothing usable
  int64_t rate = -1;    // declared sample rate; -1 unknown
  int64_t channels = -1;
  // A WAV written as a stream (its data size left 0 or all ones) or with its data chunk before
  // the format chunk: libsndfile finds no samples in the first and refuses the second, so the
  // samples are read here as raw PCM of rawFormat from dataOffset on (dataBytes of them, -1: to
  // the end).
  bool streamed = false;
  int rawFormat = 0;  // libsndfile's raw subformat for the samples; 0: not PCM it can read so
  int64_t dataOffset = 0;
  int64_t dataBytes = -1;
};

// libsndfile's raw subformat for a WAV format tag (1 PCM, 3 IEEE float, 0xFFFE extensible with
// the tag in its first two subformat bytes) and sample width; 0 for anything else.
int rawSubformat(uint32_t tag, uint32_t bits) {
  if (tag == 1) {
    switch (bits) {
      case 8:
        return SF_FORMAT_PCM_U8;
      case 16:
        return SF_FORMAT_PCM_16;
      case 24:
        return SF_FORMAT_PCM_24;
      case 32:
        return SF_FORMAT_PCM_32;
      default:
        return 0;
    }
  }
  if (tag == 3) return bits == 32 ? SF_FORMAT_FLOAT : bits == 64 ? SF_FORMAT_DOUBLE : 0;
  return 0;
}

// An AIFF sample rate: an 80-bit IEEE extended number (sign, 15-bit exponent, 64-bit mantissa).
int64_t extendedRate(const uint8_t* p) {
  const int exponent = ((p[0] & 0x7F) << 8 | p[1]) - 16383 - 63;
  uint64_t mantissa = 0;
  for (int i = 0; i < 8; ++i) mantissa = mantissa << 8 | p[2 + i];
  if ((p[0] & 0x80) != 0 || mantissa == 0) return 0;
  const double rate = std::ldexp(static_cast<double>(mantissa), exponent);
  return rate >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(rate);
}

HeaderFacts readHeader(int fd) {
  HeaderFacts h;
  uint8_t top[12];
  if (pread(fd, top, sizeof top, 0) != static_cast<ssize_t>(sizeof top)) return h;
  const bool wav = memcmp(top, "RIFF", 4) == 0 && memcmp(top + 8, "WAVE", 4) == 0;
  const bool aiff = memcmp(top, "FORM", 4) == 0 &&
                    (memcmp(top + 8, "AIFF", 4) == 0 || memcmp(top + 8, "AIFC", 4) == 0);
  if (!wav && !aiff) return h;
  uint32_t blockAlign = 0, tag = 0, bits = 0;
  bool format = false, dataFirst = false;
  int64_t dataAt = -1;  // where the data chunk's header is
  uint32_t dataSize = 0;
  // Chunk by chunk: a header, and the first bytes of the chunk's body.
  constexpr int kMostChunks = 256;
  int64_t at = 12;
  for (int chunk = 0; chunk < kMostChunks; ++chunk) {
    uint8_t c[34] = {};
    const ssize_t got = pread(fd, c, sizeof c, at);
    if (got < 8) break;
    const uint32_t size = wav ? le32(c + 4) : be32(c + 4);
    if (aiff && memcmp(c, "COMM", 4) == 0 && got >= 26) {
      h.channels = c[8] << 8 | c[9];
      h.frames = be32(c + 10);
      h.rate = extendedRate(c + 16);
      return h;
    }
    if (wav && memcmp(c, "fmt ", 4) == 0 && got >= 24) {
      format = true;
      tag = c[8] | c[9] << 8;
      h.channels = c[10] | c[11] << 8;
      h.rate = le32(c + 12);
      blockAlign = c[20] | c[21] << 8;
      bits = c[22] | c[23] << 8;
      if (tag == 0xFFFE && got >= 34) tag = c[32] | c[33] << 8;
      if (dataFirst) break;
    }
    if (wav && memcmp(c, "data", 4) == 0) {
      dataAt = at;
      dataSize = size;
      dataFirst = !format;
      // Nothing can be found after a data chunk of unknown size.
      if (format || size == 0 || size == 0xFFFFFFFFu) break;
    }
    at += 8 + static_cast<int64_t>(size) + (size & 1);
  }
  if (!wav || dataAt < 0) return h;
  // A writer that streamed the file may leave the size unknown (0 or all ones).
  const bool sizeKnown = dataSize != 0 && dataSize != 0xFFFFFFFFu;
  if (blockAlign > 0 && sizeKnown) h.frames = dataSize / blockAlign;
  h.streamed = format && (dataSize == 0 || dataFirst);
  h.rawFormat = rawSubformat(tag, bits);
  h.dataOffset = dataAt + 8;
  h.dataBytes = sizeKnown ? dataSize : -1;
  return h;
}

std::string rateRangeNote(const std::string& path, int64_t rate) {
  return path + " declares a sample rate of " + std::to_string(rate) +
         " Hz, which cannot be converted to 44100 Hz (rates from " + std::to_string(kLowestRate) +
         " to " + std::to_string(kHighestRate) + " Hz can)";
}

std::string seconds(double s) {
  char text[32];
  snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

}  // namespace

std::string SoundReader::shortfall() const {
  if (headerFrames_ <= 0 || framesRead_ >= headerFrames_ || !damage_.empty()) return "";
  return "file ends at " + seconds(static_cast<double>(framesRead_) / rate_) + " of " +
         seconds(static_cast<double>(headerFrames_) / rate_) +
         " declared: it was cut short (what it holds was decoded)";
}

bool SoundReader::open(const std::string& path, const RawFormat& raw, std::string& error) {
  SF_INFO info{};
  if (path == "-") {
    stream_ = std::make_unique<StreamSource>();
    stream_->head.resize(16);
    size_t got = 0;
    while (got < stream_->head.size()) {
      const ssize_t n = ::read(0, stream_->head.data() + got, stream_->head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    stream_->head.resize(got);
    const std::string container = containerOf(stream_->head);
    if (!container.empty()) {
      error = "standard input starts with a " + container +
              " header: it is a sound file, not raw PCM; give its file name, or read the pipe as "
              "a file with /dev/stdin";
      return false;
    }
    const int sub = raw.format == "s32"   ? SF_FORMAT_PCM_32
                    : raw.format == "f32" ? SF_FORMAT_FLOAT
                                          : SF_FORMAT_PCM_16;
    info.format = SF_FORMAT_RAW | sub | SF_ENDIAN_LITTLE;
    info.samplerate = raw.rate;
    info.channels = raw.channels;
    if (raw.rate < kFullBandRate) {
      error = "--rate " + std::to_string(raw.rate) + ": " + bandLossNote(raw.rate);
      return false;
    }
    SF_VIRTUAL_IO io{streamLength, streamSeek, streamRead, streamWrite, streamTell};
    file_ = sf_open_virtual(&io, SFM_READ, &info, stream_.get());
    if (file_ == nullptr) {
      error =
          std::string("standard input cannot be read as raw PCM (") + sf_strerror(nullptr) + ")";
      return false;
    }
    rate_ = raw.rate;
    channels_ = raw.channels;
    slice_.resize(kSliceFrames * static_cast<size_t>(channels_));
    return startConverter(path, info.format, error);
  }
  // Opened once and handed to libsndfile by descriptor: a pipe or /dev/stdin must not lose its
  // first bytes to a separate probe. The checks first give a missing file, a directory and an
  // empty file their own messages, where libsndfile would call them all an unknown format.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = "cannot read " + path + ": it is a directory";
    return false;
  }
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    ::close(fd);
    error = "empty input: " + path + " is an empty file";
    return false;
  }
  HeaderFacts header;
  if (S_ISREG(st.st_mode)) header = readHeader(fd);
  headerFrames_ = header.frames;
  // Rates and channel counts that libsndfile only calls an incomplete header.
  std::string refusal;
  if (header.rate == 0 || header.channels == 0) {
    refusal = path + " declares no channels or no sample rate";
  } else if (header.rate > INT32_MAX) {
    refusal = rateRangeNote(path, header.rate);
  }
  if (!refusal.empty()) {
    ::close(fd);
    error = refusal;
    return false;
  }
  if (header.streamed) {
    return openAsStream(fd, path, header.rawFormat, static_cast<int>(header.rate),
                        static_cast<int>(header.channels), header.dataOffset, header.dataBytes,
                        error);
  }
  file_ = sf_open_fd(fd, SFM_READ, &info, 1);  // closes fd on failure and in sf_close
  if (file_ == nullptr) {
    error = path + " is not a sound file that can be read (" + sf_strerror(nullptr) + ")";
    return false;
  }
  if (info.channels < 1 || info.samplerate < 1) {
    error = path + " declares no channels or no sample rate";
    return false;
  }
  rate_ = info.samplerate;
  channels_ = info.channels;
  // A pipe's length is unknown (libsndfile says 0 or the largest count).
  declaredFrames_ = info.frames > 0 && info.frames < SF_COUNT_MAX ? info.frames : -1;
  if (rate_ < kFullBandRate) {
    error = path + " declares a sample rate of " + std::to_string(rate_) +
            " Hz: " + bandLossNote(rate_) + "; nothing in it can be decoded";
    return false;
  }
  slice_.resize(kSliceFrames * static_cast<size_t>(channels_));
  return startConverter(path, info.format, error);
}

bool SoundReader::openAsStream(int fd, const std::string& path, int format, int rate, int channels,
                               int64_t offset, int64_t bytes, std::string& error) {
  stream_ = std::make_unique<StreamSource>();
  stream_->fd = fd;
  stream_->ownsFd = true;
  stream_->limit = bytes;
  if (format == 0) {
    error = path +
            " is a WAV whose samples libsndfile cannot find (its data size left 0, or its data "
            "before its format), and they are not PCM that can be read without it";
    return false;
  }
  if (lseek(fd, offset, SEEK_SET) != offset) {
    error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  rate_ = rate;
  channels_ = channels;
  if (rate_ < kFullBandRate) {
    error = path + " declares a sample rate of " + std::to_string(rate_) +
            " Hz: " + bandLossNote(rate_) + "; nothing in it can be decoded";
    return false;
  }
  SF_INFO info{};
  info.format = SF_FORMAT_RAW | format | SF_ENDIAN_LITTLE;
  info.samplerate = rate;
  info.channels = channels;
  SF_VIRTUAL_IO io{streamLength, streamSeek, streamRead, streamWrite, streamTell};
  file_ = sf_open_virtual(&io, SFM_READ, &info, stream_.get());
  if (file_ == nullptr) {
    error = path + " cannot be read as a stream (" + sf_strerror(nullptr) + ")";
    return false;
  }
  slice_.resize(kSliceFrames * static_cast<size_t>(channels_));
  return startConverter(path, info.format, error);
}

bool SoundReader::startConverter(const std::string& path, int format, std::string& error) {
  const bool powerOfTwo = channels_ == 1 || channels_ == 2 || channels_ == 4 || channels_ == 8;
  if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 && powerOfTwo) {
    pcm16_ = rate_ == kSampleRate;
    shortInput_ = true;
    pcmSlice_.resize(kSliceFrames * static_cast<size_t>(channels_));
  }
  if (rate_ != kSampleRate) {
    if (rate_ < kLowestRate || rate_ > kHighestRate) {
      error = rateRangeNote(path, rate_);
      return false;
    }
    if (shortInput_) {
      pcmConverter_ = std::make_unique<PcmRateStream>();
      if (pcmConverter_->open(static_cast<uint32_t>(rate_))) return true;
      pcmConverter_.reset();
    }
    converter_ = std::make_unique<RateStream>();
    std::string why;
    if (!converter_->open(rate_, kSampleRate, why)) {
      error = "sample-rate conversion cannot start: " + why;
      return false;
    }
  }
  return true;
}

// libsndfile's floats for 16-bit PCM are the samples divided by 32768, so the float path's mean of
// 2^k channels is exactly their integer sum divided by 2^k, and its rounding to the nearest sample
// rounds the halves to even. Done here in integers; the mean of 16-bit values needs no clamping.
// With down, the mean is rounded down instead (the integer converter's input).
size_t SoundReader::readPcm16(int16_t* samples, size_t count, bool down) {
  size_t done = 0;
  while (done < count && !finished_) {
    const size_t want = channels_ == 1 ? count - done : std::min(count - done, kSliceFrames);
    int16_t* to = channels_ == 1 ? samples + done : pcmSlice_.data();
    const sf_count_t n = sf_readf_short(file_, to, static_cast<sf_count_t>(want));
    if (n <= 0) {
      if (sf_error(file_) != SF_ERR_NO_ERROR) damage_ = sf_strerror(file_);
      finished_ = true;
      break;
    }
    framesRead_ += n;
    if (channels_ == 2) {  // the common case
      (down ? mixStereoDown : mixStereo)(pcmSlice_.data(), samples + done, static_cast<size_t>(n));
    } else if (channels_ > 1 && down) {
      const size_t channels = static_cast<size_t>(channels_);
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        int32_t sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += pcmSlice_[i * channels + c];
        samples[done + i] = meanDown(sum, channels_);
      }
    } else if (channels_ > 1) {
      const size_t channels = static_cast<size_t>(channels_);
      const int32_t half = channels_ / 2;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        int32_t sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += pcmSlice_[i * channels + c];
        int32_t mean = meanDown(sum, channels_);
        const int32_t rest = sum - mean * channels_;  // 0 .. channels - 1
        if (rest > half || (rest == half && (mean & 1) != 0)) ++mean;
        samples[done + i] = static_cast<int16_t>(mean);
      }
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool SoundReader::fillInput() {
  const sf_count_t n =
      shortInput_ ? sf_readf_short(file_, pcmSlice_.data(), static_cast<sf_count_t>(kSliceFrames))
                  : sf_readf_float(file_, slice_.data(), static_cast<sf_count_t>(kSliceFrames));
  if (n <= 0) {
    if (sf_error(file_) != SF_ERR_NO_ERROR) damage_ = sf_strerror(file_);
    return false;
  }
  framesRead_ += n;
  // What the converter has not taken yet stays in front.
  mono_.erase(mono_.begin(), mono_.begin() + static_cast<ptrdiff_t>(monoUsed_));
  monoUsed_ = 0;
  const size_t channels = static_cast<size_t>(channels_);
  const size_t start = mono_.size();
  mono_.resize(start + static_cast<size_t>(n));
  float* const mono = mono_.data() + start;
  if (shortInput_) {
    // The float path's mean of 2^k channels of 16-bit samples is exactly the integer sum divided
    // by 2^k * 32768 (at most 2^18 / 2^18: a float holds it), and needs no clamping.
    const float scale = 1.0f / (kPcmScale * static_cast<float>(channels));
    const int16_t* in = pcmSlice_.data();
    if (channels == 2) {  // the common case, in a loop the compiler can vectorise
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        mono[i] = static_cast<float>(int32_t{in[2 * i]} + in[2 * i + 1]) * scale;
      }
      return true;
    }
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      int32_t sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += pcmSlice_[i * channels + c];
      mono[i] = static_cast<float>(sum) * scale;
    }
    return true;
  }
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) sum += slice_[i * channels + c];
    const float x = sum / static_cast<float>(channels);
    // Full scale bounds what 16-bit samples can hold anyway; NaN and infinities (a damaged float
    // file) become silence here, or the converter's filter would smear them over its whole length.
    mono[i] = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
  }
  return true;
}

// The converter writes what it has ready straight into samples; when it has nothing, a slice of
// the file goes in; once the file is read to its end, the converter gives out what it holds.
size_t SoundReader::readPcmConverted(int16_t* samples, size_t count) {
  size_t done = 0;
  while (done < count) {
    const size_t n = pcmConverter_->read(samples + done, count - done);
    done += n;
    if (n > 0) continue;
    if (!finished_) {
      // The file's frames are mixed to mono straight into the converter's input.
      pcmConverter_->commit(readPcm16(pcmConverter_->inputSpace(kSliceFrames), kSliceFrames, true));
    } else if (!flushed_) {
      pcmConverter_->end();
      flushed_ = true;
    } else {
      break;
    }
  }
  return done;
}

size_t SoundReader::read(int16_t* samples, size_t count) {
  if (pcm16_) return readPcm16(samples, count, false);
  if (pcmConverter_ != nullptr) return readPcmConverted(samples, count);
  size_t done = 0;
  while (done < count && !finished_) {
    if (converter_ == nullptr) {
      if (monoUsed_ == mono_.size() && !inputEnded_) inputEnded_ = !fillInput();
      if (monoUsed_ == mono_.size()) {
        finished_ = inputEnded_;
        continue;
      }
      const size_t n = std::min(count - done, mono_.size() - monoUsed_);
      for (size_t k = 0; k < n; ++k) samples[done + k] = toPcm(mono_[monoUsed_ + k]);
      done += n;
      monoUsed_ += n;
      continue;
    }
    // Converted samples go out first; then input still waiting goes in; once the file is read to
    // its end, the converter gives out what it holds.
    if (convertedUsed_ < converted_.size()) {
      const size_t n = std::min(count - done, converted_.size() - convertedUsed_);
      for (size_t k = 0; k < n; ++k) samples[done + k] = toPcm(converted_[convertedUsed_ + k]);
      done += n;
      convertedUsed_ += n;
      continue;
    }
    converted_.clear();
    convertedUsed_ = 0;
    if (monoUsed_ == mono_.size() && !inputEnded_) inputEnded_ = !fillInput();
    if (monoUsed_ < mono_.size()) {
      converter_->process(mono_.data() + monoUsed_, mono_.size() - monoUsed_, converted_);
      monoUsed_ = mono_.size();
    } else if (!flushed_) {
      converter_->finish(converted_);
      flushed_ = true;
    } else {
      finished_ = true;
    }
  }
  return done;
}

double SoundReader::fractionRead() const {
  if (declaredFrames_ <= 0) return -1.0;
  return std::min(1.0, static_cast<double>(framesRead_) / static_cast<double>(declaredFrames_));
}

double SoundReader::declaredSeconds() const {
  return declaredFrames_ > 0 ? static_cast<double>(declaredFrames_) / rate_ : -1.0;
}

std::string bandLossNote(int rate) {
  return "at " + std::to_string(rate) + " Hz a file holds nothing above " +
         std::to_string(rate / 2) +
         " Hz, but both modes sound between 11 and 20 kHz: use 44100 Hz or more";
}

bool checkSoundName(const std::string& path, std::string& error) {
  int format = 0;
  return path == "-" || formatFor(path, format, error);
}

bool writeSound(const std::string& path, const std::vector<int16_t>& samples, int rate,
                int channels, std::string& error) {
  std::vector<int16_t> mono = samples;
  if (rate != kSampleRate) {
    std::vector<float> in(samples.size()), converted;
    for (size_t i = 0; i < samples.size(); ++i) in[i] = samples[i] / kPcmScale;
    if (!convertRate(in, kSampleRate, rate, converted, error)) return false;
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
  return writeInterleaved(path, frames, kSampleRate, static_cast<int>(k), error);
}

}  // namespace quorvel::cli
