// The fatal stop: announces a 32-bit stop code on ports 0xE0 and 0x80 and
// holds the processor, unless an attached hardware debugger releases it.
//
// It is a leaf that any subsystem above hw/ may call at any moment: it keeps
// no state, allocates nothing, calls no firmware service and uses nothing of
// the driver but the processor seam (hw/processor.h) and base/'s types. Never
// route it through the width-coded primitives of hw/hw_access.h, whose
// own faults end here.
#pragma once

#include "base/uefi.h"

extern "C" {

void FatalStop(uint32_t code);
// FatalStop, then TRUE when it comes back (for checks written as
// expressions; the value means nothing else, so it may be dropped).
BOOLEAN FatalStopTrue(uint32_t code);
[[nodiscard]] uint16_t QueryDebuggerRelease(void);
[[nodiscard]] uint64_t TscRead(void);

}  // extern "C"
