// The emulated firmware (host only): a real EFI_SYSTEM_TABLE whose boot
// services behave as UEFI defines, with test controls for pool accounting,
// failure injection, the call record, the handle database, events, the
// configuration table, the HOB list, the PCD protocol, an SMM Communication
// stand-in and the DXE SMM Ready-To-Lock protocol.
//
// One Firmware is current at a time (the boot-service entry points are plain
// functions that find it through Firmware::Current()). The implementation is
// split by area: firmware_pool.cpp, firmware_handles.cpp, firmware_events.cpp,
// firmware_pcd_smm.cpp and firmware.cpp (the tables), over firmware_impl.h.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uefi.h"
#include "emu/standard.h"

namespace emu {

// Boot services (and members of the protocols the firmware brings) that are
// recorded, counted and can be made to fail. RaiseTPL, RestoreTPL and
// PcdGet64 return no status: they are recorded and counted but never fail.
enum class Service {
  AllocatePool,
  FreePool,
  CreateEvent,
  CreateEventEx,
  SignalEvent,
  CloseEvent,
  RegisterProtocolNotify,
  InstallProtocolInterface,
  ReinstallProtocolInterface,
  UninstallProtocolInterface,
  InstallMultipleProtocolInterfaces,
  UninstallMultipleProtocolInterfaces,
  HandleProtocol,
  LocateHandleBuffer,
  LocateProtocol,
  RaiseTPL,
  RestoreTPL,
  PcdSet64,        // the PCD protocol's Set64
  PcdGet64,        // the PCD protocol's Get64
  SmmCommunicate,  // the SMM Communication protocol's Communicate
  Count,
};
const char* ServiceName(Service service);

// One call made through the firmware's tables (what the driver called; the
// test controls below are not recorded), in the order the calls were made: a
// call made from a notify function that another call dispatched comes after
// that call. Arguments, in the service's own order (pointers and handles as
// their addresses, an absent one as 0):
//   AllocatePool       args {type, size}            result: the buffer
//   FreePool           args {buffer}
//   CreateEvent        args {type, notifyTpl, notifyFunction, notifyContext}
//                                                   result: the event
//   CreateEventEx      args {type, notifyTpl, notifyFunction, notifyContext}
//                                                   guids {group}, result: the event
//   SignalEvent, CloseEvent                args {event}
//   RegisterProtocolNotify                 args {event}             guids {protocol}
//   InstallProtocolInterface               args {*handle, interfaceType, interface}
//                                          guids {protocol}, result: the handle
//   ReinstallProtocolInterface             args {handle, old, new}  guids {protocol}
//   UninstallProtocolInterface             args {handle, interface} guids {protocol}
//   Install/UninstallMultipleProtocolInterfaces
//                                          args {*handle or handle, each interface}
//                                          guids {each protocol}, result (install): the handle
//   HandleProtocol     args {handle}                guids {protocol}, result: the interface
//   LocateHandleBuffer args {searchType, searchKey} guids {protocol} when given,
//                                                   result: the number of handles,
//                                                   buffer: the handle array
//   LocateProtocol     args {registration}          guids {protocol}, result: the interface
//   RaiseTPL           args {newTpl}                result: the old TPL
//   RestoreTPL         args {oldTpl}
//   PcdGet64           args {token}                 result: the value
//   PcdSet64           args {token, value}
//   SmmCommunicate     args {commBuffer, message size} (the size: *CommSize,
//                      or header + MessageLength without one)
// A result is 0 when the call failed.
struct ServiceCall {
  Service service;
  std::vector<uint64_t> args;
  std::vector<EFI_GUID> guids;
  EFI_STATUS status = standard::kSuccess;  // standard::kSuccess for the services without a status
  uint64_t result = 0;
  // Pool the firmware allocated for the caller (LocateHandleBuffer's handle
  // array), 0 for the other services and when the call failed.
  uint64_t buffer = 0;
  // MachineLogCount() when the call was made: the call came after that many
  // entries of the machine's access record (so the two records interleave).
  // Not compared by ==.
  size_t accessIndex = 0;
};
bool operator==(const ServiceCall& a, const ServiceCall& b);
// "AllocatePool(0x4, 0x18) = 0x0 -> 0x...", GUIDs first as {...}.
std::string DescribeCall(const ServiceCall& call);
void PrintTo(const ServiceCall& call, std::ostream* os);  // for GoogleTest

// Pool memory forgives nothing: a new block is filled with kPoolFillByte
// (unless SetZeroedPool asks for zeros) and a freed one with kFreedPoolByte,
// so a missing zero-fill, an uninitialised field or a read of freed memory
// shows at once. Freed blocks stay in a quarantine (their addresses are not
// handed out again) up to kPoolQuarantineBytes; a block found changed when
// it leaves the quarantine, or when the firmware goes, was written after
// FreePool and ends the run.
inline constexpr uint8_t kPoolFillByte = 0xAF;
inline constexpr uint8_t kFreedPoolByte = 0xDF;
inline constexpr uint64_t kPoolQuarantineBytes = 64ULL << 20;

struct PoolBlock {
  void* address;
  uint64_t size;
  EFI_MEMORY_TYPE type;
  uint64_t serial;  // 1 for the first successful allocation of this firmware
};

// One message passed to the SMM Communication stand-in.
struct SmmMessage {
  std::vector<uint8_t> bytes;  // CommSize bytes copied from CommBuffer
  uint64_t commSize;           // *CommSize as passed
  void* buffer;                // CommBuffer as passed
};

// The PI handoff information table HOB that opens a HOB list: header,
// Version, BootMode, then EfiMemoryTop, EfiMemoryBottom, EfiFreeMemoryTop,
// EfiFreeMemoryBottom and EfiEndOfHobList (which InstallHobList fills in).
// emu/hob_builder.h builds the lists.
inline constexpr uint16_t EFI_HOB_TYPE_HANDOFF = standard::kHobTypeHandoff;
inline constexpr size_t kHandoffHobLength = 56;
inline constexpr size_t kHandoffEndOfHobListOffset = 48;

class Firmware {
 public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  static Firmware* Current();

  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  // A new handle to pass as an image handle.
  EFI_HANDLE NewImageHandle();

  // --- Pool ---------------------------------------------------------------
  std::vector<PoolBlock> LivePool() const;  // in allocation order
  std::vector<PoolBlock> LivePool(EFI_MEMORY_TYPE type) const;
  bool IsLive(const void* address) const;
  const PoolBlock* Block(const void* address) const;  // null when not live
  uint64_t AllocationCount() const;                   // successful AllocatePool calls so far
  uint64_t BadFreeCount() const;                      // FreePool of something not live
  // Pool serial numbers after `serial`: what an operation left allocated.
  std::vector<PoolBlock> LivePoolSince(uint64_t serial) const;
  // New blocks zero-filled (on) or filled with kPoolFillByte (off, the
  // default), for a test that needs zeroed pool and says so.
  void SetZeroedPool(bool on);
  // Checks every quarantined block now (ends the run on a changed one).
  void CheckFreedPool() const;
  // What a read of a freed block would see: its bytes while it is in the
  // quarantine, nothing once it has left (or for an address never freed).
  std::optional<std::vector<uint8_t>> FreedBytes(const void* address) const;

  // --- Failure injection and call counts ----------------------------------
  // The nth call (1-based, counted from now) of `service` returns `status`
  // without doing anything. 0 turns it off.
  void FailCall(Service service, uint64_t nth, EFI_STATUS status = standard::kOutOfResources);
  // Every call of `service` from now on fails with `status`, until cleared.
  void FailAlways(Service service, EFI_STATUS status);
  void ClearFailures();
  uint64_t CallCount(Service service) const;
  // How many injected failures have been returned so far (all services).
  uint64_t InjectedFailureCount() const;

  // --- Call record ----------------------------------------------------------
  // Every call through the tables since the firmware was made (or since
  // ClearCalls), in call order. The first kMaxRecordedCalls are kept (a
  // benchmark's millions of calls are not); the rest are only counted.
  static constexpr size_t kMaxRecordedCalls = size_t{1} << 18;
  const std::vector<ServiceCall>& Calls() const;
  // The calls of the given services only, in call order.
  std::vector<ServiceCall> Calls(std::initializer_list<Service> only) const;
  uint64_t CallsDropped() const;  // calls past kMaxRecordedCalls
  void ClearCalls();
  // `observer` sees each recorded call as it starts: its arguments and GUIDs
  // are in, and the firmware has not acted on it yet (so a test can look at
  // what the caller had done by then). An empty function removes it.
  void OnCall(std::function<void(const ServiceCall&)> observer);

  // --- Handle database ----------------------------------------------------
  // Installs on *handle (a new handle when *handle is null), signalling the
  // protocol's notify events as the boot service does.
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID& protocol, void* interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface);
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& protocol) const;  // handle order
  void* Interface(EFI_HANDLE handle, const EFI_GUID& protocol) const;
  size_t HandleCount() const;

  // --- Events -------------------------------------------------------------
  // Signals every event of the group (the ready-to-boot group, say).
  void SignalGroup(const EFI_GUID& group);
  bool EventIsOpen(EFI_EVENT event) const;
  size_t OpenEventCount() const;
  // CloseEvent calls on each event, successful or not, in call order.
  const std::vector<EFI_EVENT>& CloseCalls() const;
  EFI_TPL CurrentTpl() const;
  // Sets the current TPL without dispatching (for a harness that abandoned a
  // notify function midway, as RunBudgeted does).
  void ForceTpl(EFI_TPL tpl);

  // --- Configuration table and HOBs ---------------------------------------
  void AddConfigurationTable(const EFI_GUID& guid, void* table);
  // Copies the HOB list into firmware memory (8-byte aligned) and adds it to
  // the configuration table under the HOB list GUID. A handoff HOB at the
  // start gets EfiEndOfHobList: the address of the end HOB, or of the byte
  // past the list when it has none. Returns the list's address.
  void* InstallHobList(const std::vector<uint8_t>& bytes);

  // --- PCD protocol (tokens by number) ------------------------------------
  // Installed by the constructor; RemovePcdProtocol() takes it away.
  void SetPcd64(uint64_t token, uint64_t value);
  uint64_t Pcd64(uint64_t token) const;
  void RemovePcdProtocol();
  uint64_t PcdSetCount(uint64_t token) const;

  // --- SMM Communication stand-in -----------------------------------------
  void InstallSmmCommunication(EFI_STATUS communicateStatus = standard::kSuccess);
  const std::vector<SmmMessage>& SmmMessages() const;

  // --- DXE SMM Ready-To-Lock ----------------------------------------------
  void InstallReadyToLock();

  // --- Images -------------------------------------------------------------
  // Runs an image entry point as the dispatcher does (at standard::kTplApplication).
  EFI_STATUS StartImage(EFI_STATUS(EFIAPI* entry)(EFI_HANDLE, EFI_SYSTEM_TABLE*), EFI_HANDLE image);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu
