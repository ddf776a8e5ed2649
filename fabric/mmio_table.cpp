// Layout of the fabric MMIO region table: a share of the MMIO space below
// and above 4 GB for every die, plus the fixed and second regions of socket
// 0 die 0.
#include "fabric/fabric.h"
#include "fabric/fabric_config.h"
#include "fabric/fabric_regs.h"
#include "fabric/fabric_slots.h"
#include "hw/hw_access.h"

namespace {

constexpr uint32_t kLowTopMsr = 0xC001001A;   // top of DRAM below 4 GB
constexpr uint32_t kHighTopMsr = 0xC001001D;  // top of DRAM above 4 GB

constexpr uint64_t kFixedBase = 0xFE000000;
constexpr uint64_t kFixedSize = 0xB00000;
constexpr uint64_t kBelow4GEnd = kFabricPciConfigBase;
constexpr uint64_t kAbove4GStart = 0x10000000000;
constexpr uint64_t kAbove4GEndLimited = 0x7FD00000000;
constexpr uint64_t kAbove4GEnd = 0xFFFD00000000;
constexpr uint64_t kSecondAbove4GEnd = 0xFD00000000;
constexpr uint64_t kShareGranule = ~0xFFFFFFULL;  // 16 MB

void SetRegion(FabricMmioRegion* region, uint64_t base, uint64_t size) {
  region->Base = base;
  region->Size = size;
  region->UsedTop = 0;
  region->UsedBottom = 0;
}

struct Topology {
  unsigned sockets;
  unsigned dies;
};

// Below 4 GB the dies other than socket 0 die 0 tile lowTop..0xF0000000 in
// slot order. With three or fewer allowed dies the top share goes to socket
// 0 die 0 as its second region, in the first slot left free.
void LayOutBelow4G(FabricMmioTable* table, const Topology& topo, unsigned count, unsigned last) {
  const uint64_t lowTop = MsrRead(kLowTopMsr);
  // A top of memory above the space to divide leaves nothing to share out.
  if (lowTop > kBelow4GEnd) return;
  const uint64_t span = kBelow4GEnd - lowTop;
  uint64_t share;
  uint64_t lastShare;
  if (count >= 4) {
    share = (span / (count - 1)) & kShareGranule;
    lastShare = span - (count - 2) * share;
  } else {
    share = (span / count) & kShareGranule;
    const uint64_t topShare = span - (count - 1) * share;
    // At most three slots are enabled, so a free one is always found.
    for (unsigned slot = 0; slot < kFabricSlots; slot++) {
      if (table->Below4GEnable[slot] != 0) continue;
      SetRegion(&table->Below4G[slot], kBelow4GEnd - topShare, topShare);
      table->Below4GSecondarySlot = FabricSlotByte(slot);
      table->Below4GSecondaryValid = 1;
      break;
    }
    lastShare = share;
  }

  uint64_t next = lowTop;
  for (unsigned socket = 0; socket < topo.sockets; socket++) {
    for (unsigned die = 0; die < topo.dies; die++) {
      const unsigned slot = FabricSlot(socket, die);
      if (slot == 0 || table->Below4GEnable[slot] != 1) continue;
      const uint64_t size = slot == last ? lastShare : share;
      SetRegion(&table->Below4G[slot], next, size);
      next += size;
    }
  }
}

// Above 4 GB every die gets a share of max(highTop, 1 TB)..end, the last die
// the remainder. Below 1012 GB, highTop..1012 GB becomes socket 0 die 0's
// second region in the first slot the fabric does not populate.
void LayOutAbove4G(FabricMmioTable* table, const Topology& topo) {
  const uint64_t highTop = MsrRead(kHighTopMsr);
  uint64_t start = highTop > kAbove4GStart ? highTop : kAbove4GStart;
  uint32_t limitBits = 0;
  for (unsigned socket = 0; socket < topo.sockets; socket++)
    for (unsigned die = 0; die < topo.dies; die++)
      limitBits |= FabricConfigRead(socket, die, kFabricLimitFunction, kFabricLimitOffset);
  const uint64_t end = FabricLimitReg::Limited::IsSet(limitBits) ? kAbove4GEndLimited : kAbove4GEnd;
  const unsigned n = topo.sockets * topo.dies;

  // A top of memory at or beyond the end leaves nothing to share out.
  if (start < end) {
    const uint64_t span = end - start;
    const uint64_t share = (span / n) & kShareGranule;
    const uint64_t lastShare = span - (n - 1) * share;
    for (unsigned socket = 0; socket < topo.sockets; socket++) {
      for (unsigned die = 0; die < topo.dies; die++) {
        const bool isLast = socket == topo.sockets - 1 && die == topo.dies - 1;
        const uint64_t size = isLast ? lastShare : share;
        SetRegion(&table->Above4G[FabricSlot(socket, die)], start, size);
        start += size;
      }
    }
  }

  if (highTop < kSecondAbove4GEnd && n < kFabricSlots) {
    const unsigned slot = topo.dies == 4 ? FabricSlot(1, 0) : FabricSlot(0, topo.dies);
    // A top of memory below 4 GB (no DRAM above it) must not turn DRAM
    // below 4 GB into MMIO space: the region never starts below 4 GB.
    const uint64_t base = highTop > kFabricMmio4G ? highTop : kFabricMmio4G;
    SetRegion(&table->Above4G[slot], base, kSecondAbove4GEnd - base);
    table->Above4GSecondarySlot = FabricSlotByte(slot);
    table->Above4GSecondaryValid = 1;
  }
}

}  // namespace

extern "C" EFI_STATUS FabricMmioTableInit(FabricMmioTable* table) {
  if (table == nullptr) return EFI_INVALID_PARAMETER;

  Topology topo;
  const uint32_t topology = FabricConfigRead(0, 0, kFabricTopologyFunction, kFabricTopologyOffset);
  topo.sockets = FabricTopologyReg::TwoSockets::IsSet(topology) ? 2 : 1;
  topo.dies = FabricDieCount();
  // Socket 0 die 0 runs this code, so it exists whatever the mask says;
  // counting it keeps every share below well defined.
  if (topo.dies == 0) topo.dies = 1;

  unsigned count = 1;
  unsigned last = 0;
  for (unsigned socket = 0; socket < topo.sockets; socket++) {
    for (unsigned die = 0; die < topo.dies; die++) {
      const unsigned slot = FabricSlot(socket, die);
      if (slot == 0) {
        table->Below4GEnable[slot] = 1;
      } else if (((PcdQelAllocateMmioBelow4GOnSocketN >> (socket * topo.dies + die)) & 1) != 0) {
        table->Below4GEnable[slot] = 1;
        count++;
        last = slot;
      }
    }
  }

  SetRegion(&table->Below4G[0], kFixedBase, kFixedSize);
  LayOutBelow4G(table, topo, count, last);
  LayOutAbove4G(table, topo);
  return EFI_SUCCESS;
}
