// Emulated firmware, internal: the records and Firmware::Impl, whose methods live
// in the file of their boot-service area. Only emu/firmware*.cpp include this.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "emu/firmware.h"

namespace emu {
namespace detail {

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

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

// Ends the process with a message: a caller broke a rule the firmware
// cannot report as a status.
[[noreturn]] void Die(const char* what);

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

// A freed pool block, kept allocated and filled with kFreedPoolByte until the
// quarantine passes its budget (then the oldest go back to the host).
struct FreedBlock {
  uint8_t* address;
  uint64_t size;
  uint64_t serial;
};

struct Injection {
  uint64_t calls = 0;
  uint64_t failAt = 0;  // absolute call number, 0: none
  EFI_STATUS failAtStatus = 0;
  bool always = false;
  EFI_STATUS alwaysStatus = 0;
};

// A pointer or handle as a recorded argument.
inline uint64_t Arg(const volatile void* p) { return reinterpret_cast<uintptr_t>(p); }

// Each area fills its own members of the boot-service table.
void FillPoolServices(EFI_BOOT_SERVICES& bs);
void FillHandleServices(EFI_BOOT_SERVICES& bs);
void FillEventServices(EFI_BOOT_SERVICES& bs);

// The aborting stand-in for the unprovided member called `name` (a boot
// service, or "PCD <member>").
void* Unprovided(const char* name);
template <class T>
T UnprovidedAs(const char* name) {
  return reinterpret_cast<T>(Unprovided(name));
}

// Fills the PCD and SMM Communication records and installs the PCD protocol
// on a handle of its own (the firmware's constructor).
void InstallPcdProtocol(Firmware& firmware);

}  // namespace detail

struct Firmware::Impl {
  using ProtocolEntry = detail::ProtocolEntry;
  using HandleRec = detail::HandleRec;
  using EventRec = detail::EventRec;
  using NotifyRec = detail::NotifyRec;

  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  CHAR16 vendor[8] = {'E', 'm', 'u', 'l', 'a', 't', 'e', 0};

  // Live pool by address; the queries sort it into allocation order.
  std::unordered_map<const void*, PoolBlock> pool;
  uint64_t nextSerial = 1;
  uint64_t badFrees = 0;
  bool zeroedPool = false;  // new blocks zero-filled instead of kPoolFillByte
  std::deque<detail::FreedBlock> quarantine;
  uint64_t quarantineBytes = 0;

  detail::Injection injections[static_cast<size_t>(Service::Count)];
  uint64_t injected = 0;
  std::vector<ServiceCall> calls;
  uint64_t callsDropped = 0;
  size_t callsCleared = 0;  // records removed by ClearCalls so far
  std::function<void(const ServiceCall&)> onCall;

  // Handles in creation order; removed handles stay allocated (so that no
  // address is ever reused) but are no longer live.
  // `handles` holds the live ones by creation order, `liveHandles` finds
  // them by address, and `protocolHandles` holds, for each protocol, the
  // live handles carrying it, also by creation order.
  using HandleList = std::map<uint64_t, HandleRec*>;
  HandleList handles;
  std::unordered_map<const void*, HandleRec*> liveHandles;
  std::unordered_map<detail::GuidKey, HandleList, detail::GuidKeyHash> protocolHandles;
  std::vector<std::unique_ptr<HandleRec>> handleStore;

  std::vector<std::unique_ptr<EventRec>> events;  // every event ever made
  std::vector<std::unique_ptr<NotifyRec>> notifies;
  std::vector<EFI_EVENT> closeCalls;
  EFI_TPL tpl = standard::kTplApplication;
  uint64_t queueOrder = 0;

  std::vector<EFI_CONFIGURATION_TABLE> config;
  std::vector<std::unique_ptr<uint64_t[]>> hobLists;

  PCD_PROTOCOL pcd{};  // the records behind the PCD and SMM Communication protocols
  EFI_SMM_COMMUNICATION_PROTOCOL smm{};
  EFI_HANDLE pcdHandle = nullptr;
  std::map<uint64_t, uint64_t> pcdValues;
  std::map<uint64_t, uint64_t> pcdSets;

  bool smmInstalled = false;
  EFI_STATUS smmStatus = standard::kSuccess;
  std::vector<SmmMessage> smmMessages;

  uint8_t readyToLock = 0;  // the dummy interface's storage
  uint8_t imageTag = 0;

  // --- Pool, failure injection and the call record (firmware_pool.cpp) ---
  // Counts the call; true when this call is to fail with *status.
  bool Inject(Service service, EFI_STATUS* status);
  // Records a call as it starts (so that the calls it dispatches come after
  // it); EndCall fills in what it returned and passes the status on. Past
  // the record's capacity the call is counted as dropped.
  size_t BeginCall(Service service, std::vector<uint64_t> args, std::vector<EFI_GUID> guids = {});
  EFI_STATUS EndCall(size_t call, EFI_STATUS status, uint64_t result = 0, uint64_t buffer = 0);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, uint64_t size, void** buffer);
  const PoolBlock* FindBlock(const void* p) const;
  // Fills the block with kFreedPoolByte and quarantines it.
  bool Free(void* p);
  // Returns the oldest quarantined blocks to the host while more than
  // `budget` bytes are held; each must still hold only kFreedPoolByte.
  void ReleaseQuarantine(uint64_t budget);
  void FreeAll();

  // --- Handles and protocols (firmware_handles.cpp) ---
  HandleRec* Live(EFI_HANDLE h) const;
  HandleRec* NewHandle();
  static ProtocolEntry* Find(HandleRec* r, const EFI_GUID& g);
  void DropIfEmpty(HandleRec* r);
  // The live handles carrying protocol g, in creation order; null for none.
  const HandleList* WithProtocol(const EFI_GUID& g) const;
  void AddProtocol(HandleRec* r, const ProtocolEntry& e);
  void RemoveProtocol(HandleRec* r, size_t i);
  // Records the installation for every notify registration of the protocol
  // and signals their events (then dispatches).
  void NotifyInstalled(HandleRec* r, const EFI_GUID& g);
  // Adds the protocols (already validated) to *handle, then notifies.
  EFI_STATUS InstallAll(EFI_HANDLE* handle, const std::vector<ProtocolEntry>& list);
  // Validates before removing any, so the removal is all or nothing.
  EFI_STATUS UninstallAll(EFI_HANDLE handle, const std::vector<ProtocolEntry>& list, EFI_STATUS missing);

  // --- Events and TPL (firmware_events.cpp) ---
  EventRec* OpenEvent(EFI_EVENT e) const;
  void SignalOne(EventRec* e);
  // Signals the event, or every open event of its group.
  void Signal(EventRec* e);
  void SignalGroupMembers(const EFI_GUID& group);
  // Runs every queued notify whose TPL is above `floor`, highest TPL first
  // and in signalling order within a TPL, each at its own TPL; then the
  // current TPL is `floor`.
  void Dispatch(EFI_TPL floor);
  EFI_STATUS CreateEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY fn, void* ctx,
                         const EFI_GUID* group, EFI_EVENT* out);
  void Close(EventRec* e);
};

namespace detail {

// The current firmware's state, for the boot services (plain functions that
// cannot carry a pointer to it). Ends the process when no firmware is current.
Firmware::Impl& Fw();

}  // namespace detail
}  // namespace emu
