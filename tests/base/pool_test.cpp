// Pool allocation: the boot service's status turned into a pointer, memory
// types, zero filling and copying.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/memory.h"
#include "base/services.h"
#include "emu/platform.h"
#include "emu/standard.h"

namespace {

// A boot-services table whose AllocatePool answers with a chosen status and
// leaves a chosen pointer behind, whatever the status.
struct FakePool {
  EFI_STATUS status = standard::kSuccess;
  void* left = nullptr;
  int calls = 0;
  // The type and size start at values that no test here requests, so a later match, even on size
  // 0, shows that the service was really called with them.
  EFI_MEMORY_TYPE type = EfiMaxMemoryType;
  UINTN size = ~0ULL;
};
FakePool gFake;

// Stores the pointer before returning the status, on errors too, so a caller that judged the
// outcome by the pointer instead of the status would be caught.
EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  gFake.calls++;
  gFake.type = type;
  gFake.size = size;
  *buffer = gFake.left;
  return gFake.status;
}

class PoolStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every other entry stays null, so AllocatePool is the one service a pool function can call
    // through this table.
    std::memset(&services_, 0, sizeof(services_));
    services_.AllocatePool = FakeAllocatePool;
    mBootServices = &services_;
    // The fake is a global that outlives each test, so its counter and recorded arguments have to
    // be reset here.
    gFake = FakePool{};
  }
  // The table is a member of the fixture and dies with it; the global pointer must not outlast it.
  void TearDown() override { mBootServices = nullptr; }

  EFI_BOOT_SERVICES services_;
};

TEST_F(PoolStatus, AnErrorGivesNullWhateverTheServiceLeft) {
  std::vector<uint8_t> area(64, 0xCC);
  gFake.left = area.data();
  for (EFI_STATUS status :
       {standard::kOutOfResources, standard::kInvalidParameter, EFI_STATUS{0x8000000000000000}}) {
    SCOPED_TRACE(status);
    gFake.status = status;
    EXPECT_EQ(PoolAlloc(EFI_MEMORY_TYPE{standard::kBootServicesData}, 64), nullptr);
    EXPECT_EQ(PoolAllocZeroed(EFI_MEMORY_TYPE{standard::kRuntimeServicesData}, 64), nullptr);
    const uint8_t source[64] = {1, 2, 3};
    EXPECT_EQ(PoolAllocCopy(64, source), nullptr);
  }
  // Neither the zeroed nor the copying form wrote to what the service left.
  EXPECT_EQ(area, std::vector<uint8_t>(64, 0xCC));
}

TEST_F(PoolStatus, SuccessOrAWarningGivesTheBuffer) {
  std::vector<uint8_t> area(16, 0xCC);
  gFake.left = area.data();
  for (EFI_STATUS status : {standard::kSuccess, standard::kWarnStaleData}) {
    gFake.status = status;
    EXPECT_EQ(PoolAlloc(EFI_MEMORY_TYPE{standard::kRuntimeServicesData}, 16), area.data());
    EXPECT_EQ(gFake.type, EFI_MEMORY_TYPE{standard::kRuntimeServicesData});
    EXPECT_EQ(gFake.size, 16u);
  }
  EXPECT_EQ(area, std::vector<uint8_t>(16, 0xCC));  // the plain form leaves it as it is
  EXPECT_EQ(PoolAllocZeroed(EFI_MEMORY_TYPE{standard::kBootServicesData}, 16), area.data());
  EXPECT_EQ(area, std::vector<uint8_t>(16, 0));
}

TEST_F(PoolStatus, CopyOfZeroBytesNeverReadsTheSource) {
  std::vector<uint8_t> area(8, 0xCC);
  gFake.left = area.data();
  // Any read of this source would fault.
  const void* unreadable = reinterpret_cast<const void*>(uintptr_t{8});
  EXPECT_EQ(PoolAllocCopy(0, unreadable), area.data());
  EXPECT_EQ(PoolAllocCopy(0, nullptr), area.data());
  EXPECT_EQ(gFake.type, EFI_MEMORY_TYPE{standard::kBootServicesData});
  EXPECT_EQ(gFake.size, 0u);
  EXPECT_EQ(area, std::vector<uint8_t>(8, 0xCC));
}

TEST_F(PoolStatus, CopyWithoutASourceAllocatesNothing) {
  EXPECT_EQ(PoolAllocCopy(16, nullptr), nullptr);
  // The fake would hand back null here anyway, so it is the call count that shows the refusal
  // comes before the service is asked.
  EXPECT_EQ(gFake.calls, 0);
}

TEST_F(PoolStatus, NothingIsAllocatedBeforeStartUp) {
  mBootServices = nullptr;
  const uint8_t source[4] = {};
  EXPECT_EQ(PoolAlloc(EFI_MEMORY_TYPE{standard::kBootServicesData}, 4), nullptr);
  EXPECT_EQ(PoolAllocZeroed(EFI_MEMORY_TYPE{standard::kBootServicesData}, 4), nullptr);
  EXPECT_EQ(PoolAllocCopy(4, source), nullptr);
}

// The same operations against the emulated firmware's pool.
class Pool : public ::testing::Test {
 protected:
  emu::Platform platform_;
};

TEST_F(Pool, AllocatesLiveBlocksOfTheRequestedTypeAndSize) {
  void* bs = PoolAlloc(EFI_MEMORY_TYPE{standard::kBootServicesData}, 40);
  void* rt = PoolAllocZeroed(EFI_MEMORY_TYPE{standard::kRuntimeServicesData}, 1001);
  ASSERT_NE(bs, nullptr);
  ASSERT_NE(rt, nullptr);
  const emu::PoolBlock* a = platform_.firmware().Block(bs);
  const emu::PoolBlock* b = platform_.firmware().Block(rt);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->type, EFI_MEMORY_TYPE{standard::kBootServicesData});
  EXPECT_EQ(a->size, 40u);
  EXPECT_EQ(b->type, EFI_MEMORY_TYPE{standard::kRuntimeServicesData});
  EXPECT_EQ(b->size, 1001u);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(rt), static_cast<uint8_t*>(rt) + 1001),
            std::vector<uint8_t>(1001, 0));
  EXPECT_EQ(platform_.firmware().LivePool().size(), 2u);
}

TEST_F(Pool, CopyIsABootServicesBufferHoldingTheSource) {
  std::vector<uint8_t> source(798);
  for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<uint8_t>(i * 13 + 1);
  auto* copy = static_cast<uint8_t*>(PoolAllocCopy(source.size(), source.data()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(copy, copy + source.size()), source);
  const emu::PoolBlock* block = platform_.firmware().Block(copy);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->type, EFI_MEMORY_TYPE{standard::kBootServicesData});
  EXPECT_EQ(block->size, source.size());
}

TEST_F(Pool, FailedAllocationsLeaveNothingBehind) {
  platform_.firmware().FailAlways(emu::Service::AllocatePool, standard::kOutOfResources);
  const uint8_t source[8] = {};
  EXPECT_EQ(PoolAlloc(EFI_MEMORY_TYPE{standard::kBootServicesData}, 8), nullptr);
  EXPECT_EQ(PoolAllocZeroed(EFI_MEMORY_TYPE{standard::kBootServicesData}, 8), nullptr);
  EXPECT_EQ(PoolAllocCopy(8, source), nullptr);
  EXPECT_EQ(platform_.firmware().CallCount(emu::Service::AllocatePool), 3u);
  EXPECT_TRUE(platform_.firmware().LivePool().empty());
}

}  // namespace
