// The fabric MMIO allocator on the default platform (one socket, one die,
// lowTop 0x80000000, highTop 0x480000000) unless a case says otherwise.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emu/devices/fabric.h"
#include "emu/firmware.h"
#include "emu/image.h"
#include "emu/platform.h"
#include "fabric/fabric.h"
#include "heap/heap.h"
#include "tests/fabric/fabric_test_util.h"
#include "tests/support/stop.h"

namespace {

using namespace fabric_test;

constexpr uint64_t kUntouched = 0xBAD0BAD0BAD0;
constexpr uint8_t kBelow = 0x00;
constexpr uint8_t kAbove = 0x40;

// One request: what FabricAddMmioMap returns and leaves in its three
// in-out arguments (the base starts as kUntouched).
struct Result {
  EFI_STATUS status;
  uint64_t base;
  uint64_t length;
  FabricMmioAttribute attribute;
};

Result Alloc(uint64_t length, FabricTarget target, FabricMmioAttribute attribute) {
  Result r = {0, kUntouched, length, attribute};
  r.status = FabricAddMmioMap(&r.base, &r.length, target, &r.attribute);
  return r;
}

class FabricAlloc : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(HeapListConstructor(), kSuccess); }

  static FabricMmioTable* Table() {
    LocateHeapBufferParams p = {kTableHandle, 0, nullptr};
    if (LocateHeapBuffer(&p) != 0u) return nullptr;
    EXPECT_EQ(p.BufferSize, 524u);
    return static_cast<FabricMmioTable*>(p.BufferPtr);
  }

  emu::Platform platform;
};

TEST_F(FabricAlloc, CoprocessorWindowComesFromTopOfFixedRegion) {
  ASSERT_EQ(Table(), nullptr);
  const Result r = Alloc(0x100000, ByDie(0, 0), 0x03);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.base, 0xFEA00000u);
  EXPECT_EQ(r.length, 0x100000u);
  EXPECT_EQ(r.attribute, 0x03);
  ASSERT_NE(Table(), nullptr);
  EXPECT_EQ(Table()->Below4G[0].UsedTop, 0x100000u);
  EXPECT_EQ(Table()->Below4G[0].UsedBottom, 0u);
}

TEST_F(FabricAlloc, AttributeBitsZeroToThreeSetAndClearedOthersKept) {
  const Result r = Alloc(0x100000, ByDie(0, 0), 0x3C);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.attribute, 0x33);
}

TEST_F(FabricAlloc, SmallRequestIsRaisedToTheMinimum) {
  const Result r = Alloc(0x8000, ByDie(0, 0), kBelow);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.length, 0x10000u);
  EXPECT_EQ(r.base, 0xFEAF0000u);
  EXPECT_EQ(Table()->Below4G[0].UsedTop, 0x10000u);
}

TEST(FabricMmioCarve, BelowSixteenMegabytesFromTopOtherwiseFromBottom) {
  const struct {
    uint64_t size;
    uint64_t result, usedTop, usedBottom;
  } cases[] = {
      {0xFFFFFF, 0x3000F01, 0x10000FF, 0x200},
      {0x1000000, 0x1200, 0x100, 0x1000200},
      {0x10000, 0x3FF0F00, 0x10100, 0x200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "size 0x" << c.size);
    FabricMmioRegion region = {0x1000, 0x4000000, 0x100, 0x200};
    EXPECT_EQ(FabricMmioCarve(&region, c.size), c.result);
    EXPECT_EQ(region.Base, 0x1000u);
    EXPECT_EQ(region.Size, 0x4000000u);
    EXPECT_EQ(region.UsedTop, c.usedTop);
    EXPECT_EQ(region.UsedBottom, c.usedBottom);
  }
}

// Successive requests on one region: large ones stack up from the bottom,
// small ones down from the top, each after what was handed out before.
TEST_F(FabricAlloc, SuccessiveRequestsNeverOverlap) {
  EXPECT_EQ(Alloc(0xFFFFFF, ByDie(0, 0), kAbove).base, 0xFFFCFF000001u);
  EXPECT_EQ(Alloc(0x1000000, ByDie(0, 0), kAbove).base, 0x10000000000u);
  EXPECT_EQ(Alloc(0x2000000, ByDie(0, 0), kAbove).base, 0x10001000000u);
  EXPECT_EQ(Alloc(0x10000, ByDie(0, 0), kAbove).base, 0xFFFCFEFF0001u);
  EXPECT_EQ(Table()->Above4G[0].UsedTop, 0x100FFFFu);
  EXPECT_EQ(Table()->Above4G[0].UsedBottom, 0x3000000u);
}

// 12 MB does not fit the 11 MB fixed region; the second below-4 GB region
// (slot 1, 0x80000000-0xF0000000) serves it from its top.
TEST_F(FabricAlloc, LargeRequestOfDieZeroUsesTheSecondBelow4GRegion) {
  const Result r = Alloc(0xC00000, ByDie(0, 0), kBelow);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.base, 0xF0000000u - 0xC00000);
  EXPECT_EQ(Table()->Below4G[0].UsedTop, 0u);
  EXPECT_EQ(Table()->Below4G[1].UsedTop, 0xC00000u);
}

TEST_F(FabricAlloc, DieWithoutBelow4GAllocationAborts) {
  const Result r = Alloc(0x8000, ByDie(1, 2), 0x30);
  EXPECT_EQ(r.status, kAborted);
  EXPECT_EQ(r.base, kUntouched);
  EXPECT_EQ(r.length, 0x10000u);
  EXPECT_EQ(r.attribute, 0x30);
}

TEST_F(FabricAlloc, NoRoomReportsTheLargestFreeSize) {
  const struct {
    const char* name;
    uint64_t length;
    FabricTarget target;
    uint8_t attribute;
    uint64_t largest;
  } cases[] = {
      // Socket 0 die 0 looks at its primary and its second region.
      {"below, die 0", 0x80000000, ByDie(0, 0), kBelow, 0x70000000},
      {"above, die 0", 0x1000000000000, ByDie(0, 0), kAbove, 0xFEFD00000000},
      // A slot that holds no die has an empty region above 4 GB.
      {"above, empty slot", 0x10000, ByDie(0, 3), kAbove, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Alloc(c.length, c.target, c.attribute);
    EXPECT_EQ(r.status, kOutOfResources);
    EXPECT_EQ(r.base, 0u);
    EXPECT_EQ(r.length, c.largest);
    EXPECT_EQ(r.attribute, c.attribute);
  }
  EXPECT_EQ(Table()->Below4G[0].UsedTop + Table()->Below4G[1].UsedTop + Table()->Above4G[0].UsedTop, 0u);
}

// A request of exactly a region's free size is served from it; one byte
// more is not. Fresh default table for every row: fixed region 11 MB, the
// second below-4 GB region 0x80000000 / 0x70000000 in slot 1, above 4 GB
// die 0's share 0x10000000000 / 0xFEFD00000000 and the second region
// 0x480000000 / 0xF880000000 in slot 1.
TEST(FabricAllocFit, ExactFitInEachRegionAndOneByteMore) {
  const struct {
    const char* name;
    uint16_t target;
    uint8_t attribute;
    uint64_t length;
    EFI_STATUS status;
    uint64_t base;
    uint64_t lengthAfter;
  } cases[] = {
      {"fixed region, exact", ByDie(0, 0), kBelow, 0xB00000, kSuccess, 0xFE000000, 0xB00000},
      // Too big for the fixed region: the second region's top serves it.
      {"fixed region, one more", ByDie(0, 0), kBelow, 0xB00001, kSuccess, 0xF0000000 - 0xB00001, 0xB00001},
      {"second below, exact", ByDie(0, 0), kBelow, 0x70000000, kSuccess, 0x80000000, 0x70000000},
      {"second below, one more", ByDie(0, 0), kBelow, 0x70000001, kOutOfResources, 0, 0x70000000},
      {"above, exact", ByDie(0, 0), kAbove, 0xFEFD00000000, kSuccess, 0x10000000000, 0xFEFD00000000},
      {"above, one more", ByDie(0, 0), kAbove, 0xFEFD00000001, kOutOfResources, 0, 0xFEFD00000000},
      {"second above through its slot, exact", ByDie(0, 1), kAbove, 0xF880000000, kSuccess, 0x480000000,
       0xF880000000},
      {"second above through its slot, one more", ByDie(0, 1), kAbove, 0xF880000001, kOutOfResources, 0,
       0xF880000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Platform platform;
    ASSERT_EQ(HeapListConstructor(), kSuccess);
    const Result r = Alloc(c.length, c.target, c.attribute);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.base, c.base);
    EXPECT_EQ(r.length, c.lengthAfter);
  }
}

// Only socket 0 die 0 has second regions: another die with no room in its
// own region gets its free size, whatever the second regions hold.
TEST(FabricAllocTwoDies, OtherDieLooksOnlyAtItsOwnRegion) {
  emu::Platform platform;
  EmuFabricSetTopology(1, 2);
  ASSERT_EQ(HeapListConstructor(), kSuccess);
  const Result r = Alloc(0x40000000, ByDie(0, 1), kBelow);
  EXPECT_EQ(r.status, kOutOfResources);
  EXPECT_EQ(r.base, 0u);
  // count 2: share 0x38000000 for die 1; the top 0x38000000 is die 0's.
  EXPECT_EQ(r.length, 0x38000000u);
}

// Slot 1 has no die, but holds socket 0 die 0's second region above 4 GB.
TEST_F(FabricAlloc, Above4GSlotHoldingTheSecondRegionIsServed) {
  const Result r = Alloc(0x100000, ByDie(0, 1), kAbove);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.base, 0xFD00000000u - 0x100000);
}

TEST_F(FabricAlloc, PciBusFindsItsDieThroughTheBusRangeRegisters) {
  EmuFabricSetTopology(1, 2);
  // In order: not in use (bit 1 clear) though it covers bus 0x50; buses
  // 0x00-0x3F on die 0; 0x40-0x7F on die 1.
  EmuFabricSetBusRange(0, EmuFabricBusRange(0x40, 0x7F, 0, 0) & ~2u);
  EmuFabricSetBusRange(1, EmuFabricBusRange(0x00, 0x3F, 0, 0));
  EmuFabricSetBusRange(2, EmuFabricBusRange(0x40, 0x7F, 0, 1));

  // Die 1's region above 4 GB is the second half of 1 TB..0xFFFD00000000.
  const uint64_t die1Top = 0xFFFD00000000;
  const struct {
    uint8_t bus;
    EFI_STATUS status;
    uint64_t base;
  } cases[] = {
      {0x40, kSuccess, die1Top - 0x10000},
      {0x7F, kSuccess, die1Top - 0x20000},
      {0x3F, kSuccess, 0x10000000000 + 0x7F7E80000000 - 0x10000},
      {0x80, kAborted, kUntouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bus " << int(c.bus));
    const Result r = Alloc(0x10000, ByBus(c.bus), kAbove);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.base, c.base);
  }
  // The registers are read in order up to the first match, all eight when
  // none matches.
  MachineLogClear();
  Alloc(0x10000, ByBus(0xFF), kAbove);
  std::vector<uint64_t> offsets;
  for (const Access& a : emu::AccessesOf(AccessKind::MemRead)) offsets.push_back(a.address - 0xF00C0000);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0xA0, 0xA4, 0xA8, 0xAC, 0xB0, 0xB4, 0xB8, 0xBC}));
}

// Bus-range registers on two sockets of four dies: a register is in use
// only with both bits 0 and 1 set, bit 11 is the owner's socket and bits
// 9-10 its die (bits 4-8 mean nothing), and of two ranges that overlap the
// first in register order wins. The die is seen in the base: 64 KB from the
// top of its share above 4 GB (eight shares of 0x1FDFA0000000 from 1 TB).
TEST(FabricAllocBusRange, InUseBitsOwnerFieldsAndFirstMatch) {
  const uint32_t registers[8] = {
      0x1F100201,  // buses 0x10-0x1F, socket 0 die 1, bit 1 clear: not in use
      0x1F100202,  // the same, bit 0 clear: not in use
      0x2F100C03,  // buses 0x10-0x2F, socket 1 die 2
      0x3F200603,  // buses 0x20-0x3F, socket 0 die 3: behind the one above for 0x20-0x2F
      0x40400FF3,  // bus 0x40, socket 1 die 3, with bits 4-8 set as well
      0,          0, 0,
  };
  const struct {
    uint8_t bus;
    EFI_STATUS status;
    uint64_t base;
  } cases[] = {
      {0x10, kSuccess, 0xE01D60000000 - 0x10000},  // slot 6
      {0x2F, kSuccess, 0xE01D60000000 - 0x10000},  // the first of two matches
      {0x30, kSuccess, 0x807E80000000 - 0x10000},  // slot 3
      {0x40, kSuccess, 0xFFFD00000000 - 0x10000},  // slot 7
      {0x41, kAborted, kUntouched},
      {0x0F, kAborted, kUntouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bus " << int(c.bus));
    emu::Platform platform;
    EmuFabricSetTopology(2, 4);
    for (unsigned i = 0; i < 8; i++) EmuFabricSetBusRange(i, registers[i]);
    ASSERT_EQ(HeapListConstructor(), kSuccess);
    const Result r = Alloc(0x10000, ByBus(c.bus), kAbove);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.base, c.base);
  }
}

TEST_F(FabricAlloc, LengthZeroSucceedsWithoutAllocatingButCreatesTheTable) {
  const Result r = Alloc(0, ByDie(0, 0), 0x30);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.base, kUntouched);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(r.attribute, 0x30);
  ASSERT_NE(Table(), nullptr);
  EXPECT_EQ(Table()->Below4G[0].Base, 0xFE000000u);
  EXPECT_EQ(Table()->Below4G[0].UsedTop, 0u);
  // The node header in front of the data (signature, handle, size,
  // persistence, valid) is what other drivers find the table by.
  const uint8_t* header = reinterpret_cast<const uint8_t*>(Table()) - 16;
  const uint8_t expected[14] = {'H', 'E', 'A', 'P', 0x3D, 0xA0, 0, 0, 0x0C, 0x02, 0, 0, 4, 1};
  EXPECT_EQ(std::vector<uint8_t>(header, header + 14), std::vector<uint8_t>(expected, expected + 14));
}

TEST_F(FabricAlloc, KindsTwoAndThreeSucceedWithoutChoosingARange) {
  for (uint8_t attribute : {uint8_t(0x80), uint8_t(0xC4)}) {
    SCOPED_TRACE(int(attribute));
    const Result r = Alloc(0x100, ByDie(0, 0), attribute);
    EXPECT_EQ(r.status, kSuccess);
    EXPECT_EQ(r.base, kUntouched);
    EXPECT_EQ(r.length, 0x10000u);
    EXPECT_EQ(r.attribute, (attribute & 0xF3) | 3);
  }
  const FabricMmioTable* t = Table();
  for (int slot = 0; slot < 8; slot++) {
    EXPECT_EQ(t->Below4G[slot].UsedTop | t->Below4G[slot].UsedBottom, 0u);
    EXPECT_EQ(t->Above4G[slot].UsedTop | t->Above4G[slot].UsedBottom, 0u);
  }
}

TEST_F(FabricAlloc, BadArgumentsAreRefusedBeforeAnything) {
  uint64_t base = 0;
  uint64_t length = 0x10000;
  FabricMmioAttribute attribute = 0;
  EXPECT_EQ(FabricAddMmioMap(nullptr, &length, ByDie(0, 0), &attribute), kInvalidParameter);
  EXPECT_EQ(FabricAddMmioMap(&base, nullptr, ByDie(0, 0), &attribute), kInvalidParameter);
  EXPECT_EQ(FabricAddMmioMap(&base, &length, ByDie(0, 0), nullptr), kInvalidParameter);
  EXPECT_EQ(Table(), nullptr);
}

// Sockets 2 and 3 fit the target's field (bits 8-9) but name no slot of the
// table: kinds 2 and 3 succeed as for any die, kinds 0 and 1 find nothing to
// serve. The table is not touched either way.
TEST_F(FabricAlloc, SocketTwoOrThreeIsServedOnlyForKindsTwoAndThree) {
  const struct {
    FabricTarget target;
    uint8_t attribute;
    EFI_STATUS status;
    uint8_t attributeAfter;
  } cases[] = {
      {0x8200, 0x80, kSuccess, 0x83},  // socket 2 die 0, kind 2
      {0x8F00, 0xFC, kSuccess, 0xF3},  // socket 3 die 3, kind 3
      {0x8E00, 0x30, kAborted, 0x30},  // socket 2 die 3, below 4 GB
      {0x8B00, 0x40, kAborted, 0x40},  // socket 3 die 2, above 4 GB
  };
  ASSERT_EQ(Alloc(0, 0x8000, kBelow).status, kSuccess);  // lays the table out
  const std::vector<uint8_t> before(reinterpret_cast<const uint8_t*>(Table()),
                                    reinterpret_cast<const uint8_t*>(Table()) + 524);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "target 0x" << c.target << " attribute 0x"
                                    << int(c.attribute));
    const Result r = Alloc(0x100, c.target, c.attribute);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.base, kUntouched);
    EXPECT_EQ(r.length, 0x10000u);
    EXPECT_EQ(r.attribute, c.attributeAfter);
  }
  const std::vector<uint8_t> after(reinterpret_cast<const uint8_t*>(Table()),
                                   reinterpret_cast<const uint8_t*>(Table()) + 524);
  EXPECT_TRUE(before == after);
}

// Another user of handle 0xA03D with a smaller buffer: the table is not
// read or written past that buffer.
TEST_F(FabricAlloc, TooSmallBufferUnderTheHandleIsNotUsed) {
  AllocateHeapBufferParams p = {16, kTableHandle, 4, nullptr};
  ASSERT_EQ(AllocateHeapBuffer(&p), 0u);
  const Result r = Alloc(0x8000, ByDie(0, 0), kBelow);
  EXPECT_EQ(r.status, kAborted);
  EXPECT_EQ(r.base, kUntouched);
  // Refused before the length is looked at.
  EXPECT_EQ(r.length, 0x8000u);
}

// One socket of four dies: no second region below 4 GB, the second region
// above 4 GB in socket 1 die 0's slot (slot byte 0x10, 0x880000000 up to
// 0xFD00000000). Die 0's own share taken whole, a further request of die 0
// comes from the top of that second region.
TEST(FabricAllocFourDies, SecondAbove4GRegionInSocketOneDieZeroServesDieZero) {
  emu::Platform platform;
  EmuFabricSetTopology(1, 4);
  EmuFabricSetTopOfMemory(0x80000000, 0x880000000);
  ASSERT_EQ(HeapListConstructor(), kSuccess);
  const struct {
    uint64_t length;
    uint8_t attribute;
    EFI_STATUS status;
    uint64_t base;
    uint64_t lengthAfter;
  } steps[] = {
      {0x3FBF40000000, kAbove, kSuccess, 0x10000000000, 0x3FBF40000000},
      {0x100000, kAbove, kSuccess, 0xFD00000000 - 0x100000, 0x100000},
      {0xF480000000, kAbove, kOutOfResources, 0, 0xF480000000 - 0x100000},
      // Below 4 GB die 0 has only its fixed region.
      {0xC00000, kBelow, kOutOfResources, 0, 0xB00000},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << std::hex << "length 0x" << s.length);
    const Result r = Alloc(s.length, ByDie(0, 0), s.attribute);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.base, s.base);
    EXPECT_EQ(r.length, s.lengthAfter);
  }
}

// Lays the shared table out with a first allocation (of length 0) for
// socket 0 die 0 below 4 GB and returns the table's bytes (null when either
// step failed).
uint8_t* LayOutTable() {
  if (Alloc(0, ByDie(0, 0), kBelow).status != kSuccess) return nullptr;
  LocateHeapBufferParams p = {kTableHandle, 0, nullptr};
  if (LocateHeapBuffer(&p) != 0) return nullptr;
  return static_cast<uint8_t*>(p.BufferPtr);
}

// The table is shared, so its second-region slot byte is followed only
// with the valid flag set and only when it names a slot: a byte naming
// socket 0 die 4 (which would be socket 1 die 0's slot) or socket 2 is no
// slot, and die 0 is never given another die's space. Above 4 GB, slot 8
// would be the first below-4 GB record (offset 256), which has room: die 0's
// own above-4 GB region is emptied so that only a second region could serve.
TEST(FabricAllocSharedTable, SecondRegionSlotByteFollowedOnlyWhenValidAndASlot) {
  const struct {
    FabricMmioAttribute attribute;
    size_t validAt;  // the valid flag; the slot byte follows it
    uint8_t valid;
    uint8_t slotByte;
    uint64_t length, lengthAfter;
  } cases[] = {
      {kBelow, 520, 1, 0x04, 0xC00000, 0xB00000}, {kBelow, 520, 1, 0x20, 0xC00000, 0xB00000},
      {kBelow, 520, 0, 0x01, 0xC00000, 0xB00000}, {kAbove, 522, 1, 0x20, 0x100000, 0},
      {kAbove, 522, 1, 0x04, 0x100000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "attribute " << int(c.attribute) << " valid " << int(c.valid)
                                    << " slot byte " << int(c.slotByte));
    emu::Platform platform;
    EmuFabricSetTopology(2, 2);
    ASSERT_EQ(HeapListConstructor(), kSuccess);
    uint8_t* bytes = LayOutTable();
    ASSERT_NE(bytes, nullptr);
    bytes[c.validAt] = c.valid;
    bytes[c.validAt + 1] = c.slotByte;
    if (c.attribute == kAbove) std::memset(bytes + 8, 0, 8);  // Size of slot 0's above-4 GB region

    const Result r = Alloc(c.length, ByDie(0, 0), c.attribute);
    EXPECT_EQ(r.status, kOutOfResources);
    EXPECT_EQ(r.base, 0u);
    EXPECT_EQ(r.length, c.lengthAfter);
  }
}

TEST_F(FabricAlloc, TableThatCannotBeCreatedAborts) {
  support::AttachReleasingDebugger();  // the heap's out-of-pool stop
  platform.firmware().FailCall(emu::Service::AllocatePool, 1);
  const Result r = Alloc(0x8000, ByDie(0, 0), kBelow);
  EXPECT_EQ(r.status, kAborted);
  EXPECT_EQ(r.base, kUntouched);
  EXPECT_EQ(r.length, 0x8000u);
  EXPECT_EQ(Table(), nullptr);
}

// Used counts that another driver left past a region's size, or that
// overflow when added, leave that region no room: socket 0 die 0's request
// goes to its second region (top of 0x80000000-0xF0000000), never below the
// fixed region's base.
TEST(FabricAllocSharedTable, UsedCountsPastTheSizeLeaveNoRoom) {
  const struct {
    const char* name;
    uint64_t usedTop, usedBottom;
  } cases[] = {
      {"top past the size", 0xC00000, 0},
      {"bottom past the size", 0, 0xB00001},
      {"sum wraps to zero", 0xFFFFFFFFFFFFFF00, 0x100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Platform platform;
    ASSERT_EQ(HeapListConstructor(), kSuccess);
    uint8_t* bytes = LayOutTable();
    ASSERT_NE(bytes, nullptr);
    uint8_t* slot0 = bytes + 256;  // below-4 GB region of slot 0
    std::memcpy(slot0 + 16, &c.usedTop, 8);
    std::memcpy(slot0 + 24, &c.usedBottom, 8);

    const Result r = Alloc(0x10000, ByDie(0, 0), kBelow);
    EXPECT_EQ(r.status, kSuccess);
    EXPECT_EQ(r.base, 0xEFFF0000u);
  }
}

// A region another driver left wrapping past the last address, or outside
// its side of the MMIO space (below 4 GB: ending above 4 GB; above: starting
// below 4 GB or ending past 0xFFFD00000000), has no room: socket 0 die 0's
// 64 KB request goes to its second region (below: top of 0x80000000-
// 0xF0000000; above: top of 0x480000000-0xFD00000000), and the region is
// left as it was. A region reaching exactly to its side's end serves.
TEST(FabricAllocSharedTable, RegionThatWrapsOrLeavesItsSideHasNoRoom) {
  const struct {
    const char* name;
    uint8_t attribute;
    uint64_t regionBase, regionSize;
    uint64_t base;
  } cases[] = {
      // Base + Size wraps to 0x1000000: the top 64 KB would be 0xFF0000.
      {"below, wraps", kBelow, 0xFFFFFFFFFF000000, 0x2000000, 0xEFFF0000},
      {"below, ends exactly at the last address", kBelow, 0xFFFFFFFFFFF00000, 0x100000, 0xEFFF0000},
      {"below, crosses 4 GB", kBelow, 0xFFF00000, 0x200000, 0xEFFF0000},
      {"below, ends at 4 GB", kBelow, 0xFFF00000, 0x100000, 0xFFFF0000},
      {"above, wraps", kAbove, 0xFFFFFFFFFF000000, 0x2000000, 0xFCFFFF0000},
      {"above, starts below 4 GB", kAbove, 0x80000000, 0x10000000, 0xFCFFFF0000},
      {"above, starts at 4 GB", kAbove, 0x100000000, 0x10000000, 0x10FFF0000},
      {"above, ends past 0xFFFD00000000", kAbove, 0xFFFC00000000, 0x200000000, 0xFCFFFF0000},
      {"above, ends one byte past 0xFFFD00000000", kAbove, 0xFFFC00000000, 0x100000001, 0xFCFFFF0000},
      {"above, ends at 0xFFFD00000000", kAbove, 0xFFFC00000000, 0x100000000, 0xFFFCFFFF0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Platform platform;
    ASSERT_EQ(HeapListConstructor(), kSuccess);
    uint8_t* bytes = LayOutTable();
    ASSERT_NE(bytes, nullptr);
    uint8_t* slot0 = bytes + (c.attribute == kBelow ? 256 : 0);
    const uint64_t region[4] = {c.regionBase, c.regionSize, 0, 0};
    std::memcpy(slot0, region, sizeof(region));

    const Result r = Alloc(0x10000, ByDie(0, 0), c.attribute);
    EXPECT_EQ(r.status, kSuccess);
    EXPECT_EQ(r.base, c.base);
    const bool used = c.base >= c.regionBase && c.base - c.regionBase < c.regionSize;
    const uint64_t after[4] = {c.regionBase, c.regionSize, used ? 0x10000u : 0u, 0};
    EXPECT_EQ(std::memcmp(slot0, after, sizeof(after)), 0);
  }
}

// Both regions of socket 0 die 0 unusable: no room, Length 0.
TEST(FabricAllocSharedTable, NoSoundRegionLeavesNoRoom) {
  emu::Platform platform;
  ASSERT_EQ(HeapListConstructor(), kSuccess);
  uint8_t* bytes = LayOutTable();
  ASSERT_NE(bytes, nullptr);
  const uint64_t wraps[4] = {0xFFFFFFFFFF000000, 0x2000000, 0, 0};
  std::memcpy(bytes + 256, wraps, sizeof(wraps));       // fixed region
  std::memcpy(bytes + 256 + 32, wraps, sizeof(wraps));  // second region, slot 1
  const Result r = Alloc(0x10000, ByDie(0, 0), kBelow);
  EXPECT_EQ(r.status, kOutOfResources);
  EXPECT_EQ(r.base, 0u);
  EXPECT_EQ(r.length, 0u);
}

// Two images with their own module state share one table through the heap
// list: the second continues from the used counts the first left.
TEST(FabricSharedTable, SecondImageContinuesFromTheFirst) {
  emu::Platform platform;
  emu::DriverImage first;
  ASSERT_EQ(first.Start(), kSuccess);
  auto* firstAlloc = first.Fn<decltype(FabricAddMmioMap)>("FabricAddMmioMap");
  ASSERT_NE(firstAlloc, nullptr);
  ASSERT_NE(reinterpret_cast<void*>(firstAlloc), reinterpret_cast<void*>(&FabricAddMmioMap));
  // This binary's own copy joins the list the image published.
  ASSERT_EQ(HeapListConstructor(), kSuccess);

  uint64_t base = 0;
  uint64_t length = 0x100000;
  FabricMmioAttribute attribute = kBelow;
  ASSERT_EQ(firstAlloc(&base, &length, ByDie(0, 0), &attribute), kSuccess);
  EXPECT_EQ(base, 0xFEA00000u);
  ASSERT_EQ(FabricAddMmioMap(&base, &length, ByDie(0, 0), &attribute), kSuccess);
  EXPECT_EQ(base, 0xFE900000u);
  ASSERT_EQ(firstAlloc(&base, &length, ByDie(0, 0), &attribute), kSuccess);
  EXPECT_EQ(base, 0xFE800000u);
}

}  // namespace
