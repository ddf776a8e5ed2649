// The per-test platform: machine reset with the default devices, a fresh
// firmware, the test binary's driver copy bound to both, and the access
// budget that ends a spinning test at a known point.
#include "emu/platform.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "base/services.h"
#include "emu/devices/default_devices.h"
#include "entry/entry.h"

namespace emu {
namespace {

constexpr size_t kLogCapacity = 1u << 20;
constexpr uint64_t kDefaultBudget = 50'000'000;
constexpr size_t kAccessesShown = 8;

// The innermost RunBudgeted's return point, or null.
std::jmp_buf* gBudgetJump = nullptr;

[[noreturn]] void DefaultBudgetExhausted() {
  std::fprintf(stderr, "access budget exhausted; the last accesses:\n");
  const size_t count = MachineLogCount();
  for (size_t i = count > kAccessesShown ? count - kAccessesShown : 0; i < count; i++)
    std::fprintf(stderr, "  %s\n", DescribeAccess(*MachineLogAt(i)).c_str());
  std::fflush(stderr);
  std::abort();
}

void DefaultBudgetHandler() { DefaultBudgetExhausted(); }

void BudgetJump() {
  if (gBudgetJump == nullptr) DefaultBudgetExhausted();
  std::longjmp(*gBudgetJump, 1);
}

void SetDefaultBudget() { MachineSetBudget(kDefaultBudget, DefaultBudgetHandler); }

const char* KindName(AccessKind kind) {
  switch (kind) {
    case AccessKind::PortRead:
      return "PortRead";
    case AccessKind::PortWrite:
      return "PortWrite";
    case AccessKind::PortWriteEx:
      return "PortWriteEx";
    case AccessKind::MemRead:
      return "MemRead";
    case AccessKind::MemWrite:
      return "MemWrite";
    case AccessKind::MsrRead:
      return "MsrRead";
    case AccessKind::MsrWrite:
      return "MsrWrite";
    case AccessKind::DrRead:
      return "DrRead";
    case AccessKind::DrWrite:
      return "DrWrite";
    case AccessKind::Cr4Read:
      return "Cr4Read";
    case AccessKind::Cr4Write:
      return "Cr4Write";
    case AccessKind::DebuggerQuery:
      return "DebuggerQuery";
    case AccessKind::TscRead:
      return "TscRead";
    case AccessKind::Pause:
      return "Pause";
  }
  return "Unknown";
}

}  // namespace

Platform::Platform() : log_(kLogCapacity) {
  MachineReset(log_.data(), log_.size());
  MachineAttachDefaultDevices();
  SetDefaultBudget();
  // The copy starts as a freshly loaded image would: nothing it kept of an
  // earlier platform (a protocol it looked up, a record, a list head) may
  // reach this one.
  DriverStateReset();
  firmware_ = std::make_unique<Firmware>();
  imageHandle_ = firmware_->NewImageHandle();
  EFI_SYSTEM_TABLE* st = firmware_->SystemTable();
  mImageHandle = imageHandle_;
  mSystemTable = st;
  mBootServices = st->BootServices;
  mRuntimeServices = st->RuntimeServices;
}

Platform::~Platform() {
  // Nothing may reach the firmware or the record after they are gone.
  DriverStateReset();
  firmware_.reset();
  MachineReset(nullptr, 0);
}

bool Platform::RunBudgeted(uint64_t accesses, const std::function<void()>& fn) {
  std::jmp_buf here;
  std::jmp_buf* outer = gBudgetJump;
  const EFI_TPL tpl = firmware_->CurrentTpl();
  gBudgetJump = &here;
  MachineSetBudget(accesses, BudgetJump);
  bool finished = false;
  if (setjmp(here) == 0) {
    fn();
    finished = true;
  } else {
    // The jump may have left from inside a notify function.
    firmware_->ForceTpl(tpl);
  }
  gBudgetJump = outer;
  SetDefaultBudget();
  return finished;
}

std::vector<Access> AccessLog() {
  std::vector<Access> out;
  const size_t count = MachineLogCount();
  out.reserve(count);
  for (size_t i = 0; i < count; i++) out.push_back(*MachineLogAt(i));
  return out;
}

std::vector<Access> AccessesOf(AccessKind kind) {
  std::vector<Access> out;
  for (const Access& a : AccessLog())
    if (a.kind == kind) out.push_back(a);
  return out;
}

std::vector<Access> PortWrites(uint16_t port) {
  std::vector<Access> out;
  for (const Access& a : AccessLog())
    if ((a.kind == AccessKind::PortWrite || a.kind == AccessKind::PortWriteEx) &&
        (a.address & 0xFFFF) == port)
      out.push_back(a);
  return out;
}

std::vector<Access> MemAccessesIn(uint64_t base, uint64_t length) {
  std::vector<Access> out;
  for (const Access& a : AccessLog())
    if ((a.kind == AccessKind::MemRead || a.kind == AccessKind::MemWrite) && a.address >= base &&
        a.address - base < length)
      out.push_back(a);
  return out;
}

std::string DescribeAccess(const Access& a) {
  char text[160];
  const unsigned long long address = a.address;
  const unsigned long long value = a.value;
  switch (a.kind) {
    case AccessKind::PortRead:
    case AccessKind::PortWrite:
      std::snprintf(text, sizeof(text), "%s%u port 0x%llX value 0x%llX", KindName(a.kind), a.width * 8u,
                    address, value);
      break;
    case AccessKind::PortWriteEx:
      std::snprintf(text, sizeof(text), "%s port 0x%llX eax 0x%llX ebx 0x%X", KindName(a.kind),
                    address & 0xFFFF, value, a.extra);
      break;
    case AccessKind::MemRead:
    case AccessKind::MemWrite:
      std::snprintf(text, sizeof(text), "%s%u address 0x%llX value 0x%llX", KindName(a.kind), a.width * 8u,
                    address, value);
      break;
    case AccessKind::MsrRead:
    case AccessKind::MsrWrite:
      std::snprintf(text, sizeof(text), "%s msr 0x%llX value 0x%llX", KindName(a.kind), address, value);
      break;
    case AccessKind::DrRead:
    case AccessKind::DrWrite:
      std::snprintf(text, sizeof(text), "%s dr%llu value 0x%llX", KindName(a.kind), address, value);
      break;
    default:
      std::snprintf(text, sizeof(text), "%s value 0x%llX", KindName(a.kind), value);
      break;
  }
  return text;
}

}  // namespace emu
