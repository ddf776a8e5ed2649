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

// The plain models: a copy through an intermediate buffer and a byte loop.
void ModelCopy(uint8_t* destination, const uint8_t* source, size_t length) {
  std::vector<uint8_t> temp(source, source + length);
  for (size_t i = 0; i < length; i++) destination[i] = temp[i];
}

void ModelFill(uint8_t* buffer, size_t length, uint8_t value) {
  for (size_t i = 0; i < length; i++) buffer[i] = value;
}

// Lengths around every step the primitives take (8-byte words, 16-byte
// blocks, steps of four blocks, their remainders) and a few long ones.
constexpr size_t kTableMaxLength = 4096 + 13;

std::vector<size_t> TableLengths() {
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 72; length++) lengths.push_back(length);
  for (size_t length : {127, 128, 129, 255, 256, 257, 1000}) lengths.push_back(length);
  lengths.push_back(kTableMaxLength);
  return lengths;
}

// Every relative placement of destination and source inside one 64-byte
// aligned buffer, from disjoint below through every overlap to disjoint
// above, at every source alignment modulo 16: the result must be the plain
// model's, and nothing outside the destination may change. Long copies take
// the overlaps near both ends and around the middle.
TEST(MemCopy, EveryOverlapSizeAndAlignmentMatchesThePlainModel) {
  constexpr size_t kMargin = 32;
  alignas(64) static uint8_t actual[3 * kTableMaxLength + 2 * 17 + 16 + 2 * kMargin];
  for (size_t length : TableLengths()) {
    std::vector<int64_t> deltas;
    const int64_t reach = static_cast<int64_t>(length) + 17;
    for (int64_t delta = -reach; delta <= reach; delta++) {
      const int64_t distance = delta < 0 ? -delta : delta;
      if (length <= 72 || distance <= 40 || distance >= reach - 41) deltas.push_back(delta);
    }
    // The source in the middle, the destination reach bytes either side.
    const size_t size = 3 * length + 2 * 17 + 16 + 2 * kMargin;
    std::vector<uint8_t> expected(size);
    for (size_t alignment = 0; alignment < 16; alignment++) {
      for (int64_t delta : deltas) {
        SCOPED_TRACE(testing::Message()
                     << "length " << length << " source alignment " << alignment << " delta " << delta);
        const size_t sourceAt = kMargin + length + 17 + alignment;
        const size_t destinationAt = static_cast<size_t>(static_cast<int64_t>(sourceAt) + delta);
        for (size_t i = 0; i < size; i++)
          actual[i] = expected[i] = static_cast<uint8_t>(0x40 + i * 7 + (i >> 8));
        ModelCopy(expected.data() + destinationAt, expected.data() + sourceAt, length);
        ASSERT_EQ(MemCopy(actual + destinationAt, actual + sourceAt, length), actual + destinationAt);
        ASSERT_EQ(std::memcmp(actual, expected.data(), size), 0);
      }
    }
  }
}

// MemZero and MemFill at every length of the table and every alignment
// modulo 16 against the plain byte loop; only the low byte of the value is
// stored.
TEST(MemFill, EverySizeAndAlignmentMatchesThePlainModel) {
  struct Case {
    uint64_t value;
    uint8_t stored;
  } cases[] = {{0x00, 0x00}, {0x5A, 0x5A}, {0x1FF, 0xFF}, {0xFFFFFFFFFFFFFF00ULL, 0x00}, {0x80, 0x80}};
  alignas(64) static uint8_t actual[kTableMaxLength + 48];
  for (size_t length : TableLengths()) {
    for (size_t alignment = 0; alignment < 16; alignment++) {
      const size_t size = length + 48;
      std::vector<uint8_t> expected(size);
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "length " << length << " alignment " << alignment << " value " << c.value);
        for (size_t i = 0; i < size; i++) actual[i] = expected[i] = static_cast<uint8_t>(0x41 + i * 5);
        ModelFill(expected.data() + 16 + alignment, length, c.stored);
        ASSERT_EQ(MemFill(actual + 16 + alignment, length, c.value), actual + 16 + alignment);
        ASSERT_EQ(std::memcmp(actual, expected.data(), size), 0);
        if (c.value != 0) continue;
        for (size_t i = 0; i < size; i++) actual[i] = expected[i] = static_cast<uint8_t>(0x41 + i * 5);
        ModelFill(expected.data() + 16 + alignment, length, 0);
        ASSERT_EQ(MemZero(actual + 16 + alignment, length), actual + 16 + alignment);
        ASSERT_EQ(std::memcmp(actual, expected.data(), size), 0);
      }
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
