// The allocator's texts (debug print on in this build).
#include <gtest/gtest.h>

#include <cstring>

#include "emu/debug_text.h"
#include "emu/platform.h"
#include "fabric/fabric.h"
#include "heap/heap.h"
#include "tests/fabric/fabric_test_util.h"

namespace {

using namespace fabric_test;

using Messages = std::vector<std::string>;

class FabricPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HeapListConstructor(), kSuccess);
    MachineLogClear();
  }
  static Messages Alloc(uint64_t base, uint64_t length, FabricTarget target, FabricMmioAttribute attribute,
                        EFI_STATUS expected) {
    MachineLogClear();
    EXPECT_EQ(FabricAddMmioMap(&base, &length, target, &attribute), expected);
    return emu::DebugMessages();
  }
  emu::Platform platform;
};

// The entry text is out before the table is looked for or laid out (its
// first register read), so a stop while the table is made follows it.
TEST_F(FabricPrint, EntryTextBeforeTheTableIsMade) {
  uint64_t base = 0;
  uint64_t length = 0x10000;
  FabricMmioAttribute attribute = 0;
  ASSERT_EQ(FabricAddMmioMap(&base, &length, ByDie(0, 0), &attribute), kSuccess);
  const std::vector<Access> log = emu::AccessLog();
  size_t textBytes = 0;
  for (const Access& a : log) {
    if (a.kind == AccessKind::MemRead) break;
    textBytes += a.kind == AccessKind::PortWrite && a.address == 0x80 && a.width == 1;
  }
  EXPECT_EQ(textBytes, std::string("RUK FabricAddMmioMap\r\n").size());
}

TEST_F(FabricPrint, Texts) {
  const struct {
    const char* name;
    uint64_t base, length;
    FabricTarget target;
    uint8_t attribute;
    EFI_STATUS status;
    Messages texts;
  } cases[] = {
      {"success",
       0,
       0x100000,
       ByDie(0, 0),
       0x00,
       kSuccess,
       {"RUK FabricAddMmioMap\r\n", "  Successfully Allocate MMIO at 0xFEA00000 ~ 0xFEAFFFFF\r\n"}},
      {"above 4 GB",
       0,
       0x1000000,
       ByDie(0, 0),
       0x40,
       kSuccess,
       {"RUK FabricAddMmioMap\r\n", "  Successfully Allocate MMIO at 0x10000000000 ~ 0x10000FFFFFF\r\n"}},
      {"kind 2 prints no range",
       0x12340000,
       0x10000,
       ByDie(0, 0),
       0x80,
       kSuccess,
       {"RUK FabricAddMmioMap\r\n"}},
      {"kind 3 shows the base passed in",
       0x12340000,
       0x10000,
       ByDie(0, 0),
       0xC0,
       kSuccess,
       {"RUK FabricAddMmioMap\r\n", "  Successfully Allocate MMIO at 0x12340000 ~ 0x1234FFFF\r\n"}},
      // The end shown is ((base + length) >> 16) - 1 in 64 KB blocks: a
      // range that does not end on a 64 KB line (here 0x12357FFF) shows the
      // end of the block before the one holding its last byte.
      {"kind 3, range not ending on 64 KB",
       0x12348000,
       0x10000,
       ByDie(0, 0),
       0xC0,
       kSuccess,
       {"RUK FabricAddMmioMap\r\n", "  Successfully Allocate MMIO at 0x12340000 ~ 0x1234FFFF\r\n"}},
      {"socket 3, kind 3",
       0x12340000,
       0x10000,
       0x8700,
       0xC0,
       kSuccess,
       {"RUK FabricAddMmioMap\r\n", "  Successfully Allocate MMIO at 0x12340000 ~ 0x1234FFFF\r\n"}},
      {"socket 2, below 4 GB: no slot, no text",
       0,
       0x10000,
       0x8200,
       0x00,
       kAborted,
       {"RUK FabricAddMmioMap\r\n"}},
      {"disabled die",
       0,
       0x10000,
       ByDie(1, 2),
       0x00,
       kAborted,
       {"RUK FabricAddMmioMap\r\n",
        "  ERROR: SORVE try to set MMIO for Socket 1 Die 2, but seems MMIO allocation has been disabled for "
        "this DIE by PcdQelAllocateMmioBelow4GOnSocketN\r\n"}},
      {"no room",
       0,
       0x80000000,
       ByDie(0, 0),
       0x00,
       kOutOfResources,
       {"RUK FabricAddMmioMap\r\n", "  No enough space, the biggest MMIO size is 0x70000000\r\n"}},
      {"no bus owner, no text", 0, 0x10000, ByBus(3), 0x00, kAborted, {"RUK FabricAddMmioMap\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Alloc(c.base, c.length, c.target, c.attribute, c.status), c.texts);
  }
}

// A region of the shared table that wraps is named before it is passed
// over; the request is then served from the second region.
TEST_F(FabricPrint, RegionOutsideTheMmioSpaceIsNamed) {
  uint64_t base = 0;
  uint64_t length = 0;
  FabricMmioAttribute attribute = 0;
  ASSERT_EQ(FabricAddMmioMap(&base, &length, ByDie(0, 0), &attribute), kSuccess);  // lays the table out
  LocateHeapBufferParams p = {kTableHandle, 0, nullptr};
  ASSERT_EQ(LocateHeapBuffer(&p), 0u);
  const uint64_t wraps[4] = {0xFFFFFFFFFF000000, 0x2000000, 0, 0};
  std::memcpy(static_cast<uint8_t*>(p.BufferPtr) + 256, wraps, sizeof(wraps));
  EXPECT_EQ(
      Alloc(0, 0x10000, ByDie(0, 0), 0x00, kSuccess),
      (Messages{
          "RUK FabricAddMmioMap\r\n",
          "  ERROR: MMIO region 0xFFFFFFFFFF000000 size 0x2000000 is outside the MMIO space, not used\r\n",
          "  Successfully Allocate MMIO at 0xEFFF0000 ~ 0xEFFFFFFF\r\n"}));
}

}  // namespace
