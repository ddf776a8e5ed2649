// Turns what the emulated sinks received back into text, so tests can assert
// on the driver's debug messages. Reads the machine's access record.
#pragma once

#include <string>
#include <vector>

#include "emu/port80.h"

namespace emu {

// Every message framed on the port sink's port (0x80 unless given), in
// order, without the markers (emu/port80_reader.h says which frames count).
// Only print-enabled driver builds send any.
std::vector<std::string> DebugMessages(unsigned port = kPort80);
// All of them joined.
std::string DebugText(unsigned port = kPort80);
// The bytes written to the transmit register of the UART at I/O port base.
std::string UartText(unsigned base = 0x3F8);

}  // namespace emu
