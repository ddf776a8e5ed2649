// The emulated PCI configuration space of bus 0.
#include "emu/devices/pci.h"

#include "emu/machine.h"

namespace {

// Only the first 0x400 bytes of each 4 KiB function window are stored. Bus reads beyond them give
// all ones and writes there are dropped.
constexpr unsigned kFunctionRegisterBytes = 0x400;
constexpr unsigned kFabricFirstDevice = 0x18;
constexpr unsigned kFabricDevices = 8;
constexpr unsigned kFunctions = 8;
// Storage slot 0 is the host bridge; 1 + n is fabric function n.
constexpr unsigned kStoredFunctions = 1 + kFabricDevices * kFunctions;
constexpr unsigned kMaxIndirectHooks = 8;
// This limit counts distinct unhooked addresses, not writes. Once 32 are in use, a write to a new
// address is dropped and that address keeps reading 0.
constexpr unsigned kMaxIndirectValues = 32;

struct IndirectValue {
  uint32_t address;
  uint32_t value;
};

// All state of the space. EmuPciAttach clears it byte by byte, so zero must remain a valid start
// for every member: function absent, index 0, no hooks, no values.
struct PciSpace {
  uint8_t config[kStoredFunctions][kFunctionRegisterBytes];
  bool present[kStoredFunctions];
  uint32_t index;
  EmuIndirectRegister hooks[kMaxIndirectHooks];
  unsigned hookCount;
  IndirectValue values[kMaxIndirectValues];
  unsigned valueCount;
};

PciSpace gPci;

// The storage slot of a function that can be present, or -1.
int StorageSlot(unsigned device, unsigned function) {
  if (function >= kFunctions) return -1;
  if (device == 0 && function == 0) return 0;
  // Fabric slots run device by device, eight functions each: device 0x19 function 1 lands in 1 + 1
  // * 8 + 1 = 10.
  if (device >= kFabricFirstDevice && device < kFabricFirstDevice + kFabricDevices)
    return static_cast<int>(1 + (device - kFabricFirstDevice) * kFunctions + function);
  return -1;
}

// The storage of a function, present or not (test controls set registers
// of absent functions too, for when they appear).
uint8_t* FunctionStorage(unsigned device, unsigned function) {
  const int slot = StorageSlot(device, function);
  return slot < 0 ? nullptr : gPci.config[slot];
}

// The registers of a present function, or null: an absent one reads all ones
// and drops writes, as on real hardware.
uint8_t* FunctionRegisters(unsigned device, unsigned function) {
  const int slot = StorageSlot(device, function);
  // The slot test must come first, since -1 cannot index `present`.
  return slot < 0 || !gPci.present[slot] ? nullptr : gPci.config[slot];
}

EmuIndirectRegister* FindHook(uint32_t address) {
  for (unsigned i = 0; i < gPci.hookCount; i++)
    if (gPci.hooks[i].address == address) return &gPci.hooks[i];
  return nullptr;
}

// With `create` false an unknown address yields null and takes no entry, so reads never use up the
// table.
IndirectValue* FindValue(uint32_t address, bool create) {
  for (unsigned i = 0; i < gPci.valueCount; i++)
    if (gPci.values[i].address == address) return &gPci.values[i];
  if (!create || gPci.valueCount >= kMaxIndirectValues) return nullptr;
  IndirectValue* v = &gPci.values[gPci.valueCount++];
  v->address = address;
  v->value = 0;
  return v;
}

// A hook takes precedence over a stored value, so a value written before the hook was added is
// hidden by it. A hook without a read callback reads 0.
uint32_t IndirectRead(uint32_t address) {
  EmuIndirectRegister* hook = FindHook(address);
  if (hook != nullptr) return hook->read != nullptr ? hook->read(hook->context, address) : 0;
  IndirectValue* v = FindValue(address, false);
  return v == nullptr ? 0 : v->value;
}

void IndirectWrite(uint32_t address, uint32_t value) {
  EmuIndirectRegister* hook = FindHook(address);
  if (hook != nullptr) {
    if (hook->write != nullptr) hook->write(hook->context, address, value);
    // The return keeps a hooked address out of the value table, even when its owner has no write
    // callback.
    return;
  }
  IndirectValue* v = FindValue(address, true);
  if (v != nullptr) v->value = value;
}

// Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 2 gives
// 0xFFFF.
uint64_t Ones(unsigned width) { return width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1; }

// The index/data pair takes 32-bit accesses only; others reach plain storage.
bool IsIndexData(unsigned device, unsigned function, unsigned offset, unsigned width) {
  return device == 0 && function == 0 && width == 4 &&
         (offset == kEmuPciIndexOffset || offset == kEmuPciDataOffset);
}

// The offset carries the device in bits 15-19, the function in bits 12-14 and the register in bits
// 0-11: 0xC1200 is device 0x18, function 1, register 0x200.
uint64_t ConfigRead(void*, uint64_t offset, unsigned width) {
  const unsigned device = static_cast<unsigned>(offset >> 15) & 0x1F;
  const unsigned function = static_cast<unsigned>(offset >> 12) & 7;
  const unsigned reg = static_cast<unsigned>(offset & 0xFFF);
  if (IsIndexData(device, function, reg, width))
    return reg == kEmuPciIndexOffset ? gPci.index : IndirectRead(gPci.index);
  uint8_t* regs = FunctionRegisters(device, function);
  // An access that only partly leaves the storage fails as a whole: 4 bytes at 0x3FE would end at
  // 0x402, so all four read as ones.
  if (regs == nullptr || reg + width > kFunctionRegisterBytes) return Ones(width);
  uint64_t v = 0;
  for (unsigned i = 0; i < width; i++) v |= static_cast<uint64_t>(regs[reg + i]) << (8 * i);
  return v;
}

void ConfigWrite(void*, uint64_t offset, unsigned width, uint64_t value) {
  const unsigned device = static_cast<unsigned>(offset >> 15) & 0x1F;
  const unsigned function = static_cast<unsigned>(offset >> 12) & 7;
  const unsigned reg = static_cast<unsigned>(offset & 0xFFF);
  if (IsIndexData(device, function, reg, width)) {
    // A data write goes to whatever address the index holds at that moment, so the index has to be
    // written first. It stays set for further data accesses.
    if (reg == kEmuPciIndexOffset)
      gPci.index = static_cast<uint32_t>(value);
    else
      IndirectWrite(gPci.index, static_cast<uint32_t>(value));
    return;
  }
  uint8_t* regs = FunctionRegisters(device, function);
  if (regs == nullptr || reg + width > kFunctionRegisterBytes) return;
  for (unsigned i = 0; i < width; i++) regs[reg + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

extern "C" {

// The clearing also drops hooks, stored values and device presence, so anything that registers a
// hook or sets registers has to run after this call.
bool EmuPciAttach(void) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&gPci);
  for (unsigned long i = 0; i < sizeof(gPci); i++) bytes[i] = 0;
  gPci.present[0] = true;  // the host bridge
  MachineDevice device = {false, kEmuPciBase, kEmuPciSize, &gPci, ConfigRead, ConfigWrite};
  return MachineAttach(&device);
}

void EmuPciSetDevicePresent(unsigned device, bool present) {
  // The range check keeps StorageSlot from returning -1 in the loop below, and leaves the host
  // bridge's presence untouched.
  if (device < kFabricFirstDevice || device >= kFabricFirstDevice + kFabricDevices) return;
  for (unsigned function = 0; function < kFunctions; function++)
    gPci.present[StorageSlot(device, function)] = present;
}

void EmuPciSetConfig32(unsigned device, unsigned function, unsigned offset, uint32_t value) {
  uint8_t* regs = FunctionStorage(device, function);
  if (regs == nullptr || offset + 4 > kFunctionRegisterBytes) return;
  for (unsigned i = 0; i < 4; i++) regs[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t EmuPciPeekConfig32(unsigned device, unsigned function, unsigned offset) {
  uint8_t* regs = FunctionRegisters(device, function);
  if (regs == nullptr || offset + 4 > kFunctionRegisterBytes) return 0xFFFFFFFF;
  uint32_t v = 0;
  for (unsigned i = 0; i < 4; i++) v |= static_cast<uint32_t>(regs[offset + i]) << (8 * i);
  return v;
}

// The descriptor is copied, so the caller's may go away, but the context pointer inside it must
// stay valid while the hook is in use. A second hook for the same address is refused.
bool EmuPciAddIndirectRegister(const EmuIndirectRegister* reg) {
  if (reg == nullptr || gPci.hookCount >= kMaxIndirectHooks || FindHook(reg->address) != nullptr)
    return false;
  gPci.hooks[gPci.hookCount++] = *reg;
  return true;
}

// Setting and peeking take the same route as the data port, so a hooked register runs its owner's
// callback. The index register is left as it was.
void EmuPciSetIndirect(uint32_t address, uint32_t value) { IndirectWrite(address, value); }
uint32_t EmuPciPeekIndirect(uint32_t address) { return IndirectRead(address); }
uint32_t EmuPciPeekIndex(void) { return gPci.index; }

}  // extern "C"
