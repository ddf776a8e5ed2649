// Die slots of the fabric MMIO table and the free space of a region, shared
// by the table layout and the allocator.
#pragma once

#include "fabric/fabric.h"

inline constexpr unsigned kFabricSlots = 8;
inline constexpr unsigned kFabricDiesPerSocketSlots = 4;

constexpr unsigned FabricSlot(unsigned socket, unsigned die) {
  return socket * kFabricDiesPerSocketSlots + die;
}
constexpr uint8_t FabricSlotByte(unsigned slot) {
  return static_cast<uint8_t>((slot / kFabricDiesPerSocketSlots) * 16 + slot % kFabricDiesPerSocketSlots);
}

// The slot a slot byte names, or false for a byte that names no slot of the
// table (the table is shared, so its bytes are not trusted blindly).
inline bool FabricSlotFromByte(uint8_t slotByte, unsigned* slot) {
  const unsigned socket = slotByte >> 4;
  const unsigned die = slotByte & 0xF;
  if (socket >= 2 || die >= kFabricDiesPerSocketSlots) return false;
  *slot = FabricSlot(socket, die);
  return true;
}

// Free bytes of a region; used counts beyond its size leave nothing.
inline uint64_t FabricRegionFree(const FabricMmioRegion* region) {
  const uint64_t used = region->UsedTop + region->UsedBottom;
  if (used < region->UsedTop || used > region->Size) return 0;
  return region->Size - used;
}
