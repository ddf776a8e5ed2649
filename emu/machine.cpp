// The emulated machine behind the processor seam.
#include "emu/machine.h"

#include "hw/processor.h"

namespace {

struct MsrValue {
  uint32_t msr;
  uint64_t value;
};

struct Machine {
  Access* log;
  size_t capacity;
  size_t count;
  uint64_t dropped;
  uint64_t accesses;
  uint64_t budget;  // 0: off; else the access count at which it runs out
  void (*exhausted)(void);
  MachineDevice devices[kMachineMaxDevices];
  size_t deviceCount;
  MsrValue msrs[kMachineMaxMsrs];
  size_t msrCount;
  MachineMsrHook msrHooks[kMachineMaxMsrHooks];
  size_t msrHookCount;
  uint64_t dr2, dr3, dr7, cr4;
  uint16_t debuggerAnswer;
  uint64_t tsc, tscStep;
};

Machine gMachine;

void Record(AccessKind kind, unsigned width, uint64_t address, uint64_t value, uint32_t extra = 0) {
  Machine& m = gMachine;
  if (m.count < m.capacity) {
    Access& a = m.log[m.count++];
    a.kind = kind;
    a.width = static_cast<uint8_t>(width);
    a.reserved = 0;
    a.extra = extra;
    a.address = address;
    a.value = value;
  } else {
    m.dropped++;
  }
  m.accesses++;
  if (m.budget != 0 && m.accesses >= m.budget && m.exhausted != nullptr) {
    m.budget = 0;
    m.exhausted();
  }
}

MachineDevice* FindDevice(bool isPort, uint64_t address) {
  for (size_t i = 0; i < gMachine.deviceCount; i++) {
    MachineDevice& d = gMachine.devices[i];
    if (d.isPort == isPort && address >= d.base && address - d.base < d.length) return &d;
  }
  return nullptr;
}

uint64_t Ones(unsigned width) { return width >= 8 ? ~0ULL : ((1ULL << (8 * width)) - 1); }

uint64_t DeviceRead(bool isPort, uint64_t address, unsigned width) {
  MachineDevice* d = FindDevice(isPort, address);
  uint64_t v = Ones(width);
  if (d != nullptr && d->read != nullptr) v = d->read(d->context, address - d->base, width) & Ones(width);
  Record(isPort ? AccessKind::PortRead : AccessKind::MemRead, width, address, v);
  return v;
}

void DeviceWrite(bool isPort, uint64_t address, unsigned width, uint64_t value) {
  value &= Ones(width);
  // The access is recorded before the device reacts, so a device whose
  // reaction ends the run (a budget) still leaves the write in the record.
  Record(isPort ? AccessKind::PortWrite : AccessKind::MemWrite, width, address, value);
  MachineDevice* d = FindDevice(isPort, address);
  if (d != nullptr && d->write != nullptr) d->write(d->context, address - d->base, width, value);
}

MsrValue* FindMsr(uint32_t msr) {
  for (size_t i = 0; i < gMachine.msrCount; i++)
    if (gMachine.msrs[i].msr == msr) return &gMachine.msrs[i];
  return nullptr;
}

MachineMsrHook* FindMsrHook(uint32_t msr) {
  for (size_t i = 0; i < gMachine.msrHookCount; i++)
    if (gMachine.msrHooks[i].msr == msr) return &gMachine.msrHooks[i];
  return nullptr;
}

}  // namespace

extern "C" {

void MachineReset(Access* log, size_t capacity) {
  Machine& m = gMachine;
  m.log = log;
  m.capacity = log == nullptr ? 0 : capacity;
  m.count = 0;
  m.dropped = 0;
  m.accesses = 0;
  m.budget = 0;
  m.exhausted = nullptr;
  m.deviceCount = 0;
  m.msrCount = 0;
  m.msrHookCount = 0;
  m.dr2 = 0;
  m.dr3 = 0;
  m.dr7 = 0x400;  // bit 10 reads as 1
  m.cr4 = 0;
  m.debuggerAnswer = 0;
  m.tsc = 0;
  m.tscStep = 1;
}

bool MachineAttach(const MachineDevice* device) {
  Machine& m = gMachine;
  if (device == nullptr || device->length == 0 || m.deviceCount >= kMachineMaxDevices) return false;
  // A range past the top of the address space would wrap round to claim low
  // addresses as well.
  if (device->length - 1 > ~0ULL - device->base) return false;
  for (size_t i = 0; i < m.deviceCount; i++) {
    const MachineDevice& d = m.devices[i];
    if (d.isPort != device->isPort) continue;
    // Compared by distance from the lower base, so a range that ends at the
    // top of the address space cannot wrap around and look disjoint.
    bool overlap =
        device->base >= d.base ? device->base - d.base < d.length : d.base - device->base < device->length;
    if (overlap) return false;
  }
  m.devices[m.deviceCount++] = *device;
  return true;
}

void MachineDetach(void* context) {
  Machine& m = gMachine;
  size_t out = 0;
  for (size_t i = 0; i < m.deviceCount; i++)
    if (m.devices[i].context != context) m.devices[out++] = m.devices[i];
  m.deviceCount = out;
}

void MachineSetMsr(uint32_t msr, uint64_t value) {
  MsrValue* v = FindMsr(msr);
  if (v == nullptr) {
    if (gMachine.msrCount >= kMachineMaxMsrs) return;
    v = &gMachine.msrs[gMachine.msrCount++];
    v->msr = msr;
  }
  v->value = value;
}

uint64_t MachinePeekMsr(uint32_t msr) {
  MsrValue* v = FindMsr(msr);
  return v == nullptr ? 0 : v->value;
}

bool MachineAddMsrHook(const MachineMsrHook* hook) {
  if (hook == nullptr || gMachine.msrHookCount >= kMachineMaxMsrHooks) return false;
  gMachine.msrHooks[gMachine.msrHookCount++] = *hook;
  return true;
}

void MachineSetDr(unsigned number, uint64_t value) {
  if (number == 2) gMachine.dr2 = value;
  if (number == 3) gMachine.dr3 = value;
  if (number == 7) gMachine.dr7 = value;
}

uint64_t MachinePeekDr(unsigned number) {
  if (number == 2) return gMachine.dr2;
  if (number == 3) return gMachine.dr3;
  if (number == 7) return gMachine.dr7;
  return 0;
}

void MachineSetCr4(uint64_t value) { gMachine.cr4 = value; }
uint64_t MachinePeekCr4(void) { return gMachine.cr4; }
void MachineSetDebuggerAnswer(uint16_t si) { gMachine.debuggerAnswer = si; }
void MachineSetTsc(uint64_t value, uint64_t step) {
  gMachine.tsc = value;
  gMachine.tscStep = step;
}

size_t MachineLogCount(void) { return gMachine.count; }
uint64_t MachineLogDropped(void) { return gMachine.dropped; }
const Access* MachineLogAt(size_t index) { return index < gMachine.count ? &gMachine.log[index] : nullptr; }
void MachineLogClear(void) {
  gMachine.count = 0;
  gMachine.dropped = 0;
}

void MachineSetBudget(uint64_t accesses, void (*exhausted)(void)) {
  gMachine.budget = accesses == 0 ? 0 : gMachine.accesses + accesses;
  gMachine.exhausted = exhausted;
}
uint64_t MachineAccessCount(void) { return gMachine.accesses; }

// --- The seam ----------------------------------------------------------------

uint8_t CpuIoRead8(uint16_t port) { return static_cast<uint8_t>(DeviceRead(true, port, 1)); }
uint16_t CpuIoRead16(uint16_t port) { return static_cast<uint16_t>(DeviceRead(true, port, 2)); }
uint32_t CpuIoRead32(uint16_t port) { return static_cast<uint32_t>(DeviceRead(true, port, 4)); }
void CpuIoWrite8(uint16_t port, uint8_t value) { DeviceWrite(true, port, 1, value); }
void CpuIoWrite16(uint16_t port, uint16_t value) { DeviceWrite(true, port, 2, value); }
void CpuIoWrite32(uint16_t port, uint32_t value) { DeviceWrite(true, port, 4, value); }

void CpuIoWrite32Ex(uint32_t edx, uint32_t eax, uint32_t ebx) {
  uint16_t port = static_cast<uint16_t>(edx);
  Record(AccessKind::PortWriteEx, 4, edx, eax, ebx);
  MachineDevice* d = FindDevice(true, port);
  if (d != nullptr && d->write != nullptr) d->write(d->context, port - d->base, 4, eax);
}

uint8_t CpuMmioRead8(uint64_t address) { return static_cast<uint8_t>(DeviceRead(false, address, 1)); }
uint16_t CpuMmioRead16(uint64_t address) { return static_cast<uint16_t>(DeviceRead(false, address, 2)); }
uint32_t CpuMmioRead32(uint64_t address) { return static_cast<uint32_t>(DeviceRead(false, address, 4)); }
uint64_t CpuMmioRead64(uint64_t address) { return DeviceRead(false, address, 8); }
void CpuMmioWrite8(uint64_t address, uint8_t value) { DeviceWrite(false, address, 1, value); }
void CpuMmioWrite16(uint64_t address, uint16_t value) { DeviceWrite(false, address, 2, value); }
void CpuMmioWrite32(uint64_t address, uint32_t value) { DeviceWrite(false, address, 4, value); }
void CpuMmioWrite64(uint64_t address, uint64_t value) { DeviceWrite(false, address, 8, value); }

uint64_t CpuMsrRead(uint32_t msr) {
  MachineMsrHook* h = FindMsrHook(msr);
  uint64_t v = (h != nullptr && h->read != nullptr) ? h->read(h->context, msr) : MachinePeekMsr(msr);
  Record(AccessKind::MsrRead, 8, msr, v);
  return v;
}

void CpuMsrWrite(uint32_t msr, uint64_t value) {
  Record(AccessKind::MsrWrite, 8, msr, value);
  MachineMsrHook* h = FindMsrHook(msr);
  if (h != nullptr && h->write != nullptr)
    h->write(h->context, msr, value);
  else
    MachineSetMsr(msr, value);
}

uint64_t CpuDr2Read(void) {
  Record(AccessKind::DrRead, 8, 2, gMachine.dr2);
  return gMachine.dr2;
}
uint64_t CpuDr3Read(void) {
  Record(AccessKind::DrRead, 8, 3, gMachine.dr3);
  return gMachine.dr3;
}
uint64_t CpuDr7Read(void) {
  Record(AccessKind::DrRead, 8, 7, gMachine.dr7);
  return gMachine.dr7;
}
void CpuDr2Write(uint64_t value) {
  gMachine.dr2 = value;
  Record(AccessKind::DrWrite, 8, 2, value);
}
void CpuDr7Write(uint64_t value) {
  gMachine.dr7 = value;
  Record(AccessKind::DrWrite, 8, 7, value);
}
uint64_t CpuCr4Read(void) {
  Record(AccessKind::Cr4Read, 8, 4, gMachine.cr4);
  return gMachine.cr4;
}
void CpuCr4Write(uint64_t value) {
  gMachine.cr4 = value;
  Record(AccessKind::Cr4Write, 8, 4, value);
}

uint16_t CpuDebuggerQuery(void) {
  uint16_t si = gMachine.debuggerAnswer;
  Record(AccessKind::DebuggerQuery, 0, 0xBACCD00B, si, 2);
  return si;
}

uint64_t CpuTscRead(void) {
  gMachine.tsc += gMachine.tscStep;
  uint64_t v = gMachine.tsc;
  Record(AccessKind::TscRead, 8, 0, v);
  return v;
}

void CpuPause(void) { Record(AccessKind::Pause, 0, 0, 0); }

}  // extern "C"
