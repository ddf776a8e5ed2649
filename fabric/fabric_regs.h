// The registers of the fabric devices that the table layout and the
// allocator read through FabricConfigRead: where each lies (function,
// offset) and its fields.
#pragma once

#include "base/bitfield.h"
#include "fabric/fabric.h"

// The memory-mapped PCI configuration space; also the end of the MMIO space
// below 4 GB that the table divides.
inline constexpr uint64_t kFabricPciConfigBase = 0xF0000000;

// An offset into bus 0 of that space, in the standard layout: device at bit
// 15, function at bit 12, the register offset in the low 12 bits.
struct PciConfigOffset {
  using Device = BitField<uint64_t, 19, 15>;
  using Function = BitField<uint64_t, 14, 12>;
  using Register = BitField<uint64_t, 11, 0>;
};
static_assert(PciConfigOffset::Device::kMask == 0xF8000);
static_assert(PciConfigOffset::Function::kMask == 0x7000);

// Function 1, offset 0x200 of socket 0 die 0: the fabric's topology.
inline constexpr uint64_t kFabricTopologyFunction = 1;
inline constexpr uint64_t kFabricTopologyOffset = 0x200;
struct FabricTopologyReg {
  using DiePresent = BitField<uint32_t, 3, 0>;  // present dies: the run of set bits from bit 0
  using TwoSockets = BitField<uint32_t, 5, 5>;
};
static_assert(FabricTopologyReg::DiePresent::kMask == 0xF);
static_assert(FabricTopologyReg::TwoSockets::kMask == 0x20);

// Function 0, offset 0x3FC of every die: ORed over the dies, Limited ends
// the MMIO space above 4 GB at 0x7FD00000000 instead of 0xFFFD00000000.
inline constexpr uint64_t kFabricLimitFunction = 0;
inline constexpr uint64_t kFabricLimitOffset = 0x3FC;
struct FabricLimitReg {
  using Limited = BitField<uint32_t, 0, 0>;
};
static_assert(FabricLimitReg::Limited::kMask == 0x1);

// Function 0, offsets 0xA0-0xBC of socket 0 die 0: eight bus-range
// registers. One in use (both InUse bits set) routes buses FirstBus to
// LastBus to the die in its owner field (bits 4-11: socket at bit 11, die
// number at bits 9-10).
inline constexpr uint64_t kFabricBusRangeFunction = 0;
inline constexpr uint64_t kFabricBusRangeFirst = 0xA0;
inline constexpr uint64_t kFabricBusRangeLast = 0xBC;
struct FabricBusRangeReg {
  using FirstBus = BitField<uint32_t, 23, 16>;
  using LastBus = BitField<uint32_t, 31, 24>;
  using OwnerSocket = BitField<uint32_t, 11, 11>;
  using OwnerDie = BitField<uint32_t, 10, 9>;
  using InUse = BitField<uint32_t, 1, 0>;
};
static_assert(FabricBusRangeReg::FirstBus::kMask == 0x00FF0000);
static_assert(FabricBusRangeReg::LastBus::kMask == 0xFF000000);
static_assert(FabricBusRangeReg::OwnerSocket::kMask == 0x800);
static_assert(FabricBusRangeReg::OwnerDie::kMask == 0x600);
static_assert(FabricBusRangeReg::InUse::kMask == 0x3);
