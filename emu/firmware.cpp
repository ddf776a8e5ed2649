// The emulated firmware: boot services with UEFI semantics over host data
// structures, and the test controls behind them. Every boot service is a
// plain ms_abi function that reaches the current Firmware through gCurrent.
#include "emu/firmware.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>

namespace emu {
namespace {

Firmware* gCurrent = nullptr;
Firmware::Impl* gImpl = nullptr;  // gCurrent's state, for the services

constexpr uint64_t kSystemTableSignature = 0x5453595320494249ULL;      // "IBI SYST"
constexpr uint64_t kBootServicesSignature = 0x56524553544F4F42ULL;     // "BOOTSERV"
constexpr uint64_t kRuntimeServicesSignature = 0x56524553544E5552ULL;  // "RUNTSERV"
constexpr uint32_t kUefiRevision = (2u << 16) | 70u;

// Image handles carry this private protocol so that they exist in the
// handle database without looking like anything a driver searches for.
constexpr EFI_GUID kEmuImageGuid = {
    0x3C1F5E0A, 0x7B2D, 0x4E61, {0x9A, 0x44, 0x1D, 0x0B, 0x6E, 0x52, 0xC3, 0x8F}};

constexpr uint32_t EVT_RUNTIME = 0x40000000;
constexpr uint32_t EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
constexpr uint32_t EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;
constexpr uint32_t kKnownEventBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

// Larger requests fail as the pool would, without asking the host allocator.
constexpr uint64_t kMaxPoolSize = 1ULL << 32;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// The 16 bytes of a GUID as two words, for the protocol index.
struct GuidKey {
  uint64_t low;
  uint64_t high;
  explicit GuidKey(const EFI_GUID& g) {
    static_assert(sizeof(EFI_GUID) == 2 * sizeof(uint64_t));
    std::memcpy(&low, &g, sizeof low);
    std::memcpy(&high, reinterpret_cast<const uint8_t*>(&g) + sizeof low, sizeof high);
  }
  bool operator==(const GuidKey&) const = default;
};

struct GuidKeyHash {
  size_t operator()(const GuidKey& k) const {
    return std::hash<uint64_t>()(k.low ^ (k.high * 0x9E3779B97F4A7C15ULL));
  }
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "emulated firmware: %s\n", what);
  std::fflush(stderr);
  std::abort();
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

// --- Internal records -------------------------------------------------------

namespace {

struct ProtocolEntry {
  EFI_GUID guid;
  void* interface;
};

struct HandleRec {
  std::vector<ProtocolEntry> protocols;
  uint64_t order = 0;  // creation order, the key of the handle indexes
};

struct EventRec {
  uint32_t type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  void* context;
  bool hasGroup;
  EFI_GUID group;
  bool open = true;
  bool pending = false;  // notify queued, not yet run
  uint64_t order = 0;    // queue order among pending notifies
};

struct NotifyRec {
  EFI_GUID protocol;
  EventRec* event;
  std::deque<EFI_HANDLE> fresh;  // installations not yet returned through the key
  bool live = true;
};

struct Injection {
  uint64_t calls = 0;
  uint64_t failAt = 0;  // absolute call number, 0: none
  EFI_STATUS failAtStatus = 0;
  bool always = false;
  EFI_STATUS alwaysStatus = 0;
};

}  // namespace

struct Firmware::Impl {
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  CHAR16 vendor[8] = {'E', 'm', 'u', 'l', 'a', 't', 'e', 0};

  // Live pool by address; the queries sort it into allocation order.
  std::unordered_map<const void*, PoolBlock> pool;
  uint64_t nextSerial = 1;
  uint64_t badFrees = 0;

  Injection injections[static_cast<size_t>(Service::Count)];
  uint64_t injected = 0;

  // Handles in creation order; removed handles stay allocated (so that no
  // address is ever reused) but are no longer live.
  // `handles` holds the live ones by creation order, `liveHandles` finds
  // them by address, and `protocolHandles` holds, for each protocol, the
  // live handles carrying it, also by creation order.
  using HandleList = std::map<uint64_t, HandleRec*>;
  HandleList handles;
  std::unordered_map<const void*, HandleRec*> liveHandles;
  std::unordered_map<GuidKey, HandleList, GuidKeyHash> protocolHandles;
  std::vector<std::unique_ptr<HandleRec>> handleStore;

  std::vector<std::unique_ptr<EventRec>> events;  // every event ever made
  std::vector<std::unique_ptr<NotifyRec>> notifies;
  std::vector<EFI_EVENT> closeCalls;
  EFI_TPL tpl = TPL_APPLICATION;
  uint64_t queueOrder = 0;

  std::vector<EFI_CONFIGURATION_TABLE> config;
  std::vector<std::unique_ptr<uint64_t[]>> hobLists;

  EFI_HANDLE pcdHandle = nullptr;
  std::map<uint64_t, uint64_t> pcdValues;
  std::map<uint64_t, uint64_t> pcdSets;

  bool smmInstalled = false;
  EFI_STATUS smmStatus = EFI_SUCCESS;
  std::vector<SmmMessage> smmMessages;

  uint8_t readyToLock = 0;  // the dummy interface's storage
  uint8_t imageTag = 0;

  // --- Failure injection ---
  // Counts the call; true when this call is to fail with *status.
  bool Inject(Service service, EFI_STATUS* status) {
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

  // --- Pool ---
  static bool ValidPoolType(EFI_MEMORY_TYPE type) {
    if (type >= 0x70000000u) return true;  // OEM and OS loader ranges
    return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != 14 /* persistent */;
  }

  // Every pool allocation, the driver's and the firmware's own (the array
  // of LocateHandleBuffer), is counted and can be made to fail as
  // Service::AllocatePool: "the nth allocation" means the nth pool block.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, uint64_t size, void** buffer) {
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

  const PoolBlock* FindBlock(const void* p) const {
    auto at = pool.find(p);
    return at == pool.end() ? nullptr : &at->second;
  }

  bool Free(void* p) {
    auto at = pool.find(p);
    if (at == pool.end()) return false;
    std::free(p);
    pool.erase(at);
    return true;
  }

  // --- Handles ---
  HandleRec* Live(EFI_HANDLE h) const {
    auto at = liveHandles.find(h);
    return at == liveHandles.end() ? nullptr : at->second;
  }

  HandleRec* NewHandle() {
    handleStore.push_back(std::make_unique<HandleRec>());
    HandleRec* r = handleStore.back().get();
    r->order = handleStore.size();
    handles.emplace(r->order, r);
    liveHandles.emplace(r, r);
    return r;
  }

  static ProtocolEntry* Find(HandleRec* r, const EFI_GUID& g) {
    for (ProtocolEntry& e : r->protocols)
      if (SameGuid(e.guid, g)) return &e;
    return nullptr;
  }

  void DropIfEmpty(HandleRec* r) {
    if (!r->protocols.empty()) return;
    handles.erase(r->order);
    liveHandles.erase(r);
  }

  // The live handles carrying protocol g, in creation order; null for none.
  const HandleList* WithProtocol(const EFI_GUID& g) const {
    auto at = protocolHandles.find(GuidKey(g));
    return at == protocolHandles.end() ? nullptr : &at->second;
  }

  void AddProtocol(HandleRec* r, const ProtocolEntry& e) {
    r->protocols.push_back(e);
    protocolHandles[GuidKey(e.guid)].emplace(r->order, r);
  }

  void RemoveProtocol(HandleRec* r, size_t i) {
    auto at = protocolHandles.find(GuidKey(r->protocols[i].guid));
    at->second.erase(r->order);
    if (at->second.empty()) protocolHandles.erase(at);
    r->protocols.erase(r->protocols.begin() + static_cast<long>(i));
  }

  // Records the installation for every notify registration of the protocol
  // and signals their events (then dispatches).
  void NotifyInstalled(HandleRec* r, const EFI_GUID& g) {
    std::vector<EventRec*> toSignal;
    for (auto& n : notifies) {
      if (!n->live || !SameGuid(n->protocol, g)) continue;
      n->fresh.push_back(r);
      toSignal.push_back(n->event);
    }
    for (EventRec* e : toSignal) SignalOne(e);
    Dispatch(tpl);
  }

  // Adds the protocols (already validated) to *handle, then notifies.
  EFI_STATUS InstallAll(EFI_HANDLE* handle, const std::vector<ProtocolEntry>& list) {
    HandleRec* r = nullptr;
    if (*handle == nullptr) {
      r = NewHandle();
    } else {
      r = Live(*handle);
      if (r == nullptr) return EFI_INVALID_PARAMETER;
    }
    for (size_t i = 0; i < list.size(); i++) {
      if (Find(r, list[i].guid) != nullptr) return EFI_INVALID_PARAMETER;
      for (size_t j = 0; j < i; j++)
        if (SameGuid(list[i].guid, list[j].guid)) return EFI_INVALID_PARAMETER;
    }
    for (const ProtocolEntry& e : list) AddProtocol(r, e);
    *handle = r;
    for (const ProtocolEntry& e : list) NotifyInstalled(r, e.guid);
    return EFI_SUCCESS;
  }

  // Validates before removing any, so the removal is all or nothing.
  EFI_STATUS UninstallAll(EFI_HANDLE handle, const std::vector<ProtocolEntry>& list, EFI_STATUS missing) {
    HandleRec* r = Live(handle);
    if (r == nullptr) return EFI_INVALID_PARAMETER;
    for (const ProtocolEntry& e : list) {
      ProtocolEntry* have = Find(r, e.guid);
      if (have == nullptr || have->interface != e.interface) return missing;
    }
    for (const ProtocolEntry& e : list) {
      for (size_t i = 0; i < r->protocols.size(); i++) {
        if (SameGuid(r->protocols[i].guid, e.guid)) {
          RemoveProtocol(r, i);
          break;
        }
      }
    }
    DropIfEmpty(r);
    return EFI_SUCCESS;
  }

  // --- Events ---
  EventRec* OpenEvent(EFI_EVENT e) const {
    if (e == nullptr) return nullptr;
    for (auto& r : events)
      if (r.get() == e) return r->open ? r.get() : nullptr;
    return nullptr;
  }

  void SignalOne(EventRec* e) {
    if (!e->open) return;
    if ((e->type & EVT_NOTIFY_SIGNAL) != 0 && !e->pending) {
      e->pending = true;
      e->order = queueOrder++;
    }
  }

  // Signals the event, or every open event of its group.
  void Signal(EventRec* e) {
    if (!e->hasGroup) {
      SignalOne(e);
      return;
    }
    const EFI_GUID group = e->group;
    SignalGroupMembers(group);
  }

  void SignalGroupMembers(const EFI_GUID& group) {
    std::vector<EventRec*> members;
    for (auto& r : events)
      if (r->open && r->hasGroup && SameGuid(r->group, group)) members.push_back(r.get());
    for (EventRec* m : members) SignalOne(m);
  }

  // Runs every queued notify whose TPL is above `floor`, highest TPL first
  // and in signalling order within a TPL, each at its own TPL; then the
  // current TPL is `floor`.
  void Dispatch(EFI_TPL floor) {
    for (;;) {
      EventRec* next = nullptr;
      for (auto& r : events) {
        EventRec* e = r.get();
        if (!e->open || !e->pending || e->tpl <= floor) continue;
        if (next == nullptr || e->tpl > next->tpl || (e->tpl == next->tpl && e->order < next->order))
          next = e;
      }
      if (next == nullptr) break;
      next->pending = false;
      tpl = next->tpl;
      next->notify(next, next->context);
    }
    tpl = floor;
  }

  EFI_STATUS CreateEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY fn, void* ctx,
                         const EFI_GUID* group, EFI_EVENT* out) {
    if (out == nullptr) return EFI_INVALID_PARAMETER;
    if ((type & ~kKnownEventBits) != 0 && type != EVT_SIGNAL_EXIT_BOOT_SERVICES &&
        type != EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)
      return EFI_INVALID_PARAMETER;
    const uint32_t notifyBits = type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT);
    if (notifyBits == (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) return EFI_INVALID_PARAMETER;
    if (notifyBits != 0) {
      if (fn == nullptr) return EFI_INVALID_PARAMETER;
      if (notifyTpl <= TPL_APPLICATION || notifyTpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
    }
    if (group != nullptr &&
        (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
      return EFI_INVALID_PARAMETER;
    auto e = std::make_unique<EventRec>();
    e->type = type;
    e->tpl = notifyTpl;
    e->notify = fn;
    e->context = ctx;
    e->hasGroup = group != nullptr;
    if (group != nullptr) e->group = *group;
    *out = e.get();
    events.push_back(std::move(e));
    return EFI_SUCCESS;
  }

  void Close(EventRec* e) {
    e->open = false;
    e->pending = false;
    for (auto& n : notifies)
      if (n->event == e) n->live = false;
  }
};

namespace {

Firmware::Impl& Fw() {
  if (gImpl == nullptr) Die("a boot service was called with no current firmware");
  return *gImpl;
}

using Impl = Firmware::Impl;

// --- Boot services ------------------------------------------------------------

EFI_TPL EFIAPI RaiseTplService(EFI_TPL newTpl) {
  Impl& f = Fw();
  EFI_STATUS ignored;
  f.Inject(Service::RaiseTPL, &ignored);  // counted; it cannot fail
  if (newTpl < f.tpl || newTpl > TPL_HIGH_LEVEL) Die("RaiseTPL to a TPL below the current one");
  const EFI_TPL old = f.tpl;
  f.tpl = newTpl;
  return old;
}

void EFIAPI RestoreTplService(EFI_TPL oldTpl) {
  Impl& f = Fw();
  EFI_STATUS ignored;
  f.Inject(Service::RestoreTPL, &ignored);
  if (oldTpl > f.tpl) Die("RestoreTPL to a TPL above the current one");
  f.Dispatch(oldTpl);
}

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

EFI_STATUS EFIAPI CreateEventService(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, void* ctx,
                                     EFI_EVENT* event) {
  Impl& f = Fw();
  EFI_STATUS status;
  if (f.Inject(Service::CreateEvent, &status)) return status;
  return f.CreateEvent(type, tpl, fn, ctx, nullptr, event);
}

EFI_STATUS EFIAPI CreateEventExService(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void* ctx,
                                       const EFI_GUID* group, EFI_EVENT* event) {
  Impl& f = Fw();
  EFI_STATUS status;
  if (f.Inject(Service::CreateEventEx, &status)) return status;
  return f.CreateEvent(type, tpl, fn, const_cast<void*>(ctx), group, event);
}

EFI_STATUS EFIAPI SignalEventService(EFI_EVENT event) {
  Impl& f = Fw();
  EFI_STATUS status;
  if (f.Inject(Service::SignalEvent, &status)) return status;
  EventRec* e = f.OpenEvent(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  f.Signal(e);
  f.Dispatch(f.tpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEventService(EFI_EVENT event) {
  Impl& f = Fw();
  f.closeCalls.push_back(event);
  EFI_STATUS status;
  if (f.Inject(Service::CloseEvent, &status)) return status;
  EventRec* e = f.OpenEvent(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  f.Close(e);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterProtocolNotifyService(const EFI_GUID* protocol, EFI_EVENT event,
                                                void** registration) {
  Impl& f = Fw();
  EFI_STATUS status;
  if (f.Inject(Service::RegisterProtocolNotify, &status)) return status;
  EventRec* e = f.OpenEvent(event);
  if (protocol == nullptr || e == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  auto n = std::make_unique<NotifyRec>();
  n->protocol = *protocol;
  n->event = e;
  *registration = n.get();
  f.notifies.push_back(std::move(n));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallProtocolInterfaceService(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                  EFI_INTERFACE_TYPE type, void* interface) {
  Impl& f = Fw();
  EFI_STATUS status;
  if (f.Inject(Service::InstallProtocolInterface, &status)) return status;
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return f.InstallAll(handle, {ProtocolEntry{*protocol, interface}});
}

EFI_STATUS EFIAPI ReinstallProtocolInterfaceService(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                    void* oldInterface, void* newInterface) {
  Impl& f = Fw();
  EFI_STATUS status;
  if (f.Inject(Service::ReinstallProtocolInterface, &status)) return status;
  HandleRec* r = f.Live(handle);
  if (r == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry* e = Impl::Find(r, *protocol);
  if (e == nullptr || e->interface != oldInterface) return EFI_NOT_FOUND;
  e->interface = newInterface;
  f.NotifyInstalled(r, *protocol);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallProtocolInterfaceService(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                    void* interface) {
  Impl& f = Fw();
  EFI_STATUS status;
  if (f.Inject(Service::UninstallProtocolInterface, &status)) return status;
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  return f.UninstallAll(handle, {ProtocolEntry{*protocol, interface}}, EFI_NOT_FOUND);
}

// The GUID and interface pairs of a variadic call, up to the null GUID. A
// list without its terminator would run through the caller's stack, so a
// list longer than any real caller's ends the run.
constexpr size_t kMaxPairs = 64;

std::vector<ProtocolEntry> ReadPairs(__builtin_ms_va_list& args, const char* service) {
  std::vector<ProtocolEntry> list;
  for (;;) {
    const EFI_GUID* g = __builtin_va_arg(args, const EFI_GUID*);
    if (g == nullptr) break;
    void* interface = __builtin_va_arg(args, void*);
    if (list.size() == kMaxPairs) {
      std::fprintf(stderr, "emulated firmware: %s: no null GUID ends the list\n", service);
      std::abort();
    }
    list.push_back(ProtocolEntry{*g, interface});
  }
  return list;
}

EFI_STATUS EFIAPI InstallMultipleService(EFI_HANDLE* handle, ...) {
  Impl& f = Fw();
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  const std::vector<ProtocolEntry> list = ReadPairs(args, "InstallMultipleProtocolInterfaces");
  __builtin_ms_va_end(args);
  EFI_STATUS status;
  if (f.Inject(Service::InstallMultipleProtocolInterfaces, &status)) return status;
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  if (list.empty()) return EFI_SUCCESS;
  return f.InstallAll(handle, list);
}

EFI_STATUS EFIAPI UninstallMultipleService(EFI_HANDLE handle, ...) {
  Impl& f = Fw();
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  const std::vector<ProtocolEntry> list = ReadPairs(args, "UninstallMultipleProtocolInterfaces");
  __builtin_ms_va_end(args);
  EFI_STATUS status;
  if (f.Inject(Service::UninstallMultipleProtocolInterfaces, &status)) return status;
  if (list.empty()) return f.Live(handle) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  return f.UninstallAll(handle, list, EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI HandleProtocolService(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  Impl& f = Fw();
  EFI_STATUS status;
  if (f.Inject(Service::HandleProtocol, &status)) return status;
  HandleRec* r = f.Live(handle);
  if (r == nullptr || protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry* e = Impl::Find(r, *protocol);
  if (e == nullptr) return EFI_UNSUPPORTED;
  *interface = e->interface;
  return EFI_SUCCESS;
}

NotifyRec* LiveRegistration(Impl& f, void* key) {
  for (auto& n : f.notifies)
    if (n.get() == key && n->live) return n.get();
  return nullptr;
}

EFI_STATUS EFIAPI LocateHandleBufferService(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol,
                                            void* searchKey, UINTN* noHandles, EFI_HANDLE** buffer) {
  Impl& f = Fw();
  EFI_STATUS status;
  if (f.Inject(Service::LocateHandleBuffer, &status)) return status;
  if (noHandles == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  switch (searchType) {
    case AllHandles:
      for (const auto& [order, r] : f.handles) found.push_back(r);
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      if (const Impl::HandleList* list = f.WithProtocol(*protocol))
        for (const auto& [order, r] : *list) found.push_back(r);
      break;
    case ByRegisterNotify: {
      // One handle per call: the next installation not yet returned.
      NotifyRec* n = LiveRegistration(f, searchKey);
      if (n == nullptr) return EFI_INVALID_PARAMETER;
      while (!n->fresh.empty() && found.empty()) {
        HandleRec* r = f.Live(n->fresh.front());
        n->fresh.pop_front();
        if (r != nullptr) found.push_back(r);
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (found.empty()) return EFI_NOT_FOUND;
  // The array is the caller's pool, released with FreePool.
  void* array = nullptr;
  if (EFI_ERROR(f.AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &array)))
    return EFI_OUT_OF_RESOURCES;
  std::memcpy(array, found.data(), found.size() * sizeof(EFI_HANDLE));
  *noHandles = found.size();
  *buffer = static_cast<EFI_HANDLE*>(array);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocolService(const EFI_GUID* protocol, void* registration, void** interface) {
  Impl& f = Fw();
  EFI_STATUS status;
  if (f.Inject(Service::LocateProtocol, &status)) return status;
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  if (registration != nullptr) {
    // The next installation since the last call with this key.
    NotifyRec* n = LiveRegistration(f, registration);
    if (n == nullptr) return EFI_NOT_FOUND;
    while (!n->fresh.empty()) {
      HandleRec* r = f.Live(n->fresh.front());
      n->fresh.pop_front();
      ProtocolEntry* e = r == nullptr ? nullptr : Impl::Find(r, *protocol);
      if (e != nullptr) {
        *interface = e->interface;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  const Impl::HandleList* list = f.WithProtocol(*protocol);
  if (list == nullptr) return EFI_NOT_FOUND;
  *interface = Impl::Find(list->begin()->second, *protocol)->interface;
  return EFI_SUCCESS;
}

// --- Members nobody should call -------------------------------------------------

const char* const kUnprovidedServices[] = {
    "AllocatePages",
    "FreePages",
    "GetMemoryMap",
    "SetTimer",
    "WaitForEvent",
    "CheckEvent",
    "LocateHandle",
    "LocateDevicePath",
    "InstallConfigurationTable",
    "LoadImage",
    "StartImage",
    "Exit",
    "UnloadImage",
    "ExitBootServices",
    "GetNextMonotonicCount",
    "Stall",
    "SetWatchdogTimer",
    "ConnectController",
    "DisconnectController",
    "OpenProtocol",
    "CloseProtocol",
    "OpenProtocolInformation",
    "ProtocolsPerHandle",
    "CalculateCrc32",
    "CopyMem",
    "SetMem",
    "Reserved boot service slot",
    "PCD SetSku",
    "PCD Get8",
    "PCD Get16",
    "PCD Get32",
    "PCD GetPtr",
    "PCD GetBool",
    "PCD GetSize",
    "PCD Get8Ex",
    "PCD Get16Ex",
    "PCD Get32Ex",
    "PCD Get64Ex",
    "PCD GetPtrEx",
    "PCD GetBoolEx",
    "PCD GetSizeEx",
    "PCD Set8",
    "PCD Set16",
    "PCD Set32",
    "PCD SetPtr",
    "PCD SetBool",
    "PCD Set8Ex",
    "PCD Set16Ex",
    "PCD Set32Ex",
    "PCD Set64Ex",
    "PCD SetPtrEx",
    "PCD SetBoolEx",
    "PCD CallbackOnSet",
    "PCD CancelCallback",
    "PCD GetNextToken",
    "PCD GetNextTokenSpace",
};
constexpr size_t kUnprovidedCount = sizeof(kUnprovidedServices) / sizeof(kUnprovidedServices[0]);

template <size_t N>
void EFIAPI UnprovidedStub() {
  std::fprintf(stderr, "emulated firmware: %s was called but is not provided\n", kUnprovidedServices[N]);
  std::fflush(stderr);
  std::abort();
}

template <size_t... N>
constexpr auto MakeUnprovidedTable(std::index_sequence<N...>) {
  return std::array<void (*)(), sizeof...(N)>{reinterpret_cast<void (*)()>(&UnprovidedStub<N>)...};
}

// The aborting stand-in for the member called `name`.
void* Unprovided(const char* name) {
  static const auto table = MakeUnprovidedTable(std::make_index_sequence<kUnprovidedCount>{});
  for (size_t i = 0; i < kUnprovidedCount; i++)
    if (std::strcmp(kUnprovidedServices[i], name) == 0) return reinterpret_cast<void*>(table[i]);
  Die("no stand-in for an unprovided member");
}

template <class T>
T UnprovidedAs(const char* name) {
  return reinterpret_cast<T>(Unprovided(name));
}

// --- PCD protocol ------------------------------------------------------------------

uint64_t EFIAPI PcdGet64(UINTN token) {
  Impl& f = Fw();
  auto it = f.pcdValues.find(token);
  return it == f.pcdValues.end() ? 0 : it->second;
}

EFI_STATUS EFIAPI PcdSet64(UINTN token, uint64_t value) {
  Impl& f = Fw();
  EFI_STATUS status;
  if (f.Inject(Service::PcdSet64, &status)) return status;
  f.pcdValues[token] = value;
  f.pcdSets[token]++;
  return EFI_SUCCESS;
}

void FillPcd(PCD_PROTOCOL& p) {
  p.SetSku = Unprovided("PCD SetSku");
  p.Get8 = UnprovidedAs<decltype(p.Get8)>("PCD Get8");
  p.Get16 = UnprovidedAs<decltype(p.Get16)>("PCD Get16");
  p.Get32 = UnprovidedAs<decltype(p.Get32)>("PCD Get32");
  p.Get64 = PcdGet64;
  p.GetPtr = Unprovided("PCD GetPtr");
  p.GetBool = Unprovided("PCD GetBool");
  p.GetSize = Unprovided("PCD GetSize");
  p.Get8Ex = Unprovided("PCD Get8Ex");
  p.Get16Ex = Unprovided("PCD Get16Ex");
  p.Get32Ex = Unprovided("PCD Get32Ex");
  p.Get64Ex = Unprovided("PCD Get64Ex");
  p.GetPtrEx = Unprovided("PCD GetPtrEx");
  p.GetBoolEx = Unprovided("PCD GetBoolEx");
  p.GetSizeEx = Unprovided("PCD GetSizeEx");
  p.Set8 = Unprovided("PCD Set8");
  p.Set16 = Unprovided("PCD Set16");
  p.Set32 = Unprovided("PCD Set32");
  p.Set64 = PcdSet64;
  p.SetPtr = Unprovided("PCD SetPtr");
  p.SetBool = Unprovided("PCD SetBool");
  p.Set8Ex = Unprovided("PCD Set8Ex");
  p.Set16Ex = Unprovided("PCD Set16Ex");
  p.Set32Ex = Unprovided("PCD Set32Ex");
  p.Set64Ex = Unprovided("PCD Set64Ex");
  p.SetPtrEx = Unprovided("PCD SetPtrEx");
  p.SetBoolEx = Unprovided("PCD SetBoolEx");
  p.CallbackOnSet = Unprovided("PCD CallbackOnSet");
  p.CancelCallback = Unprovided("PCD CancelCallback");
  p.GetNextToken = Unprovided("PCD GetNextToken");
  p.GetNextTokenSpace = Unprovided("PCD GetNextTokenSpace");
}

// --- SMM Communication stand-in ---------------------------------------------------

EFI_STATUS EFIAPI SmmCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL* self, void* commBuffer,
                                 UINTN* commSize) {
  Impl& f = Fw();
  if (commBuffer == nullptr) return EFI_INVALID_PARAMETER;
  // Without a size the message is its header and MessageLength bytes.
  uint64_t size = 0;
  if (commSize != nullptr) {
    size = *commSize;
  } else {
    EFI_SMM_COMMUNICATE_HEADER header;
    std::memcpy(&header, commBuffer, sizeof(header));
    size = sizeof(header) + header.MessageLength;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(commBuffer);
  f.smmMessages.push_back(SmmMessage{std::vector<uint8_t>(bytes, bytes + size), size, commBuffer});
  return f.smmStatus;
}

// The protocol records live as long as the process: their members reach the
// current firmware, so a record a driver copy looked up under one Platform
// keeps working under the next one in the same test.
PCD_PROTOCOL gPcd;
EFI_SMM_COMMUNICATION_PROTOCOL gSmm;

void FillBootServices(EFI_BOOT_SERVICES& bs) {
  bs.Hdr.Signature = kBootServicesSignature;
  bs.Hdr.Revision = kUefiRevision;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs.RaiseTPL = RaiseTplService;
  bs.RestoreTPL = RestoreTplService;
  bs.AllocatePages = Unprovided("AllocatePages");
  bs.FreePages = Unprovided("FreePages");
  bs.GetMemoryMap = Unprovided("GetMemoryMap");
  bs.AllocatePool = AllocatePoolService;
  bs.FreePool = FreePoolService;
  bs.CreateEvent = CreateEventService;
  bs.SetTimer = Unprovided("SetTimer");
  bs.WaitForEvent = Unprovided("WaitForEvent");
  bs.SignalEvent = SignalEventService;
  bs.CloseEvent = CloseEventService;
  bs.CheckEvent = Unprovided("CheckEvent");
  bs.InstallProtocolInterface = InstallProtocolInterfaceService;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterfaceService;
  bs.UninstallProtocolInterface = UninstallProtocolInterfaceService;
  bs.HandleProtocol = HandleProtocolService;
  bs.Reserved = Unprovided("Reserved boot service slot");
  bs.RegisterProtocolNotify = RegisterProtocolNotifyService;
  bs.LocateHandle = Unprovided("LocateHandle");
  bs.LocateDevicePath = Unprovided("LocateDevicePath");
  bs.InstallConfigurationTable = Unprovided("InstallConfigurationTable");
  bs.LoadImage = Unprovided("LoadImage");
  bs.StartImage = Unprovided("StartImage");
  bs.Exit = Unprovided("Exit");
  bs.UnloadImage = Unprovided("UnloadImage");
  bs.ExitBootServices = Unprovided("ExitBootServices");
  bs.GetNextMonotonicCount = Unprovided("GetNextMonotonicCount");
  bs.Stall = Unprovided("Stall");
  bs.SetWatchdogTimer = Unprovided("SetWatchdogTimer");
  bs.ConnectController = Unprovided("ConnectController");
  bs.DisconnectController = Unprovided("DisconnectController");
  bs.OpenProtocol = Unprovided("OpenProtocol");
  bs.CloseProtocol = Unprovided("CloseProtocol");
  bs.OpenProtocolInformation = Unprovided("OpenProtocolInformation");
  bs.ProtocolsPerHandle = Unprovided("ProtocolsPerHandle");
  bs.LocateHandleBuffer = LocateHandleBufferService;
  bs.LocateProtocol = LocateProtocolService;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleService;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleService;
  bs.CalculateCrc32 = Unprovided("CalculateCrc32");
  bs.CopyMem = Unprovided("CopyMem");
  bs.SetMem = Unprovided("SetMem");
  bs.CreateEventEx = CreateEventExService;
}

}  // namespace

// --- Firmware -----------------------------------------------------------------------

Firmware::Firmware() : impl_(std::make_unique<Impl>()) {
  if (gCurrent != nullptr) Die("a second Firmware was created while another is current");
  gCurrent = this;
  gImpl = impl_.get();
  Impl& f = *impl_;
  FillBootServices(f.bs);
  f.rt.Hdr.Signature = kRuntimeServicesSignature;
  f.rt.Hdr.Revision = kUefiRevision;
  f.rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  f.st.Hdr.Signature = kSystemTableSignature;
  f.st.Hdr.Revision = kUefiRevision;
  f.st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  f.st.FirmwareVendor = f.vendor;
  f.st.FirmwareRevision = 0x10000;
  f.st.RuntimeServices = &f.rt;
  f.st.BootServices = &f.bs;
  f.st.NumberOfTableEntries = 0;
  f.st.ConfigurationTable = nullptr;
  FillPcd(gPcd);
  EFI_HANDLE h = nullptr;
  Install(&h, kPcdProtocolGuid, &gPcd);
  f.pcdHandle = h;
  gSmm.Communicate = SmmCommunicate;
}

Firmware::~Firmware() {
  for (const auto& [address, b] : impl_->pool) std::free(b.address);
  impl_->pool.clear();
  if (gCurrent == this) {
    gCurrent = nullptr;
    gImpl = nullptr;
  }
}

Firmware* Firmware::Current() { return gCurrent; }
EFI_SYSTEM_TABLE* Firmware::SystemTable() { return &impl_->st; }
EFI_BOOT_SERVICES* Firmware::BootServices() { return &impl_->bs; }

EFI_HANDLE Firmware::NewImageHandle() {
  EFI_HANDLE h = nullptr;
  Install(&h, kEmuImageGuid, &impl_->imageTag);
  return h;
}

// --- Pool ---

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

// --- Failure injection ---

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

// --- Handle database ---

EFI_STATUS Firmware::Install(EFI_HANDLE* handle, const EFI_GUID& protocol, void* interface) {
  return impl_->InstallAll(handle, {ProtocolEntry{protocol, interface}});
}

EFI_STATUS Firmware::Uninstall(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface) {
  return impl_->UninstallAll(handle, {ProtocolEntry{protocol, interface}}, EFI_NOT_FOUND);
}

std::vector<EFI_HANDLE> Firmware::HandlesWith(const EFI_GUID& protocol) const {
  std::vector<EFI_HANDLE> out;
  if (const Impl::HandleList* list = impl_->WithProtocol(protocol))
    for (const auto& [order, r] : *list) out.push_back(r);
  return out;
}

void* Firmware::Interface(EFI_HANDLE handle, const EFI_GUID& protocol) const {
  HandleRec* r = impl_->Live(handle);
  ProtocolEntry* e = r == nullptr ? nullptr : Impl::Find(r, protocol);
  return e == nullptr ? nullptr : e->interface;
}

size_t Firmware::HandleCount() const { return impl_->handles.size(); }

// --- Events ---

void Firmware::SignalGroup(const EFI_GUID& group) {
  impl_->SignalGroupMembers(group);
  impl_->Dispatch(impl_->tpl);
}

bool Firmware::EventIsOpen(EFI_EVENT event) const { return impl_->OpenEvent(event) != nullptr; }

size_t Firmware::OpenEventCount() const {
  size_t n = 0;
  for (auto& e : impl_->events) n += e->open ? 1 : 0;
  return n;
}

const std::vector<EFI_EVENT>& Firmware::CloseCalls() const { return impl_->closeCalls; }
EFI_TPL Firmware::CurrentTpl() const { return impl_->tpl; }
void Firmware::ForceTpl(EFI_TPL tpl) { impl_->tpl = tpl; }

// --- Configuration table and HOBs ---

void Firmware::AddConfigurationTable(const EFI_GUID& guid, void* table) {
  Impl& f = *impl_;
  bool replaced = false;
  for (size_t i = 0; i < f.config.size(); i++) {
    if (!SameGuid(f.config[i].VendorGuid, guid)) continue;
    if (table == nullptr) {
      f.config.erase(f.config.begin() + static_cast<long>(i));
    } else {
      f.config[i].VendorTable = table;
    }
    replaced = true;
    break;
  }
  if (!replaced && table != nullptr) f.config.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  f.st.NumberOfTableEntries = f.config.size();
  f.st.ConfigurationTable = f.config.empty() ? nullptr : f.config.data();
}

// --- PCD ---

void Firmware::SetPcd64(uint64_t token, uint64_t value) { impl_->pcdValues[token] = value; }

uint64_t Firmware::Pcd64(uint64_t token) const {
  auto it = impl_->pcdValues.find(token);
  return it == impl_->pcdValues.end() ? 0 : it->second;
}

void Firmware::RemovePcdProtocol() {
  if (impl_->pcdHandle == nullptr) return;
  Uninstall(impl_->pcdHandle, kPcdProtocolGuid, &gPcd);
  impl_->pcdHandle = nullptr;
}

uint64_t Firmware::PcdSetCount(uint64_t token) const {
  auto it = impl_->pcdSets.find(token);
  return it == impl_->pcdSets.end() ? 0 : it->second;
}

// --- SMM Communication and Ready-To-Lock ---

void Firmware::InstallSmmCommunication(EFI_STATUS communicateStatus) {
  impl_->smmStatus = communicateStatus;
  if (impl_->smmInstalled) return;
  EFI_HANDLE h = nullptr;
  Install(&h, kSmmCommunicationProtocolGuid, &gSmm);
  impl_->smmInstalled = true;
}

const std::vector<SmmMessage>& Firmware::SmmMessages() const { return impl_->smmMessages; }

void Firmware::InstallReadyToLock() {
  EFI_HANDLE h = nullptr;
  Install(&h, kDxeSmmReadyToLockProtocolGuid, &impl_->readyToLock);
}

void* Firmware::InstallHobList(const std::vector<uint8_t>& bytes) {
  // Firmware memory, 8-byte aligned, outside the pool accounting.
  const size_t words = (bytes.size() + 7) / 8;
  impl_->hobLists.push_back(std::make_unique<uint64_t[]>(words == 0 ? 1 : words));
  uint8_t* list = reinterpret_cast<uint8_t*>(impl_->hobLists.back().get());
  if (!bytes.empty()) std::memcpy(list, bytes.data(), bytes.size());
  // The handoff HOB's EfiEndOfHobList points at the end HOB, or past the last
  // byte when there is none. The walk stops at a malformed length.
  uint64_t end = reinterpret_cast<uint64_t>(list) + bytes.size();
  size_t offset = 0;
  while (offset + sizeof(EFI_HOB_GENERIC_HEADER) <= bytes.size()) {
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, list + offset, sizeof(h));
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      end = reinterpret_cast<uint64_t>(list + offset);
      break;
    }
    if (h.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    offset += h.HobLength;
  }
  EFI_HOB_GENERIC_HEADER first;
  if (bytes.size() >= kHandoffHobLength) {
    std::memcpy(&first, list, sizeof(first));
    if (first.HobType == EFI_HOB_TYPE_HANDOFF && first.HobLength >= kHandoffHobLength)
      std::memcpy(list + kHandoffEndOfHobListOffset, &end, sizeof(end));
  }
  AddConfigurationTable(kHobListGuid, list);
  return list;
}

// --- Images ---

EFI_STATUS Firmware::StartImage(EFI_STATUS(EFIAPI* entry)(EFI_HANDLE, EFI_SYSTEM_TABLE*), EFI_HANDLE image) {
  if (entry == nullptr) Die("StartImage without an entry point");
  const EFI_TPL saved = impl_->tpl;
  impl_->tpl = TPL_APPLICATION;
  const EFI_STATUS status = entry(image, &impl_->st);
  if (impl_->tpl != TPL_APPLICATION) Die("an image returned from its entry point at a raised TPL");
  impl_->tpl = saved;
  return status;
}

}  // namespace emu
