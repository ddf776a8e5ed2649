// Emulated firmware: events and TPL (CreateEvent(Ex), SignalEvent, CloseEvent,
// the notify queue, RaiseTPL, RestoreTPL), with their test controls.
#include "emu/firmware_impl.h"

namespace emu {

using detail::Die;
using detail::Fw;
using detail::SameGuid;
using Impl = Firmware::Impl;
using EventRec = Impl::EventRec;

namespace {

// A type made only of these bits passes the first check in CreateEvent; the two whole-value types,
// exit boot services and virtual address change, carry other bits and are accepted only by exact
// match.
constexpr uint32_t kKnownEventBits =
    standard::kEvtTimer | standard::kEvtRuntime | standard::kEvtNotifyWait | standard::kEvtNotifySignal;

}  // namespace

// --- Impl -------------------------------------------------------------------

EventRec* Impl::OpenEvent(EFI_EVENT e) const {
  if (e == nullptr) return nullptr;
  // The caller's pointer is only compared with known records, never dereferenced, so a garbage or
  // closed event gives null. Close leaves the record in the list, so the address of a closed event
  // is not handed out again.
  for (auto& r : events)
    if (r.get() == e) return r->open ? r.get() : nullptr;
  return nullptr;
}

void Impl::SignalOne(EventRec* e) {
  if (!e->open) return;
  // Only notify-signal events are queued. An event already pending keeps its first place:
  // signalled three times before a dispatch, it is notified once.
  if ((e->type & standard::kEvtNotifySignal) != 0 && !e->pending) {
    e->pending = true;
    e->order = queueOrder++;
  }
}

void Impl::Signal(EventRec* e) {
  // Signalling one member of a group signals every open member, the event itself included.
  if (!e->hasGroup) {
    SignalOne(e);
    return;
  }
  const EFI_GUID group = e->group;
  SignalGroupMembers(group);
}

void Impl::SignalGroupMembers(const EFI_GUID& group) {
  std::vector<EventRec*> members;
  for (auto& r : events)
    if (r->open && r->hasGroup && SameGuid(r->group, group)) members.push_back(r.get());
  // SignalOne only queues, so the whole group is pending before any notify function runs and
  // Dispatch can order the members by TPL.
  for (EventRec* m : members) SignalOne(m);
}

// Runs pending notify functions above floor, highest TPL first and oldest signal first within a
// TPL, then leaves the TPL at floor. With floor 4 and pending events at TPL 8 (order 5), 16 (order
// 6) and 8 (order 3), the one at 16 runs first, then order 3, then order 5. An event at or below
// floor stays pending for a later dispatch.
void Impl::Dispatch(EFI_TPL floor) {
  for (;;) {
    EventRec* next = nullptr;
    // The search starts again after each notification, because a notify function may create,
    // signal or close events and so change both the list and the best choice.
    for (auto& r : events) {
      EventRec* e = r.get();
      if (!e->open || !e->pending || e->tpl <= floor) continue;
      if (next == nullptr || e->tpl > next->tpl || (e->tpl == next->tpl && e->order < next->order)) next = e;
    }
    if (next == nullptr) break;
    // Cleared before the call, so a notify function that signals its own event queues it again
    // instead of losing the signal.
    next->pending = false;
    // The function runs at its event's TPL. A nested SignalEvent therefore dispatches only events
    // above that level, and the rest wait for this loop.
    tpl = next->tpl;
    next->notify(next, next->context);
  }
  tpl = floor;
}

EFI_STATUS Impl::CreateEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY fn, void* ctx,
                             const EFI_GUID* group, EFI_EVENT* out) {
  if (out == nullptr) return standard::kInvalidParameter;
  if ((type & ~kKnownEventBits) != 0 && type != standard::kEvtSignalExitBootServices &&
      type != standard::kEvtSignalVirtualAddressChange)
    return standard::kInvalidParameter;
  // The two whole-value types contain the notify-signal bit as well, so they too need a function
  // and a valid TPL. For a type with neither notify bit, the function and TPL are stored
  // unchecked.
  const uint32_t notifyBits = type & (standard::kEvtNotifySignal | standard::kEvtNotifyWait);
  if (notifyBits == (standard::kEvtNotifySignal | standard::kEvtNotifyWait))
    return standard::kInvalidParameter;
  if (notifyBits != 0) {
    if (fn == nullptr) return standard::kInvalidParameter;
    if (notifyTpl <= standard::kTplApplication || notifyTpl > standard::kTplHighLevel)
      return standard::kInvalidParameter;
  }
  // These two types already stand for a fixed occasion, so they cannot be combined with an
  // explicit group.
  if (group != nullptr &&
      (type == standard::kEvtSignalExitBootServices || type == standard::kEvtSignalVirtualAddressChange))
    return standard::kInvalidParameter;
  // The record's address is the event handle. Holding it by unique_ptr keeps that address fixed
  // while the vector grows.
  auto e = std::make_unique<EventRec>();
  e->type = type;
  e->tpl = notifyTpl;
  e->notify = fn;
  e->context = ctx;
  e->hasGroup = group != nullptr;
  if (group != nullptr) e->group = *group;
  *out = e.get();
  events.push_back(std::move(e));
  return standard::kSuccess;
}

// Marks the record closed but does not free it, since Dispatch and NotifyInstalled may still hold
// raw pointers to it. Clearing pending cancels a queued notification, and the registrations tied
// to the event die with it.
void Impl::Close(EventRec* e) {
  e->open = false;
  e->pending = false;
  for (auto& n : notifies)
    if (n->event == e) n->live = false;
}

// --- Boot services ------------------------------------------------------------

namespace {

uint64_t NotifyArg(EFI_EVENT_NOTIFY fn) { return reinterpret_cast<uintptr_t>(fn); }

EFI_TPL EFIAPI RaiseTplService(EFI_TPL newTpl) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::RaiseTPL, {newTpl});
  EFI_STATUS ignored;
  f.Inject(Service::RaiseTPL, &ignored);  // counted; it cannot fail
  // Raising to the current TPL is allowed. No dispatch is needed, because a higher level makes no
  // pending event eligible.
  if (newTpl < f.tpl || newTpl > standard::kTplHighLevel) Die("RaiseTPL to a TPL below the current one");
  const EFI_TPL old = f.tpl;
  f.tpl = newTpl;
  f.EndCall(call, standard::kSuccess, old);
  return old;
}

void EFIAPI RestoreTplService(EFI_TPL oldTpl) {
  Impl& f = Fw();
  f.BeginCall(Service::RestoreTPL, {oldTpl});
  EFI_STATUS ignored;
  f.Inject(Service::RestoreTPL, &ignored);
  if (oldTpl > f.tpl) Die("RestoreTPL to a TPL above the current one");
  // Dispatch both runs what was held back above oldTpl and sets the current TPL to it.
  f.Dispatch(oldTpl);
}

EFI_STATUS EFIAPI CreateEventService(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, void* ctx,
                                     EFI_EVENT* event) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::CreateEvent, {type, tpl, NotifyArg(fn), detail::Arg(ctx)});
  EFI_STATUS status;
  if (!f.Inject(Service::CreateEvent, &status)) status = f.CreateEvent(type, tpl, fn, ctx, nullptr, event);
  // The output is read only on success: a null event pointer is one of the ways the call fails.
  return f.EndCall(call, status, standard::IsError(status) ? 0 : detail::Arg(*event));
}

EFI_STATUS EFIAPI CreateEventExService(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void* ctx,
                                       const EFI_GUID* group, EFI_EVENT* event) {
  Impl& f = Fw();
  std::vector<EFI_GUID> guids;
  if (group != nullptr) guids.push_back(*group);
  const size_t call =
      f.BeginCall(Service::CreateEventEx, {type, tpl, NotifyArg(fn), detail::Arg(ctx)}, std::move(guids));
  EFI_STATUS status;
  if (!f.Inject(Service::CreateEventEx, &status))
    status = f.CreateEvent(type, tpl, fn, const_cast<void*>(ctx), group, event);
  return f.EndCall(call, status, standard::IsError(status) ? 0 : detail::Arg(*event));
}

EFI_STATUS EFIAPI SignalEventService(EFI_EVENT event) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::SignalEvent, {detail::Arg(event)});
  EFI_STATUS status;
  if (f.Inject(Service::SignalEvent, &status)) return f.EndCall(call, status);
  EventRec* e = f.OpenEvent(event);
  if (e == nullptr) return f.EndCall(call, standard::kInvalidParameter);
  f.Signal(e);
  // Notify functions above the caller's TPL run before SignalEvent returns; the others wait until
  // the TPL is restored below theirs.
  f.Dispatch(f.tpl);
  return f.EndCall(call, standard::kSuccess);
}

EFI_STATUS EFIAPI CloseEventService(EFI_EVENT event) {
  Impl& f = Fw();
  const size_t call = f.BeginCall(Service::CloseEvent, {detail::Arg(event)});
  // Noted before injection and validation, so CloseCalls also shows the attempts that fail.
  f.closeCalls.push_back(event);
  EFI_STATUS status;
  if (f.Inject(Service::CloseEvent, &status)) return f.EndCall(call, status);
  EventRec* e = f.OpenEvent(event);
  if (e == nullptr) return f.EndCall(call, standard::kInvalidParameter);
  f.Close(e);
  return f.EndCall(call, standard::kSuccess);
}

}  // namespace

void detail::FillEventServices(EFI_BOOT_SERVICES& bs) {
  bs.RaiseTPL = RaiseTplService;
  bs.RestoreTPL = RestoreTplService;
  bs.CreateEvent = CreateEventService;
  bs.CreateEventEx = CreateEventExService;
  bs.SignalEvent = SignalEventService;
  bs.CloseEvent = CloseEventService;
}

// --- Controls -----------------------------------------------------------------

void Firmware::SignalGroup(const EFI_GUID& group) {
  impl_->SignalGroupMembers(group);
  impl_->Dispatch(impl_->tpl);
}

bool Firmware::EventIsOpen(EFI_EVENT event) const { return impl_->OpenEvent(event) != nullptr; }

size_t Firmware::OpenEventCount() const {
  size_t n = 0;
  // Closed records stay in the list, so its size would overcount.
  for (auto& e : impl_->events) n += e->open ? 1 : 0;
  return n;
}

const std::vector<EFI_EVENT>& Firmware::CloseCalls() const { return impl_->closeCalls; }
EFI_TPL Firmware::CurrentTpl() const { return impl_->tpl; }
void Firmware::ForceTpl(EFI_TPL tpl) { impl_->tpl = tpl; }

// Runs the entry point as the dispatcher does: at standard::kTplApplication, which it
// must be back at when it returns.
EFI_STATUS Firmware::StartImage(EFI_STATUS(EFIAPI* entry)(EFI_HANDLE, EFI_SYSTEM_TABLE*), EFI_HANDLE image) {
  if (entry == nullptr) Die("StartImage without an entry point");
  const EFI_TPL saved = impl_->tpl;
  // Set directly, not through Dispatch, so events already pending do not run at this point. The
  // same holds when the saved TPL is put back.
  impl_->tpl = standard::kTplApplication;
  const EFI_STATUS status = entry(image, &impl_->st);
  if (impl_->tpl != standard::kTplApplication) Die("an image returned from its entry point at a raised TPL");
  impl_->tpl = saved;
  return status;
}

}  // namespace emu
