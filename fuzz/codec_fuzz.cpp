// Fuzz target for the text compaction codec: any bytes as compact form, and the same bytes (up to
// the first zero) as a text that must come back, hex letters of packed runs upper-cased, unless
// it contains the escape byte 0x1B.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/codec.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::string restoreChecked(const uint8_t* data, int32_t size) {
  int32_t length = size;
  char* text = quorvel::uncompressText(data, &length);
  require(text != nullptr);
  require(length >= 0 && length <= 2 * size && text[length] == '\0');
  std::string result(text, static_cast<size_t>(length));
  std::free(text);
  return result;
}

std::string compactChecked(const std::string& text) {
  int32_t length = -1;
  uint8_t* compact = quorvel::compressText(text.c_str(), &length);
  require(compact != nullptr);
  require(length >= 0 && static_cast<size_t>(length) <= 2 * text.size());
  std::string result(reinterpret_cast<const char*>(compact), static_cast<size_t>(length));
  std::free(compact);
  return result;
}

bool equalUpToUpperCasedHexLetters(const std::string& text, const std::string& restored) {
  if (restored.size() != text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool upperCased = text[i] >= 'a' && text[i] <= 'f' && restored[i] == text[i] - 32;
    if (restored[i] != text[i] && !upperCased) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const int32_t n = static_cast<int32_t>(size);
  restoreChecked(data, n);

  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  const std::string compact = compactChecked(text);
  const std::string restored = restoreChecked(reinterpret_cast<const uint8_t*>(compact.data()),
                                              static_cast<int32_t>(compact.size()));
  if (text.find('\x1b') == std::string::npos) {
    require(equalUpToUpperCasedHexLetters(text, restored));
    require(compactChecked(restored) == compact);  // upper-casing changes no packing decision
  }
  return 0;
}
