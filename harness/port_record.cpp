// Port 0x80/0xE0 record: reading it from the access record and naming its
// codes.
#include "harness/port_record.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "text/port_codes.h"

namespace hsti_tools {

PortRecord ReadPortRecord(size_t from, size_t to) {
  emu::Port80Reading reading = emu::ReadPort80(from, to);
  PortRecord record;
  record.events = std::move(reading.events);
  record.frames = reading.frameStarts;
  return record;
}

std::string DescribePortEvent(const PortEvent& e) {
  char text[256];
  switch (e.kind) {
    case PortEventKind::Mark:
      std::snprintf(text, sizeof text, "0xE0  0x%04" PRIX32 "%s", e.value,
                    e.value == emu::kStopMark ? "      fatal stop" : "");
      break;
    case PortEventKind::Stop:
      std::snprintf(text, sizeof text, "0x80  0x%08" PRIX32 "  stop code: %s", e.value,
                    StopName(e.value).c_str());
      break;
    case PortEventKind::Display:
      std::snprintf(text, sizeof text, "0x80  display cycle of 0x%08" PRIX32 ", %" PRIu64 " values", e.value,
                    e.count);
      break;
    case PortEventKind::Code: {
      const std::string name = ProgressName(e.value);
      std::snprintf(text, sizeof text, "0x80  0x%08" PRIX32 "%s%s", e.value, name.empty() ? "" : "  ",
                    name.c_str());
      break;
    }
  }
  return text;
}

std::string PortRecordText(const PortRecord& record) {
  std::string out = "port record (32-bit writes to 0x80, 16-bit writes to 0xE0):\n";
  for (const PortEvent& e : record.events) out += "  " + DescribePortEvent(e) + "\n";
  if (record.events.empty()) out += "  (none)\n";
  if (record.frames != 0)
    out += "  (" + std::to_string(record.frames) + " debug text frames on 0x80 left out)\n";
  return out;
}

std::string WhereItWaitedText(const PortRecord& record) {
  const PortEvent* last = nullptr;
  for (const PortEvent& e : record.events) {
    if (e.kind != PortEventKind::Mark) last = &e;
  }
  char text[256];
  if (last == nullptr) {
    std::snprintf(text, sizeof text, "no code was written to port 0x80\n");
  } else if (last->kind == PortEventKind::Code) {
    const std::string name = ProgressName(last->value);
    std::snprintf(text, sizeof text, "last code on port 0x80: 0x%08" PRIX32 " (%s)\n", last->value,
                  name.empty() ? "not a known progress code" : name.c_str());
  } else {
    std::snprintf(text, sizeof text, "last code on port 0x80: stop code 0x%08" PRIX32 " (%s)%s\n",
                  last->value, StopName(last->value).c_str(),
                  last->kind == PortEventKind::Display ? ", held in the fatal stop" : "");
  }
  return text;
}

}  // namespace hsti_tools
