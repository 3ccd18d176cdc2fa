// Java strings from UTF-8 (or modified UTF-8) texts of unknown origin.
#include "bridge/java_text.h"

#include <cstring>
#include <memory>
#include <new>

namespace quorvel::bridge {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

char32_t payloadBits(unsigned char b) {
  return b & 0x3Fu;
}

// Writes c as one unit or as a surrogate pair; returns the number of units.
size_t putCodePoint(jchar* out, char32_t c) {
  if (c < 0x10000) {
    out[0] = static_cast<jchar>(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = static_cast<jchar>(0xD800 + (c >> 10));
  out[1] = static_cast<jchar>(0xDC00 + (c & 0x3FF));
  return 2;
}

}  // namespace

size_t utf16FromUtf8(const char* text, jchar* out) {
  size_t units = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  // Each test of a continuation byte fails at the terminating zero, so no byte past it is read.
  while (*p != 0) {
    const unsigned char b = p[0];
    char32_t c = kReplacement;
    int used = 1;
    if (b < 0x80) {
      c = b;
    } else if (b == 0xC0 && p[1] == 0x80) {
      c = 0;  // modified UTF-8's form of U+0000
      used = 2;
    } else if (b >= 0xC2 && b <= 0xDF && isContinuation(p[1])) {
      c = (char32_t{b & 0x1Fu} << 6) | payloadBits(p[1]);
      used = 2;
    } else if (b >= 0xE0 && b <= 0xEF && isContinuation(p[1]) && isContinuation(p[2])) {
      const char32_t v = (char32_t{b & 0x0Fu} << 12) | (payloadBits(p[1]) << 6) | payloadBits(p[2]);
      if (v >= 0x800) {  // surrogates included: modified UTF-8 writes each half this way
        c = v;
        used = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && isContinuation(p[1]) && isContinuation(p[2]) &&
               isContinuation(p[3])) {
      const char32_t v = (char32_t{b & 0x07u} << 18) | (payloadBits(p[1]) << 12) |
                         (payloadBits(p[2]) << 6) | payloadBits(p[3]);
      if (v >= 0x10000 && v <= 0x10FFFF) {  // the pair's two units come from four bytes
        c = v;
        used = 4;
      }
    }
    units += putCodePoint(out + units, c);
    p += used;
  }
  return units;
}

jstring newJavaString(JNIEnv* env, const char* text) {
  if (text == nullptr) text = "";
  const size_t room = strlen(text);
  const std::unique_ptr<jchar[]> chars(new (std::nothrow) jchar[room + 1]);
  if (chars == nullptr) return nullptr;
  const size_t units = utf16FromUtf8(text, chars.get());
  jstring s = env->NewString(chars.get(), static_cast<jsize>(units));
  if (s == nullptr) env->ExceptionClear();  // OutOfMemoryError: the caller goes on without it
  return s;
}

}  // namespace quorvel::bridge
