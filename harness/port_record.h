// The record of progress and stop codes on ports 0x80 and 0xE0, read from
// the emulated machine's access record, with the names of the codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/port80_reader.h"

namespace hsti_tools {

using emu::PortEvent;
using emu::PortEventKind;

struct PortRecord {
  std::vector<PortEvent> events;
  uint64_t frames = 0;  // debug text frames on port 0x80, left out
};

// 32-bit writes to port 0x80 and 16-bit writes to 0xE0 among the accesses
// [from, to) of the machine's record, as emu::ReadPort80 reads them.
PortRecord ReadPortRecord(size_t from, size_t to);

// One line (without its end) for an event of the record.
std::string DescribePortEvent(const PortEvent& event);
// The whole record, headed and indented.
std::string PortRecordText(const PortRecord& record);
// Where a driver that never returned was: the last code on port 0x80.
std::string WhereItWaitedText(const PortRecord& record);

}  // namespace hsti_tools
