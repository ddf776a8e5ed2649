// Pool allocation through the boot services, and clearing, copying and
// filling of memory. Every pool allocation of the driver goes through here;
// releases go straight to the FreePool boot service.
#pragma once

#include "base/uefi.h"

extern "C" {

void* PoolAlloc(EFI_MEMORY_TYPE type, uint64_t size);
void* PoolAllocZeroed(EFI_MEMORY_TYPE type, uint64_t size);
// Always EfiBootServicesData.
void* PoolAllocCopy(uint64_t size, const void* source);

void* MemZero(void* buffer, uint64_t length);
void* MemCopy(void* destination, const void* source, uint64_t length);
void* MemFill(void* buffer, uint64_t length, uint64_t value);

}  // extern "C"
