// The exported internal routines: each takes the engine's lock and forwards to the routine of the
// same name on the default engine.
#include "bridge/link_names.h"

#include "bridge/default_engine.h"
#include "codec/codec.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/send.h"

using quorvel::bridge::DefaultEngine;
using quorvel::bridge::enterEngine;

extern "C" {

// setShort calls this with the engine's lock already held; the recursive mutex lets the same
// thread take it again. A caller that uses the link name directly gets its only lock here.
void exportedFeedSamples(const int16_t* samples, int32_t count) {
  enterEngine([&](DefaultEngine& d) { quorvel::feedSamples(d.engine, samples, count); });
}

void exportedSendMessage(const uint8_t* data, int32_t length, int32_t interval, int32_t count,
                         int32_t closeRequested) {
  // libSend passes arguments already decoded: flags 0x3 with retryInterval 500 and count 4 arrive
  // as interval 500, count 4, closeRequested 1.
  enterEngine([&](DefaultEngine& d) {
    quorvel::sendMessage(d.engine, data, length, interval, count, closeRequested);
  });
}

void exportedTransmitFrame(const uint8_t* payload, int32_t length, int32_t lastFragment,
                           int32_t closeConversation) {
  enterEngine([&](DefaultEngine& d) {
    // Any non-zero int counts as true, not just 1.
    quorvel::transmitFrame(d.engine, payload, length,
                           quorvel::FrameFlags{lastFragment != 0, closeConversation != 0});
  });
}

void exportedOnSoundPlayed() {
  enterEngine([](DefaultEngine& d) { quorvel::onSoundPlayed(d.engine); });
}

void soundPlayedHook() {}

// libReset and the libSet natives that forward here take no lock themselves, so the one taken
// inside these routines is what serialises them with other threads.
void exportedResetConversation() {
  enterEngine([](DefaultEngine& d) { quorvel::resetConversation(d.engine); });
}

void exportedInitEngine(int32_t value) {
  enterEngine([&](DefaultEngine& d) { quorvel::initEngine(d.engine, value); });
}

void exportedSetMode(int32_t flags) {
  enterEngine([&](DefaultEngine& d) { quorvel::setMode(d.engine, flags); });
}

int32_t exportedSetExpectedLength(int32_t min, int32_t max) {
  // 0 is also the result when an exception is caught on the way.
  return enterEngine(
      int32_t{0}, [&](DefaultEngine& d) { return quorvel::setExpectedLength(d.engine, min, max); });
}

void exportedSetAskTimeout(int32_t ms) {
  enterEngine([&](DefaultEngine& d) { quorvel::setAskTimeout(d.engine, ms); });
}

void exportedSetAppId(int32_t id) {
  enterEngine([&](DefaultEngine& d) { quorvel::setAppId(d.engine, id); });
}

// Goes straight to the host, past the engine; until JNI_OnLoad has recorded the virtual machine,
// the data is dropped.
void exportedDeliverData(const uint8_t* data, int32_t length) {
  enterEngine([&](DefaultEngine& d) { d.host.deliverData(data, length); });
}

void exportedReportError(int32_t code, const char* format, ...) {
  // Formatted before the lookup of the Java method, so even when that fails.
  quorvel::FormattedText message;
  QUORVEL_FORMAT_ARGS(message, format);
  enterEngine([&](DefaultEngine& d) { d.host.reportError(code, message.text); });
}

void exportedPlaySound(const quorvel::SoundBuffer* buffer, int32_t playValue) {
  // Must precede the lambda, which dereferences buffer to form a reference.
  if (buffer == nullptr) return;
  // The exported routine is handed no frame: the sound goes up without one.
  enterEngine(
      [&](DefaultEngine& d) { d.host.playSound(*buffer, playValue, quorvel::SoundInfo{}); });
}

const char* exportedReadConfText() {
  static constexpr const char* kNoText = "";
  return enterEngine(kNoText, [](DefaultEngine& d) {
    // The member keeps the characters alive after the lock is released; a local string would leave
    // the returned pointer dangling. A failed up-call stores an empty string, so the result is
    // never null.
    d.confText = d.host.readConfText();
    return d.confText.c_str();
  });
}

void exportedDebugLog(int32_t level, const char* format, ...) {
  quorvel::FormattedText line;
  QUORVEL_FORMAT_ARGS(line, format);
  enterEngine([&](DefaultEngine& d) { d.host.debugLog(level, line.text); });
}

void detectHook() {}

// Takes no lock, since the codec is handed no engine state. Null compacts like the empty text.
uint8_t* exportedCompressText(const char* text, int32_t* outLength) {
  return quorvel::compressText(text != nullptr ? text : "", outLength);
}

char* exportedUncompressText(const uint8_t* data, int32_t* length) {
  return quorvel::uncompressText(data, length);
}

}  // extern "C"
