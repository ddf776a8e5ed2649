// The co-processor's register window as the tests expect it: the mailbox
// address and the index/data pair through which every indirect register is
// read and written, in the shared access vocabulary.
#pragma once

#include <cstdint>
#include <vector>

#include "emu/standard.h"
#include "tests/support/access.h"

namespace coproc_test {

using namespace support;
using standard::kDeviceError;
using standard::kNotFound;
using standard::kSuccess;

inline constexpr uint64_t kIndex = 0xF00000B8;
inline constexpr uint64_t kData = 0xF00000BC;
inline constexpr uint64_t kMailbox = 0xFEA10570;
// The indirect registers of the co-processor's base, low and high half.
inline constexpr uint32_t kLow = 0x13B102E0;
inline constexpr uint32_t kHigh = 0x13B102E4;

// The index/data accesses of one indirect register read or write.
inline std::vector<Access> IndirectRead(uint32_t address, uint32_t value) {
  return {MemW(kIndex, address), MemR(kData, value)};
}
inline std::vector<Access> IndirectWrite(uint32_t address, uint32_t value) {
  return {MemW(kIndex, address), MemW(kData, value)};
}

}  // namespace coproc_test
