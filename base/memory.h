// Pool allocation through the boot services, and clearing, copying and
// filling of memory. Every pool allocation and release of the driver goes
// through here.
#pragma once

#include "base/uefi.h"

extern "C" {

void* PoolAlloc(EFI_MEMORY_TYPE type, uint64_t size);
void* PoolAllocZeroed(EFI_MEMORY_TYPE type, uint64_t size);
// Always EfiBootServicesData.
void* PoolAllocCopy(uint64_t size, const void* source);
// Hands a buffer back to the FreePool boot service; its status says nothing
// the caller could act on, so it is not returned.
void PoolFree(void* buffer);

void* MemZero(void* buffer, uint64_t length);
void* MemCopy(void* destination, const void* source, uint64_t length);
void* MemFill(void* buffer, uint64_t length, uint64_t value);

}  // extern "C"
