// sim_channel: the channel simulator's reflections on a recording, for the sweeps' scripts.
// Reads 16-bit little-endian mono samples on standard input and writes them, with the reflections
// added, on standard output (no noise, no delay; one second of tail so the last echoes are kept).
//   sim_channel [--echo MS:DB]... [--room DECAY_MS:DRR_DB] [--seed N] < in.raw > out.raw
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel.h"

namespace {

bool parsePair(const char* text, double& a, double& b) {
  char* end = nullptr;
  a = strtod(text, &end);
  if (end == text || *end != ':' || !std::isfinite(a)) return false;
  const char* second = end + 1;
  b = strtod(second, &end);
  return end != second && *end == '\0' && std::isfinite(b);
}

int usage() {
  fprintf(stderr,
          "usage: sim_channel [--echo MS:DB]... [--room DECAY_MS:DRR_DB] [--seed N] "
          "< in.raw > out.raw (16-bit mono at 44100 Hz)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::sim::ChannelConfig cfg;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    double a = 0, b = 0;
    if (opt == "--echo" && parsePair(value, a, b) && a >= 0 && a <= 10000) {
      cfg.echoes.push_back({static_cast<uint32_t>(std::lround(a * 44.1)), b});
    } else if (opt == "--room" && parsePair(value, a, b) && a >= 0.1 && a <= 10000) {
      cfg.room = {a, b};
    } else if (opt == "--seed") {
      cfg.seed = strtoull(value, nullptr, 10);
    } else {
      return usage();
    }
  }
  std::vector<int16_t> in;
  int16_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, sizeof buffer[0], 4096, stdin)) > 0)
    in.insert(in.end(), buffer, buffer + n);
  in.resize(in.size() + 44100, 0);
  quorvel::sim::Channel channel(cfg);
  const std::vector<int16_t> out = channel.run(in.data(), in.size());
  return fwrite(out.data(), sizeof out[0], out.size(), stdout) == out.size() ? 0 : 1;
}
