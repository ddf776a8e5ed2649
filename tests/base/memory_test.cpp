// Clearing, copying and filling memory: exact extents, every overlap, and the
// values returned.
#include "base/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A buffer with a known pattern; the tests act on a window inside it and
// check every byte of the whole buffer, so a store outside the window shows.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(0x40 + i * 7);
  return b;
}

TEST(MemPrimitives, ZeroLengthTouchesNothingAndReturnsTheFirstArgument) {
  std::vector<uint8_t> b = Pattern(32), before = b;
  EXPECT_EQ(MemZero(b.data() + 3, 0), b.data() + 3);
  EXPECT_EQ(MemFill(b.data() + 3, 0, 0), b.data() + 3);
  EXPECT_EQ(MemCopy(b.data() + 3, b.data() + 9, 0), b.data() + 3);
  EXPECT_EQ(MemCopy(b.data() + 9, b.data() + 3, 0), b.data() + 9);
  EXPECT_EQ(b, before);
}

TEST(MemZero, ClearsExactlyLengthBytesAtAnyAlignment) {
  for (size_t length : {1, 7, 8, 9, 13, 16, 31, 64, 4096 + 5}) {
    for (size_t offset = 0; offset < 8; offset++) {
      SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset);
      std::vector<uint8_t> b = Pattern(length + 32), expected = b;
      std::memset(expected.data() + 8 + offset, 0, length);
      EXPECT_EQ(MemZero(b.data() + 8 + offset, length), b.data() + 8 + offset);
      EXPECT_EQ(b, expected);
    }
  }
}

TEST(MemFill, StoresTheLowByteOverExactlyLengthBytes) {
  struct Case {
    uint64_t value;
    uint8_t stored;
  } cases[] = {{0x1FF, 0xFF}, {0xA5, 0xA5}, {0xFFFFFFFFFFFFFF00ULL, 0x00}, {0x1234567890ABCD5AULL, 0x5A}};
  for (const Case& c : cases) {
    for (size_t length : {1, 5, 8, 17, 1000}) {
      SCOPED_TRACE(testing::Message() << "value " << c.value << " length " << length);
      std::vector<uint8_t> b = Pattern(length + 16), expected = b;
      std::memset(expected.data() + 5, c.stored, length);
      EXPECT_EQ(MemFill(b.data() + 5, length, c.value), b.data() + 5);
      EXPECT_EQ(b, expected);
    }
  }
}

// Every relative placement of destination and source inside one buffer,
// from disjoint below through every overlap to disjoint above, for lengths
// around the 8-byte word: the result must be that of a copy through an
// intermediate buffer, and nothing outside the destination may change.
TEST(MemCopy, MatchesACopyThroughATemporaryForEveryOverlap) {
  constexpr size_t kBase = 48;
  for (size_t length : {1, 2, 7, 8, 9, 15, 16, 17, 24, 33}) {
    for (int delta = -40; delta <= 40; delta++) {
      SCOPED_TRACE(testing::Message() << "length " << length << " delta " << delta);
      std::vector<uint8_t> b = Pattern(kBase * 2 + 48);
      uint8_t* src = b.data() + kBase;
      uint8_t* dst = src + delta;
      std::vector<uint8_t> expected = b;
      std::vector<uint8_t> temp(src, src + length);
      std::memcpy(expected.data() + kBase + delta, temp.data(), length);
      EXPECT_EQ(MemCopy(dst, src, length), dst);
      EXPECT_EQ(b, expected);
    }
  }
}

TEST(MemCopy, ShiftsSixteenBytesByOneEitherWay) {
  const std::vector<uint8_t> start = Pattern(18);
  std::vector<uint8_t> up = start;
  MemCopy(up.data() + 2, up.data() + 1, 16);
  std::vector<uint8_t> down = start;
  MemCopy(down.data(), down.data() + 1, 16);
  for (size_t i = 0; i < 16; i++) {
    EXPECT_EQ(up[i + 2], start[i + 1]) << i;
    EXPECT_EQ(down[i], start[i + 1]) << i;
  }
  EXPECT_EQ(up[1], start[1]);
  EXPECT_EQ(down[16], start[16]);
  EXPECT_EQ(down[17], start[17]);
}

TEST(MemCopy, LargeDisjointAndOverlappingCopies) {
  // Misaligned pointers and a length that is not a multiple of 8.
  constexpr size_t kLength = 64 * 1024 + 3;
  std::vector<uint8_t> src = Pattern(kLength + 16), dst(kLength + 16, 0xEE);
  EXPECT_EQ(MemCopy(dst.data() + 5, src.data() + 3, kLength), dst.data() + 5);
  EXPECT_EQ(std::memcmp(dst.data() + 5, src.data() + 3, kLength), 0);
  EXPECT_EQ(dst[4], 0xEE);
  EXPECT_EQ(dst[5 + kLength], 0xEE);

  std::vector<uint8_t> b = Pattern(kLength + 64), expected = b;
  std::memmove(expected.data() + 11, expected.data(), kLength);
  MemCopy(b.data() + 11, b.data(), kLength);
  EXPECT_EQ(b, expected);
}

}  // namespace
