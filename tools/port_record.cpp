// Port 0x80/0xE0 record: reading it from the access record and naming its
// codes.
#include "tools/port_record.h"

#include <cinttypes>
#include <cstdio>

#include "base/hw_access.h"
#include "coproc/coproc.h"
#include "emu/machine.h"
#include "fabric/fabric.h"
#include "heap/heap.h"
#include "s3save/s3save.h"

namespace hsti_tools {
namespace {

constexpr uint16_t kDisplayPort = 0x80;
constexpr uint16_t kStopCodePort = 0xE0;
constexpr uint16_t kDeadMark = 0xDEAD;
constexpr uint32_t kFrameStart = 0x5F535452;
constexpr uint32_t kFrameEnd = 0x5F454E44;

struct CodeName {
  uint32_t code;
  const char* name;
};

const CodeName kProgressCodes[] = {
    {kProgressMboxWaitReady, "co-processor: waiting to send"},
    {kProgressMboxCommandSent, "co-processor: command sent, waiting for completion"},
};

const CodeName kStopCodes[] = {
    {kStopPortRead, "port read with a bad width code"},
    {kStopPortWrite, "port write with a bad width code"},
    {kStopMemRead, "memory read with a bad width code"},
    {kStopMemWrite, "memory write with a bad width code"},
    {kStopNoMailbox, "no base address assigned to the co-processor"},
    {kStopBarAllocation, "co-processor window allocation failed"},
    {kStopFabricSocket, "fabric register access: socket 2 or above"},
    {kStopFabricDie, "fabric register access: die 4 or above"},
    {kStopFabricFunction, "fabric register access: function 8 or above"},
    {kStopFabricOffset, "fabric register access: offset 0x400 or above"},
    {kStopFabricAlignment, "fabric register access: offset not a multiple of 4"},
    {kStopHeapNoRuntimePool, "heap: no runtime-services pool for a buffer"},
    {kStopHeapNoBootPool, "heap: no boot-services pool for a buffer"},
    {kStopHeapInstall, "heap list protocol install failed"},
    {kStopS3SaveTableSignature, "S3 save table signature check failed"},
    {kStopS3SaveTableBoundary, "S3 save table boundary check failed"},
    {kStopS3SaveCommBufferMissing, "S3 save: no communication buffer (token 297 reads 0)"},
    {kStopS3SaveSmmCommunicationMissing, "S3 save: SMM Communication protocol not found"},
    {kStopS3SavePcdProtocolMissing, "S3 save: PCD protocol not found"},
    {kStopS3SaveMmioCfgDisabled, "MMIO configuration MSR 0xC0010058 disabled"},
    {kStopS3SaveRecordAllocation, "S3 save record allocation failed"},
    {kStopS3SaveBootScriptLockEvent, "S3 save: BootScriptLock event not created"},
    {kStopS3SaveCloseTableEvent, "S3 save: CloseTable event creation failed"},
    {kStopS3SaveCloseBootScriptLock, "S3 save: closing the BootScriptLock event failed"},
    {kStopS3SaveCloseCloseTable, "S3 save: closing the CloseTable event failed"},
};

template <size_t N>
const char* NameOf(const CodeName (&table)[N], uint32_t code) {
  for (const CodeName& c : table) {
    if (c.code == code) return c.name;
  }
  return nullptr;
}

// What the fatal stop writes to port 0x80 at position k of its display
// loop: the word (0xDEAD << 48) | (code << 16) turned left 8 bits a step,
// the same six values every cycle.
uint32_t DisplayValue(uint32_t code, uint64_t k) {
  const uint64_t word = (static_cast<uint64_t>(kDeadMark) << 48) | (static_cast<uint64_t>(code) << 16);
  const unsigned bits = 8 * static_cast<unsigned>(k % 6 + 1);
  return static_cast<uint32_t>((word << bits) | (word >> (64 - bits)));
}

}  // namespace

const char* StopName(uint32_t code) {
  const char* name = NameOf(kStopCodes, code);
  return name != nullptr ? name : "unknown stop code";
}

const char* ProgressName(uint32_t code) { return NameOf(kProgressCodes, code); }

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
  char text[160];
  switch (e.kind) {
    case PortEventKind::Mark:
      std::snprintf(text, sizeof text, "0xE0  0x%04" PRIX32 "%s", e.value,
                    e.value == kDeadMark ? "      fatal stop" : "");
      break;
    case PortEventKind::Stop:
      std::snprintf(text, sizeof text, "0x80  0x%08" PRIX32 "  stop code: %s", e.value, StopName(e.value));
      break;
    case PortEventKind::Display:
      std::snprintf(text, sizeof text, "0x80  display cycle of 0x%08" PRIX32 ", %" PRIu64 " values", e.value,
                    e.count);
      break;
    case PortEventKind::Code: {
      const char* name = ProgressName(e.value);
      std::snprintf(text, sizeof text, "0x80  0x%08" PRIX32 "%s%s", e.value, name != nullptr ? "  " : "",
                    name != nullptr ? name : "");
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
  char text[200];
  if (last == nullptr) {
    std::snprintf(text, sizeof text, "no code was written to port 0x80\n");
  } else if (last->kind == PortEventKind::Code) {
    const char* name = ProgressName(last->value);
    std::snprintf(text, sizeof text, "last code on port 0x80: 0x%08" PRIX32 " (%s)\n", last->value,
                  name != nullptr ? name : "not a known progress code");
  } else {
    std::snprintf(text, sizeof text, "last code on port 0x80: stop code 0x%08" PRIX32 " (%s)%s\n",
                  last->value, StopName(last->value),
                  last->kind == PortEventKind::Display ? ", held in the fatal stop" : "");
  }
  return text;
}

}  // namespace hsti_tools
