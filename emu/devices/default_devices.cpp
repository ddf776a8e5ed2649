// The default device set of the emulated platform.
#include "emu/devices/default_devices.h"

#include "emu/devices/coproc.h"
#include "emu/devices/fabric.h"
#include "emu/devices/pci.h"
#include "emu/machine.h"

extern "C" void MachineAttachDefaultDevices(void) {
  // The boot processor's APIC base (BSP bit 8 set) and the MMIO configuration
  // base register with its enable bit, as on the driver's target platforms.
  MachineSetMsr(0x1B, 0xFEE00900);
  MachineSetMsr(0xC0010058, 0xF0000001);

  // The PCI space first: the co-processor's base pair lives behind its
  // host bridge.
  (void)EmuPciAttach();
  (void)EmuCoprocAttach();
  // Earlier firmware has given the co-processor its window already, as the
  // driver's own allocation would on a fresh table.
  EmuCoprocSetBase(0xFEA00101, 0);
  EmuFabricSetTopology(1, 1);
  EmuFabricSetTopOfMemory(0x80000000, 0x480000000);
}
