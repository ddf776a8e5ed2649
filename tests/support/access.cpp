#include "tests/support/access.h"

#include <algorithm>
#include <ostream>

#include "emu/platform.h"
#include "emu/port80_reader.h"

bool operator==(const Access& a, const Access& b) {
  return a.kind == b.kind && a.width == b.width && a.address == b.address && a.value == b.value &&
         a.extra == b.extra;
}

void PrintTo(const Access& a, std::ostream* os) { *os << emu::DescribeAccess(a); }

namespace support {

namespace {

bool IsRegisterRead(AccessKind kind) {
  return kind == AccessKind::MsrRead || kind == AccessKind::DrRead || kind == AccessKind::Cr4Read;
}

bool IsWrite(AccessKind kind) {
  return kind == AccessKind::PortWrite || kind == AccessKind::PortWriteEx || kind == AccessKind::MemWrite ||
         kind == AccessKind::MsrWrite || kind == AccessKind::DrWrite || kind == AccessKind::Cr4Write;
}

bool IsPortWrite(const Access& a, uint64_t port, uint8_t width) {
  return a.kind == AccessKind::PortWrite && a.address == port && a.width == width;
}

}  // namespace

Access Acc(AccessKind kind, uint8_t width, uint64_t address, uint64_t value, uint32_t extra) {
  Access a{};
  a.kind = kind;
  a.width = width;
  a.extra = extra;
  a.address = address;
  a.value = value;
  return a;
}

std::vector<Access> Concat(std::initializer_list<std::vector<Access>> parts) {
  std::vector<Access> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Access> Record(size_t from) {
  std::vector<Access> out;
  for (size_t i = from; i < MachineLogCount(); i++) out.push_back(*MachineLogAt(i));
  return out;
}

std::vector<Access> Writes(size_t from) {
  std::vector<Access> out = Record(from);
  out.erase(std::remove_if(out.begin(), out.end(), [](const Access& a) { return !IsWrite(a.kind); }),
            out.end());
  return out;
}

std::vector<Access> WithoutRegisterReads(size_t from) {
  std::vector<Access> out = Record(from);
  out.erase(std::remove_if(out.begin(), out.end(), [](const Access& a) { return IsRegisterRead(a.kind); }),
            out.end());
  return out;
}

std::vector<Access> WritesTo(uint64_t address) {
  std::vector<Access> out;
  for (const Access& a : Record())
    if (a.kind == AccessKind::MemWrite && a.address == address) out.push_back(a);
  return out;
}

std::vector<uint32_t> Port80Words(size_t from) {
  std::vector<uint32_t> out;
  for (const Access& a : Record(from))
    if (IsPortWrite(a, emu::kPort80, 4)) out.push_back(static_cast<uint32_t>(a.value));
  return out;
}

// A stop is announced when its code follows the 0xDEAD mark at once.
std::vector<uint32_t> StopsShown(size_t from) {
  const std::vector<emu::PortEvent> events = emu::ReadPort80(from, MachineLogCount()).events;
  std::vector<uint32_t> out;
  for (size_t i = 1; i < events.size(); i++)
    if (events[i].kind == emu::PortEventKind::Stop && events[i - 1].at + 1 == events[i].at)
      out.push_back(events[i].value);
  return out;
}

bool StopShown(uint32_t code, size_t from) {
  const std::vector<uint32_t> stops = StopsShown(from);
  return std::find(stops.begin(), stops.end(), code) != stops.end();
}

}  // namespace support
