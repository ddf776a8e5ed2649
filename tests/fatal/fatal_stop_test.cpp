// The fatal stop: its announcement, the display cycle, the step length from
// the P-state registers, and the release by an attached debugger.
#include "hw/fatal_stop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "emu/machine.h"
#include "emu/platform.h"
#include "tests/support/access.h"

namespace {

constexpr uint32_t kPStateStatus = 0xC0010063;
constexpr uint32_t kPStateDef0 = 0xC0010064;
constexpr uint64_t kTicksPerRatio = 500000000;  // counter ticks per step for F div D = 1

uint64_t PStateDef(uint64_t f, uint64_t d) { return f | (d << 8); }

class Fatal : public ::testing::Test {
 protected:
  // P-state n with multiplier f and divisor field d; every other definition
  // register gets a different ratio, so reading the wrong one shows.
  void SetPState(unsigned n, uint64_t f, uint64_t d, uint64_t status = 0) {
    for (unsigned i = 0; i < 8; i++) MachineSetMsr(kPStateDef0 + i, PStateDef(100 + i, 1));
    MachineSetMsr(kPStateStatus, status | n);
    MachineSetMsr(kPStateDef0 + n, PStateDef(f, d));
  }

  // Runs FatalStop(code) until the budget ends it; the stop must not return.
  void RunUnreleased(uint32_t code, uint64_t budget) {
    MachineLogClear();
    EXPECT_FALSE(platform_.RunBudgeted(budget, [code] { FatalStop(code); }));
    log_ = emu::AccessLog();
  }

  // The accesses of each complete display step: what lies between one write
  // to port 0x80 inside the loop and the next.
  std::vector<std::vector<Access>> Steps() const {
    std::vector<std::vector<Access>> steps;
    int writes = 0;
    for (const Access& a : log_) {
      if (a.kind == AccessKind::PortWrite && a.address == 0x80) {
        if (++writes >= 2) steps.emplace_back();
        continue;
      }
      if (writes >= 2) steps.back().push_back(a);
    }
    if (!steps.empty()) steps.pop_back();  // cut short by the budget
    return steps;
  }

  emu::Platform platform_;
  std::vector<Access> log_;
};

// The announcement: 0xDEAD once on port 0xE0, then the code itself on port
// 0x80, then the release request (answered with `answer`); every write to
// 0x80 is 32 bits wide.
void ExpectAnnouncement(const std::vector<Access>& log, uint32_t code, uint16_t answer = 0) {
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<Access>(log.begin(), log.begin() + 3), support::StopAnnouncement(code, answer));
  int e0 = 0;
  for (const Access& a : log) {
    if (a.kind != AccessKind::PortWrite) continue;
    EXPECT_TRUE(a.address == 0x80 || a.address == 0xE0) << a.address;
    if (a.address == 0xE0) e0++;
    if (a.address == 0x80) {
      EXPECT_EQ(a.width, 4u);
    }
  }
  EXPECT_EQ(e0, 1);
}

TEST_F(Fatal, DisplayCycleRepeatsTheSameSixValues) {
  struct Case {
    uint32_t code;
    uint64_t cycle[6];
  } cases[] = {
      {0x12345678, {0x780000DE, 0x0000DEAD, 0x00DEAD12, 0xDEAD1234, 0xAD123456, 0x12345678}},
      {0, {0x000000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0000, 0xAD000000, 0x00000000}},
      {0xFFFFFFFF, {0xFF0000DE, 0x0000DEAD, 0x00DEADFF, 0xDEADFFFF, 0xADFFFFFF, 0xFFFFFFFF}},
  };
  // The shortest step: the first reading after the start already passes it.
  SetPState(0, 1, 1);
  MachineSetTsc(0, kTicksPerRatio + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RunUnreleased(c.code, 400);
    ExpectAnnouncement(log_, c.code);
    // Every write to 0x80 is 32 bits wide, so these are all of them.
    std::vector<uint32_t> shown = support::Port80Words();
    ASSERT_GE(shown.size(), 1u + 3 * 6);  // at least three whole cycles
    EXPECT_EQ(shown[0], c.code);
    for (size_t i = 1; i < shown.size(); i++) EXPECT_EQ(shown[i], c.cycle[(i - 1) % 6]) << i;
  }
}

TEST_F(Fatal, StepLengthComesFromTheCurrentPState) {
  struct Case {
    const char* what;
    unsigned n;
    uint64_t status;  // bits above 0-2 of the status register
    uint64_t f, d;    // the definition's fields (d = the raw divisor field)
    uint64_t tscStart, tscStep;
    unsigned waits;  // counter readings after the start that are still inside the step
  } cases[] = {
      {"ratio 1, a reading exactly at the end still waits", 0, 0, 1, 1, 0, kTicksPerRatio / 2, 2},
      {"divisor field 0 counts as 1", 0, 0, 2, 0, 0, kTicksPerRatio / 4, 8},
      {"integer division first: 7 div 2 = 3", 3, 0, 7, 2, 0, kTicksPerRatio, 3},
      {"largest fields: 255 div 63 = 4", 7, 0, 0xFF, 0x3F, 0, kTicksPerRatio, 4},
      {"F div D = 0: no wait at all", 1, 0, 1, 2, 0, 1, 0},
      {"P-state number is bits 0-2 only", 5, 0xFFFFFFF8, 3, 1, 0, kTicksPerRatio, 3},
      {"counter wraps inside a step", 2, 0, 2, 1, ~0ULL - 3 * (kTicksPerRatio / 2), kTicksPerRatio / 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MachineSetMsr(kPStateStatus, 0);
    SetPState(c.n, c.f, c.d, c.status);
    // Bits above the two fields are ignored.
    MachineSetMsr(kPStateDef0 + c.n, PStateDef(c.f, c.d) | 0xFFFFFFFFFFFFC000ULL);
    MachineSetTsc(c.tscStart, c.tscStep);
    RunUnreleased(0xABCD, 600);

    std::vector<std::vector<Access>> steps = Steps();
    ASSERT_GE(steps.size(), 6u);
    for (size_t s = 0; s < steps.size(); s++) {
      SCOPED_TRACE(s);
      // Both registers are read at every step, then the counter: the start,
      // then a reading and a pause while inside the step, then the reading
      // that passes it.
      const std::vector<Access>& step = steps[s];
      ASSERT_EQ(step.size(), 2 + 1 + 2 * c.waits + 1);
      EXPECT_EQ(step[0].kind, AccessKind::MsrRead);
      EXPECT_EQ(step[0].address, kPStateStatus);
      EXPECT_EQ(step[1].kind, AccessKind::MsrRead);
      EXPECT_EQ(step[1].address, kPStateDef0 + c.n);
      EXPECT_EQ(step[2].kind, AccessKind::TscRead);
      for (unsigned w = 0; w < c.waits; w++) {
        EXPECT_EQ(step[3 + 2 * w].kind, AccessKind::TscRead);
        EXPECT_EQ(step[4 + 2 * w].kind, AccessKind::Pause);
      }
      EXPECT_EQ(step.back().kind, AccessKind::TscRead);
    }
  }
}

// A P-state change while the machine is stopped changes the following steps.
uint64_t AlternatingPState(void* context, uint32_t) {
  int& reads = *static_cast<int*>(context);
  return static_cast<uint64_t>(reads++ % 2);
}

TEST_F(Fatal, PStateIsReadAgainAtEveryStep) {
  int reads = 0;
  MachineMsrHook hook{kPStateStatus, &reads, AlternatingPState, nullptr};
  ASSERT_TRUE(MachineAddMsrHook(&hook));
  MachineSetMsr(kPStateDef0 + 0, PStateDef(1, 1));  // 2 waits at the step below
  MachineSetMsr(kPStateDef0 + 1, PStateDef(3, 1));  // 6 waits
  MachineSetTsc(0, kTicksPerRatio / 2);
  RunUnreleased(1, 500);
  std::vector<std::vector<Access>> steps = Steps();
  ASSERT_GE(steps.size(), 4u);
  for (size_t s = 0; s < steps.size(); s++) {
    // Step s makes the (s+1)-th status read, which answers P-state s % 2.
    size_t waits = s % 2 == 0 ? 2 : 6;
    EXPECT_EQ(steps[s].size(), 4 + 2 * waits) << s;
  }
}

TEST_F(Fatal, ReleaseReturnsAfterTheTwoAnnouncingWrites) {
  for (uint16_t answer : {uint16_t{1}, uint16_t{0x8000}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(answer);
    MachineSetDebuggerAnswer(answer);
    MachineLogClear();
    EXPECT_TRUE(platform_.RunBudgeted(1000, [] { FatalStop(0x90869); }));
    std::vector<Access> log = emu::AccessLog();
    EXPECT_EQ(log.size(), 3u);
    ExpectAnnouncement(log, 0x90869, answer);

    MachineLogClear();
    BOOLEAN result = FALSE;
    EXPECT_TRUE(platform_.RunBudgeted(1000, [&] { result = FatalStopTrue(0x10134); }));
    EXPECT_EQ(result, TRUE);
    log = emu::AccessLog();
    EXPECT_EQ(log.size(), 3u);
    ExpectAnnouncement(log, 0x10134, answer);
  }
}

TEST_F(Fatal, WithoutAReleaseTheTrueFormNeverReturnsEither) {
  EXPECT_FALSE(platform_.RunBudgeted(1000, [] { (void)FatalStopTrue(0x10134); }));
}

TEST_F(Fatal, QueriesGoThroughTheSeam) {
  MachineSetTsc(41, 1);
  EXPECT_EQ(TscRead(), 42u);
  MachineSetDebuggerAnswer(0x1234);
  EXPECT_EQ(QueryDebuggerRelease(), 0x1234);
}

}  // namespace
