// Text compaction codec. Packing turns each run of nine or more hex digits into an escape
// 0x1B 0x09 n followed by n bytes of two digits each (high nibble first); stuffing then writes
// 0x00 as 0x00 0xFF and 0xFF as 0xFF 0x00. Restoring undoes the stuffing and expands the escapes,
// hex letters coming back in upper case.
//
// Every working buffer is sized from the input, so texts and compact forms of any length are
// handled, and each step is linear in the input.
#include "codec/codec.h"

#include <cstdlib>
#include <cstring>

namespace quorvel {
namespace {

constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kPackedMark = 0x09;  // second escape byte; the count byte follows it
constexpr int32_t kEscapeHeader = 3;   // 0x1B, 0x09, count
// A packed run takes n + 3 bytes for 2n digits; from nine digits on (n >= 4) it saves a byte.
constexpr int32_t kMinRunDigits = 9;
// The count byte holds at most 255; a longer run is split into escapes of this many bytes, each
// followed by one plain digit (the byte after an escape is always copied literally, so two
// escapes can never touch).
constexpr int32_t kMaxPackedBytes = 255;
constexpr int32_t kMaxScannedRun = 2 * kMaxPackedBytes + 1;
// Longest text, and longest compact form, taken: the result of either direction is less than
// twice its input, so its length still fits a signed 32-bit count.
constexpr size_t kMaxInputLength = 0x3FFFFFFF;

bool isHexDigit(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f');
}

// Value 0..15 of a hex digit.
uint8_t hexValue(uint8_t b) {
  if (b <= '9') return static_cast<uint8_t>(b - '0');
  return static_cast<uint8_t>((b | 0x20) - 'a' + 10);
}

// Two digits in one byte, the first as high nibble: '3', 'F' -> 0x3F.
uint8_t packDigitPair(uint8_t high, uint8_t low) {
  return static_cast<uint8_t>(hexValue(high) << 4 | hexValue(low));
}

// The bytes that the stuffed layer doubles; each is followed by its complement (b ^ 0xFF).
bool needsStuffing(uint8_t b) {
  return b == 0x00 || b == 0xFF;
}

// The text while it is being packed: out[0, outLen) is final, text[textPos, textLen) is still
// plain. A scan sees the two as one sequence whose positions count from out[0].
struct PackCursor {
  const uint8_t* text;
  int32_t textLen;
  int32_t textPos;
  uint8_t* out;
  int32_t outLen;
  int32_t scanFrom;  // where the next scan starts with a fresh state: the last escape written

  int32_t size() const { return outLen + textLen - textPos; }
  uint8_t at(int32_t pos) const { return pos < outLen ? out[pos] : text[pos - outLen + textPos]; }
};

struct Run {
  int32_t start = -1;  // sequence position of the first digit; -1 when no run is open
  int32_t digits = 0;
};

// Finds the leftmost run of nine or more plain hex digits at or after c.scanFrom.
//
// The skip counter passes over escapes: a 0x1B not followed by 0x1B passes over the value of the
// byte two positions on plus 2 (the 0x09, the count byte and the packed bytes). It applies even
// to a 0x1B among packed bytes, where it may pass over more or less than the escape; which later
// runs are packed depends on it, and with it the compact form, so it stays exactly so. Where it
// passes over less, what remains of the escape is still never taken for a run: escapeEnd follows
// the escapes exactly as expansion parses them (header, packed bytes and the byte after them),
// and bytes before it are passed over too. A byte passed over ends the open run, so a run is
// always contiguous digits.
Run findRun(const PackCursor& c) {
  const int32_t size = c.size();
  int32_t skip = 0;
  int32_t escapeEnd = 0;
  Run run;
  for (int32_t pos = c.scanFrom; pos < size; ++pos) {
    const uint8_t b = c.at(pos);
    if (pos >= escapeEnd && b == kEscape && pos + 2 < size && c.at(pos + 1) == kPackedMark) {
      escapeEnd = pos + kEscapeHeader + c.at(pos + 2) + 1;
    }
    bool passedOver = true;
    if (b == kEscape && (pos + 1 >= size || c.at(pos + 1) != kEscape)) {
      skip = pos + 2 < size ? c.at(pos + 2) + 2 : size;  // near the end: the rest
    } else if (skip > 0) {
      --skip;
    } else {
      passedOver = pos < escapeEnd || pos < c.outLen || !isHexDigit(b);
    }
    if (passedOver) {
      if (run.digits >= kMinRunDigits) break;
      run = Run();
    } else if (run.start < 0) {
      run.start = pos;
      run.digits = 1;
    } else if (++run.digits == kMaxScannedRun) {
      break;  // enough for one full escape and its following digit
    }
  }
  if (run.digits < kMinRunDigits) return Run();
  return run;
}

// Packs one run: finds it, moves the plain bytes before it to out, writes its escape there and
// leaves the digits not packed (an odd last digit, or what is left of a split run) in the text.
// Returns the bytes saved, 0 when no run is left.
int32_t packOneRun(PackCursor& c) {
  const Run run = findRun(c);
  if (run.start < 0) return 0;
  const int32_t n = (run.digits / 2 < kMaxPackedBytes) ? run.digits / 2 : kMaxPackedBytes;
  const int32_t runTextPos = run.start - c.outLen + c.textPos;
  const int32_t plainBefore = runTextPos - c.textPos;
  std::memcpy(c.out + c.outLen, c.text + c.textPos, static_cast<size_t>(plainBefore));
  uint8_t* esc = c.out + run.start;
  esc[0] = kEscape;
  esc[1] = kPackedMark;
  esc[2] = static_cast<uint8_t>(n);
  const uint8_t* digits = c.text + runTextPos;
  for (int32_t k = 0; k < n; ++k) {
    esc[kEscapeHeader + k] = packDigitPair(digits[2 * k], digits[2 * k + 1]);
  }
  c.outLen = run.start + kEscapeHeader + n;
  c.textPos = runTextPos + 2 * n;
  c.scanFrom = run.start;
  return n - kEscapeHeader;
}

// Stuffs buf[0, len) in place; buf must hold 2 * len bytes. Returns the stuffed length.
int32_t stuffInPlace(uint8_t* buf, int32_t len) {
  int32_t stuffedLen = len;
  for (int32_t i = 0; i < len; ++i) stuffedLen += needsStuffing(buf[i]) ? 1 : 0;
  int32_t w = stuffedLen;
  for (int32_t r = len - 1; r >= 0; --r) {
    const uint8_t b = buf[r];
    if (needsStuffing(b)) buf[--w] = static_cast<uint8_t>(b ^ 0xFF);
    buf[--w] = b;
  }
  return stuffedLen;
}

// Unstuffs buf[0, len) in place. The byte after each 0x00 or 0xFF is dropped whatever it is; a
// 0x00 or 0xFF with nothing after it is dropped as well. Returns the new length.
int32_t unstuffInPlace(uint8_t* buf, int32_t len) {
  int32_t w = 0;
  for (int32_t r = 0; r < len; ++r) {
    const uint8_t b = buf[r];
    if (needsStuffing(b)) {
      if (r + 1 >= len) break;
      ++r;
    }
    buf[w++] = b;
  }
  return w;
}

// Expands the escapes of in[0, len) into out, which must hold 2 * len bytes (an escape of n + 3
// bytes gives 2n characters). An escape cut short by the end of the input gives the digits of the
// packed bytes that are there. Returns the output length.
int32_t expandEscapes(const uint8_t* in, int32_t len, char* out) {
  static const char kUpperHex[] = "0123456789ABCDEF";
  int32_t w = 0;
  int32_t r = 0;
  while (r < len) {
    if (in[r] == kEscape && r + 2 < len && in[r + 1] == kPackedMark) {
      const int32_t announced = in[r + 2];
      r += kEscapeHeader;
      const int32_t present = (announced < len - r) ? announced : len - r;
      for (int32_t k = 0; k < present; ++k, ++r) {
        out[w++] = kUpperHex[in[r] >> 4];
        out[w++] = kUpperHex[in[r] & 0x0F];
      }
      if (r < len) out[w++] = static_cast<char>(in[r++]);  // the byte after is never interpreted
    } else {
      out[w++] = static_cast<char>(in[r++]);
    }
  }
  return w;
}

}  // namespace

uint8_t* compressText(const char* text, int32_t* outLength) {
  if (outLength) *outLength = 0;
  if (!text) text = "";
  const size_t textLen = std::strlen(text);
  if (textLen > kMaxInputLength) return nullptr;
  const int32_t len = static_cast<int32_t>(textLen);
  // Packing never lengthens the text and stuffing at most doubles it.
  uint8_t* out = static_cast<uint8_t*>(std::malloc(len > 0 ? 2 * static_cast<size_t>(len) : 1));
  if (!out) return nullptr;
  PackCursor c{reinterpret_cast<const uint8_t*>(text), len, 0, out, 0, 0};
  while (packOneRun(c) > 0) {
  }
  std::memcpy(out + c.outLen, c.text + c.textPos, static_cast<size_t>(len - c.textPos));
  const int32_t compactLen = stuffInPlace(out, c.size());
  if (outLength) *outLength = compactLen;
  return out;
}

char* uncompressText(const uint8_t* data, int32_t* length) {
  const int32_t len = (data && length && *length > 0) ? *length : 0;
  if (length) *length = 0;
  if (static_cast<size_t>(len) > kMaxInputLength) return nullptr;
  uint8_t* work = static_cast<uint8_t*>(std::malloc(len > 0 ? static_cast<size_t>(len) : 1));
  if (!work) return nullptr;
  if (len > 0) std::memcpy(work, data, static_cast<size_t>(len));
  const int32_t unstuffedLen = unstuffInPlace(work, len);
  char* text = static_cast<char*>(std::malloc(2 * static_cast<size_t>(unstuffedLen) + 1));
  if (!text) {
    std::free(work);
    return nullptr;
  }
  const int32_t textLen = expandEscapes(work, unstuffedLen, text);
  std::free(work);
  text[textLen] = '\0';
  if (length) *length = textLen;
  return text;
}

}  // namespace quorvel
