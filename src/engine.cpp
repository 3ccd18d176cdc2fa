// Engine-wide helpers: the formatted up-calls and the default clocks of a host.
#include "engine.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <new>

namespace quorvel {

void formatText(FormattedText& out, const char* format, va_list args) {
  // FormattedText leaves its buffer uninitialized, so a null format must still write the
  // terminator: the callers pass the text to the host without a check.
  if (format == nullptr) {
    out.text[0] = '\0';
    return;
  }
  vsnprintf(out.text, sizeof out.text, format, args);
}

void reportErrorf(Engine& e, const ErrorInfo& info, const char* format, ...) {
  FormattedText message;
  QUORVEL_FORMAT_ARGS(message, format);
  e.host->reportConversationError(info, message.text);
}

void debugLogf(Engine& e, int32_t level, const char* format, ...) {
  FormattedText line;
  QUORVEL_FORMAT_ARGS(line, format);
  e.host->debugLog(level, line.text);
}

EnginePtr createEngine(Host& host) {
  // The nothrow form gives a null EnginePtr when memory runs out, so the caller has to test the
  // result.
  return EnginePtr(new (std::nothrow) Engine(host));
}

void EngineDeleter::operator()(Engine* e) const {
  delete e;
}

void Host::deliverData(const uint8_t*, int32_t) {}

void Host::reportError(int32_t, const char*) {}

void Host::deliverMessage(const uint8_t* data, int32_t length, const MessageInfo&) {
  // The info is dropped here, so a host that overrides only deliverData still gets the bytes.
  deliverData(data, length);
}

void Host::reportConversationError(const ErrorInfo& info, const char* text) {
  reportError(info.code, text);
}

void Host::debugLog(int32_t, const char*) {}

void Host::systemLog(int32_t, const char*) {}

uint32_t Host::timeOfDayMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // Unsigned arithmetic wraps modulo 2^32, about every 49.7 days: 4294968 s and 500000 us give
  // 4294968500 - 4294967296 = 1204. Only unsigned differences between two readings are meaningful
  // across a wrap.
  return static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec / 1000);
}

int64_t Host::calendarSeconds() {
  return static_cast<int64_t>(time(nullptr));
}

void Host::traceVerdict(int32_t, const RxResult&) {}
void Host::traceAttempt(int32_t, const RxResult&) {}

void armTimer(Engine& e, TimerRoutine routine, uint64_t delaySamples) {
  // Passing e.timer picks the Timer overload, so this does not call itself; the delay counts from
  // the current sampleClock.
  armTimer(e.timer, routine, e.front.sampleClock, delaySamples);
}

void armTimerMs(Engine& e, TimerRoutine routine, uint32_t ms) {
  armTimer(e, routine, msToSamples(ms));
}

void cancelTimer(Engine& e) {
  cancelTimer(e.timer);
}

}  // namespace quorvel
