// Decodes the debug sinks' output from the machine's access record: the
// port sink's frames (read by emu/port80_reader.h) and the bytes sent to a
// UART's transmit register.
#include "emu/debug_text.h"

#include "emu/machine.h"
#include "emu/port80_reader.h"

namespace emu {

std::vector<std::string> DebugMessages(unsigned port) {
  return ReadPort80(0, MachineLogCount(), port).messages;
}

std::string DebugText(unsigned port) {
  std::string text;
  for (const std::string& m : DebugMessages(port)) text += m;
  return text;
}

std::string UartText(unsigned base) {
  std::string text;
  for (size_t i = 0; i < MachineLogCount(); i++) {
    const Access& a = *MachineLogAt(i);
    if (a.kind == AccessKind::PortWrite && a.address == base && a.width == 1)
      text.push_back(static_cast<char>(a.value));
  }
  return text;
}

}  // namespace emu
