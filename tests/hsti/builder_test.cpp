// The driver's own table: built, published and left behind exactly as the
// published layout says, and what the entry does when it cannot.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

#include "emu/devices/coproc.h"
#include "emu/machine.h"
#include "emu/platform.h"
#include "emu/standard.h"
#include "tests/hsti/hsti_test_util.h"

namespace {

using namespace hsti_test;

// The platform's table with verified byte 4 = v (the host side's witness).
Bytes ExpectedPlatformTable(uint8_t verified4) {
  Bytes b(standard::kPlatformTableSize);
  standard::WritePlatformTable(b.data(), verified4);
  return b;
}

class Builder : public ::testing::Test {
 protected:
  emu::Firmware& fw() { return platform_.firmware(); }
  EFI_STATUS Run() { return HstiDriverEntry(platform_.imageHandle(), fw().SystemTable()); }
  emu::Platform platform_;
};

TEST_F(Builder, PublishesThePlatformTableAndKeepsOnlyTheInstance) {
  const uint64_t mark = fw().AllocationCount();
  ASSERT_EQ(Run(), standard::kSuccess);
  auto aips = AdapterInfos(fw());
  ASSERT_EQ(aips.size(), 1u);
  // The default co-processor reports no verified state.
  EXPECT_EQ(ReadTable(aips[0]), ExpectedPlatformTable(0x00));

  HstiInstance* inst = InstanceOf(aips[0]);
  std::vector<emu::PoolBlock> left = fw().LivePoolSince(mark);
  ASSERT_EQ(left.size(), 2u);
  std::sort(left.begin(), left.end(), [](auto& a, auto& b) { return a.size < b.size; });
  EXPECT_EQ(left[0].address, inst);
  EXPECT_EQ(left[1].address, inst->Table);
  EXPECT_EQ(left[1].size, standard::kPlatformTableSize);
  EXPECT_EQ(inst->TableCapacity, standard::kPlatformTableSize);
}

TEST_F(Builder, TableAllocationFailureAsksNoOne) {
  MachineLogClear();
  const uint64_t mark = fw().AllocationCount();
  fw().FailCall(emu::Service::AllocatePool, 1);
  EXPECT_EQ(Run(), standard::kOutOfResources);
  EXPECT_EQ(MachineLogCount(), 0u);  // the co-processor is not asked
  EXPECT_TRUE(AdapterInfos(fw()).empty());
  EXPECT_TRUE(fw().LivePoolSince(mark).empty());
}

// Failing the nth allocation of the entry: the builder's table (1), the
// instance (2), its copy (3), then what the verified-bit step obtains. One
// process per case, so every driver copy starts fresh.
class BuilderAllocationFailure : public Builder, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(BuilderAllocationFailure, LeavesNothingOrTheWholeTable) {
  const uint64_t nth = GetParam();
  const uint64_t mark = fw().AllocationCount();
  fw().FailCall(emu::Service::AllocatePool, nth);
  const EFI_STATUS status = Run();
  const bool injected = fw().InjectedFailureCount() != 0;
  fw().ClearFailures();
  EXPECT_EQ(fw().BadFreeCount(), 0u);
  if (standard::IsError(status)) {
    EXPECT_LE(nth, 3u);
    EXPECT_EQ(status, standard::kOutOfResources);
    EXPECT_TRUE(fw().LivePoolSince(mark).empty());
    EXPECT_TRUE(AdapterInfos(fw()).empty());
    return;
  }
  // Past the publication a failure only costs the verified-bit step, whose
  // bits the published copy holds already.
  EXPECT_TRUE(nth > 3 || !injected);
  ASSERT_EQ(AdapterInfos(fw()).size(), 1u);
  EXPECT_EQ(ReadTable(AdapterInfos(fw())[0]), ExpectedPlatformTable(0x00));
  EXPECT_EQ(fw().LivePoolSince(mark).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Nth, BuilderAllocationFailure, ::testing::Range<uint64_t>(1, 9));

// The co-processor's state word: only bits 0 and 2 reach verified byte 4
// (offset 540 of the published table); in recovery mode no command goes out
// and nothing is verified.
struct StateCase {
  const char* name;
  uint32_t status;
  uint32_t state;
  bool recovery;
  uint8_t verified4;
};

const StateCase kStateCases[] = {
    {"State0", 0, 0x00000000, false, 0x00},
    {"State1", 0, 0x00000001, false, 0x01},
    {"State4", 0, 0x00000004, false, 0x04},
    {"State5", 0, 0x00000005, false, 0x05},
    {"AllOnes", 0, 0xFFFFFFFF, false, 0x05},
    {"AllButBits0And2", 0, 0xFFFFFFFA, false, 0x00},
    // The query's status is not looked at; its word is.
    {"State5Status7", 7, 0x00000005, false, 0x05},
    {"RecoveryMode", 0, 0x00000005, true, 0x00},
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class BuilderStateWord : public Builder, public ::testing::WithParamInterface<StateCase> {};

TEST_P(BuilderStateWord, SetsOnlyTheCoprocessorsBits) {
  EmuCoprocSetAnswer(GetParam().status, GetParam().state);
  if (GetParam().recovery) EmuCoprocSetRecoveryState(2, 0);
  ASSERT_EQ(Run(), standard::kSuccess);
  ASSERT_EQ(AdapterInfos(fw()).size(), 1u);
  EXPECT_EQ(ReadTable(AdapterInfos(fw())[0]), ExpectedPlatformTable(GetParam().verified4));
  EXPECT_EQ(EmuCoprocCommandCount(), GetParam().recovery ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(States, BuilderStateWord, ::testing::ValuesIn(kStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Builder, TablePublishedByAnotherImageGetsTheFreshBits) {
  // The other image's table with role 1 and this ID, verified byte 4 = 02.
  Bytes theirs = ExpectedPlatformTable(0x02);
  FakeAip other = FakeAip::Make(theirs);
  other.setStatus = standard::kSuccess;
  other.Install(fw());
  EmuCoprocSetAnswer(0, 0x4);

  const uint64_t mark = fw().AllocationCount();
  EXPECT_EQ(Run(), standard::kAlreadyStarted);
  EXPECT_EQ(AdapterInfos(fw()).size(), 1u);
  EXPECT_TRUE(fw().LivePoolSince(mark).empty());  // the builder's own table is released too
  ASSERT_EQ(other.setCalls, 1);
  ASSERT_EQ(other.lastSetSize, standard::kPlatformTableSize);
  // The fresh bit is ORed in and the earlier one kept: 02 | 04.
  EXPECT_EQ(Bytes(other.lastSet, other.lastSet + standard::kPlatformTableSize), ExpectedPlatformTable(0x06));
}

}  // namespace
