/* Fabric MMIO allocation (library hsti_kit_fabric): MMIO windows handed out
 * from the fabric MMIO region table, 524 bytes in heap buffer 0xA03D. The
 * first caller of FabricAddMmioMap in the boot, in any driver, creates and
 * lays out the table; every later one continues from the space already
 * handed out, so no two callers receive overlapping windows. Reads the
 * fabric's registers through the processor seam (hw.h). */
#ifndef HSTI_KIT_FABRIC_H
#define HSTI_KIT_FABRIC_H

#include "hsti_kit/types.h"

HSTI_KIT_VERSION_USE(fabric)

#define HSTI_KIT_FABRIC_MMIO_TABLE_HANDLE 0xA03Du
#define HSTI_KIT_FABRIC_MMIO_TABLE_SIZE 524u

#pragma pack(push, 4)
typedef struct {
  uint64_t Base;
  uint64_t Size;
  uint64_t UsedTop;    /* bytes handed out from the top end */
  uint64_t UsedBottom; /* bytes handed out from the bottom end */
} FabricMmioRegion;

/* Regions per die slot (slot = 4 x socket + die); slot bytes hold
 * socket x 16 + die. */
typedef struct {
  FabricMmioRegion Above4G[8];
  FabricMmioRegion Below4G[8];
  uint8_t Below4GEnable[8];
  uint8_t Below4GSecondaryValid;
  uint8_t Below4GSecondarySlot;
  uint8_t Above4GSecondaryValid;
  uint8_t Above4GSecondarySlot;
} FabricMmioTable;
#pragma pack(pop)
HSTI_KIT_STATIC_ASSERT(sizeof(FabricMmioRegion) == 32, "a region is 32 bytes");
HSTI_KIT_STATIC_ASSERT(sizeof(FabricMmioTable) == 524, "the table is 524 bytes");
HSTI_KIT_STATIC_ASSERT(offsetof(FabricMmioTable, Below4G) == 256, "below-4 GB regions at 256");
HSTI_KIT_STATIC_ASSERT(offsetof(FabricMmioTable, Below4GEnable) == 512, "enable flags at 512");
HSTI_KIT_STATIC_ASSERT(offsetof(FabricMmioTable, Above4GSecondarySlot) == 523, "last byte at 523");

/* FabricTarget: the die by socket and die (ByDie, bit 15), or by a PCI bus
 * the fabric routes to it (bits 0-7). */
typedef uint16_t FabricTarget;
#define HSTI_KIT_FABRIC_TARGET_DIE(socket, die) \
  ((FabricTarget)(0x8000u | (((unsigned)(socket)&3u) << 8) | (((unsigned)(die)&3u) << 10)))
#define HSTI_KIT_FABRIC_TARGET_BUS(bus) ((FabricTarget)((unsigned)(bus)&0xFFu))

/* FabricMmioAttribute: MmioKind in bits 6-7; a successful call sets bits
 * 0-1 and clears bits 2-3. */
typedef uint8_t FabricMmioAttribute;
#define HSTI_KIT_FABRIC_MMIO_BELOW_4G ((FabricMmioAttribute)(0u << 6))
#define HSTI_KIT_FABRIC_MMIO_ABOVE_4G ((FabricMmioAttribute)(1u << 6))

HSTI_KIT_EXTERN_C_BEGIN

/* *Length: the size wanted (raised to 0x10000); on EFI_OUT_OF_RESOURCES the
 * largest size that could have been served, and *BaseAddress 0. */
HstiKitStatus FabricAddMmioMap(uint64_t* BaseAddress, uint64_t* Length, FabricTarget Target,
                               FabricMmioAttribute* Attribute);
uint32_t FabricConfigRead(uint64_t socket, uint64_t die, uint64_t function, uint64_t offset);
uint32_t FabricDieCount(void);

HSTI_KIT_EXTERN_C_END

#endif /* HSTI_KIT_FABRIC_H */
