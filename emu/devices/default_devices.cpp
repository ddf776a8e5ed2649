// The default device set of the emulated platform.
#include "emu/devices/default_devices.h"

#include "emu/machine.h"

extern "C" void MachineAttachDefaultDevices(void) {
  // The boot processor's APIC base (BSP bit 8 set) and the MMIO configuration
  // base register with its enable bit, as on the driver's target platforms.
  MachineSetMsr(0x1B, 0xFEE00900);
  MachineSetMsr(0xC0010058, 0xF0000001);
}
