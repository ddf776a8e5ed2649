// The devices every emulated platform starts with: the ones a real platform
// of this driver has (PCI host bridge with the co-processor's base register
// pair, the co-processor itself, the fabric, the top-of-memory registers).
// Each device file offers its own controls for tests.
#pragma once

extern "C" {

// Attaches the default devices to a freshly reset machine, in their default
// configuration.
void MachineAttachDefaultDevices(void);

}  // extern "C"
