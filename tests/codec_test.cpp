// Text compaction codec: the packed and stuffed layers byte for byte, round trips, long runs,
// inputs of any size, and compact forms that no text compacts to.
#include "codec/codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bytes.h"

namespace quorvel {
namespace {

using test::Bytes;
using test::bytesOf;

constexpr uint32_t kSeed = 20240612;

Bytes compact(const std::string& text) {
  int32_t n = -1;
  uint8_t* out = compressText(text.c_str(), &n);
  EXPECT_NE(out, nullptr);
  EXPECT_GE(n, 0);
  Bytes result(out, out + (out ? n : 0));
  std::free(out);
  return result;
}

std::string restore(const Bytes& data) {
  int32_t n = static_cast<int32_t>(data.size());
  char* text = uncompressText(data.data(), &n);
  EXPECT_NE(text, nullptr);
  if (!text) return {};
  EXPECT_EQ(text[n], '\0');
  std::string result(text, static_cast<size_t>(n));
  std::free(text);
  return result;
}

// "1B 09 05" -> {0x1B, 0x09, 0x05}
Bytes hex(const std::string& spaced) {
  Bytes out;
  for (size_t i = 0; i < spaced.size(); i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoul(spaced.substr(i, 2), nullptr, 16)));
  }
  return out;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The restored text may differ from the original only by lower-case hex letters that were part of
// a run of nine or more digits and came back in upper case.
::testing::AssertionResult restoresUpToPackedCase(const std::string& text,
                                                  const std::string& restored) {
  if (restored.size() != text.size()) {
    return ::testing::AssertionFailure()
           << "length " << restored.size() << " instead of " << text.size();
  }
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isHexDigit(text[i])) runStart = i + 1;
    if (restored[i] == text[i]) continue;
    size_t runEnd = i;
    while (runEnd < text.size() && isHexDigit(text[runEnd])) ++runEnd;
    const bool packable = runEnd - runStart >= 9;
    if (!(packable && text[i] >= 'a' && text[i] <= 'f' && restored[i] == text[i] - 'a' + 'A')) {
      return ::testing::AssertionFailure() << "byte " << i << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

struct Example {
  std::string text;
  std::string compactHex;
  std::string restored;
};

TEST(Codec, WorkedExamplesByteForByteBothWays) {
  const Example examples[] = {
      {"0123456789", "1B 09 05 01 23 45 67 89", "0123456789"},
      {"123456789", "1B 09 04 12 34 56 78 39", "123456789"},
      {"12345678", "31 32 33 34 35 36 37 38", "12345678"},
      {"id 1a2b3c4d5e6f7a8b end", "69 64 20 1B 09 08 1A 2B 3C 4D 5E 6F 7A 8B 20 65 6E 64",
       "id 1A2B3C4D5E6F7A8B end"},
      {"x 123456789abc y 00112233445566778899 z",
       "78 20 1B 09 06 12 34 56 78 9A BC 20 79 20 1B 09 0A 00 FF 11 22 33 44 55 66 77 88 99 20 7A",
       "x 123456789ABC y 00112233445566778899 z"},
      {"ab 0123456789 cd 00ff00ff00 e",
       "61 62 20 1B 09 05 01 23 45 67 89 20 63 64 20 1B 09 05 00 FF FF 00 00 FF FF 00 00 FF 20 65",
       "ab 0123456789 cd 00FF00FF00 e"},
      // A packed byte 0x1B passes over the count of the byte two on plus 2, here 0x3D + 2, so
      // the second run stays plain.
      {"1b2c3d4e5f 0123456789", "1B 09 05 1B 2C 3D 4E 5F 20 30 31 32 33 34 35 36 37 38 39",
       "1B2C3D4E5F 0123456789"},
      // Here it passes over only two bytes, and the packed bytes 0x30..0x38 after them look like
      // nine digits; they belong to the escape and are not packed a second time.
      {"1b0000303132333435363738", "1B 09 0C 1B 00 FF 00 FF 30 31 32 33 34 35 36 37 38",
       "1B0000303132333435363738"},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.text);
    EXPECT_EQ(compact(e.text), hex(e.compactHex));
    EXPECT_EQ(restore(hex(e.compactHex)), e.restored);
  }
}

TEST(Codec, EmptyTextAndEmptyInputBothWays) {
  EXPECT_TRUE(compact("").empty());
  int32_t n = -1;
  uint8_t* out = compressText(nullptr, &n);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(n, 0);
  std::free(out);

  EXPECT_EQ(restore({}), "");
  for (int32_t length : {0, -5}) {
    const uint8_t byte = 0x41;
    char* text = uncompressText(&byte, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(text[0], '\0');
    std::free(text);
  }
}

TEST(Codec, TextWithoutRunsOrStuffedBytesComesBackUnchanged) {
  const std::string text = "deadbeef cafe 12345678 Hello, world! \x01\x7f\x80\xfe 0x1234567 gg";
  EXPECT_EQ(compact(text), bytesOf(text));
  EXPECT_EQ(restore(bytesOf(text)), text);
}

// Texts built from pieces that make runs, packed bytes 0x00/0xFF/0x1B and digit-like packed bytes
// likely, plus plain bytes and a literal 0xFF; never 0x1B or 0x00 themselves.
std::string randomText(test::Random& rng, int32_t maxPieces) {
  static const char* const kPieces[] = {
      "0",  "1",  "5",  "9",          "a", "c", "f", "A",    "E",    "1b",   "00",  "ff",
      "30", "39", "46", "0123456789", " ", "g", "z", "\xff", "\x01", "\x80", "\x1a"};
  const int32_t pieces = static_cast<int32_t>(rng() % static_cast<uint32_t>(maxPieces + 1));
  std::string text;
  for (int32_t i = 0; i < pieces; ++i) text += kPieces[rng() % (sizeof kPieces / sizeof *kPieces)];
  return text;
}

TEST(Codec, RandomTextsRoundTripUpToUpperCasedPackedLetters) {
  SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
  test::Random rng(kSeed);
  for (int32_t i = 0; i < 20000; ++i) {
    const std::string text = randomText(rng, 120);
    const Bytes c = compact(text);
    ASSERT_LE(c.size(), 2 * text.size()) << text;
    const std::string restored = restore(c);
    ASSERT_TRUE(restoresUpToPackedCase(text, restored)) << "text " << i << ": " << text;
    // The upper-cased text packs the same runs into the same bytes.
    ASSERT_EQ(compact(restored), c) << text;
  }
}

std::string digitRun(int32_t digits) {
  static const char kCycle[] = "0123456789abcdef";
  std::string run;
  for (int32_t i = 0; i < digits; ++i) run += kCycle[i % 16];
  return run;
}

TEST(Codec, LongRunsSplitIntoFullEscapesAndRestore) {
  // A full escape packs 510 digits into 255 bytes behind its header 1B 09 FF (the count byte is
  // stuffed as FF 00), and the 511th digit follows it as a plain byte; the rest of the run is
  // packed again from the next digit on. The cycle 0..f packs to 01 23 .. EF, none stuffed.
  struct LongRun {
    int32_t digits;
    size_t compactLength;
  };
  const LongRun runs[] = {{510, 259}, {511, 260},  {512, 261},  {520, 268},
                          {600, 308}, {1000, 508}, {5000, 2544}};
  for (const LongRun& r : runs) {
    SCOPED_TRACE(r.digits);
    const std::string text = digitRun(r.digits);
    const Bytes c = compact(text);
    EXPECT_EQ(c.size(), r.compactLength);
    ASSERT_GE(c.size(), 4u);
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 4), hex("1B 09 FF 00"));
    if (r.digits >= 520) {
      EXPECT_EQ(c[260], 0x1B);  // the second escape, right after the plain digit
    }
    EXPECT_TRUE(restoresUpToPackedCase(text, restore(c)));
  }
}

TEST(Codec, TextsAndCompactFormsBeyondOneKilobyteWork) {
  std::string text;
  while (text.size() < 6000) text += "ff00ff00ff0 \xff\xff 0123456789abcdef0 note ";
  const Bytes c = compact(text);
  EXPECT_GT(c.size(), 2048u);
  const std::string restored = restore(c);
  EXPECT_TRUE(restoresUpToPackedCase(text, restored));

  // Compact forms that expand nearly twofold: each full escape (its count byte stuffed) and one
  // plain byte, 260 bytes, give 511 characters.
  Bytes dense;
  for (int32_t k = 0; k < 12; ++k) {
    dense.insert(dense.end(), {0x1B, 0x09, 0xFF, 0x00});
    dense.insert(dense.end(), 255, 0x11);
    dense.push_back('x');
  }
  const std::string expanded = restore(dense);
  EXPECT_EQ(expanded.size(), 12u * 511);
  EXPECT_EQ(expanded.substr(0, 4), "1111");
  EXPECT_EQ(expanded.substr(510, 1), "x");
}

TEST(Codec, CompactFormsNoTextMakesRestoreWithoutReadingPastTheEnd) {
  const struct {
    Bytes data;
    std::string restored;
  } cases[] = {
      {hex("1B 09 05 12 34"), "1234"},            // escape cut short: what is there
      {hex("1B 09 04 12 34 56 78"), "12345678"},  // escape ending the input: nothing after
      {hex("1B 09 00 FF 41"), "A"},               // empty escape: only the byte after it
      {hex("1B 09 01 AB 1B 09 01 CD"), "AB\x1b\x09\x01\xcd"},  // the byte after is never an escape
      {hex("1B 09"), "\x1b\x09"},                              // no room for the count byte
      {hex("1B"), "\x1b"},
      {hex("1B 41 42"),
       "\x1b"
       "AB"},
      {hex("41 00"), "A"},  // a last 0x00 or 0xFF is dropped
      {hex("41 FF"), "A"},
      {hex("00 41 42"), std::string("\0B", 2)},  // the byte after 0x00 is dropped unseen
      {hex("1B 09 02 00 FF FF 00"), "00FF"},     // packed bytes are unstuffed first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    EXPECT_EQ(restore(c.data), c.restored);
  }
}

TEST(Codec, TextsContainingEscapeBytesStayInBounds) {
  // Such texts need not come back unchanged; both directions must still stay within their
  // buffers (checked by the sanitizers) and give consistent lengths.
  std::vector<std::string> texts = {"\x1b",
                                    "x\x1b",
                                    "\x1b\x09",
                                    "\x1b\x09\xff",
                                    "0123456789\x1b\x09\x05",
                                    "\x1b\x1b\x1b 0123456789",
                                    "\x1b\x09\xff" + digitRun(40),
                                    "12345\x1b\x01\x01"
                                    "6789abcdef"};
  SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
  test::Random rng(kSeed);
  for (int32_t i = 0; i < 3000; ++i) {
    std::string text = randomText(rng, 60);
    for (int32_t k = static_cast<int32_t>(rng() % 4); k > 0 && !text.empty(); --k) {
      text[rng() % text.size()] = '\x1b';
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const Bytes c = compact(text);
    ASSERT_LE(c.size(), 2 * text.size());
    EXPECT_LE(restore(c).size(), 2 * c.size());
  }
}

}  // namespace
}  // namespace quorvel
