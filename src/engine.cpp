// Engine-wide helpers: the formatted up-calls and the default clocks of a host.
#include "engine.h"

#include <sys/time.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <new>

#include "dsp.h"

namespace quorvel {

void formatText(FormattedText& out, const char* format, va_list args) {
  if (format == nullptr) {
    out.text[0] = '\0';
    return;
  }
  vsnprintf(out.text, sizeof out.text, format, args);
}

void reportErrorf(Engine& e, int32_t code, const char* format, ...) {
  FormattedText message;
  va_list args;
  va_start(args, format);
  formatText(message, format, args);
  va_end(args);
  e.host->reportError(code, message.text);
}

void debugLogf(Engine& e, int32_t level, const char* format, ...) {
  FormattedText line;
  va_list args;
  va_start(args, format);
  formatText(line, format, args);
  va_end(args);
  e.host->debugLog(level, line.text);
}

std::unique_ptr<int16_t[]> allocateSound(Engine& e, uint64_t count, const char* modeName) {
  if (count > kMaxSoundSamples) {
    debugLogf(e, 1, "%s sound of %llu samples not played: too long", modeName,
              static_cast<unsigned long long>(count));
    return nullptr;
  }
  std::unique_ptr<int16_t[]> sound(new (std::nothrow) int16_t[count]());
  if (!sound) {
    debugLogf(e, 1, "%s sound of %llu samples not played: no memory", modeName,
              static_cast<unsigned long long>(count));
  }
  return sound;
}

void Host::debugLog(int32_t, const char*) {}

void Host::systemLog(int32_t, const char*) {}

uint32_t Host::timeOfDayMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec / 1000);
}

int64_t Host::calendarSeconds() {
  return static_cast<int64_t>(time(nullptr));
}

void Host::traceVerdict(int32_t, const RxResult&) {}

int32_t truncWrap16Wide(double x) {
  double t = std::trunc(x);
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) {
    if (std::isnan(t)) return 0;
    t = std::fmod(t, 65536.0);
  }
  return wrap16(static_cast<int64_t>(t));
}

}  // namespace quorvel
