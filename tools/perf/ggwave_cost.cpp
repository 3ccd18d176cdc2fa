// A driver for measuring the peer modem ggwave beside the quorvel receivers (peer_cost.sh builds
// it against a ggwave source tree the user gives). Both of ggwave's rates and its operating rate
// are 44100 Hz, so it runs at its native rate without resampling.
//   ggwave_cost encode normal|fast TEXT      16-bit mono 44100 Hz samples of TEXT on stdout
//   ggwave_cost decode all|fast < SAMPLES    decodes 16-bit mono samples from stdin with every
//                                            receive protocol (all) or the audible fast one only,
//                                            and prints each message heard
#include <ggwave/ggwave.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

ggwave_Instance open() {
  ggwave_setLogFile(nullptr);
  ggwave_Parameters p = ggwave_getDefaultParameters();
  p.sampleRateInp = 44100;
  p.sampleRateOut = 44100;
  p.sampleRate = 44100;
  p.sampleFormatInp = GGWAVE_SAMPLE_FORMAT_I16;
  p.sampleFormatOut = GGWAVE_SAMPLE_FORMAT_I16;
  return ggwave_init(p);
}

int encode(const char* protocol, const char* text) {
  const ggwave_Instance g = open();
  const ggwave_ProtocolId id = std::strcmp(protocol, "fast") == 0 ? GGWAVE_PROTOCOL_AUDIBLE_FAST
                                                                  : GGWAVE_PROTOCOL_AUDIBLE_NORMAL;
  const int size = static_cast<int>(std::strlen(text));
  const int bytes = ggwave_encode(g, text, size, id, 25, nullptr, 1);
  std::vector<char> wave(static_cast<size_t>(bytes));
  ggwave_encode(g, text, size, id, 25, wave.data(), 0);
  std::fwrite(wave.data(), 1, wave.size(), stdout);
  ggwave_free(g);
  return 0;
}

int decode(const char* protocols) {
  // The receive protocols are taken when an instance is made.
  if (std::strcmp(protocols, "fast") == 0) {
    for (int id = 0; id < GGWAVE_PROTOCOL_COUNT; ++id) {
      ggwave_rxToggleProtocol(static_cast<ggwave_ProtocolId>(id),
                              id == GGWAVE_PROTOCOL_AUDIBLE_FAST);
    }
  }
  const ggwave_Instance g = open();
  const int frame = ggwave_getDefaultParameters().samplesPerFrame;
  std::vector<int16_t> block(static_cast<size_t>(frame));
  char payload[256];
  int heard = 0;
  for (;;) {
    const size_t got = std::fread(block.data(), sizeof block[0], block.size(), stdin);
    if (got == 0) break;
    const int n = ggwave_ndecode(g, block.data(), static_cast<int>(got * sizeof block[0]), payload,
                                 sizeof payload);
    if (n > 0) {
      std::printf("heard: %.*s\n", n, payload);
      ++heard;
    }
  }
  std::printf("%d messages\n", heard);
  ggwave_free(g);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "encode") == 0) return encode(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "decode") == 0) return decode(argv[2]);
  std::fprintf(stderr, "usage: ggwave_cost encode normal|fast TEXT | decode all|fast\n");
  return 2;
}
