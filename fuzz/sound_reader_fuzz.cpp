// Fuzz target for the tool's sound reader: any file handed to quorvel decode (hostile WAV and
// AIFF headers above all: sizes, rates, channel counts and chunk orders no writer makes), read to
// its end or to a minute of sound. Nothing may crash or read out of bounds, and the reader must
// end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "sound_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::cli;
  // The reader opens files by name: the input becomes an anonymous file, named through /proc.
  const int fd = memfd_create("sound", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  {
    SoundReader reader;
    std::string error;
    if (reader.open("/proc/self/fd/" + std::to_string(fd), RawFormat{}, error)) {
      int16_t block[4096];
      size_t total = 0;
      constexpr size_t kMostSamples = 60 * 44100;
      for (size_t n; total < kMostSamples && (n = reader.read(block, 4096)) > 0;) total += n;
      (void)reader.shortfall();
      (void)reader.fractionRead();
      (void)reader.declaredSeconds();
    }
  }
  close(fd);
  return 0;
}
