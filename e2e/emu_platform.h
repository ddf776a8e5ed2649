// The emulated platform inside real firmware: the machine an emulation image
// brings, started before the driver's own entry (e2e/emu_platform.cpp).
#pragma once

#include <stdint.h>

extern "C" {

// Resets the image's machine, attaches the default devices and the
// pass-through devices, and sets the access budget; 0 when a device could
// not be attached.
uint8_t EmuPlatformStart(void);

}  // extern "C"
