// The below-4 GB die mask (bits 0 and 2 in this build): the bit number
// counts dies with the real number of dies per socket.
#include <gtest/gtest.h>

#include "emu/platform.h"
#include "heap/heap.h"
#include "tests/fabric/fabric_test_util.h"

namespace {

using namespace fabric_test;

const Layout kMaskedLayouts[] = {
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

class FabricMaskedLayout : public ::testing::TestWithParam<Layout> {
 protected:
  emu::Platform platform;
};

TEST_P(FabricMaskedLayout, MatchesTheExpectedTable) { fabric_test::ExpectLayout(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Masked, FabricMaskedLayout, ::testing::ValuesIn(kMaskedLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// A die left out by the mask gets no below-4 GB space, but keeps its share
// above 4 GB.
TEST(FabricMaskedAlloc, DisabledDieAbortsBelowButNotAbove) {
  emu::Platform platform;
  EmuFabricSetTopology(1, 4);
  ASSERT_EQ(HeapListConstructor(), kSuccess);

  uint64_t base = 0x1234;
  uint64_t length = 0x100000;
  FabricMmioAttribute attribute = 0x00;
  EXPECT_EQ(FabricAddMmioMap(&base, &length, ByDie(0, 1), &attribute), kAborted);
  EXPECT_EQ(base, 0x1234u);
  EXPECT_EQ(attribute, 0x00);

  attribute = 0x40;
  EXPECT_EQ(FabricAddMmioMap(&base, &length, ByDie(0, 1), &attribute), kSuccess);
  EXPECT_EQ(base, 0x40BF40000000 + 0x3FBF40000000 - 0x100000);
}

}  // namespace
