/* Hardware access and the fatal stop (library hsti_kit_hw). Every access goes
 * through the processor seam, which a driver links once: hsti_kit_hw_real
 * (the processor's own instructions) or hsti_kit_emu (the emulated
 * platform, emu.h). */
#ifndef HSTI_KIT_HW_H
#define HSTI_KIT_HW_H

#include "hsti_kit/types.h"

HSTI_KIT_VERSION_USE(hw)

/* Width codes: 1, 2, 3 for 8, 16, 32 bits. */
#define HSTI_KIT_WIDTH8 1u
#define HSTI_KIT_WIDTH16 2u
#define HSTI_KIT_WIDTH32 3u

HSTI_KIT_EXTERN_C_BEGIN

void PortRead(uint32_t width, uint16_t port, void* value);
void PortWrite(uint32_t width, uint16_t port, const void* value);
uint64_t MsrRead(uint32_t msr);

/* Shows code on ports 0xE0 (0xDEAD) and 0x80 and holds the processor; returns
 * only when an attached hardware debugger releases the stop. A driver's
 * codes share their upper half; the lower half is written with the digits
 * 0 to 9 only. */
void FatalStop(uint32_t code);
/* FatalStop, then 1 when it comes back. */
uint8_t FatalStopTrue(uint32_t code);

HSTI_KIT_EXTERN_C_END

#endif /* HSTI_KIT_HW_H */
