// Frames: CRC-16/XMODEM, building and reading frames, the identifier generator.
#include "link/frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bytes.h"
#include "crc.h"
#include "link/rand48.h"

namespace quorvel {
namespace {

using test::bytesOf;

TEST(Crc16, CheckValues) {
  // Empty input gives the starting value, 0, and the null pointer must not be read. The digits
  // "123456789" below are the customary check input, for which CRC-16/XMODEM gives 0x31C3.
  EXPECT_EQ(crc16(nullptr, 0), 0);
  EXPECT_EQ(crc16(bytesOf("abc").data(), 3), 0x9DD6);
  EXPECT_EQ(crc16(bytesOf("123456789").data(), 9), 0x31C3);
}

struct FrameCase {
  const char* payload;
  int32_t frameId, replyToId, last, close;
  std::vector<uint8_t> expected;
};

// The first byte is the total length: 4 header bytes, the payload and 2 CRC bytes, so "abc" gives
// 9. Then come last, close and the top three bits of replyToId and of frameId; the next two bytes
// hold a replyToId nibble above a frameId nibble. For 1443 (0x5A3) answering 498 (0x1F2) with last
// set, that is 0x8D, 0xFA, 0x23.
TEST(Frame, WorkedExamplesByteForByte) {
  const FrameCase cases[] = {
      {"abc", 1443, 498, 1, 0, {0x09, 0x8D, 0xFA, 0x23, 0x61, 0x62, 0x63, 0x13, 0xF9}},
      {"{", 0x123, 0x456, 1, 0, {0x07, 0xA1, 0x52, 0x63, 0x7B, 0x3D, 0x5A}},
      {"ok", 2040, 1, 1, 1, {0x08, 0xC7, 0x0F, 0x18, 0x6F, 0x6B, 0xDB, 0xA1}},
  };
  for (const FrameCase& c : cases) {
    const std::vector<uint8_t> p = bytesOf(c.payload);
    uint8_t out[246];
    const int32_t n = buildFrame(out, p.data(), static_cast<int32_t>(p.size()), c.frameId,
                                 c.replyToId, FrameFlags{c.last != 0, c.close != 0});
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.expected) << c.payload;
    EXPECT_TRUE(frameCrcGood(out, n));
    const FrameHeader h = readFrameHeader(out);
    EXPECT_EQ(h.frameId, c.frameId);
    EXPECT_EQ(h.replyToId, c.replyToId);
    EXPECT_EQ(h.lastFragment, c.last);
    EXPECT_EQ(h.closeConversation, c.close);
  }
}

TEST(Frame, IdentifiersRoundTripForAllElevenBitValues) {
  uint8_t out[246];
  for (int32_t id = 0; id < 2048; ++id) {
    // The 11-bit complement of id, so a bit stored in the wrong identifier shows up; the flags
    // follow id's two low bits and so take all four combinations.
    const int32_t other = 2047 - id;
    buildFrame(out, nullptr, 0, id, other, FrameFlags{(id & 1) != 0, ((id >> 1) & 1) != 0});
    const FrameHeader h = readFrameHeader(out);
    ASSERT_EQ(h.frameId, id);
    ASSERT_EQ(h.replyToId, other);
    ASSERT_EQ(h.lastFragment, id & 1);
    ASSERT_EQ(h.closeConversation, (id >> 1) & 1);
  }
}

TEST(Frame, CrcCheckRejectsAnyFlippedBitAndHandlesTinyLengths) {
  uint8_t out[246];
  const std::vector<uint8_t> p = bytesOf("hello");
  const int32_t n = buildFrame(out, p.data(), 5, 7, 9, kLastFragment);
  // The flips cover the length byte and the CRC itself; each is undone before the next, so one bit
  // at a time is wrong.
  for (int32_t bit = 0; bit < 8 * n; ++bit) {
    out[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(frameCrcGood(out, n)) << bit;
    out[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
  }
  const uint8_t zeros[2] = {0, 0};
  EXPECT_TRUE(frameCrcGood(zeros, 1));  // expected value 0 from a position before the start
  const uint8_t one[1] = {1};
  EXPECT_FALSE(frameCrcGood(one, 1));
}

TEST(Rand48, MatchesTheCLibraryForSeveralSeeds) {
  for (long seed : {0L, 1L, 1700000000L, 0x7FFFFFFFL, -5L}) {
    Rand48 r;
    r.seed(seed);
    srand48(seed);
    // Both generators advance once per pass, so a single skipped or extra step would fail the
    // comparison.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(r.next(), lrand48()) << "seed " << seed;
  }
}

}  // namespace
}  // namespace quorvel
