// The fatal stop. It keeps no state, allocates nothing and calls no firmware
// service, and it reaches the ports and registers through the processor seam
// directly: the width-coded access primitives end here on a bad width, and
// the stop must work before debug print is ready or after memory has failed.
#include "hw/fatal_stop.h"

#include "hw/processor.h"

namespace {

constexpr uint16_t kStopCodePort = 0xE0;
constexpr uint16_t kDisplayPort = 0x80;
constexpr uint16_t kDeadMark = 0xDEAD;

// Current P-state number (bits 0-2) and the first P-state definition
// register; definition n is at kPStateDef0 + n.
constexpr uint32_t kPStateStatusMsr = 0xC0010063;
constexpr uint32_t kPStateDef0Msr = 0xC0010064;

constexpr uint64_t Rotl(uint64_t v, unsigned bits) { return (v << bits) | (v >> (64 - bits)); }

// Time-stamp counter ticks per display step for the current P-state: the
// counter runs at (F div D) x 200 MHz, so a step lasts 2.5 s. F <= 255, so
// the product cannot overflow.
uint64_t StepTicks() {
  uint32_t n = static_cast<uint32_t>(CpuMsrRead(kPStateStatusMsr) & 0x7);
  uint64_t def = CpuMsrRead(kPStateDef0Msr + n);
  uint64_t f = def & 0xFF;
  uint64_t d = (def >> 8) & 0x3F;
  if (d == 0) d = 1;
  return (f / d) * 500000000000000ULL / 1000000ULL;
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
