// Layout of the fabric MMIO region table for the platform topologies, each
// row checked byte for byte against a table built from its numbers.
#include <gtest/gtest.h>

#include "emu/platform.h"
#include "tests/fabric/fabric_test_util.h"

namespace {

using fabric_test::Layout;

using fabric_test::kFixed;
using fabric_test::kTb;

const Layout kLayouts[] = {
    {.name = "OneSocketOneDie",
     .topology = 0x1,
     .limitSlots = 0,
     .lowTop = 0x80000000,
     .highTop = 0x480000000,
     .below = {kFixed, {1, 0x80000000, 0x70000000}},
     .above = {{0, kTb, 0xFEFD00000000}, {1, 0x480000000, 0xF880000000}},
     .enabled = {0},
     .belowSecondary = 0x01,
     .aboveSecondary = 0x01},
    // Four allowed dies: no second region below 4 GB; the last die takes
    // the remainder; the limit bit of one die bounds the space above.
    {.name = "OneSocketFourDies",
     .topology = 0xF,
     .limitSlots = 1u << 2,
     .lowTop = 0x80000000,
     .highTop = 0x880000000,
     .below = {kFixed, {1, 0x80000000, 0x25000000}, {2, 0xA5000000, 0x25000000}, {3, 0xCA000000, 0x26000000}},
     .above = {{0, kTb, 0x1BF40000000},
               {1, 0x2BF40000000, 0x1BF40000000},
               {2, 0x47E80000000, 0x1BF40000000},
               {3, 0x63DC0000000, 0x1BF40000000},
               {4, 0x880000000, 0xF480000000}},
     .enabled = {0, 1, 2, 3},
     .belowSecondary = -1,
     .aboveSecondary = 0x10},
    {.name = "TwoSocketsTwoDies",
     .topology = 0x23,
     .limitSlots = 0,
     .lowTop = 0x80000000,
     .highTop = 0x480000000,
     .below = {kFixed, {1, 0x80000000, 0x25000000}, {4, 0xA5000000, 0x25000000}, {5, 0xCA000000, 0x26000000}},
     .above = {{0, kTb, 0x3FBF40000000},
               {1, 0x40BF40000000, 0x3FBF40000000},
               {4, 0x807E80000000, 0x3FBF40000000},
               {5, 0xC03DC0000000, 0x3FBF40000000},
               {2, 0x480000000, 0xF880000000}},
     .enabled = {0, 1, 4, 5},
     .belowSecondary = -1,
     .aboveSecondary = 0x02},
    // Eight dies: every slot is taken, so no second region above 4 GB.
    {.name = "TwoSocketsFourDies",
     .topology = 0x2F,
     .limitSlots = 0,
     .lowTop = 0xC0000000,
     .highTop = 0x480000000,
     .below = {kFixed,
               {1, 0xC0000000, 0x6000000},
               {2, 0xC6000000, 0x6000000},
               {3, 0xCC000000, 0x6000000},
               {4, 0xD2000000, 0x6000000},
               {5, 0xD8000000, 0x6000000},
               {6, 0xDE000000, 0x6000000},
               {7, 0xE4000000, 0xC000000}},
     .above = {{0, kTb, 0x1FDFA0000000},
               {1, 0x20DFA0000000, 0x1FDFA0000000},
               {2, 0x40BF40000000, 0x1FDFA0000000},
               {3, 0x609EE0000000, 0x1FDFA0000000},
               {4, 0x807E80000000, 0x1FDFA0000000},
               {5, 0xA05E20000000, 0x1FDFA0000000},
               {6, 0xC03DC0000000, 0x1FDFA0000000},
               {7, 0xE01D60000000, 0x1FDFA0000000}},
     .enabled = {0, 1, 2, 3, 4, 5, 6, 7},
     .belowSecondary = -1,
     .aboveSecondary = -1},
    {.name = "OneSocketThreeDies",
     .topology = 0x7,
     .limitSlots = 0,
     .lowTop = 0x80000000,
     .highTop = 0x480000000,
     .below = {kFixed, {1, 0x80000000, 0x25000000}, {2, 0xA5000000, 0x25000000}, {3, 0xCA000000, 0x26000000}},
     .above = {{0, kTb, 0x54FF00000000},
               {1, 0x55FF00000000, 0x54FF00000000},
               {2, 0xAAFE00000000, 0x54FF00000000},
               {3, 0x480000000, 0xF880000000}},
     .enabled = {0, 1, 2},
     .belowSecondary = 0x03,
     .aboveSecondary = 0x03},
    {.name = "HighTopAtSecondRegionEnd",
     .topology = 0x1,
     .limitSlots = 0,
     .lowTop = 0x80000000,
     .highTop = 0xFD00000000,
     .below = {kFixed, {1, 0x80000000, 0x70000000}},
     .above = {{0, kTb, 0xFEFD00000000}},
     .enabled = {0},
     .belowSecondary = 0x01,
     .aboveSecondary = -1},
    {.name = "HighTopAboveOneTerabyte",
     .topology = 0x1,
     .limitSlots = 0,
     .lowTop = 0x80000000,
     .highTop = 0x20000000000,
     .below = {kFixed, {1, 0x80000000, 0x70000000}},
     .above = {{0, 0x20000000000, 0xFDFD00000000}},
     .enabled = {0},
     .belowSecondary = 0x01,
     .aboveSecondary = -1},
    // A span above 4 GB that two shares do not divide: the last die takes
    // the 16 MB left over, the first gets the rounded-down share.
    {.name = "UnevenSpanAbove4G",
     .topology = 0x3,
     .limitSlots = 0,
     .lowTop = 0x80000000,
     .highTop = 0x10001000000,
     .below = {kFixed, {1, 0x80000000, 0x38000000}, {2, 0xB8000000, 0x38000000}},
     .above = {{0, 0x10001000000, 0x7F7E7F000000}, {1, 0x807E80000000, 0x7F7E80000000}},
     .enabled = {0, 1},
     .belowSecondary = 0x02,
     .aboveSecondary = -1},
    // Bits above the run of present dies are ignored.
    {.name = "GapInDieMask",
     .topology = 0x5,
     .limitSlots = 0,
     .lowTop = 0x80000000,
     .highTop = 0x480000000,
     .below = {kFixed, {1, 0x80000000, 0x70000000}},
     .above = {{0, kTb, 0xFEFD00000000}, {1, 0x480000000, 0xF880000000}},
     .enabled = {0},
     .belowSecondary = 0x01,
     .aboveSecondary = 0x01},
    // Outside the bounds the layout is made for. A fabric that reports no
    // die still has socket 0 die 0.
    {.name = "NoDieReported",
     .topology = 0x2,
     .limitSlots = 0,
     .lowTop = 0x80000000,
     .highTop = 0x480000000,
     .below = {kFixed, {1, 0x80000000, 0x70000000}},
     .above = {{0, kTb, 0xFEFD00000000}, {1, 0x480000000, 0xF880000000}},
     .enabled = {0},
     .belowSecondary = 0x01,
     .aboveSecondary = 0x01},
    // lowTop exactly at the end of the space: every share is 0, and the
    // second region of socket 0 die 0 is empty at 0xF0000000.
    {.name = "LowTopAtSpaceEnd",
     .topology = 0x1,
     .limitSlots = 0,
     .lowTop = 0xF0000000,
     .highTop = 0x480000000,
     .below = {kFixed, {1, 0xF0000000, 0}},
     .above = {{0, kTb, 0xFEFD00000000}, {1, 0x480000000, 0xF880000000}},
     .enabled = {0},
     .belowSecondary = 0x01,
     .aboveSecondary = 0x01},
    // One granule below the end: that granule is the whole second region.
    {.name = "LowTopOneGranuleBelowEnd",
     .topology = 0x1,
     .limitSlots = 0,
     .lowTop = 0xEF000000,
     .highTop = 0x480000000,
     .below = {kFixed, {1, 0xEF000000, 0x1000000}},
     .above = {{0, kTb, 0xFEFD00000000}, {1, 0x480000000, 0xF880000000}},
     .enabled = {0},
     .belowSecondary = 0x01,
     .aboveSecondary = 0x01},
    // Four dies at the end: three empty shares at 0xF0000000.
    {.name = "FourDiesLowTopAtSpaceEnd",
     .topology = 0xF,
     .limitSlots = 0,
     .lowTop = 0xF0000000,
     .highTop = 0x880000000,
     .below = {kFixed, {1, 0xF0000000, 0}, {2, 0xF0000000, 0}, {3, 0xF0000000, 0}},
     .above = {{0, kTb, 0x3FBF40000000},
               {1, 0x40BF40000000, 0x3FBF40000000},
               {2, 0x807E80000000, 0x3FBF40000000},
               {3, 0xC03DC0000000, 0x3FBF40000000},
               {4, 0x880000000, 0xF480000000}},
     .enabled = {0, 1, 2, 3},
     .belowSecondary = -1,
     .aboveSecondary = 0x10},
    // One byte past the end is outside what the layout is made for: nothing
    // is shared below.
    {.name = "LowTopOneByteAboveEnd",
     .topology = 0x1,
     .limitSlots = 0,
     .lowTop = 0xF0000001,
     .highTop = 0x480000000,
     .below = {kFixed},
     .above = {{0, kTb, 0xFEFD00000000}, {1, 0x480000000, 0xF880000000}},
     .enabled = {0},
     .belowSecondary = -1,
     .aboveSecondary = 0x01},
    // DRAM reaching into the configuration space: nothing to share below.
    {.name = "LowTopAboveSpace",
     .topology = 0x1,
     .limitSlots = 0,
     .lowTop = 0xF8000000,
     .highTop = 0x480000000,
     .below = {kFixed},
     .above = {{0, kTb, 0xFEFD00000000}, {1, 0x480000000, 0xF880000000}},
     .enabled = {0},
     .belowSecondary = -1,
     .aboveSecondary = 0x01},
    // DRAM beyond the end of the limited space: nothing to share above.
    {.name = "HighTopBeyondEnd",
     .topology = 0x1,
     .limitSlots = 1u << 0,
     .lowTop = 0x80000000,
     .highTop = 0x80000000000,
     .below = {kFixed, {1, 0x80000000, 0x70000000}},
     .above = {},
     .enabled = {0},
     .belowSecondary = 0x01,
     .aboveSecondary = -1},
    // DRAM exactly up to the end of the limited space: nothing to share.
    {.name = "HighTopAtEnd",
     .topology = 0x1,
     .limitSlots = 1u << 0,
     .lowTop = 0x80000000,
     .highTop = 0x7FD00000000,
     .below = {kFixed, {1, 0x80000000, 0x70000000}},
     .above = {},
     .enabled = {0},
     .belowSecondary = 0x01,
     .aboveSecondary = -1},
    // No DRAM above 4 GB (the register reads 0): the second region starts
    // at 4 GB, not over the DRAM below it.
    {.name = "NoDramAbove4G",
     .topology = 0x1,
     .limitSlots = 0,
     .lowTop = 0x80000000,
     .highTop = 0,
     .below = {kFixed, {1, 0x80000000, 0x70000000}},
     .above = {{0, kTb, 0xFEFD00000000}, {1, 0x100000000, 0xFC00000000}},
     .enabled = {0},
     .belowSecondary = 0x01,
     .aboveSecondary = 0x01},
};

class FabricLayout : public ::testing::TestWithParam<Layout> {
 protected:
  emu::Platform platform;
};

TEST_P(FabricLayout, MatchesTheExpectedTable) { fabric_test::ExpectLayout(GetParam()); }

// Without a table nothing is read or written.
TEST(FabricMmioTableInit, NullTableIsRefusedBeforeAnyRead) {
  emu::Platform platform;
  EXPECT_EQ(FabricMmioTableInit(nullptr), 0x8000000000000002u);
  EXPECT_TRUE(emu::AccessLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Topologies, FabricLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
