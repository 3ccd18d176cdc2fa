// A host that passes every up-call on to another host, which can be changed: an engine made with
// it can be handed from one host to another (listen's printer, then the sound card's host).
#pragma once

#include <quorvel/quorvel.h>

#include <string>

namespace quorvel::cli {

class RelayHost : public Host {
 public:
  explicit RelayHost(Host& target) : target_(&target) {}
  void relayTo(Host& target) { target_ = &target; }

  void deliverData(const uint8_t* data, int32_t length) override {
    target_->deliverData(data, length);
  }
  void reportError(int32_t code, const char* text) override { target_->reportError(code, text); }
  void deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info) override {
    target_->deliverMessage(data, length, info);
  }
  void reportConversationError(const ErrorInfo& info, const char* text) override {
    target_->reportConversationError(info, text);
  }
  void playSound(const SoundBuffer& buffer, int32_t playValue, const SoundInfo& info) override {
    target_->playSound(buffer, playValue, info);
  }
  std::string readConfText() override { return target_->readConfText(); }
  void debugLog(int32_t level, const char* text) override { target_->debugLog(level, text); }
  void systemLog(int32_t priority, const char* text) override {
    target_->systemLog(priority, text);
  }
  uint32_t timeOfDayMs() override { return target_->timeOfDayMs(); }
  int64_t calendarSeconds() override { return target_->calendarSeconds(); }
  void traceVerdict(int32_t mode, const RxResult& result) override {
    target_->traceVerdict(mode, result);
  }
  void traceAttempt(int32_t mode, const RxResult& result) override {
    target_->traceAttempt(mode, result);
  }

 private:
  Host* target_;
};

}  // namespace quorvel::cli
