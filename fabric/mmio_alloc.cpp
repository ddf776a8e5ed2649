// The fabric MMIO allocator: hands out ranges of a die's regions from the
// table in heap buffer 0xA03D, which every driver of the boot shares.
#include "debug/debug_print.h"
#include "fabric/fabric.h"
#include "fabric/fabric_regs.h"
#include "fabric/fabric_slots.h"
#include "heap/heap.h"

namespace {

constexpr uint64_t kMinLength = 0x10000;
constexpr uint64_t kBottomCarveSize = 0x1000000;  // 16 MB and more come from the bottom

// The shared table, created and laid out by whichever driver asks first.
FabricMmioTable* FindTable() {
  LocateHeapBufferParams locate = {kFabricMmioTableHandle, 0, nullptr};
  if (LocateHeapBuffer(&locate) == kHeapOk) {
    // A buffer of this handle that is too small for the table is not used:
    // every access below would run past its end.
    if (locate.BufferPtr == nullptr || locate.BufferSize < sizeof(FabricMmioTable)) return nullptr;
    return static_cast<FabricMmioTable*>(locate.BufferPtr);
  }
  AllocateHeapBufferParams create = {sizeof(FabricMmioTable), kFabricMmioTableHandle,
                                     kFabricMmioTablePersistence, nullptr};
  if (AllocateHeapBuffer(&create) != kHeapOk || create.BufferPtr == nullptr) return nullptr;
  // The heap hands the buffer out zero-filled, as the layout expects.
  auto* table = static_cast<FabricMmioTable*>(create.BufferPtr);
  // The layout has no failure of its own, and the table is not null here.
  (void)FabricMmioTableInit(table);
  return table;
}

// The die behind a PCI bus: the first bus-range register in use whose range
// holds the bus names it.
bool FindBusOwner(uint8_t bus, unsigned* socket, unsigned* die) {
  using Range = FabricBusRangeReg;
  for (uint64_t offset = kFabricBusRangeFirst; offset <= kFabricBusRangeLast; offset += 4) {
    const uint32_t range = FabricConfigRead(0, 0, kFabricBusRangeFunction, offset);
    if (Range::InUse::Get(range) == Range::InUse::kMax && Range::FirstBus::Get(range) <= bus &&
        bus <= Range::LastBus::Get(range)) {
      *socket = Range::OwnerSocket::Get(range);
      *die = Range::OwnerDie::Get(range);
      return true;
    }
  }
  return false;
}

// One region of the shared table, read once: the room it offers and the
// carve work on this copy, so a region that another component changes
// meanwhile cannot have one value checked and another used. A region that
// wraps or leaves its side of the MMIO space has no room.
uint64_t ReadRegion(const FabricMmioRegion* shared, bool below, FabricMmioRegion* copy) {
  const volatile FabricMmioRegion* once = shared;
  copy->Base = once->Base;
  copy->Size = once->Size;
  copy->UsedTop = once->UsedTop;
  copy->UsedBottom = once->UsedBottom;
  if (!FabricMmioRangeSound(copy->Base, copy->Size, below ? TRUE : FALSE)) {
    DebugPrint(kDebugLevelFabric,
               "  ERROR: MMIO region 0x%lX size 0x%lX is outside the MMIO space, not used\n", copy->Base,
               copy->Size);
    return 0;
  }
  return FabricRegionFree(copy);
}

}  // namespace

extern "C" {

BOOLEAN FabricMmioRangeSound(uint64_t base, uint64_t size, BOOLEAN below4G) {
  if (size == 0) return TRUE;
  if (size > ~base) return FALSE;  // the end would pass the last address
  const uint64_t end = base + size;
  if (below4G) return end <= kFabricMmio4G ? TRUE : FALSE;
  return base >= kFabricMmio4G && end <= kFabricMmioAbove4GLimit ? TRUE : FALSE;
}

uint64_t FabricMmioCarve(FabricMmioRegion* region, uint64_t size) {
  if (size >= kBottomCarveSize) {
    const uint64_t base = region->Base + region->UsedBottom;
    region->UsedBottom += size;
    return base;
  }
  const uint64_t base = region->Base + region->Size - region->UsedTop - size;
  region->UsedTop += size;
  return base;
}

EFI_STATUS FabricAddMmioMap(uint64_t* BaseAddress, uint64_t* Length, FabricTarget Target,
                            FabricMmioAttribute* Attribute) {
  if (BaseAddress == nullptr || Length == nullptr || Attribute == nullptr) return EFI_INVALID_PARAMETER;

  DebugPrint(kDebugLevelFabric, "RUK FabricAddMmioMap\n");
  FabricMmioTable* table = FindTable();
  if (table == nullptr) return EFI_ABORTED;

  if (*Length == 0) return EFI_SUCCESS;
  if (*Length < kMinLength) *Length = kMinLength;

  unsigned socket;
  unsigned die;
  if (FabricTargetReg::ByDie::IsSet(Target)) {
    socket = FabricTargetReg::Socket::Get(Target);
    die = FabricTargetReg::Die::Get(Target);
  } else if (!FindBusOwner(static_cast<uint8_t>(FabricTargetReg::PciBus::Get(Target)), &socket, &die)) {
    return EFI_ABORTED;
  }

  const uint8_t kind = FabricMmioKind(*Attribute);
  if (kind == kFabricMmioBelow4G || kind == kFabricMmioAbove4G) {
    // Sockets 2 and 3 fit the target's field but have no slot in the table:
    // a die the allocator cannot serve. Kinds 2 and 3 never look at a slot.
    if (socket >= 2) return EFI_ABORTED;
    const unsigned slot = FabricSlot(socket, die);
    const bool below = kind == kFabricMmioBelow4G;
    if (below && table->Below4GEnable[slot] == 0) {
      DebugPrint(kDebugLevelFabric,
                 "  ERROR: SORVE try to set MMIO for Socket %X Die %X, but seems MMIO allocation has been "
                 "disabled for this DIE by PcdQelAllocateMmioBelow4GOnSocketN\n",
                 static_cast<uint64_t>(socket), static_cast<uint64_t>(die));
      return EFI_ABORTED;
    }
    FabricMmioRegion* regions = below ? table->Below4G : table->Above4G;
    const uint8_t secondaryValid = below ? table->Below4GSecondaryValid : table->Above4GSecondaryValid;
    const uint8_t secondaryByte = below ? table->Below4GSecondarySlot : table->Above4GSecondarySlot;

    FabricMmioRegion* primary = &regions[slot];
    FabricMmioRegion copy;
    const uint64_t primaryFree = ReadRegion(primary, below, &copy);
    FabricMmioRegion* chosen = nullptr;
    uint64_t biggest = primaryFree;
    unsigned secondarySlot;
    if (primaryFree >= *Length) {
      chosen = primary;
    } else if (secondaryValid == 1 && slot == 0 && FabricSlotFromByte(secondaryByte, &secondarySlot)) {
      FabricMmioRegion* secondary = &regions[secondarySlot];
      const uint64_t secondaryFree = ReadRegion(secondary, below, &copy);
      if (secondaryFree >= *Length) chosen = secondary;
      if (secondaryFree > biggest) biggest = secondaryFree;
    }
    if (chosen == nullptr) {
      *BaseAddress = 0;
      *Length = biggest;
      DebugPrint(kDebugLevelFabric, "  No enough space, the biggest MMIO size is 0x%X0000\n", *Length >> 16);
      return EFI_OUT_OF_RESOURCES;
    }
    // Carved from the copy that was checked; only the used counts go back.
    *BaseAddress = FabricMmioCarve(&copy, *Length);
    chosen->UsedTop = copy.UsedTop;
    chosen->UsedBottom = copy.UsedBottom;
  }

  *Attribute = FabricMmioAttributeReg::Cleared::Set(
      FabricMmioAttributeReg::Granted::Set(*Attribute, FabricMmioAttributeReg::Granted::kMax), 0);
  if (kind != kFabricMmioNoRangeQuiet) {
    DebugPrint(kDebugLevelFabric, "  Successfully Allocate MMIO at 0x%X0000 ~ 0x%XFFFF\n", *BaseAddress >> 16,
               static_cast<uint64_t>(static_cast<uint32_t>(((*BaseAddress + *Length) >> 16) - 1)));
  }
  return EFI_SUCCESS;
}

}  // extern "C"
