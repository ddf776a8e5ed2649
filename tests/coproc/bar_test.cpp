// The co-processor's base address: mailbox lookup, the window set-up and the
// recovery check.
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "coproc/coproc.h"
#include "emu/devices/coproc.h"
#include "emu/devices/pci.h"
#include "fabric/fabric.h"
#include "heap/heap.h"
#include "tests/coproc/indirect_access.h"
#include "tests/support/stop.h"

namespace {

using namespace coproc_test;

TEST(GetKexMboxLocation, FromBits20To31OfTheLowHalf) {
  const struct {
    uint32_t low;
    BOOLEAN found;
    uint32_t mailbox;
  } cases[] = {
      {0x000FFFFF, FALSE, 0xDEADBEEF}, {0x00000000, FALSE, 0xDEADBEEF}, {0x00100000, TRUE, 0x00110570},
      {0xFEA00101, TRUE, 0xFEA10570},  {0xFFFFFFFF, TRUE, 0xFFF10570},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "low 0x" << c.low);
    emu::Platform platform;
    // The high half plays no part.
    EmuCoprocSetBase(c.low, 0x12);
    uint32_t mailbox = 0xDEADBEEF;
    EXPECT_EQ(GetKexMboxLocation(&mailbox), c.found);
    EXPECT_EQ(mailbox, c.mailbox);
    EXPECT_EQ(Record(), IndirectRead(kLow, c.low));
  }
  // Nowhere to put the address: nothing is read.
  emu::Platform platform;
  EXPECT_EQ(GetKexMboxLocation(nullptr), FALSE);
  EXPECT_TRUE(emu::AccessLog().empty());
}

class KexBarInit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HeapListConstructor(), kSuccess);
    EmuCoprocSetBase(0, 0);
    MachineLogClear();
  }
  static bool TableExists() {
    LocateHeapBufferParams p = {0xA03D, 0, nullptr};
    return LocateHeapBuffer(&p) == 0u;
  }

 public:
  // A buffer under the table's handle too small for the table: the
  // allocator refuses it, so the set-up's allocation fails.
  static void BreakTheAllocator() {
    AllocateHeapBufferParams p = {16, 0xA03D, 4, nullptr};
    ASSERT_EQ(AllocateHeapBuffer(&p), 0u);
  }

 protected:
  emu::Platform platform;
};

// The whole road of a fresh set-up: the APIC base, the base register, the
// table layout's register and MSR reads (topology, die count, lowTop, highTop,
// the one die's limit register), then the pair, low half first, each as an
// index write followed by a data write.
TEST_F(KexBarInit, FreshTableProgramsTheTopMegabyteOfTheFixedRegion) {
  KexBarInitEarlyV2();
  const std::vector<Access> expected = Concat({
      {MsrR(0x1B, 0xFEE00900)},
      IndirectRead(kLow, 0),
      {MemR(0xF00C1200, 0x1), MemR(0xF00C1200, 0x1)},
      {MsrR(0xC001001A, 0x80000000), MsrR(0xC001001D, 0x480000000)},
      {MemR(0xF00C03FC, 0)},
      IndirectWrite(kLow, 0xFEA00101),
      IndirectWrite(kHigh, 0),
  });
  EXPECT_EQ(Record(), expected);
  EXPECT_EQ(EmuCoprocPeekBaseLow(), 0xFEA00101u);
  EXPECT_EQ(EmuCoprocPeekBaseHigh(), 0u);
}

TEST_F(KexBarInit, ApplicationProcessorReadsNothingButTheApicBase) {
  MachineSetMsr(0x1B, 0xFEE00800);
  KexBarInitEarlyV2();
  EXPECT_EQ(Record(), std::vector<Access>{MsrR(0x1B, 0xFEE00800)});
  EXPECT_FALSE(TableExists());
}

TEST_F(KexBarInit, AssignedBaseIsLeftAlone) {
  EmuCoprocSetBase(0x00100000, 0);
  MachineLogClear();
  KexBarInitEarlyV2();
  EXPECT_EQ(Record(), Concat({{MsrR(0x1B, 0xFEE00900)}, IndirectRead(kLow, 0x00100000)}));
  EXPECT_FALSE(TableExists());
}

// The co-processor's stops: no base for the mailbox lookup, and no window
// for the set-up (the allocation fails, or gives a window the register pair
// cannot hold: one carved below a 64 KB piece handed out before is not
// 1 MB-aligned). Held without a debugger; released, the call returns having
// programmed and sent nothing, and having shown only that stop.
class CoprocStop;
struct StopCase {
  const char* name;
  uint32_t code;
  std::function<void()> arrange;
  std::function<void(CoprocStop&)> run;
  std::function<void(const CoprocStop&)> released;  // further checks after the released run
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class CoprocStop : public KexBarInit, public ::testing::WithParamInterface<StopCase> {
 public:
  void Arrange() {
    GetParam().arrange();
    MachineLogClear();
  }
  void ExpectNothingProgrammedOrSent() const {
    EXPECT_TRUE(WritesTo(kData).empty());
    EXPECT_EQ(EmuCoprocPeekBaseLow(), 0u);
    EXPECT_EQ(EmuCoprocCommandCount(), 0u);
    EXPECT_EQ(state, 0x77u);
  }
  uint32_t state = 0x77;
  EFI_STATUS status = 0;
};

const StopCase kStopCases[] = {
    {"NoMailboxBase", 0x20310106, [] { EmuCoprocSetBase(0, 0); },
     [](CoprocStop& t) { t.status = KexMboxBiosQueryHSTIState(&t.state); },
     [](const CoprocStop& t) {
       EXPECT_EQ(t.status, kDeviceError);
       // Nothing after the lookup: no set-up, no recovery check.
       EXPECT_TRUE(emu::AccessesOf(AccessKind::MsrRead).empty());
     }},
    {"SetUpAllocationFails", 0x20300595, [] { KexBarInit::BreakTheAllocator(); },
     [](CoprocStop&) { KexBarInitEarlyV2(); }, nullptr},
    {"SetUpWindowUnaligned", 0x20300595,
     [] {
       uint64_t base = 0;
       uint64_t length = 0x10000;
       FabricMmioAttribute attribute = 0;
       ASSERT_EQ(FabricAddMmioMap(&base, &length, 0x8000, &attribute), kSuccess);
     },
     [](CoprocStop&) { KexBarInitEarlyV2(); }, nullptr},
};

TEST_P(CoprocStop, HeldWithoutDebugger) {
  Arrange();
  EXPECT_TRUE(HeldAt(
      platform, GetParam().code, [&] { GetParam().run(*this); }, 20000));
  ExpectNothingProgrammedOrSent();
}

TEST_P(CoprocStop, ReleasedProgramsNothing) {
  Arrange();
  EXPECT_TRUE(ReleasedAt(platform, GetParam().code, [&] { GetParam().run(*this); }));
  EXPECT_EQ(Port80Words(), (std::vector<uint32_t>{GetParam().code}));
  ExpectNothingProgrammedOrSent();
  if (GetParam().released) GetParam().released(*this);
}

INSTANTIATE_TEST_SUITE_P(Stops, CoprocStop, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The window must lie below 4 GB, as the mailbox is located from the low
// half alone. A shared table whose fixed region (slot 0) another driver
// moved: a region ending exactly at 4 GB serves the window from its top; one
// that crosses 4 GB or wraps past the last address is not used, and the
// window comes from the second region (slot 1, 0x80000000-0xF0000000) or,
// when that one wraps too, cannot be had.
TEST_F(KexBarInit, WindowMustEndAtOrBelowFourGigabytes) {
  constexpr uint64_t kWraps = 0xFFFFFFFFFFF00000;  // + 0x100000 passes the last address
  const struct {
    const char* name;
    uint64_t fixedBase, fixedSize;
    uint64_t secondBase;  // 0: the second region as laid out
    uint32_t low, high;
    std::vector<uint32_t> stops;
  } cases[] = {
      {"ends at 4 GB", 0xFFE00000, 0x200000, 0, 0xFFF00101, 0, {}},
      {"crosses 4 GB", 0xFFF00000, 0x200000, 0, 0xEFF00101, 0, {}},
      {"wraps", kWraps, 0x100000, 0, 0xEFF00101, 0, {}},
      {"wraps, and so does the second region", kWraps, 0x100000, kWraps, 0, 0, {0x20300595}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmuCoprocSetBase(0, 0);
    uint64_t base = 0;
    uint64_t length = 0;
    FabricMmioAttribute attribute = 0;
    ASSERT_EQ(FabricAddMmioMap(&base, &length, 0x8000, &attribute), kSuccess);  // lays the table out
    LocateHeapBufferParams p = {0xA03D, 0, nullptr};
    ASSERT_EQ(LocateHeapBuffer(&p), 0u);
    auto* below = static_cast<uint8_t*>(p.BufferPtr) + 256;  // below-4 GB regions, 32 bytes a slot
    const uint64_t fixed[4] = {c.fixedBase, c.fixedSize, 0, 0};
    std::memcpy(below, fixed, sizeof(fixed));
    const uint64_t second[4] = {c.secondBase == 0 ? 0x80000000 : c.secondBase,
                                c.secondBase == 0 ? uint64_t{0x70000000} : uint64_t{0x100000}, 0, 0};
    std::memcpy(below + 32, second, sizeof(second));
    MachineLogClear();
    AttachReleasingDebugger();
    KexBarInitEarlyV2();
    EXPECT_EQ(Port80Words(), c.stops);
    EXPECT_EQ(EmuCoprocPeekBaseLow(), c.low);
    EXPECT_EQ(EmuCoprocPeekBaseHigh(), c.high);
  }
}

TEST(CheckKexRecoveryFlag, AnswerComesFromTheReadAfterTheWait) {
  const struct {
    const char* name;
    uint32_t state, after;
    uint32_t changedState, changeAt;
    BOOLEAN recovery;
    uint32_t reads;
  } cases[] = {
      {"normal (1)", 1, 0, 0, ~0u, FALSE, 2},
      {"normal (3)", 3, 0, 0, ~0u, FALSE, 2},
      {"recovery (2)", 2, 0, 0, ~0u, TRUE, 2},
      {"state 0 keeps reading", 2, 3, 0, ~0u, TRUE, 5},
      {"2 ends the wait, then 1", 2, 0, 1, 1, FALSE, 2},
      {"1 ends the wait, then 2", 1, 0, 2, 1, TRUE, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Platform platform;
    EmuCoprocSetRecoveryState(c.state, c.after);
    EmuCoprocSetRecoveryChange(c.changedState, c.changeAt);
    EXPECT_EQ(CheckKexRecoveryFlag(), c.recovery);
    EXPECT_EQ(EmuCoprocStatusReads(), c.reads);
    const auto mailboxReads = emu::MemAccessesIn(kMailbox, 4);
    EXPECT_EQ(mailboxReads.size(), c.reads);
    for (const Access& a : mailboxReads) {
      EXPECT_EQ(a.kind, AccessKind::MemRead);
      EXPECT_EQ(a.width, 4);
    }
  }
}

TEST(CheckKexRecoveryFlag, StateNeverReportedKeepsReading) {
  emu::Platform platform;
  EmuCoprocSetRecoveryState(0, 0);
  EXPECT_FALSE(platform.RunBudgeted(10000, [] { (void)CheckKexRecoveryFlag(); }));
  EXPECT_GT(EmuCoprocStatusReads(), 1000u);
}

// No base after a failed, released set-up: recovery is reported so that no
// command goes out, and no window address is read.
TEST_F(KexBarInit, RecoveryCheckWithoutABaseReadsNoWindow) {
  BreakTheAllocator();
  AttachReleasingDebugger();
  EXPECT_EQ(CheckKexRecoveryFlag(), TRUE);
  for (const Access& a : emu::AccessesOf(AccessKind::MemRead))
    EXPECT_TRUE(a.address >= 0xF0000000 && a.address < 0xF0100000) << emu::DescribeAccess(a);
  EXPECT_EQ(EmuCoprocStatusReads(), 0u);
}

}  // namespace
