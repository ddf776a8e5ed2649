// Emulated firmware: the handle database (protocol install, reinstall, uninstall,
// notify registrations, HandleProtocol, the Locate searches) and its controls.
#include <cstdio>
#include <cstdlib>

#include "emu/firmware_impl.h"

namespace emu {

using detail::Fw;
using detail::SameGuid;
using Impl = Firmware::Impl;
using HandleRec = Impl::HandleRec;
using ProtocolEntry = Impl::ProtocolEntry;
using NotifyRec = Impl::NotifyRec;
using EventRec = Impl::EventRec;

// --- Impl -------------------------------------------------------------------

HandleRec* Impl::Live(EFI_HANDLE h) const {
  // The lookup is by address alone, so a stale or invalid handle gives null without being
  // dereferenced.
  auto at = liveHandles.find(h);
  return at == liveHandles.end() ? nullptr : at->second;
}

HandleRec* Impl::NewHandle() {
  // The store owns every record and does not shrink when a handle is dropped. A dropped handle's
  // address is thus not reused, and pointers kept in registration queues stay valid to look up.
  handleStore.push_back(std::make_unique<HandleRec>());
  HandleRec* r = handleStore.back().get();
  // Because the store only grows, its size is a unique, rising number: the first handle gets 1,
  // and the third gets 3 even if the second has been dropped. It is the key that keeps the handle
  // maps in creation order.
  r->order = handleStore.size();
  handles.emplace(r->order, r);
  liveHandles.emplace(r, r);
  return r;
}

// The result points into the handle's protocol vector, so it must not be used after a protocol is
// added to or removed from that handle.
ProtocolEntry* Impl::Find(HandleRec* r, const EFI_GUID& g) {
  for (ProtocolEntry& e : r->protocols)
    if (SameGuid(e.guid, g)) return &e;
  return nullptr;
}

void Impl::DropIfEmpty(HandleRec* r) {
  // A handle exists only while it carries a protocol. Dropping it removes it from both live maps,
  // and Live then returns null for it.
  if (!r->protocols.empty()) return;
  handles.erase(r->order);
  liveHandles.erase(r);
}

const Impl::HandleList* Impl::WithProtocol(const EFI_GUID& g) const {
  auto at = protocolHandles.find(detail::GuidKey(g));
  // Null stands for no handles. RemoveProtocol erases a list when it becomes empty, so a list
  // returned here has at least one handle.
  return at == protocolHandles.end() ? nullptr : &at->second;
}

void Impl::AddProtocol(HandleRec* r, const ProtocolEntry& e) {
  r->protocols.push_back(e);
  // The per-protocol index mirrors the entries on the handles. Both must change together, here and
  // in RemoveProtocol, or the Locate searches would disagree with HandleProtocol.
  protocolHandles[detail::GuidKey(e.guid)].emplace(r->order, r);
}

void Impl::RemoveProtocol(HandleRec* r, size_t i) {
  // The GUID is read from the entry before the entry is erased. The caller must follow up with
  // DropIfEmpty, as this may take the handle's last protocol.
  auto at = protocolHandles.find(detail::GuidKey(r->protocols[i].guid));
  at->second.erase(r->order);
  if (at->second.empty()) protocolHandles.erase(at);
  r->protocols.erase(r->protocols.begin() + static_cast<long>(i));
}

// Queues the handle on each live registration for the protocol first, then signals the events,
// then dispatches. The order matters: a notify function usually calls a Locate service with its
// registration key at once and must find the handle waiting.
void Impl::NotifyInstalled(HandleRec* r, const EFI_GUID& g) {
  std::vector<EventRec*> toSignal;
  for (auto& n : notifies) {
    if (!n->live || !SameGuid(n->protocol, g)) continue;
    n->fresh.push_back(r);
    toSignal.push_back(n->event);
  }
  // SignalOne and not Signal, so the event's group is not signalled along with it. An event
  // registered twice for the protocol appears twice here but is queued once.
  for (EventRec* e : toSignal) SignalOne(e);
  // If the installer runs at a raised TPL, events at or below it stay pending until the TPL is
  // restored.
  Dispatch(tpl);
}

EFI_STATUS Impl::InstallAll(EFI_HANDLE* handle, const std::vector<ProtocolEntry>& list) {
  HandleRec* r = nullptr;
  if (*handle == nullptr) {
    r = NewHandle();
  } else {
    r = Live(*handle);
    if (r == nullptr) return standard::kInvalidParameter;
  }
  // The whole list is checked before anything is added, so a rejected list installs none of its
  // protocols. A GUID may be neither on the handle already nor twice in the list: for {A, B, A}
  // the third entry matches the first and the call fails.
  for (size_t i = 0; i < list.size(); i++) {
    if (Find(r, list[i].guid) != nullptr) return standard::kInvalidParameter;
    for (size_t j = 0; j < i; j++)
      if (SameGuid(list[i].guid, list[j].guid)) return standard::kInvalidParameter;
  }
  for (const ProtocolEntry& e : list) AddProtocol(r, e);
  *handle = r;
  // Notifications start only after every protocol is in place and *handle is written, so a
  // function notified for the first GUID can already use the others. The record outlives its
  // handle, so r stays valid even if a notify function uninstalls everything.
  for (const ProtocolEntry& e : list) NotifyInstalled(r, e.guid);
  return standard::kSuccess;
}

// Removes all the listed protocols or none. The missing argument is the status for an absent
// protocol or a different interface pointer, because the single and multiple services report that
// case differently.
EFI_STATUS Impl::UninstallAll(EFI_HANDLE handle, const std::vector<ProtocolEntry>& list, EFI_STATUS missing) {
  HandleRec* r = Live(handle);
  if (r == nullptr) return standard::kInvalidParameter;
  // A GUID match is not enough: the interface must be the installed one, so a caller cannot remove
  // a protocol instance it does not name exactly.
  for (const ProtocolEntry& e : list) {
    ProtocolEntry* have = Find(r, e.guid);
    if (have == nullptr || have->interface != e.interface) return missing;
  }
  for (const ProtocolEntry& e : list) {
    // Each entry is searched for afresh because removals shift the positions. With A, B, C
    // installed and A, C listed, C has moved from index 2 to 1 by its turn.
    for (size_t i = 0; i < r->protocols.size(); i++) {
      if (SameGuid(r->protocols[i].guid, e.guid)) {
        RemoveProtocol(r, i);
        break;
      }
    }
  }
  // Done once at the end, so the handle stays live until the last listed protocol is gone.
  DropIfEmpty(r);
  return standard::kSuccess;
}

// --- Boot services ------------------------------------------------------------

namespace {

// The protocol GUID of a call, none for a null pointer.
std::vector<EFI_GUID> Guids(const EFI_GUID* protocol) {
  return protocol == nullptr ? std::vector<EFI_GUID>{} : std::vector<EFI_GUID>{*protocol};
}

EFI_STATUS EFIAPI RegisterProtocolNotifyService(const EFI_GUID* protocol, EFI_EVENT event,
                                                void** registration) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::RegisterProtocolNotify, {detail::Arg(event)}, Guids(protocol));
  EFI_STATUS status;
  if (f.Inject(Service::RegisterProtocolNotify, &status)) return f.EndCall(call, status);
  EventRec* e = f.OpenEvent(event);
  if (protocol == nullptr || e == nullptr || registration == nullptr)
    return f.EndCall(call, standard::kInvalidParameter);
  // The record's address is the registration key. Its queue starts empty, so handles that already
  // carry the protocol are not reported through it; a caller interested in those must search by
  // protocol.
  auto n = std::make_unique<NotifyRec>();
  n->protocol = *protocol;
  n->event = e;
  *registration = n.get();
  f.notifies.push_back(std::move(n));
  return f.EndCall(call, standard::kSuccess, detail::Arg(*registration));
}

EFI_STATUS EFIAPI InstallProtocolInterfaceService(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                  EFI_INTERFACE_TYPE type, void* interface) {
  Impl& f = Fw();
  // The handle is recorded as it was on entry, 0 when a new one is asked for; the handle after the
  // call is the result.
  const size_t call = f.BeginCall(
      Service::InstallProtocolInterface,
      {handle == nullptr ? 0 : detail::Arg(*handle), static_cast<uint64_t>(type), detail::Arg(interface)},
      Guids(protocol));
  EFI_STATUS status;
  if (f.Inject(Service::InstallProtocolInterface, &status)) return f.EndCall(call, status);
  // These checks must come before InstallAll, which reads *handle without testing the pointer.
  if (handle == nullptr || protocol == nullptr || type != standard::kNativeInterface)
    return f.EndCall(call, standard::kInvalidParameter);
  status = f.InstallAll(handle, {ProtocolEntry{*protocol, interface}});
  return f.EndCall(call, status, detail::Arg(*handle));
}

EFI_STATUS EFIAPI ReinstallProtocolInterfaceService(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                    void* oldInterface, void* newInterface) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::ReinstallProtocolInterface,
                                  {detail::Arg(handle), detail::Arg(oldInterface), detail::Arg(newInterface)},
                                  Guids(protocol));
  EFI_STATUS status;
  if (f.Inject(Service::ReinstallProtocolInterface, &status)) return f.EndCall(call, status);
  HandleRec* r = f.Live(handle);
  if (r == nullptr || protocol == nullptr) return f.EndCall(call, standard::kInvalidParameter);
  ProtocolEntry* e = Impl::Find(r, *protocol);
  if (e == nullptr || e->interface != oldInterface) return f.EndCall(call, standard::kNotFound);
  // The interface is swapped in place, so the handle stays live and keeps its position in
  // searches. Passing the same pointer as old and new is allowed and just notifies again.
  e->interface = newInterface;
  // The entry pointer is not used after this call, since a notify function may change the handle's
  // protocols.
  f.NotifyInstalled(r, *protocol);
  return f.EndCall(call, standard::kSuccess);
}

EFI_STATUS EFIAPI UninstallProtocolInterfaceService(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                    void* interface) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::UninstallProtocolInterface,
                                  {detail::Arg(handle), detail::Arg(interface)}, Guids(protocol));
  EFI_STATUS status;
  if (f.Inject(Service::UninstallProtocolInterface, &status)) return f.EndCall(call, status);
  if (protocol == nullptr) return f.EndCall(call, standard::kInvalidParameter);
  return f.EndCall(call, f.UninstallAll(handle, {ProtocolEntry{*protocol, interface}}, standard::kNotFound));
}

// The GUID and interface pairs of a variadic call, up to the null GUID. A
// list without its terminator would run through the caller's stack, so a
// list longer than any real caller's ends the run.
constexpr size_t kMaxPairs = 64;

// EFIAPI functions use the Microsoft calling convention, so the arguments need the ms_va_list
// builtins; the host's ordinary va_list may be laid out differently.
std::vector<ProtocolEntry> ReadPairs(__builtin_ms_va_list& args, const char* service) {
  std::vector<ProtocolEntry> list;
  for (;;) {
    const EFI_GUID* g = __builtin_va_arg(args, const EFI_GUID*);
    // Tested before the interface is read, because the terminating null GUID has no interface
    // after it.
    if (g == nullptr) break;
    void* interface = __builtin_va_arg(args, void*);
    // Reached only with another GUID in hand: 64 pairs followed by the terminator are accepted,
    // and a 65th GUID ends the run.
    if (list.size() == kMaxPairs) {
      std::fprintf(stderr, "emulated firmware: %s: no null GUID ends the list\n", service);
      std::abort();
    }
    list.push_back(ProtocolEntry{*g, interface});
  }
  return list;
}

// The record of a variadic call: the handle, then each interface; each GUID.
size_t BeginPairsCall(Impl& f, Service service, uint64_t handle, const std::vector<ProtocolEntry>& list) {
  std::vector<uint64_t> args{handle};
  std::vector<EFI_GUID> guids;
  for (const ProtocolEntry& e : list) {
    args.push_back(detail::Arg(e.interface));
    guids.push_back(e.guid);
  }
  return f.BeginCall(service, std::move(args), std::move(guids));
}

EFI_STATUS EFIAPI InstallMultipleService(EFI_HANDLE* handle, ...) {
  Impl& f = Fw();
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  // The pairs are read before the call is recorded because the record includes them, and so an
  // injected failure shows its full arguments too.
  const std::vector<ProtocolEntry> list = ReadPairs(args, "InstallMultipleProtocolInterfaces");
  __builtin_ms_va_end(args);
  const size_t call = BeginPairsCall(f, Service::InstallMultipleProtocolInterfaces,
                                     handle == nullptr ? 0 : detail::Arg(*handle), list);
  EFI_STATUS status;
  if (f.Inject(Service::InstallMultipleProtocolInterfaces, &status)) return f.EndCall(call, status);
  if (handle == nullptr) return f.EndCall(call, standard::kInvalidParameter);
  // Without this return, an empty list with a null handle would reach InstallAll and create a
  // handle with no protocols.
  if (list.empty()) return f.EndCall(call, standard::kSuccess, detail::Arg(*handle));
  status = f.InstallAll(handle, list);
  return f.EndCall(call, status, detail::Arg(*handle));
}

EFI_STATUS EFIAPI UninstallMultipleService(EFI_HANDLE handle, ...) {
  Impl& f = Fw();
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  const std::vector<ProtocolEntry> list = ReadPairs(args, "UninstallMultipleProtocolInterfaces");
  __builtin_ms_va_end(args);
  const size_t call =
      BeginPairsCall(f, Service::UninstallMultipleProtocolInterfaces, detail::Arg(handle), list);
  EFI_STATUS status;
  if (f.Inject(Service::UninstallMultipleProtocolInterfaces, &status)) return f.EndCall(call, status);
  // With nothing to remove, only the handle is checked.
  if (list.empty())
    return f.EndCall(call, f.Live(handle) == nullptr ? standard::kInvalidParameter : standard::kSuccess);
  // An absent protocol is an invalid parameter here, where the single uninstall reports not found.
  return f.EndCall(call, f.UninstallAll(handle, list, standard::kInvalidParameter));
}

EFI_STATUS EFIAPI HandleProtocolService(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::HandleProtocol, {detail::Arg(handle)}, Guids(protocol));
  EFI_STATUS status;
  if (f.Inject(Service::HandleProtocol, &status)) return f.EndCall(call, status);
  HandleRec* r = f.Live(handle);
  if (r == nullptr || protocol == nullptr || interface == nullptr)
    return f.EndCall(call, standard::kInvalidParameter);
  ProtocolEntry* e = Impl::Find(r, *protocol);
  // A live handle without the protocol is unsupported, while a handle that is not live was already
  // refused as an invalid parameter.
  if (e == nullptr) return f.EndCall(call, standard::kUnsupported);
  *interface = e->interface;
  return f.EndCall(call, standard::kSuccess, detail::Arg(*interface));
}

NotifyRec* LiveRegistration(Impl& f, void* key) {
  // The key is compared, not dereferenced. Closing the event clears live, so its registrations can
  // no longer be searched with.
  for (auto& n : f.notifies)
    if (n.get() == key && n->live) return n.get();
  return nullptr;
}

EFI_STATUS EFIAPI LocateHandleBufferService(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol,
                                            void* searchKey, UINTN* noHandles, EFI_HANDLE** buffer) {
  Impl& f = Fw();
  const size_t call =
      f.BeginCall(Service::LocateHandleBuffer, {static_cast<uint64_t>(searchType), detail::Arg(searchKey)},
                  Guids(protocol));
  // The lambda lets each early return pass through the single EndCall below, which records the
  // status with the count and buffer.
  const EFI_STATUS returned = [&]() -> EFI_STATUS {
    EFI_STATUS status;
    if (f.Inject(Service::LocateHandleBuffer, &status)) return status;
    if (noHandles == nullptr || buffer == nullptr) return standard::kInvalidParameter;
    std::vector<EFI_HANDLE> found;
    switch (static_cast<uint32_t>(searchType)) {
      case standard::kAllHandles:
        // The map is keyed by creation number, so handles come out oldest first.
        for (const auto& [order, r] : f.handles) found.push_back(r);
        break;
      case standard::kByProtocol:
        if (protocol == nullptr) return standard::kInvalidParameter;
        if (const Impl::HandleList* list = f.WithProtocol(*protocol))
          for (const auto& [order, r] : *list) found.push_back(r);
        break;
      case standard::kByRegisterNotify: {
        // One handle per call: the next installation not yet returned.
        NotifyRec* n = LiveRegistration(f, searchKey);
        if (n == nullptr) return standard::kInvalidParameter;
        // Handles dropped since they were queued are discarded on the way. With a queue of H1
        // (dropped), H2, H3, this call returns H2 and leaves H3 for the next one.
        while (!n->fresh.empty() && found.empty()) {
          HandleRec* r = f.Live(n->fresh.front());
          n->fresh.pop_front();
          if (r != nullptr) found.push_back(r);
        }
        break;
      }
      default:
        return standard::kInvalidParameter;
    }
    // Returning before the allocation means no empty array is made, and the caller's outputs stay
    // untouched on failure.
    if (found.empty()) return standard::kNotFound;
    // The array is the caller's pool, released with FreePool.
    void* array = nullptr;
    // One pointer per handle: three handles take 24 bytes with 8-byte pointers. The outputs are
    // written only once this has succeeded.
    if (standard::IsError(f.AllocatePool(static_cast<EFI_MEMORY_TYPE>(standard::kBootServicesData),
                                         found.size() * sizeof(EFI_HANDLE), &array)))
      return standard::kOutOfResources;
    std::memcpy(array, found.data(), found.size() * sizeof(EFI_HANDLE));
    *noHandles = found.size();
    *buffer = static_cast<EFI_HANDLE*>(array);
    return standard::kSuccess;
  }();
  // The outputs are read only on success, since either pointer may be null when the call was
  // refused.
  return f.EndCall(call, returned, standard::IsError(returned) ? 0 : *noHandles,
                   standard::IsError(returned) ? 0 : detail::Arg(*buffer));
}

EFI_STATUS EFIAPI LocateProtocolService(const EFI_GUID* protocol, void* registration, void** interface) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::LocateProtocol, {detail::Arg(registration)}, Guids(protocol));
  const EFI_STATUS returned = [&]() -> EFI_STATUS {
    EFI_STATUS status;
    if (f.Inject(Service::LocateProtocol, &status)) return status;
    if (protocol == nullptr || interface == nullptr) return standard::kInvalidParameter;
    if (registration != nullptr) {
      // The next installation since the last call with this key.
      NotifyRec* n = LiveRegistration(f, registration);
      // A dead key is reported as not found here, whereas LocateHandleBuffer calls it an invalid
      // parameter.
      if (n == nullptr) return standard::kNotFound;
      // This is the same queue that LocateHandleBuffer drains, so an installation taken by one
      // service is not seen by the other. Entries whose handle is gone or no longer carries the
      // protocol are used up and skipped.
      while (!n->fresh.empty()) {
        HandleRec* r = f.Live(n->fresh.front());
        n->fresh.pop_front();
        ProtocolEntry* e = r == nullptr ? nullptr : Impl::Find(r, *protocol);
        if (e != nullptr) {
          *interface = e->interface;
          return standard::kSuccess;
        }
      }
      return standard::kNotFound;
    }
    // Without a key the oldest handle carrying the protocol wins. The list is never empty and the
    // index matches the entries, so Find has an entry to return.
    const Impl::HandleList* list = f.WithProtocol(*protocol);
    if (list == nullptr) return standard::kNotFound;
    *interface = Impl::Find(list->begin()->second, *protocol)->interface;
    return standard::kSuccess;
  }();
  return f.EndCall(call, returned, standard::IsError(returned) ? 0 : detail::Arg(*interface));
}

}  // namespace

void detail::FillHandleServices(EFI_BOOT_SERVICES& bs) {
  bs.InstallProtocolInterface = InstallProtocolInterfaceService;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterfaceService;
  bs.UninstallProtocolInterface = UninstallProtocolInterfaceService;
  bs.HandleProtocol = HandleProtocolService;
  bs.RegisterProtocolNotify = RegisterProtocolNotifyService;
  bs.LocateHandleBuffer = LocateHandleBufferService;
  bs.LocateProtocol = LocateProtocolService;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleService;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleService;
}

// --- Controls -----------------------------------------------------------------

EFI_STATUS Firmware::Install(EFI_HANDLE* handle, const EFI_GUID& protocol, void* interface) {
  // Goes straight to InstallAll, so it is neither recorded nor open to injected failures. The
  // handle pointer itself must not be null, only what it points to may be.
  return impl_->InstallAll(handle, {ProtocolEntry{protocol, interface}});
}

EFI_STATUS Firmware::Uninstall(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface) {
  // The interface must match the installed one, otherwise the result is not found and nothing
  // changes.
  return impl_->UninstallAll(handle, {ProtocolEntry{protocol, interface}}, standard::kNotFound);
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
  // Null can mean a dead handle, a missing protocol or a protocol installed with a null interface;
  // HandlesWith tells the last case apart.
  return e == nullptr ? nullptr : e->interface;
}

// Counts the live map, since the store also keeps the records of dropped handles.
size_t Firmware::HandleCount() const { return impl_->handles.size(); }

}  // namespace emu
