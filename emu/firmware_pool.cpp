// Emulated firmware: the pool (fill patterns, quarantine of freed blocks, live
// blocks) and what every service goes through: failure injection and the call record.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "emu/firmware_impl.h"
#include "emu/machine.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature.
#define EMU_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested #if because a preprocessor without __has_feature could not
// parse it on the #elif line.
#define EMU_POOL_ASAN 1
#endif
#endif
#ifdef EMU_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace emu {

using detail::Fw;
using detail::Injection;
using Impl = Firmware::Impl;

namespace {

// Larger requests fail as the pool would, without asking the host allocator.
constexpr uint64_t kMaxPoolSize = 1ULL << 32;

// Under AddressSanitizer a quarantined block is also poisoned, so that any
// access to it is reported where it happens.
void Poison(const void* p, uint64_t size) {
#ifdef EMU_POOL_ASAN
  ASAN_POISON_MEMORY_REGION(p, size);
#endif
  (void)p;
  (void)size;
}

// Must come before any access to a quarantined block, and before its memory goes back to the host
// allocator, which would otherwise receive poisoned bytes.
void Unpoison(const void* p, uint64_t size) {
#ifdef EMU_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, size);
#endif
  (void)p;
  (void)size;
}

// Ends the run when a freed block no longer holds only kFreedPoolByte.
void CheckFreed(const detail::FreedBlock& b) {
  // The scan reads the whole block, so the poison is lifted for its duration.
  Unpoison(b.address, b.size);
  for (uint64_t i = 0; i < b.size; i++) {
    if (b.address[i] == kFreedPoolByte) continue;
    std::fprintf(stderr,
                 "emulated firmware: pool block %llu (%llu bytes) was written after FreePool: byte %llu "
                 "is 0x%02X\n",
                 static_cast<unsigned long long>(b.serial), static_cast<unsigned long long>(b.size),
                 static_cast<unsigned long long>(i), b.address[i]);
    // Does not return, so the report names the first changed byte and no later one.
    detail::Die("a freed pool block was written");
  }
  // Poisoned again because the block may stay in quarantine, as it does after CheckFreedPool.
  // Callers that release it must therefore unpoison it once more.
  Poison(b.address, b.size);
}

// Accepts the defined types except conventional and persistent memory, plus everything from
// 0x70000000 up. A value between the two ranges, such as 0x6FFFFFFF, is refused.
bool ValidPoolType(EFI_MEMORY_TYPE type) {
  if (type >= 0x70000000u) return true;  // OEM and OS loader ranges
  return type < standard::kMaxMemoryType && type != standard::kConventionalMemory &&
         type != 14 /* persistent */;
}

}  // namespace

// With no default case, a compiler that checks enum switches can point out a new Service without a
// name. Count and values outside the enum give "?".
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
    case Service::PcdGet64:
      return "PcdGet64";
    case Service::SmmCommunicate:
      return "SmmCommunicate";
    case Service::Count:
      break;
  }
  return "?";
}

// Compares what was called and what it returned. The machine log position stored by BeginCall is
// left out, so the same calls made at different log positions still compare equal.
bool operator==(const ServiceCall& a, const ServiceCall& b) {
  if (a.service != b.service || a.args != b.args || a.status != b.status || a.result != b.result ||
      a.buffer != b.buffer)
    return false;
  // The sizes must match before the loop, which indexes both lists with one counter.
  if (a.guids.size() != b.guids.size()) return false;
  for (size_t i = 0; i < a.guids.size(); i++)
    if (!detail::SameGuid(a.guids[i], b.guids[i])) return false;
  return true;
}

// Builds one line with GUIDs before the numeric arguments. FreePool of 0x1000 that succeeds reads
// "FreePool(0x1000) = 0x0".
std::string DescribeCall(const ServiceCall& call) {
  std::string out = ServiceName(call.service);
  // The longest piece is a separator and a GUID: 2 + 38 characters and the terminator, 41 bytes.
  char text[64];
  const char* separator = "(";
  for (const EFI_GUID& g : call.guids) {
    std::snprintf(text, sizeof text, "%s{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", separator,
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    out += text;
    separator = ", ";
  }
  for (uint64_t a : call.args) {
    std::snprintf(text, sizeof text, "%s0x%" PRIX64, separator, a);
    out += text;
    separator = ", ";
  }
  // Without any GUID or argument the opening parenthesis has not been written yet, so it is added
  // here and the call reads "Name() = ...".
  std::snprintf(text, sizeof text, "%s) = 0x%" PRIX64, call.guids.empty() && call.args.empty() ? "(" : "",
                static_cast<uint64_t>(call.status));
  out += text;
  // A zero result or buffer is left out, so a call that returned 0 looks like one that returns
  // nothing.
  if (call.result != 0) {
    std::snprintf(text, sizeof text, " -> 0x%" PRIX64, call.result);
    out += text;
  }
  if (call.buffer != 0) {
    std::snprintf(text, sizeof text, " buffer 0x%" PRIX64, call.buffer);
    out += text;
  }
  return out;
}

// GoogleTest finds this overload by name and uses it to print records in failed comparisons.
void PrintTo(const ServiceCall& call, std::ostream* os) { *os << DescribeCall(call); }

// --- Impl -------------------------------------------------------------------

namespace {

// All bits set, a number no real record reaches. EndCall recognises it and just passes the status
// on.
constexpr size_t kNotRecorded = ~size_t{0};

}  // namespace

// Record numbers count from the firmware's first call, across ClearCalls: a
// call that outlives a ClearCalls (one made from a notify function's test
// hook) then finds its record gone instead of filling in another's.
size_t Impl::BeginCall(Service service, std::vector<uint64_t> args, std::vector<EFI_GUID> guids) {
  // A dropped call gets no record and does not reach the observer either, but the service itself
  // still runs.
  if (calls.size() >= Firmware::kMaxRecordedCalls) {
    callsDropped++;
    return kNotRecorded;
  }
  calls.push_back(
      ServiceCall{service, std::move(args), std::move(guids), standard::kSuccess, 0, 0, MachineLogCount()});
  // Taken before the observer runs, since calls made there append further records. With 3 records
  // cleared and this the first new one, the number is 3 + 1 - 1 = 3.
  const size_t call = callsCleared + calls.size() - 1;
  // A copy: the observer may make calls of its own, which grow the record.
  if (onCall) onCall(ServiceCall(calls.back()));
  return call;
}

EFI_STATUS Impl::EndCall(size_t call, EFI_STATUS status, uint64_t result, uint64_t buffer) {
  // A record number below callsCleared belongs to a cleared record: number 2 after a ClearCalls of
  // 3 records is ignored instead of indexing with a wrapped value.
  if (call == kNotRecorded || call < callsCleared || call - callsCleared >= calls.size()) return status;
  ServiceCall& c = calls[call - callsCleared];
  c.status = status;
  // A failed call keeps neither result nor buffer, whatever the caller passed in.
  c.result = standard::IsError(status) ? 0 : result;
  c.buffer = standard::IsError(status) ? 0 : buffer;
  return status;
}

// A standing failure set by FailAlways wins over a single one from FailCall. When neither applies,
// *status is left unwritten, so callers may read it only after true.
bool Impl::Inject(Service service, EFI_STATUS* status) {
  Injection& in = injections[static_cast<size_t>(service)];
  // Counted before the comparison, so failAt is matched against the number of this very call, and
  // failing calls count too.
  in.calls++;
  if (in.always) {
    *status = in.alwaysStatus;
  } else if (in.failAt != 0 && in.failAt == in.calls) {
    // Cleared on use: the injected failure happens once.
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
  // Comes before the argument checks, so a call with bad arguments is counted too and an injected
  // status hides their error.
  if (Inject(Service::AllocatePool, &status)) return status;
  if (buffer == nullptr || !ValidPoolType(type)) return standard::kInvalidParameter;
  if (size > kMaxPoolSize) return standard::kOutOfResources;
  // malloc(0) may return null, which would look like exhaustion. One byte gives an empty block an
  // address of its own, while its recorded size stays 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return standard::kOutOfResources;
  std::memset(p, zeroedPool ? 0 : kPoolFillByte, size);
  // A serial is used up only by a successful allocation, which is what lets AllocationCount derive
  // its answer from nextSerial.
  pool.emplace(p, PoolBlock{p, size, type, nextSerial++});
  *buffer = p;
  return standard::kSuccess;
}

// Matches the start address alone; a pointer into the middle of a block gives null. The result
// stays valid until that block is freed.
const PoolBlock* Impl::FindBlock(const void* p) const {
  auto at = pool.find(p);
  return at == pool.end() ? nullptr : &at->second;
}

// Freed blocks are kept rather than returned to the host at once: the host
// allocator would hand the address out again (a stale pointer would then
// alias a live block and read plausible data) and would write its own links
// over the first bytes (hiding the pattern).
bool Impl::Free(void* p) {
  // Null, an interior pointer and a block already freed are all absent from the pool, so each
  // returns false with nothing changed.
  auto at = pool.find(p);
  if (at == pool.end()) return false;
  // Size and serial are copied out before the erase destroys the entry holding them.
  const detail::FreedBlock b{static_cast<uint8_t*>(p), at->second.size, at->second.serial};
  pool.erase(at);
  // The fill has to precede the poisoning, since it writes to the block.
  std::memset(b.address, kFreedPoolByte, b.size);
  Poison(b.address, b.size);
  quarantine.push_back(b);
  quarantineBytes += b.size;
  // Runs after the new block is queued, so a block larger than the whole budget is itself released
  // at once.
  ReleaseQuarantine(kPoolQuarantineBytes);
  return true;
}

// Works from the oldest end. With a budget of 100 and 110 bytes held, a 30-byte front block goes,
// leaving 80, and the loop stops.
void Impl::ReleaseQuarantine(uint64_t budget) {
  while (!quarantine.empty() && quarantineBytes > budget) {
    const detail::FreedBlock b = quarantine.front();
    quarantine.pop_front();
    quarantineBytes -= b.size;
    CheckFreed(b);
    // CheckFreed left the block poisoned again.
    Unpoison(b.address, b.size);
    std::free(b.address);
  }
}

void Impl::FreeAll() {
  for (const auto& [address, b] : pool) std::free(b.address);
  pool.clear();
  // Every freed block, the empty ones too.
  while (!quarantine.empty()) {
    // Not ReleaseQuarantine(0): that stops once the byte total is 0 and would leave zero-size
    // blocks behind.
    const detail::FreedBlock b = quarantine.front();
    quarantine.pop_front();
    CheckFreed(b);
    Unpoison(b.address, b.size);
    std::free(b.address);
  }
  quarantineBytes = 0;
}

// --- Boot services ------------------------------------------------------------

namespace {

EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::AllocatePool, {type, size});
  // The injection happens inside Impl::AllocatePool; a second Inject here would count the
  // allocation twice.
  const EFI_STATUS status = f.AllocatePool(type, size, buffer);
  // *buffer is read on success alone, as a failed call may have been given a null buffer.
  return f.EndCall(call, status, standard::IsError(status) ? 0 : detail::Arg(*buffer));
}

EFI_STATUS EFIAPI FreePoolService(void* buffer) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::FreePool, {detail::Arg(buffer)});
  EFI_STATUS status;
  // An injected failure leaves the block live and is not counted as a bad free.
  if (f.Inject(Service::FreePool, &status)) return f.EndCall(call, status);
  if (!f.Free(buffer)) {
    f.badFrees++;
    return f.EndCall(call, standard::kInvalidParameter);
  }
  return f.EndCall(call, standard::kSuccess);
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
  // The map has no useful order. Serials are unique, so the sort gives one definite result.
  std::sort(out.begin(), out.end(),
            [](const PoolBlock& x, const PoolBlock& y) { return x.serial < y.serial; });
  return out;
}

}  // namespace

// Serials start at 1, so 0 selects every live block.
std::vector<PoolBlock> Firmware::LivePool() const { return LivePoolSince(0); }

std::vector<PoolBlock> Firmware::LivePool(EFI_MEMORY_TYPE type) const {
  return SortedPool(impl_->pool, [type](const PoolBlock& b) { return b.type == type; });
}

bool Firmware::IsLive(const void* address) const { return impl_->FindBlock(address) != nullptr; }

// Points into the live pool: the result must not be used after the block is freed.
const PoolBlock* Firmware::Block(const void* address) const { return impl_->FindBlock(address); }

uint64_t Firmware::AllocationCount() const { return impl_->nextSerial - 1; }
uint64_t Firmware::BadFreeCount() const { return impl_->badFrees; }

// The bound is exclusive, so an earlier AllocationCount() serves as a mark: taken at 5, it selects
// blocks 6 and up that are still live.
std::vector<PoolBlock> Firmware::LivePoolSince(uint64_t serial) const {
  return SortedPool(impl_->pool, [serial](const PoolBlock& b) { return b.serial > serial; });
}

// Affects later allocations; existing blocks keep their contents.
void Firmware::SetZeroedPool(bool on) { impl_->zeroedPool = on; }

// Finds late writes now instead of when the blocks leave quarantine. A damaged block ends the
// process.
void Firmware::CheckFreedPool() const {
  for (const detail::FreedBlock& b : impl_->quarantine) CheckFreed(b);
}

// Returns a copy so the block can be poisoned again before the caller looks. No value means the
// address is not the start of a quarantined block, for instance because it was already released.
std::optional<std::vector<uint8_t>> Firmware::FreedBytes(const void* address) const {
  for (const detail::FreedBlock& b : impl_->quarantine) {
    if (b.address != address) continue;
    Unpoison(b.address, b.size);
    std::vector<uint8_t> bytes(b.address, b.address + b.size);
    Poison(b.address, b.size);
    return bytes;
  }
  return std::nullopt;
}

void Firmware::FailCall(Service service, uint64_t nth, EFI_STATUS status) {
  Injection& in = impl_->injections[static_cast<size_t>(service)];
  // nth counts from now: after 5 calls, nth 1 gives 6, the number Inject reaches on the next call.
  // Zero cancels a pending failure.
  in.failAt = nth == 0 ? 0 : in.calls + nth;
  in.failAtStatus = status;
}

void Firmware::FailAlways(Service service, EFI_STATUS status) {
  Injection& in = impl_->injections[static_cast<size_t>(service)];
  in.always = true;
  in.alwaysStatus = status;
}

// Call counts and the injected total are kept, so later FailCall numbers still work from the true
// count.
void Firmware::ClearFailures() {
  for (Injection& in : impl_->injections) {
    in.failAt = 0;
    in.always = false;
  }
}

// Independent of the call record: neither its capacity nor ClearCalls affects this, and for
// AllocatePool it includes the firmware's own allocations.
uint64_t Firmware::CallCount(Service service) const {
  return impl_->injections[static_cast<size_t>(service)].calls;
}
uint64_t Firmware::InjectedFailureCount() const { return impl_->injected; }

const std::vector<ServiceCall>& Firmware::Calls() const { return impl_->calls; }

std::vector<ServiceCall> Firmware::Calls(std::initializer_list<Service> only) const {
  std::vector<ServiceCall> out;
  for (const ServiceCall& c : impl_->calls)
    if (std::find(only.begin(), only.end(), c.service) != only.end()) out.push_back(c);
  return out;
}

uint64_t Firmware::CallsDropped() const { return impl_->callsDropped; }

// Replaces the previous observer; an empty function turns observation off. The observer sees a
// call at its start, before its status is known.
void Firmware::OnCall(std::function<void(const ServiceCall&)> observer) {
  impl_->onCall = std::move(observer);
}

void Firmware::ClearCalls() {
  // Must precede the clear, which loses the count. Later record numbers continue from here.
  impl_->callsCleared += impl_->calls.size();
  impl_->calls.clear();
  impl_->callsDropped = 0;
}

}  // namespace emu
