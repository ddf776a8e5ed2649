// The HSTI security table: builder, publication and the Adapter Information
// service that answers for each published table.
#pragma once

#include "base/uefi.h"

extern "C" {

EFI_STATUS HstiDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

BOOLEAN HstiCheckTable(const void* table, uint64_t size);
EFI_STATUS HstiSetTable(const void* table, uint64_t size);
EFI_ADAPTER_INFORMATION_PROTOCOL* HstiFindInstance(uint32_t role, const CHAR16* id, void** copy,
                                                   uint64_t* size);
EFI_STATUS HstiSetFeaturesVerified(uint32_t role, const CHAR16* id, uint32_t byteIndex, uint8_t mask);

}  // extern "C"
