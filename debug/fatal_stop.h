// The fatal stop: announces a 32-bit stop code on ports 0xE0 and 0x80 and
// holds the processor, unless an attached hardware debugger releases it.
#pragma once

#include "base/uefi.h"

extern "C" {

void FatalStop(uint32_t code);
// FatalStop, then TRUE when it comes back (for checks written as expressions).
BOOLEAN FatalStopTrue(uint32_t code);
uint16_t QueryDebuggerRelease(void);
uint64_t TscRead(void);

}  // extern "C"
