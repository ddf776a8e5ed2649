// The machine's access record as the tests speak of it: one way to write an
// expected access, views of the record, and the matchers for what the port
// 0x80 display and the fatal stop leave there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <vector>

#include "emu/machine.h"

// Two accesses are the same when kind, width, address, value and extra agree
// (the reserved field is not compared).
bool operator==(const Access& a, const Access& b);
void PrintTo(const Access& a, std::ostream* os);  // for GoogleTest

namespace support {

// An expected access. Widths are in bytes.
Access Acc(AccessKind kind, uint8_t width, uint64_t address, uint64_t value, uint32_t extra = 0);
inline Access MemW(uint64_t address, uint64_t value, uint8_t width = 4) {
  return Acc(AccessKind::MemWrite, width, address, value);
}
inline Access MemR(uint64_t address, uint64_t value, uint8_t width = 4) {
  return Acc(AccessKind::MemRead, width, address, value);
}
inline Access PortW(uint64_t port, uint64_t value, uint8_t width) {
  return Acc(AccessKind::PortWrite, width, port, value);
}
inline Access PortR(uint64_t port, uint64_t value, uint8_t width) {
  return Acc(AccessKind::PortRead, width, port, value);
}
inline Access Port80(uint64_t value) { return PortW(0x80, value, 4); }
inline Access MsrR(uint32_t msr, uint64_t value) { return Acc(AccessKind::MsrRead, 8, msr, value); }
inline Access MsrW(uint32_t msr, uint64_t value) { return Acc(AccessKind::MsrWrite, 8, msr, value); }

// What a fatal stop writes first: 0xDEAD to port 0xE0 and its code to port
// 0x80; then the release request, whose SI answer is the debugger's.
inline std::vector<Access> StopAnnouncement(uint32_t code, uint16_t answer) {
  return {PortW(0xE0, 0xDEAD, 2), Port80(code), Acc(AccessKind::DebuggerQuery, 0, 0xBACCD00B, answer, 2)};
}

std::vector<Access> Concat(std::initializer_list<std::vector<Access>> parts);

// The record from entry `from` on; Writes keeps only the kinds that change
// something (port, memory, MSR, debug and control register writes), and
// WithoutRegisterReads drops the MSR, debug and control register reads.
std::vector<Access> Record(size_t from = 0);
std::vector<Access> Writes(size_t from = 0);
std::vector<Access> WithoutRegisterReads(size_t from = 0);

// The memory writes to one address, in order.
std::vector<Access> WritesTo(uint64_t address);

// The 32-bit words written to port 0x80 (progress and stop codes).
std::vector<uint32_t> Port80Words(size_t from = 0);

// The code of every fatal stop announced from entry `from` on, in order: a
// stop writes 0xDEAD (16 bits) to port 0xE0 and at once its code (32 bits)
// to port 0x80.
std::vector<uint32_t> StopsShown(size_t from = 0);
bool StopShown(uint32_t code, size_t from = 0);

}  // namespace support
