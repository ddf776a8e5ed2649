// The fabric: configuration register access, the MMIO region table and the
// MMIO allocator.
#pragma once

#include "base/bitfield.h"
#include "base/uefi.h"

// Packed to 4 so that the table is exactly 524 bytes (8 x 32 + 8 x 32 + 12):
// the table is shared with other drivers byte for byte, and a 4-byte
// alignment keeps every field reachable through an ordinary pointer.
#pragma pack(push, 4)
// One range of MMIO space; the free part lies between Base + UsedBottom and
// Base + Size - UsedTop.
struct FabricMmioRegion {
  uint64_t Base;
  uint64_t Size;
  uint64_t UsedTop;
  uint64_t UsedBottom;
};

// Regions per die slot (slot = 4 x socket + die). Slot bytes hold
// socket x 16 + die.
struct FabricMmioTable {
  FabricMmioRegion Above4G[8];
  FabricMmioRegion Below4G[8];
  uint8_t Below4GEnable[8];
  uint8_t Below4GSecondaryValid;
  uint8_t Below4GSecondarySlot;
  uint8_t Above4GSecondaryValid;
  uint8_t Above4GSecondarySlot;
};
#pragma pack(pop)

static_assert(sizeof(FabricMmioRegion) == 32);
static_assert(offsetof(FabricMmioRegion, Base) == 0);
static_assert(offsetof(FabricMmioRegion, Size) == 8);
static_assert(offsetof(FabricMmioRegion, UsedTop) == 16);
static_assert(offsetof(FabricMmioRegion, UsedBottom) == 24);
static_assert(sizeof(FabricMmioTable) == 524);
static_assert(offsetof(FabricMmioTable, Above4G) == 0);
static_assert(offsetof(FabricMmioTable, Below4G) == 256);
static_assert(offsetof(FabricMmioTable, Below4GEnable) == 512);
static_assert(offsetof(FabricMmioTable, Below4GSecondaryValid) == 520);
static_assert(offsetof(FabricMmioTable, Below4GSecondarySlot) == 521);
static_assert(offsetof(FabricMmioTable, Above4GSecondaryValid) == 522);
static_assert(offsetof(FabricMmioTable, Above4GSecondarySlot) == 523);

// FabricTarget, passed by value: the die by socket and die number (ByDie
// set), or by the PCI bus that the fabric routes to it (ByDie clear).
typedef uint16_t FabricTarget;
struct FabricTargetReg {
  using PciBus = BitField<FabricTarget, 7, 0>;
  using Socket = BitField<FabricTarget, 9, 8>;
  using Die = BitField<FabricTarget, 11, 10>;
  using ByDie = BitField<FabricTarget, 15, 15>;
};
static_assert(FabricTargetReg::PciBus::kMask == 0x00FF);
static_assert(FabricTargetReg::Socket::kMask == 0x0300);
static_assert(FabricTargetReg::Die::kMask == 0x0C00);
static_assert(FabricTargetReg::ByDie::kMask == 0x8000);

constexpr FabricTarget FabricTargetDie(unsigned socket, unsigned die) {
  return static_cast<FabricTarget>(FabricTargetReg::ByDie::Make(1) | FabricTargetReg::Socket::Make(socket) |
                                   FabricTargetReg::Die::Make(die));
}
constexpr FabricTarget FabricTargetBus(uint8_t bus) { return FabricTargetReg::PciBus::Make(bus); }

// FabricMmioAttribute, passed by pointer, read and updated. Bits 4-5 mean
// nothing to the allocator and are kept.
typedef uint8_t FabricMmioAttribute;
struct FabricMmioAttributeReg {
  using Granted = BitField<FabricMmioAttribute, 1, 0>;  // both set by a successful call
  using Cleared = BitField<FabricMmioAttribute, 3, 2>;  // both cleared by a successful call
  using MmioKind = BitField<FabricMmioAttribute, 7, 6>;
};
static_assert(FabricMmioAttributeReg::Granted::kMask == 0x03);
static_assert(FabricMmioAttributeReg::Cleared::kMask == 0x0C);
static_assert(FabricMmioAttributeReg::MmioKind::kMask == 0xC0);

// MmioKind values. Kinds 2 and 3 choose no range; 2 prints no range either.
inline constexpr uint8_t kFabricMmioBelow4G = 0;
inline constexpr uint8_t kFabricMmioAbove4G = 1;
inline constexpr uint8_t kFabricMmioNoRangeQuiet = 2;
constexpr uint8_t FabricMmioKind(FabricMmioAttribute attribute) {
  return FabricMmioAttributeReg::MmioKind::Get(attribute);
}

// The boundary between the two sides of the MMIO space, and the highest end
// the table gives the space above it (12 GB below 256 TB).
inline constexpr uint64_t kFabricMmio4G = 0x100000000;
inline constexpr uint64_t kFabricMmioAbove4GLimit = 0xFFFD00000000;

// Heap buffer of the table.
inline constexpr uint32_t kFabricMmioTableHandle = 0xA03D;
inline constexpr uint8_t kFabricMmioTablePersistence = 4;

extern "C" {

uint32_t FabricConfigRead(uint64_t socket, uint64_t die, uint64_t function, uint64_t offset);
uint32_t FabricDieCount(void);
[[nodiscard]] EFI_STATUS FabricMmioTableInit(FabricMmioTable* table);
uint64_t FabricMmioCarve(FabricMmioRegion* region, uint64_t size);
// TRUE when the range of `size` bytes at `base` does not wrap and lies on
// its side of the MMIO space: ending at or below 4 GB (below4G), or from
// 4 GB up to kFabricMmioAbove4GLimit. An empty range is sound.
[[nodiscard]] BOOLEAN FabricMmioRangeSound(uint64_t base, uint64_t size, BOOLEAN below4G);
[[nodiscard]] EFI_STATUS FabricAddMmioMap(uint64_t* BaseAddress, uint64_t* Length, FabricTarget Target,
                                          FabricMmioAttribute* Attribute);

}  // extern "C"
