// selftest.efi: the real processor backend (hw/processor_real.cpp) against
// QEMU's q35 machine under OVMF. Each primitive is used on a device whose
// answer is known and the answer is checked: the PCI configuration pair and
// CMOS on ports, the PCIe configuration window and the HPET in memory, the
// APIC base and SYSENTER_CS model-specific registers, DR2/DR3/DR7, CR4, the
// debugger request and the time-stamp counter. The 16-bit OUT and the OUT
// with EBX have no read-back; e2e/run.sh finds them in QEMU's port trace.
// Every check prints "CHECK <name> PASS|FAIL <detail>", then one end line.

#include "base/uefi.h"
#include "e2e/console.h"
#include "format/format.h"
#include "hw/processor.h"

namespace {

void Equal(const char* name, uint64_t got, uint64_t want) {
  Check(name, got == want, "got 0x%lx want 0x%lx", got, want);
}

// A value whose bit `bit` must be set: the line says which bit and how it
// was found, never a "want" that differs from what passed.
void BitSet(const char* name, uint64_t value, uint64_t bit) {
  const bool set = (value & bit) != 0;
  Check(name, set, set ? "0x%lx: bit 0x%lx set" : "0x%lx: bit 0x%lx clear, must be set", value, bit);
}

// q35's host bridge (bus 0, device 0, function 0) and its registers.
constexpr uint16_t kConfigAddress = 0xCF8;
constexpr uint16_t kConfigData = 0xCFC;
constexpr uint32_t kHostBridgeIds = 0x29C08086;  // device 0x29C0, vendor 0x8086
constexpr uint32_t kPciexbar = 0x60;             // PCIe configuration window base, bit 0 enable
constexpr uint16_t kCmosIndex = 0x70;
constexpr uint16_t kCmosData = 0x71;
constexpr uint8_t kCmosScratch = 0x3F;  // a byte of battery-backed RAM nothing in this boot uses
constexpr uint64_t kHpet = 0xFED00000;
constexpr uint32_t kApicBase = 0x1B;
constexpr uint32_t kSysenterCs = 0x174;

uint32_t ConfigRead32(uint32_t offset) {
  CpuIoWrite32(kConfigAddress, 0x80000000u | offset);
  return CpuIoRead32(kConfigData);
}

void Ports() {
  CpuIoWrite32(kConfigAddress, 0x80000000u);
  Equal("port.write32-read32", CpuIoRead32(kConfigAddress), 0x80000000u);
  Equal("port.read32", CpuIoRead32(kConfigData), kHostBridgeIds);
  Equal("port.read16", CpuIoRead16(kConfigData), 0x8086);
  Equal("port.read16-high", CpuIoRead16(kConfigData + 2), 0x29C0);
  Equal("port.read8", CpuIoRead8(kConfigData + 1), 0x80);
  // CMOS: an 8-bit index write, then the data byte written and read back.
  CpuIoWrite8(kCmosIndex, kCmosScratch);
  const uint8_t saved = CpuIoRead8(kCmosData);
  CpuIoWrite8(kCmosIndex, kCmosScratch);
  CpuIoWrite8(kCmosData, 0x5A);
  CpuIoWrite8(kCmosIndex, kCmosScratch);
  Equal("port.write8-read8", CpuIoRead8(kCmosData), 0x5A);
  CpuIoWrite8(kCmosIndex, kCmosScratch);
  CpuIoWrite8(kCmosData, saved);
  // Found by e2e/run.sh in the trace: one 16-bit write to 0xE0.
  CpuIoWrite16(0xE0, 0x5E1F);
  // EDX carries the port in its low half and a tag above it, as the
  // debugger channel does; the trace shows the four bytes of EAX on 0x80.
  CpuIoWrite32Ex(0x5E1F0080, 0x5E1F7E57, 0x0BADF00D);
  Check("port.write32ex-returns", true,
        "the OUT with EDX, EAX and EBX returned (its write: selftest.out32ex)");
}

void Memory() {
  const uint64_t bar = ConfigRead32(kPciexbar) | static_cast<uint64_t>(ConfigRead32(kPciexbar + 4)) << 32;
  BitSet("mmio.pciexbar-enabled", bar, 1);
  const uint64_t base = bar & 0xFFFFFFF0000000ULL;
  Equal("mmio.read32", CpuMmioRead32(base), kHostBridgeIds);
  Equal("mmio.read16", CpuMmioRead16(base + 2), 0x29C0);
  Equal("mmio.read8", CpuMmioRead8(base), 0x86);
  Equal("mmio.read64-low", CpuMmioRead64(base) & 0xFFFFFFFF, kHostBridgeIds);
  // The HPET's capabilities: vendor 0x8086 in bits 31:16, the counter's
  // period in femtoseconds (10 ns on QEMU) in bits 63:32.
  const uint64_t caps = CpuMmioRead64(kHpet);
  Equal("mmio.hpet-vendor", caps >> 16 & 0xFFFF, 0x8086);
  Equal("mmio.hpet-period", caps >> 32, 10000000);
  // A 32-bit store read back: the HPET's first comparator, stopped.
  const uint32_t comparator = CpuMmioRead32(kHpet + 0x108);
  CpuMmioWrite32(kHpet + 0x108, 0x12345678);
  Equal("mmio.write32-read32", CpuMmioRead32(kHpet + 0x108), 0x12345678);
  CpuMmioWrite32(kHpet + 0x108, comparator);
}

void Registers() {
  Equal("msr.apic-base", CpuMsrRead(kApicBase), 0xFEE00900);
  const uint64_t savedCs = CpuMsrRead(kSysenterCs);
  CpuMsrWrite(kSysenterCs, 0x0010);
  Equal("msr.write-read", CpuMsrRead(kSysenterCs), 0x0010);
  CpuMsrWrite(kSysenterCs, savedCs);

  const uint64_t dr2 = CpuDr2Read();
  const uint64_t dr7 = CpuDr7Read();
  CpuDr2Write(0x12345678);
  Equal("dr2.write-read", CpuDr2Read(), 0x12345678);
  Equal("dr3.read", CpuDr3Read(), 0);
  // No breakpoint enabled: only the bit that always reads 1.
  CpuDr7Write(0x400);
  Equal("dr7.write-read", CpuDr7Read(), 0x400);
  CpuDr2Write(dr2);
  CpuDr7Write(dr7);

  const uint64_t cr4 = CpuCr4Read();
  BitSet("cr4.read-pae", cr4, 0x20);
  CpuCr4Write(cr4);
  Equal("cr4.write-read", CpuCr4Read(), cr4);

  Equal("cpuid.debugger", CpuDebuggerQuery(), 0);
  const uint64_t t0 = CpuTscRead();
  for (int i = 0; i < 100; i++) CpuPause();
  const uint64_t t1 = CpuTscRead();
  Check(
      "tsc.forward", t1 > t0,
      t1 > t0 ? "advanced by 0x%lx over 100 PAUSEs" : "did not advance over 100 PAUSEs: from 0x%lx to 0x%lx",
      t1 > t0 ? t1 - t0 : t0, t1);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SelfTestMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (!ConsoleInit(SystemTable)) return EFI_UNSUPPORTED;
  Ports();
  Memory();
  Registers();
  Print("selftest: end, %u passed, %u failed\n", ChecksPassed(), ChecksFailed());
  return ChecksFailed() == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
