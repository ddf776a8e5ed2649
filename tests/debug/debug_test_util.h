// Helpers of the debug sink tests: the access record filtered and compared.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "emu/machine.h"
#include "emu/platform.h"

namespace debug_test {

// An Access reduced to what the tests compare. The third member of Access is left out, so two
// accesses that differ only there count as equal.
struct Io {
  AccessKind kind;
  uint8_t width;
  uint64_t address;
  uint64_t value;
  uint32_t extra = 0;
  bool operator==(const Io& o) const {
    return kind == o.kind && width == o.width && address == o.address && value == o.value && extra == o.extra;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Io& io) {
  // Io does not keep the third member, so a zero stands in for it. GoogleTest finds this operator
  // through Io's namespace when it prints a failed comparison.
  Access a = {io.kind, io.width, 0, io.extra, io.address, io.value};
  return os << emu::DescribeAccess(a);
}

// The record since `from`, without the kinds that only observe (register
// reads) unless `withReads`.
inline std::vector<Io> Record(size_t from = 0, bool withReads = true) {
  std::vector<Io> out;
  for (size_t i = from; i < MachineLogCount(); i++) {
    const Access& a = *MachineLogAt(i);
    bool read =
        a.kind == AccessKind::DrRead || a.kind == AccessKind::Cr4Read || a.kind == AccessKind::MsrRead;
    // Port and memory reads stay in the record even when withReads is false.
    if (read && !withReads) continue;
    // Io lists address and value before extra, whereas Access has extra first; keep the order when
    // either changes.
    out.push_back({a.kind, a.width, a.address, a.value, a.extra});
  }
  return out;
}

// Picks by kind from the full record, keeping the order of the accesses.
inline std::vector<Io> Writes(size_t from = 0) {
  std::vector<Io> out;
  for (const Io& io : Record(from)) {
    if (io.kind == AccessKind::PortWrite || io.kind == AccessKind::PortWriteEx ||
        io.kind == AccessKind::MemWrite || io.kind == AccessKind::MsrWrite ||
        io.kind == AccessKind::DrWrite || io.kind == AccessKind::Cr4Write)
      out.push_back(io);
  }
  return out;
}

inline Io PortOut(uint64_t port, uint8_t width, uint64_t value) {
  return {AccessKind::PortWrite, width, port, value};
}
inline Io PortIn(uint64_t port, uint64_t value) { return {AccessKind::PortRead, 1, port, value}; }

}  // namespace debug_test
