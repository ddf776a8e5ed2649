// Reading ports 0x80 and 0xE0 from the machine's access record.
#include "emu/port80_reader.h"

#include "emu/machine.h"

namespace emu {
namespace {

bool IsPortWrite(const Access& a, unsigned port, unsigned width) {
  return a.kind == AccessKind::PortWrite && a.address == port && a.width == width;
}

// One 32-bit write to port 0x80 that is no frame marker.
void ReadCode(std::vector<PortEvent>& events, bool& stopPending, uint32_t v, size_t at) {
  if (stopPending) {
    events.push_back({PortEventKind::Stop, v, 0, at});
    stopPending = false;
    return;
  }
  PortEvent* last = events.empty() ? nullptr : &events.back();
  if (last != nullptr && last->kind == PortEventKind::Stop && v == StopDisplayValue(last->value, 0)) {
    events.push_back({PortEventKind::Display, last->value, 1, at});
    return;
  }
  if (last != nullptr && last->kind == PortEventKind::Display &&
      v == StopDisplayValue(last->value, last->count)) {
    last->count++;
    return;
  }
  events.push_back({PortEventKind::Code, v, 0, at});
}

}  // namespace

Port80Reading ReadPort80(size_t from, size_t to, unsigned textPort) {
  Port80Reading reading;
  bool stopPending = false;
  bool inFrame = false;
  std::string current;
  for (size_t i = from; i < to; i++) {
    const Access& a = *MachineLogAt(i);
    if (a.kind != AccessKind::PortWrite) continue;
    const uint32_t v = static_cast<uint32_t>(a.value);
    if (IsPortWrite(a, textPort, 4) && a.value == kTextFrameStart) {
      reading.frameStarts++;
      inFrame = true;
      current.clear();
    } else if (inFrame && IsPortWrite(a, textPort, 4) && a.value == kTextFrameEnd) {
      reading.messages.push_back(current);
      inFrame = false;
    } else if (inFrame && IsPortWrite(a, textPort, 1)) {
      current.push_back(static_cast<char>(a.value));
    }
    if (IsPortWrite(a, kStopPort, 2)) {
      reading.events.push_back({PortEventKind::Mark, v, 0, i});
      stopPending = v == kStopMark;
    } else if (IsPortWrite(a, kPort80, 4) && v != kTextFrameStart && v != kTextFrameEnd) {
      ReadCode(reading.events, stopPending, v, i);
    }
  }
  return reading;
}

}  // namespace emu
