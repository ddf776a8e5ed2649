// The fatal stop. It keeps no state, allocates nothing and calls no firmware
// service, and it reaches the ports and registers through the processor seam
// directly: the width-coded access primitives end here on a bad width, and
// the stop must work before debug print is ready or after memory has failed.
#include "hw/fatal_stop.h"

#include "base/bitfield.h"
#include "hw/processor.h"

namespace {

constexpr uint16_t kStopCodePort = 0xE0;
constexpr uint16_t kDisplayPort = 0x80;
constexpr uint16_t kDeadMark = 0xDEAD;

// Current P-state number and the first P-state definition register;
// definition n is at kPStateDef0 + n.
constexpr uint32_t kPStateStatusMsr = 0xC0010063;
constexpr uint32_t kPStateDef0Msr = 0xC0010064;

struct PStateStatusReg {
  using Current = BitField<uint64_t, 2, 0>;  // the number n of the current P-state
};
struct PStateDefReg {
  using Divisor = BitField<uint64_t, 13, 8>;    // D; 0 counts as 1
  using Multiplier = BitField<uint64_t, 7, 0>;  // F
};

// The counter runs at (F div D) x 200 MHz and a step lasts 2.5 s: the ticks
// of a step are (F div D) x 500,000,000,000,000 div 1,000,000, the integer
// division F div D first.
constexpr uint64_t kStepTicksScaled = 500000000000000ULL;
constexpr uint64_t kStepTicksScale = 1000000ULL;

constexpr uint64_t Rotl(uint64_t v, unsigned bits) { return (v << bits) | (v >> (64 - bits)); }

// Time-stamp counter ticks per display step for the current P-state.
// F <= 255, so the product cannot overflow.
uint64_t StepTicks() {
  const auto n = static_cast<uint32_t>(PStateStatusReg::Current::Get(CpuMsrRead(kPStateStatusMsr)));
  const uint64_t def = CpuMsrRead(kPStateDef0Msr + n);
  const uint64_t f = PStateDefReg::Multiplier::Get(def);
  uint64_t d = PStateDefReg::Divisor::Get(def);
  if (d == 0) d = 1;
  return (f / d) * kStepTicksScaled / kStepTicksScale;
}

// One step: spins until the counter has moved more than `ticks` past its
// reading at the start. The distance is taken modulo 2^64, so a counter that
// wraps during the step does not cut it short.
void WaitOneStep() {
  uint64_t ticks = StepTicks();
  uint64_t start = TscRead();
  while (TscRead() - start <= ticks) CpuPause();
}

}  // namespace

extern "C" {

uint16_t QueryDebuggerRelease(void) { return CpuDebuggerQuery(); }

uint64_t TscRead(void) { return CpuTscRead(); }

void FatalStop(uint32_t code) {
  CpuIoWrite16(kStopCodePort, kDeadMark);
  CpuIoWrite32(kDisplayPort, code);
  if (QueryDebuggerRelease() != 0) return;

  // The display shows DEAD and the code's eight digits moving two digits a
  // step: six rotations of 8 bits and one of 16 make a full turn of 64.
  uint64_t v = (static_cast<uint64_t>(kDeadMark) << 48) | (static_cast<uint64_t>(code) << 16);
  for (;;) {
    for (int step = 0; step < 6; step++) {
      v = Rotl(v, 8);
      CpuIoWrite32(kDisplayPort, static_cast<uint32_t>(v));
      WaitOneStep();
    }
    v = Rotl(v, 16);
  }
}

BOOLEAN FatalStopTrue(uint32_t code) {
  FatalStop(code);
  return TRUE;
}

}  // extern "C"
