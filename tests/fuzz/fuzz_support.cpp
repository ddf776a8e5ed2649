#include "tests/fuzz/fuzz_support.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include "base/services.h"
#include "emu/devices/default_devices.h"
#include "emu/machine.h"
#include "emu/standard.h"

namespace fuzz {
namespace {

// A driver that spins this long on one input is hung.
constexpr uint64_t kBudget = 2'000'000;

Access gLog[64];

[[noreturn]] void BudgetExhausted() { Fail("access budget exhausted: the driver is spinning"); }

// Copies without the address sanitizer's checks: the image's data holds the
// red zones of its instrumented globals, which must not count as overflows.
__attribute__((no_sanitize("address"))) void RawCopy(uint8_t* to, const uint8_t* from, size_t n) {
  size_t i = 0;
  if ((reinterpret_cast<uintptr_t>(to) | reinterpret_cast<uintptr_t>(from)) % 8 == 0) {
    for (; i + 8 <= n; i += 8) {
      *reinterpret_cast<volatile uint64_t*>(to + i) = *reinterpret_cast<const volatile uint64_t*>(from + i);
    }
  }
  for (; i < n; i++) to[i] = *reinterpret_cast<const volatile uint8_t*>(from + i);
}

struct FindObject {
  uintptr_t address;
  std::vector<std::pair<uintptr_t, size_t>> writable;
};

// The writable part of every loadable segment of the object that holds the
// address, less the part the loader made read-only after relocation.
int CollectWritable(dl_phdr_info* info, size_t, void* data) {
  auto* find = static_cast<FindObject*>(data);
  bool holds = false;
  uintptr_t relroStart = 0;
  uintptr_t relroEnd = 0;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && find->address >= start && find->address < start + ph.p_memsz) holds = true;
    if (ph.p_type == PT_GNU_RELRO) {
      relroStart = start;
      // The loader protects whole pages only: the rest stays writable.
      relroEnd = (start + ph.p_memsz) & ~uintptr_t{4095};
    }
  }
  if (!holds) return 0;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t end = start + ph.p_memsz;
    if (start >= relroStart && start < relroEnd) start = relroEnd;
    if (start < end) find->writable.emplace_back(start, end - start);
  }
  return 1;
}

}  // namespace

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

Env::Env() {
  MachineReset(gLog, sizeof(gLog) / sizeof(gLog[0]));
  MachineAttachDefaultDevices();
  MachineSetDebuggerAnswer(1);
  MachineSetBudget(kBudget, BudgetExhausted);
  fw_ = std::make_unique<emu::Firmware>();
  EFI_SYSTEM_TABLE* st = fw_->SystemTable();
  mImageHandle = fw_->NewImageHandle();
  mSystemTable = st;
  mBootServices = st->BootServices;
  mRuntimeServices = st->RuntimeServices;
  mHobList = nullptr;
}

Env::~Env() {
  FUZZ_CHECK(fw_->BadFreeCount() == 0);
  mImageHandle = nullptr;
  mSystemTable = nullptr;
  mBootServices = nullptr;
  mRuntimeServices = nullptr;
  mHobList = nullptr;
  fw_.reset();
  MachineSetBudget(0, nullptr);
  MachineReset(nullptr, 0);
}

void* Env::Allocate(EFI_MEMORY_TYPE type, size_t size) {
  void* p = nullptr;
  if (standard::IsError(fw_->BootServices()->AllocatePool(type, size, &p))) return nullptr;
  return p;
}

SnapshotImage::SnapshotImage() : image_("fuzz") {
  FindObject find{reinterpret_cast<uintptr_t>(image_.Symbol("DriverEntryPoint")), {}};
  if (find.address == 0) Fail("the fuzz image has no DriverEntryPoint");
  dl_iterate_phdr(CollectWritable, &find);
  if (find.writable.empty()) Fail("the fuzz image has no writable data");
  for (auto [start, length] : find.writable) {
    Range r{start, length, std::vector<uint8_t>(length)};
    RawCopy(r.bytes.data(), reinterpret_cast<const uint8_t*>(start), length);
    ranges_.push_back(std::move(r));
  }
}

void SnapshotImage::Restore() {
  for (const Range& r : ranges_) RawCopy(reinterpret_cast<uint8_t*>(r.start), r.bytes.data(), r.length);
}

void* SnapshotImage::Symbol(const char* name) const {
  void* p = image_.Symbol(name);
  if (p == nullptr) Fail(name);
  return p;
}

void SnapshotImage::Bind(emu::Firmware& fw, EFI_HANDLE imageHandle, void* hobList) {
  EFI_SYSTEM_TABLE* st = fw.SystemTable();
  *static_cast<EFI_HANDLE*>(Symbol("mImageHandle")) = imageHandle;
  *static_cast<EFI_SYSTEM_TABLE**>(Symbol("mSystemTable")) = st;
  *static_cast<EFI_BOOT_SERVICES**>(Symbol("mBootServices")) = st->BootServices;
  *static_cast<EFI_RUNTIME_SERVICES**>(Symbol("mRuntimeServices")) = st->RuntimeServices;
  *static_cast<void**>(Symbol("mHobList")) = hobList;
}

}  // namespace fuzz
