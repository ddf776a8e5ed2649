// The below-4 GB die mask 0x6A in this build (bits 1, 3, 5 and 6): with four
// or more allowed dies the remainder goes to the last allowed die in slot
// order, which need not be the last die; socket 0 die 0 is allowed though
// its bit is clear.
#include <gtest/gtest.h>

#include "emu/platform.h"
#include "tests/fabric/fabric_test_util.h"

namespace {

using fabric_test::Layout;

using fabric_test::kFixed;
using fabric_test::kTb;

const Layout kLayouts[] = {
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

class FabricWideMaskLayout : public ::testing::TestWithParam<Layout> {
 protected:
  emu::Platform platform;
};

TEST_P(FabricWideMaskLayout, MatchesTheExpectedTable) { fabric_test::ExpectLayout(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Masked, FabricWideMaskLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
