// The one reader of ports 0x80 and 0xE0 on the host side: from the emulated
// machine's access record, the port sink's text frames, the progress codes,
// the fatal stop's mark, its code and its display loop (emu/port80.h says
// what each looks like). The debug text view, the harness's port record and
// the tests' matchers read the record through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/port80.h"

namespace emu {

enum class PortEventKind { Code, Mark, Stop, Display };

struct PortEvent {
  PortEventKind kind;
  uint32_t value;      // the code written, or the stop code of a display loop
  uint64_t count = 0;  // Display: values written
  size_t at = 0;       // the record entry of the write (Display: of its first)
};

struct Port80Reading {
  // 32-bit writes to port 0x80 and 16-bit writes to port 0xE0 outside the
  // frame markers, in order: the code that follows a 0xDEAD mark is a stop
  // code, and the display loop behind it becomes one event.
  std::vector<PortEvent> events;
  // The text of every whole frame on the text port, without the markers.
  // Other writes to that port (codes, of any width) are never text; a start
  // marker inside a frame starts it afresh, and a frame the record ends in
  // is left out.
  std::vector<std::string> messages;
  uint64_t frameStarts = 0;  // start markers on the text port
};

// Reads the accesses [from, to) of the machine's record; frames are read on
// `textPort` (the port sink's port).
Port80Reading ReadPort80(size_t from, size_t to, unsigned textPort = kPort80);

}  // namespace emu
