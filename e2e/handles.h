// What the test applications (sbloader.efi, fvloader.efi) look up in the
// firmware's handle database: the drive they were loaded from, the HSTI
// tables behind Adapter Information handles, and the handles of a protocol.
#pragma once

#include "base/uefi.h"

// The device handle of the drive `image` was loaded from, or null.
EFI_HANDLE ImageDevice(EFI_BOOT_SERVICES* bs, EFI_HANDLE image);

// HSTI tables among the types every Adapter Information handle reports.
uint64_t CountHstiTables(EFI_BOOT_SERVICES* bs);

// Handles that carry `protocol`.
uint64_t CountHandles(EFI_BOOT_SERVICES* bs, const EFI_GUID* protocol);
