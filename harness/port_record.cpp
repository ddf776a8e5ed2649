// Port 0x80/0xE0 record: reading it from the access record and naming its
// codes.
#include "harness/port_record.h"

#include <cinttypes>
#include <cstdio>

#include "emu/machine.h"
#include "text/port_codes.h"

namespace hsti_tools {
namespace {

constexpr uint16_t kDisplayPort = 0x80;
constexpr uint16_t kStopCodePort = 0xE0;
constexpr uint16_t kDeadMark = 0xDEAD;
constexpr uint32_t kFrameStart = 0x5F535452;
constexpr uint32_t kFrameEnd = 0x5F454E44;

// What the fatal stop writes to port 0x80 at position k of its display
// loop: the word (0xDEAD << 48) | (code << 16) turned left 8 bits a step,
// the same six values every cycle.
uint32_t DisplayValue(uint32_t code, uint64_t k) {
  const uint64_t word = (static_cast<uint64_t>(kDeadMark) << 48) | (static_cast<uint64_t>(code) << 16);
  const unsigned bits = 8 * static_cast<unsigned>(k % 6 + 1);
  return static_cast<uint32_t>((word << bits) | (word >> (64 - bits)));
}

}  // namespace

PortRecord ReadPortRecord(size_t from, size_t to) {
  PortRecord record;
  bool stopPending = false;
  for (size_t i = from; i < to; i++) {
    const Access& a = *MachineLogAt(i);
    if (a.kind != AccessKind::PortWrite) continue;
    const uint32_t v = static_cast<uint32_t>(a.value);
    if (a.address == kStopCodePort && a.width == 2) {
      record.events.push_back({PortEventKind::Mark, v});
      stopPending = v == kDeadMark;
      continue;
    }
    if (a.address != kDisplayPort || a.width != 4) continue;
    if (v == kFrameStart) record.frames++;
    if (v == kFrameStart || v == kFrameEnd) continue;
    if (stopPending) {
      record.events.push_back({PortEventKind::Stop, v});
      stopPending = false;
      continue;
    }
    PortEvent* last = record.events.empty() ? nullptr : &record.events.back();
    if (last != nullptr && last->kind == PortEventKind::Stop && v == DisplayValue(last->value, 0)) {
      record.events.push_back({PortEventKind::Display, last->value, 1});
      continue;
    }
    if (last != nullptr && last->kind == PortEventKind::Display &&
        v == DisplayValue(last->value, last->count)) {
      last->count++;
      continue;
    }
    record.events.push_back({PortEventKind::Code, v});
  }
  return record;
}

std::string DescribePortEvent(const PortEvent& e) {
  char text[256];
  switch (e.kind) {
    case PortEventKind::Mark:
      std::snprintf(text, sizeof text, "0xE0  0x%04" PRIX32 "%s", e.value,
                    e.value == kDeadMark ? "      fatal stop" : "");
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
