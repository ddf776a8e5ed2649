// The fabric: configuration register access, the MMIO region table and the
// MMIO allocator.
#pragma once

#include "base/uefi.h"

struct FabricMmioRegion;
struct FabricMmioTable;

// FabricTarget: bits 0-7 PciBus, 8-9 Socket, 10-11 Die, 15 ByDie.
typedef uint16_t FabricTarget;
// FabricMmioAttribute: bits 0-1 set on success, 2-3 cleared, 6-7 MmioKind.
typedef uint8_t FabricMmioAttribute;

extern "C" {

uint32_t FabricConfigRead(uint64_t socket, uint64_t die, uint64_t function, uint64_t offset);
uint32_t FabricDieCount(void);
EFI_STATUS FabricMmioTableInit(FabricMmioTable* table);
uint64_t FabricMmioCarve(FabricMmioRegion* region, uint64_t size);
EFI_STATUS FabricAddMmioMap(uint64_t* BaseAddress, uint64_t* Length, FabricTarget Target,
                            FabricMmioAttribute* Attribute);

}  // extern "C"
