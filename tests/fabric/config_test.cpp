// Fabric register reads: the argument stops, the address each read goes to,
// and the die count.
#include <gtest/gtest.h>

#include "emu/devices/fabric.h"
#include "emu/devices/pci.h"
#include "emu/platform.h"
#include "fabric/fabric.h"
#include "tests/support/access.h"
#include "tests/support/stop.h"

namespace {

struct ConfigCase {
  uint64_t socket, die, function, offset;
  std::vector<uint32_t> stops;
  uint64_t address;
};

// Stops come in the order socket, die, function, offset, alignment; after a
// release the read still goes out, kept inside bus 0 on a register boundary.
const ConfigCase kConfigCases[] = {
    {1, 2, 0, 0x3FC, {}, 0xF00F03FC},
    {0, 0, 1, 0x200, {}, 0xF00C1200},
    {0, 3, 7, 0x000, {}, 0xF00DF000},
    {2, 0, 0, 0x000, {0xDF030123}, 0xF0000000},
    {0, 4, 0, 0x000, {0xDF030124}, 0xF00E0000},
    // socket x 4 OR die, not plus: socket 1 die 4 is device 0x1C.
    {1, 4, 0, 0x000, {0xDF030124}, 0xF00E0000},
    {0, 0, 8, 0x000, {0xDF030125}, 0xF00C0000},
    {0, 0, 0, 0x400, {0xDF030126}, 0xF00C0400},
    {0, 0, 0, 0x3FE, {0xDF030127}, 0xF00C03FC},
    // The last register of bus 0: the read stays below bus 1 at 0xF0100000.
    {1, 3, 7, 0xFFF, {0xDF030126, 0xDF030127}, 0xF00FFFFC},
    {5, 9, 9, 0x1001, {0xDF030123, 0xDF030124, 0xDF030125, 0xDF030126, 0xDF030127}, 0xF00A9000},
};

TEST(FabricConfigRead, StopsAndAddresses) {
  for (const ConfigCase& c : kConfigCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "socket " << c.socket << " die " << c.die << " function "
                                    << c.function << " offset 0x" << c.offset);
    emu::Platform platform;
    support::AttachReleasingDebugger();
    FabricConfigRead(c.socket, c.die, c.function, c.offset);
    EXPECT_EQ(support::Port80Words(), c.stops);
    const auto reads = emu::AccessesOf(AccessKind::MemRead);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].address, c.address);
    EXPECT_EQ(reads[0].width, 4);
  }
}

// A die the fabric does not have is an absent PCI function: all ones.
TEST(FabricConfigRead, ReturnsTheRegisterOrAllOnesForAnAbsentDie) {
  emu::Platform platform;
  EmuPciSetConfig32(0x1E, 5, 0x124, 0xA5C3F00D);
  EXPECT_EQ(FabricConfigRead(1, 2, 5, 0x124), 0xFFFFFFFFu);  // one socket, one die
  EXPECT_EQ(FabricConfigRead(0, 1, 0, 0x3FC), 0xFFFFFFFFu);
  EmuFabricSetTopology(2, 4);
  EXPECT_EQ(FabricConfigRead(1, 2, 5, 0x124), 0xA5C3F00Du);
  EXPECT_TRUE(emu::PortWrites(0x80).empty());
}

TEST(FabricDieCount, RunOfPresentBitsFromBitZero) {
  const struct {
    uint32_t reg;
    uint32_t dies;
  } cases[] = {{0x1, 1}, {0x3, 2},  {0x7, 3},  {0xF, 4},        {0x0, 0},       {0xE, 0},
               {0x5, 1}, {0x2F, 4}, {0x1F, 4}, {0xFFFFFFF3, 2}, {0xFFFFFFF0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "register 0x" << c.reg);
    emu::Platform platform;
    EmuFabricSetTopologyRegister(c.reg);
    EXPECT_EQ(FabricDieCount(), c.dies);
    const auto reads = emu::AccessesOf(AccessKind::MemRead);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].address, 0xF00C1200u);
  }
}

}  // namespace
