// Image entry and the fixed order of start-up.
#pragma once

#include "base/uefi.h"

extern "C" {

[[nodiscard]] EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
[[nodiscard]] EFI_STATUS RunConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

}  // extern "C"
