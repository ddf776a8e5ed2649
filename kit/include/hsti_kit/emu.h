/* The emulated platform as the processor seam (library hsti_kit_emu), for a
 * driver that runs on the emulated platform inside real firmware: a machine
 * of its own with the platform's default devices, whose UARTs at 0x3F8 and
 * 0x2F8 and ports 0x80 and 0xE0 pass what the driver writes on to the real
 * ones. Link it instead of hsti_kit_hw_real. */
#ifndef HSTI_KIT_EMU_H
#define HSTI_KIT_EMU_H

#include "hsti_kit/types.h"

HSTI_KIT_VERSION_USE(emu)

HSTI_KIT_EXTERN_C_BEGIN

/* Resets the machine and attaches the devices; call it first in the entry
 * point, before RunConstructors. 0 when a device could not be attached. */
uint8_t EmuPlatformStart(void);

HSTI_KIT_EXTERN_C_END

#endif /* HSTI_KIT_EMU_H */
