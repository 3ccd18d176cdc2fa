// A host that discards everything, for benchmarks and fuzz targets.
#pragma once

#include <string>

#include "engine.h"

namespace quorvel::test {

class NullHost : public Host {
 public:
  void deliverData(const uint8_t*, int32_t) override {}
  void reportError(int32_t, const char*) override {}
  void playSound(const SoundBuffer& b, int32_t, const SoundInfo&) override {
    if (b.count > 0) lastSample = b.samples[b.count - 1];
  }
  std::string readConfText() override { return {}; }
  uint32_t timeOfDayMs() override { return 0; }  // never cut processing short
  int16_t lastSample = 0;
};

}  // namespace quorvel::test
