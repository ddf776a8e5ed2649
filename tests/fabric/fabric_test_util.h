// Expected fabric MMIO tables built from plain numbers, and the platform
// set-up of one layout case.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "emu/devices/fabric.h"
#include "emu/standard.h"
#include "fabric/fabric.h"

namespace fabric_test {

// Status values as UEFI defines them, and the allocator's table handle,
// spelled out here so that a wrong constant in the driver cannot agree with
// itself.
using standard::kAborted;
using standard::kInvalidParameter;
using standard::kOutOfResources;
using standard::kSuccess;
inline constexpr uint32_t kTableHandle = 0xA03D;

// FabricTarget: ByDie at bit 15, Socket at bits 8-9, Die at bits 10-11; a
// bus target is the bus number with ByDie clear.
constexpr uint16_t ByDie(unsigned socket, unsigned die) {
  return static_cast<uint16_t>(0x8000 | socket << 8 | die << 10);
}
constexpr uint16_t ByBus(uint8_t bus) { return bus; }

struct Region {
  unsigned slot;
  uint64_t base;
  uint64_t size;
};

// 1 TB, where the MMIO space above 4 GB starts, and slot 0's fixed region
// below 4 GB (0xFE000000, 11 MB) that every layout gives.
inline constexpr uint64_t kTb = 0x10000000000;
inline constexpr Region kFixed = {0, 0xFE000000, 0xB00000};

// One platform and the table it must give.
struct Layout {
  const char* name;
  uint32_t topology;   // function 1 offset 0x200 of socket 0 die 0
  uint8_t limitSlots;  // slots whose function 0 offset 0x3FC has bit 0 set
  uint64_t lowTop;
  uint64_t highTop;
  std::vector<Region> below;
  std::vector<Region> above;
  std::vector<unsigned> enabled;
  int belowSecondary;  // slot byte, -1 for none
  int aboveSecondary;
};

inline void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

inline void Put64(std::vector<uint8_t>& b, size_t offset, uint64_t v) {
  for (int i = 0; i < 8; i++) b.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t Get64(const uint8_t* b, size_t offset) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(b[offset + i]) << (8 * i);
  return v;
}

// The 524 bytes: above-4 GB regions at 0, below-4 GB at 256 (32 bytes per
// slot: base, size, used top, used bottom), enable flags at 512, then the
// below and above secondary valid/slot byte pairs.
inline std::vector<uint8_t> ExpectedTable(const Layout& l) {
  std::vector<uint8_t> b(524, 0);
  for (const Region& r : l.above) {
    Put64(b, 32 * r.slot, r.base);
    Put64(b, 32 * r.slot + 8, r.size);
  }
  for (const Region& r : l.below) {
    Put64(b, 256 + 32 * r.slot, r.base);
    Put64(b, 256 + 32 * r.slot + 8, r.size);
  }
  for (unsigned slot : l.enabled) b.at(512 + slot) = 1;
  if (l.belowSecondary >= 0) {
    b.at(520) = 1;
    b.at(521) = static_cast<uint8_t>(l.belowSecondary);
  }
  if (l.aboveSecondary >= 0) {
    b.at(522) = 1;
    b.at(523) = static_cast<uint8_t>(l.aboveSecondary);
  }
  return b;
}

// Every field that is not zero, for a readable difference.
inline std::string Describe(const uint8_t* t) {
  std::ostringstream s;
  s << std::hex;
  for (int side = 0; side < 2; side++) {
    for (unsigned slot = 0; slot < 8; slot++) {
      size_t at = 256 * side + 32 * slot;
      uint64_t f[4] = {Get64(t, at), Get64(t, at + 8), Get64(t, at + 16), Get64(t, at + 24)};
      if ((f[0] | f[1] | f[2] | f[3]) == 0) continue;
      s << (side == 0 ? "above" : "below") << "[" << slot << "] base 0x" << f[0] << " size 0x" << f[1]
        << " top 0x" << f[2] << " bottom 0x" << f[3] << "\n";
    }
  }
  s << "enable";
  for (unsigned slot = 0; slot < 8; slot++) s << " " << int(t[512 + slot]);
  s << "\nbelow2 " << int(t[520]) << "/0x" << int(t[521]) << " above2 " << int(t[522]) << "/0x" << int(t[523])
    << "\n";
  return s.str();
}

inline void SetUpFabric(const Layout& l) {
  EmuFabricSetTopologyRegister(l.topology);
  for (unsigned slot = 0; slot < 8; slot++)
    if ((l.limitSlots >> slot) & 1) EmuFabricSetLimitRegister(slot / 4, slot % 4, 0xFFFFFFFF);
  EmuFabricSetTopOfMemory(l.lowTop, l.highTop);
}

inline std::vector<uint8_t> LaidOutTable() {
  alignas(8) uint8_t table[524] = {};
  EXPECT_EQ(FabricMmioTableInit(reinterpret_cast<FabricMmioTable*>(table)), kSuccess);
  return std::vector<uint8_t>(table, table + sizeof(table));
}

// Lays the table out on the platform of l and compares it byte for byte.
inline void ExpectLayout(const Layout& l) {
  SetUpFabric(l);
  const std::vector<uint8_t> table = LaidOutTable();
  const std::vector<uint8_t> expected = ExpectedTable(l);
  EXPECT_TRUE(table == expected) << "got:\n"
                                 << Describe(table.data()) << "expected:\n"
                                 << Describe(expected.data());
}

}  // namespace fabric_test
