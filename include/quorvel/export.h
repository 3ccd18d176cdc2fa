// QUORVEL_API marks the functions and classes of the public interface. The project builds with
// hidden visibility by default; the JNI library still exports only its own names, because it
// links the static core with --exclude-libs,ALL.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif
