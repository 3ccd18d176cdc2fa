// The Android system log as the bridge writes to it. On Android this is liblog; on the desktop it
// is our own stand-in with the same signature (android_log_shim.cpp), which writes to stderr.
#pragma once

#if defined(QUORVEL_ANDROID_LOG)
#include <android/log.h>
#else
extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
#endif

namespace quorvel::bridge {

// Every line of the library carries this tag.
constexpr const char* kLogTag = "NDKMain";
// Android log priorities (android_LogPriority).
constexpr int kLogDebug = 3;
constexpr int kLogError = 6;

}  // namespace quorvel::bridge
