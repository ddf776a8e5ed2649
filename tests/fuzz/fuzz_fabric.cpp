// The fabric registers and top-of-memory registers read by
// FabricMmioTableInit, then a sequence of FabricAddMmioMap requests. The
// regions laid out must not overlap, every range handed out must lie inside
// a region of the die it was asked for, no two ranges may overlap, and no
// used count may pass its region's size.
//
// The table is shared with other drivers, so an input may also overwrite a
// field of a region as another driver could (a Base + Size that wraps, a
// region on the wrong side of 4 GB, used counts past the size). From then on
// the layout and overlap checks no longer apply, but every range handed out
// still lies inside a region of its die, does not wrap, and stays on its
// side of the MMIO space: below 4 GB it ends at or below 4 GB, above it it
// starts at or above 4 GB and ends at or below 0xFFFD00000000.
//
// Input: u32 topology register, u8 limit bits (bit i: bit 0 of offset 0x3FC
// of slot i), u8 top-of-memory mode, u64 lowTop, u64 highTop, 8 x u32 bus
// range registers, then requests of u8 length shift, u16 length bits, u16
// target, u8 attribute until the input ends. A length shift of 0xFF is no
// request but an overwrite: u8 region (bit 3: below 4 GB, bits 0-2: slot),
// u8 field (low 2 bits: Base, Size, UsedTop, UsedBottom), u64 value; it is
// skipped before the table exists.
#include <vector>

#include "emu/devices/fabric.h"
#include "emu/standard.h"
#include "fabric/fabric.h"
#include "heap/heap.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Range {
  uint64_t base;
  uint64_t length;
};

bool Overlap(const Range& a, const Range& b) {
  return a.base < b.base + b.length && b.base < a.base + a.length;
}

bool Inside(const Range& r, const FabricMmioRegion& region) {
  return region.Size != 0 && r.base >= region.Base && r.length <= region.Size &&
         r.base - region.Base <= region.Size - r.length;
}

// The die behind a bus, as the bus-range registers give it.
bool BusOwner(const uint32_t* ranges, uint8_t bus, unsigned* slot) {
  for (unsigned i = 0; i < 8; i++) {
    const uint32_t r = ranges[i];
    if ((r & 3) == 3 && ((r >> 16) & 0xFF) <= bus && bus <= (r >> 24)) {
      *slot = 4 * ((r >> 11) & 1) + ((r >> 9) & 3);
      return true;
    }
  }
  return false;
}

void CheckLayout(const FabricMmioTable& t) {
  std::vector<Range> regions;
  for (const FabricMmioRegion* side : {t.Above4G, t.Below4G}) {
    for (unsigned slot = 0; slot < 8; slot++) {
      const FabricMmioRegion& r = side[slot];
      FUZZ_CHECK(r.UsedTop <= r.Size && r.UsedBottom <= r.Size - r.UsedTop);
      if (r.Size == 0) continue;
      FUZZ_CHECK(r.Base + r.Size >= r.Base);  // no region wraps
      regions.push_back({r.Base, r.Size});
    }
  }
  for (size_t i = 0; i < regions.size(); i++)
    for (size_t j = i + 1; j < regions.size(); j++) FUZZ_CHECK(!Overlap(regions[i], regions[j]));
  for (unsigned slot = 0; slot < 8; slot++) {
    const FabricMmioRegion& r = t.Below4G[slot];
    FUZZ_CHECK(r.Size == 0 || r.Base + r.Size <= 0x100000000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::Env env;
  FUZZ_CHECK(HeapListConstructor() == standard::kSuccess);

  EmuFabricSetTopologyRegister(in.U32());
  const uint8_t limits = in.U8();
  for (unsigned slot = 0; slot < 8; slot++) EmuFabricSetLimitRegister(slot / 4, slot % 4, limits >> slot & 1);
  const uint8_t mode = in.U8();
  uint64_t lowTop = in.U64();
  uint64_t highTop = in.U64();
  if ((mode & 1) == 0) lowTop &= 0xFFFFFFFF;
  if ((mode & 2) == 0) highTop &= 0xFFFFFFFFFFFF;
  EmuFabricSetTopOfMemory(lowTop, highTop);
  uint32_t ranges[8];
  for (unsigned i = 0; i < 8; i++) {
    ranges[i] = in.U32();
    EmuFabricSetBusRange(i, ranges[i]);
  }

  std::vector<Range> given;
  FabricMmioTable* table = nullptr;
  bool overwritten = false;
  while (!in.empty()) {
    const uint8_t shift = in.U8();
    if (shift == 0xFF) {
      const uint8_t where = in.U8();
      const uint8_t field = in.U8();
      const uint64_t value = in.U64();
      if (table == nullptr) continue;
      FabricMmioRegion& r = ((where & 8) != 0 ? table->Below4G : table->Above4G)[where & 7];
      uint64_t* fields[4] = {&r.Base, &r.Size, &r.UsedTop, &r.UsedBottom};
      *fields[field & 3] = value;
      overwritten = true;
      continue;
    }
    const uint64_t bits = in.U16();
    uint64_t length = shift % 49 == 48 ? 0 : bits << (shift % 48);
    const FabricTarget target = in.U16();
    uint8_t attribute = in.U8();
    const uint8_t attributeIn = attribute;
    const uint64_t requested = length;
    uint64_t base = 0x5A5A5A5A5A5A5A5A;

    const EFI_STATUS status = FabricAddMmioMap(&base, &length, target, &attribute);
    if (table == nullptr) {
      LocateHeapBufferParams p = {0xA03D, 0, nullptr};
      FUZZ_CHECK(LocateHeapBuffer(&p) == kHeapOk && p.BufferSize == sizeof(FabricMmioTable));
      table = static_cast<FabricMmioTable*>(p.BufferPtr);
    }
    if (!overwritten) CheckLayout(*table);

    const uint8_t kind = attributeIn >> 6;
    if (requested == 0) {
      FUZZ_CHECK(status == standard::kSuccess && length == 0 && attribute == attributeIn);
      continue;
    }
    // A by-die target on socket 2 or 3 names no slot: only kinds 2 and 3,
    // which choose no range, are served.
    if ((target & 0x8000) != 0 && ((target >> 8) & 3) >= 2)
      FUZZ_CHECK(status == (kind >= 2 ? standard::kSuccess : standard::kAborted));
    if (status == standard::kOutOfResources) {
      FUZZ_CHECK(base == 0 && length < (requested < 0x10000 ? 0x10000 : requested));
      continue;
    }
    if (status != standard::kSuccess) {
      FUZZ_CHECK(attribute == attributeIn);
      continue;
    }
    FUZZ_CHECK(attribute == ((attributeIn & 0xF3) | 3));
    FUZZ_CHECK(length == (requested < 0x10000 ? 0x10000 : requested));
    if (kind >= 2) continue;

    unsigned slot;
    if ((target & 0x8000) != 0) {
      slot = 4 * ((target >> 8) & 3) + ((target >> 10) & 3);
    } else {
      FUZZ_CHECK(BusOwner(ranges, static_cast<uint8_t>(target), &slot));
    }
    FUZZ_CHECK(slot < 8);
    const Range r{base, length};
    FUZZ_CHECK(base + length > base);
    if (kind == 0) {
      FUZZ_CHECK(base + length <= 0x100000000);
    } else {
      FUZZ_CHECK(base >= 0x100000000 && base + length <= 0xFFFD00000000);
    }
    const FabricMmioRegion* regions = kind == 0 ? table->Below4G : table->Above4G;
    bool inside = Inside(r, regions[slot]);
    const uint8_t secondaryValid = kind == 0 ? table->Below4GSecondaryValid : table->Above4GSecondaryValid;
    const uint8_t secondary = kind == 0 ? table->Below4GSecondarySlot : table->Above4GSecondarySlot;
    if (!inside && slot == 0 && secondaryValid == 1) {
      FUZZ_CHECK((secondary >> 4) < 2 && (secondary & 0xF) < 4);
      inside = Inside(r, regions[4 * (secondary >> 4) + (secondary & 0xF)]);
    }
    FUZZ_CHECK(inside);
    // Used counts another driver rewrote may hand out space twice.
    if (!overwritten)
      for (const Range& g : given) FUZZ_CHECK(!Overlap(r, g));
    given.push_back(r);
  }
  return 0;
}
