// Image entry and the fixed order of start-up.
#pragma once

#include "base/uefi.h"

extern "C" {

[[nodiscard]] EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
[[nodiscard]] EFI_STATUS RunConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// Puts every module-wide variable of this copy of the driver back to its
// value in a freshly loaded image. The firmware loads an image afresh for
// each start; a host that binds one copy to a new platform calls this first.
void DriverStateReset(void);

}  // extern "C"
