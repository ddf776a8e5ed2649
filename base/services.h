// The firmware services the driver uses, reached through the tables that
// start-up records here. Written once by RunConstructors (entry/), read by
// every subsystem that calls a boot service.
#pragma once

#include "base/uefi.h"

extern "C" {

extern EFI_HANDLE mImageHandle;
extern EFI_SYSTEM_TABLE* mSystemTable;
extern EFI_BOOT_SERVICES* mBootServices;
extern EFI_RUNTIME_SERVICES* mRuntimeServices;
// The HOB list handed over by the earlier boot phase, or null.
extern void* mHobList;

// Back to the state of a freshly loaded image: no tables, no HOB list. For a
// host that binds one copy of the driver to a new platform; the firmware
// never calls it.
void ServicesReset(void);

}  // extern "C"
