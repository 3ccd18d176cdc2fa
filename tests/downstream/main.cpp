// A program of an engine user, built against the installed package, pkg-config or the source tree
// as a sub-project, through the facade header only: engine A opens a conversation with a message,
// its sound is carried to engine B, and B's host must receive exactly that message.
#include <quorvel/quorvel.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Phone : public quorvel::Host {
 public:
  std::vector<std::vector<int16_t>> sounds;
  std::vector<std::vector<uint8_t>> delivered;

  void deliverData(const uint8_t* data, int32_t length) override {
    delivered.emplace_back(data, data + length);
  }
  void reportError(int32_t code, const char* text) override {
    fprintf(stderr, "error %d: %s\n", static_cast<int>(code), text);
  }
  void playSound(const quorvel::SoundBuffer& buffer, int32_t /*playValue*/,
                 const quorvel::SoundInfo& /*info*/) override {
    sounds.emplace_back(buffer.samples, buffer.samples + buffer.count);
  }
  std::string readConfText() override { return std::string(); }
};

// Hands samples to the engine in blocks, as a microphone would.
void hear(quorvel::Engine& engine, const std::vector<int16_t>& samples) {
  constexpr size_t kBlock = 4096;
  for (size_t i = 0; i < samples.size(); i += kBlock) {
    const size_t n = std::min(kBlock, samples.size() - i);
    quorvel::feedSamples(engine, samples.data() + i, static_cast<int32_t>(n));
  }
}

}  // namespace

int main() {
  printf("quorvel %s\n", QUORVEL_VERSION_STRING);
  const char kMessage[] = "hello from a downstream program";
  Phone hostA, hostB;
  quorvel::EnginePtr a = quorvel::createEngine(hostA);
  quorvel::EnginePtr b = quorvel::createEngine(hostB);
  if (!a || !b) {
    fprintf(stderr, "no engine\n");
    return 1;
  }
  quorvel::initEngine(*a, 0);
  quorvel::initEngine(*b, 0);

  const auto* message = reinterpret_cast<const uint8_t*>(kMessage);
  const auto length = static_cast<int32_t>(strlen(kMessage));
  quorvel::sendMessage(*a, message, length, 0, 0, 0);
  if (hostA.sounds.size() != 1) {
    fprintf(stderr, "engine A played %zu sounds, expected 1\n", hostA.sounds.size());
    return 1;
  }
  hear(*b, hostA.sounds[0]);
  hear(*b, std::vector<int16_t>(quorvel::kSampleRate, 0));  // a second of quiet after it
  quorvel::onSoundPlayed(*a);

  if (hostB.delivered.size() != 1 ||
      hostB.delivered[0] != std::vector<uint8_t>(message, message + length)) {
    fprintf(stderr, "engine B received %zu messages, not the one sent\n", hostB.delivered.size());
    return 1;
  }
  printf("delivered %d bytes\n", static_cast<int>(length));
  return 0;
}
