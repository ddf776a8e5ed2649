// The emulated firmware's pool (AllocatePool, FreePool and the live-block
// queries) and the failure injection and call counts every service goes through.
#include <algorithm>
#include <cstdlib>

#include "emu/firmware_impl.h"

namespace emu {

using detail::Fw;
using detail::Injection;
using Impl = Firmware::Impl;

namespace {

// Larger requests fail as the pool would, without asking the host allocator.
constexpr uint64_t kMaxPoolSize = 1ULL << 32;

bool ValidPoolType(EFI_MEMORY_TYPE type) {
  if (type >= 0x70000000u) return true;  // OEM and OS loader ranges
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != 14 /* persistent */;
}

}  // namespace

const char* ServiceName(Service service) {
  switch (service) {
    case Service::AllocatePool:
      return "AllocatePool";
    case Service::FreePool:
      return "FreePool";
    case Service::CreateEvent:
      return "CreateEvent";
    case Service::CreateEventEx:
      return "CreateEventEx";
    case Service::SignalEvent:
      return "SignalEvent";
    case Service::CloseEvent:
      return "CloseEvent";
    case Service::RegisterProtocolNotify:
      return "RegisterProtocolNotify";
    case Service::InstallProtocolInterface:
      return "InstallProtocolInterface";
    case Service::ReinstallProtocolInterface:
      return "ReinstallProtocolInterface";
    case Service::UninstallProtocolInterface:
      return "UninstallProtocolInterface";
    case Service::InstallMultipleProtocolInterfaces:
      return "InstallMultipleProtocolInterfaces";
    case Service::UninstallMultipleProtocolInterfaces:
      return "UninstallMultipleProtocolInterfaces";
    case Service::HandleProtocol:
      return "HandleProtocol";
    case Service::LocateHandleBuffer:
      return "LocateHandleBuffer";
    case Service::LocateProtocol:
      return "LocateProtocol";
    case Service::RaiseTPL:
      return "RaiseTPL";
    case Service::RestoreTPL:
      return "RestoreTPL";
    case Service::PcdSet64:
      return "PcdSet64";
    case Service::Count:
      break;
  }
  return "?";
}

// --- Impl -------------------------------------------------------------------

bool Impl::Inject(Service service, EFI_STATUS* status) {
  Injection& in = injections[static_cast<size_t>(service)];
  in.calls++;
  if (in.always) {
    *status = in.alwaysStatus;
  } else if (in.failAt != 0 && in.failAt == in.calls) {
    in.failAt = 0;
    *status = in.failAtStatus;
  } else {
    return false;
  }
  injected++;
  return true;
}

// Every pool allocation, the driver's and the firmware's own (the array
// of LocateHandleBuffer), is counted and can be made to fail as
// Service::AllocatePool: "the nth allocation" means the nth pool block.
EFI_STATUS Impl::AllocatePool(EFI_MEMORY_TYPE type, uint64_t size, void** buffer) {
  EFI_STATUS status;
  if (Inject(Service::AllocatePool, &status)) return status;
  if (buffer == nullptr || !ValidPoolType(type)) return EFI_INVALID_PARAMETER;
  if (size > kMaxPoolSize) return EFI_OUT_OF_RESOURCES;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  pool.emplace(p, PoolBlock{p, size, type, nextSerial++});
  *buffer = p;
  return EFI_SUCCESS;
}

const PoolBlock* Impl::FindBlock(const void* p) const {
  auto at = pool.find(p);
  return at == pool.end() ? nullptr : &at->second;
}

bool Impl::Free(void* p) {
  auto at = pool.find(p);
  if (at == pool.end()) return false;
  std::free(p);
  pool.erase(at);
  return true;
}

void Impl::FreeAll() {
  for (const auto& [address, b] : pool) std::free(b.address);
  pool.clear();
}

// --- Boot services ------------------------------------------------------------

namespace {

EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  return Fw().AllocatePool(type, size, buffer);
}

EFI_STATUS EFIAPI FreePoolService(void* buffer) {
  Impl& f = Fw();
  EFI_STATUS status;
  if (f.Inject(Service::FreePool, &status)) return status;
  if (!f.Free(buffer)) {
    f.badFrees++;
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

}  // namespace

void detail::FillPoolServices(EFI_BOOT_SERVICES& bs) {
  bs.AllocatePool = AllocatePoolService;
  bs.FreePool = FreePoolService;
}

// --- Controls -----------------------------------------------------------------

namespace {

// The live blocks that pass keep, in allocation order.
template <typename Keep>
std::vector<PoolBlock> SortedPool(const std::unordered_map<const void*, PoolBlock>& pool, Keep keep) {
  std::vector<PoolBlock> out;
  for (const auto& [address, b] : pool)
    if (keep(b)) out.push_back(b);
  std::sort(out.begin(), out.end(),
            [](const PoolBlock& x, const PoolBlock& y) { return x.serial < y.serial; });
  return out;
}

}  // namespace

std::vector<PoolBlock> Firmware::LivePool() const { return LivePoolSince(0); }

std::vector<PoolBlock> Firmware::LivePool(EFI_MEMORY_TYPE type) const {
  return SortedPool(impl_->pool, [type](const PoolBlock& b) { return b.type == type; });
}

bool Firmware::IsLive(const void* address) const { return impl_->FindBlock(address) != nullptr; }

const PoolBlock* Firmware::Block(const void* address) const { return impl_->FindBlock(address); }

uint64_t Firmware::AllocationCount() const { return impl_->nextSerial - 1; }
uint64_t Firmware::BadFreeCount() const { return impl_->badFrees; }

std::vector<PoolBlock> Firmware::LivePoolSince(uint64_t serial) const {
  return SortedPool(impl_->pool, [serial](const PoolBlock& b) { return b.serial > serial; });
}

void Firmware::FailCall(Service service, uint64_t nth, EFI_STATUS status) {
  Injection& in = impl_->injections[static_cast<size_t>(service)];
  in.failAt = nth == 0 ? 0 : in.calls + nth;
  in.failAtStatus = status;
}

void Firmware::FailAlways(Service service, EFI_STATUS status) {
  Injection& in = impl_->injections[static_cast<size_t>(service)];
  in.always = true;
  in.alwaysStatus = status;
}

void Firmware::ClearFailures() {
  for (Injection& in : impl_->injections) {
    in.failAt = 0;
    in.always = false;
  }
}

uint64_t Firmware::CallCount(Service service) const {
  return impl_->injections[static_cast<size_t>(service)].calls;
}
uint64_t Firmware::InjectedFailureCount() const { return impl_->injected; }

}  // namespace emu
