// A record of what the driver asks of the firmware, in order: boot-service
// calls with their arguments, PCD Get64/Set64 and the MSR accesses in
// between. Shims are placed in the boot-services table and the PCD protocol
// in front of the emulated firmware's own and removed again on destruction.
//
// Entries are short texts built from literals: GUIDs by a test-side name,
// pool blocks as pool1, pool2, ... and events as event1, event2, ... in the
// order they were made while recording; other pointers by a name given with
// Name(), null as "null", anything else as "?". New pool blocks are filled
// with 0xA5 so that nothing can rely on pool coming back zeroed.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/uefi.h"
#include "emu/firmware.h"
#include "emu/machine.h"
#include "tests/base/uefi_literals.h"

namespace rec {

// Puts static shims into the boot-services table and, where the PCD protocol is found, into its
// Get64 and Set64, and keeps the firmware's own pointers aside. A shim turns its arguments into
// one text entry through GuidName, Ptr and Hex, hands it to Add, then forwards the call to the
// saved pointer. Add first pulls new MSR accesses out of the machine log, so entries stand in the
// order things happened. Tests read the result with Take or Only. The shims find their recorder
// through the static current_, so one recorder may be alive at a time, and the firmware must
// outlive it.
class CallRecord {
 public:
  explicit CallRecord(emu::Firmware& fw) : bs_(fw.BootServices()) {
    current_ = this;
    // The copy must be taken before the first shim goes in; otherwise a shim would forward to
    // itself. Services without a shim keep the firmware's pointer and leave no entry.
    saved_ = *bs_;
    bs_->AllocatePool = AllocatePool;
    bs_->FreePool = FreePool;
    bs_->CreateEvent = CreateEvent;
    bs_->CreateEventEx = CreateEventEx;
    bs_->SignalEvent = SignalEvent;
    bs_->CloseEvent = CloseEvent;
    bs_->RegisterProtocolNotify = RegisterProtocolNotify;
    bs_->InstallProtocolInterface = InstallProtocolInterface;
    bs_->UninstallProtocolInterface = UninstallProtocolInterface;
    bs_->InstallMultipleProtocolInterfaces = InstallMultiple;
    bs_->HandleProtocol = HandleProtocol;
    bs_->LocateHandleBuffer = LocateHandleBuffer;
    bs_->LocateProtocol = LocateProtocol;
    void* pcd = nullptr;
    // Looks up through the saved pointer, since the table already holds the LocateProtocol shim
    // and would record this lookup as if the driver had made it. Without a PCD protocol pcd_ stays
    // null and the rest of the recorder still works.
    if (!EFI_ERROR(saved_.LocateProtocol(&lit::kPcdProtocolGuid, nullptr, &pcd)) && pcd != nullptr) {
      pcd_ = static_cast<PCD_PROTOCOL*>(pcd);
      get64_ = pcd_->Get64;
      set64_ = pcd_->Set64;
      pcd_->Get64 = Get64;
      pcd_->Set64 = Set64;
    }
    // Starts at the present end of the machine log, so MSR accesses made before the recorder
    // existed stay out of the record.
    logAt_ = MachineLogCount();
  }
  // Copies the whole table back, not just the shimmed members, so any other change made to it
  // during the recorder's life is undone too. The PCD members are restored separately because they
  // lie in another structure.
  ~CallRecord() {
    *bs_ = saved_;
    if (pcd_ != nullptr) {
      pcd_->Get64 = get64_;
      pcd_->Set64 = set64_;
    }
    current_ = nullptr;
  }
  CallRecord(const CallRecord&) = delete;
  CallRecord& operator=(const CallRecord&) = delete;

  // Shows `p` as `name` in the entries that follow.
  void Name(const void* p, const std::string& name) { names_[p] = name; }
  // Called with each entry before the firmware sees the call.
  std::function<void(const std::string&)> before;
  // Whether MSR accesses go into the record.
  bool msrs = true;
  // Fill of new pool blocks; a negative value leaves them as they come.
  int poolFill = 0xA5;

  // An entry from a test-side stand-in (an SMM handler, say), in its place.
  void Note(const std::string& entry) { Add(entry); }

  // The entries since the last Take (or since construction).
  std::vector<std::string> Take() {
    // MSR accesses made after the last recorded call are still only in the machine log; without
    // this they would turn up in the next Take.
    DrainMachineLog();
    std::vector<std::string> out;
    // The swap empties entries_, but names and the pool and event counters carry on: after pool1
    // has been taken, the next block is pool2.
    out.swap(entries_);
    return out;
  }
  // The entries so far whose text starts with `prefix`, without taking them.
  std::vector<std::string> Only(const std::string& prefix) {
    DrainMachineLog();
    std::vector<std::string> out;
    for (const std::string& e : entries_)
      if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    return out;
  }

 private:
  static std::string Hex(uint64_t v) {
    // The longest text is 0x with 16 digits and the terminator, 19 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
  }

  static std::string GuidName(const EFI_GUID* g) {
    if (g == nullptr) return "null";
    static const struct {
      const EFI_GUID* guid;
      const char* name;
    } kNames[] = {
        {&lit::kHobListGuid, "HobList"},
        {&lit::kAdapterInformationProtocolGuid, "AdapterInformation"},
        {&lit::kHstiInformationTypeGuid, "HstiType"},
        {&lit::kPcdProtocolGuid, "Pcd"},
        {&lit::kSmmCommunicationProtocolGuid, "SmmCommunication"},
        {&lit::kDxeSmmReadyToLockProtocolGuid, "ReadyToLock"},
        {&lit::kReadyToBootGroupGuid, "ReadyToBoot"},
        {&lit::kHeapListProtocolGuid, "HeapList"},
        {&lit::kHeapHobGuid, "HeapHob"},
    };
    // Compares contents rather than addresses, because the driver passes its own copies of the
    // GUIDs.
    for (const auto& n : kNames)
      if (std::memcmp(n.guid, g, sizeof(EFI_GUID)) == 0) return n.name;
    char text[40];
    // An unlisted GUID is written out in the usual grouped form, 36 characters and the terminator.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g->Data1, g->Data2,
                  g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5],
                  g->Data4[6], g->Data4[7]);
    return text;
  }

  std::string Ptr(const void* p) const {
    if (p == nullptr) return "null";
    // Matches exact addresses: a pointer into the middle of pool1 is shown as "?", not as pool1.
    auto it = names_.find(p);
    return it == names_.end() ? "?" : it->second;
  }

  // Moves the MSR accesses logged since the last drain into the record, oldest first, and leaves
  // logAt_ at the end of the log so that none is entered twice.
  void DrainMachineLog() {
    size_t count = MachineLogCount();
    if (logAt_ > count) logAt_ = 0;  // the log was cleared meanwhile
    for (; logAt_ < count; logAt_++) {
      const Access* a = MachineLogAt(logAt_);
      // A skipped access still advances logAt_, so accesses drained while msrs is false do not
      // appear when it is switched on again.
      if (a == nullptr || !msrs) continue;
      if (a->kind == AccessKind::MsrRead) entries_.push_back("MsrRead(" + Hex(a->address) + ")");
      if (a->kind == AccessKind::MsrWrite)
        entries_.push_back("MsrWrite(" + Hex(a->address) + ", " + Hex(a->value) + ")");
    }
  }

  void Add(const std::string& entry) {
    // Draining comes first so that MSR accesses made before this call stand ahead of its entry.
    DrainMachineLog();
    entries_.push_back(entry);
    // The entry is already stored when the hook runs, and the shim has not yet forwarded the call,
    // so the hook sees the state the driver left just before it.
    if (before) before(entry);
  }

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    CallRecord& r = *current_;
    r.Add("AllocatePool(" + std::to_string(static_cast<int>(type)) + ", " + std::to_string(size) + ")");
    EFI_STATUS status = r.saved_.AllocatePool(type, size, buffer);
    // A failed allocation is recorded but uses up no pool number, so the next successful one gets
    // the number it would have had anyway.
    if (!EFI_ERROR(status) && buffer != nullptr && *buffer != nullptr) {
      // Assigning overwrites an older name: when the firmware hands out a freed address again, the
      // block appears under its new number.
      r.names_[*buffer] = "pool" + std::to_string(++r.pools_);
      // The fill covers the size asked for, not what the allocator may have rounded it up to.
      if (r.poolFill >= 0) std::memset(*buffer, r.poolFill, size);
    }
    return status;
  }
  static EFI_STATUS EFIAPI FreePool(void* buffer) {
    current_->Add("FreePool(" + current_->Ptr(buffer) + ")");
    return current_->saved_.FreePool(buffer);
  }
  static EFI_STATUS EFIAPI CreateEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, void* context,
                                       EFI_EVENT* event) {
    CallRecord& r = *current_;
    r.Add("CreateEvent(" + Hex(type) + ", " + std::to_string(tpl) + ", " + r.Ptr(context) + ")");
    EFI_STATUS status = r.saved_.CreateEvent(type, tpl, fn, context, event);
    // CreateEvent and CreateEventEx share one counter, so event numbers follow the order of
    // creation whichever service was used.
    if (event != nullptr && *event != nullptr) r.names_[*event] = "event" + std::to_string(++r.events_);
    return status;
  }
  static EFI_STATUS EFIAPI CreateEventEx(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void* context,
                                         const EFI_GUID* group, EFI_EVENT* event) {
    CallRecord& r = *current_;
    r.Add("CreateEventEx(" + Hex(type) + ", " + std::to_string(tpl) + ", " + r.Ptr(context) + ", " +
          GuidName(group) + ")");
    EFI_STATUS status = r.saved_.CreateEventEx(type, tpl, fn, context, group, event);
    if (event != nullptr && *event != nullptr) r.names_[*event] = "event" + std::to_string(++r.events_);
    return status;
  }
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
    current_->Add("SignalEvent(" + current_->Ptr(event) + ")");
    return current_->saved_.SignalEvent(event);
  }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
    current_->Add("CloseEvent(" + current_->Ptr(event) + ")");
    return current_->saved_.CloseEvent(event);
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event,
                                                  void** registration) {
    current_->Add("RegisterProtocolNotify(" + GuidName(protocol) + ", " + current_->Ptr(event) + ")");
    return current_->saved_.RegisterProtocolNotify(protocol, event, registration);
  }
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                    EFI_INTERFACE_TYPE type, void* interface) {
    CallRecord& r = *current_;
    // Whether the handle is new has to be read before forwarding, since the firmware stores the
    // created handle in *handle.
    r.Add("InstallProtocolInterface(" + std::string(handle != nullptr && *handle == nullptr ? "new" : "?") +
          ", " + GuidName(protocol) + ", " + std::to_string(static_cast<int>(type)) + ", " +
          r.Ptr(interface) + ")");
    return r.saved_.InstallProtocolInterface(handle, protocol, type, interface);
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                      void* interface) {
    CallRecord& r = *current_;
    r.Add("UninstallProtocolInterface(" + GuidName(protocol) + ", " + r.Ptr(interface) + ")");
    return r.saved_.UninstallProtocolInterface(handle, protocol, interface);
  }
  // The driver passes one GUID and interface pair and the null terminator.
  static EFI_STATUS EFIAPI InstallMultiple(EFI_HANDLE* handle, ...) {
    CallRecord& r = *current_;
    // EFIAPI functions use the Microsoft calling convention, so the arguments must be walked with
    // the ms_va variants; the ordinary va_list expects another layout.
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, handle);
    const EFI_GUID* protocol = __builtin_va_arg(args, const EFI_GUID*);
    // Reading stops at a null protocol, as nothing need follow the terminator. After a full pair
    // one more argument is read, and the entry ends in "null" or "more" accordingly.
    void* interface = protocol == nullptr ? nullptr : __builtin_va_arg(args, void*);
    const EFI_GUID* end = protocol == nullptr ? nullptr : __builtin_va_arg(args, const EFI_GUID*);
    __builtin_ms_va_end(args);
    r.Add("InstallMultipleProtocolInterfaces(" +
          std::string(handle != nullptr && *handle == nullptr ? "new" : "?") + ", " + GuidName(protocol) +
          ", " + r.Ptr(interface) + ", " + (end == nullptr ? "null" : "more") + ")");
    // A va_list cannot be passed on to a variadic function, so the pair is passed again explicitly
    // with a pointer-sized null as terminator.
    return r.saved_.InstallMultipleProtocolInterfaces(handle, protocol, interface,
                                                      static_cast<void*>(nullptr));
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
    current_->Add("HandleProtocol(" + GuidName(protocol) + ")");
    return current_->saved_.HandleProtocol(handle, protocol, interface);
  }
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol,
                                              void* key, UINTN* count, EFI_HANDLE** buffer) {
    CallRecord& r = *current_;
    r.Add("LocateHandleBuffer(" + std::to_string(static_cast<int>(type)) + ", " + GuidName(protocol) + ", " +
          r.Ptr(key) + ")");
    EFI_STATUS status = r.saved_.LocateHandleBuffer(type, protocol, key, count, buffer);
    // Named so that a later FreePool of this buffer reads FreePool(handles) instead of
    // FreePool(?).
    if (!EFI_ERROR(status) && buffer != nullptr && *buffer != nullptr) r.names_[*buffer] = "handles";
    return status;
  }
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
    CallRecord& r = *current_;
    r.Add("LocateProtocol(" + GuidName(protocol) + ", " + r.Ptr(registration) + ")");
    return r.saved_.LocateProtocol(protocol, registration, interface);
  }
  static uint64_t EFIAPI Get64(UINTN token) {
    current_->Add("Get64(" + std::to_string(token) + ")");
    return current_->get64_(token);
  }
  static EFI_STATUS EFIAPI Set64(UINTN token, uint64_t value) {
    // The value is looked up as a pointer: a pool address stored in a PCD reads as pool1, zero as
    // null, and a number that matches no named address as "?".
    current_->Add("Set64(" + std::to_string(token) + ", " + current_->Ptr(reinterpret_cast<void*>(value)) +
                  ")");
    return current_->set64_(token, value);
  }

  // The firmware's function signatures have no room for a context argument, so the static shims
  // reach the recorder through this pointer.
  static inline CallRecord* current_ = nullptr;
  EFI_BOOT_SERVICES* bs_;
  // Held by value, because the table behind bs_ is overwritten in place.
  EFI_BOOT_SERVICES saved_;
  PCD_PROTOCOL* pcd_ = nullptr;
  uint64_t(EFIAPI* get64_)(UINTN) = nullptr;
  EFI_STATUS(EFIAPI* set64_)(UINTN, uint64_t) = nullptr;
  std::map<const void*, std::string> names_;
  std::vector<std::string> entries_;
  // Index of the first machine log entry not yet looked at.
  size_t logAt_ = 0;
  int pools_ = 0;
  int events_ = 0;
};

}  // namespace rec
