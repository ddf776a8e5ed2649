// The below-4 GB die mask, a build-time setting; this file is built once per
// mask. The bit number counts dies with the real number of dies per socket,
// and with four or more allowed dies the remainder goes to the last allowed
// die in slot order, which need not be the last die.
#include <gtest/gtest.h>

#include <vector>

#include "emu/platform.h"
#include "fabric/fabric_config.h"
#include "heap/heap.h"
#include "tests/fabric/fabric_test_util.h"

namespace {

using namespace fabric_test;

static_assert(PcdQelAllocateMmioBelow4GOnSocketN == 0x5 || PcdQelAllocateMmioBelow4GOnSocketN == 0x6A);

// Bits 0 and 2: socket 0 die 0 and, counted with the real dies per socket,
// die 2 (one socket of four) or socket 1 die 0 (two sockets of two).
const Layout kMask05[] = {
    // Bit 2 is die 2; dies 1 and 3 are left out below 4 GB, and the second
    // region of socket 0 die 0 goes to die 1's free slot.
    {.name = "FourDiesTwoAllowed",
     .topology = 0xF,
     .limitSlots = 0,
     .lowTop = 0x80000000,
     .highTop = 0x480000000,
     .below = {kFixed, {2, 0x80000000, 0x38000000}, {1, 0xB8000000, 0x38000000}},
     .above = {{0, kTb, 0x3FBF40000000},
               {1, 0x40BF40000000, 0x3FBF40000000},
               {2, 0x807E80000000, 0x3FBF40000000},
               {3, 0xC03DC0000000, 0x3FBF40000000},
               {4, 0x480000000, 0xF880000000}},
     .enabled = {0, 2},
     .belowSecondary = 0x01,
     .aboveSecondary = 0x10},
    // With two dies per socket bit 2 is socket 1 die 0 (slot 4), not slot 2.
    {.name = "TwoByTwoBitCountsRealDies",
     .topology = 0x23,
     .limitSlots = 0,
     .lowTop = 0x80000000,
     .highTop = 0x480000000,
     .below = {kFixed, {4, 0x80000000, 0x38000000}, {1, 0xB8000000, 0x38000000}},
     .above = {{0, kTb, 0x3FBF40000000},
               {1, 0x40BF40000000, 0x3FBF40000000},
               {4, 0x807E80000000, 0x3FBF40000000},
               {5, 0xC03DC0000000, 0x3FBF40000000},
               {2, 0x480000000, 0xF880000000}},
     .enabled = {0, 4},
     .belowSecondary = 0x01,
     .aboveSecondary = 0x02},
};

// Bits 1, 3, 5 and 6: four or more allowed dies whose last is not the last
// die; socket 0 die 0 is allowed though its bit is clear.
const Layout kMask6A[] = {
    // Two sockets of four: slots 1, 3, 5 and 6 are allowed, 2, 4 and 7 not;
    // count 5. span 0x71000000: share (span / 4) rounded down 0x1C000000,
    // and slot 6, not slot 7, takes span - 3 x share = 0x1D000000.
    {.name = "TwoByFourFiveAllowed",
     .topology = 0x2F,
     .limitSlots = 0,
     .lowTop = 0x7F000000,
     .highTop = 0x480000000,
     .below = {kFixed,
               {1, 0x7F000000, 0x1C000000},
               {3, 0x9B000000, 0x1C000000},
               {5, 0xB7000000, 0x1C000000},
               {6, 0xD3000000, 0x1D000000}},
     .above = {{0, kTb, 0x1FDFA0000000},
               {1, 0x20DFA0000000, 0x1FDFA0000000},
               {2, 0x40BF40000000, 0x1FDFA0000000},
               {3, 0x609EE0000000, 0x1FDFA0000000},
               {4, 0x807E80000000, 0x1FDFA0000000},
               {5, 0xA05E20000000, 0x1FDFA0000000},
               {6, 0xC03DC0000000, 0x1FDFA0000000},
               {7, 0xE01D60000000, 0x1FDFA0000000}},
     .enabled = {0, 1, 3, 5, 6},
     .belowSecondary = -1,
     .aboveSecondary = -1},
    // One socket of four: only bits 1 and 3 count (count 3), so the top
    // share becomes socket 0 die 0's second region in slot 2, the first
    // slot left out.
    {.name = "OneByFourThreeAllowed",
     .topology = 0xF,
     .limitSlots = 0,
     .lowTop = 0x80000000,
     .highTop = 0x880000000,
     .below = {kFixed, {1, 0x80000000, 0x25000000}, {3, 0xA5000000, 0x25000000}, {2, 0xCA000000, 0x26000000}},
     .above = {{0, kTb, 0x3FBF40000000},
               {1, 0x40BF40000000, 0x3FBF40000000},
               {2, 0x807E80000000, 0x3FBF40000000},
               {3, 0xC03DC0000000, 0x3FBF40000000},
               {4, 0x880000000, 0xF480000000}},
     .enabled = {0, 1, 3},
     .belowSecondary = 0x02,
     .aboveSecondary = 0x10},
};

std::vector<Layout> LayoutsOfThisBuild() {
  if (PcdQelAllocateMmioBelow4GOnSocketN == 0x5) return {std::begin(kMask05), std::end(kMask05)};
  return {std::begin(kMask6A), std::end(kMask6A)};
}

class FabricMaskedLayout : public ::testing::TestWithParam<Layout> {
 protected:
  emu::Platform platform;
};

TEST_P(FabricMaskedLayout, MatchesTheExpectedTable) { fabric_test::ExpectLayout(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Masked, FabricMaskedLayout, ::testing::ValuesIn(LayoutsOfThisBuild()),
                         [](const auto& info) { return std::string(info.param.name); });

// A die left out by the mask gets no below-4 GB space, but keeps its share
// above 4 GB: die 1 of one socket of four, left out by mask 0x5 only.
TEST(FabricMaskedAlloc, DisabledDieAbortsBelowButNotAbove) {
  emu::Platform platform;
  EmuFabricSetTopology(1, 4);
  ASSERT_EQ(HeapListConstructor(), kSuccess);

  uint64_t base = 0x1234;
  uint64_t length = 0x100000;
  FabricMmioAttribute attribute = 0x00;
  const auto die1 = ByDie(0, 1);
  if (PcdQelAllocateMmioBelow4GOnSocketN == 0x5) {
    EXPECT_EQ(FabricAddMmioMap(&base, &length, die1, &attribute), kAborted);
    EXPECT_EQ(base, 0x1234u);
    EXPECT_EQ(attribute, 0x00);
  } else {
    EXPECT_EQ(FabricAddMmioMap(&base, &length, die1, &attribute), kSuccess);
    EXPECT_EQ(base, 0xA4F00000u);
  }

  attribute = 0x40;
  EXPECT_EQ(FabricAddMmioMap(&base, &length, die1, &attribute), kSuccess);
  EXPECT_EQ(base, 0x807E7FF00000u);
}

}  // namespace
