// Decodes the debug sinks' output from the machine's access record: the
// port sink's frames and the bytes sent to a UART's transmit register.
#include "emu/debug_text.h"

#include "emu/machine.h"

namespace emu {
namespace {

constexpr uint64_t kFrameStart = 0x5F535452;
constexpr uint64_t kFrameEnd = 0x5F454E44;

bool IsPortWrite(const Access& a, unsigned port, unsigned width) {
  return a.kind == AccessKind::PortWrite && a.address == port && a.width == width;
}

}  // namespace

// A frame is a 32-bit start marker, 8-bit text writes and a 32-bit end
// marker on the port. Other writes to the port (progress and stop codes, of
// any width) are never text. Only whole frames count: a start marker inside
// a frame starts it afresh, and a frame the record ends in is left out.
std::vector<std::string> DebugMessages(unsigned port) {
  std::vector<std::string> messages;
  std::string current;
  bool inFrame = false;
  for (size_t i = 0; i < MachineLogCount(); i++) {
    const Access& a = *MachineLogAt(i);
    if (IsPortWrite(a, port, 4) && a.value == kFrameStart) {
      inFrame = true;
      current.clear();
    } else if (inFrame && IsPortWrite(a, port, 4) && a.value == kFrameEnd) {
      messages.push_back(current);
      inFrame = false;
    } else if (inFrame && IsPortWrite(a, port, 1)) {
      current.push_back(static_cast<char>(a.value));
    }
  }
  return messages;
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
    if (IsPortWrite(a, base, 1)) text.push_back(static_cast<char>(a.value));
  }
  return text;
}

}  // namespace emu
