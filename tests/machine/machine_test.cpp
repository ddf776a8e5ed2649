// The emulated machine core: the access record, device dispatch, model-
// specific registers and their hooks, the time-stamp counter and the budget.
#include "emu/machine.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "hw/processor.h"
#include "tests/support/access.h"

namespace {

using support::Acc;

class Machine : public ::testing::Test {
 protected:
  void SetUp() override { MachineReset(log_.data(), log_.size()); }

  std::vector<Access> Log() const {
    std::vector<Access> out;
    for (size_t i = 0; i < MachineLogCount(); i++) out.push_back(*MachineLogAt(i));
    return out;
  }

  std::vector<Access> log_ = std::vector<Access>(64);
};

// A device that remembers its last write and answers reads with a pattern
// that depends on the offset, so a wrong offset or width shows.
struct Recorder {
  uint64_t lastOffset = ~0ULL;
  unsigned lastWidth = 0;
  uint64_t lastValue = 0;
  int writes = 0;
  int reads = 0;
};

uint64_t RecorderRead(void* context, uint64_t offset, unsigned width) {
  auto* r = static_cast<Recorder*>(context);
  r->reads++;
  r->lastOffset = offset;
  r->lastWidth = width;
  return 0xA5A5A5A5A5A5A500ULL | offset;
}

void RecorderWrite(void* context, uint64_t offset, unsigned width, uint64_t value) {
  auto* r = static_cast<Recorder*>(context);
  r->writes++;
  r->lastOffset = offset;
  r->lastWidth = width;
  r->lastValue = value;
}

MachineDevice Device(bool isPort, uint64_t base, uint64_t length, Recorder* r) {
  return MachineDevice{isPort, base, length, r, RecorderRead, RecorderWrite};
}

TEST_F(Machine, RecordsEveryOperationInOrder) {
  MachineSetMsr(0x1B, 0xFEE00900);
  MachineSetDr(3, 0x3333);
  MachineSetCr4(0x668);
  MachineSetDebuggerAnswer(0x1234);
  MachineSetTsc(100, 7);

  CpuIoWrite8(0x80, 0x12);
  CpuIoWrite16(0xE0, 0xDEAD);
  CpuIoWrite32(0x80, 0x12345678);
  EXPECT_EQ(CpuIoRead8(0x61), 0xFF);
  CpuIoWrite32Ex(0xABCD99CC, 0x11111111, 0x22222222);
  CpuMmioWrite64(0xFED00000, 0x0102030405060708ULL);
  EXPECT_EQ(CpuMmioRead16(0xFED00010), 0xFFFF);
  EXPECT_EQ(CpuMsrRead(0x1B), 0xFEE00900u);
  CpuMsrWrite(0xC001100A, 5);
  CpuDr2Write(0x2222);
  EXPECT_EQ(CpuDr3Read(), 0x3333u);
  EXPECT_EQ(CpuDr7Read(), 0x400u);
  EXPECT_EQ(CpuCr4Read(), 0x668u);
  CpuCr4Write(0x6E8);
  EXPECT_EQ(CpuDebuggerQuery(), 0x1234);
  EXPECT_EQ(CpuTscRead(), 107u);
  EXPECT_EQ(CpuTscRead(), 114u);
  CpuPause();

  EXPECT_EQ(Log(), (std::vector<Access>{
                       Acc(AccessKind::PortWrite, 1, 0x80, 0x12, 0),
                       Acc(AccessKind::PortWrite, 2, 0xE0, 0xDEAD, 0),
                       Acc(AccessKind::PortWrite, 4, 0x80, 0x12345678, 0),
                       Acc(AccessKind::PortRead, 1, 0x61, 0xFF, 0),
                       Acc(AccessKind::PortWriteEx, 4, 0xABCD99CC, 0x11111111, 0x22222222),
                       Acc(AccessKind::MemWrite, 8, 0xFED00000, 0x0102030405060708ULL, 0),
                       Acc(AccessKind::MemRead, 2, 0xFED00010, 0xFFFF, 0),
                       Acc(AccessKind::MsrRead, 8, 0x1B, 0xFEE00900, 0),
                       Acc(AccessKind::MsrWrite, 8, 0xC001100A, 5, 0),
                       Acc(AccessKind::DrWrite, 8, 2, 0x2222, 0),
                       Acc(AccessKind::DrRead, 8, 3, 0x3333, 0),
                       Acc(AccessKind::DrRead, 8, 7, 0x400, 0),
                       Acc(AccessKind::Cr4Read, 8, 4, 0x668, 0),
                       Acc(AccessKind::Cr4Write, 8, 4, 0x6E8, 0),
                       Acc(AccessKind::DebuggerQuery, 0, 0xBACCD00B, 0x1234, 2),
                       Acc(AccessKind::TscRead, 8, 0, 107, 0),
                       Acc(AccessKind::TscRead, 8, 0, 114, 0),
                       Acc(AccessKind::Pause, 0, 0, 0, 0),
                   }));
  // Register writes are visible to the peeks, which record nothing.
  EXPECT_EQ(MachinePeekDr(2), 0x2222u);
  EXPECT_EQ(MachinePeekCr4(), 0x6E8u);
  EXPECT_EQ(MachinePeekMsr(0xC001100A), 5u);
  EXPECT_EQ(MachineLogCount(), 18u);
  EXPECT_EQ(MachineAccessCount(), 18u);
}

TEST_F(Machine, FullRecordCountsWhatItCannotStore) {
  MachineReset(log_.data(), 2);
  for (int i = 0; i < 5; i++) CpuIoWrite8(0x80, static_cast<uint8_t>(i));
  EXPECT_EQ(MachineLogCount(), 2u);
  EXPECT_EQ(MachineLogDropped(), 3u);
  EXPECT_EQ(MachineAccessCount(), 5u);
  EXPECT_EQ(MachineLogAt(1)->value, 1u);
  EXPECT_EQ(MachineLogAt(2), nullptr);

  MachineLogClear();
  EXPECT_EQ(MachineLogCount(), 0u);
  EXPECT_EQ(MachineLogDropped(), 0u);
  CpuIoWrite8(0x80, 9);
  EXPECT_EQ(MachineLogAt(0)->value, 9u);
}

TEST_F(Machine, DispatchesByKindRangeAndOffset) {
  Recorder port, mem;
  // The same numbers as a port range and as an address range: two devices.
  MachineDevice portDevice = Device(true, 0x3F8, 8, &port);
  MachineDevice memDevice = Device(false, 0x3F8, 8, &mem);
  ASSERT_TRUE(MachineAttach(&portDevice));
  ASSERT_TRUE(MachineAttach(&memDevice));

  CpuIoWrite16(0x3FB, 0xBEEF);
  EXPECT_EQ(port.writes, 1);
  EXPECT_EQ(port.lastOffset, 3u);
  EXPECT_EQ(port.lastWidth, 2u);
  EXPECT_EQ(port.lastValue, 0xBEEFu);
  EXPECT_EQ(mem.writes, 0);

  // Reads are cut to the access width, both returned and recorded.
  EXPECT_EQ(CpuMmioRead32(0x3FF), 0xA5A5A507u);
  EXPECT_EQ(mem.lastOffset, 7u);
  EXPECT_EQ(mem.lastWidth, 4u);
  EXPECT_EQ(CpuMmioRead8(0x3F8), 0x00);
  EXPECT_EQ(MachineLogAt(1)->value, 0xA5A5A507u);
  EXPECT_EQ(CpuMmioRead64(0x3F9), 0xA5A5A5A5A5A5A501ULL);

  // Just outside either end, nobody answers.
  EXPECT_EQ(CpuIoRead8(0x3F7), 0xFF);
  EXPECT_EQ(CpuIoRead8(0x400), 0xFF);
  EXPECT_EQ(port.reads, 0);

  // The extended OUT reaches the device on the low 16 bits of EDX.
  CpuIoWrite32Ex(0x777703F9, 0xCAFEF00D, 1);
  EXPECT_EQ(port.lastOffset, 1u);
  EXPECT_EQ(port.lastValue, 0xCAFEF00Du);

  MachineDetach(&port);
  CpuIoWrite8(0x3F8, 1);
  EXPECT_EQ(port.writes, 2);
  EXPECT_EQ(CpuMmioRead8(0x3F8), 0x00);  // the other device stays
}

TEST_F(Machine, UnclaimedReadsAreAllOnes) {
  // A device without a read hook answers like no device at all.
  MachineDevice writeOnly{false, 0x1000, 0x100, nullptr, nullptr, nullptr};
  ASSERT_TRUE(MachineAttach(&writeOnly));
  for (uint64_t base : {0x2000ULL, 0x1000ULL}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(CpuMmioRead8(base), 0xFFu);
    EXPECT_EQ(CpuMmioRead16(base), 0xFFFFu);
    EXPECT_EQ(CpuMmioRead32(base), 0xFFFFFFFFu);
    EXPECT_EQ(CpuMmioRead64(base), ~0ULL);
  }
  EXPECT_EQ(CpuIoRead8(0xCF9), 0xFFu);
  EXPECT_EQ(CpuIoRead16(0xCF9), 0xFFFFu);
  EXPECT_EQ(CpuIoRead32(0xCF8), 0xFFFFFFFFu);
  CpuMmioWrite32(0x1000, 1);  // dropped, still recorded
  EXPECT_EQ(MachineLogAt(MachineLogCount() - 1)->kind, AccessKind::MemWrite);
}

TEST_F(Machine, AttachRefusesOverlapsEmptyRangesAndAFullTable) {
  Recorder r;
  MachineDevice first = Device(false, 0x1000, 0x100, &r);
  ASSERT_TRUE(MachineAttach(&first));
  struct Case {
    uint64_t base, length;
    bool ok;
  } cases[] = {
      {0x0F00, 0x100, true},     // ends where it begins
      {0x1100, 0x10, true},      // begins where it ends
      {0x0FFF, 2, false},        // last byte before, first byte inside
      {0x10FF, 1, false},        // its last byte
      {0x0000, 0x10000, false},  // covers it
      {0x1080, 1, false},        // inside
      {0x5000, 0, false},        // empty
      // Ends at the top of the address space: must not wrap round and look
      // disjoint from the low ranges.
      {0xFFFFFFFFFFFFF000ULL, 0x1000, true},
      {0xFFFFFFFFFFFFFF00ULL, 0x100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Recorder other;
    MachineDevice d = Device(false, c.base, c.length, &other);
    EXPECT_EQ(MachineAttach(&d), c.ok);
  }
  EXPECT_FALSE(MachineAttach(nullptr));

  // A range that runs past the top of the address space would claim low
  // addresses through its wrapped part: refused.
  MachineReset(log_.data(), log_.size());
  MachineDevice wrapping = Device(false, 0xFFFFFFFFFFFFE000ULL, 0x4000, &r);
  EXPECT_FALSE(MachineAttach(&wrapping));
  EXPECT_EQ(CpuMmioRead8(0x1000), 0xFF);

  MachineReset(log_.data(), log_.size());
  std::vector<Recorder> many(kMachineMaxDevices + 1);
  for (size_t i = 0; i < kMachineMaxDevices; i++) {
    MachineDevice d = Device(true, 0x100 + i, 1, &many[i]);
    ASSERT_TRUE(MachineAttach(&d));
  }
  MachineDevice last = Device(true, 0x900, 1, &many.back());
  EXPECT_FALSE(MachineAttach(&last));
}

struct CountingMsr {
  uint64_t value = 0;
  int reads = 0;
  std::vector<uint64_t> writes;
};

uint64_t HookRead(void* context, uint32_t msr) {
  auto* m = static_cast<CountingMsr*>(context);
  m->reads++;
  return m->value + msr;
}

void HookWrite(void* context, uint32_t msr, uint64_t value) {
  static_cast<CountingMsr*>(context)->writes.push_back(value);
}

TEST_F(Machine, MsrsArePlainValuesUnlessHooked) {
  // Unknown registers read 0 and keep what is written.
  EXPECT_EQ(CpuMsrRead(0xC0010063), 0u);
  CpuMsrWrite(0xC0010063, 0x8000000000000003ULL);
  EXPECT_EQ(CpuMsrRead(0xC0010063), 0x8000000000000003ULL);

  CountingMsr hooked;
  hooked.value = 0x100;
  MachineMsrHook hook{0xC001100A, &hooked, HookRead, HookWrite};
  ASSERT_TRUE(MachineAddMsrHook(&hook));
  MachineSetMsr(0xC001100A, 0x55);  // the hook, not the plain value, answers
  EXPECT_EQ(CpuMsrRead(0xC001100A), 0x100u + 0xC001100A);
  CpuMsrWrite(0xC001100A, 0x77);
  EXPECT_EQ(hooked.reads, 1);
  EXPECT_EQ(hooked.writes, std::vector<uint64_t>{0x77});
  EXPECT_EQ(MachinePeekMsr(0xC001100A), 0x55u);  // the hook took the write
  EXPECT_EQ(MachineLogAt(MachineLogCount() - 2)->value, 0x100u + 0xC001100A);

  // A hook with only a write side: reads see the plain value.
  CountingMsr writeOnly;
  MachineMsrHook sink{0x1B, &writeOnly, nullptr, HookWrite};
  ASSERT_TRUE(MachineAddMsrHook(&sink));
  MachineSetMsr(0x1B, 0xFEE00900);
  CpuMsrWrite(0x1B, 0);
  EXPECT_EQ(CpuMsrRead(0x1B), 0xFEE00900u);
  EXPECT_EQ(writeOnly.writes, std::vector<uint64_t>{0});
  EXPECT_EQ(MachineAccessCount(), 7u);  // peeks and sets record nothing
}

TEST_F(Machine, ResetClearsRegistersDevicesAndHooks) {
  Recorder r;
  MachineDevice d = Device(true, 0x80, 1, &r);
  ASSERT_TRUE(MachineAttach(&d));
  CountingMsr hooked;
  MachineMsrHook hook{0x10, &hooked, HookRead, HookWrite};
  ASSERT_TRUE(MachineAddMsrHook(&hook));
  MachineSetMsr(0x20, 1);
  MachineSetDr(2, 2);
  MachineSetCr4(4);
  MachineSetDebuggerAnswer(1);
  CpuIoWrite8(0x80, 0);

  MachineReset(log_.data(), log_.size());
  EXPECT_EQ(MachineLogCount(), 0u);
  EXPECT_EQ(MachineAccessCount(), 0u);
  EXPECT_EQ(CpuIoRead8(0x80), 0xFF);
  EXPECT_EQ(CpuMsrRead(0x10), 0u);
  EXPECT_EQ(CpuMsrRead(0x20), 0u);
  EXPECT_EQ(CpuDr2Read(), 0u);
  EXPECT_EQ(CpuCr4Read(), 0u);
  EXPECT_EQ(CpuDebuggerQuery(), 0);
  EXPECT_EQ(CpuTscRead(), 1u);
  EXPECT_EQ(r.reads, 0);
  EXPECT_EQ(hooked.reads, 0);
}

std::jmp_buf gHarness;
[[noreturn]] void BudgetOut() { std::longjmp(gHarness, 1); }

TEST_F(Machine, BudgetEndsTheRunAtTheNthAccess) {
  CpuIoWrite8(0x80, 0);  // before the budget: not counted against it
  MachineSetBudget(5, BudgetOut);
  volatile int done = 0;
  if (setjmp(gHarness) == 0) {
    for (;;) {
      CpuPause();
      done = done + 1;
    }
  }
  // The fifth access ran out the budget, and it is in the record.
  EXPECT_EQ(done, 4);
  EXPECT_EQ(MachineAccessCount(), 6u);
  EXPECT_EQ(MachineLogCount(), 6u);

  // Spent: the machine runs on without a budget until a new one is set.
  for (int i = 0; i < 10; i++) CpuPause();
  EXPECT_EQ(MachineAccessCount(), 16u);

  // 0 turns a budget off before it runs out.
  MachineSetBudget(3, BudgetOut);
  MachineSetBudget(0, BudgetOut);
  for (int i = 0; i < 10; i++) CpuPause();
  EXPECT_EQ(MachineAccessCount(), 26u);
}

TEST_F(Machine, BudgetRecordsAWriteBeforeTheDeviceReacts) {
  Recorder r;
  MachineDevice d = Device(false, 0x1000, 4, &r);
  ASSERT_TRUE(MachineAttach(&d));
  MachineSetBudget(1, BudgetOut);
  if (setjmp(gHarness) == 0) CpuMmioWrite32(0x1000, 0xAB);
  ASSERT_EQ(MachineLogCount(), 1u);
  EXPECT_EQ(MachineLogAt(0)->value, 0xABu);
  EXPECT_EQ(r.writes, 0);
}

TEST_F(Machine, TscAdvancesByItsStepAtEveryRead) {
  MachineSetTsc(~0ULL - 1, 1);
  EXPECT_EQ(CpuTscRead(), ~0ULL);
  EXPECT_EQ(CpuTscRead(), 0u);  // wraps as a 64-bit counter does
  MachineSetTsc(1000, 0);
  EXPECT_EQ(CpuTscRead(), 1000u);
  EXPECT_EQ(CpuTscRead(), 1000u);
}

}  // namespace
