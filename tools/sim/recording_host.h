// A host that records every up-call, with a fake clock: the host of the tests, and the base of
// the simulator's SimHost.
#pragma once

#include <quorvel/quorvel.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::sim {

struct PlayedSound {
  std::vector<int16_t> samples;
  int32_t playValue;
  int32_t mode;                // SoundInfo::mode
  int32_t conversation;        // SoundInfo::conversation
  std::vector<uint8_t> frame;  // SoundInfo's frame
};

struct Verdict {
  int32_t mode;
  int32_t state;
  std::vector<uint8_t> frame;
};

class RecordingHost : public Host {
 public:
  std::vector<std::vector<uint8_t>> delivered;
  std::vector<MessageInfo> messages;  // beside delivered, one each
  std::vector<std::pair<int32_t, std::string>> errors;
  std::vector<ErrorInfo> errorInfos;  // beside errors, one each
  std::vector<PlayedSound> sounds;
  std::vector<std::pair<int32_t, std::string>> debugLines;
  std::vector<std::pair<int32_t, std::string>> systemLines;
  std::vector<Verdict> verdicts;
  std::string confText;
  // The fake clock: timeOfDayMs returns clockMs and then adds clockStepMs.
  uint32_t clockMs = 1000;
  uint32_t clockStepMs = 0;
  int64_t seconds = 1700000000;

  void deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info) override {
    delivered.emplace_back(data, data + length);
    messages.push_back(info);
  }
  void reportConversationError(const ErrorInfo& info, const char* text) override {
    errors.emplace_back(info.code, text);
    errorInfos.push_back(info);
  }
  void playSound(const SoundBuffer& b, int32_t playValue, const SoundInfo& info) override {
    sounds.push_back({std::vector<int16_t>(b.samples, b.samples + b.count), playValue, info.mode,
                      info.conversation,
                      std::vector<uint8_t>(info.frame, info.frame + info.frameLength)});
  }
  std::string readConfText() override { return confText; }
  void debugLog(int32_t level, const char* text) override { debugLines.emplace_back(level, text); }
  void systemLog(int32_t priority, const char* text) override {
    systemLines.emplace_back(priority, text);
  }
  uint32_t timeOfDayMs() override {
    const uint32_t now = clockMs;
    clockMs += clockStepMs;
    return now;
  }
  int64_t calendarSeconds() override { return seconds; }
  void traceVerdict(int32_t mode, const RxResult& r) override {
    verdicts.push_back(
        {mode, r.state, std::vector<uint8_t>(r.frame, r.frame + (r.length > 0 ? r.length : 0))});
  }
};

}  // namespace quorvel::sim
