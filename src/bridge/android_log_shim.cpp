// Desktop stand-in for liblog's __android_log_print: one line "<priority letter>/<tag>: <text>" on
// stderr per call, debug lines included, so that a desktop process (or a test that captures
// stderr) sees exactly what logcat would show. Hidden like everything else in the library.
#if !defined(QUORVEL_ANDROID_LOG)

#include <cstdarg>
#include <cstdio>

#include "bridge/android_log.h"

namespace {

// liblog formats into a 1024-byte buffer and cuts longer texts; so does the stand-in.
constexpr size_t kLogLineSize = 1024;

// The letters logcat prints for the priorities 2 (verbose) to 7 (fatal).
char priorityLetter(int priority) {
  static constexpr char kLetters[] = "VDIWEF";
  return (priority >= 2 && priority <= 7) ? kLetters[priority - 2] : '?';
}

}  // namespace

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
  char text[kLogLineSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One fprintf per line, so that lines of different threads do not interleave.
  return fprintf(stderr, "%c/%s: %s\n", priorityLetter(priority), tag != nullptr ? tag : "", text);
}

#endif
