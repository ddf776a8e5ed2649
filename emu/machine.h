// The emulated machine: the second backend of the processor seam. Devices
// attach to port and address ranges, model-specific registers may carry
// hooks, and every access goes into an ordered record that tests assert on.
// Freestanding with caller-provided storage, so it links into the emulation
// image as well as into host tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum class AccessKind : uint8_t {
  PortRead,
  PortWrite,
  PortWriteEx,  // 32-bit OUT with EDX/EAX/EBX: address = EDX, value = EAX, extra = EBX
  MemRead,
  MemWrite,
  MsrRead,
  MsrWrite,
  DrRead,  // address = 2, 3 or 7
  DrWrite,
  Cr4Read,
  Cr4Write,
  DebuggerQuery,  // value = the SI answer
  TscRead,
  Pause,
};

struct Access {
  AccessKind kind;
  uint8_t width;  // bytes: 1, 2, 4 or 8 (0 where it has no meaning)
  uint16_t reserved;
  uint32_t extra;
  uint64_t address;  // port, physical address, MSR or register number
  uint64_t value;
};

// A device on a port range or an address range. Offsets are from base; width
// is in bytes. read and write may be null (reads then give all ones, writes
// are dropped). Side effects belong in the hooks; tests look at device state
// through the device's own peek functions, never through the seam.
struct MachineDevice {
  bool isPort;
  uint64_t base;
  uint64_t length;
  void* context;
  uint64_t (*read)(void* context, uint64_t offset, unsigned width);
  void (*write)(void* context, uint64_t offset, unsigned width, uint64_t value);
};

// A model-specific register with side effects. Registers without a hook are
// plain values (unknown ones read 0 and keep what is written, as QEMU does).
struct MachineMsrHook {
  uint32_t msr;
  void* context;
  uint64_t (*read)(void* context, uint32_t msr);
  void (*write)(void* context, uint32_t msr, uint64_t value);
};

inline constexpr size_t kMachineMaxDevices = 32;
inline constexpr size_t kMachineMaxMsrs = 64;
inline constexpr size_t kMachineMaxMsrHooks = 16;

extern "C" {

// Clears every device, register, hook and the record; the record is kept in
// `log` (capacity entries). Accesses beyond the capacity are counted, not
// stored.
void MachineReset(Access* log, size_t capacity);

// Devices. Attach fails (false) when the table is full or the range overlaps
// an attached device of the same kind.
bool MachineAttach(const MachineDevice* device);
void MachineDetach(void* context);

// Registers, set and read without an access being recorded.
void MachineSetMsr(uint32_t msr, uint64_t value);
uint64_t MachinePeekMsr(uint32_t msr);
bool MachineAddMsrHook(const MachineMsrHook* hook);
void MachineSetDr(unsigned number, uint64_t value);  // 2, 3 or 7
uint64_t MachinePeekDr(unsigned number);
void MachineSetCr4(uint64_t value);
uint64_t MachinePeekCr4(void);

// The debugger's answer in SI to the release request (0: no debugger).
void MachineSetDebuggerAnswer(uint16_t si);
// The time-stamp counter advances by `step` at every read.
void MachineSetTsc(uint64_t value, uint64_t step);

// The record of accesses, in order.
size_t MachineLogCount(void);
uint64_t MachineLogDropped(void);
const Access* MachineLogAt(size_t index);
void MachineLogClear(void);

// The budget: after `accesses` more accesses the machine calls `exhausted`,
// which must not return (host tests jump back to their harness; the
// emulation image halts). 0 turns the budget off.
void MachineSetBudget(uint64_t accesses, void (*exhausted)(void));
uint64_t MachineAccessCount(void);

}  // extern "C"
