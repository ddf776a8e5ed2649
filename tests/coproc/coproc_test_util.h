// Ordered access expectations for the co-processor tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/machine.h"
#include "emu/platform.h"

namespace coproc_test {

// Status values as UEFI defines them.
inline constexpr uint64_t kSuccess = 0;
inline constexpr uint64_t kDeviceError = 0x8000000000000007;
inline constexpr uint64_t kNotFound = 0x800000000000000E;

inline constexpr uint64_t kIndex = 0xF00000B8;
inline constexpr uint64_t kData = 0xF00000BC;
// The top 12 bits of the base's low half plus 0x10570: a low half of 0xFEA00101 gives 0xFEA00000 +
// 0x10570.
inline constexpr uint64_t kMailbox = 0xFEA10570;

// Value initialization leaves zero in any field not set below.
inline Access Acc(AccessKind kind, uint8_t width, uint64_t address, uint64_t value) {
  Access a{};
  a.kind = kind;
  a.width = width;
  a.address = address;
  a.value = value;
  return a;
}
// The width is part of the record, so an 8-byte store has to pass it explicitly.
inline Access MemW(uint64_t address, uint64_t value, uint8_t width = 4) {
  return Acc(AccessKind::MemWrite, width, address, value);
}
inline Access MemR(uint64_t address, uint64_t value) { return Acc(AccessKind::MemRead, 4, address, value); }
inline Access Port80(uint64_t value) { return Acc(AccessKind::PortWrite, 4, 0x80, value); }
// The MSR number goes in the address field, with a width of 8 because an MSR holds 64 bits.
inline Access MsrR(uint32_t msr, uint64_t value) { return Acc(AccessKind::MsrRead, 8, msr, value); }

// Keeps the order, so comparing two results compares the sequence as well as the accesses.
inline std::vector<std::string> Describe(const std::vector<Access>& accesses) {
  std::vector<std::string> out;
  out.reserve(accesses.size());
  for (const Access& a : accesses) out.push_back(emu::DescribeAccess(a));
  return out;
}

// The index/data accesses of one indirect register read or write.
inline std::vector<Access> IndirectRead(uint32_t address, uint32_t value) {
  return {MemW(kIndex, address), MemR(kData, value)};
}
inline std::vector<Access> IndirectWrite(uint32_t address, uint32_t value) {
  return {MemW(kIndex, address), MemW(kData, value)};
}

// Joins the parts in the order given. A single access fits in as a braced one-element list beside
// the pairs from IndirectRead and IndirectWrite.
inline std::vector<Access> Concat(std::initializer_list<std::vector<Access>> parts) {
  std::vector<Access> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 32-bit values written to port 0x80 (progress and stop codes).
inline std::vector<uint32_t> Port80Words() {
  // Writes of other widths to the port are left out, not widened.
  std::vector<uint32_t> out;
  for (const Access& a : emu::PortWrites(0x80))
    if (a.width == 4) out.push_back(static_cast<uint32_t>(a.value));
  return out;
}

// Matches the starting address exactly: an 8-byte store at kMailbox + 4 is not listed under
// kMailbox, nor under kMailbox + 8.
inline std::vector<Access> WritesTo(uint64_t address) {
  std::vector<Access> out;
  for (const Access& a : emu::AccessesOf(AccessKind::MemWrite))
    if (a.address == address) out.push_back(a);
  return out;
}

}  // namespace coproc_test
